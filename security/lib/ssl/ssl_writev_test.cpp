// The layer's gathered write over a recording lower layer: how vectors
// become sends, and what a short or blocked send makes of the result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/errors.h"
#include "platform/runtime/socket.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl_test_support.h"

namespace ks::ssltest {
namespace {

// Distinct bytes per vector, so a lost, doubled or reordered byte shows.
std::vector<std::string> Pieces(const std::vector<int>& sizes) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string s(sizes[i], '\0');
    // Vector i starts 7 * i letters into the alphabet: vector 0 at 'a', vector 1 at 'h', vector 2
    // at 'o'.
    for (int j = 0; j < sizes[i]; ++j) s[j] = static_cast<char>('a' + (i * 7 + j) % 26);
    pieces.push_back(s);
  }
  return pieces;
}

// The result points into the strings of pieces, so these must outlive it and keep their size.
std::vector<PRIOVec> Vectors(std::vector<std::string>& pieces) {
  std::vector<PRIOVec> iov;
  for (auto& p : pieces) iov.push_back(PRIOVec{p.data(), static_cast<int>(p.size())});
  return iov;
}

class WriteVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(pair_.a, nullptr);
    // The recorder goes on before the import, which puts it beneath the "SSL" layer, where it sees
    // what that layer sends down.
    ASSERT_TRUE(PushRecorder(pair_.a, &rec_));
    ASSERT_EQ(SSL_ImportFD(nullptr, pair_.a), pair_.a);
  }
  // ssl_WriteV reads this option on each call. It decides whether a would-block after some bytes
  // gives the count so far or -1.
  void SetNonBlocking(bool on) {
    PRSocketOptionData opt{};
    opt.option = PR_SockOpt_Nonblocking;
    opt.value.non_blocking = on ? PR_TRUE : PR_FALSE;
    ASSERT_EQ(PR_SetSocketOption(pair_.a, &opt), PR_SUCCESS);
  }
  SocketPair pair_;
  Recorder rec_;
};

