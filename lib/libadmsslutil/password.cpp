// Token PINs: the PIN file named in "custom.conf", the watchdog's pipes and
// the terminal. Every buffer that holds a PIN is a fixed array zeroed with
// explicit_bzero before it goes; the stdio buffers of the standard streams
// never see a PIN typed on a terminal (the line is read from the descriptor).
#include "lib/libadmsslutil/password.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "security/lib/util/memory.h"

namespace {

constexpr size_t kLineMax = 1023;   // characters of a line of the two files
constexpr size_t kReplyMax = 199;   // characters of an answer
constexpr const char* kBlanks = " \t";

// A fixed buffer for a secret, zeroed when it goes.
template <size_t N>
struct SecretBuffer {
  char data[N + 1] = {};
  size_t len = 0;

  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { Clear(); }

  void Clear() {
    explicit_bzero(data, sizeof data);
    len = 0;
  }
  void Assign(std::string_view s) {
    Clear();
    len = s.size() < N ? s.size() : N;
    if (len > 0) std::memcpy(data, s.data(), len);
  }
  // Adds one character; false when full.
  bool Push(char c) {
    if (len >= N) return false;
    data[len++] = c;
    return true;
  }
  std::string_view view() const { return {data, len}; }
};

// Leading blanks skipped, trailing blanks and line-end characters cut.
std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  s.remove_prefix(first);
  const size_t last = s.find_last_not_of(" \t\r\n");
  return s.substr(0, last + 1);
}

// Splits text fed in pieces into lines of at most kLineMax characters (the
// rest of a longer line is dropped, never read as a line of its own) and
// hands each to `use`. The line buffer is zeroed after every line.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>& use) : use_(use) {}
  LineSplitter(const LineSplitter&) = delete;
  LineSplitter& operator=(const LineSplitter&) = delete;

  void Feed(std::string_view piece) {
    for (const char c : piece) {
      if (c == '\n') {
        Emit();
        continue;
      }
      started_ = true;
      line_.Push(c);
    }
  }
  // The last line when the text does not end with a line end.
  void Finish() {
    if (started_) Emit();
  }

 private:
  void Emit() {
    use_(line_.view());
    line_.Clear();
    started_ = false;
  }

  const std::function<void(std::string_view)>& use_;
  SecretBuffer<kLineMax> line_;
  bool started_ = false;
};

// The value of a "pinFile:" line.
void MatchPinFileLine(std::string_view line, bool* found, std::string* path) {
  constexpr std::string_view kKey = "pinFile:";
  if (line.substr(0, kKey.size()) != kKey) return;
  *found = true;
  path->assign(Trim(line.substr(kKey.size())));
}

// The PIN of a line for `token`, into `pin`.
void MatchPinLine(std::string_view line, std::string_view token, bool* found, SecretBuffer<kLineMax>* pin) {
  if (line.size() <= token.size() || line.substr(0, token.size()) != token || line[token.size()] != ':') return;
  *found = true;
  pin->Assign(Trim(line.substr(token.size() + 1)));
}

// Feeds a descriptor's content to the splitter; false on a read error.
bool FeedFile(int fd, LineSplitter& lines) {
  SecretBuffer<4096> chunk;
  for (;;) {
    const ssize_t n = read(fd, chunk.data, 4096);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    lines.Feed(std::string_view(chunk.data, static_cast<size_t>(n)));
  }
  lines.Finish();
  return true;
}

// Process-wide state of the start-up thread.
std::string& CustomFile() {
  static std::string path;
  return path;
}
std::string& RememberedToken() {
  static std::string token;
  return token;
}

