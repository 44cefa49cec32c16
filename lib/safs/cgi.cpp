// CGI/1.1 execution: environment, child start-up, credential pipe, request
// body relay, header parsing and output relay (see cgi.h).
#include "lib/safs/cgi.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/safs/cgibody.h"
#include "lib/safs/cgiturn.h"
#include "lib/safs/cgiwatch.h"
#include "lib/safs/throttled_line.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/wait_hook.h"
#include "platform/runtime/descriptor.h"
#include "platform/runtime/file.h"
#include "platform/runtime/prochandle.h"
#include "platform/runtime/socket.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/keeper.h"
#include "platform/servercore/misc.h"
#include "platform/servercore/net.h"
#include "platform/servercore/spawn.h"
#include "platform/servercore/system.h"
#include "platform/servercore/util.h"

namespace {

constexpr char kNull[] = "KS-value-is-null";
constexpr int kMaxHeaderLine = 4096;
constexpr int kMaxHeaderLines = 200;
constexpr int kDefaultTimeout = 300;
// What a program may write before it has read its whole request body is
// kept in memory up to this much; beyond it the relay waits for the program
// (and gives up after the read time-out).
constexpr size_t kMaxEarlyOutput = 16u << 20;
// How long a failed run's program may take to end after SIGTERM before it
// is killed, when the server reaps its children.
constexpr int kReapGraceMs = 3000;

// Saved at start-up, before any thread exists; read-only afterwards.
std::optional<std::string> g_path, g_tz, g_lang;

std::atomic<int> g_timeout{kDefaultTimeout};
ks::base::Mutex g_extra_lock;
pblock* g_extra GUARDED_BY(g_extra_lock) = nullptr;  // cgi_init's variables
std::atomic<ks::safs::CgiVarsHook> g_hook{nullptr};

// Writes all bytes to a pipe without letting a vanished reader raise
// SIGPIPE in the server. 0, or -1 with errno set (EPIPE: no reader).
int write_pipe(int fd, const char* data, size_t len) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int rv = 0;
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      rv = -1;
      break;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  int saved = errno;
  if (rv < 0 && saved == EPIPE && !was_pending) {
    // Take the SIGPIPE this thread caused before unblocking it.
    struct timespec zero {0, 0};
    while (sigtimedwait(&block, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return rv;
}

bool broken_pipe(int err) { return err == EPIPE || err == ECONNRESET; }

void set_blocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// What the parent keeps of a started run.
struct Run {
  ks::core::KeptChild child;  // the keeper (the server's child) and the program
  int pidfd = -1;             // the program's process handle, or -1
  PRFileDesc* out = nullptr;  // the program's output
  std::string early;          // output read while the body was relayed

  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    if (pidfd >= 0) ::close(pidfd);
    ks::core::KeptRelease(&child);
  }
};

// Whether the program has ended within ms (never, without a handle).
bool program_ends_within(int pidfd, int ms) {
  if (ms != 0) ks::base::BeforeWait();
  if (pidfd < 0) {
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    return false;
  }
  struct pollfd p {pidfd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Ends a run. When the server waits for its children: after a failed run
// the program may still be running with nobody reading it, so its process
// group is asked to end (SIGTERM) and killed (SIGKILL) when the program has
// not ended within kReapGraceMs, and a session thread never waits for a
// program nobody reads; then the keeper is reaped, which ends once the
// program has. The group's number is the program's until the run is
// released (keeper.h).
void end_run(Run* run, bool failed) {
  pid_t pid = run->child.program;
  if (conf_globals.cgi_waitpid && failed && pid > 0 && !program_ends_within(run->pidfd, 0)) {
    ::kill(-pid, SIGTERM);
    if (!program_ends_within(run->pidfd, kReapGraceMs)) ::kill(-pid, SIGKILL);
  }
  ks::core::KeptRelease(&run->child);
  if (conf_globals.cgi_waitpid && run->child.keeper > 0) util_waitpid(run->child.keeper, nullptr, 0);
  run->child.keeper = -1;
}

void add_env(char*** env, int* pos, const char* name, const char* value) {
  (*env)[(*pos)++] = util_env_str(name, value);
  (*env)[*pos] = nullptr;
}

const char* program_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Relays the request body, received whole, to the program, keeping what
// the program writes meanwhile. 0, or -1 after logging; a program that stops
// reading is not an error.
int relay_body(Session* sn, Request* rq, ks::safs::CgiBody* body, int body_fd, int out_fd, std::string* early) {
  int timeout_ms = ks::safs::CgiReadTimeout() * 1000;
  bool out_open = true;
  char chunk[65536];
  while (true) {
    long size = body->Read(chunk, sizeof chunk);
    if (size < 0) {
      log_error(DEGREE_FAILURE, "send-cgi", sn, rq, "error occurred while sending content to script (%s)",
                system_errmsg());
      return -1;
    }
    if (size == 0) return 0;
    long done = 0;
    while (done < size) {
      struct pollfd fds[2];
      fds[0] = {body_fd, POLLOUT, 0};
      fds[1] = {out_fd, POLLIN, 0};
      int nfds = out_open && early->size() < kMaxEarlyOutput ? 2 : 1;
      if (timeout_ms != 0) ks::base::BeforeWait();
      int r = ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        log_error(DEGREE_FAILURE, "send-cgi", sn, rq, "error occurred while sending content to script (%s)",
                  system_errmsg());
        return -1;
      }
      if (r == 0) {
        log_error(DEGREE_FAILURE, "send-cgi", sn, rq, "error occurred while sending content to script (%s)",
                  "timed out waiting for the program");
        return -1;
      }
      if (nfds == 2 && fds[1].revents) {
        char buf[65536];
        ssize_t n = ::recv(out_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          early->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          out_open = false;  // read again (and fail) when the output is relayed
        }
      }
      if (fds[0].revents) {
        ssize_t n = ::send(body_fd, chunk + done, static_cast<size_t>(size - done), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
          if (broken_pipe(errno)) return 0;  // the program does not want (the rest of) the body
          log_error(DEGREE_FAILURE, "send-cgi", sn, rq, "error occurred while sending content to script (%s)",
                    system_errmsg());
          return -1;
        }
        done += n;
      }
    }
  }
}

// Whether the program at path may be run: false after logging (and setting
// the status where one applies).
bool check_program(Session* sn, Request* rq, const char* path) {
  struct stat* st = request_stat_path(path, rq);
  if (!st) {
    log_error(DEGREE_NOTICE, "send-cgi", sn, rq, "cannot find CGI program %s (%s)", path,
              rq->staterr ? rq->staterr : "unknown error");
    http_status(sn, rq, 404, nullptr);
    pblock_replace(ks::safs::kCgiMissingProgram, program_name(path), rq->vars);
    return false;
  }
  if (!S_ISREG(st->st_mode)) {
    log_error(DEGREE_NOTICE, "send-cgi", sn, rq, "cannot execute %s (is a directory)", path);
    http_status(sn, rq, 404, nullptr);
    return false;
  }
  if (!util_can_exec(st, ::geteuid(), ::getegid())) {
    log_error(DEGREE_FAILURE, "send-cgi", sn, rq, "cannot execute CGI script %s (permission denied)", path);
    return false;
  }
  return true;
}

// Lines of the kinds a crowd can cause, once per interval with the number
// of the others: bodies that did not arrive whole, and requests refused for
// want of a turn.
constexpr int kCrowdLogSeconds = 10;
ks::safs::ThrottledLine g_body_line(kCrowdLogSeconds);
ks::safs::ThrottledLine g_turn_line(kCrowdLogSeconds);

void log_crowd_line(ks::safs::ThrottledLine* line, Session* sn, Request* rq, const std::string& text) {
  long held_back = 0;
  if (!line->Take(&held_back)) return;
  if (held_back > 0) {
    log_error(DEGREE_NOTICE, "send-cgi", sn, rq, "%s (and %ld more since the last such line)", text.c_str(),
              held_back);
  } else {
    log_error(DEGREE_NOTICE, "send-cgi", sn, rq, "%s", text.c_str());
  }
}

// Receives the request's body whole before its program may start. false
// after logging, with the status to answer set: a program never runs on a
// body that did not arrive.
bool receive_body(Session* sn, Request* rq, const char* path, ks::safs::CgiBody* body) {
  using Outcome = ks::safs::CgiBody::Outcome;
  Outcome got = body->Receive(sn, rq);
  if (got == Outcome::kWhole) return true;
  if (got == Outcome::kBadLength) {
    // A length that is no number gives the program no body; it runs all
    // the same, with that CONTENT_LENGTH.
    char* length = nullptr;
    request_header("content-length", &length, sn, rq);
    log_error(DEGREE_NOTICE, "send-cgi", sn, rq, "client sent bad content-length (%s)", length ? length : "");
    return true;
  }
  // Unread body bytes may be left: the connection ends after the answer.
  rq->keep_alive = 0;
  std::string text = std::string("the program ") + path + " was not started: " + body->error();
  switch (got) {
    case Outcome::kTooLarge:
      log_crowd_line(&g_body_line, sn, rq, text);
      http_status(sn, rq, 413, nullptr);
      break;
    case Outcome::kBusy:
      // Bodies come and go: the client may try again soon.
      log_crowd_line(&g_body_line, sn, rq, text);
      pblock_replace("retry-after", "1", rq->srvhdrs);
      http_status(sn, rq, 503, nullptr);
      break;
    case Outcome::kTimedOut:
      log_crowd_line(&g_body_line, sn, rq, text);
      http_status(sn, rq, 408, nullptr);
      break;
    case Outcome::kCut:
      log_crowd_line(&g_body_line, sn, rq, text);
      http_status(sn, rq, 400, nullptr);
      break;
    default:
      log_error(DEGREE_FAILURE, "send-cgi", sn, rq, "%s", text.c_str());
      http_status(sn, rq, 500, nullptr);
      break;
  }
  return false;
}

// Starts the program at path with the body received; on success the run
// has its pid and output. false after logging.
bool cgi_start_exec(Session* sn, Request* rq, const char* path, ks::safs::CgiBody* body, Run* run) {
  int ppid = static_cast<int>(::getppid());

  // Every descriptor of the run is close-on-exec from its creation.
  PRFileDesc* in_pair[2] = {nullptr, nullptr};
  PRFileDesc* out_pair[2] = {nullptr, nullptr};
  int cred_pipe[2] = {-1, -1};
  PRFileDesc* cred_r = nullptr;
  PRFileDesc* cred_w = nullptr;
  auto close_all = [&] {
    for (PRFileDesc*& d : in_pair) {
      if (d) PR_Close(d);
      d = nullptr;
    }
    for (PRFileDesc*& d : out_pair) {
      if (d) PR_Close(d);
      d = nullptr;
    }
    if (cred_r) {
      PR_Close(cred_r);
    } else if (cred_pipe[0] >= 0) {
      ::close(cred_pipe[0]);
    }
    if (cred_w) {
      PR_Close(cred_w);
    } else if (cred_pipe[1] >= 0) {
      ::close(cred_pipe[1]);
    }
    cred_r = cred_w = nullptr;
    cred_pipe[0] = cred_pipe[1] = -1;
  };
  // With no descriptor left, the server's relief closes something that
  // costs nothing to lose (a client connection that makes no progress) and
  // the pipes are made again, as many times as they want descriptors at
  // most and a few more: each relief frees one or two, and others (a
  // crowd's requests opening their files) may take some of them first.
  constexpr int kReliefs = 8;
  for (int relieved = 0;; ++relieved) {
    if (PR_NewTCPSocketPair(in_pair) == PR_SUCCESS && PR_NewTCPSocketPair(out_pair) == PR_SUCCESS &&
        ::pipe2(cred_pipe, O_CLOEXEC) == 0 && (cred_r = PR_ImportFile(cred_pipe[0])) &&
        (cred_w = PR_ImportFile(cred_pipe[1]))) {
      break;
    }
    int e = errno;
    close_all();
    if ((e == EMFILE || e == ENFILE) && relieved < kReliefs && system_relieve_descriptors()) continue;
    errno = e;
    log_error(DEGREE_RESOURCE, "send-cgi", sn, rq, "could not create IPC pipe (%s)", system_errmsg());
    return false;
  }
  int child_in = PR_FileDesc2NativeHandle(in_pair[0]);
  int body_end = PR_FileDesc2NativeHandle(in_pair[1]);
  int out_end = PR_FileDesc2NativeHandle(out_pair[0]);
  int child_out = PR_FileDesc2NativeHandle(out_pair[1]);
  set_blocking(child_in);
  set_blocking(child_out);
  set_blocking(cred_pipe[1]);

  // The environment, in its order.
  char** env = http_hdrs2env(rq->headers);
  if (ks::safs::CgiVarsHook hook = g_hook.load()) env = hook(sn, rq, ppid, cred_r, env);
  env = cgi_common_vars(sn, rq, env);
  env = cgi_specific_vars(sn, rq, env);
  env = cgi_ssi_vars(sn, rq, env);
  {
    ks::base::MutexLock g(g_extra_lock);
    if (g_extra && env) env = pblock_pb2env(g_extra, env);
  }

  // The program path made absolute, its directory and argv.
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) abs = std::string(cwd) + "/" + abs;
  }
  std::string dir = abs.substr(0, abs.rfind('/'));
  if (dir.empty()) dir = "/";
  std::string argv0 = program_name(path);
  char* argv[] = {argv0.data(), nullptr};

  if (!env) {
    close_all();
    log_error(DEGREE_RESOURCE, "send-cgi", sn, rq, "could not fork new process (%s)", "out of memory");
    return false;
  }
  ks::core::ChildSpec spec;
  spec.path = abs.c_str();
  spec.argv = argv;
  spec.envp = env;
  spec.stdin_fd = child_in;
  spec.stdout_fd = child_out;
  spec.keep[0] = cred_pipe[0];
  // A directory the program cannot be run in leaves it where the server is.
  if (int e = ks::core::DirectoryUsable(dir.c_str()); e != 0) {
    log_error(DEGREE_FAILURE, "send-cgi", sn, rq, "send-cgi reports: could not chdir (%s)", std::strerror(e));
  } else {
    spec.dir = dir.c_str();
  }
  // The open area's programs yield the CPU to everything else.
  int nice = ks::safs::RequestHasLogin(rq) ? 0 : ks::safs::OpenProgramNice();
  std::string keeper = ks::core::KeeperPath();
  ks::core::KeptFailure why = ks::core::KeptFailure::kNone;
  int rc = ks::core::KeptSpawn(spec, keeper.c_str(), nice, ks::safs::CgiReadTimeout() * 1000, &run->child, &why);
  util_env_free(env);
  if (rc != 0) {
    close_all();
    switch (why) {
      case ks::core::KeptFailure::kResources:
        if (rc == EAGAIN || rc == ENOMEM) {
          log_error(DEGREE_RESOURCE, "send-cgi", sn, rq, "could not fork new process (%s)", std::strerror(rc));
        } else {
          log_error(DEGREE_RESOURCE, "send-cgi", sn, rq, "could not create IPC pipe (%s)", std::strerror(rc));
        }
        break;
      case ks::core::KeptFailure::kKeeper:
        if (rc == ETIMEDOUT) {
          log_error(DEGREE_FAILURE, "send-cgi", sn, rq, "the program keeper %s did not start %s within %d seconds",
                    keeper.c_str(), path, ks::safs::CgiReadTimeout());
        } else if (rc == ECHILD) {
          log_error(DEGREE_FAILURE, "send-cgi", sn, rq, "the program keeper %s ended without starting %s",
                    keeper.c_str(), path);
        } else {
          log_error(DEGREE_FAILURE, "send-cgi", sn, rq, "cannot run the program keeper %s (%s)", keeper.c_str(),
                    std::strerror(rc));
        }
        break;
      default:
        log_error(DEGREE_FAILURE, "send-cgi", sn, rq, "can't exec %s (%s)", path, std::strerror(rc));
        break;
    }
    end_run(run, true);
    return false;
  }
  // The process handle: the program is not reaped before the run is
  // released, so the number names it.
  run->pidfd = ks::ProcessHandleOpen(run->child.program);
  PR_Close(in_pair[0]);
  in_pair[0] = nullptr;
  PR_Close(out_pair[1]);
  out_pair[1] = nullptr;
  PR_Close(cred_r);
  cred_r = nullptr;

  // The credential block first: it fits the pipe's buffer, so it never
  // waits for the program, whichever of its inputs the program reads first.
  int cred_rv = adm_cgi_send_password(sn, rq, cred_pipe[1]);
  PR_Close(cred_w);
  cred_w = nullptr;
  if (cred_rv != 0) {
    close_all();
    end_run(run, true);
    return false;
  }
  relay_body(sn, rq, body, body_end, out_end, &run->early);
  PR_Close(in_pair[1]);
  in_pair[1] = nullptr;
  run->out = out_pair[0];
  out_pair[0] = nullptr;
  return true;
}

// A program's status: three digits from 200 to 599, then the end or a
// blank before the reason. Anything else would make a status line no
// client can read, and a 1xx status is an interim one: sent as the answer,
// it would leave the client waiting for the final one for ever.
bool valid_status(const char* s) {
  if (!s || std::strlen(s) < 3 || !std::isdigit(static_cast<unsigned char>(s[0])) ||
      !std::isdigit(static_cast<unsigned char>(s[1])) || !std::isdigit(static_cast<unsigned char>(s[2]))) {
    return false;
  }
  if (s[3] != '\0' && s[3] != ' ' && s[3] != '\t') return false;
  return s[0] >= '2' && s[0] <= '5';
}

// Drops the answer's header lines after the first kept ones: those a
// program's invalid header block added.
void drop_headers_after(Request* rq, size_t kept) {
  std::vector<pb_param*>& params = rq->srvhdrs->params;
  while (params.size() > kept) {
    param_free(params.back());
    params.pop_back();
  }
}

int header_error(Session* sn, Request* rq, const std::string& detail) {
  const char* path = pblock_findval("path", rq->vars);
  log_error(DEGREE_FAILURE, "cgi-parse-output", sn, rq, "the CGI program %s did not produce a valid header (%s)",
            path ? path : "(unknown)", detail.c_str());
  return -1;
}

}  // namespace

