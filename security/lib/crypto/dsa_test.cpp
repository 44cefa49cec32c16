/*
 * Checks DSA against a published example, against the openssl command-line tool in both
 * directions, and at the edges of its parameter, state and DER rules. Numbers come from named sets
 * in a vector file, looked up as "set.attribute". The helpers wrap the whole life of a context:
 * MakePair turns a seed into a key pair, Sign runs presign and sign with a given k, and Verify
 * reports the verdict as a bool. The state and DER tests call the library functions directly where
 * they need a failure.
 */
#include "security/lib/crypto/dsa.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/crypto/test_keys.h"
#include "security/lib/hash/digests.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "tests/support/temp_dir.h"

namespace {

using crypto_test::Bytes;
using crypto_test::Pair;
using crypto_test::Random;
using ks::testing::FromHex;
using crypto_test::ItemBytes;
using crypto_test::StripZeros;

// The named sets of testdata/dsa.txt, read once.
const ks::testing::VectorFile& Vectors() {
  // Built on first use and never deleted, so all tests share one instance and no destructor runs
  // at exit.
  static const auto* file = new ks::testing::VectorFile(std::string(KS_TESTDATA_DIR) + "/dsa.txt");
  return *file;
}

const ks::testing::VectorBlock* Set(const std::string& name) { return Vectors().Find("Set", name); }

// A number of a set: "fips.p" is attribute P of the set "fips".
Bytes V(const std::string& name) {
  // Without a dot, substr takes the whole name and the check below returns no bytes before dot is
  // used as an index. Only the first letter of the attribute is raised: "fips.digest" reads
  // Digest.
  const size_t dot = name.find('.');
  const ks::testing::VectorBlock* set = Set(name.substr(0, dot));
  if (set == nullptr || dot == std::string::npos) return {};
  std::string attribute = name.substr(dot + 1);
  attribute[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(attribute[0])));
  return set->Data(attribute);
}

