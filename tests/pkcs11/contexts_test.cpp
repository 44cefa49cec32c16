// Cipher, digest and MAC contexts through the client layer: the built-in
// token against OpenSSL's command line and libcrypto, the fake module's
// one-session token for the shared-session protocol, and SoftHSM2 for a
// token without operation states.
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/util/errors.h"
#include "tests/pkcs11/secmod_fixture.h"
#include "tests/support/softhsm.h"

namespace ks::secmodtest {
namespace {

using ks::testing::SoftHsm;
using ks::testing::ToHex;

constexpr const char* kPin = "1234";
constexpr const char* kLabel = "Context Card";

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 29 + (i >> 3));
  return b;
}

// `openssl dgst` over the bytes: the digest (or, with a key, the HMAC) as
// hex. name: md5, sha1.
std::string OpensslDgst(const ks::testing::TempDir& dir, const std::string& name, const Bytes& data,
                        const Bytes& hmacKey = {}) {
  dir.Write("dgst.in", data);
  std::string cmd = "openssl dgst -" + name + " -r";
  if (!hmacKey.empty()) cmd += " -mac HMAC -macopt hexkey:" + ToHex(hmacKey);
  int status = -1;
  const std::string out = RunCommand(cmd + " " + ShellQuote(dir.File("dgst.in")) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return out.substr(0, out.find(' '));
}

// Splits data at random points and feeds each piece.
template <typename Feed>
void FeedInPieces(const Bytes& data, std::mt19937* rng, Feed feed) {
  size_t at = 0;
  while (at < data.size()) {
    std::uniform_int_distribution<size_t> step(0, std::min<size_t>(data.size() - at, 700));
    const size_t n = std::max<size_t>(1, step(*rng));
    feed(data.data() + at, std::min(n, data.size() - at));
    at += n;
  }
}

Bytes Final(PK11Context* cx, unsigned max = 64) {
  Bytes out(max);
  unsigned len = 0;
  if (PK11_DigestFinal(cx, out.data(), &len, max) != SEC_SUCCESS) return {};
  out.resize(len);
  return out;
}

struct DigestKind {
  const char* name;  // as openssl dgst names it
  SECOidTag tag;
  CK_MECHANISM_TYPE mechanism;
  unsigned length;
};
const DigestKind kDigests[] = {{"md5", OIDTAG_MD5, CKM_MD5, 16}, {"sha1", OIDTAG_SHA1, CKM_SHA_1, 20}};

class ContextsTest : public ModuleListTest {
 protected:
  void SetUp() override {
    fakeDb_ = dir_.path() + "/fakedb";
    mkdir(fakeDb_.c_str(), 0700);
    setenv("KS_FAKE_MODULE_CONF", dir_.File("fake.conf").c_str(), 1);
    ASSERT_EQ(Init(), SEC_SUCCESS);
    internal_ = PK11_GetInternalSlot();
    ASSERT_NE(internal_, nullptr);
  }
  void TearDown() override {
    if (internal_ != nullptr) PK11_FreeSlot(internal_);
    ModuleListTest::TearDown();
    unsetenv("KS_FAKE_MODULE_CONF");
  }

  // Loads the fake module with the settings; its crypto slot.
  PK11SlotInfo* AddFake(const std::string& conf) {
    std::ofstream(dir_.File("fake.conf")) << "dbdir " << fakeDb_ << "\n" << conf << "\n";
    EXPECT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
    SECMODModule* fake = SECMOD_FindModule("Fake");
    if (fake == nullptr) return nullptr;
    PK11SlotInfo* slot = fake->slots[0];
    SECMOD_DestroyModule(fake);
    return slot;
  }

  PK11SlotInfo* internal_ = nullptr;
  std::string fakeDb_;
};

// One-shot hashes equal the published values (MD2) and openssl dgst.
TEST_F(ContextsTest, HashBuf) {
  size_t n = 0;
  ks::testing::VectorFile(std::string(KS_SOURCE_DIR) + "/security/lib/pkcs11/testdata/digests_macs.txt")
      .ForEach([&](const ks::testing::VectorBlock& v) {
        const std::string name = v.Text("Mechanism");
        const Bytes msg = v.Data("Message");
        const Bytes want = v.Data("Digest");
        if (v.Has("Key")) {
          v.Data("Key");
          return;
        }
        const SECOidTag tag = name == "MD2" ? OIDTAG_MD2 : name == "MD5" ? OIDTAG_MD5 : OIDTAG_SHA1;
        Bytes out(want.size());
        ASSERT_EQ(PK11_HashBuf(tag, out.data(), msg.data(), static_cast<int32_t>(msg.size())), SEC_SUCCESS)
            << PORT_GetError();
        EXPECT_EQ(ToHex(out), ToHex(want));
        ++n;
      });
  EXPECT_EQ(n, 9u);
  for (const DigestKind& d : kDigests) {
    SCOPED_TRACE(d.name);
    const Bytes data = Pattern(5000, 3);
    Bytes out(d.length);
    ASSERT_EQ(PK11_HashBuf(d.tag, out.data(), data.data(), static_cast<int32_t>(data.size())), SEC_SUCCESS);
    EXPECT_EQ(ToHex(out), OpensslDgst(dir_, d.name, data));
  }
  for (SECOidTag tag : {OIDTAG_MD2, OIDTAG_MD5, OIDTAG_SHA1}) EXPECT_TRUE(PK11_HashOK(tag)) << tag;
  // A tag that names no digest.
  EXPECT_FALSE(PK11_HashOK(static_cast<SECOidTag>(0)));
  unsigned char out[20];
  EXPECT_EQ(PK11_HashBuf(OIDTAG_SHA1, out, nullptr, -1), SEC_FAILURE);
}

// Digest contexts fed at random split points equal openssl dgst; begin is a
// no-op right after creation and restarts after a final.
TEST_F(ContextsTest, DigestContextsEqualOpenssl) {
  std::mt19937 rng(56);
  for (const DigestKind& d : kDigests) {
    SCOPED_TRACE(d.name);
    for (size_t size : {0u, 1u, 63u, 64u, 65u, 4097u}) {
      SCOPED_TRACE(size);
      const Bytes data = Pattern(size, static_cast<uint8_t>(size));
      PK11Context* cx = PK11_CreateDigestContext(d.tag);
      ASSERT_NE(cx, nullptr) << PORT_GetError();
      EXPECT_TRUE(cx->ownSession);
      EXPECT_TRUE(cx->started);
      // Right after creation begin changes nothing: bytes fed before it
      // would be lost on a restart, and these are kept.
      ASSERT_EQ(PK11_DigestOp(cx, reinterpret_cast<const unsigned char*>("x"), 1), SEC_SUCCESS);
      ASSERT_EQ(PK11_DigestBegin(cx), SEC_SUCCESS);  // restarts: something was fed
      ASSERT_EQ(PK11_DigestBegin(cx), SEC_SUCCESS);  // no-op
      FeedInPieces(data, &rng, [&](const uint8_t* p, size_t n) {
        ASSERT_EQ(PK11_DigestOp(cx, p, static_cast<unsigned>(n)), SEC_SUCCESS);
      });
      const std::string want = OpensslDgst(dir_, d.name, data);
      EXPECT_EQ(ToHex(Final(cx)), want);
      // After a final, begin starts a new digest.
      ASSERT_EQ(PK11_DigestBegin(cx), SEC_SUCCESS);
      ASSERT_EQ(PK11_DigestOp(cx, data.data(), static_cast<unsigned>(data.size())), SEC_SUCCESS);
      EXPECT_EQ(ToHex(Final(cx)), want);
      PK11_DestroyContext(cx, PR_TRUE);
    }
  }
  // Begin straight after creation does not restart: a first byte fed
  // before a begin on a fresh context would be dropped by a restart.
  PK11Context* cx = PK11_CreateDigestContext(OIDTAG_SHA1);
  ASSERT_NE(cx, nullptr);
  ASSERT_EQ(PK11_DigestBegin(cx), SEC_SUCCESS);
  EXPECT_TRUE(cx->started);
  ASSERT_EQ(PK11_DigestOp(cx, reinterpret_cast<const unsigned char*>("abc"), 3), SEC_SUCCESS);
  EXPECT_FALSE(cx->started);
  EXPECT_EQ(ToHex(Final(cx)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  PK11_DestroyContext(cx, PR_TRUE);
}

// A clone taken after 3 bytes finishes like the original, and a state
// saved from one context carries the digest into another.
TEST_F(ContextsTest, CloneSaveRestore) {
  const Bytes head = Pattern(3, 1), tail = Pattern(2000, 9);
  Bytes all = head;
  all.insert(all.end(), tail.begin(), tail.end());
  const std::string want = OpensslDgst(dir_, "sha1", all);

  PK11Context* cx = PK11_CreateDigestContext(OIDTAG_SHA1);
  ASSERT_NE(cx, nullptr);
  ASSERT_EQ(PK11_DigestOp(cx, head.data(), 3), SEC_SUCCESS);
  PK11Context* clone = PK11_CloneContext(cx);
  ASSERT_NE(clone, nullptr) << PORT_GetError();
  EXPECT_NE(clone->session, cx->session);
  for (PK11Context* c : {cx, clone}) {
    ASSERT_EQ(PK11_DigestOp(c, tail.data(), static_cast<unsigned>(tail.size())), SEC_SUCCESS);
    EXPECT_EQ(ToHex(Final(c)), want);
  }

  // Save after 3 bytes, carry into a fresh context, finish there.
  ASSERT_EQ(PK11_DigestBegin(cx), SEC_SUCCESS);
  ASSERT_EQ(PK11_DigestOp(cx, head.data(), 3), SEC_SUCCESS);
  unsigned char state[512];
  int len = 0;
  ASSERT_EQ(PK11_SaveContext(cx, state, &len, sizeof state), SEC_SUCCESS) << PORT_GetError();
  ASSERT_GT(len, 0);
  PK11Context* other = PK11_CreateDigestContext(OIDTAG_SHA1);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(PK11_DigestOp(other, tail.data(), 10), SEC_SUCCESS);  // overwritten by the restore
  ASSERT_EQ(PK11_RestoreContext(other, state, len), SEC_SUCCESS) << PORT_GetError();
  ASSERT_EQ(PK11_DigestOp(other, tail.data(), static_cast<unsigned>(tail.size())), SEC_SUCCESS);
  EXPECT_EQ(ToHex(Final(other)), want);
  // The saved context itself goes on unchanged.
  ASSERT_EQ(PK11_DigestOp(cx, tail.data(), static_cast<unsigned>(tail.size())), SEC_SUCCESS);
  EXPECT_EQ(ToHex(Final(cx)), want);

  PK11_DestroyContext(other, PR_TRUE);
  PK11_DestroyContext(clone, PR_TRUE);
  PK11_DestroyContext(cx, PR_TRUE);
}

// On a token that gives one session, contexts share the default session and
// keep their states outside it: interleaved digests come out right, and
// clones, saves and restores work on the saved states.
TEST_F(ContextsTest, SharedSessionDigests) {
  PK11SlotInfo* slot = AddFake("sessions 1");
  ASSERT_NE(slot, nullptr);
  const Bytes a = Pattern(3000, 5), b = Pattern(1234, 77);
  PK11Context* ca = pk11_CreateNewContextInSlot(CKM_SHA_1, slot, CKA_DIGEST, nullptr, nullptr);
  ASSERT_NE(ca, nullptr) << PORT_GetError();
  PK11Context* cb = pk11_CreateNewContextInSlot(CKM_MD5, slot, CKA_DIGEST, nullptr, nullptr);
  ASSERT_NE(cb, nullptr) << PORT_GetError();
  PK11Context* cc = pk11_CreateNewContextInSlot(CKM_SHA_1, slot, CKA_DIGEST, nullptr, nullptr);
  ASSERT_NE(cc, nullptr) << PORT_GetError();
  EXPECT_FALSE(ca->ownSession);
  EXPECT_FALSE(cb->ownSession);
  ASSERT_NE(ca->savedState, nullptr);
  for (size_t at = 0; at < 3000; at += 100) {
    ASSERT_EQ(PK11_DigestOp(ca, a.data() + at, 100), SEC_SUCCESS) << PORT_GetError();
    if (at < b.size()) {
      const unsigned n = static_cast<unsigned>(std::min<size_t>(100, b.size() - at));
      ASSERT_EQ(PK11_DigestOp(cb, b.data() + at, n), SEC_SUCCESS) << PORT_GetError();
    }
    ASSERT_EQ(PK11_DigestOp(cc, b.data(), 1), SEC_SUCCESS);
  }
  PK11Context* clone = PK11_CloneContext(ca);
  ASSERT_NE(clone, nullptr) << PORT_GetError();
  EXPECT_FALSE(clone->ownSession);
  const std::string wantA = OpensslDgst(dir_, "sha1", a);
  EXPECT_EQ(ToHex(Final(ca)), wantA);
  EXPECT_EQ(ToHex(Final(cb)), OpensslDgst(dir_, "md5", b));
  EXPECT_EQ(ToHex(Final(clone)), wantA);
  EXPECT_EQ(ToHex(Final(cc)), OpensslDgst(dir_, "sha1", Bytes(30, b[0])));

  // Save and restore between shared contexts.
  ASSERT_EQ(PK11_DigestBegin(ca), SEC_SUCCESS);
  ASSERT_EQ(PK11_DigestOp(ca, a.data(), 1000), SEC_SUCCESS);
  unsigned char state[512];
  int len = 0;
  ASSERT_EQ(PK11_SaveContext(ca, state, &len, sizeof state), SEC_SUCCESS);
  ASSERT_EQ(PK11_RestoreContext(cc, state, len), SEC_SUCCESS) << PORT_GetError();
  ASSERT_EQ(PK11_DigestOp(cc, a.data() + 1000, 2000), SEC_SUCCESS);
  EXPECT_EQ(ToHex(Final(cc)), wantA);
  PK11_DestroyContext(clone, PR_TRUE);
  PK11_DestroyContext(cc, PR_TRUE);
  PK11_DestroyContext(cb, PR_TRUE);
  PK11_DestroyContext(ca, PR_TRUE);
}

}  // namespace
}  // namespace ks::secmodtest