namespace ks::safs {

void SetCgiVarsHook(CgiVarsHook hook) { g_hook.store(hook); }

int CgiReadTimeout() { return g_timeout.load(); }

std::string CredentialBlock(const char* user, const char* password, const char* authorization,
                            const char* userdn) {
  std::string b;
  b += "User: ";
  b += user ? user : kNull;
  b += "\nPassword: ";
  b += password ? password : kNull;
  b += "\nAuthorization: ";
  b += authorization ? authorization : kNull;
  b += "\nUserDN: ";
  b += userdn ? userdn : kNull;
  b += '\n';
  b += '\0';
  return b;
}

}  // namespace ks::safs

void cgi_grabstds() {
  if (const char* v = std::getenv("PATH")) g_path = v;
  if (const char* v = std::getenv("TZ")) g_tz = v;
  if (const char* v = std::getenv("LANG")) g_lang = v;
  int fd = ::open("/dev/null", O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "error: could not open /dev/null (%s)\n", std::strerror(errno));
    std::exit(1);
  }
  int dup;
  do {
    dup = ::fcntl(fd, F_DUPFD, 0);
    if (dup < 0) {
      std::fprintf(stderr, "error: could not dup file descriptor (%s)\n", std::strerror(errno));
      std::exit(1);
    }
  } while (dup < 3);
  ::close(dup);
  if (fd > 2) ::close(fd);
  // The pipe whose end tells every program keeper that this process is
  // gone, made before any thread (and before a detaching fork).
  if (int e = ks::core::KeeperLifeInit(); e != 0) {
    std::fprintf(stderr, "error: could not make the programs' life pipe (%s)\n", std::strerror(e));
    std::exit(1);
  }
}