// The items borrow the vectors' memory, so p, q and g must outlive the returned parameters.
SECKEYPQGParams Params(const Bytes& p, const Bytes& q, const Bytes& g) {
  SECKEYPQGParams params{};
  params.prime = {0, const_cast<uint8_t*>(p.data()), static_cast<unsigned>(p.size())};
  params.subPrime = {0, const_cast<uint8_t*>(q.data()), static_cast<unsigned>(q.size())};
  params.base = {0, const_cast<uint8_t*>(g.data()), static_cast<unsigned>(g.size())};
  return params;
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper; the
// calling test goes on with whatever pair holds.
void MakePair(const std::string& set, const Bytes& seed, Pair* pair) {
  Bytes p = V(set + ".p"), q = V(set + ".q"), g = V(set + ".g");
  SECKEYPQGParams params = Params(p, q, g);
  DSAKeyGenContext* cx = DSA_CreateKeyGenContext(&params);
  ASSERT_NE(cx, nullptr);
  ASSERT_EQ(DSA_KeyGen(cx, &pair->pub, &pair->priv, seed.data()), SEC_SUCCESS);
  DSA_DestroyKeyGenContext(cx);
}

Bytes Sign(SECKEYLowPrivateKey* key, const Bytes& k, const Bytes& digest) {
  DSASignContext* cx = DSA_CreateSignContext(key);
  // EXPECT with an explicit return stands in for ASSERT, which cannot be used in a function that
  // returns a value.
  EXPECT_NE(cx, nullptr);
  if (cx == nullptr) return {};
  EXPECT_EQ(DSA_Presign(cx, k.data()), SEC_SUCCESS);
  Bytes sig(40);
  unsigned int len = 0;
  EXPECT_EQ(DSA_Sign(cx, sig.data(), &len, 40, digest.data(), 20), SEC_SUCCESS);
  EXPECT_EQ(len, 40u);
  DSA_DestroySignContext(cx, PR_TRUE);
  return sig;
}

bool Verify(SECKEYLowPublicKey* key, const Bytes& sig, const Bytes& digest) {
  DSAVerifyContext* cx = DSA_CreateVerifyContext(key);
  EXPECT_NE(cx, nullptr);
  if (cx == nullptr) return false;
  bool ok = DSA_Verify(cx, sig.data(), static_cast<unsigned>(sig.size()), digest.data(),
                       static_cast<unsigned>(digest.size())) == SEC_SUCCESS;
  DSA_DestroyVerifyContext(cx, PR_TRUE);
  return ok;
}

TEST(DsaTest, Fips186Example) {
  Pair pair;
  MakePair("fips", V("fips.x"), &pair);
  // The key stores x and y in signed form, which may start with a 00 that the vector file lacks.
  // The subprime is compared unstripped, as it is copied from the parameters byte for byte.
  EXPECT_EQ(StripZeros(ItemBytes(pair.pub->u.dsa.publicValue)), V("fips.y"));
  EXPECT_EQ(StripZeros(ItemBytes(pair.priv->u.dsa.privateValue)), V("fips.x"));
  EXPECT_EQ(ItemBytes(pair.priv->u.dsa.params.subPrime), V("fips.q"));
  EXPECT_EQ(pair.pub->u.dsa.params.arena, nullptr);
  Bytes expected = V("fips.r");
  Bytes s = V("fips.s");
  expected.insert(expected.end(), s.begin(), s.end());
  Bytes sig = Sign(pair.priv, V("fips.k"), V("fips.digest"));
  EXPECT_EQ(sig, expected);
  EXPECT_TRUE(Verify(pair.pub, sig, V("fips.digest")));
  Bytes other = V("fips.digest");
  // One changed bit in the last byte of the digest must be enough to fail verification.
  other[19] ^= 1;
  EXPECT_FALSE(Verify(pair.pub, sig, other));
  // A signature whose r equals q is refused; so is one with r = 0.
  Bytes bad = sig;
  Bytes q = V("fips.q");
  std::copy(q.begin(), q.end(), bad.begin());
  EXPECT_FALSE(Verify(pair.pub, bad, V("fips.digest")));
  // Only the first 20 bytes are cleared, so s stays valid and the refusal comes from r alone.
  std::fill(bad.begin(), bad.begin() + 20, 0);
  EXPECT_FALSE(Verify(pair.pub, bad, V("fips.digest")));
  // Every number of the published example has been checked.
  ASSERT_NE(Set("fips"), nullptr);
  // Comes last, after MakePair and the lines above have read their numbers; a number added to the
  // set but not used by a test would show up here.
  EXPECT_TRUE(Set("fips")->Unread().empty());
}

TEST(DsaTest, SignaturesInteroperateWithThePeer) {
  ks::testing::TempDir dir;
  Pair pair;
  MakePair("p1024", Random(20, 1), &pair);
  oracle::FfcKey key{V("p1024.p"), V("p1024.q"), V("p1024.g"), StripZeros(ItemBytes(pair.pub->u.dsa.publicValue)),
                     StripZeros(ItemBytes(pair.priv->u.dsa.privateValue))};
  oracle::WriteFfcPem("DSA", key, dir.File("priv.pem"), dir.File("pub.pem"));
  Bytes data = Random(300, 2);
  dir.Write("data", data);
  // The digest is made here because DSA_Sign takes a finished one, while the tool hashes the data
  // file itself with SHA-1.
  Bytes digest(20);
  SHA1_HashBuf(digest.data(), data.data(), static_cast<unsigned>(data.size()));

  // Ours, DER-encoded, verifies with the tool.
  Bytes raw = Sign(pair.priv, Random(20, 3), digest);
  SECItem rawItem{0, raw.data(), 40}, der{0, nullptr, 0};
  ASSERT_EQ(DSAU_EncodeDerSig(&der, &rawItem), SEC_SUCCESS);
  dir.Write("sig", ItemBytes(der));
  // PR_FALSE frees just the bytes, as the item is on the stack. The decoded item further down is
  // on the heap and is freed whole with PR_TRUE.
  SECITEM_FreeItem(&der, PR_FALSE);
  int status = 0;
  std::string out = oracle::Run("openssl dgst -sha1 -verify " + dir.File("pub.pem") + " -signature " +
                                    dir.File("sig") + " " + dir.File("data") + " 2>&1",
                                &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

  // The tool's verifies with ours.
  out = oracle::Run("openssl dgst -sha1 -sign " + dir.File("priv.pem") + " -out " + dir.File("sig2") + " " +
                        dir.File("data") + " 2>&1",
                    &status);
  ASSERT_EQ(status, 0) << out;
  Bytes theirs = dir.Read("sig2");
  SECItem theirItem{0, theirs.data(), static_cast<unsigned>(theirs.size())};
  SECItem* decoded = DSAU_DecodeDerSig(&theirItem);
  ASSERT_NE(decoded, nullptr);
  EXPECT_TRUE(Verify(pair.pub, ItemBytes(*decoded), digest));
  SECITEM_FreeItem(decoded, PR_TRUE);
}

TEST(DsaTest, ParameterLimits) {
  // p of 255 and 2049 bits or q of 159 and 161 bits are refused; 256 and
  // 2048 bits are accepted.
  auto bits = [](int n) {
    // Gives an odd number of exactly n bits. For 255 that is 32 bytes starting with 1 << 6 = 0x40,
    // for 256 it is 32 bytes starting with 0x80, and for 2049 it is 257 bytes starting with 0x01.
    Bytes b((n + 7) / 8, 0);
    b[0] = static_cast<uint8_t>(1u << ((n - 1) % 8));
    b.back() |= 1;
    return b;
  };
  // Well below every p in the table, so the g < p rule cannot be what refuses a case.
  Bytes g = {2};
  struct Case {
    int pBits, qBits;
    bool ok;
  } cases[] = {{256, 160, true}, {2048, 160, true}, {255, 160, false}, {2049, 160, false},
               {512, 159, false}, {512, 161, false}};
  for (const auto& c : cases) {
    Bytes p = bits(c.pBits), q = bits(c.qBits);
    SECKEYPQGParams params = Params(p, q, g);
    DSAKeyGenContext* cx = DSA_CreateKeyGenContext(&params);
    EXPECT_EQ(cx != nullptr, c.ok) << c.pBits << "/" << c.qBits;
    // Also runs for the refused cases, as destroying a null context does nothing.
    DSA_DestroyKeyGenContext(cx);
  }
  Bytes p = bits(512), q = bits(160);
  SECKEYPQGParams params = Params(p, q, p);  // g = p
  EXPECT_EQ(DSA_CreateKeyGenContext(&params), nullptr);
}

TEST(DsaTest, PresignAndSignStates) {
  Pair pair;
  MakePair("fips", V("fips.x"), &pair);
  DSASignContext* cx = DSA_CreateSignContext(pair.priv);
  ASSERT_NE(cx, nullptr);
  Bytes digest = V("fips.digest"), sig(40);
  unsigned int len = 0;
  // No presign: refused.
  EXPECT_EQ(DSA_Sign(cx, sig.data(), &len, 40, digest.data(), 20), SEC_FAILURE);
  // k = q: refused without an error code; k above q is reduced.
  PORT_SetError(0);
  EXPECT_EQ(DSA_Presign(cx, V("fips.q").data()), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), 0);
  // Zero has no inverse modulo q, so unlike the case before it this one asks for new random bytes.
  Bytes zero(20, 0);
  EXPECT_EQ(DSA_Presign(cx, zero.data()), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_NEED_RANDOM);
  Bytes high(20, 0xff);
  ASSERT_EQ(DSA_Presign(cx, high.data()), SEC_SUCCESS);
  // The two refused calls, one with too little room and one with a short digest, leave the presign
  // in place; the correct call after them succeeds without a new one.
  EXPECT_EQ(DSA_Sign(cx, sig.data(), &len, 39, digest.data(), 20), SEC_FAILURE);
  EXPECT_EQ(DSA_Sign(cx, sig.data(), &len, 40, digest.data(), 19), SEC_FAILURE);
  ASSERT_EQ(DSA_Sign(cx, sig.data(), &len, 40, digest.data(), 20), SEC_SUCCESS);
  EXPECT_TRUE(Verify(pair.pub, sig, digest));
  // The presign is consumed.
  EXPECT_EQ(DSA_Sign(cx, sig.data(), &len, 40, digest.data(), 20), SEC_FAILURE);
  DSA_DestroySignContext(cx, PR_TRUE);
  // A private value not below q is refused.
  SECItem saved = pair.priv->u.dsa.privateValue;
  Bytes q = V("fips.q");
  pair.priv->u.dsa.privateValue = {0, q.data(), static_cast<unsigned>(q.size())};
  EXPECT_EQ(DSA_CreateSignContext(pair.priv), nullptr);
  pair.priv->u.dsa.privateValue = saved;
}

TEST(DsaTest, DerSignatureForms) {
  // r with its top bit set gains a 00 in its INTEGER; s is small.
  Bytes raw(40, 0);
  raw[0] = 0x80;
  raw[39] = 0x05;
  SECItem rawItem{0, raw.data(), 40}, der{0, nullptr, 0};
  ASSERT_EQ(DSAU_EncodeDerSig(&der, &rawItem), SEC_SUCCESS);
  Bytes enc = ItemBytes(der);
  SECITEM_FreeItem(&der, PR_FALSE);
  // The checks below read up to index 4. The layout is 30, length, 02, 21, 00, then the 20 bytes
  // of r from 0x80 on, and finally 02 01 05 for s.
  ASSERT_GE(enc.size(), 6u);
  EXPECT_EQ(enc[2], 0x02);
  EXPECT_EQ(enc[3], 21);
  EXPECT_EQ(enc[4], 0x00);
  EXPECT_EQ(Bytes(enc.end() - 3, enc.end()), (Bytes{0x02, 0x01, 0x05}));
  SECItem encItem{0, enc.data(), static_cast<unsigned>(enc.size())};
  SECItem* back = DSAU_DecodeDerSig(&encItem);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ItemBytes(*back), raw);
  SECITEM_FreeItem(back, PR_TRUE);

  // The first two cases both carry an r of 21 bytes and differ in its first byte: 00 is stripped
  // and leaves 20, while 01 counts and makes the number too long. In the truncated case the header
  // promises 6 bytes and 5 follow; in the last one an extra OCTET STRING sits after s but inside
  // the sequence.
  struct Case {
    const char* what;
    const char* der;
    bool ok;
  } cases[] = {
      {"21 bytes with a leading 00", "302d 0215 00ff0102030405060708090a0b0c0d0e0f10111213 0214 0102030405060708090a0b0c0d0e0f1011121314", true},
      {"21 significant bytes", "302d 0215 01ff0102030405060708090a0b0c0d0e0f10111213 0214 0102030405060708090a0b0c0d0e0f1011121314", false},
      {"a negative r", "3006 0201 80 0201 01", false},
      {"not a sequence", "3106 0201 01 0201 01", false},
      {"truncated", "3006 0201 01 0201", false},
      {"trailing garbage inside", "3009 0201 01 0201 01 0401 00", false},
  };
  for (const auto& c : cases) {
    Bytes d = FromHex(c.der);
    SECItem item{0, d.data(), static_cast<unsigned>(d.size())};
    SECItem* got = DSAU_DecodeDerSig(&item);
    EXPECT_EQ(got != nullptr, c.ok) << c.what;
    if (got) SECITEM_FreeItem(got, PR_TRUE);
  }
}

}  // namespace
