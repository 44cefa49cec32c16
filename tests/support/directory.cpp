/*
 * Gives tests a slapd to talk to, plus helpers for shell commands. tools/slapd.sh starts the
 * server and leaves an env file, which FromEnvFile turns into a Directory; Shared reads one made
 * beforehand, while Start makes a new server that its object owns. Pause, Stopped and Resume work
 * on the process through its pid file. The log methods go by byte offset: take a LogMark, do the
 * work, then pass the mark to LogOnceUnbound for the lines that followed.
 */
#include "tests/support/directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace ks::testing {

std::string SourceDir() {
  const char* env = std::getenv("KS_SOURCE_DIR");
  return env ? env : KS_SOURCE_DIR;
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // -1 covers a failed pclose and a shell ended by a signal, so a status of 0 or more is a real
  // exit code.
  if (status) *status = (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool HaveSeleniumBrowser() {
  if (::access("/usr/bin/chromium", X_OK) != 0 || ::access("/usr/bin/chromedriver", X_OK) != 0) return false;
  int status = -1;
  RunCommand("/usr/bin/python3 -c 'import selenium' 2>&1", &status);
  return status == 0;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = TempDirPattern(prefix);
  if (!mkdtemp(tmpl.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    return "/tmp";
  }
  return tmpl;
}

Directory Directory::FromEnvFile(const std::string& env_path) {
  std::ifstream in(env_path);
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(in, line)) {
    // The first equals sign splits the line, so a value may hold more of them: A='b=c' gives b=c
    // under A. One outer pair of quotes is taken off; quoting inside the value is not undone.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    kv[line.substr(0, eq)] = v;
  }
  Directory d;
  d.host = kv["KS_LDAP_HOST"];
  // A missing file or key reads as empty and gives port 0, which Shared takes as no directory.
  d.port = kv["KS_LDAP_PORT"].empty() ? 0 : std::atoi(kv["KS_LDAP_PORT"].c_str());
  d.uri = kv["KS_LDAP_URI"];
  d.suffix = kv["KS_LDAP_SUFFIX"];
  d.root_dn = kv["KS_LDAP_ROOTDN"];
  d.root_password = kv["KS_LDAP_ROOTPW"];
  d.admin_dn = kv["KS_LDAP_ADMIN_DN"];
  d.admin_password = kv["KS_LDAP_ADMIN_PASSWORD"];
  d.user_password = kv["KS_LDAP_USER_PASSWORD"];
  d.sie_password = kv["KS_LDAP_SIE_PASSWORD"];
  d.log_path = kv["KS_LDAP_LOG"];
  d.dir = kv["KS_LDAP_DIR"];
  d.ldaps_port = kv["KS_LDAPS_PORT"].empty() ? 0 : std::atoi(kv["KS_LDAPS_PORT"].c_str());
  d.ldaps_uri = kv["KS_LDAPS_URI"];
  return d;
}

const Directory& Directory::Shared() {
  // The env file is read once per process, and the object is never deleted, so ~Directory does not
  // run for it at exit. The port check below stands outside the initializer and so fails each test
  // that asks, not just the first.
  static const Directory* shared = [] {
    const char* env = std::getenv("KS_TESTENV");
    std::string path = std::string(env ? env : KS_BINARY_DIR "/testenv") + "/slapd/env";
    auto* d = new Directory(FromEnvFile(path));
    return d;
  }();
  if (shared->port == 0) {
    ADD_FAILURE() << "no fixture directory: register the test with FIXTURES slapd "
                     "(or start one with tools/slapd.sh start $KS_TESTENV/slapd)";
  }
  return *shared;
}

std::unique_ptr<Directory> Directory::StartConfigTree(const std::vector<std::string>& options) {
  const std::string data = SourceDir() + "/platform/adminutil/testdata/";
  std::vector<std::string> args = options;
  for (const std::string& a : {std::string("--access"), data + "config.access",
                               SourceDir() + "/tests/fixtures/directory/base.ldif", data + "config.ldif"})
    args.push_back(a);
  return Start(args);
}

std::unique_ptr<Directory> Directory::Start(const std::vector<std::string>& args) {
  std::string dir = MakeTempDir("ks-slapd");
  std::string cmd = ShellQuote(SourceDir() + "/tools/slapd.sh") + " start " + ShellQuote(dir);
  for (const auto& a : args) {
    cmd += ' ';
    cmd += ShellQuote(a);
  }
  int status = 0;
  std::string out = RunCommand(cmd + " 2>&1", &status);
  if (status != 0) {
    ADD_FAILURE() << "tools/slapd.sh start failed:\n" << out;
    return nullptr;
  }
  auto d = std::make_unique<Directory>(FromEnvFile(dir + "/env"));
  // Set only now that the temporary from FromEnvFile is gone: the destructor of an owning
  // temporary would stop the server just started.
  d->owned = true;
  return d;
}

Directory::~Directory() {
  if (owned) Stop();
}

void Directory::Stop() {
  if (dir.empty()) return;
  RunCommand(ShellQuote(SourceDir() + "/tools/slapd.sh") + " stop " + ShellQuote(dir) + " 2>&1");
  if (owned) RunCommand("rm -rf " + ShellQuote(dir));
  owned = false;
}

// A missing or unreadable pid file gives 0. Callers must test for that, since kill with 0 would
// signal the test's own process group.
int Directory::Pid() const {
  std::ifstream in(dir + "/slapd.pid");
  int pid = 0;
  in >> pid;
  return pid;
}

void Directory::Pause() const {
  const int pid = Pid();
  if (pid <= 0 || kill(pid, SIGSTOP) != 0) {
    ADD_FAILURE() << "no slapd to pause in " << dir;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // kill may return before all the threads have stopped, so their state is polled.
  while (!Stopped()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "slapd " << pid << " did not stop within 10 seconds of SIGSTOP";
      return;
    }
    usleep(1000);
  }
}

// Looks at each thread, as one may still run after another has stopped. A process that is gone
// counts as stopped, so Pause does not wait for it. In a line such as 12 (slapd) T 1 the state is
// two characters past the last closing parenthesis.
bool Directory::Stopped() const {
  const int pid = Pid();
  if (pid <= 0) return true;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  if (d == nullptr) return true;
  bool stopped = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    // The state follows the command name, which is in parentheses and may
    // itself hold any character: T is stopped, t stopped by a tracer.
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) continue;  // the thread just ended
    if (line[paren + 2] != 'T' && line[paren + 2] != 't') stopped = false;
  }
  closedir(d);
  return stopped;
}

