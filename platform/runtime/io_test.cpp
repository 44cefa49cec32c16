// Descriptors, layers, sockets and poll against real peers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"

// POSIX leaves this declaration to the program; Spawn uses it to hand the child this process's
// environment.
extern char** environ;

namespace {

// Counts the entries of /proc/self/fd, or gives -1 when the directory cannot be opened. The
// descriptor that opendir holds meanwhile is listed as well, so the number is one too high, but by
// the same amount in each call, and comparing two results stays right.
int CountOpenDescriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    // Leaves out "." and ".."; the descriptors themselves appear as plain numbers.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// Every descriptor the tests of this binary open must be closed again.
class NoDescriptorLeaks : public ::testing::Environment {
 public:
  void SetUp() override {
    PR_GetSpecialFD(PR_StandardError);  // permanent: wraps 0-2 without opening anything
    before_ = CountOpenDescriptors();
  }
  // Runs once, after the tests of the binary have finished, so a difference shows that something
  // leaked but not which test did it.
  void TearDown() override { EXPECT_EQ(CountOpenDescriptors(), before_) << "descriptors leaked by the tests"; }

 private:
  int before_ = 0;
};
// The initializer registers the check before main starts the tests. GoogleTest takes ownership of
// the object, so it must not be deleted here.
const auto* const gLeakCheck = ::testing::AddGlobalTestEnvironment(new NoDescriptorLeaks);

// --- A pass-through layer that counts bytes ---------------------------------------

struct Counts {
  // Bytes that successful calls through the layer reported. Failures and end of stream add
  // nothing.
  PRInt64 in = 0;
  PRInt64 out = 0;
  int polls = 0;
  // Set when the layer is closed, so a test can still see it after the descriptor has gone.
  bool closed = false;
};

// The static asks for the identity once, so that later calls return the same value and a test can
// find the layer again by it.
PRDescIdentity CountingIdentity() {
  static PRDescIdentity id = PR_GetUniqueIdentity("counting");
  return id;
}

// The secret slot holds a plain Counts pointer under an opaque type. This is right only for a
// layer whose secret was set that way; another layer's secret would be misread as counters.
Counts* CountsOf(PRFileDesc* fd) { return reinterpret_cast<Counts*>(fd->secret); }

PRInt32 CountRecv(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime timeout) {
  // The lower slot gets the lower descriptor, not fd, because each layer looks for its own secret
  // in the descriptor it is given.
  PRInt32 n = fd->lower->methods->recv(fd->lower, buf, amount, flags, timeout);
  // 0 means end of stream and -1 an error, and adding -1 would spoil the total.
  if (n > 0) CountsOf(fd)->in += n;
  return n;
}
// Goes through CountRecv with no flags and no time limit, so that received bytes are added in one
// place.
PRInt32 CountRead(PRFileDesc* fd, void* buf, PRInt32 amount) {
  return CountRecv(fd, buf, amount, 0, PR_INTERVAL_NO_TIMEOUT);
}
PRInt32 CountSend(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime timeout) {
  PRInt32 n = fd->lower->methods->send(fd->lower, buf, amount, flags, timeout);
  if (n > 0) CountsOf(fd)->out += n;
  return n;
}
// Goes through CountSend for the same reason: a write is counted once, by the code that counts a
// send.
PRInt32 CountWrite(PRFileDesc* fd, const void* buf, PRInt32 amount) {
  return CountSend(fd, buf, amount, 0, PR_INTERVAL_NO_TIMEOUT);
}
PRInt32 CountWritev(PRFileDesc* fd, const PRIOVec* iov, PRInt32 n, PRIntervalTime timeout) {
  // The vectors go down in a single call, and the result is the sum of bytes over them, so one
  // addition is enough.
  PRInt32 r = fd->lower->methods->writev(fd->lower, iov, n, timeout);
  if (r > 0) CountsOf(fd)->out += r;
  return r;
}
// Passes the flags and the answer on unchanged, so the layer does not alter what PR_Poll waits
// for. HandshakePoll below is the contrasting case.
PRInt16 CountPoll(PRFileDesc* fd, PRInt16 in, PRInt16* out) {
  ++CountsOf(fd)->polls;
  return fd->lower->methods->poll(fd->lower, in, out);
}
PRStatus CountClose(PRFileDesc* fd) {
  // Marked first, while fd still carries the Counts; the default close then tears the stack down.
  CountsOf(fd)->closed = true;
  return PR_GetDefaultIOMethods()->close(fd);
}

// Copies the default table and replaces the slots that move data, poll or close, so the remaining
// slots keep the default behaviour. The table is static, so the returned pointer stays valid for
// as long as a layer may use it.
const PRIOMethods* CountingMethods() {
  static PRIOMethods methods = [] {
    PRIOMethods m = *PR_GetDefaultIOMethods();
    m.recv = CountRecv;
    m.read = CountRead;
    m.send = CountSend;
    m.write = CountWrite;
    m.writev = CountWritev;
    m.poll = CountPoll;
    m.close = CountClose;
    return m;
  }();
  return &methods;
}

// Puts a counting layer on top of fd and returns fd itself, since a push at the top keeps the
// caller's pointer as the top of the stack. Returns null when the stub or the push fails. counts
// is borrowed: the layer keeps the pointer and writes to it up to and including the close.
PRFileDesc* PushCounting(PRFileDesc* fd, Counts* counts) {
  PRFileDesc* layer = PR_CreateIOLayerStub(CountingIdentity(), CountingMethods());
  if (layer == nullptr) return nullptr;
  // Must come before the push, after which fd is the counting layer and the address in layer no
  // longer stands for it.
  layer->secret = reinterpret_cast<PRFilePrivate*>(counts);
  if (PR_PushIOLayer(fd, PR_TOP_IO_LAYER, layer) != PR_SUCCESS) return nullptr;
  return fd;
}

// Two connected sockets for one test, closed by the destructor. Both stay null when the pair
// cannot be made. A test that closes one of them itself must set that member to null, or the
// destructor would close it a second time.
struct Pair {
  PRFileDesc* a = nullptr;
  PRFileDesc* b = nullptr;
  Pair() {
    PRFileDesc* fds[2];
    if (PR_NewTCPSocketPair(fds) == PR_SUCCESS) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~Pair() {
    if (a) PR_Close(a);
    if (b) PR_Close(b);
  }
};

TEST(Layers, PushKeepsTheCallersPointerOnTopAndCloseTearsDownTheStack) {
  Pair p;
  ASSERT_NE(p.a, nullptr);
  // Taken before a layer is pushed. The layered stack must go on giving the same number, and fcntl
  // probes it after the close.
  PRInt32 native = PR_FileDesc2NativeHandle(p.a);
  Counts counts;
  PRFileDesc* top = p.a;
  ASSERT_EQ(PushCounting(p.a, &counts), top);
  EXPECT_EQ(p.a->identity, CountingIdentity());
  EXPECT_EQ(p.a->methods->file_type, PR_DESC_LAYERED);
  ASSERT_NE(p.a->lower, nullptr);
  EXPECT_EQ(p.a->lower->identity, PR_NATIVE_IO_LAYER);
  EXPECT_EQ(p.a->lower->higher, p.a);
  EXPECT_EQ(PR_GetIdentitiesLayer(p.a, CountingIdentity()), p.a);
  EXPECT_EQ(PR_GetIdentitiesLayer(p.a, PR_TOP_IO_LAYER), p.a);
  // The search for the top also has to work when it starts at a lower layer.
  EXPECT_EQ(PR_GetIdentitiesLayer(p.a->lower, PR_TOP_IO_LAYER), p.a);
  EXPECT_EQ(PR_GetIdentitiesLayer(p.a, PR_GetUniqueIdentity("absent")), nullptr);
  EXPECT_STREQ(PR_GetNameForIdentity(CountingIdentity()), "counting");
  EXPECT_EQ(PR_FileDesc2NativeHandle(p.a), native);

  EXPECT_EQ(PR_Write(p.a, "hello", 5), 5);
  char buf[8];
  EXPECT_EQ(PR_Read(p.b, buf, sizeof buf), 5);
  EXPECT_EQ(PR_Send(p.b, "abc", 3, 0, PR_INTERVAL_NO_TIMEOUT), 3);
  EXPECT_EQ(PR_Recv(p.a, buf, sizeof buf, 0, PR_SecondsToInterval(5)), 3);
  EXPECT_EQ(counts.out, 5);
  EXPECT_EQ(counts.in, 3);

  // A second layer below the first one, then popped again.
  Counts inner;
  PRFileDesc* middle = PR_CreateIOLayerStub(PR_GetUniqueIdentity("inner"), CountingMethods());
  middle->secret = reinterpret_cast<PRFilePrivate*>(&inner);
  // The stack is now counting, inner, native. Away from the top the new layer keeps its own
  // address, so p.a->lower is middle itself.
  ASSERT_EQ(PR_PushIOLayer(p.a, PR_NATIVE_IO_LAYER, middle), PR_SUCCESS);
  EXPECT_EQ(p.a->lower, middle);
  EXPECT_EQ(PR_Write(p.a, "xy", 2), 2);
  EXPECT_EQ(inner.out, 2);
  // The two bytes pass both layers: the outer total goes from 5 to 7, while the inner one starts
  // at 0 and reaches 2.
  EXPECT_EQ(counts.out, 7);
  PRFileDesc* popped = PR_PopIOLayer(p.a, middle->identity);
  ASSERT_EQ(popped, middle);
  // A popped layer is no longer reached by closing the stack, so it is released through its own
  // dtor.
  popped->dtor(popped);
  // Popping the top keeps the caller's pointer valid as the new top.
  PRFileDesc* countingLayer = PR_PopIOLayer(p.a, CountingIdentity());
  ASSERT_NE(countingLayer, nullptr);
  EXPECT_EQ(p.a->identity, PR_NATIVE_IO_LAYER);
  EXPECT_EQ(PR_Write(p.a, "z", 1), 1);
  // Still 7, because the counting layer was off the stack when "z" was written.
  EXPECT_EQ(counts.out, 7);
  countingLayer->dtor(countingLayer);

  ASSERT_EQ(PushCounting(p.a, &counts), top);
  EXPECT_EQ(PR_Close(p.a), PR_SUCCESS);
  p.a = nullptr;
  EXPECT_TRUE(counts.closed);
  EXPECT_EQ(fcntl(native, F_GETFD), -1);  // the operating-system descriptor went with it
}

TEST(Layers, BadArgumentsFail) {
  // The native identity belongs to the bottom layer, so a stub may not take it.
  EXPECT_EQ(PR_CreateIOLayerStub(PR_NATIVE_IO_LAYER, PR_GetDefaultIOMethods()), nullptr);
  EXPECT_EQ(PR_CreateIOLayerStub(PR_GetUniqueIdentity("x"), nullptr), nullptr);
  Pair p;
  PRFileDesc* stub = PR_CreateIOLayerStub(PR_GetUniqueIdentity("y"), PR_GetDefaultIOMethods());
  EXPECT_EQ(PR_PushIOLayer(p.a, PR_GetUniqueIdentity("not there"), stub), PR_FAILURE);
  EXPECT_EQ(PR_GetError(), PR_INVALID_ARGUMENT_ERROR);
  // A failed push leaves the stub with the caller, who has to release it.
  stub->dtor(stub);
  EXPECT_EQ(PR_Close(nullptr), PR_FAILURE);
  EXPECT_EQ(PR_GetError(), PR_BAD_DESCRIPTOR_ERROR);
  // A writev of more than 16 vectors is refused.
  PRIOVec iov[17];
  for (auto& v : iov) v = PRIOVec{const_cast<char*>("a"), 1};
  EXPECT_EQ(PR_Writev(p.a, iov, 17, PR_INTERVAL_NO_TIMEOUT), -1);
  EXPECT_EQ(PR_GetError(), PR_BUFFER_OVERFLOW_ERROR);
  // Sixteen vectors is the largest count accepted, and with one byte in each the result is 16.
  EXPECT_EQ(PR_Writev(p.a, iov, 16, PR_INTERVAL_NO_TIMEOUT), 16);
  // File-only and socket-only calls on the wrong kind.
  EXPECT_EQ(PR_Seek(p.a, 0, PR_SEEK_SET), -1);
}

// --- Real HTTP exchange with curl -----------------------------------------------------

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which outlive the call. posix_spawnp does not
  // change them; its C signature is what asks for the const_cast.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns an error number instead of setting errno, so a nonzero result of whatever
  // value becomes -1.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The process id keeps test binaries that run at the same time apart; within one process, the tag
// has to differ.
std::string TempPath(const char* tag) {
  return std::string("/tmp/ks_runtime_") + tag + "_" + std::to_string(getpid());
}

TEST(Sockets, CountingLayerCarriesAnHttpExchangeWithCurl) {
  PRFileDesc* listener = PR_NewTCPSocket();
  ASSERT_NE(listener, nullptr);
  PRSocketOptionData opt{};
  opt.option = PR_SockOpt_Reuseaddr;
  opt.value.reuse_addr = PR_TRUE;
  EXPECT_EQ(PR_SetSocketOption(listener, &opt), PR_SUCCESS);
  PRNetAddr addr;
  // Port 0 lets the kernel pick a free port, so the test cannot clash with a running server.
  // PR_GetSockName below reads back which one it was.
  PR_InitializeNetAddr(PR_IpAddrLoopback, 0, &addr);
  ASSERT_EQ(PR_Bind(listener, &addr), PR_SUCCESS);
  ASSERT_EQ(PR_Listen(listener, 8), PR_SUCCESS);
  ASSERT_EQ(PR_GetSockName(listener, &addr), PR_SUCCESS);
  // The address holds the port in network order, but the URL needs the plain number.
  PRUint16 port = PR_ntohs(addr.inet.port);

  // The request body and the response body are big enough to need several
  // reads, several polls and partial writes on the way.
  std::string requestBody(300000, '\0');
  // Patterned bodies, rather than one repeated byte, let the comparisons notice data that arrives
  // out of place.
  for (std::size_t i = 0; i < requestBody.size(); ++i) requestBody[i] = static_cast<char>('a' + i % 26);
  std::string responseBody(700000, '\0');
  for (std::size_t i = 0; i < responseBody.size(); ++i) responseBody[i] = static_cast<char>('0' + (i * 7) % 10);
  std::string in = TempPath("curl_in"), out = TempPath("curl_out");
  // The temporary stream ends with this statement, which flushes and closes the file before curl
  // is started.
  std::ofstream(in, std::ios::binary) << requestBody;

  // The empty Expect header stops curl from asking for an interim "100 Continue", which this
  // server does not send. --max-time limits the child's life, so the waitpid below cannot block
  // for good.
  pid_t curl = Spawn({"curl", "-s", "-S", "--max-time", "30", "-H", "Expect:", "--data-binary", "@" + in, "-o", out,
                      "http://127.0.0.1:" + std::to_string(port) + "/upload"});
  ASSERT_GT(curl, 0);

  PRNetAddr peer;
  PRFileDesc* conn = PR_Accept(listener, &peer, PR_SecondsToInterval(20));
  ASSERT_NE(conn, nullptr) << PR_GetError();
  EXPECT_EQ(peer.inet.family, PR_AF_INET);
  EXPECT_EQ(peer.inet.ip, PR_htonl(PR_INADDR_LOOPBACK));
  opt.option = PR_SockOpt_NoDelay;
  opt.value.no_delay = PR_TRUE;
  EXPECT_EQ(PR_SetSocketOption(conn, &opt), PR_SUCCESS);
  Counts counts;
  // Pushed before the first read, so the counters see the whole exchange.
  ASSERT_NE(PushCounting(conn, &counts), nullptr);

  // Read the request through poll + recv until headers and body are in.
  std::string request;
  std::size_t headerEnd = std::string::npos;
  std::size_t contentLength = 0;
  char buf[8192];
  // The blank line takes 4 bytes. With the header ending at 150 and a body of 300000, the loop
  // runs until 150 + 4 + 300000 = 300154 bytes are in.
  while (headerEnd == std::string::npos || request.size() < headerEnd + 4 + contentLength) {
    PRPollDesc pd{conn, PR_POLL_READ, 0};
    ASSERT_EQ(PR_Poll(&pd, 1, PR_SecondsToInterval(20)), 1);
    ASSERT_TRUE(pd.out_flags & PR_POLL_READ);
    PRInt32 n = PR_Recv(conn, buf, sizeof buf, 0, PR_SecondsToInterval(20));
    ASSERT_GT(n, 0);
    request.append(buf, static_cast<std::size_t>(n));
    // Searches all the text collected so far, because the separator may be split between two
    // reads. Once it is found, the first condition skips this block.
    if (headerEnd == std::string::npos && (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
      std::string head = request.substr(0, headerEnd);
      // Header names are case-insensitive, so the head is lowered before the search.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t cl = head.find("content-length:");
      ASSERT_NE(cl, std::string::npos);
      // "content-length:" has 15 characters. stoul skips the blank after it and stops at the
      // carriage return.
      contentLength = std::stoul(head.substr(cl + 15));
    }
  }
  // With position 0, rfind can match only at the start, which makes this a prefix test.
  EXPECT_EQ(request.rfind("POST /upload HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(request.substr(headerEnd + 4), requestBody);
  EXPECT_EQ(counts.in, static_cast<PRInt64>(request.size()));
  EXPECT_GE(counts.polls, 1);

  // Answer with one gathered write: head, then the body in two vectors.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(responseBody.size()) + "\r\nConnection: close\r\n\r\n";
  // The body is cut after 100000 bytes, leaving 600000 for the last vector. The write must report
  // the full total even if the kernel takes the data in pieces that end inside a vector.
  PRIOVec iov[3] = {{head.data(), static_cast<int>(head.size())},
                    {responseBody.data(), 100000},
                    {responseBody.data() + 100000, static_cast<int>(responseBody.size() - 100000)}};
  PRPollDesc wpd{conn, PR_POLL_WRITE, 0};
  ASSERT_EQ(PR_Poll(&wpd, 1, PR_SecondsToInterval(20)), 1);
  PRInt32 total = static_cast<PRInt32>(head.size() + responseBody.size());
  EXPECT_EQ(PR_Writev(conn, iov, 3, PR_SecondsToInterval(20)), total);
  EXPECT_EQ(counts.out, total);
  // Ends the sending direction only: curl sees the end of the answer while this side can still
  // read.
  EXPECT_EQ(PR_Shutdown(conn, PR_SHUTDOWN_SEND), PR_SUCCESS);

  int status = 0;
  // The output file is complete only once curl has ended, so the wait comes before the comparison.
  ASSERT_EQ(waitpid(curl, &status, 0), curl);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::stringstream got;
  got << std::ifstream(out, std::ios::binary).rdbuf();
  EXPECT_EQ(got.str(), responseBody);
  // The client has gone: the next read is end of stream.
  EXPECT_EQ(PR_Recv(conn, buf, sizeof buf, 0, PR_SecondsToInterval(5)), 0);
  EXPECT_EQ(PR_Close(conn), PR_SUCCESS);
  EXPECT_EQ(PR_Close(listener), PR_SUCCESS);
  unlink(in.c_str());
  unlink(out.c_str());
}

// --- Errors: time-out, end of file, refused, reset ------------------------------------

TEST(Sockets, SilentPeerTimesOutWithinTheTimeAsked) {
  Pair p;
  char buf[4];
  // 0 ms is the no-wait case, which on a blocking socket still has to report a time-out and not
  // would-block. The bounds allow up to a second more than was asked, for a busy machine, but no
  // early return.
  for (PRUint32 ms : {0u, 150u}) {
    PRIntervalTime start = PR_IntervalNow();
    EXPECT_EQ(PR_Recv(p.a, buf, sizeof buf, 0, PR_MillisecondsToInterval(ms)), -1);
    // Unsigned subtraction stays right if the counter wraps between the two readings.
    PRIntervalTime elapsed = PR_IntervalNow() - start;
    EXPECT_EQ(PR_GetError(), PR_IO_TIMEOUT_ERROR);
    EXPECT_GE(elapsed, PR_MillisecondsToInterval(ms));
    EXPECT_LT(elapsed, PR_MillisecondsToInterval(ms + 1000));
  }
  PRPollDesc pd{p.a, PR_POLL_READ, 0};
  // Running out of time is a result of 0 here, not the -1 that PR_Recv gives.
  EXPECT_EQ(PR_Poll(&pd, 1, PR_MillisecondsToInterval(50)), 0);
  EXPECT_EQ(pd.out_flags, 0);
  // Non-blocking: would-block at once.
  PRSocketOptionData opt{};
  opt.option = PR_SockOpt_Nonblocking;
  opt.value.non_blocking = PR_TRUE;
  ASSERT_EQ(PR_SetSocketOption(p.a, &opt), PR_SUCCESS);
  // Set to the opposite value, so that the true read back can only come from PR_GetSocketOption.
  opt.value.non_blocking = PR_FALSE;
  ASSERT_EQ(PR_GetSocketOption(p.a, &opt), PR_SUCCESS);
  EXPECT_TRUE(opt.value.non_blocking);
  // The mode outranks the time-out: no limit is given, and still the call must not wait.
  EXPECT_EQ(PR_Recv(p.a, buf, sizeof buf, 0, PR_INTERVAL_NO_TIMEOUT), -1);
  EXPECT_EQ(PR_GetError(), PR_WOULD_BLOCK_ERROR);
  // A non-blocking sender stops when the buffers are full.
  std::vector<char> big(4 << 20, 'x');
  // 4 << 20 is 4194304 bytes, meant to exceed what the socket buffers hold while p.b reads
  // nothing. The result must therefore be a part, neither an error nor the whole.
  PRInt32 n = PR_Send(p.a, big.data(), static_cast<PRInt32>(big.size()), 0, PR_INTERVAL_NO_TIMEOUT);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<PRInt32>(big.size()));
  EXPECT_EQ(PR_Send(p.a, big.data(), 1000, 0, PR_INTERVAL_NO_TIMEOUT), -1);
  EXPECT_EQ(PR_GetError(), PR_WOULD_BLOCK_ERROR);
  // A blocking sender to a full buffer times out.
  EXPECT_EQ(PR_Send(p.b, nullptr, 0, 0, 0), 0);
  // The buffers are still full, so back in blocking mode the send can only wait until its 100 ms
  // are over.
  opt.value.non_blocking = PR_FALSE;
  opt.option = PR_SockOpt_Nonblocking;
  PR_SetSocketOption(p.a, &opt);
  EXPECT_EQ(PR_Send(p.a, big.data(), 1000, 0, PR_MillisecondsToInterval(100)), -1);
  EXPECT_EQ(PR_GetError(), PR_IO_TIMEOUT_ERROR);
}

TEST(Sockets, ClosedPeerGivesEndOfFileAndWritesDoNotRaiseSigpipe) {
  Pair p;
  PR_Close(p.b);
  p.b = nullptr;
  char buf[4];
  EXPECT_EQ(PR_Recv(p.a, buf, sizeof buf, 0, PR_SecondsToInterval(5)), 0);
  EXPECT_EQ(PR_Read(p.a, buf, sizeof buf), 0);
  PRPollDesc pd{p.a, PR_POLL_READ, 0};
  // End of stream counts as readable, because a read would return at once.
  EXPECT_EQ(PR_Poll(&pd, 1, PR_SecondsToInterval(5)), 1);
  // SIGPIPE keeps its default action (ending the process) during these writes.
  struct sigaction old{};
  struct sigaction dfl{};
  // If the test was started with SIGPIPE ignored, a stray signal would go unnoticed. The default
  // action makes it fatal, and the old setting is restored at the end.
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  EXPECT_EQ(PR_Write(p.a, "abc", 3), -1);
  EXPECT_EQ(PR_GetError(), PR_CONNECT_RESET_ERROR);
  PRIOVec iov{const_cast<char*>("abc"), 3};
  EXPECT_EQ(PR_Writev(p.a, &iov, 1, PR_INTERVAL_NO_TIMEOUT), -1);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  PRFileDesc* writeEnd = PR_ImportFile(pipefd[1]);
  ASSERT_NE(writeEnd, nullptr);
  // A pipe cannot be written with send and MSG_NOSIGNAL, so it needs protection of its own against
  // the signal, which the write below tests.
  EXPECT_EQ(writeEnd->methods->file_type, PR_DESC_PIPE);
  // Closes the only read end, after which write(2) fails with EPIPE.
  close(pipefd[0]);
  EXPECT_EQ(PR_Write(writeEnd, "abc", 3), -1);
  EXPECT_EQ(PR_GetError(), PR_CONNECT_RESET_ERROR);
  EXPECT_EQ(PR_GetOSError(), EPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was blocked but left pending would strike once the mask is lifted, so none may
  // remain.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  PR_Close(writeEnd);
  sigaction(SIGPIPE, &old, nullptr);
}

// Reads exactly n bytes from fd (less when the stream ends or stalls).
std::string ReadExactly(PRFileDesc* fd, size_t n) {
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    // Asks for no more than is still missing, so bytes beyond n stay in the socket.
    PRInt32 r = PR_Recv(fd, buf, static_cast<PRInt32>(std::min(sizeof buf, n - got.size())), 0,
                        PR_SecondsToInterval(10));
    // 0 is end of stream, and -1 includes ten seconds without data. The short string then fails
    // the caller's comparison instead of leaving the test hanging.
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// Parts of a file with a header and a trailer arrive byte-exact: handed to
// the kernel on a bare socket and below a pass-through layer, and read and
// sent through the socket's send slot by the emulation (what a layer that
// must see every byte uses). The file's own position does not move.
TEST(Sockets, SendFileSendsPartsOfAFileByteExact) {
  std::string path = ::testing::TempDir() + "/sendfile-" + std::to_string(getpid());
  std::string content(300000, '\0');
  // Without the i / 251 term the bytes would repeat every 256, and a part read 256 bytes off would
  // look right.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  {
    // The enclosing block destroys the stream, so the content is in the file before PR_Open reads
    // it.
    std::ofstream f(path, std::ios::binary);
    f << content;
  }
  struct Case {
    const char* name;
    PRInt64 offset;
    PRInt64 nbytes;  // 0: to the end
    const char* header;
    const char* trailer;
  };
  // The rows meet the edges of a 300000-byte file. Offset 299999 with one byte is its end, offset
  // 250001 to the end gives 49999 bytes, and offset 300000 leaves an empty part, so just the
  // header goes out.
  const Case cases[] = {
      {"whole file", 0, 0, "", ""},
      {"whole file between header and trailer", 0, 0, "HTTP/1.1 200 OK\r\n\r\n", "--end--"},
      {"a part inside", 1000, 123457, "H", ""},
      {"the last byte", 299999, 1, "", "T"},
      {"from an offset to the end", 250001, 0, "", ""},
      {"nothing of the file", 300000, 0, "only the header", ""},
  };
  enum Via { kBare, kBelowALayer, kEmulated };
  for (Via via : {kBare, kBelowALayer, kEmulated}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (via == kBare ? " (bare)" : via == kBelowALayer ? " (layer)" : " (emulated)"));
      Pair p;
      Counts counts;
      if (via == kBelowALayer) {
        ASSERT_NE(PushCounting(p.a, &counts), nullptr);
      }
      PRFileDesc* file = PR_Open(path.c_str(), PR_RDONLY, 0);
      ASSERT_NE(file, nullptr);
      // A position of 17 lets the check after the transfer tell an untouched position from one
      // reset to 0 or moved to the end of the part.
      ASSERT_EQ(PR_Seek64(file, 17, PR_SEEK_SET), 17);
      std::string part = content.substr(static_cast<size_t>(c.offset),
                                        c.nbytes ? static_cast<size_t>(c.nbytes) : std::string::npos);
      std::string expected = std::string(c.header) + part + c.trailer;
      PRSendFileData d{file, c.offset, c.nbytes, c.header, static_cast<PRInt32>(std::strlen(c.header)), c.trailer,
                       static_cast<PRInt32>(std::strlen(c.trailer))};
      std::string got;
      // The reader must run alongside the sender, which waits without limit and could block once
      // the socket buffers are full. got may be looked at only after the join.
      std::thread reader([&] { got = ReadExactly(p.b, expected.size()); });
      PRInt32 sent = via == kEmulated ? PR_EmulateSendFile(p.a, &d, PR_TRANSMITFILE_KEEP_OPEN, PR_INTERVAL_NO_TIMEOUT)
                                      : PR_SendFile(p.a, &d, PR_TRANSMITFILE_KEEP_OPEN, PR_INTERVAL_NO_TIMEOUT);
      reader.join();
      // The result counts header, part and trailer together: 1 + 123457 + 0 = 123458 for "a part
      // inside".
      EXPECT_EQ(sent, static_cast<PRInt32>(expected.size()));
      // Comparing inside EXPECT_TRUE makes a failure print two sizes instead of up to 300000 bytes
      // of binary data.
      EXPECT_TRUE(got == expected) << got.size() << " bytes of " << expected.size();
      EXPECT_EQ(PR_Seek64(file, 0, PR_SEEK_CUR), 17);
      PR_Close(file);
    }
  }
  std::remove(path.c_str());
}

// A part past the end of the file and a peer that has gone are errors of
// the call: no short success, no SIGPIPE.
TEST(Sockets, SendFileFailuresAreErrors) {
  std::string path = ::testing::TempDir() + "/sendfile-short-" + std::to_string(getpid());
  {
    std::ofstream f(path, std::ios::binary);
    f << std::string(100, 'x');
  }
  PRFileDesc* file = PR_Open(path.c_str(), PR_RDONLY, 0);
  ASSERT_NE(file, nullptr);
  for (bool emulated : {false, true}) {
    SCOPED_TRACE(emulated ? "emulated" : "sendfile");
    // Gives both functions one signature, so that the same failures are required of each.
    auto send = [&](PRFileDesc* sd, PRSendFileData* d) {
      return emulated ? PR_EmulateSendFile(sd, d, PR_TRANSMITFILE_KEEP_OPEN, PR_INTERVAL_NO_TIMEOUT)
                      : PR_SendFile(sd, d, PR_TRANSMITFILE_KEEP_OPEN, PR_INTERVAL_NO_TIMEOUT);
    };
    Pair p;
    // The file has 100 bytes, so offset 90 leaves 10 of the 20 asked for.
    PRSendFileData past{file, 90, 20, nullptr, 0, nullptr, 0};
    EXPECT_EQ(send(p.a, &past), -1);
    EXPECT_EQ(PR_GetError(), PR_END_OF_FILE_ERROR);
    PRSendFileData bad{file, -1, 0, nullptr, 0, nullptr, 0};
    EXPECT_EQ(send(p.a, &bad), -1);
    EXPECT_EQ(PR_GetError(), PR_INVALID_ARGUMENT_ERROR);
    PR_Close(p.b);
    p.b = nullptr;
    struct sigaction old{};
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    PRSendFileData whole{file, 0, 0, "H", 1, nullptr, 0};
    PRInt32 rv = 0;
    // Stops at the first failure. If all 50 sends succeed, rv is not -1 and the check below fails.
    for (int i = 0; i < 50 && rv != -1; ++i) rv = send(p.a, &whole);  // the first may still be buffered
    EXPECT_EQ(rv, -1);
    sigaction(SIGPIPE, &old, nullptr);
  }
  PR_Close(file);
  std::remove(path.c_str());
}

TEST(Sockets, RefusedConnectGivesTheRefusedError) {
  PRFileDesc* probe = PR_NewTCPSocket();
  PRNetAddr addr;
  PR_InitializeNetAddr(PR_IpAddrLoopback, 0, &addr);
  ASSERT_EQ(PR_Bind(probe, &addr), PR_SUCCESS);
  ASSERT_EQ(PR_GetSockName(probe, &addr), PR_SUCCESS);
  PR_Close(probe);  // bound, never listening, now closed: nobody is there
  PRFileDesc* s = PR_NewTCPSocket();
  EXPECT_EQ(PR_Connect(s, &addr, PR_SecondsToInterval(5)), PR_FAILURE);
  EXPECT_EQ(PR_GetError(), PR_CONNECT_REFUSED_ERROR);
  // The raw errno value is kept beside the translated runtime code.
  EXPECT_EQ(PR_GetOSError(), ECONNREFUSED);
  PR_Close(s);
}

TEST(Sockets, ConnectAcceptNonBlockingAndAcceptRead) {
  PRFileDesc* listener = PR_NewTCPSocket();
  PRNetAddr addr;
  PR_InitializeNetAddr(PR_IpAddrLoopback, 0, &addr);
  ASSERT_EQ(PR_Bind(listener, &addr), PR_SUCCESS);
  ASSERT_EQ(PR_Listen(listener, 4), PR_SUCCESS);
  PR_GetSockName(listener, &addr);
  // Accept with a time-out and nobody coming.
  EXPECT_EQ(PR_Accept(listener, nullptr, PR_MillisecondsToInterval(50)), nullptr);
  EXPECT_EQ(PR_GetError(), PR_IO_TIMEOUT_ERROR);

  PRFileDesc* client = PR_NewTCPSocket();
  PRSocketOptionData opt{};
  opt.option = PR_SockOpt_Nonblocking;
  opt.value.non_blocking = PR_TRUE;
  PR_SetSocketOption(client, &opt);
  // On loopback a non-blocking connect may finish at once or still be in progress. Both are
  // accepted, and the second is completed through poll and PR_ConnectContinue.
  PRStatus rc = PR_Connect(client, &addr, PR_INTERVAL_NO_TIMEOUT);
  if (rc != PR_SUCCESS) {
    EXPECT_EQ(PR_GetError(), PR_IN_PROGRESS_ERROR);
    PRPollDesc pd{client, PR_POLL_WRITE | PR_POLL_EXCEPT, 0};
    ASSERT_EQ(PR_Poll(&pd, 1, PR_SecondsToInterval(5)), 1);
    EXPECT_EQ(PR_ConnectContinue(client, pd.out_flags), PR_SUCCESS);
  }
  // Works before the accept, because the kernel completes the handshake for a listening socket.
  // The bytes wait there until PR_AcceptRead fetches them.
  EXPECT_EQ(PR_Send(client, "first bytes", 11, 0, PR_INTERVAL_NO_TIMEOUT), 11);
  // Linux reports the completion of a non-blocking connect to the first
  // connect that follows it; after that the socket is plainly connected.
  PR_Connect(client, &addr, PR_INTERVAL_NO_TIMEOUT);
  EXPECT_EQ(PR_Connect(client, &addr, PR_INTERVAL_NO_TIMEOUT), PR_FAILURE);
  EXPECT_EQ(PR_GetError(), PR_IS_CONNECTED_ERROR);

  // Room for 64 data bytes, then the peer's address, with 8 spare bytes so that the address can be
  // moved up to an aligned place. The checks on raddr below test that layout.
  alignas(8) char buf[64 + sizeof(PRNetAddr) + 8];
  PRFileDesc* accepted = nullptr;
  PRNetAddr* raddr = nullptr;
  PRInt32 n = PR_AcceptRead(listener, &accepted, &raddr, buf, 64, PR_SecondsToInterval(5));
  ASSERT_EQ(n, 11);
  EXPECT_EQ(std::string(buf, 11), "first bytes");
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(reinterpret_cast<PRUword>(raddr) % 4, 0u);
  EXPECT_GE(reinterpret_cast<char*>(raddr), buf + 64);
  PRNetAddr local;
  PR_GetSockName(client, &local);
  // The port the kernel gave the client must be the one the server sees, both through raddr and
  // through PR_GetPeerName.
  EXPECT_EQ(raddr->inet.port, local.inet.port);
  PRNetAddr peer;
  ASSERT_EQ(PR_GetPeerName(accepted, &peer), PR_SUCCESS);
  EXPECT_EQ(peer.inet.port, local.inet.port);
  // Accepted sockets start blocking and close-on-exec.
  opt.value.non_blocking = PR_TRUE;
  PR_GetSocketOption(accepted, &opt);
  EXPECT_FALSE(opt.value.non_blocking);
  EXPECT_TRUE(fcntl(PR_FileDesc2NativeHandle(accepted), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(PR_Available(accepted), 0);
  PR_Send(client, "12345", 5, 0, PR_INTERVAL_NO_TIMEOUT);
  PRPollDesc pd{accepted, PR_POLL_READ, 0};
  // PR_Available tells only what has arrived by now, so the test first waits for the data.
  PR_Poll(&pd, 1, PR_SecondsToInterval(5));
  EXPECT_EQ(PR_Available(accepted), 5);
  // Peeking leaves the bytes queued, so the next receive still gets all five.
  EXPECT_EQ(PR_Recv(accepted, buf, 2, PR_MSG_PEEK, PR_INTERVAL_NO_TIMEOUT), 2);
  EXPECT_EQ(PR_Recv(accepted, buf, 5, 0, PR_INTERVAL_NO_TIMEOUT), 5);
  EXPECT_EQ(std::string(buf, 5), "12345");
  PR_Close(accepted);
  PR_Close(client);
  PR_Close(listener);
}

TEST(Sockets, LocalDomainAddresses) {
  std::string path = TempPath("sock");
  // A socket file left under this name by an earlier process would make the bind fail.
  unlink(path.c_str());
  PRFileDesc* listener = PR_OpenTCPSocket(PR_AF_LOCAL);
  ASSERT_NE(listener, nullptr);
  PRNetAddr addr{};
  addr.local.family = PR_AF_LOCAL;
  std::snprintf(addr.local.path, sizeof addr.local.path, "%s", path.c_str());
  EXPECT_EQ(PR_NETADDR_SIZE(&addr), 106u);
  ASSERT_EQ(PR_Bind(listener, &addr), PR_SUCCESS);
  ASSERT_EQ(PR_Listen(listener, 1), PR_SUCCESS);
  PRFileDesc* client = PR_OpenTCPSocket(PR_AF_LOCAL);
  // The connect succeeds before the accept because the listener's queue holds the connection.
  ASSERT_EQ(PR_Connect(client, &addr, PR_SecondsToInterval(5)), PR_SUCCESS);
  PRNetAddr name;
  ASSERT_EQ(PR_GetSockName(listener, &name), PR_SUCCESS);
  EXPECT_EQ(name.local.family, PR_AF_LOCAL);
  EXPECT_STREQ(name.local.path, path.c_str());
  PRFileDesc* server = PR_Accept(listener, nullptr, PR_SecondsToInterval(5));
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(PR_Write(client, "ping", 4), 4);
  char buf[4];
  EXPECT_EQ(PR_Read(server, buf, 4), 4);
  PR_Close(server);
  PR_Close(client);
  PR_Close(listener);
  // Closing a local socket leaves its name in the file system, so the file is removed by hand.
  unlink(path.c_str());
}

// --- Poll through layers -------------------------------------------------------------

// A layer that, like a secure layer in its handshake, must read before it
// can write: it turns write interest into read interest. Its secret says
// whether it has decrypted data buffered (reported ready without waiting).
PRInt16 HandshakePoll(PRFileDesc* fd, PRInt16 in, PRInt16* out) {
  // A non-null secret is merely a flag here; the pointer is not followed.
  bool buffered = fd->secret != nullptr;
  // Returning the read flag and also storing it in *out tells PR_Poll that the descriptor is ready
  // now, so the lower layer is not asked.
  if ((in & PR_POLL_READ) && buffered) {
    *out = PR_POLL_READ;
    return in;
  }
  PRInt16 ask = in;
  // Interest in writing alone becomes interest in reading alone, and read and write together also
  // become just read.
  if (ask & PR_POLL_WRITE) ask = static_cast<PRInt16>((ask & ~PR_POLL_WRITE) | PR_POLL_READ);
  return fd->lower->methods->poll(fd->lower, ask, out);
}

TEST(Poll, LayersMayRewriteFlagsOrAnswerAtOnce) {
  Pair p;
  static PRIOMethods methods = [] {
    PRIOMethods m = *PR_GetDefaultIOMethods();
    m.poll = HandshakePoll;
    return m;
  }();
  PRFileDesc* layer = PR_CreateIOLayerStub(PR_GetUniqueIdentity("handshake"), &methods);
  ASSERT_EQ(PR_PushIOLayer(p.a, PR_TOP_IO_LAYER, layer), PR_SUCCESS);
  // The socket is writable, but the layer waits for the peer's answer.
  PRPollDesc pd[3] = {{p.a, PR_POLL_WRITE, 0}, {nullptr, PR_POLL_READ, 0}, {p.b, PR_POLL_WRITE, 0}};
  // The one ready entry is p.b. The layer on p.a waits for data that has not come, and the entry
  // with a null descriptor is passed over.
  EXPECT_EQ(PR_Poll(pd, 3, PR_MillisecondsToInterval(30)), 1);
  EXPECT_EQ(pd[0].out_flags, 0);
  EXPECT_EQ(pd[1].out_flags, 0);
  EXPECT_EQ(pd[2].out_flags, PR_POLL_WRITE);
  // Once the peer has written, the caller sees its own interest reported.
  PR_Write(p.b, "x", 1);
  EXPECT_EQ(PR_Poll(pd, 1, PR_SecondsToInterval(5)), 1);
  // The socket became readable, yet the caller asked for writing, so PR_Poll has to map the event
  // back to the flag that the layer had rewritten.
  EXPECT_EQ(pd[0].out_flags, PR_POLL_WRITE);
  char c;
  // Empties the socket, so that readiness in the next step can come only from the layer.
  PR_Read(p.a, &c, 1);
  // Data buffered in the layer: ready without touching the socket.
  p.a->secret = reinterpret_cast<PRFilePrivate*>(&c);
  pd[0] = {p.a, PR_POLL_READ, 0};
  PRIntervalTime start = PR_IntervalNow();
  EXPECT_EQ(PR_Poll(pd, 1, PR_SecondsToInterval(10)), 1);
  // Far below the 10-second time-out, which shows that the poll did not wait.
  EXPECT_LT(PR_IntervalNow() - start, PR_SecondsToInterval(2));
  EXPECT_EQ(pd[0].out_flags, PR_POLL_READ);
  // The address of a local served as a mere marker and is cleared before the stack is closed.
  p.a->secret = nullptr;
}

// --- Per-descriptor data -----------------------------------------------------------------

int gFreed = 0;
// Adds up the values it frees. With 1, 10 and 100 in use, the sum shows which items are gone: 11
// means the 1 and the 10.
void FreeInt(void* p) {
  gFreed += *static_cast<int*>(p);
  delete static_cast<int*>(p);
}
// The keys are told apart by address, so it does not matter that both hold the same value.
const char kUserKey = 0;
const char kSessionKey = 0;

TEST(Descriptors, PrivateDataLivesWithTheStack) {
  gFreed = 0;
  Pair p;
  EXPECT_EQ(PR_GetFDPrivateData(p.a, &kUserKey), nullptr);
  ASSERT_EQ(PR_SetFDPrivateData(p.a, &kUserKey, new int(1), FreeInt), PR_SUCCESS);
  ASSERT_EQ(PR_SetFDPrivateData(p.a, &kSessionKey, new int(10), FreeInt), PR_SUCCESS);
  ASSERT_EQ(PR_SetFDPrivateData(p.a, &kUserKey, new int(100), FreeInt), PR_SUCCESS);  // replaces the 1
  EXPECT_EQ(gFreed, 1);
  // A layer pushed later sees the same data.
  Counts counts;
  PushCounting(p.a, &counts);
  EXPECT_EQ(*static_cast<int*>(PR_GetFDPrivateData(p.a, &kUserKey)), 100);
  // Asking from the lower layer finds the same data, because it is kept in the native layer's
  // record and not in the layer asked.
  EXPECT_EQ(*static_cast<int*>(PR_GetFDPrivateData(p.a->lower, &kSessionKey)), 10);
  ASSERT_EQ(PR_SetFDPrivateData(p.a, &kSessionKey, nullptr, nullptr), PR_SUCCESS);  // removal runs the destructor
  EXPECT_EQ(gFreed, 11);
  EXPECT_EQ(PR_GetFDPrivateData(p.a, &kSessionKey), nullptr);
  PR_Close(p.a);
  p.a = nullptr;
  // 1 + 10 + 100: the close ran the destructor of the last item left.
  EXPECT_EQ(gFreed, 111);
  // A stack without a native layer has nowhere to keep data.
  PRFileDesc* stub = PR_CreateIOLayerStub(PR_GetUniqueIdentity("lonely"), PR_GetDefaultIOMethods());
  // &gFreed is passed without a destructor, so the refused call leaves nothing to clean up.
  EXPECT_EQ(PR_SetFDPrivateData(stub, &kUserKey, &gFreed, nullptr), PR_FAILURE);
  EXPECT_EQ(PR_GetError(), PR_BAD_DESCRIPTOR_ERROR);
  EXPECT_EQ(PR_FileDesc2NativeHandle(stub), -1);
  stub->dtor(stub);
}

TEST(Descriptors, CloseOnExecByDefaultImportsKeepTheirState) {
  Pair p;
  EXPECT_TRUE(fcntl(PR_FileDesc2NativeHandle(p.a), F_GETFD) & FD_CLOEXEC);
  PRFileDesc* s = PR_NewTCPSocket();
  EXPECT_TRUE(fcntl(PR_FileDesc2NativeHandle(s), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(PR_SetFDInheritable(s, PR_TRUE), PR_SUCCESS);
  EXPECT_FALSE(fcntl(PR_FileDesc2NativeHandle(s), F_GETFD) & FD_CLOEXEC);
  PR_Close(s);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);  // inheritable, as a child's credential pipe must be
  PRFileDesc* r = PR_ImportFile(pipefd[0]);
  PRFileDesc* w = PR_ImportFile(pipefd[1]);
  EXPECT_FALSE(fcntl(pipefd[0], F_GETFD) & FD_CLOEXEC);
  // The length is given outright, so the NUL after "cred" travels as the fifth byte.
  EXPECT_EQ(PR_Write(w, "cred\0", 5), 5);
  char buf[8];
  EXPECT_EQ(PR_Read(r, buf, sizeof buf), 5);
  // An import hands the descriptor over, so PR_Close is what closes each pipe end and the test
  // must not close them again.
  PR_Close(r);
  PR_Close(w);
  int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  PRFileDesc* imported = PR_ImportTCPSocket(raw);
  ASSERT_NE(imported, nullptr);
  EXPECT_EQ(PR_FileDesc2NativeHandle(imported), raw);
  EXPECT_FALSE(fcntl(raw, F_GETFD) & FD_CLOEXEC);
  PR_Close(imported);
  EXPECT_EQ(PR_ImportTCPSocket(-1), nullptr);
  int notSocket[2];
  ASSERT_EQ(pipe(notSocket), 0);
  EXPECT_EQ(PR_ImportTCPSocket(notSocket[0]), nullptr);
  EXPECT_EQ(PR_GetError(), PR_NOT_SOCKET_ERROR);
  // A refused import takes no ownership, so the test closes both ends itself.
  close(notSocket[0]);
  close(notSocket[1]);
}

// --- Addresses and host names ---------------------------------------------------------------

TEST(NetAddr, ParsingFormattingAndLookups) {
  PRNetAddr addr;
  ASSERT_EQ(PR_StringToNetAddr("192.0.2.33", &addr), PR_SUCCESS);
  EXPECT_EQ(addr.inet.family, PR_AF_INET);
  // Byte by byte, 0xc0000221 is c0 = 192, 00 = 0, 02 = 2 and 21 = 33.
  EXPECT_EQ(PR_ntohl(addr.inet.ip), 0xc0000221u);
  char text[32];
  ASSERT_EQ(PR_NetAddrToString(&addr, text, sizeof text), PR_SUCCESS);
  EXPECT_STREQ(text, "192.0.2.33");
  // The text has 10 characters and needs 11 bytes with its NUL, so 5 must fail.
  EXPECT_EQ(PR_NetAddrToString(&addr, text, 5), PR_FAILURE);
  // Only a full dotted address of four parts is taken: an empty string, an octet over 255, three
  // parts, a name and a trailing blank must each fail.
  for (const char* bad : {"", "256.1.1.1", "1.2.3", "host.example", "1.2.3.4 "}) {
    EXPECT_EQ(PR_StringToNetAddr(bad, &addr), PR_FAILURE) << bad;
    EXPECT_EQ(PR_GetError(), PR_INVALID_ARGUMENT_ERROR);
  }
  EXPECT_EQ(sizeof(addr.inet), 16u);

  char buf[PR_NETDB_BUF_SIZE];
  PRHostEnt he;
  ASSERT_EQ(PR_GetHostByName("localhost", buf, sizeof buf, &he), PR_SUCCESS);
  EXPECT_EQ(he.h_addrtype, PR_AF_INET);
  EXPECT_EQ(he.h_length, 4);
  PRNetAddr found;
  // 0 starts the enumeration, and the positive result is what a caller would pass in to get the
  // next address. The port goes in as a host-order number and is stored in network order.
  EXPECT_EQ(PR_EnumerateHostEnt(0, &he, 8080, &found), 1);
  EXPECT_EQ(PR_ntohl(found.inet.ip) >> 24, 127u);
  EXPECT_EQ(PR_ntohs(found.inet.port), 8080);
  // The .invalid domain is reserved and does not resolve, so the lookup has to fail.
  EXPECT_EQ(PR_GetHostByName("no-such-host.invalid", buf, sizeof buf, &he), PR_FAILURE);
  EXPECT_EQ(PR_GetError(), PR_DIRECTORY_LOOKUP_ERROR);

  PR_StringToNetAddr("127.0.0.1", &addr);
  ASSERT_EQ(PR_GetHostByAddr(&addr, buf, sizeof buf, &he), PR_SUCCESS);
  EXPECT_NE(he.h_name, nullptr);
  EXPECT_GT(std::strlen(he.h_name), 0u);
  char tiny[8];
  // The lookup stores its strings and lists in the caller's buffer, and eight bytes are too few
  // for them.
  EXPECT_EQ(PR_GetHostByAddr(&addr, tiny, sizeof tiny, &he), PR_FAILURE);
}

}  // namespace
