/*
 * Exercises the random generator through its public calls and through internal hooks that expose
 * counters, the file list and the status command. KnownContext and Generate carry the
 * deterministic tests: one puts a private context into a repeatable state, the other draws bytes
 * and checks the call. Some tests read or overwrite the context's fields directly, so they depend
 * on the layout of RNGContext. The process-wide generator, its counters, the environment and the
 * status command outlive a single test, so checks on them must hold whatever ran earlier in the
 * process.
 */
#include "security/lib/hash/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "security/lib/hash/internal.h"

namespace {

struct ContextDeleter {
  void operator()(RNGContext* cx) const { RNG_DestroyContext(cx, PR_TRUE); }
};
using ContextPtr = std::unique_ptr<RNGContext, ContextDeleter>;

// A private context brought to a known state.
ContextPtr KnownContext(const std::string& seed) {
  ContextPtr cx(RNG_CreateContext());
  EXPECT_NE(cx, nullptr);
  // Creation seeds the context from the clock; without this clearing, two contexts given the same
  // seed would produce different bytes.
  RNG_Init(cx.get());
  EXPECT_EQ(RNG_Update(cx.get(), seed.data(), seed.size()), SEC_SUCCESS);
  return cx;
}

std::vector<unsigned char> Generate(RNGContext* cx, size_t n) {
  std::vector<unsigned char> out(n);
  EXPECT_EQ(RNG_GenerateRandomBytes(cx, out.data(), n), SEC_SUCCESS);
  return out;
}

TEST(Random, SameInputSameBytesFrontToBack) {
  ContextPtr a = KnownContext("seed material"), b = KnownContext("seed material");
  // 5 + 15 bytes use up exactly one block and must equal a single draw of 20, so a partial read
  // neither skips nor repeats bytes. The later draw of 77 starts on an empty block and spans four
  // more (3 * 20 + 17).
  std::vector<unsigned char> first = Generate(a.get(), 5);
  const std::vector<unsigned char> rest = Generate(a.get(), 15);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(first, Generate(b.get(), 20));
  // And they go on agreeing across blocks.
  EXPECT_EQ(Generate(a.get(), 77), Generate(b.get(), 77));
  ContextPtr c = KnownContext("other seed");
  // The temporary context lives until the end of the full expression, so the raw pointer stays
  // valid while Generate uses it.
  EXPECT_NE(Generate(c.get(), 20), Generate(KnownContext("seed material").get(), 20));
}

TEST(Random, FortyFiveBytesUseThreeBlocks) {
  ContextPtr cx = KnownContext("x");
  EXPECT_EQ(cx->available, 20u);
  // The update left a full unread block of 20; 45 = 20 + 20 + 5, so 15 bytes of the third block
  // remain.
  Generate(cx.get(), 45);
  EXPECT_EQ(cx->available, 15u);
}

// The stir of an empty input for a given internal value, computed the long
// way: t = SHA-1(state + 0).
std::vector<unsigned char> NextBlock(const RNGContext* cx) {
  std::vector<unsigned char> t(20);
  SHA1_HashBuf(t.data(), cx->state, 20);
  return t;
}

TEST(Random, ContinuousTestFailureLeavesContextUnchanged) {
  ContextPtr cx = KnownContext("continuous");
  // With unread bytes left, the next request would be served without a stir and the continuous
  // test would not run.
  Generate(cx.get(), 20);  // all of the current block used
  ASSERT_EQ(cx->available, 0u);
  const std::vector<unsigned char> next = NextBlock(cx.get());
  // Planting the predicted block as the last output makes the next stir produce an equal one.
  std::memcpy(cx->output, next.data(), 20);
  RNGContext before = *cx;

  unsigned char out[8];
  EXPECT_EQ(RNG_GenerateRandomBytes(cx.get(), out, sizeof out), SEC_FAILURE);
  EXPECT_EQ(std::memcmp(cx->state, before.state, 20), 0);
  EXPECT_EQ(std::memcmp(cx->output, before.output, 20), 0);
  EXPECT_EQ(cx->available, before.available);
  // It keeps failing until different input is mixed in.
  EXPECT_EQ(RNG_GenerateRandomBytes(cx.get(), out, sizeof out), SEC_FAILURE);
  // A failed step keeps the state, so a stir without input computes the same block again; only new
  // input leads to another one.
  EXPECT_EQ(RNG_Update(cx.get(), "fresh", 5), SEC_SUCCESS);
  EXPECT_EQ(RNG_GenerateRandomBytes(cx.get(), out, sizeof out), SEC_SUCCESS);
}

TEST(Random, GlobalGeneratorAndPrivateContexts) {
  ASSERT_EQ(RNG_RNGInit(), SEC_SUCCESS);
  EXPECT_EQ(RNG_RNGInit(), SEC_SUCCESS);
  // The count covers the whole process, so it stays 1 even when an earlier test already used the
  // generator.
  EXPECT_EQ(ks::sec::hash::RngGlobalCreations(), 1);
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_EQ(RNG_GenerateGlobalRandomBytes(a, sizeof a), SEC_SUCCESS);
  ASSERT_EQ(RNG_GenerateGlobalRandomBytes(b, sizeof b), SEC_SUCCESS);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(RNG_RandomUpdate("more", 4), SEC_SUCCESS);
  EXPECT_EQ(RNG_ResetRandom(), SEC_SUCCESS);

  ContextPtr x(RNG_CreateContext()), y(RNG_CreateContext());
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  // No RNG_Init follows creation here, so the creation seeds are kept and must differ.
  EXPECT_NE(Generate(x.get(), 20), Generate(y.get(), 20));
  EXPECT_EQ(RNG_Reseed(x.get()), SEC_SUCCESS);
  RNG_DestroyContext(nullptr, PR_TRUE);
}

TEST(Random, NoiseFitsTheRoom) {
  unsigned char buf[64];
  const size_t n = RNG_GetNoise(buf, sizeof buf);
  EXPECT_GT(n, 0u);
  EXPECT_LE(n, sizeof buf);
  EXPECT_EQ(RNG_GetNoise(buf, 3), 3u);
  EXPECT_EQ(RNG_GetNoise(buf, 0), 0u);
}

TEST(Random, RandFileVariable) {
  // An empty value counts like an unset variable: the list keeps its five fixed files.
  setenv("KSRANDFILE", "", 1);
  std::vector<std::string> files = ks::sec::hash::RngSystemFiles();
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0], "/etc/passwd");
  setenv("KSRANDFILE", "/some/seed", 1);
  files = ks::sec::hash::RngSystemFiles();
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ(files[0], "/some/seed");
  unsetenv("KSRANDFILE");
  EXPECT_EQ(ks::sec::hash::RngSystemFiles().size(), 5u);
}

