// A small server over the daemon, for the process-level tests and the HTTP
// benchmark: it serves a document root through a test object set whose
// functions mark themselves cacheable (so the fast path answers repeated
// GETs), unless -x makes every request take the full pipeline.
//
//   ks_daemon_testserver -p port -r docroot -l logdir [-b address] [-n] [-x]
//                        [-s stringdir] [-c confdir] [-I]
//
//   -l   the error log, access log and pid file go to logdir/errors,
//        logdir/access and logdir/pid
//   -n   stay in the foreground
//   -x   no request is cacheable (the AuthTrans function does not mark
//        itself, as the administration server's host check does)
//   -s   directory holding the string database (…/property or its parent)
//   -c   directory holding kscore.conf (default: the current directory)
//   -I   the access log writes client addresses, no host names
//   -u   the account to serve as when started by the superuser
//   -F   every request also goes to a flexible access log, logdir/flex, in
//        the format named by KS_TEST_FLEX_FORMAT (the default one when unset)
//
// Paths: /slow logs "slow request begun", then sleeps two seconds before its
// answer; /stall logs "stall request begun", then waits three seconds where
// the daemon is not told that it waits (no wait hook runs) before its
// answer; /nocache/... is never cached; /stats is the server functions'
// statistics page.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lib/httpdaemon/daemon.h"
#include "lib/safs/clf.h"
#include "lib/safs/daemonhooks.h"
#include "lib/safs/flexlog.h"
#include "lib/safs/services.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/crit.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/filebuf.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "platform/servercore/strdb.h"
#include "platform/servercore/util.h"
#include "tests/support/serving.h"