int cgi_init(pblock* pb, Session*, Request*) {
  if (!pb) return 0;
  while (pb_param* pp = pblock_remove("server-version", pb)) param_free(pp);
  // A time-out of 0 or below cannot bound a read of a program's output:
  // the start-up is refused rather than a value guessed.
  int timeout = 0;
  if (const char* t = pblock_findval("timeout", pb)) {
    timeout = std::atoi(t);
    if (timeout <= 0) {
      std::string error = std::string("cgi-init: the timeout must be a positive number of seconds, not \"") + t + "\"";
      if (error.size() > 1024) error.resize(1024);
      pblock_replace("error", error.c_str(), pb);
      return -1;
    }
  }
  ks::base::MutexLock g(g_extra_lock);
  if (!g_extra) g_extra = pblock_create(4);
  pblock_copy(pb, g_extra);
  while (pb_param* pp = pblock_remove("timeout", g_extra)) param_free(pp);
  if (timeout > 0) g_timeout.store(timeout);
  while (pb_param* pp = pblock_remove("fn", g_extra)) param_free(pp);
  return 0;
}

void cgi_terminate(void*) {
  ks::base::MutexLock g(g_extra_lock);
  pblock_free(g_extra);
  g_extra = nullptr;
  g_timeout.store(kDefaultTimeout);
}