TEST_F(WriteVTest, VectorsBecomeSends) {
  struct Case {
    const char* name;
    std::vector<int> sizes;
    std::vector<int> sends;
  };
  // The sizes rest on a first size of 8192 and a copy limit of 1024. For {9000, 600, 600, 600},
  // 9000 exceeds both and goes out directly. The first 600 takes 424 bytes of the second to reach
  // 1024, and the 176 left over join the last 600 as 776. In {9000, 500, 30000} the 500 goes
  // alone, because the tail of 30000 beyond 16384 is 13616, far over the limit.
  const Case cases[] = {
      {"only empty vectors", {0, 0, 0}, {}},
      {"no vectors", {}, {}},
      {"one small vector", {10}, {10}},
      {"small first vector topped up to the first size", {100, 100, 9000}, {8192, 1008}},
      {"empty vectors skipped while topping up", {100, 0, 100, 0, 9000}, {8192, 1008}},
      {"first vector split to fill the first piece", {10, 40000}, {8192, 16384, 15434}},
      {"large vector in 16384-byte pieces", {40000}, {16384, 16384, 7232}},
      {"small vectors after a large one coalesced", {9000, 100, 200, 300}, {9000, 600}},
      {"coalescing stops at the copy limit", {9000, 600, 600, 600}, {9000, 1024, 776}},
      {"a small rest before a large vector goes alone", {9000, 500, 30000}, {9000, 500, 16384, 13616}},
      {"exact 16384 multiples", {32768, 16384}, {16384, 16384, 16384}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.sends.clear();
    rec_.data.clear();
    std::vector<std::string> pieces = Pieces(c.sizes);
    std::vector<PRIOVec> iov = Vectors(pieces);
    std::string all;
    for (auto& p : pieces) all += p;
    EXPECT_EQ(PR_Writev(pair_.a, iov.data(), static_cast<int>(iov.size()), PR_INTERVAL_NO_TIMEOUT),
              static_cast<PRInt32>(all.size()));
    EXPECT_EQ(rec_.sends, c.sends);
    // Comparing inside EXPECT_TRUE keeps a failure from printing tens of thousands of bytes.
    EXPECT_TRUE(rec_.data == all);
  }
}

TEST_F(WriteVTest, TuningIsReadOnEachCall) {
  const int first = sslFirstBufSize, limit = sslCopyLimit;
  sslFirstBufSize = 100;
  sslCopyLimit = 50;
  std::vector<std::string> pieces = Pieces({10, 200, 20, 20, 20});
  std::vector<PRIOVec> iov = Vectors(pieces);
  EXPECT_EQ(PR_Writev(pair_.a, iov.data(), 5, PR_INTERVAL_NO_TIMEOUT), 270);
  // Restored before the sends are checked, and the EXPECT above does not leave the test on
  // failure, so later tests see the usual tuning.
  sslFirstBufSize = first;
  sslCopyLimit = limit;
  // 10 + 90 of the 200; the other 110 alone; then the three 20s within 50.
  EXPECT_EQ(rec_.sends, (std::vector<int>{100, 110, 40, 20}));
}

TEST_F(WriteVTest, TooManyVectors) {
  std::vector<std::string> pieces = Pieces(std::vector<int>(17, 4));
  std::vector<PRIOVec> iov = Vectors(pieces);
  // Calls the layer's function directly, so its own limit is tested whatever PR_Writev checks
  // first.
  EXPECT_EQ(ssl_WriteV(pair_.a, iov.data(), 17, PR_INTERVAL_NO_TIMEOUT), -1);
  EXPECT_EQ(PR_GetError(), PR_BUFFER_OVERFLOW_ERROR);
  EXPECT_TRUE(rec_.sends.empty());
  // Sixteen are fine.
  EXPECT_EQ(ssl_WriteV(pair_.a, iov.data(), 16, PR_INTERVAL_NO_TIMEOUT), 64);
}

TEST_F(WriteVTest, ShortAndBlockedSends) {
  struct Case {
    const char* name;
    bool nonBlocking;
    int maxPerSend;
    long blockAfter;
    std::vector<int> sizes;
    PRInt32 result;
    PRErrorCode error;  // when the result is -1
  };
  // In each case the first send is 8192 bytes, the 100 and 8092 of the 20000, and 11908 remain.
  // With 5000 a call the lower layer sees 5000, 3192, 5000, 5000 and 1908. With blockAfter at 8192
  // the second send fails outright, and only the non-blocking socket reports the 8192 already
  // gone.
  const Case cases[] = {
      // The plain send repeats short lower sends until all is out.
      {"short lower sends completed", false, 5000, -1, {100, 20000}, 20100, 0},
      // A send cut short by would-block ends the gathered write.
      {"short send returns the count so far", true, INT_MAX, 8192 + 5000, {100, 20000}, 8192 + 5000, 0},
      {"would-block after some bytes, non-blocking", true, INT_MAX, 8192, {100, 20000}, 8192, 0},
      {"would-block before any byte", true, INT_MAX, 0, {100, 20000}, -1, PR_WOULD_BLOCK_ERROR},
      {"would-block on a blocking socket", false, INT_MAX, 8192, {100, 20000}, -1, PR_WOULD_BLOCK_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetNonBlocking(c.nonBlocking);
    // Assigning in place keeps the address the layer holds. The byte count must start at zero,
    // since blockAfter is measured against everything taken so far.
    rec_ = Recorder{};
    rec_.maxPerSend = c.maxPerSend;
    rec_.blockAfter = c.blockAfter;
    std::vector<std::string> pieces = Pieces(c.sizes);
    std::vector<PRIOVec> iov = Vectors(pieces);
    EXPECT_EQ(PR_Writev(pair_.a, iov.data(), static_cast<int>(iov.size()), PR_INTERVAL_NO_TIMEOUT), c.result);
    if (c.result < 0) {
      EXPECT_EQ(PR_GetError(), c.error);
    } else {
      // The count is what the lower layer took: nothing more went out.
      EXPECT_EQ(static_cast<PRInt32>(rec_.data.size()), c.result);
    }
  }
}

}  // namespace
}  // namespace ks::ssltest
