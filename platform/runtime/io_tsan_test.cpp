// Descriptors used from several threads at once: one reader and one writer
// per socket, per-descriptor data and identities from many threads. Built
// into the ThreadSanitizer test binary as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"

namespace {

// The writer thread fills one end while the main thread drains the other, so sends and receives
// overlap. Each byte is its stream offset modulo 251; because 251 divides neither the 10000-byte
// chunk nor the 4096-byte buffer, a lost, repeated or swapped piece of either size shifts the
// pattern and clears `ordered`.
TEST(ConcurrentIO, ReaderAndWriterOnOneSocketPair) {
  PRFileDesc* fds[2];
  ASSERT_EQ(PR_NewTCPSocketPair(fds), PR_SUCCESS);
  constexpr int kTotal = 1 << 20;
  std::thread writer([&] {
    std::string chunk(10000, '\0');
    int sent = 0;
    while (sent < kTotal) {
      // The last chunk is cut to what is left: 104 chunks of 10000 make 1040000, and the 105th
      // carries 8576.
      int n = std::min<int>(static_cast<int>(chunk.size()), kTotal - sent);
      for (int i = 0; i < n; ++i) chunk[static_cast<std::size_t>(i)] = static_cast<char>((sent + i) % 251);
      ASSERT_EQ(PR_Send(fds[0], chunk.data(), n, 0, PR_SecondsToInterval(20)), n);
      sent += n;
    }
    // Shutting down the sending side makes the reader's PR_Recv return 0, which is how its loop
    // ends when no assertion fails.
    PR_Shutdown(fds[0], PR_SHUTDOWN_SEND);
  });
  int received = 0;
  bool ordered = true;
  char buf[4096];
  for (;;) {
    PRPollDesc pd{fds[1], PR_POLL_READ, 0};
    ASSERT_EQ(PR_Poll(&pd, 1, PR_SecondsToInterval(20)), 1);
    PRInt32 n = PR_Recv(fds[1], buf, sizeof buf, 0, PR_SecondsToInterval(20));
    ASSERT_GE(n, 0);
    if (n == 0) break;
    for (PRInt32 i = 0; i < n; ++i) ordered &= buf[i] == static_cast<char>((received + i) % 251);
    received += n;
  }
  writer.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(ordered);
  PR_Close(fds[0]);
  PR_Close(fds[1]);
}

TEST(ConcurrentIO, DataAndIdentitiesFromManyThreads) {
  PRFileDesc* fds[2];
  ASSERT_EQ(PR_NewTCPSocketPair(fds), PR_SUCCESS);
  // The addresses of the four elements serve as keys, so each thread reads back its own values
  // although they share one descriptor.
  static const char keys[4] = {};
  std::vector<std::thread> threads;
  std::vector<PRDescIdentity> ids(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ids[static_cast<std::size_t>(t)] = PR_GetUniqueIdentity("thread layer");
      for (int i = 0; i < 200; ++i) {
        PR_SetFDPrivateData(fds[0], &keys[t], reinterpret_cast<void*>(static_cast<PRUword>(i + 1)), nullptr);
        EXPECT_EQ(PR_GetFDPrivateData(fds[0], &keys[t]), reinterpret_cast<void*>(static_cast<PRUword>(i + 1)));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
  }
  PR_Close(fds[0]);
  PR_Close(fds[1]);
}

}  // namespace