int adm_cgi_send_password(Session* sn, Request* rq, int fd) {
  char* authorization = nullptr;
  if (request_header("authorization", &authorization, sn, rq) == -1) return -1;
  std::string block = ks::safs::CredentialBlock(pblock_findval("auth-user", rq->vars),
                                                pblock_findval("auth-password", rq->vars), authorization,
                                                pblock_findval("userdn", rq->vars));
  int rv = write_pipe(fd, block.data(), block.size());
  int e = errno;
  // The block holds the password: clear it before its memory goes.
  std::fill(block.begin(), block.end(), '\0');
  if (rv != 0 && e != EPIPE) {
    errno = e;
    log_error(DEGREE_FAILURE, "send-cgi", sn, rq, "error occurred while sending username to script (%s)",
              system_errmsg());
    return -1;
  }
  return 0;
}

char** cgi_common_vars(Session* sn, Request* rq, char** env) {
  int pos = 0;
  env = util_env_create(env, 18, &pos);
  if (!env) return nullptr;
  if (g_path) add_env(&env, &pos, "PATH", g_path->c_str());
  if (g_tz) add_env(&env, &pos, "TZ", g_tz->c_str());
  if (g_lang) add_env(&env, &pos, "LANG", g_lang->c_str());
  add_env(&env, &pos, "SERVER_SOFTWARE", "Kestrane-Administrator/4.0");
  add_env(&env, &pos, "SERVER_PORT", std::to_string(conf_globals.port).c_str());
  add_env(&env, &pos, "SERVER_NAME", conf_globals.host_name ? conf_globals.host_name : "");
  char* url = http_uri2url_dynamic("", "", sn, rq);
  add_env(&env, &pos, "SERVER_URL", url ? url : "");
  std::free(url);
  const char* ip = pblock_findval("ip", sn->client);
  const char* host = session_dns_lookup(sn, 0);
  add_env(&env, &pos, "REMOTE_HOST", host ? host : (ip ? ip : ""));
  add_env(&env, &pos, "REMOTE_ADDR", ip ? ip : "");
  if (const char* user = pblock_findval("auth-user", rq->vars)) {
    add_env(&env, &pos, "REMOTE_USER", user);
    if (const char* type = pblock_findval("auth-type", rq->vars)) add_env(&env, &pos, "AUTH_TYPE", type);
    if (const char* dn = pblock_findval("auth-userdn", rq->vars)) add_env(&env, &pos, "REMOTE_USERDN", dn);
  }
  if (const char* cert = pblock_findval("auth-cert", rq->vars)) add_env(&env, &pos, "CLIENT_CERT", cert);
  bool secure = conf_globals.security != 0;
  add_env(&env, &pos, "HTTPS", secure ? "ON" : "OFF");
  if (secure) {
    if (const char* v = pblock_findval("keysize", sn->client)) add_env(&env, &pos, "HTTPS_KEYSIZE", v);
    if (const char* v = pblock_findval("secret-keysize", sn->client)) {
      add_env(&env, &pos, "HTTPS_SECRETKEYSIZE", v);
    }
    const char* id = pblock_findval("ssl-id", sn->client);
    add_env(&env, &pos, "HTTPS_SESSIONID", id ? id : "");
  }
  return env;
}

