// The daemon's test server (testserver.cpp, taken as it stands) with a
// flexible access log beside its common log, for the tests of the lines
// the fast path writes: every request of the test object set also goes to
// the flexible log "global", written to logdir/flex.
//
// The format comes from the environment variable KS_TEST_FLEX_FORMAT (the
// default format when it is unset). Options and paths are the test
// server's.
#include <cstdlib>
#include <string>

#include "lib/safs/clf.h"
#include "lib/safs/flexlog.h"
#include "platform/servercore/func.h"
#include "platform/servercore/records.h"

namespace {
int OpenLogs(pblock* pb, Session* sn, Request* rq);
}  // namespace

// The test server opens its logs once its object set is built: the
// flexible log joins there.
#define clf_init OpenLogs
#include "lib/httpdaemon/testserver.cpp"
#undef clf_init

namespace {

int OpenLogs(pblock* pb, Session* sn, Request* rq) {
  if (clf_init(pb, sn, rq) != 0) return -1;
  std::string access = pblock_findval("global", pb);
  std::string flex = access.substr(0, access.rfind('/') + 1) + "flex";
  pblock* logs = pblock_create(2);
  pblock_nvinsert("global", flex.c_str(), logs);
  if (const char* format = std::getenv("KS_TEST_FLEX_FORMAT")) pblock_nvinsert("format.global", format, logs);
  int rv = flex_init(logs, sn, rq);
  if (rv != 0) pblock_nvinsert("error", pblock_findval("error", logs), pb);
  pblock_free(logs);
  if (rv != 0) return -1;
  static const FuncStruct kFlex[] = {{"flex-log", flex_log, nullptr, 0}, {nullptr, nullptr, nullptr, 0}};
  func_init(kFlex);
  pblock* add = pblock_create(2);
  pblock_nvinsert("fn", "flex-log", add);
  object_add_directive(directive_name2num("AddLog"), add, nullptr,
                       objset_findbyname("default", nullptr, conf_globals.objset));
  return 0;
}

}  // namespace