// The path the "custom.conf" names, or false.
bool PinFilePath(std::string* path) {
  if (CustomFile().empty()) return false;
  const int fd = open(CustomFile().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool found = false;
  const std::function<void(std::string_view)> use = [&](std::string_view line) {
    MatchPinFileLine(line, &found, path);
  };
  LineSplitter lines(use);
  const bool ok = FeedFile(fd, lines);
  close(fd);
  return ok && found;
}

// The token's PIN from the PIN file, into `pin`; false when there is none
// to use.
bool PinFromFile(const std::string& token, SecretBuffer<kLineMax>* pin) {
  std::string path;
  if (!PinFilePath(&path)) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  if ((st.st_mode & S_IRWXO) != 0) {
    close(fd);
    std::fprintf(stderr, "The PIN file %s may be read or written by other users; it is not used.\n", path.c_str());
    return false;
  }
  bool found = false;
  const std::function<void(std::string_view)> use = [&](std::string_view line) {
    MatchPinLine(line, token, &found, pin);
  };
  LineSplitter lines(use);
  const bool ok = FeedFile(fd, lines);
  close(fd);
  if (!ok) pin->Clear();
  return ok && found;
}

// One answer line: at most kReplyMax characters, the rest of a longer line
// read and dropped. `next` gives the next character, or -1 at end of input.
// True when anything was read (an answer, even an empty one).
template <typename Next>
bool ReadAnswer(Next next, SecretBuffer<kReplyMax>* answer) {
  bool any = false;
  for (;;) {
    const int c = next();
    if (c < 0) break;
    any = true;
    if (c == '\n') break;
    answer->Push(static_cast<char>(c));
  }
  if (answer->len > 0 && answer->data[answer->len - 1] == '\r') answer->data[--answer->len] = '\0';
  return any;
}

// The next byte of a descriptor, or -1 at its end or on an error.
int ReadByte(int fd) {
  unsigned char c = 0;
  for (;;) {
    const ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      const int value = c;
      explicit_bzero(&c, 1);
      return value;
    }
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A descriptor number from the environment: decimal, non-negative.
int EnvDescriptor(const char* value) {
  if (value == nullptr || *value == '\0') return -1;
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || n < 0 || n > INT_MAX) return -1;
  return static_cast<int>(n);
}

// The watchdog's answer. The inherited descriptors stay open for later
// requests: the exchange goes over duplicates. The request is written with
// SIGPIPE held back, so that a watchdog gone away ends the request, not the
// process. True when a reply came.
bool AskWatchdog(const char* inVar, const char* outVar, const char* prompt, SecretBuffer<kReplyMax>* answer) {
  const int inFd = EnvDescriptor(inVar);
  const int outFd = EnvDescriptor(outVar);
  const int wdin = inFd >= 0 ? fcntl(inFd, F_DUPFD_CLOEXEC, 0) : -1;
  const int wdout = outFd >= 0 ? fcntl(outFd, F_DUPFD_CLOEXEC, 0) : -1;
  if (wdin < 0 || wdout < 0) {
    std::fprintf(stderr, "Failed to open wdin (0x%x), wdout (0x%x)\n", static_cast<unsigned>(wdin < 0 ? 0 : wdin),
                 static_cast<unsigned>(wdout < 0 ? 0 : wdout));
    if (wdin >= 0) close(wdin);
    if (wdout >= 0) close(wdout);
    return false;
  }
  // The request is one line: line ends inside the prompt (a token label is
  // the token's to choose) would split it into two requests.
  std::string request = "GETPWD \"";
  for (const char* p = prompt; *p != '\0'; ++p) request += (*p == '\n' || *p == '\r') ? ' ' : *p;
  request += "\"\n";

  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const bool sent = WriteAll(wdout, request);
  if (!sent && errno == EPIPE && sigismember(&old, SIGPIPE) == 0) {
    const timespec now{};
    sigtimedwait(&pipeSet, nullptr, &now);  // the SIGPIPE this write raised
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  const bool got = sent && ReadAnswer([wdin] { return ReadByte(wdin); }, answer);
  close(wdin);
  close(wdout);
  return got;
}

// The prompt under SEC_GetPassword and the callback. True when an answer
// was read (false at end of input or without a watchdog to ask).
bool Ask(std::FILE* in, std::FILE* out, const char* prompt, SecretBuffer<kReplyMax>* answer) {
  if (prompt == nullptr) prompt = "Password: ";
  const char* inVar = std::getenv("WD_PIPE_FD");
  const char* outVar = std::getenv("WD_PIPE_OUT");
  if (inVar != nullptr && outVar != nullptr) return AskWatchdog(inVar, outVar, prompt, answer);

  const int fd = in != nullptr ? fileno(in) : -1;
  if (fd < 0) return false;
  const bool tty = isatty(fd) != 0;
  if (!tty) return ReadAnswer([in] { return std::getc(in); }, answer);

  if (out != nullptr) {
    std::fputs(prompt, out);
    std::fflush(out);
  }
  echoOff(fd);
  // From the descriptor: the stream's buffer would keep the line.
  const bool got = ReadAnswer([fd] { return ReadByte(fd); }, answer);
  if (out != nullptr) {
    std::fputc('\n', out);
    std::fflush(out);
  }
  echoOn(fd);
  return got;
}

void SetEcho(int fd, bool on) {
  if (isatty(fd) == 0) return;
  termios attrs {};
  if (tcgetattr(fd, &attrs) != 0) return;
  if (on) {
    attrs.c_lflag |= ECHO;
  } else {
    attrs.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  attrs.c_cc[VKILL] = _POSIX_VDISABLE;
  tcsetattr(fd, TCSAFLUSH, &attrs);
}

}  // namespace

void echoOff(int fd) { SetEcho(fd, false); }
void echoOn(int fd) { SetEcho(fd, true); }

char* SEC_GetPassword(std::FILE* in, std::FILE* out, const char* prompt) {
  SecretBuffer<kReplyMax> answer;
  Ask(in, out, prompt, &answer);
  return ks::sec::HeapCopy(answer.view());
}

char* getPassword_cb(PK11SlotInfo* slot, PRBool /*retry*/, void* /*arg*/) {
  const char* name = slot != nullptr ? PK11_GetTokenName(slot) : nullptr;
  const std::string token = name != nullptr ? name : "";
  // A second request in a row for the same token means the PIN it was
  // given was refused: ask instead of offering the file's PIN again.
  if (token != RememberedToken()) {
    SecretBuffer<kLineMax> pin;
    if (PinFromFile(token, &pin)) {
      RememberedToken() = token;
      return ks::sec::HeapCopy(pin.view());
    }
  }
  const std::string prompt = "Please enter password for token (" + token + ") ";
  RememberedToken() = token;
  SecretBuffer<kReplyMax> answer;
  if (!Ask(stdin, stdout, prompt.c_str(), &answer)) return nullptr;
  return ks::sec::HeapCopy(answer.view());
}

int SEC_CheckPassword(const char* password) {
  if (password == nullptr) return 0;
  const std::string_view pw(password);
  if (pw.size() < 8) return 0;
  for (const char c : pw) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) return 1;
  }
  return 0;
}

int SEC_BlindCheckPassword(const char* password) { return password != nullptr ? 1 : 0; }

namespace ks::admsslutil {

void SetPinCustomFile(const char* path) { CustomFile() = path != nullptr ? path : ""; }

void ResetRememberedToken() { RememberedToken().clear(); }

bool FindPinFilePath(std::string_view customConf, std::string* path) {
  bool found = false;
  const std::function<void(std::string_view)> use = [&](std::string_view line) {
    MatchPinFileLine(line, &found, path);
  };
  LineSplitter lines(use);
  lines.Feed(customConf);
  lines.Finish();
  return found;
}

bool FindTokenPin(std::string_view pinFile, std::string_view token, const std::function<void(std::string_view)>& use) {
  bool found = false;
  SecretBuffer<kLineMax> pin;
  const std::function<void(std::string_view)> each = [&](std::string_view line) {
    MatchPinLine(line, token, &found, &pin);
  };
  LineSplitter lines(each);
  lines.Feed(pinFile);
  lines.Finish();
  if (found) use(pin.view());
  return found;
}

}  // namespace ks::admsslutil