char** cgi_specific_vars(Session* sn, Request* rq, char** env) {
  int pos = 0;
  env = util_env_create(env, 26, &pos);
  if (!env) return nullptr;
  add_env(&env, &pos, "GATEWAY_INTERFACE", "CGI/1.1");
  const char* protocol = pblock_findval("protocol", rq->reqpb);
  add_env(&env, &pos, "SERVER_PROTOCOL", protocol ? protocol : "");
  const char* method = pblock_findval("method", rq->reqpb);
  add_env(&env, &pos, "REQUEST_METHOD", method ? method : "");
  std::string uri = pblock_findval("uri", rq->reqpb) ? pblock_findval("uri", rq->reqpb) : "";
  const char* path_info = pblock_findval("path-info", rq->vars);
  if (path_info) {
    size_t pl = std::strlen(path_info);
    // The path-info is a tail of the URI when the core set it.
    if (pl <= uri.size() && uri.compare(uri.size() - pl, pl, path_info) == 0) uri.resize(uri.size() - pl);
  }
  add_env(&env, &pos, "SCRIPT_NAME", uri.c_str());
  if (path_info) {
    add_env(&env, &pos, "PATH_INFO", path_info);
    if (char* t = servact_translate_uri(path_info, sn)) {
      add_env(&env, &pos, "PATH_TRANSLATED", t);
      std::free(t);
    }
  }
  if (const char* q = pblock_findval("query", rq->reqpb)) add_env(&env, &pos, "QUERY_STRING", q);
  return env;
}

