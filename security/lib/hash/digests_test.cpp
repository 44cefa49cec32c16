/*
 * Checks the MD2, MD5 and SHA-1 digests through the raw hash-object table and through their typed
 * functions, against a vector file, fixed digests of "abc" and, for MD5 and SHA-1, OpenSSL. Many
 * cases pick a table row by name and then run create, begin, update, end and destroy over a
 * message cut into pieces, since the cut must not change the digest. The others look at a
 * context's life around its end: reuse, flattening and cloning, a short output capacity, the null
 * hash, and a second library start while a digest is under way.
 */
#include "security/lib/hash/digests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "security/lib/hash/hash_objects.h"
#include "security/lib/hash/internal.h"
#include "security/lib/hash/openssl_oracle.h"
#include "security/lib/hash/random.h"
#include "security/lib/util/errors.h"
#include "tests/support/vectors.h"

namespace {

using ks::testing::Bytes;
using ks::testing::ToHex;

// Returns a row of the static table, so the caller has nothing to release. An unlisted name
// throws, so a misspelt algorithm in the vector file fails the test and is not silently skipped.
const SECHashObject& ObjectFor(const std::string& name) {
  if (name == "MD2") return SECRawHashObjects[SEC_HASH_MD2];
  if (name == "MD5") return SECRawHashObjects[SEC_HASH_MD5];
  if (name == "SHA1") return SECRawHashObjects[SEC_HASH_SHA1];
  throw std::runtime_error("unknown digest " + name);
}

// Digest of `data` through a hash object, fed in pieces of `chunk` bytes
// (all at once when chunk is 0).
Bytes DigestInPieces(const SECHashObject& obj, const Bytes& data, size_t chunk) {
  void* cx = obj.create();
  obj.begin(cx);
  // One more than the size makes the loop run once for the whole message and keeps the step above
  // zero, without which the loop would not advance. 300 bytes give a chunk of 301 and one update
  // of 300; an empty message gets no update at all.
  if (chunk == 0) chunk = data.size() + 1;
  for (size_t off = 0; off < data.size(); off += chunk) {
    // The last piece is cut to what is left: 20 bytes in pieces of 7 go in as 7, 7 and 6.
    obj.update(cx, data.data() + off, static_cast<unsigned int>(std::min(chunk, data.size() - off)));
  }
  Bytes out(obj.length);
  unsigned int len = 0;
  // EXPECT is used here because gtest's ASSERT macros return without a value and so cannot stand
  // in a function that returns Bytes.
  EXPECT_EQ(obj.end(cx, out.data(), &len, static_cast<unsigned int>(out.size())), SEC_SUCCESS);
  EXPECT_EQ(len, obj.length);
  obj.destroy(cx, PR_TRUE);
  return out;
}

TEST(Digests, PublishedTestValues) {
  const ks::testing::VectorFile file(std::string(KS_TESTDATA_DIR) + "/digests.txt");
  const size_t cases = file.ForEach([](const ks::testing::VectorBlock& v) {
    const SECHashObject& obj = ObjectFor(v.Text("Algorithm"));
    const Bytes message = v.Data("Message");
    const std::string digest = ToHex(v.Data("Digest"));
    EXPECT_EQ(ToHex(DigestInPieces(obj, message, 0)), digest);
    // 7 divides neither the 16-byte MD2 block nor the 64-byte block of the other two, so pieces
    // straddle block ends: the tenth piece covers bytes 63 to 69.
    EXPECT_EQ(ToHex(DigestInPieces(obj, message, 7)), digest);
  });
  // Without the count, an empty or shortened vector file would pass with little or nothing
  // checked.
  EXPECT_EQ(cases, 18u);
}

TEST(Digests, OneShotForms) {
  // Sized for SHA-1, the longest digest here. MD2 and MD5 fill the first 16 bytes, so their checks
  // pass 16 to ToHex and ignore what an earlier call left in the rest.
  unsigned char out[20];
  ASSERT_EQ(MD2_Hash(out, "abc"), SEC_SUCCESS);
  EXPECT_EQ(ToHex(out, 16), "da853b0d3f88d99b30283a69e6ded6bb");
  ASSERT_EQ(MD5_Hash(out, "abc"), SEC_SUCCESS);
  EXPECT_EQ(ToHex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
  // The buffer form takes the length from its argument and must match the string form, which shows
  // that the string's terminating zero is not hashed.
  ASSERT_EQ(MD5_HashBuf(out, reinterpret_cast<const unsigned char*>("abc"), 3), SEC_SUCCESS);
  EXPECT_EQ(ToHex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_EQ(SHA1_Hash(out, "abc"), SEC_SUCCESS);
  EXPECT_EQ(ToHex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_EQ(SHA1_HashBuf(out, reinterpret_cast<const unsigned char*>("abc"), 3), SEC_SUCCESS);
  EXPECT_EQ(ToHex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Every piece size gives the digest of a single update.
TEST(Digests, PiecesOfEverySize) {
  // A fixed seed makes each run use the same bytes, so a failure can be repeated.
  std::mt19937 rng(7);
  Bytes data(300);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (const char* name : {"MD2", "MD5", "SHA1"}) {
    const SECHashObject& obj = ObjectFor(name);
    // The lengths sit around the padding limits of a 64-byte block. MD5 and SHA-1 append at least
    // 9 bytes, a marker and an 8-byte length: 55 + 9 = 64 still fits one block, 56 needs a second,
    // and 119 + 9 = 128 just fills two.
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 128, 300}) {
      const Bytes message(data.begin(), data.begin() + static_cast<long>(len));
      const Bytes whole = DigestInPieces(obj, message, 0);
      // Going up to 130 covers pieces longer than two 64-byte blocks, where one update can
      // complete a partly filled block and then take whole ones.
      for (size_t chunk = 1; chunk <= 130; ++chunk) {
        ASSERT_EQ(DigestInPieces(obj, message, chunk), whole) << name << " len " << len << " chunk " << chunk;
      }
    }
  }
}

// Random messages in random piece sizes against OpenSSL.
TEST(Digests, AgreeWithOpenSsl) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    Bytes data(rng() % 5000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Between 1 and 200, never 0, because DigestInPieces reads 0 as a request for a single piece.
    const size_t chunk = 1 + rng() % 200;
    // MD2 is not compared with OpenSSL; its fixed "abc" digest and the piece-size test cover it in
    // this suite.
    for (const char* name : {"MD5", "SHA1"}) {
      ASSERT_EQ(ToHex(DigestInPieces(ObjectFor(name), data, chunk)), ToHex(ks::sec::testing::OracleDigest(name, data)))
          << name << " size " << data.size() << " chunk " << chunk;
    }
  }
}

// 17 million bytes: the length field carries a bit count beyond 2^27 bytes.
TEST(Digests, LongMessageAgreesWithOpenSsl) {
  // 17,000,000 bytes are 136,000,000 bits, just over 2^27 = 134,217,728, so the top byte of the
  // length's low 32-bit word is no longer zero. A shorter message would leave that byte unchecked.
  Bytes data(17000000);
  // The product alone repeats every 256 bytes; the shifted term changes the pattern every 8192
  // bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
  // Pieces of 1,048,576 bytes make 17 updates, the last one of 222,784 bytes.
  EXPECT_EQ(ToHex(DigestInPieces(ObjectFor("SHA1"), data, 1 << 20)), ToHex(ks::sec::testing::OracleDigest("SHA1", data)));
  EXPECT_EQ(ToHex(DigestInPieces(ObjectFor("MD5"), data, 1 << 20)), ToHex(ks::sec::testing::OracleDigest("MD5", data)));
}

// The processor-accelerated SHA-1 blocks agree with the portable ones.
TEST(Digests, Sha1BlockFunctionsAgree) {
#if defined(__x86_64__) || defined(__i386__)
  // The accelerated function runs instructions that other processors lack, so calling it there
  // would end the whole test program instead of skipping one case.
  if (!ks::sec::hash::ShaExtensionsPresent()) GTEST_SKIP() << "no SHA extensions on this processor";
  std::mt19937 rng(99);
  Bytes data(64 * 97);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Both functions start from SHA-1's initial chaining words, set afresh for each count. Counts
  // above 1 also check that the chaining words carry over from block to block; 97 uses the whole
  // buffer.
  for (size_t blocks : {1, 2, 3, 97}) {
    uint32_t a[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    uint32_t b[5];
    std::memcpy(b, a, sizeof a);
    ks::sec::hash::Sha1BlocksPortable(a, data.data(), blocks);
    ks::sec::hash::Sha1BlocksShaExt(b, data.data(), blocks);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << blocks;
  }
#else
  GTEST_SKIP() << "no accelerated SHA-1 on this architecture";
#endif
}

// Pins a difference that callers must know. After SHA1_End the context is ready for a new message,
// so "abc" fed without a begin gives the plain digest of "abc". After MD5_End it is not, and
// MD5_Begin must come first.
TEST(Digests, Sha1EndStartsAgainMd5EndDoesNot) {
  SHA1Context* sha = SHA1_NewContext();
  SHA1_Begin(sha);
  SHA1_Update(sha, reinterpret_cast<const unsigned char*>("xyz"), 3);
  unsigned char out[20];
  unsigned int len = 0;
  ASSERT_EQ(SHA1_End(sha, out, &len, sizeof out), SEC_SUCCESS);
  SHA1_Update(sha, reinterpret_cast<const unsigned char*>("abc"), 3);
  ASSERT_EQ(SHA1_End(sha, out, &len, sizeof out), SEC_SUCCESS);
  EXPECT_EQ(ToHex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  SHA1_DestroyContext(sha, PR_TRUE);

  MD5Context* md5 = MD5_NewContext();
  MD5_Begin(md5);
  MD5_Update(md5, reinterpret_cast<const unsigned char*>("xyz"), 3);
  ASSERT_EQ(MD5_End(md5, out, &len, sizeof out), SEC_SUCCESS);
  MD5_Update(md5, reinterpret_cast<const unsigned char*>("abc"), 3);
  ASSERT_EQ(MD5_End(md5, out, &len, sizeof out), SEC_SUCCESS);
  // Only the difference from the digest of "abc" is checked; the value itself is left open.
  EXPECT_NE(ToHex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
  MD5_Begin(md5);
  MD5_Update(md5, reinterpret_cast<const unsigned char*>("abc"), 3);
  ASSERT_EQ(MD5_End(md5, out, &len, sizeof out), SEC_SUCCESS);
  EXPECT_EQ(ToHex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
  MD5_DestroyContext(md5, PR_TRUE);
  MD5_DestroyContext(nullptr, PR_TRUE);
}

// A context flattened halfway, brought back and finished gives the digest
// of the original; so does a clone.
template <typename Context>
void FlattenCloneCase(Context* (*newCx)(), void (*begin)(Context*), void (*update)(Context*, const unsigned char*, unsigned int),
                      SECStatus (*end)(Context*, unsigned char*, unsigned int*, unsigned int),
                      unsigned int (*flattenSize)(const Context*), SECStatus (*flatten)(const Context*, unsigned char*),
                      Context* (*resurrect)(const unsigned char*), Context* (*clone)(const Context*),
                      void (*destroy)(Context*, PRBool), unsigned int expectedSize) {
  Context* cx = newCx();
  ASSERT_NE(cx, nullptr);
  begin(cx);
  // 77 bytes leave a partial block in each digest: 64 + 13 for MD5 and SHA-1, 4 * 16 + 13 for MD2.
  // The flattened form must therefore carry the buffered bytes as well as the chaining state.
  const std::string first(77, 'q'), second = "and the rest of the message";
  update(cx, reinterpret_cast<const unsigned char*>(first.data()), static_cast<unsigned int>(first.size()));
  // The size is pinned to a number per digest, so a change to the flattened layout shows up here.
  ASSERT_EQ(flattenSize(cx), expectedSize);
  std::vector<unsigned char> flat(flattenSize(cx));
  ASSERT_EQ(flatten(cx, flat.data()), SEC_SUCCESS);
  Context* back = resurrect(flat.data());
  Context* twin = clone(cx);
  ASSERT_NE(back, nullptr);
  ASSERT_NE(twin, nullptr);
  unsigned char a[20], b[20], c[20];
  unsigned int la = 0, lb = 0, lc = 0;
  for (Context* x : {cx, back, twin})
    update(x, reinterpret_cast<const unsigned char*>(second.data()), static_cast<unsigned int>(second.size()));
  // The three results are compared with each other, not with a known digest; the other tests cover
  // correctness. 20 bytes hold the longest of them.
  end(cx, a, &la, sizeof a);
  end(back, b, &lb, sizeof b);
  end(twin, c, &lc, sizeof c);
  EXPECT_EQ(la, lb);
  EXPECT_EQ(la, lc);
  EXPECT_EQ(std::memcmp(a, b, la), 0);
  EXPECT_EQ(std::memcmp(a, c, la), 0);
  destroy(cx, PR_TRUE);
  destroy(back, PR_TRUE);
  destroy(twin, PR_TRUE);
}

TEST(Digests, FlattenResurrectAndClone) {
  FlattenCloneCase<MD2Context>(MD2_NewContext, MD2_Begin, MD2_Update, MD2_End, MD2_FlattenSize, MD2_Flatten,
                               MD2_Resurrect, MD2_CloneContext, MD2_DestroyContext, 52);
  FlattenCloneCase<MD5Context>(MD5_NewContext, MD5_Begin, MD5_Update, MD5_End, MD5_FlattenSize, MD5_Flatten,
                               MD5_Resurrect, MD5_CloneContext, MD5_DestroyContext, 88);
  FlattenCloneCase<SHA1Context>(SHA1_NewContext, SHA1_Begin, SHA1_Update, SHA1_End, SHA1_FlattenSize, SHA1_Flatten,
                                SHA1_Resurrect, SHA1_CloneContext, SHA1_DestroyContext, 352);
}

// A capacity below the digest length is refused without writing, and the
// context can still be finished.
TEST(Digests, ShortOutputCapacityIsAnError) {
  for (SECHashType type : {SEC_HASH_MD2, SEC_HASH_MD5, SEC_HASH_SHA1}) {
    const SECHashObject& obj = SECRawHashObjects[type];
    void* cx = obj.create();
    obj.begin(cx);
    obj.update(cx, reinterpret_cast<const unsigned char*>("abc"), 3);
    // One byte more than the longest digest, so that out[obj.length] exists for each type and can
    // serve as a guard byte.
    unsigned char out[21];
    std::memset(out, 0xee, sizeof out);
    // A value that no digest length matches, so the later check for 0 proves that the failing end
    // wrote the length.
    unsigned int len = 99;
    // Cleared first, so that a code left by an earlier call cannot satisfy the check below.
    PORT_SetError(0);
    EXPECT_EQ(obj.end(cx, out, &len, obj.length - 1), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SECERR_OUTPUT_LEN);
    EXPECT_EQ(len, 0u);
    for (unsigned char byte : out) ASSERT_EQ(byte, 0xee);
    // The capacity is now 21, more than any of the digests needs. The end must still write only
    // the digest's own bytes, leaving byte 16 (MD2, MD5) or byte 20 (SHA-1) at 0xee.
    ASSERT_EQ(obj.end(cx, out, &len, sizeof out), SEC_SUCCESS);
    EXPECT_EQ(len, obj.length);
    EXPECT_EQ(out[obj.length], 0xee);
    obj.destroy(cx, PR_TRUE);
  }
}

TEST(Digests, NullHashAndTable) {
  // The null hash has no context, so its operations must accept the null pointer that its create
  // returns. The end succeeds even with no output buffer and sets the length from 7 to 0.
  const SECHashObject& null = SECRawHashObjects[SEC_HASH_NULL];
  EXPECT_EQ(null.length, 0u);
  EXPECT_EQ(null.create(), nullptr);
  EXPECT_EQ(null.clone(nullptr), nullptr);
  null.begin(nullptr);
  null.update(nullptr, reinterpret_cast<const unsigned char*>("x"), 1);
  unsigned int len = 7;
  EXPECT_EQ(null.end(nullptr, nullptr, &len, 0), SEC_SUCCESS);
  EXPECT_EQ(len, 0u);
  null.destroy(nullptr, PR_TRUE);
  EXPECT_EQ(SECRawHashObjects[SEC_HASH_MD2].length, 16u);
  EXPECT_EQ(SECRawHashObjects[SEC_HASH_MD5].length, 16u);
  EXPECT_EQ(SECRawHashObjects[SEC_HASH_SHA1].length, 20u);
}

// A second start leaves what the first one set up as it was: the flag, the
// process-wide generator (not made again, still drawing), the block function
// chosen for this processor, and a digest under way across the call, which
// ends with the digest of its whole message.
TEST(Digests, SecInitIsIdempotent) {
  SEC_Init();
  ASSERT_TRUE(SEC_IsInitialized());
  // Drawing bytes first makes sure the process-wide generator exists before its creations are
  // counted.
  unsigned char before[20];
  ASSERT_EQ(RNG_GenerateGlobalRandomBytes(before, sizeof before), SEC_SUCCESS);
  const int creations = ks::sec::hash::RngGlobalCreations();
  const ks::sec::hash::Sha1BlocksFn blocks = ks::sec::hash::Sha1Blocks();
  Bytes message(200);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + 1);
  const SECHashObject& sha1 = SECRawHashObjects[SEC_HASH_SHA1];
  void* cx = sha1.create();
  ASSERT_NE(cx, nullptr);
  sha1.begin(cx);
  // 100 bytes are one 64-byte block and 36 more, so the second start falls while a partial block
  // is waiting in the context.
  sha1.update(cx, message.data(), 100);

  SEC_Init();

  EXPECT_TRUE(SEC_IsInitialized());
  EXPECT_EQ(ks::sec::hash::RngGlobalCreations(), creations);
  EXPECT_EQ(ks::sec::hash::Sha1Blocks(), blocks);
  sha1.update(cx, message.data() + 100, 100);
  Bytes digest(SHA1_LENGTH);
  unsigned int len = 0;
  EXPECT_EQ(sha1.end(cx, digest.data(), &len, SHA1_LENGTH), SEC_SUCCESS);
  sha1.destroy(cx, PR_TRUE);
  EXPECT_EQ(len, SHA1_LENGTH);
  EXPECT_EQ(ToHex(digest), ToHex(ks::sec::testing::OracleDigest("SHA1", message)));
  unsigned char after[20];
  ASSERT_EQ(RNG_GenerateGlobalRandomBytes(after, sizeof after), SEC_SUCCESS);
  // A generator set back to its earlier state would repeat the same 20 bytes; a match by chance is
  // negligible.
  EXPECT_NE(std::memcmp(before, after, sizeof before), 0);
}

}  // namespace