namespace {

std::string g_root;

// Service: the statistics page, the slow answer, otherwise the file.
int t_serve(pblock* pb, Session* sn, Request* rq) {
  const char* uri = pblock_findval("uri", rq->reqpb);
  if (std::strcmp(uri, "/stats") == 0) return service_dumpstats(pb, sn, rq);
  if (std::strcmp(uri, "/slow") == 0) {
    rq->directive_is_cacheable = 1;
    // Tests wait for this line to know the request is being served.
    ereport(DEGREE_PROGRESS, "slow request begun");
    systhread_sleep(2000);
    pblock_nvinsert("content-length", "5", rq->srvhdrs);
    http_status(sn, rq, 200, nullptr);
    if (http_start_response(sn, rq) == 0) net_write(sn->csd, "slow\n", 5);
    return KS_PROCEED;
  }
  if (std::strcmp(uri, "/stall") == 0) {
    ereport(DEGREE_PROGRESS, "stall request begun");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    pblock_nvinsert("content-length", "6", rq->srvhdrs);
    http_status(sn, rq, 200, nullptr);
    if (http_start_response(sn, rq) == 0) net_write(sn->csd, "stall\n", 6);
    return KS_PROCEED;
  }
  return ks::testing::ServeFile(pb, sn, rq);
}

int t_restart(int) {
  ereport(DEGREE_PROGRESS, "test restart hook ran");
  return 0;
}

const FuncStruct kFuncs[] = {
    {"t-serve", t_serve, nullptr, 0},
    {"common-log", clf_record, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: ks_daemon_testserver -p port -r docroot -l logdir [-b address] [-n] [-x] "
                       "[-s stringdir] [-c confdir] [-I] [-u account]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  std::string logdir, address = "127.0.0.1", strings, confdir, account;
  bool foreground = false, iponly = false, nocache = false, flex = false;
  int c;
  while ((c = getopt(argc, argv, "p:r:l:b:nxs:c:Iu:F")) != -1) {
    switch (c) {
      case 'p': port = std::atoi(optarg); break;
      case 'r': g_root = optarg; break;
      case 'l': logdir = optarg; break;
      case 'b': address = optarg; break;
      case 'n': foreground = true; break;
      case 'x': nocache = true; break;
      case 's': strings = optarg; break;
      case 'c': confdir = optarg; break;
      case 'I': iponly = true; break;
      case 'u': account = optarg; break;
      case 'F': flex = true; break;
      default: Usage();
    }
  }
  if (port < 0 || g_root.empty() || logdir.empty()) Usage();
  systhread_init("testserver");
  InitializeExitVariable();
  _conf_setdefaults();
  if (!confdir.empty()) conf_read_settings(confdir.c_str());
  accel_file_cache_internal_init();
  ks::testing::RegisterServingFunctions();
  func_init(kFuncs);

  conf_globals.port = port;
  conf_globals.address = address.empty() ? nullptr : system_strdup_perm(address.c_str());
  conf_globals.pidfile = system_strdup_perm((logdir + "/pid").c_str());
  conf_globals.errorlog = system_strdup_perm((logdir + "/errors").c_str());
  conf_globals.default_objname = system_strdup_perm("default");
  if (!account.empty()) {
    struct passwd* pw = getpwnam(account.c_str());
    if (!pw) {
      std::fprintf(stderr, "no such account: %s\n", account.c_str());
      return 1;
    }
    auto* copy = static_cast<struct passwd*>(system_calloc_perm(sizeof(struct passwd)));
    copy->pw_name = system_strdup_perm(pw->pw_name);
    copy->pw_uid = pw->pw_uid;
    copy->pw_gid = pw->pw_gid;
    conf_globals.userpw = copy;
  }
  httpd_objset* os = objset_create();
  pblock* name = pblock_create(1);
  pblock_nvinsert("name", "default", name);
  httpd_object* obj = objset_new_object(name, os);
  using ks::testing::AddDirective;
  AddDirective(obj, "AuthTrans", {"fn", "t-open", "nocache", nocache ? "/" : "/nocache/"});
  AddDirective(obj, "NameTrans", {"fn", "t-docroot", "root", g_root.c_str()});
  AddDirective(obj, "PathCheck", {"fn", "t-clean"});
  AddDirective(obj, "ObjectType", {"fn", "t-type"});
  AddDirective(obj, "Service", {"fn", "t-serve", "method", "(GET|HEAD)"});
  if (iponly) {
    AddDirective(obj, "AddLog", {"fn", "common-log", "iponly", "1"});
  } else {
    AddDirective(obj, "AddLog", {"fn", "common-log"});
  }
  if (flex) {
    static const FuncStruct kFlex[] = {{"flex-log", flex_log, nullptr, 0}, {nullptr, nullptr, nullptr, 0}};
    func_init(kFlex);
    AddDirective(obj, "AddLog", {"fn", "flex-log"});
  }
  conf_globals.objset = os;

  pblock* logs = pblock_create(1);
  pblock_nvinsert("global", (logdir + "/access").c_str(), logs);
  if (clf_init(logs, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "%s\n", pblock_findval("error", logs));
    return 1;
  }
  pblock_free(logs);
  if (flex) {
    pblock* flexlogs = pblock_create(2);
    pblock_nvinsert("global", (logdir + "/flex").c_str(), flexlogs);
    if (const char* format = std::getenv("KS_TEST_FLEX_FORMAT")) pblock_nvinsert("format.global", format, flexlogs);
    if (flex_init(flexlogs, nullptr, nullptr) != 0) {
      std::fprintf(stderr, "%s\n", pblock_findval("error", flexlogs));
      return 1;
    }
    pblock_free(flexlogs);
  }
  if (const char* err = ereport_init(conf_globals.errorlog, nullptr, geteuid() == 0 ? conf_globals.userpw : nullptr, "98.323.0402")) {
    std::fprintf(stderr, "error opening error log: %s\n", err);
    return 1;
  }
  if (!strings.empty()) XP_InitStringDatabase(strings.c_str(), "ks-admin");

  daemon_s ds{};
  conf_vars2daemon(&ds);
  ds.restart_hook = t_restart;
  ds.version = "98.323.0402";
  ds.detach = foreground ? 0 : 1;
  ds.session_handler = http_handle_session;
  ks::safs::SetDaemonHooks(&ds);
  daemon_run(&ds);
}