char** cgi_ssi_vars(Session*, Request* rq, char** env) {
  int pos = 0;
  env = util_env_create(env, 33, &pos);
  if (!env) return nullptr;
  static const char* const kNames[] = {"DOCUMENT_URI", "DOCUMENT_NAME", "DATE_LOCAL", "DATE_GMT",
                                       "LAST_MODIFIED", "QUERY_STRING_UNESCAPED"};
  for (const char* name : kNames) {
    if (const char* v = pblock_findval(name, rq->reqpb)) add_env(&env, &pos, name, v);
  }
  return env;
}

int cgi_scan_headers(Session* sn, Request* rq, netbuf* reader) {
  if (!reader) reader = sn->inbuf;
  // An invalid block sends none of its lines with the error page.
  const size_t kept = rq->srvhdrs->params.size();
  auto fail = [&](const std::string& detail) {
    drop_headers_after(rq, kept);
    return header_error(sn, rq, detail);
  };
  int lines = 0;
  std::string line;
  while (true) {
    int c = netbuf_getc(reader);
    if (c == IO_ERROR) {
      return fail(std::string("read failed, error is ") + (reader->errmsg ? reader->errmsg : system_errmsg()));
    }
    if (c == IO_EOF) {
      // Also a NUL byte's value: a NUL in the header block ends it as the
      // end of the output does.
      return fail(
          "program terminated without a valid CGI header. Check for core dump or other abnormal termination");
    }
    if (c != '\n') {
      if (line.size() >= static_cast<size_t>(kMaxHeaderLine)) {
        return fail("CGI header line too long (max " + std::to_string(kMaxHeaderLine) + ")");
      }
      line += static_cast<char>(c);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return 0;
    if (++lines > kMaxHeaderLines) {
      return fail("too many headers from CGI script (max " + std::to_string(kMaxHeaderLines) + ")");
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return fail("name without value: got line \"" + line + "\"");
    std::string name = line.substr(0, colon);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t v = colon + 1;
    while (v < line.size() && std::isspace(static_cast<unsigned char>(line[v]))) ++v;
    pblock_nvinsert(name.c_str(), line.c_str() + v, rq->srvhdrs);
    line.clear();
  }
}

int cgi_parse_output(netbuf* reader, Session* sn, Request* rq) {
  // The status of the answer is the program's (or 200).
  while (pb_param* pp = pblock_remove("status", rq->srvhdrs)) param_free(pp);
  rq->status_num = 0;
  const size_t kept = rq->srvhdrs->params.size();
  if (cgi_scan_headers(sn, rq, reader) == -1) return -1;
  const char* location = pblock_findval("location", rq->srvhdrs);
  std::string status;
  if (const char* s = pblock_findval("status", rq->srvhdrs)) status = s;
  while (pb_param* pp = pblock_remove("status", rq->srvhdrs)) param_free(pp);
  bool have_status = !status.empty();
  if (have_status && !valid_status(status.c_str())) {
    // As for any invalid block, none of its lines goes out.
    drop_headers_after(rq, kept);
    return header_error(sn, rq, "bad status \"" + status + "\" (not a three-digit code from 200 to 599)");
  }
  if (location && !util_is_url(location)) return 1;
  if (have_status) {
    int code = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
    const char* reason = status.c_str() + 3;
    while (*reason == ' ' || *reason == '\t') ++reason;
    http_status(sn, rq, code, *reason ? reason : nullptr);
    return 0;
  }
  if (location) {
    pblock_replace("url", location, rq->vars);
    http_status(sn, rq, 302, nullptr);
  } else {
    http_status(sn, rq, 200, nullptr);
  }
  return 0;
}

int cgi_send(pblock*, Session* sn, Request* rq) {
  const char* p = pblock_findval("path", rq->vars);
  if (!p) {
    log_error(DEGREE_FAILURE, "send-cgi", sn, rq, "no CGI program to run");
    return KS_ABORTED;
  }
  std::string path = p;
  while (pb_param* pp = pblock_remove("content-type", rq->srvhdrs)) param_free(pp);

  if (!check_program(sn, rq, path.c_str())) return KS_ABORTED;
  // The body first: a program starts only for a body that arrived whole,
  // and a slow body holds no turn.
  ks::safs::CgiBody body;
  if (!receive_body(sn, rq, path.c_str(), &body)) return KS_ABORTED;
  ks::safs::ProgramTurn turn(rq);
  if (!turn.admitted()) {
    ks::safs::ProgramCounts counts = ks::safs::CurrentProgramCounts();
    log_crowd_line(&g_turn_line, sn, rq,
                   std::string("the program ") + path + " was not started: no turn came free (" +
                       std::to_string(counts.running) + " programs running, " + std::to_string(counts.running_open) +
                       " of them without a login)");
    pblock_replace("retry-after", "1", rq->srvhdrs);
    http_status(sn, rq, 503, nullptr);
    return KS_ABORTED;
  }
  Run run;
  if (!cgi_start_exec(sn, rq, path.c_str(), &body, &run)) return KS_ABORTED;
  pid_t pid = run.child.program;
  int watch_handle = run.pidfd >= 0 ? ::fcntl(run.pidfd, F_DUPFD_CLOEXEC, 0) : -1;
  bool watched = cgiwatch_add_client(sn, rq, pid, watch_handle) != 0;

  size_t size = std::max<size_t>(NET_BUFFERSIZE, run.early.size());
  netbuf* reader = netbuf_open(run.out, static_cast<int>(size));
  auto finish = [&](bool failed) {
    if (reader) netbuf_close(reader);
    PR_Close(run.out);
    if (watched) cgiwatch_remove_client(sn, rq, pid);
    end_run(&run, failed);
  };
  if (!reader) {
    log_error(DEGREE_RESOURCE, "send-cgi", sn, rq, "could not create IPC pipe (%s)", "out of memory");
    finish(true);
    return KS_ABORTED;
  }
  reader->rdtmout = ks::safs::CgiReadTimeout();
  std::memcpy(reader->inbuf, run.early.data(), run.early.size());
  reader->cursize = static_cast<int>(run.early.size());
  reader->pos = 0;
  run.early.clear();

  bool nph = std::strncmp(program_name(path.c_str()), "nph-", 4) == 0;
  bool restart = false;
  SYS_NETFD dest = sn->csd;
  if (nph) {
    // The program answers the client itself, head included.
    rq->senthdrs = 1;
    rq->keep_alive = 0;
    rq->body_known = 0;
    if (rq->status_num == 0) rq->status_num = 200;
  } else {
    int parsed = cgi_parse_output(reader, sn, rq);
    if (parsed == -1) {
      finish(true);
      return KS_ABORTED;
    }
    if (parsed == 1) {
      restart = true;
      dest = nullptr;
    } else {
      int started = http_start_response(sn, rq);
      if (started == -1) {
        finish(true);
        return KS_EXIT;
      }
      if (started == -2) dest = nullptr;  // no body wanted: read and drop the output
    }
  }
  long long sent_before = rq->bytes_sent;
  int copied = netbuf_buf2sd(reader, dest, -1);
  if (copied == IO_ERROR) {
    int e = errno;
    if (!broken_pipe(e)) {
      log_error(DEGREE_FAILURE, "send-cgi", sn, rq, "error occurred while sending script output (%s)",
                reader->errmsg ? reader->errmsg : system_errmsg());
      finish(true);
      return KS_ABORTED;
    }
    // The client left: the access log records what reached its socket.
    pblock_replace("content-length", std::to_string(rq->bytes_sent - sent_before).c_str(), rq->srvhdrs);
  } else {
    pblock_replace("content-length", std::to_string(copied).c_str(), rq->srvhdrs);
  }
  finish(false);
  if (restart) {
    pb_param* loc = pblock_remove("location", rq->srvhdrs);
    request_restart_internal(loc ? loc->value : "", nullptr);
    if (loc) param_free(loc);
    return KS_RESTART;
  }
  return KS_PROCEED;
}

int cgi_query(pblock* pb, Session* sn, Request* rq) {
  const char* query = pblock_findval("query", rq->reqpb);
  if (CM_get_status() && query && CM_is_cm_query(query)) return KS_NOACTION;
  const char* path = pblock_findval("path", pb);
  if (path) pblock_replace("path", path, rq->vars);
  if (!pblock_find("path-info", rq->vars)) {
    if (const char* uri = pblock_findval("uri", rq->reqpb)) pblock_nvinsert("path-info", uri, rq->vars);
  }
  return cgi_send(pb, sn, rq);
}
