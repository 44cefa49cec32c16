/*
 * Checks HMAC over MD2, MD5 and SHA-1 against a vector file, OpenSSL and fixed results. The broad
 * comparisons go through one helper that creates a context, begins, feeds the data in pieces,
 * finishes and destroys. The remaining cases drive a context by hand to check the key length
 * limit, a finish refused for lack of room, a restart and a clone.
 */
#include "security/lib/hash/hmac.h"

#include <gtest/gtest.h>

#include <random>

#include "security/lib/hash/openssl_oracle.h"
#include "tests/support/vectors.h"

namespace {

using ks::testing::Bytes;
using ks::testing::ToHex;

SECOidTag TagFor(const std::string& name) {
  if (name == "MD2") return OIDTAG_MD2;
  if (name == "MD5") return OIDTAG_MD5;
  if (name == "SHA1") return OIDTAG_SHA1;
  // Records the failure and goes on. HMAC_Create refuses the unknown tag, so Mac then returns an
  // empty result.
  ADD_FAILURE() << "unknown digest " << name;
  return OIDTAG_UNKNOWN;
}

// HMAC of data with the data fed in pieces of `chunk` bytes.
Bytes Mac(SECOidTag tag, const Bytes& key, const Bytes& data, size_t chunk) {
  HMACContext* cx = HMAC_Create(tag, key.data(), static_cast<unsigned int>(key.size()));
  // A refused key or tag shows up as an empty MAC, which does not match the value the caller
  // expects.
  if (cx == nullptr) return {};
  HMAC_Begin(cx);
  // 0 means one piece: the step becomes larger than the data, so the loop runs once, or not at all
  // for empty data.
  if (chunk == 0) chunk = data.size() + 1;
  for (size_t off = 0; off < data.size(); off += chunk)
    HMAC_Update(cx, data.data() + off, static_cast<unsigned int>(std::min(chunk, data.size() - off)));
  // Room for the longest MAC, SHA-1's 20 bytes; it is cut afterwards to the length reported, 16
  // for MD2 and MD5.
  Bytes out(20);
  unsigned int len = 0;
  EXPECT_EQ(HMAC_Finish(cx, out.data(), &len, static_cast<unsigned int>(out.size())), SEC_SUCCESS);
  out.resize(len);
  HMAC_Destroy(cx);
  return out;
}

TEST(Hmac, PublishedTestValues) {
  const ks::testing::VectorFile file(std::string(KS_TESTDATA_DIR) + "/hmac.txt");
  const size_t cases = file.ForEach([](const ks::testing::VectorBlock& v) {
    const SECOidTag tag = TagFor(v.Text("Algorithm"));
    const Bytes key = v.Data("Key");
    const Bytes data = v.Data("Data");
    const std::string mac = ToHex(v.Data("Mac"));
    EXPECT_EQ(ToHex(Mac(tag, key, data, 0)), mac);
    EXPECT_EQ(ToHex(Mac(tag, key, data, 3)), mac);
  });
  // Guards against a vector file that is empty or cut short, which would otherwise pass.
  EXPECT_EQ(cases, 10u);
}

// Random keys (up to the 64-byte limit) and messages in random pieces
// against OpenSSL.
TEST(Hmac, AgreesWithOpenSsl) {
  std::mt19937 rng(42);
  for (int round = 0; round < 150; ++round) {
    // The remainder by 65 gives key lengths from 0 to 64, so both the empty key and the longest
    // accepted one can occur.
    Bytes key(rng() % 65), data(rng() % 3000);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const size_t chunk = 1 + rng() % 100;
    EXPECT_EQ(ToHex(Mac(OIDTAG_MD5, key, data, chunk)), ToHex(ks::sec::testing::OracleHmac("MD5", key, data)));
    EXPECT_EQ(ToHex(Mac(OIDTAG_SHA1, key, data, chunk)), ToHex(ks::sec::testing::OracleHmac("SHA1", key, data)));
  }
}

TEST(Hmac, KeyLengthLimitAndUnknownDigest) {
  const Bytes key65(65, 0xaa), key64(64, 0xaa);
  // 65 is the first length refused and 64, just below, the last one accepted.
  EXPECT_EQ(HMAC_Create(OIDTAG_SHA1, key65.data(), 65), nullptr);
  HMACContext* cx = HMAC_Create(OIDTAG_SHA1, key64.data(), 64);
  ASSERT_NE(cx, nullptr);
  HMAC_Destroy(cx);
  EXPECT_EQ(HMAC_Create(OIDTAG_MD4, key64.data(), 16), nullptr);
  EXPECT_EQ(HMAC_Create(OIDTAG_UNKNOWN, key64.data(), 16), nullptr);
  HMAC_Destroy(nullptr);
  // MD2 is offered too (no oracle: the digest itself is checked elsewhere).
  EXPECT_EQ(Mac(OIDTAG_MD2, key64, Bytes(10, 1), 0).size(), 16u);
}

TEST(Hmac, ShortResultCapacityFails) {
  const Bytes key(16, 0x0b);
  HMACContext* cx = HMAC_Create(OIDTAG_MD5, key.data(), 16);
  ASSERT_NE(cx, nullptr);
  HMAC_Begin(cx);
  HMAC_Update(cx, reinterpret_cast<const unsigned char*>("Hi There"), 8);
  unsigned char out[16];
  unsigned int len = 0;
  // 15 is one byte short for MD5. The second finish gives the right MAC only if this refused call
  // left the inner digest untouched.
  EXPECT_EQ(HMAC_Finish(cx, out, &len, 15), SEC_FAILURE);
  ASSERT_EQ(HMAC_Finish(cx, out, &len, 16), SEC_SUCCESS);
  EXPECT_EQ(ToHex(out, len), "9294727a3638bb1c13f48ef8158bfc9d");
  HMAC_Destroy(cx);
}

// A clone taken mid-message finishes to the same MAC; Begin restarts.
TEST(Hmac, CloneAndRestart) {
  const Bytes key = {'J', 'e', 'f', 'e'};
  const std::string text = "what do ya want for nothing?";
  HMACContext* cx = HMAC_Create(OIDTAG_SHA1, key.data(), 4);
  HMAC_Begin(cx);
  // These bytes must leave no trace: the second HMAC_Begin restarts the digest and feeds the inner
  // pad again.
  HMAC_Update(cx, reinterpret_cast<const unsigned char*>("garbage"), 7);
  HMAC_Begin(cx);
  // After the 64-byte pad these 10 bytes wait in a partial block, so the clone must copy buffered
  // input as well. Both contexts then take the other 18 bytes.
  HMAC_Update(cx, reinterpret_cast<const unsigned char*>(text.data()), 10);
  HMACContext* twin = HMAC_Clone(cx);
  ASSERT_NE(twin, nullptr);
  for (HMACContext* x : {cx, twin}) {
    HMAC_Update(x, reinterpret_cast<const unsigned char*>(text.data()) + 10, static_cast<unsigned int>(text.size() - 10));
    unsigned char out[20];
    unsigned int len = 0;
    // The twin is finished after the original, so its correct MAC also shows that finishing one
    // does not disturb the other.
    ASSERT_EQ(HMAC_Finish(x, out, &len, sizeof out), SEC_SUCCESS);
    EXPECT_EQ(ToHex(out, len), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  }
  HMAC_Destroy(twin);
  HMAC_Destroy(cx);
}

}  // namespace
