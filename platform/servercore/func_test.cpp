/*
 * Exercises the function table, the object set, the settings and the restart list through their
 * public calls, with small stub functions in place of real directives. The func_exec tests pass a
 * parameter block naming the function and a request, then read back the result and what the
 * function left in the request. Much of the state is process-wide: the registered table,
 * conf_globals, the error log and g_order. Tests that open the log or change the port therefore
 * close or reset it before they end, and temporary directories are removed as the last use of them
 * is over.
 */
#include "platform/servercore/func.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "tests/support/directory.h"

namespace {

int marks_cacheable(pblock*, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  return KS_PROCEED;
}
int does_not_mark(pblock*, Session*, Request*) { return KS_NOACTION; }
int echo_param(pblock* pb, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  pblock_nvinsert("seen", pblock_findval("value", pb), rq->vars);
  return 7;
}

// The row with the null name ends the table: func_init gets no count, so it has nothing else to
// stop at.
const FuncStruct kTable[] = {
    {"marks-cacheable", marks_cacheable, nullptr, 0},
    {"does-not-mark", does_not_mark, nullptr, 0},
    {"echo-param", echo_param, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

TEST(FuncTable, RegistersFindsAndRunsByName) {
  func_init(kTable);
  EXPECT_EQ(func_find("marks-cacheable"), &marks_cacheable);
  EXPECT_EQ(func_find("no-such"), nullptr);
  EXPECT_EQ(func_find(nullptr), nullptr);

  Request* rq = request_create();
  pblock* pb = pblock_create(2);
  pblock_nvinsert("fn", "echo-param", pb);
  pblock_nvinsert("value", "42", pb);
  EXPECT_EQ(func_exec(pb, nullptr, rq), 7);
  EXPECT_STREQ(pblock_findval("seen", rq->vars), "42");
  // The flag on the request is func_exec's running verdict; the functions themselves set
  // directive_is_cacheable, which speaks for one call.
  EXPECT_EQ(rq->request_is_cacheable, 1);

  // A function that does not mark itself makes the request not cacheable,
  // and a later marking function does not undo that.
  pblock_replace("fn", "does-not-mark", pb);
  // The same request is used for all three calls, because the verdict has to carry over from one
  // to the next: 1, then 0, then still 0.
  EXPECT_EQ(func_exec(pb, nullptr, rq), KS_NOACTION);
  EXPECT_EQ(rq->request_is_cacheable, 0);
  pblock_replace("fn", "marks-cacheable", pb);
  EXPECT_EQ(func_exec(pb, nullptr, rq), KS_PROCEED);
  EXPECT_EQ(rq->request_is_cacheable, 0);
  pblock_free(pb);
  request_free(rq);
}

TEST(FuncTable, UnknownNameGivesMinusOneAndALogLine) {
  std::string dir = ks::testing::MakeTempDir("func");
  std::string log = dir + "/errors";
  ASSERT_EQ(ereport_init(log.c_str(), nullptr, nullptr, nullptr), nullptr);
  pblock* pb = pblock_create(1);
  pblock_nvinsert("fn", "never-registered", pb);
  Request* rq = request_create();
  pblock_nvinsert("method", "GET", rq->reqpb);
  pblock_nvinsert("uri", "/x", rq->reqpb);
  EXPECT_EQ(func_exec(pb, nullptr, rq), -1);
  pblock_free(pb);
  pb = pblock_create(1);  // no "fn" at all
  // Neither a name nor a request: the log line must still be written, with "(none given)" in place
  // of the name.
  EXPECT_EQ(func_exec(pb, nullptr, nullptr), -1);
  pblock_free(pb);
  request_free(rq);
  // The log is closed before the test reads it back.
  ereport_terminate();
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_NE(text.find("cannot find function named never-registered"), std::string::npos) << text;
  EXPECT_NE(text.find("trying to GET /x"), std::string::npos) << text;
  EXPECT_NE(text.find("(none given)"), std::string::npos) << text;
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir));
}

TEST(ObjectSet, BuildFindAndWalkStages) {
  const char* stages[] = {"AuthTrans", "NameTrans", "PathCheck", "ObjectType", "Service", "AddLog", "Error"};
  // The position in the array is the expected stage number, so "Service" must give 4.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(directive_name2num(stages[i]), i);
  EXPECT_EQ(directive_name2num("Init"), -1);
  EXPECT_EQ(directive_name2num(nullptr), -1);

  httpd_objset* os = objset_create();
  pblock* name = pblock_create(1);
  pblock_nvinsert("name", "default", name);
  httpd_object* obj = objset_new_object(name, os);
  for (const char* fn : {"a", "b"}) {
    pblock* pb = pblock_create(2);
    pblock_nvinsert("fn", fn, pb);
    // An accepted block is not freed here; it stays reachable through obj->dt until objset_free.
    EXPECT_EQ(object_add_directive(directive_name2num("Service"), pb, nullptr, obj), 0);
  }
  pblock* bad = pblock_create(1);
  // Stage 9 lies outside 0 to 6. A refused block still belongs to the caller, hence the
  // pblock_free after it.
  EXPECT_EQ(object_add_directive(9, bad, nullptr, obj), -1);
  pblock_free(bad);
  EXPECT_EQ(objset_findbyname("default", nullptr, os), obj);
  EXPECT_EQ(objset_findbyname("other", nullptr, os), nullptr);
  ASSERT_EQ(obj->dt[STAGE_SERVICE].size(), 2u);
  // Index 1 holds the directive added second, so a stage keeps its directives in the order they
  // were added.
  EXPECT_STREQ(pblock_findval("fn", obj->dt[STAGE_SERVICE][1].param), "b");
  objset_free(os);
}

TEST(Conf, SettingsFileDefaultsAndDaemonRecord) {
  std::string dir = ks::testing::MakeTempDir("conf");
  std::ofstream(dir + "/kscore.conf") << "# tuning\nKeepAliveTimeout 5\nRqThrottle   64\n"
                                         "BrokenLine\nVirtualServers off\n";
  _conf_setdefaults();
  // The -1 does not undo the good lines: the values 5 and 64 below come from the same file.
  EXPECT_EQ(conf_read_settings(dir.c_str()), -1);  // the broken line is reported
  EXPECT_STREQ(conf_findGlobal("KeepAliveTimeout"), "5");
  // 512 is the fallback for a missing setting, so 64 proves that the file was read and that
  // several blanks may separate name and value.
  EXPECT_EQ(conf_getint("RqThrottle", 512), 64);
  EXPECT_STREQ(conf_findGlobal("MaxKeepAliveConnections"), "200");  // built-in default
  EXPECT_EQ(conf_findGlobal("NoSuchSetting"), nullptr);
  EXPECT_EQ(conf_getint("NoSuchSetting", 9), 9);
  conf_setGlobal("VirtualServers", "on");
  EXPECT_STREQ(conf_findGlobal("VirtualServers"), "on");

  conf_globals.port = 8081;
  conf_globals.security = 1;
  daemon_s ds;
  conf_vars2daemon(&ds);
  EXPECT_EQ(ds.port, 8081);
  EXPECT_EQ(ds.security, 1);
  EXPECT_EQ(ds.single_accept, -1);
  EXPECT_EQ(ds.detach, 1);
  // Puts port 8081 and security 1 back to 80 and 0, so that later tests do not inherit them.
  _conf_setdefaults();
  EXPECT_EQ(conf_globals.port, 80);
  EXPECT_EQ(conf_globals.security, 0);
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir));
  conf_read_settings(nullptr);
}

int g_order = 0;
// The counter is raised before it is stored, so the first callback to run records 1 and the next
// 2.
void note(void* data) { *static_cast<int*>(data) = ++g_order; }

TEST(Conf, RestartFunctionsRunNewestFirstOnce) {
  int a = 0, b = 0;
  daemon_atrestart(note, &a);
  daemon_atrestart(note, &b);
  daemon_dorestart();
  EXPECT_EQ(b, 1);
  EXPECT_EQ(a, 2);
  daemon_dorestart();
  // Had the list survived the first run, the callbacks would have run again and left 3 in b and 4
  // in a.
  EXPECT_EQ(a, 2);
}

}  // namespace
