#include "lib/safs/logbuf.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using ks::testing::ReadFile;

pblock* Params(int ring, int tbuf, int nbufs = 2) {
  pblock* pb = pblock_create(4);
  pblock_nninsert("buffer-size", ring, pb);
  pblock_nninsert("thread-buffer-size", tbuf, pb);
  pblock_nninsert("num-buffers", nbufs, pb);
  return pb;
}

// The calling thread's buffer of a writer (the only thread buffer in these
// single-threaded tests).
log_thread_buf_t* OnlyThreadBuffer(log_file_buf_t* lf) {
  crit_enter(lf->file_lock);
  log_thread_buf_t* tb = lf->thread_buffers;
  crit_exit(lf->file_lock);
  return tb;
}

// The ring buffer that takes data now.
log_thread_buf_t* CurrentRingBuffer(log_file_buf_t* lf) {
  crit_enter(lf->file_lock);
  log_thread_buf_t* rb = &lf->ring[lf->ring_index];
  crit_exit(lf->file_lock);
  return rb;
}

class LogbufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ks::testing::MakeTempDir("logbuf");
    path_ = dir_ + "/access";
    fd_ = system_fopenWA(path_.c_str());
    ASSERT_NE(fd_, SYS_ERROR_FD);
  }
  void TearDown() override {
    system_fclose(fd_);
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir_));
  }
  std::string dir_, path_;
  SYS_FILE fd_ = SYS_ERROR_FD;
};

TEST_F(LogbufTest, NothingBufferedForAThreadThatNeverWrote) {
  EXPECT_EQ(logbuf_allempty(), 1);
  std::thread([] { EXPECT_EQ(logbuf_allempty(), 1); }).join();
}

TEST_F(LogbufTest, ARecordThatWouldFillTheThreadBufferMovesItIntoTheRingFirst) {
  pblock* pb = Params(64, 16);
  log_file_buf_t* lf = logbuf_new(pb, fd_);
  pblock_free(pb);
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(lf->tbuf_size, 16);
  ASSERT_EQ(logbuf_write(lf, "0123456789", 10), 0);
  log_thread_buf_t* tb = OnlyThreadBuffer(lf);
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(tb->used, 10);
  EXPECT_EQ(logbuf_isempty(lf), 0);
  // 10 + 6 would fill all 16 bytes: the 10 go to the ring first.
  ASSERT_EQ(logbuf_write(lf, "abcde\n", 6), 0);
  EXPECT_EQ(tb->used, 6);
  EXPECT_EQ(CurrentRingBuffer(lf)->used, 10);
  EXPECT_EQ(ReadFile(path_), "");
  logbuf_flush_all();
  EXPECT_EQ(ReadFile(path_), "0123456789abcde\n");
  EXPECT_EQ(logbuf_isempty(lf), 1);
  EXPECT_EQ(logbuf_allempty(), 1);
  logbuf_close(lf);
}

TEST_F(LogbufTest, LongRecordsAreWrittenWholeAndInOrder) {
  pblock* pb = Params(64, 16);
  log_file_buf_t* lf = logbuf_new(pb, fd_);
  pblock_free(pb);
  ASSERT_NE(lf, nullptr);
  std::string a = "first\n";
  std::string b = std::string(40, 'b') + "\n";   // longer than a thread buffer
  std::string c = std::string(100, 'c') + "\n";  // longer than a ring buffer
  std::string d = "last\n";
  for (const std::string* s : {&a, &b, &c, &d}) ASSERT_EQ(logbuf_write(lf, s->data(), static_cast<int>(s->size())), 0);
  logbuf_close(lf);
  EXPECT_EQ(ReadFile(path_), a + b + c + d);
}

TEST_F(LogbufTest, RingBuffersCycleAndCloseWritesTheRest) {
  pblock* pb = Params(32, 8, 3);
  log_file_buf_t* lf = logbuf_new(pb, fd_);
  pblock_free(pb);
  ASSERT_NE(lf, nullptr);
  std::string expect;
  for (int i = 0; i < 100; ++i) {
    std::string rec = std::to_string(i) + "\n";
    expect += rec;
    ASSERT_EQ(logbuf_write(lf, rec.data(), static_cast<int>(rec.size())), 0);
  }
  // Full ring buffers went out as they filled; the rest waits for close.
  std::string before = ReadFile(path_);
  EXPECT_GT(before.size(), 0u);
  EXPECT_LT(before.size(), expect.size());
  EXPECT_EQ(expect.compare(0, before.size(), before), 0);
  logbuf_close(lf);
  EXPECT_EQ(ReadFile(path_), expect);
}