std::string WriteTempFile(size_t size) {
  // mkstemp fills in the X's in place, so the name must be a writable array. The caller unlinks
  // the file.
  char name[] = "/tmp/ks_rng_XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  std::string block(4096, 'r');
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(block.size(), size - done);
    EXPECT_EQ(write(fd, block.data(), n), static_cast<ssize_t>(n));
    done += n;
  }
  close(fd);
  return name;
}

// Once more than 1 MiB of file contents went in, every further file gives
// only its first 1024-byte piece.
TEST(Random, FileBytesAreCapped) {
  const std::string big = WriteTempFile(1100000), small = WriteTempFile(5000);
  RNG_FileForRNG(big.c_str());
  const unsigned long long after = ks::sec::hash::RngFileBytesMixed();
  // Earlier tests may have fed files too, so only a lower bound holds here and the checks below
  // are relative to this count.
  EXPECT_GT(after, 1048576u);
  RNG_FileForRNG(small.c_str());
  EXPECT_EQ(ks::sec::hash::RngFileBytesMixed(), after + 1024);
  RNG_FileForRNG("/no/such/file/anywhere");
  EXPECT_EQ(ks::sec::hash::RngFileBytesMixed(), after + 1024);
  unlink(big.c_str());
  unlink(small.c_str());
}

// Appends, so output that arrives in several pieces is joined; `arg` must point to a std::string.
void Collect(const unsigned char* data, size_t len, void* arg) {
  static_cast<std::string*>(arg)->append(reinterpret_cast<const char*>(data), len);
}

// The command runs without a shell, with a fixed environment and no
// standard input; a missing command is skipped and leaves no child behind.
TEST(Random, StatusCommand) {
  std::string out;
  ASSERT_TRUE(ks::sec::hash::RngReadCommandOutput("echo  hello\tworld", Collect, &out));
  EXPECT_EQ(out, "hello world\n");
  out.clear();
  ASSERT_TRUE(ks::sec::hash::RngReadCommandOutput("env", Collect, &out));
  EXPECT_EQ(out, "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/etc:/usr/etc\nSHELL=/bin/sh\nIFS= \t\n");
  out.clear();
  // A shell would expand $HOME and run id; here both reach echo as plain text.
  ASSERT_TRUE(ks::sec::hash::RngReadCommandOutput("echo $HOME;id", Collect, &out));
  EXPECT_EQ(out, "$HOME;id\n");
  EXPECT_FALSE(ks::sec::hash::RngReadCommandOutput("ks-no-such-command -ni", Collect, &out));
  EXPECT_FALSE(ks::sec::hash::RngReadCommandOutput("   ", Collect, &out));

  ks::sec::hash::RngSetStatusCommand("ks-no-such-command -ni");
  RNG_SystemInfoForRNG();
  ks::sec::hash::RngSetStatusCommand("netstat -ni");
  RNG_SystemInfoForRNG();  // whether or not this machine has netstat
  errno = 0;
  // Fails with ECHILD only when the process has no children; a running or unreaped child would
  // give 0 or its pid.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  unsigned char buf[16];
  EXPECT_EQ(RNG_GenerateGlobalRandomBytes(buf, sizeof buf), SEC_SUCCESS);
}

}  // namespace
