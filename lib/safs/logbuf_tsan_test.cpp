// Many writer threads and the flusher on one log file: every record arrives
// exactly once, whole, and each thread's records in its order.
#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/safs/logbuf.h"
#include "platform/servercore/conf.h"
#include "tests/support/directory.h"

namespace {

TEST(LogbufThreads, RecordsOfManyThreadsArriveWholeOnceAndInOrder) {
  std::string dir = ks::testing::MakeTempDir("logbuf-threads");
  std::string path = dir + "/access";
  SYS_FILE fd = system_fopenWA(path.c_str());
  ASSERT_NE(fd, SYS_ERROR_FD);
  conf_setGlobal("LogFlushInterval", "1");
  pblock* pb = pblock_create(4);
  // Small buffers so that thread buffers, ring buffers and the ring's
  // waiting all get exercised.
  pblock_nvinsert("buffer-size", "512", pb);
  pblock_nvinsert("thread-buffer-size", "64", pb);
  pblock_nvinsert("num-buffers", "2", pb);
  log_file_buf_t* lf = logbuf_new(pb, fd);
  pblock_free(pb);
  ASSERT_NE(lf, nullptr);
  ASSERT_EQ(logbufthread_init(), 1);

  constexpr int kThreads = 8;
  constexpr int kRecords = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([lf, t] {
      for (int i = 0; i < kRecords; ++i) {
        // Now and then a record longer than a thread buffer.
        std::string rec = "t" + std::to_string(t) + " " + std::to_string(i);
        if (i % 97 == 0) rec += " " + std::string(100, 'x');
        rec += "\n";
        logbuf_write(lf, rec.data(), static_cast<int>(rec.size()));
      }
      if (t % 2 == 0) logbuf_flush_all();
    });
  }
  for (auto& th : threads) th.join();
  logbuf_close(lf);
  system_fclose(fd);

  std::ifstream in(path);
  std::map<int, int> next;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    if (i % 97 == 0) {
      EXPECT_EQ(line.size(), line.find(' ', 1) + 1 + std::to_string(i).size() + 101) << line;
    }
  }
  EXPECT_EQ(lines, kThreads * kRecords);
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir));
}

// Logs closed and opened again while their writer threads live on (and
// the flusher runs): a closed log takes each thread's buffer for it, and
// the threads go on with the next log, every record written once.
TEST(LogbufThreads, LogsClosedUnderLivingWriterThreads) {
  std::string dir = ks::testing::MakeTempDir("logbuf-reopen");
  std::string path = dir + "/access";
  SYS_FILE fd = system_fopenWA(path.c_str());
  ASSERT_NE(fd, SYS_ERROR_FD);
  conf_setGlobal("LogFlushInterval", "1");
  ASSERT_EQ(logbufthread_init(), 1);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  log_file_buf_t* current = nullptr;
  // Each round: the main thread opens a log, every writer writes to it,
  // the main thread closes it while the writers wait for the next one.
  std::barrier opened(kThreads + 1), written(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        opened.arrive_and_wait();
        std::string rec = "t" + std::to_string(t) + " " + std::to_string(r) + "\n";
        logbuf_write(current, rec.data(), static_cast<int>(rec.size()));
        written.arrive_and_wait();
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    current = logbuf_new(nullptr, fd);
    ASSERT_NE(current, nullptr);
    opened.arrive_and_wait();
    written.arrive_and_wait();
    logbuf_close(current);
  }
  for (auto& th : threads) th.join();
  system_fclose(fd);
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  EXPECT_EQ(lines, kThreads * kRounds);
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir));
}

}  // namespace