TEST_F(LogbufTest, AThreadThatEndsHandsItsRecordsOn) {
  pblock* pb = Params(1024, 128);
  log_file_buf_t* lf = logbuf_new(pb, fd_);
  pblock_free(pb);
  ASSERT_NE(lf, nullptr);
  std::thread([lf] { logbuf_write(lf, "from a thread\n", 14); }).join();
  EXPECT_EQ(OnlyThreadBuffer(lf), nullptr);  // released with its thread
  _logbuf_flush_disk(lf);
  EXPECT_EQ(ReadFile(path_), "from a thread\n");
  logbuf_close(lf);
}

TEST_F(LogbufTest, BuffersOfADestroyedWriterAreLeftAlone) {
  pblock* pb = Params(1024, 128);
  log_file_buf_t* a = logbuf_new(pb, fd_);
  ASSERT_NE(a, nullptr);
  logbuf_write(a, "a\n", 2);
  logbuf_close(a);
  log_file_buf_t* b = logbuf_new(pb, fd_);
  pblock_free(pb);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(logbuf_allempty(), 1);
  logbuf_write(b, "b\n", 2);
  EXPECT_EQ(logbuf_allempty(), 0);
  logbuf_flush_all();
  logbuf_cleanup_thread();
  EXPECT_EQ(OnlyThreadBuffer(b), nullptr);
  logbuf_close(b);
  EXPECT_EQ(ReadFile(path_), "a\nb\n");
}

// Bytes the process holds from the allocator now (the sanitizers' own
// allocator, when one replaces malloc).
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A log closed and opened again, many times (a restart's re-read, a test
// or fuzz input each with a log of its own): the buffers each writing
// thread had for a closed log go with it, whether the thread that wrote
// is the one closing the log or another that lives on.
TEST_F(LogbufTest, ALogThatGoesTakesTheThreadsBuffersWithIt) {
  constexpr int kThreadBuffer = 65536;
  constexpr int kRounds = 100;  // 6.4 MB of thread buffers if they stayed
  pblock* pb = Params(4 * kThreadBuffer, kThreadBuffer);
  auto round = [&](auto&& write) {
    log_file_buf_t* lf = logbuf_new(pb, fd_);
    ASSERT_NE(lf, nullptr);
    write(lf);
    logbuf_close(lf);
  };
  // The closing thread wrote.
  round([](log_file_buf_t* lf) { logbuf_write(lf, "warm\n", 5); });
  size_t before = AllocatedBytes();
  for (int i = 0; i < kRounds; ++i) {
    round([](log_file_buf_t* lf) { ASSERT_EQ(logbuf_write(lf, "same\n", 5), 0); });
  }
  EXPECT_LT(AllocatedBytes(), before + kThreadBuffer) << "same thread";

  // Another thread wrote, and goes on writing to the next logs.
  std::mutex m;
  std::condition_variable cv;
  log_file_buf_t* target = nullptr;
  bool done = false, stop = false;
  std::thread writer([&] {
    std::unique_lock<std::mutex> g(m);
    for (;;) {
      cv.wait(g, [&] { return target || stop; });
      if (stop) return;
      logbuf_write(target, "other\n", 6);
      target = nullptr;
      done = true;
      cv.notify_all();
    }
  });
  auto by_writer = [&](log_file_buf_t* lf) {
    std::unique_lock<std::mutex> g(m);
    done = false;
    target = lf;
    cv.notify_all();
    cv.wait(g, [&] { return done; });
  };
  round(by_writer);
  before = AllocatedBytes();
  for (int i = 0; i < kRounds; ++i) round(by_writer);
  EXPECT_LT(AllocatedBytes(), before + kThreadBuffer) << "another thread";
  {
    std::lock_guard<std::mutex> g(m);
    stop = true;
  }
  cv.notify_all();
  writer.join();
  pblock_free(pb);
  EXPECT_EQ(ReadFile(path_).size(), 5u * (kRounds + 1) + 6u * (kRounds + 1));
}

TEST_F(LogbufTest, WriteErrorsReachTheErrorLogOnceAMinute) {
  std::string errlog = dir_ + "/errors";
  ASSERT_EQ(ereport_init(errlog.c_str(), nullptr, nullptr, nullptr), nullptr);
  SYS_FILE full = system_fopenWA("/dev/full");
  ASSERT_NE(full, SYS_ERROR_FD);
  pblock* pb = Params(64, 16);
  log_file_buf_t* lf = logbuf_new(pb, full);
  pblock_free(pb);
  ASSERT_NE(lf, nullptr);
  for (int i = 0; i < 20; ++i) {
    logbuf_write(lf, "a line of log\n", 14);
    logbuf_flush_all();
  }
  logbuf_close(lf);
  system_fclose(full);
  ereport_terminate();
  std::string text = ReadFile(errlog);
  size_t first = text.find("log-buf: cannot write");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("log-buf: cannot write", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
}

// Threads of this process named name (/proc/self/task/*/comm).
int ThreadsNamed(const std::string& name) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm") == name + "\n") ++n;
  }
  ::closedir(d);
  return n;
}

