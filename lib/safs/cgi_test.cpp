// CGI programs run through the core's pipeline by "send-cgi", with curl or
// a raw socket as the client and small shell and python programs.
#include "lib/safs/cgi.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "lib/safs/cgibody.h"
#include "lib/safs/cgiturn.h"
#include "lib/safs/fileservice.h"
#include "lib/safs/safs_fixture.h"
#include "platform/runtime/descriptor.h"
#include "platform/servercore/ereport.h"
#include "tests/support/net.h"

namespace {

using ks::testing::ReadFile;
using namespace safs_fixture;

// The administration server's hook in small: the credential pipe's number.
char** TestVars(Session*, Request*, int ppid, PRFileDesc* cred, char** env) {
  int pos = 0;
  env = util_env_create(env, 2, &pos);
  env[pos++] = util_env_str("PASSWORD_PIPE", std::to_string(PR_FileDesc2NativeHandle(cred)).c_str());
  env[pos++] = util_env_str("ADMSERV_PID", std::to_string(ppid).c_str());
  env[pos] = nullptr;
  return env;
}

const FuncStruct kFuncs[] = {
    {"send-cgi", cgi_send, nullptr, 0},
    {"send-file", service_plain_file, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

std::string g_errlog;

// Settings a test changes, put back to their defaults when it ends.
class TestSettings {
 public:
  TestSettings(std::initializer_list<std::pair<const char*, const char*>> settings) {
    for (const auto& [name, value] : settings) {
      conf_setGlobal(name, value);
      names_.push_back(name);
    }
  }
  ~TestSettings() {
    for (const char* name : names_) conf_setGlobal(name, "");
  }

 private:
  std::vector<const char*> names_;
};

class CgiTest : public SafsServer {
 protected:
  static void SetUpTestSuite() {
    cgi_grabstds();
    MakeRoot("safs-cgi");
    g_errlog = g_root + "/errors";
    ASSERT_EQ(ereport_init(g_errlog.c_str(), nullptr, nullptr, nullptr), nullptr);
    // Signals the server ignores must not stay ignored in its programs.
    ::signal(SIGUSR2, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ks::safs::SetCgiVarsHook(TestVars);
    WriteFile(g_root + "/hello.txt", "hello\n");
    WriteFile(g_root + "/cgi/env.py",
              "#!/usr/bin/python3\n"
              "import os, sys\n"
              "fds = []\n"
              "for f in sorted(os.listdir('/proc/self/fd'), key=int):\n"
              "    try:\n"
              "        target = os.readlink('/proc/self/fd/' + f)\n"
              "    except OSError:\n"
              "        continue\n"
              "    if not target.startswith('/proc/'):\n"
              "        fds.append(f + '>' + target.split(':')[0])\n"
              "pp = int(os.environ['PASSWORD_PIPE'])\n"
              "block = b''\n"
              "while not block.endswith(b'\\0'):\n"
              "    chunk = os.read(pp, 65536)\n"
              "    if not chunk: break\n"
              "    block += chunk\n"
              "print('Content-type: text/plain')\n"
              "print()\n"
              "print('argv=' + ' '.join(sys.argv[1:]))\n"
              "print('fds=' + ' '.join(fds))\n"
              "print('cwd=' + os.getcwd())\n"
              "print('session=' + str(os.getsid(0) == os.getpid() and os.getpgid(0) == os.getpid()))\n"
              "status = open('/proc/self/status').read().split('\\n')\n"
              "print('blocked=' + [l.split()[1] for l in status if l.startswith('SigBlk:')][0])\n"
              "print('nice=' + str(os.getpriority(os.PRIO_PROCESS, 0)))\n"
              "print('cred=' + block.decode().replace('\\n', '|').replace('\\0', '#'))\n"
              "for k in sorted(os.environ):\n"
              "    print('env:' + k + '=' + os.environ[k])\n",
              0755);
    WriteFile(g_root + "/cgi/sigign.cgi",
              "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\n'\ngrep SigIgn /proc/self/status\n", 0755);
    WriteFile(g_root + "/cgi/echo.cgi",
              "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\n'\n"
              "head -c 1048576 /dev/zero | tr '\\0' a\necho\nwc -c\n",
              0755);
    WriteFile(g_root + "/cgi/status.cgi",
              "#!/bin/sh\nprintf 'Status: 404 Gone Away\\r\\nContent-Type: text/plain\\r\\nX-Mixed:   Keep  Case\\r\\n\\r\\nbody'\n",
              0755);
    // Statuses: a program's status line is three digits from 200 to 599.
    for (const auto& [name, status] : std::map<std::string, std::string>{{"twodigit", "20"},
                                                                         {"fivedigit", "99999 Weird"},
                                                                         {"toohigh", "600 Beyond"},
                                                                         {"toolow", "099 Below"},
                                                                         {"glued", "200OK"},
                                                                         {"word", "OK"},
                                                                         {"highest", "599 Edge"},
                                                                         {"lowest", "200"},
                                                                         {"continue", "100"},
                                                                         {"switching", "101 Switching Protocols"},
                                                                         {"interim", "199 Last"}}) {
      WriteFile(g_root + "/cgi/status-" + name + ".cgi",
                "#!/bin/sh\nprintf 'Status: " + status + "\\nX-After: 1\\n\\nok'\n", 0755);
    }
    WriteFile(g_root + "/cgi/external.cgi", "#!/bin/sh\nprintf 'Location: http://example.com/x\\n\\n'\n", 0755);
    WriteFile(g_root + "/cgi/internal.cgi", "#!/bin/sh\nprintf 'Status: 302\\nLocation: /hello.txt\\n\\n'\n", 0755);
    WriteFile(g_root + "/cgi/nph-raw.cgi", "#!/bin/sh\nprintf 'HTTP/1.0 299 Raw\\r\\nX-A: b\\r\\n\\r\\nraw'\n", 0755);
    WriteFile(g_root + "/cgi/silent.cgi", "#!/bin/sh\nexit 0\n", 0755);
    WriteFile(g_root + "/cgi/noname.cgi", "#!/bin/sh\nprintf 'garbage\\n\\nx'\n", 0755);
    WriteFile(g_root + "/cgi/nul.cgi", "#!/bin/sh\nprintf 'X-Before: 1\\nX-Cut: a\\0b\\n\\nok'\n", 0755);
    WriteFile(g_root + "/cgi/plain.txt", "not a program\n", 0644);
    WriteFile(g_root + "/cgi/badinterp.cgi", "#!/nonexistent/interpreter\n", 0755);
    WriteFile(g_root + "/cgi/lines200.cgi",
              "#!/bin/sh\ni=0\nwhile [ $i -lt 200 ]; do echo \"X-H$i: v\"; i=$((i+1)); done\necho\necho ok\n", 0755);
    WriteFile(g_root + "/cgi/lines201.cgi",
              "#!/bin/sh\ni=0\nwhile [ $i -lt 201 ]; do echo \"X-H$i: v\"; i=$((i+1)); done\necho\necho ok\n", 0755);
    // Header lines of 4096 characters (name, colon, value) before the end.
    std::string v4094(4093, 'v');
    WriteFile(g_root + "/cgi/long-lf.cgi", "#!/bin/sh\nprintf 'X:" + v4094 + "x\\n\\nok'\n", 0755);
    WriteFile(g_root + "/cgi/long-crlf.cgi", "#!/bin/sh\nprintf 'X:" + v4094 + "x\\r\\n\\r\\nok'\n", 0755);
    WriteFile(g_root + "/cgi/long-4097.cgi", "#!/bin/sh\nprintf 'X:" + v4094 + "xy\\n\\nok'\n", 0755);
    // Notes that it ran (under its query), then answers with the number of
    // body bytes it read.
    WriteFile(g_root + "/cgi/record.cgi",
              "#!/bin/sh\ntouch " + g_root + "/ran.$QUERY_STRING\nprintf 'Content-type: text/plain\\n\\n'\n"
              "wc -c\n",
              0755);
    // Reads its body only after a second.
    WriteFile(g_root + "/cgi/lateread.cgi", "#!/bin/sh\nsleep 1\nprintf 'Content-type: text/plain\\n\\n'\nwc -c\n",
              0755);
    WriteFile(g_root + "/cgi/hold.cgi", "#!/bin/sh\nsleep 2\nprintf 'Content-type: text/plain\\n\\nheld'\n", 0755);
    WriteFile(g_root + "/cgi/slow.cgi",
              "#!/bin/sh\necho $$ > " + g_root + "/slow.pid\nprintf 'Content-type: text/plain\\n\\nstart\\n'\n"
              "sleep 4\nhead -c 4000000 /dev/zero\n",
              0755);
  }
  static void TearDownTestSuite() {
    ks::safs::SetCgiVarsHook(nullptr);
    ereport_terminate();
    RemoveRoot();
  }

  // Bodies held while others are answered.
  int ServerThreads() override { return 4; }

  void BuildObject(httpd_object* obj) override {
    func_init(kFuncs);
    conf_globals.cgi_waitpid = 1;
    conf_globals.host_name = const_cast<char*>("localhost");
    add(obj, "AuthTrans", {"fn", "t-auth"});
    AddDocroot(obj);
    add(obj, "ObjectType", {"fn", "t-type"});
    add(obj, "Service", {"fn", "send-cgi", "type", "tessel-internal/cgi"});
    add(obj, "Service", {"fn", "send-file", "method", "GET"});
    add(obj, "AddLog", {"fn", "t-record"});
  }

  std::map<std::string, std::string> EnvRun(const std::string& args) {
    std::string out = Curl(args);
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
  }
};

TEST_F(CgiTest, ProgramSeesTheEnvironmentAndTheCredentialBlock) {
  // A descriptor of the server that is not close-on-exec (as one inherited
  // from whoever started it) does not reach the program either.
  int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3);
  auto m = EnvRun("-H 'X-Test-User: admin|pa:ss word|uid=admin, o=KestraneRoot' -H 'X-Other: 1' "
                  "-H 'Proxy: http://evil' -u 'admin:pa:ss word' '" + Url("/cgi/env.py?a+b%20c") + "'");
  // A query without '=' stays out of argv.
  EXPECT_EQ(m["argv"], "");
  EXPECT_EQ(m["env:QUERY_STRING"], "a+b%20c");
  EXPECT_EQ(m["env:REQUEST_METHOD"], "GET");
  EXPECT_EQ(m["env:SCRIPT_NAME"], "/cgi/env.py");
  EXPECT_EQ(m["env:GATEWAY_INTERFACE"], "CGI/1.1");
  EXPECT_EQ(m["env:SERVER_PROTOCOL"], "HTTP/1.1");
  EXPECT_EQ(m["env:SERVER_SOFTWARE"], "Kestrane-Administrator/4.0");
  EXPECT_EQ(m["env:SERVER_PORT"], std::to_string(port_));
  EXPECT_EQ(m["env:SERVER_URL"], "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(m["env:REMOTE_ADDR"], "127.0.0.1");
  EXPECT_EQ(m["env:REMOTE_USER"], "admin");
  EXPECT_EQ(m["env:AUTH_TYPE"], "basic");
  EXPECT_EQ(m["env:HTTPS"], "OFF");
  EXPECT_EQ(m["env:HTTP_X_OTHER"], "1");
  EXPECT_EQ(m["env:PATH"], std::getenv("PATH"));
  EXPECT_EQ(m.count("env:HTTP_AUTHORIZATION"), 0u);
  EXPECT_EQ(m.count("env:HTTP_PROXY"), 0u);
  EXPECT_EQ(m["env:ADMSERV_PID"], std::to_string(::getppid()));
  EXPECT_EQ(m["cwd"], g_root + "/cgi");
  // The program leads a session and process group of its own, with no
  // signal blocked.
  EXPECT_EQ(m["session"], "True");
  EXPECT_EQ(m["blocked"], "0000000000000000");
  // A request with a login: the server's own priority.
  EXPECT_EQ(m["nice"], std::to_string(::getpriority(PRIO_PROCESS, 0)));
  // The block as the program reads it, the whole Authorization header in it.
  EXPECT_EQ(m["cred"], "User: admin|Password: pa:ss word|Authorization: Basic YWRtaW46cGE6c3Mgd29yZA==|"
                       "UserDN: uid=admin, o=KestraneRoot|#");
  // Standard input, output and error, and the credential pipe: nothing else.
  std::string pp = m["env:PASSWORD_PIPE"];
  EXPECT_EQ(m["fds"], "0>socket 1>socket 2>socket " + pp + ">pipe") << m["fds"];
  ::close(inherited);
}

TEST_F(CgiTest, MissingValuesInTheCredentialBlockAndArgumentsNeverFromTheQuery) {
  auto m = EnvRun("'" + Url("/cgi/env.py?-rf+%2F") + "'");
  EXPECT_EQ(m["cred"], "User: KS-value-is-null|Password: KS-value-is-null|Authorization: KS-value-is-null|"
                       "UserDN: KS-value-is-null|#");
  EXPECT_EQ(m["argv"], "");
  EXPECT_EQ(m.count("env:REMOTE_USER"), 0u);
  // Without a login the program yields the CPU (CgiOpenNice).
  EXPECT_EQ(m["nice"], std::to_string(std::min(::getpriority(PRIO_PROCESS, 0) + ks::safs::kCgiDefaultOpenNice, 19)));
  m = EnvRun("'" + Url("/cgi/env.py?a=b") + "'");
  EXPECT_EQ(m["argv"], "");
  EXPECT_EQ(m["env:QUERY_STRING"], "a=b");
}

TEST_F(CgiTest, IgnoredSignalsAreResetForThePrograms) {
  EXPECT_EQ(Curl(Url("/cgi/sigign.cgi")), "SigIgn:\t0000000000000000\n");
}

TEST_F(CgiTest, ABodyReachesAProgramThatWritesBeforeItReads) {
  std::string body(2 * 1048576, 'b');
  WriteFile(g_root + "/body.bin", body);
  // Bodies this large need a login.
  const std::string login = "-H 'X-Test-User: admin|pw' ";
  std::string out = Curl(login + "-H 'Expect:' -H 'Content-Type: application/octet-stream' --data-binary @" + g_root +
                         "/body.bin " + Url("/cgi/echo.cgi"));
  ASSERT_EQ(out.size(), 1048576u + 1 + 8) << out.substr(0, 200);
  EXPECT_EQ(out.substr(1048576), "\n2097152\n");
  // A body without a Content-Type is handed over all the same: the length
  // alone says there is one.
  WriteFile(g_root + "/untyped.bin", std::string(100000, 'u'));
  out = Curl(login + "-H 'Expect:' -H 'Content-Type:' --data-binary @" + g_root + "/untyped.bin " + Url("/cgi/echo.cgi"));
  ASSERT_EQ(out.size(), 1048576u + 1 + 7) << out.substr(0, 200);
  EXPECT_EQ(out.substr(1048576), "\n100000\n");
}

// A program starts only for a body that arrived whole: one the client cuts
// short, stops sending or announces too large (above CgiMaxBody, or above
// CgiOpenMaxBody for a request without a login) starts nothing and is
// answered with the reason.
TEST_F(CgiTest, AProgramStartsOnlyForAWholeBody) {
  TestSettings settings({{"ClientTimeout", "1"}, {"CgiMaxBody", "400000"}});
  struct Case {
    const char* tag;        // the program's query: ran.<tag> when it ran
    bool login;             // the request has a login
    long long length;       // Content-Length
    long long sent;         // body bytes sent
    bool close;             // the client ends its sending after them
    const char* status;     // the answer
    const char* body;       // the program's answer (bytes it read), or null
  } cases[] = {
      {"small", true, 1000, 1000, false, "200", "1000\n"},
      // Past what is kept in memory: through a temporary file.
      {"large", true, 300000, 300000, false, "200", "300000\n"},
      {"at-max", true, 400000, 400000, false, "200", "400000\n"},
      {"cut", true, 300000, 100000, true, "400", nullptr},
      {"cut-small", true, 1000, 10, true, "400", nullptr},
      // ClientTimeout (1 s) without a byte.
      {"stalled", true, 1000, 10, false, "408", nullptr},
      // Refused from its Content-Length, before a byte is read.
      {"too-large", true, 400001, 0, true, "413", nullptr},
      // Without a login, CgiOpenMaxBody (64 KiB): such a body never leaves
      // memory.
      {"open-at-bound", false, 65536, 65536, false, "200", "65536\n"},
      {"open-past-bound", false, 65537, 0, true, "413", nullptr},
  };
  for (const Case& c : cases) {
    std::string head = "POST /cgi/record.cgi?" + std::string(c.tag) +
                       " HTTP/1.0\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(c.length) + "\r\n" + (c.login ? "X-Test-User: admin|pw\r\n" : "") + "\r\n";
    std::string out = Raw(head + std::string(static_cast<size_t>(c.sent), 'b'), c.close);
    EXPECT_EQ(out.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.tag << "\n" << out;
    EXPECT_EQ(::access((g_root + "/ran." + c.tag).c_str(), F_OK) == 0, c.body != nullptr) << c.tag;
    if (c.body) {
      EXPECT_EQ(Body(out), c.body) << c.tag;
    }
  }
  std::string log = ReadFile(g_errlog);
  EXPECT_NE(log.find("record.cgi was not started: the client closed the connection after 100000 of 300000 bytes"),
            std::string::npos)
      << log;
}

// A body past what is kept in memory waits in a file only this process can
// read, which has no name and is gone with the run.
TEST_F(CgiTest, ALargeBodyWaitsInAPrivateFileGoneAfterTheRun) {
  const char* tmp = std::getenv("TMPDIR");
  std::string spool = tmp && *tmp == '/' ? tmp : "/tmp";
  // The descriptors of this process on a file of the spool directory.
  auto spooled = [&] {
    std::vector<std::string> found;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      std::string fd = std::string("/proc/self/fd/") + e->d_name;
      char target[4096];
      ssize_t n = ::readlink(fd.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      if (t.rfind(spool + "/", 0) == 0 && t.find('/', spool.size() + 1) == std::string::npos) found.push_back(fd);
    }
    if (d) ::closedir(d);
    return found;
  };
  // A test before this one in the same process may have answered a body
  // of its own a moment ago: its thread closes that file as it finishes.
  for (int i = 0; i < 500 && !spooled().empty(); ++i) ::usleep(10000);
  ASSERT_TRUE(spooled().empty()) << spooled().front() << " is still open";
  WriteFile(g_root + "/large.bin", std::string(300000, 'l'));
  std::string out;
  std::thread client([&] {
    out = Curl("-H 'X-Test-User: admin|pw' -H 'Expect:' --data-binary @" + g_root + "/large.bin " +
               Url("/cgi/lateread.cgi"));
  });
  std::vector<std::string> during;
  for (int i = 0; i < 200 && during.empty(); ++i) {
    during = spooled();
    if (during.empty()) ::usleep(10000);
  }
  struct stat st {};
  bool seen = during.size() == 1 && ::stat(during[0].c_str(), &st) == 0;
  client.join();
  ASSERT_TRUE(seen) << during.size() << " descriptors on files of " << spool;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u) << "the file has a name";
  EXPECT_EQ(out, "300000\n");
  EXPECT_TRUE(spooled().empty());
}

// Past the share of the requests without a login, such a request is
// answered 503 (with Retry-After) while one with a login still runs its
// program.
TEST_F(CgiTest, PastTheOpenShareARequestWithoutALoginIsAnswered503) {
  TestSettings settings({{"CgiMaxPrograms", "2"}, {"CgiOpenShare", "50"}, {"CgiWaitTimeout", "0"}});
  std::thread open_run([&] { Curl(Url("/cgi/hold.cgi")); });
  bool running = false;
  for (int i = 0; i < 500 && !running; ++i) {
    running = ks::safs::CurrentProgramCounts().running_open == 1;
    if (!running) ::usleep(10000);
  }
  std::string refused, login;
  if (running) {
    refused = Raw("GET /cgi/record.cgi?refused HTTP/1.0\r\n\r\n");
    login = Raw("GET /cgi/record.cgi?login HTTP/1.0\r\nX-Test-User: admin|pw\r\n\r\n");
  }
  open_run.join();
  ASSERT_TRUE(running) << "the open program did not start";
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused;
  EXPECT_NE(::access((g_root + "/ran.refused").c_str(), F_OK), 0);
  EXPECT_EQ(login.substr(0, 12), "HTTP/1.1 200") << login;
  EXPECT_EQ(::access((g_root + "/ran.login").c_str(), F_OK), 0);
}

// A connection to the server with `bytes` sent on it (the rest of a body,
// if any, to come), or -1.
int SendPart(int port, const std::string& bytes) {
  int fd = ks::testing::ConnectLoopback(port, 20);
  if (fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The answer on fd up to the server's close (at most 20 s without data).
std::string ReadAnswer(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string PostHead(const std::string& tag, long long length, bool login) {
  return "POST /cgi/record.cgi?" + tag + " HTTP/1.0\r\n" + (login ? "X-Test-User: admin|pw\r\n" : "") +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The bytes of bodies held at once (those under way count with their whole
// Content-Length) are bounded, and requests without a login hold at most
// their share (CgiOpenShare) of the bound: past either, a request is
// answered 503 with Retry-After before a byte of its body is read, and
// starts nothing. The bytes come free when the bodies go.
TEST_F(CgiTest, BodiesHeldAtOnceAreBoundedAndComeFreeWhenTheyGo) {
  // 500000 bytes in all, 100000 of them for requests without a login.
  TestSettings settings({{"CgiBodyBytes", "500000"}, {"CgiMaxBody", "300000"}, {"CgiOpenShare", "20"}});
  ASSERT_EQ(ks::safs::CurrentHeldBodies().bytes, 0);
  // Two bodies under way, stopped early: one with a login, one without.
  int held = SendPart(port_, PostHead("held", 300000, true) + std::string(1000, 'h'));
  int held_open = SendPart(port_, PostHead("held-open", 60000, false) + std::string(1000, 'o'));
  ASSERT_GE(held, 0);
  ASSERT_GE(held_open, 0);
  auto holding = [](long long bytes, long long open_bytes) {
    for (int i = 0; i < 500; ++i) {
      ks::safs::HeldBodies now = ks::safs::CurrentHeldBodies();
      if (now.bytes == bytes && now.open_bytes == open_bytes) return true;
      ::usleep(10000);
    }
    return false;
  };
  ASSERT_TRUE(holding(360000, 60000));
  struct Case {
    const char* tag;
    bool login;
    long long length;
    const char* status;
  } cases[] = {
      {"open-past-share", false, 40001, "503"},  // 100001 without a login
      {"open-in-share", false, 40000, "200"},
      {"past-bound", true, 140001, "503"},  // 500001 in all
      {"at-bound", true, 140000, "200"},
  };
  for (const Case& c : cases) {
    // A refused body is never read: sent none and closed, a body that was
    // read would be answered 400.
    bool runs = std::string(c.status) == "200";
    std::string out =
        Raw(PostHead(c.tag, c.length, c.login) + (runs ? std::string(static_cast<size_t>(c.length), 'b') : ""));
    EXPECT_EQ(out.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.tag << "\n" << out;
    EXPECT_EQ(out.find("\r\nRetry-After: 1\r\n") != std::string::npos, !runs) << c.tag << "\n" << out;
    EXPECT_EQ(::access((g_root + "/ran." + c.tag).c_str(), F_OK) == 0, runs) << c.tag;
  }
  // The unread body of a refused request is never taken for a request (a
  // connection whose request has a body is not kept).
  std::string out = Raw("POST /cgi/record.cgi?smuggling HTTP/1.1\r\nHost: x\r\nContent-Length: 40001\r\n\r\n"
                        "GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 503") << out;
  EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;

  // The body with a login is cut, the other one completed: both go.
  ::close(held);
  std::string rest(59000, 'o');
  EXPECT_EQ(::send(held_open, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  EXPECT_EQ(Body(ReadAnswer(held_open)), "60000\n");
  ::close(held_open);
  EXPECT_TRUE(holding(0, 0));
  out = Raw(PostHead("past-bound-later", 140001, true) + std::string(140001, 'b'));
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 200") << out;
}

// A body is judged on its recent bytes: one that comes fast and then
// trickles a byte every two thirds of ClientTimeout is ended (408) about
// ClientTimeout after its fast part, not when its average since the start
// falls below ClientMinRate, and starts nothing.
TEST_F(CgiTest, ABodyThatTricklesAfterAFastStartIsEnded) {
  TestSettings settings({{"ClientTimeout", "3"}});
  int fd = SendPart(port_, PostHead("trickled", 65536, false) + std::string(60000, 't'));
  ASSERT_GE(fd, 0);
  auto fast = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - fast).count(); };
  // A byte every 2 s until the answer comes (the average over the body would
  // stay above 1 KiB/s for a minute), 12 s at most.
  std::string out;
  double answered = -1;
  for (auto next = fast + std::chrono::seconds(2); since() < 12 && answered < 0;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      out = ReadAnswer(fd);
      answered = since();
    } else if (std::chrono::steady_clock::now() >= next) {
      ::send(fd, "t", 1, MSG_NOSIGNAL);
      next += std::chrono::seconds(2);
    }
  }
  ::close(fd);
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 408") << out;
  EXPECT_GE(answered, 2.5);
  EXPECT_LT(answered, 5.0);
  EXPECT_NE(::access((g_root + "/ran.trickled").c_str(), F_OK), 0);
}

TEST_F(CgiTest, HeaderBlocksAndStatuses) {
  std::string out = Raw("GET /cgi/status.cgi HTTP/1.0\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 404 Gone Away\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Content-Type: text/plain\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Mixed: Keep  Case\r\n"), std::string::npos) << out;
  EXPECT_EQ(Body(out), "body");

  out = Raw("GET /cgi/external.cgi HTTP/1.0\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Location: http://example.com/x\r\n"), std::string::npos) << out;

  // A local Location restarts the request there.
  EXPECT_EQ(Curl(Url("/cgi/internal.cgi")), "hello\n");

  // nph- programs answer the client themselves, byte for byte.
  out = Raw("GET /cgi/nph-raw.cgi HTTP/1.0\r\n\r\n");
  EXPECT_EQ(out, "HTTP/1.0 299 Raw\r\nX-A: b\r\n\r\nraw");
  auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "200 31 GET /cgi/nph-raw.cgi HTTP/1.0"), log.end());

  // HEAD: the output is read and dropped, its length logged.
  out = Raw("HEAD /cgi/status.cgi HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Body(out), "");
  log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "404 4 HEAD /cgi/status.cgi HTTP/1.0"), log.end());
}

TEST_F(CgiTest, HeaderLimits) {
  struct Case {
    const char* uri;
    const char* code;
    const char* logged;  // detail in the error log, or null
  } cases[] = {
      {"/cgi/lines200.cgi", "200", nullptr},
      {"/cgi/lines201.cgi", "500", "too many headers from CGI script (max 200)"},
      {"/cgi/long-lf.cgi", "200", nullptr},
      {"/cgi/long-crlf.cgi", "500", "CGI header line too long (max 4096)"},
      {"/cgi/long-4097.cgi", "500", "CGI header line too long (max 4096)"},
      {"/cgi/silent.cgi", "500",
       "program terminated without a valid CGI header. Check for core dump or other abnormal termination"},
      {"/cgi/noname.cgi", "500", "name without value: got line \"garbage\""},
      // A NUL byte ends the header block as the end of the output would.
      {"/cgi/nul.cgi", "500",
       "program terminated without a valid CGI header. Check for core dump or other abnormal termination"},
      {"/cgi/status-highest.cgi", "599", nullptr},
      {"/cgi/status-lowest.cgi", "200", nullptr},
      // A status line that is not three digits from 200 to 599 is no answer
      // a client could read: the run fails as for any invalid header.
      // An interim status (1xx) would leave the client waiting for the
      // final answer for ever.
      {"/cgi/status-continue.cgi", "500", "bad status \"100\" (not a three-digit code from 200 to 599)"},
      {"/cgi/status-switching.cgi", "500",
       "bad status \"101 Switching Protocols\" (not a three-digit code from 200 to 599)"},
      {"/cgi/status-interim.cgi", "500", "bad status \"199 Last\" (not a three-digit code from 200 to 599)"},
      {"/cgi/status-twodigit.cgi", "500", "bad status \"20\" (not a three-digit code from 200 to 599)"},
      {"/cgi/status-fivedigit.cgi", "500",
       "bad status \"99999 Weird\" (not a three-digit code from 200 to 599)"},
      {"/cgi/status-toohigh.cgi", "500", "bad status \"600 Beyond\" (not a three-digit code from 200 to 599)"},
      {"/cgi/status-toolow.cgi", "500", "bad status \"099 Below\" (not a three-digit code from 200 to 599)"},
      {"/cgi/status-glued.cgi", "500", "bad status \"200OK\" (not a three-digit code from 200 to 599)"},
      {"/cgi/status-word.cgi", "500", "bad status \"OK\" (not a three-digit code from 200 to 599)"},
  };
  for (const Case& c : cases) {
    size_t logged_before = ReadFile(g_errlog).size();
    std::string out = Raw(std::string("GET ") + c.uri + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(out.substr(0, 12), std::string("HTTP/1.1 ") + c.code) << c.uri;
    if (c.logged) {
      // Nothing of an invalid block goes out with the error page.
      EXPECT_EQ(out.find("X-"), std::string::npos) << c.uri << "\n" << out;
      std::string log = ReadFile(g_errlog);
      EXPECT_NE(log.find(std::string("did not produce a valid header (") + c.logged + ")", logged_before),
                std::string::npos)
          << c.uri;
    }
  }
}

TEST_F(CgiTest, ProgramsThatCannotRun) {
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + Url("/cgi/missing.cgi")), "404");
  ::chmod((g_root + "/cgi/plain.txt").c_str(), 0644);
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + Url("/cgi/plain.txt")), "500");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + Url("/cgi/badinterp.cgi")), "500");
  std::string log = ReadFile(g_errlog);
  EXPECT_NE(log.find("cannot find CGI program " + g_root + "/cgi/missing.cgi"), std::string::npos);
  EXPECT_NE(log.find("cannot execute CGI script " + g_root + "/cgi/plain.txt (permission denied)"),
            std::string::npos);
  EXPECT_NE(log.find("can't exec " + g_root + "/cgi/badinterp.cgi"), std::string::npos);
}