void Directory::Resume() const {
  if (int pid = Pid(); pid > 0) kill(pid, SIGCONT);
}

std::string Directory::Log(std::size_t from) const {
  std::ifstream in(log_path);
  if (from > 0) in.seekg(static_cast<std::streamoff>(from));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Whether every connection that has a BIND line in `log` has its UNBIND or
// its close there too. The lines read "conn=N op=M BIND dn=...",
// "conn=N op=M UNBIND" and "conn=N fd=F closed ...".
bool EveryBindEnded(const std::string& log) {
  std::set<std::string> bound, ended;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(" conn=");
    const std::size_t end = at != std::string::npos ? line.find(' ', at + 1) : std::string::npos;
    if (end == std::string::npos) continue;
    const std::string conn = line.substr(at + 1, end - at - 1);
    const std::string_view rest = std::string_view(line).substr(end);
    if (rest.find(" BIND dn=") != std::string_view::npos) {
      bound.insert(conn);
    } else if (rest.ends_with(" UNBIND") || rest.find(" closed") != std::string_view::npos) {
      ended.insert(conn);
    }
  }
  // std::includes needs sorted ranges, which the sets give. Connections that ended without a BIND
  // in this part of the log do no harm, and a log with no BIND passes at once.
  return std::includes(ended.begin(), ended.end(), bound.begin(), bound.end());
}

}  // namespace

std::string Directory::LogOnceUnbound(std::size_t from) const {
  std::string log;
  for (int i = 0; i < 100; ++i) {
    log = Log(from);
    if (EveryBindEnded(log)) return log;
    usleep(50000);
  }
  ADD_FAILURE() << "a connection that bound in " << log_path << " from byte " << from
                << " has not ended:\n" << log;
  return log;
}

// Binds under a name made unique by the process ID and a counter, then finds its BIND line in the
// log; whether the bind succeeds does not matter. The offset returned is the start of the next
// line, so the UNBIND of the mark's own connection may still follow it, which EveryBindEnded
// tolerates.
std::size_t Directory::LogMark() const {
  static std::atomic<int> marks{0};
  const std::string dn = "cn=log-mark-" + std::to_string(::getpid()) + "-" + std::to_string(++marks);
  RunCommand("ldapsearch -x -H " + ShellQuote(uri) + " -D " + ShellQuote(dn) +
             " -w x -s base -b '' 1.1 >/dev/null 2>&1");
  const std::string line = "BIND dn=\"" + dn + "\"";
  for (int i = 0; i < 100; ++i) {
    const std::string log = Log();
    if (const std::size_t at = log.find(line); at != std::string::npos) {
      const std::size_t end = log.find('\n', at);
      // Without its newline the line may be only partly written, so the log is read again.
      if (end != std::string::npos) return end + 1;
    }
    usleep(50000);
  }
  ADD_FAILURE() << "the mark " << dn << " did not show in " << log_path;
  return std::string::npos;
}

}  // namespace ks::testing