// Every flusher is gone once their termination returns (the exit relies on
// it before it writes the buffered logs), and flushers start again after it.
TEST_F(LogbufTest, TheFlushersAreGoneWhenTheirTerminationReturns) {
  conf_setGlobal("LogFlushInterval", "30");
  const int before = ThreadsNamed("ks-logflush");
  ASSERT_EQ(logbufthread_init(), 1);
  ASSERT_EQ(logbufthread_init(), 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadsNamed("ks-logflush") < before + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // each names itself as it starts
  }
  EXPECT_EQ(ThreadsNamed("ks-logflush"), before + 2);
  logbufthread_terminate();
  EXPECT_EQ(ThreadsNamed("ks-logflush"), 0);
  logbufthread_terminate();  // none runs: nothing happens
  ASSERT_EQ(logbufthread_init(), 1);
  logbufthread_terminate();
  EXPECT_EQ(ThreadsNamed("ks-logflush"), 0);
}

TEST_F(LogbufTest, TheFlusherWritesOnItsTick) {
  conf_setGlobal("LogFlushInterval", "0");
  ASSERT_EQ(logbufthread_init(), 1);
  EXPECT_EQ(ks::safs::LogFlushIntervalSeconds(), 30);
  conf_setGlobal("LogFlushInterval", "1");
  ASSERT_EQ(logbufthread_init(), 1);
  EXPECT_EQ(ks::safs::LogFlushIntervalSeconds(), 1);
  // The flushers are running before any writer exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  pblock* pb = Params(4096, 512);
  log_file_buf_t* lf = logbuf_new(pb, fd_);
  pblock_free(pb);
  ASSERT_NE(lf, nullptr);
  logbuf_write(lf, "tick\n", 5);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(path_).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ReadFile(path_), "tick\n");
  logbuf_close(lf);
}

// Last: it switches every writer of the process to direct writing.
TEST_F(LogbufTest, ZCleanupAllWritesEverythingAndLaterRecordsGoStraightOut) {
  pblock* pb = Params(4096, 512);
  log_file_buf_t* lf = logbuf_new(pb, fd_);
  pblock_free(pb);
  ASSERT_NE(lf, nullptr);
  logbuf_write(lf, "one\n", 4);
  std::thread([lf] { logbuf_write(lf, "two\n", 4); }).join();
  logbuf_write(lf, "three\n", 6);
  logbuf_cleanup_all();
  std::string text = ReadFile(path_);
  EXPECT_NE(text.find("one\n"), std::string::npos);
  EXPECT_NE(text.find("two\n"), std::string::npos);
  EXPECT_NE(text.find("three\n"), std::string::npos);
  EXPECT_EQ(text.size(), 14u);
  logbuf_write(lf, "late\n", 5);
  EXPECT_EQ(ReadFile(path_), text + "late\n");
}

}  // namespace