TEST_F(CgiTest, AClientThatGoesAwayLeavesNoChildBehind) {
  ::unlink((g_root + "/slow.pid").c_str());
  // The client leaves after two seconds, while the program sleeps: long
  // enough for the start on a loaded machine.
  std::string out = Curl("--max-time 2 " + Url("/cgi/slow.cgi"));
  EXPECT_EQ(out, "start\n");
  pid_t pid = 0;
  for (int i = 0; i < 100 && pid == 0; ++i) {
    pid = std::atoi(ReadFile(g_root + "/slow.pid").c_str());
    if (pid == 0) ::usleep(20000);
  }
  ASSERT_GT(pid, 0);
  // The program dies of the broken pipe and the server reaps it.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone) << "child " << pid << " still exists";
  // The log record counts what reached the client's socket before it left.
  std::string record;
  for (int i = 0; i < 500 && record.empty(); ++i) {
    for (const std::string& line : Log()) {
      if (line.find(" GET /cgi/slow.cgi ") != std::string::npos) record = line;
    }
    if (record.empty()) ::usleep(20000);
  }
  ASSERT_FALSE(record.empty());
  std::istringstream fields(record);
  std::string status, length;
  fields >> status >> length;
  EXPECT_EQ(status, "200") << record;
  ASSERT_FALSE(length.empty() || length.find_first_not_of("0123456789") != std::string::npos) << record;
  EXPECT_GE(std::stoll(length), 6) << record;
}

TEST_F(CgiTest, ATimeOutOfZeroOrBelowIsRefusedAtStartUp) {
  struct Case {
    const char* timeout;
    int rv;
  } cases[] = {{"0", -1}, {"-5", -1}, {"none", -1}, {"", -1}, {"7", 0}};
  for (const Case& c : cases) {
    pblock* pb = pblock_create(4);
    pblock_nvinsert("fn", "init-cgi", pb);
    pblock_nvinsert("timeout", c.timeout, pb);
    EXPECT_EQ(cgi_init(pb, nullptr, nullptr), c.rv) << c.timeout;
    const char* error = pblock_findval("error", pb);
    if (c.rv == -1) {
      EXPECT_EQ(std::string(error ? error : ""),
                std::string("cgi-init: the timeout must be a positive number of seconds, not \"") + c.timeout + "\"");
      EXPECT_EQ(ks::safs::CgiReadTimeout(), 300) << c.timeout;  // nothing changed
    } else {
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(ks::safs::CgiReadTimeout(), 7);
    }
    pblock_free(pb);
  }
  cgi_terminate(nullptr);
  EXPECT_EQ(ks::safs::CgiReadTimeout(), 300);
}

}  // namespace
