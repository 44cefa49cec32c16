// The PIN callback's sources: the lines of "custom.conf" and the PIN file,
// the file's permission check, the watchdog protocol over real pipes, plain
// input and a pseudo-terminal; and the two password checks.
#include "lib/libadmsslutil/password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "security/lib/util/memory.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::admsslutil::FindPinFilePath;
using ks::admsslutil::FindTokenPin;

// A returned text as a string; the text is zeroed and freed.
std::string Take(char* text) {
  if (text == nullptr) return "<null>";
  std::string s(text);
  PORT_ZFree(text, s.size() + 1);
  return s;
}

// What is waiting on a descriptor now (nothing when nothing is).
std::string Drain(int fd) {
  std::string out;
  pollfd p{fd, POLLIN, 0};
  char buf[512];
  while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(PinFileLines, TokenPins) {
  const std::string longPin(1019, 'p');
  struct Case {
    const char* what;
    std::string file;
    const char* token;
    bool found;
    std::string pin;
  } cases[] = {
      {"blanks around the PIN", "tok:    1234  \t \n", "tok", true, "1234"},
      {"A has its own line", "A:pa\nAB:pab\n", "A", true, "pa"},
      {"AB has its own line", "A:pa\nAB:pab\n", "AB", true, "pab"},
      {"AB's line is not A's", "AB:pab\n", "A", false, ""},
      {"the last matching line wins", "tok:one\nother:x\ntok:two\n", "tok", true, "two"},
      {"CRLF line ends", "tok: 12 34 \r\n", "tok", true, "12 34"},
      {"no line end at the end", "x:1\ntok:9", "tok", true, "9"},
      {"a colon inside the PIN", "tok:a:b\n", "tok", true, "a:b"},
      {"an empty PIN", "tok:\n", "tok", true, ""},
      {"no colon", "tok 1234\n", "tok", false, ""},
      {"a blank before the name", " tok:1\n", "tok", false, ""},
      {"an empty file", "", "tok", false, ""},
      {"token names with blanks", "Crypto Card:  c4rd\n", "Crypto Card", true, "c4rd"},
      {"a line of 1023 characters", "tok:" + longPin + "\n", "tok", true, longPin},
      {"the tail of an overlong line is no line", std::string(1030, 'x') + "tok:evil\n", "tok", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = "<not called>";
    EXPECT_EQ(FindTokenPin(c.file, c.token, [&](std::string_view pin) { got = std::string(pin); }), c.found);
    if (c.found) {
      EXPECT_EQ(got, c.pin);
    }
  }
}

TEST(PinFileLines, CustomConfPath) {
  struct Case {
    std::string conf;
    bool found;
    const char* path;
  } cases[] = {
      {"pinFile: /a/b  \nserverRoot: /x\nmore\n", true, "/a/b"},
      {"x\npinFile:/one\npinFile:  /two\r\n", true, "/two"},
      {"pinFile:/last", true, "/last"},
      {"PinFile:/a\n", false, ""},
      {" pinFile:/a\n", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    std::string path;
    EXPECT_EQ(FindPinFilePath(c.conf, &path), c.found);
    if (c.found) {
      EXPECT_EQ(path, c.path);
    }
  }
}

TEST(PasswordChecks, QualityAndBlind) {
  struct Case {
    const char* password;
    int quality;
  } cases[] = {
      {"abcdefgh", 0},  {"abcdefg1", 1}, {"ABCDEFG-", 1}, {"abcdefghijkl", 0}, {"a1", 0},
      {"1234567", 0},   {"", 0},         {"12345678", 1}, {nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password != nullptr ? c.password : "<null>");
    EXPECT_EQ(SEC_CheckPassword(c.password), c.quality);
    EXPECT_EQ(SEC_BlindCheckPassword(c.password), c.password != nullptr ? 1 : 0);
  }
}

// The callback with a PIN file and a watchdog on two pipes of this process:
// the watchdog's reply is written before each call, and whether the
// callback prompted shows in the request pipe.
class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(reply_), 0);
    ASSERT_EQ(pipe(request_), 0);
    setenv("WD_PIPE_FD", std::to_string(reply_[0]).c_str(), 1);
    setenv("WD_PIPE_OUT", std::to_string(request_[1]).c_str(), 1);
    ks::admsslutil::SetPinCustomFile(dir_.File("custom.conf").c_str());
    ks::admsslutil::ResetRememberedToken();
  }
  void TearDown() override {
    unsetenv("WD_PIPE_FD");
    unsetenv("WD_PIPE_OUT");
    for (int fd : {reply_[0], reply_[1], request_[0], request_[1]}) {
      if (fd >= 0) close(fd);
    }
    ks::admsslutil::SetPinCustomFile(nullptr);
    ks::admsslutil::ResetRememberedToken();
  }

  void WriteFile(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_.File(name);
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // Asks the callback for `token`'s PIN with "prompted" as the watchdog's
  // answer; the request sent, if any, goes to `request`.
  std::string Call(const char* token, std::string* request = nullptr) {
    EXPECT_EQ(write(reply_[1], "prompted\n", 9), 9);
    auto slot = std::make_unique<PK11SlotInfo>();
    std::strncpy(slot->tokenLabel, token, sizeof slot->tokenLabel - 1);
    const std::string pin = Take(getPassword_cb(slot.get(), PR_FALSE, nullptr));
    const std::string sent = Drain(request_[0]);
    if (sent.empty()) Drain(reply_[0]);  // the unused answer
    if (request != nullptr) *request = sent;
    return pin;
  }

  ks::testing::TempDir dir_;
  int reply_[2] = {-1, -1};    // the watchdog's answers: [1] -> callback
  int request_[2] = {-1, -1};  // the callback's requests: -> [0]
};

TEST_F(CallbackTest, PinFileOrPrompt) {
  const std::string pinFile = dir_.File("pins");
  struct Case {
    const char* what;
    std::string custom;  // "" : no custom.conf
    mode_t mode;         // 0 : no PIN file
    const char* pins;
    const char* token;
    const char* expected;
    bool warned;
  } cases[] = {
      {"mode 0600 is used", "pinFile: " + pinFile + "\n", 0600, "tok:   s3cr3t  \n", "tok", "s3cr3t", false},
      {"mode 0640 is used", "pinFile:" + pinFile + "\n", 0640, "tok:s3cr3t\n", "tok", "s3cr3t", false},
      {"mode 0604 is refused", "pinFile:" + pinFile + "\n", 0604, "tok:s3cr3t\n", "tok", "prompted", true},
      {"mode 0602 is refused", "pinFile:" + pinFile + "\n", 0602, "tok:s3cr3t\n", "tok", "prompted", true},
      {"pinFile: before other lines", "pinFile: " + pinFile + "\nserverRoot: /srv\nx\n", 0600, "tok:s3cr3t\n",
       "tok", "s3cr3t", false},
      {"no custom.conf", "", 0600, "tok:s3cr3t\n", "tok", "prompted", false},
      {"no pinFile: line", "other: x\n", 0600, "tok:s3cr3t\n", "tok", "prompted", false},
      {"no PIN file", "pinFile:" + pinFile + "\n", 0, "", "tok", "prompted", false},
      {"no line for the token", "pinFile:" + pinFile + "\n", 0600, "AB:s3cr3t\n", "A", "prompted", false},
      {"tokens A and AB", "pinFile:" + pinFile + "\n", 0600, "A:pa\nAB:pab\n", "AB", "pab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(dir_.File("custom.conf").c_str());
    unlink(pinFile.c_str());
    if (!c.custom.empty()) WriteFile("custom.conf", c.custom, 0600);
    if (c.mode != 0) WriteFile("pins", c.pins, c.mode);
    ks::admsslutil::ResetRememberedToken();
    std::string request;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Call(c.token, &request), c.expected);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (std::string(c.expected) == "prompted") {
      EXPECT_EQ(request, std::string("GETPWD \"Please enter password for token (") + c.token + ") \"\n");
    } else {
      EXPECT_EQ(request, "");
    }
    if (c.warned) {
      EXPECT_NE(err.find(pinFile), std::string::npos) << err;
      EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// The file answers the first request for a token; a second request in a
// row for it (its PIN was refused) prompts; another token resets that.
TEST_F(CallbackTest, RepeatedRequestPrompts) {
  WriteFile("custom.conf", "pinFile:" + dir_.File("pins") + "\n", 0600);
  WriteFile("pins", "one:1111\ntwo:2222\n", 0600);
  EXPECT_EQ(Call("one"), "1111");
  EXPECT_EQ(Call("one"), "prompted");
  EXPECT_EQ(Call("one"), "prompted");
  EXPECT_EQ(Call("two"), "2222");
  EXPECT_EQ(Call("one"), "1111");
}

// Two tokens asking in turn each get their own request and reply; a line
// end in a token label cannot split the request line.
TEST_F(CallbackTest, WatchdogRequestsAndReplies) {
  ASSERT_EQ(write(reply_[1], "pin-a\npin-b\r\n\n", 14), 14);
  auto slot = std::make_unique<PK11SlotInfo>();
  std::strcpy(slot->tokenLabel, "A");
  EXPECT_EQ(Take(getPassword_cb(slot.get(), PR_FALSE, nullptr)), "pin-a");
  EXPECT_EQ(Drain(request_[0]), "GETPWD \"Please enter password for token (A) \"\n");
  std::strcpy(slot->tokenLabel, "B\nGETPWD x");
  EXPECT_EQ(Take(getPassword_cb(slot.get(), PR_FALSE, nullptr)), "pin-b");
  EXPECT_EQ(Drain(request_[0]), "GETPWD \"Please enter password for token (B GETPWD x) \"\n");
  // An empty line is an answer: the empty password.
  EXPECT_EQ(Take(SEC_GetPassword(stdin, stdout, nullptr)), "");
  EXPECT_EQ(Drain(request_[0]), "GETPWD \"Password: \"\n");
  // A reply longer than 199 characters is cut; its tail is not the next reply.
  const std::string longReply = std::string(250, 'r') + "\nnext\n";
  ASSERT_EQ(write(reply_[1], longReply.data(), longReply.size()), static_cast<ssize_t>(longReply.size()));
  EXPECT_EQ(Take(SEC_GetPassword(stdin, stdout, "p")), std::string(199, 'r'));
  EXPECT_EQ(Take(SEC_GetPassword(stdin, stdout, "p")), "next");
  Drain(request_[0]);
}

// A watchdog gone away: no answer. SEC_GetPassword gives the empty text,
// the callback gives up (null) so that a login ends; the process survives
// writing to a pipe nobody reads.
TEST_F(CallbackTest, WatchdogGoneAway) {
  auto slot = std::make_unique<PK11SlotInfo>();
  std::strcpy(slot->tokenLabel, "tok");
  close(reply_[1]);  // replies end
  reply_[1] = -1;
  EXPECT_EQ(Take(getPassword_cb(slot.get(), PR_FALSE, nullptr)), "<null>");
  EXPECT_EQ(Take(SEC_GetPassword(stdin, stdout, nullptr)), "");
  close(request_[0]);  // requests go nowhere
  request_[0] = -1;
  EXPECT_EQ(Take(getPassword_cb(slot.get(), PR_FALSE, nullptr)), "<null>");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Descriptors that are no numbers or not open: one message, no answer.
TEST_F(CallbackTest, WatchdogUnreachable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"x", nullptr}, {nullptr, "12abc"}, {"987", nullptr}, {"-1", nullptr}, {"", nullptr}};
  for (const Case& c : cases) {
    setenv("WD_PIPE_FD", c.in != nullptr ? c.in : std::to_string(reply_[0]).c_str(), 1);
    setenv("WD_PIPE_OUT", c.out != nullptr ? c.out : std::to_string(request_[1]).c_str(), 1);
    SCOPED_TRACE(std::string(getenv("WD_PIPE_FD")) + " " + getenv("WD_PIPE_OUT"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Take(SEC_GetPassword(stdin, stdout, nullptr)), "");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Failed to open wdin (0x", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(Drain(request_[0]), "");
  }
}

// With one variable only, the answer comes from the input stream.
TEST_F(CallbackTest, OneVariableUsesTheInput) {
  for (const char* unset : {"WD_PIPE_OUT", "WD_PIPE_FD"}) {
    SCOPED_TRACE(unset);
    SetUp();
    unsetenv(unset);
    std::FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fputs("typed\n", in);
    std::rewind(in);
    EXPECT_EQ(Take(SEC_GetPassword(in, stdout, nullptr)), "typed");
    std::fclose(in);
    EXPECT_EQ(Drain(request_[0]), "");
    TearDown();
  }
}

// Input that is no terminal: one line, without prompt or echo handling.
TEST(PlainInput, Lines) {
  struct Case {
    std::string input;
    std::vector<std::string> answers;
  } cases[] = {
      {"pin\n", {"pin"}},
      {"pin", {"pin"}},
      {"", {""}},
      {"a b \r\n", {"a b "}},
      {std::string(250, 'x') + "\nnext\n", {std::string(199, 'x'), "next"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    std::fputs(c.input.c_str(), in);
    std::rewind(in);
    for (const std::string& answer : c.answers) EXPECT_EQ(Take(SEC_GetPassword(in, out, "Prompt: ")), answer);
    EXPECT_EQ(std::ftell(out), 0);  // no prompt for input that is no terminal
    std::fclose(in);
    std::fclose(out);
  }
}

// What a pseudo-terminal session showed.
struct TerminalRun {
  std::string output;     // everything the terminal displayed
  std::string answer;     // what SEC_GetPassword returned
  bool echoOffWhileRead;  // echo was off when the input was typed
  bool echoOnAfter;       // echo was on again afterwards
};

bool EchoOn(int fd) {
  termios t{};
  return tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Runs SEC_GetPassword in a child on a new pseudo-terminal; once the prompt
// shows and echo is off, `typed` is typed.
TerminalRun RunOnTerminal(const std::string& typed) {
  TerminalRun run{};
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  const std::string slaveName = ptsname(master);
  const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);  // keeps the attributes readable
  EXPECT_GE(slave, 0);
  int result[2];
  EXPECT_EQ(pipe(result), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(master);
    close(result[0]);
    setsid();
    const int tty = open(slaveName.c_str(), O_RDWR);
    if (tty < 0) _exit(2);
    dup2(tty, 0);
    dup2(tty, 1);
    unsetenv("WD_PIPE_FD");
    unsetenv("WD_PIPE_OUT");
    char* answer = SEC_GetPassword(stdin, stdout, "Please enter password for token (tok) ");
    if (answer == nullptr || write(result[1], answer, std::strlen(answer)) < 0) _exit(3);
    _exit(0);
  }
  close(result[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto readMaster = [&] {
    char buf[256];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 10) == 1 && (p.revents & POLLIN) != 0) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      run.output.append(buf, static_cast<size_t>(n));
    }
  };
  while (run.output.find(") ") == std::string::npos && std::chrono::steady_clock::now() < deadline) readMaster();
  while (EchoOn(slave) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.echoOffWhileRead = !EchoOn(slave);
  EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  char buf[256];
  ssize_t n = 0;
  while ((n = read(result[0], buf, sizeof buf)) > 0) run.answer.append(buf, static_cast<size_t>(n));
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  readMaster();
  run.echoOnAfter = EchoOn(slave);
  close(result[0]);
  close(slave);
  close(master);
  return run;
}

TEST(Terminal, PromptWithoutEcho) {
  struct Case {
    const char* what;
    std::string typed;
    std::string answer;
  } cases[] = {
      {"a typed PIN", "s3cr3t-pin\n", "s3cr3t-pin"},
      {"end of input", "\x04", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TerminalRun run = RunOnTerminal(c.typed);
    EXPECT_EQ(run.answer, c.answer);
    EXPECT_EQ(run.output.rfind("Please enter password for token (tok) ", 0), 0u) << run.output;
    EXPECT_EQ(run.output.find("s3cr3t"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find('\n'), std::string::npos) << run.output;  // the line end after the input
    EXPECT_TRUE(run.echoOffWhileRead);
    EXPECT_TRUE(run.echoOnAfter);
  }
}

}  // namespace
