// Start-up of the administration server: the command line, the security
// library, the access-control layer and the table of server functions, the
// configuration, the error log and the string database, then the daemon.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admserv/admfuncs.h"
#include "admserv/admserv.h"
#include "lib/httpdaemon/daemon.h"
#include "lib/httpdaemon/secure.h"
#include "lib/httpdaemon/session.h"
#include "lib/libadmsslutil/servssl.h"
#include "lib/safs/aclglue.h"
#include "lib/safs/auth.h"
#include "lib/safs/cgi.h"
#include "lib/safs/clauth.h"
#include "lib/safs/daemonhooks.h"
#include "platform/adminutil/admconf.h"
#include "platform/adminutil/pset.h"
#include "platform/base/version.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/crit.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/keeper.h"
#include "platform/servercore/net.h"
#include "platform/servercore/strdb.h"
#include "security/lib/hash/hash_objects.h"
#include "security/lib/hash/random.h"

namespace {

constexpr const char kMaker[] = "Kestrane";
using ks::base::kDaemonVersion;
using ks::base::kServerVersion;

volatile sig_atomic_t g_terminated = 0;

void OopsHandler(int signo) { oops(signo); }

// A SIGTERM that arrived during start-up ends the process here, outside the
// signal handler.
void CheckTerminated() {
  if (!g_terminated) return;
  ereport(DEGREE_NOTICE, "terminated, shutting down");
  server_exit(1);
}

[[noreturn]] void Usage(const char* argv0) {
  std::fprintf(stderr, "Usage: %s [-v] [-d conf_dir] [-p port] [-a address]\n", argv0);
  server_exit(1);
}

// The secure set-up of a listen socket: the server's own property set
// (directory or its cache) and its SSL configuration. Ends the process on
// any failure.
void ConfigureSecureSocket(PRFileDesc* socket, const char* configdir) {
  int error = 0;
  psetHandle set = psetCreateSSL(ks::adminutil::kAdminServerId, configdir, nullptr, nullptr, &error);
  servssl_init(set, socket, configdir);
  psetDelete(set);
}

// At the end of the process the security databases the start-up opened
// (for the configuration directory and for secure listen sockets) are
// closed, which frees what they cached. A stop that gave up waiting for
// busy sessions leaves them open: those sessions may still use them.
void CloseSecurityDatabases() {
  if (DaemonSession::SessionsInProgress() > 0) return;
  ks::admsslutil::ShutdownServerSsl();
  ks::admsslutil::ShutdownSsl();
}

char* Copy(const char* s) {
  size_t n = std::strlen(s) + 1;
  auto* out = static_cast<char*>(system_malloc_perm(n));
  std::memcpy(out, s, n);
  return out;
}

}  // namespace

int oops(int) {
  // Only what is safe in a signal handler: the start-up thread does the rest.
  if (g_terminated) ::_exit(1);
  net_accept_texit();
  g_terminated = 1;
  return 0;
}

void server_exit(int status) { std::exit(status); }

void _initialize_crits() { auth_init_crits(); }

void INTtessel_atrestart(void (*fn)(void*), void* data) { daemon_atrestart(fn, data); }

int tessel_restart(int signo) {
  daemon_dorestart();
  conf_terminate();
  objset_free(conf_globals.objset);
  conf_globals.objset = nullptr;
  if (ACL_InitHttp() != 0) server_exit(1);
  admin_init(admroot);
  if (ACL_InitHttpPostTessel() != 0) server_exit(1);
  return signo;
}

namespace ks::admserv {

int Main(int argc, char** argv) {
  char start[1024];
  if (!::getcwd(start, sizeof start)) std::strcpy(start, ".");
  std::string strings_dir = std::string(start) + "/property";

  cgi_grabstds();
  ::umask(022);

  std::string confdir = ".";
  int opt_port = -1;
  const char* opt_addr = nullptr;
  bool foreground = false;
  ::opterr = 0;
  int c;
  while ((c = ::getopt(argc, argv, "d:p:a:nv")) != -1) {
    switch (c) {
      case 'd':
        confdir = optarg;
        if (::chdir(optarg) != 0) {
          // Carries on from the start directory.
        }
        break;
      case 'n':
        foreground = true;
        break;
      case 'p':
        opt_port = std::atoi(optarg);
        break;
      case 'a':
        opt_addr = optarg;
        break;
      case 'v':
        // The version request ends with status 1, as it always has for this
        // server; scripts that ask for the version know to expect it.
        std::printf("%s\n%s\n", kMaker, kServerVersion);
        std::fflush(stdout);
        return 1;
      default:
        Usage(argv[0]);
    }
  }
  if (optind < argc) Usage(argv[0]);

  struct sigaction sa {};
  sa.sa_handler = OopsHandler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);

  systhread_init("halcyte");
  _initialize_crits();
  SEC_Init();
  std::atexit(CloseSecurityDatabases);
  RNG_RNGInit();
  RNG_SystemInfoForRNG();
  CheckTerminated();
  CA_Initialize(0, 0);
  InitializeExitVariable();
  if (ACL_InitHttp() != 0) server_exit(1);
  func_init(func_standard);
  // Every task program gets the administration variables.
  ks::safs::SetCgiVarsHook(admin_cgivars);
  CheckTerminated();

  // A SIGTERM while the configuration is read waits until the reading is
  // done (a signal would cut a directory operation short and turn into a
  // configuration error), and then ends the start-up.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  admin_init(confdir.c_str());
  ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  CheckTerminated();

  struct passwd* account = ::geteuid() == 0 ? conf_globals.userpw : nullptr;
  if (const char* err = ereport_init(conf_globals.errorlog, nullptr, account, kDaemonVersion)) {
    std::fprintf(stderr, "error opening error log: %s\n", err);
    server_exit(1);
  }
  // Every task program runs under the program keeper: a server that could
  // not start one does not start.
  std::string keeper = ks::core::KeeperPath();
  if (int e = ks::core::KeeperUsable(keeper); e != 0) {
    std::string why = "the program keeper " + (keeper.empty() ? std::string(ks::core::kKeeperName) : keeper) +
                      " cannot be run (" + std::strerror(e) + ")";
    ereport(DEGREE_FAILURE, "%s", why.c_str());
    std::fprintf(stderr, "%s\nExit\n", why.c_str());
    server_exit(1);
  }
  XP_InitStringDatabase(strings_dir.c_str(), "ks-admin");
  if (ACL_InitHttpPostTessel() != 0) server_exit(1);
  CheckTerminated();

  // Task programs are watched: one whose client has left is ended, and
  // those still running at shutdown too (the server library leaves the
  // watcher off unless a time-out is set).
  if (conf_globals.cgi_watch_timeout <= 0) conf_globals.cgi_watch_timeout = 1000;

  daemon_s ds;
  conf_vars2daemon(&ds);
  ds.restart_hook = tessel_restart;
  if (opt_port != -1) {
    port = opt_port;
    ds.port = opt_port;
    conf_globals.port = opt_port;
  }
  if (opt_addr) {
    char* a = Copy(opt_addr);
    addr = a;
    ds.address = a;
    conf_globals.address = a;
  }
  // Secure service keeps no connection open between requests.
  if (ds.security) http_set_keepalive_timeout(0);
  ds.version = kDaemonVersion;
  ds.detach = foreground ? 0 : 1;
  ds.session_handler = http_handle_session;
  ds.confdir = Copy(admroot ? admroot : confdir.c_str());
  ks::safs::SetDaemonHooks(&ds);
  ks::httpdaemon::SetSecureSetup(ConfigureSecureSocket);
  daemon_run(&ds);
}

}  // namespace ks::admserv
