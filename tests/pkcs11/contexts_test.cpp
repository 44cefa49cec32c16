// Cipher, digest and MAC contexts through the client layer: the built-in
// token against OpenSSL's command line and libcrypto, the fake module's
// one-session token for the shared-session protocol, and SoftHSM2 for a
// token without operation states.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "tests/pkcs11/child_run.h"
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

// Splits data at random points (multiples of unit) and feeds each piece.
template <typename Feed>
void FeedInPieces(const Bytes& data, std::mt19937* rng, Feed feed, size_t unit = 1) {
  size_t at = 0;
  while (at < data.size()) {
    std::uniform_int_distribution<size_t> step(0, std::min<size_t>(data.size() - at, 700) / unit);
    const size_t n = std::max<size_t>(1, step(*rng)) * unit;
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

// A DES key value every implementation takes: odd parity.
Bytes DesValue(size_t n, uint8_t seed) {
  Bytes b = Pattern(n, seed);
  for (uint8_t& c : b) {
    c &= 0xfe;
    if (__builtin_popcount(c) % 2 == 0) c |= 1;
  }
  return b;
}

struct CipherKind {
  const char* name;  // as OpenSSL names it
  CK_MECHANISM_TYPE mechanism;
  size_t keyLen;
};
const CipherKind kCiphers[] = {
    {"rc4", CKM_RC4, 16}, {"des-cbc", CKM_DES_CBC, 8}, {"des-ede3-cbc", CKM_DES3_CBC, 24}};

// Runs data through a cipher context in random pieces and its final.
// Block ciphers without padding take whole blocks in each call.
Bytes RunCipher(PK11Context* cx, const Bytes& data, std::mt19937* rng) {
  const size_t unit = static_cast<size_t>(std::max(1, PK11_GetBlockSize(cx->type, nullptr)));
  Bytes out;
  bool ok = true;
  FeedInPieces(data, rng, [&](const uint8_t* p, size_t n) {
    Bytes piece(n + 16);
    int len = 0;
    if (PK11_CipherOp(cx, piece.data(), &len, static_cast<int>(piece.size()), p, static_cast<int>(n)) !=
        SEC_SUCCESS) {
      ADD_FAILURE() << "PK11_CipherOp: " << PORT_GetError();
      ok = false;
      return;
    }
    out.insert(out.end(), piece.begin(), piece.begin() + len);
  }, unit);
  Bytes last(16);
  unsigned len = 0;
  if (!ok) return {};
  if (PK11_DigestFinal(cx, last.data(), &len, static_cast<unsigned>(last.size())) != SEC_SUCCESS) {
    ADD_FAILURE() << "PK11_DigestFinal: " << PORT_GetError();
    return {};
  }
  out.insert(out.end(), last.begin(), last.begin() + len);
  return out;
}

struct SecItemHold {
  explicit SecItemHold(SECItem* i) : item(i) {}
  ~SecItemHold() {
    if (item != nullptr) SECITEM_FreeItem(item, PR_TRUE);
  }
  SECItem* item;
};

// Each cipher the slot does: contexts encrypt as OpenSSL does over random
// split points, and decrypt back.
void CiphersEqualOpenssl(PK11SlotInfo* slot, int expectTried) {
  std::mt19937 rng(7);
  int tried = 0;
  for (const CipherKind& c : kCiphers) {
    if (!PK11_DoesMechanism(slot, c.mechanism)) continue;
    SCOPED_TRACE(c.name);
    ++tried;
    Bytes value = c.mechanism == CKM_RC4 ? Pattern(c.keyLen, 0x21) : DesValue(c.keyLen, 0x21);
    SECItem keyItem{0, value.data(), static_cast<unsigned>(value.size())};
    const Bytes iv = c.mechanism == CKM_RC4 ? Bytes{} : Pattern(8, 0x44);
    SECItem ivItem{0, const_cast<uint8_t*>(iv.data()), static_cast<unsigned>(iv.size())};
    SecItemHold param(PK11_ParamFromIV(c.mechanism, iv.empty() ? nullptr : &ivItem));
    ASSERT_NE(param.item, nullptr);
    for (size_t size : {8u, 64u, 1024u, 4000u}) {
      SCOPED_TRACE(size);
      const Bytes data = Pattern(size, static_cast<uint8_t>(size * 3));
      const Bytes want = oracle::Cipher(c.name, value, iv, data, true);
      PK11SymKey* key = PK11_ImportSymKey(slot, c.mechanism, 0, CKA_ENCRYPT, &keyItem, nullptr);
      ASSERT_NE(key, nullptr) << PORT_GetError();
      PK11Context* enc = PK11_CreateContextBySymKey(c.mechanism, CKA_ENCRYPT, key, param.item);
      PK11_FreeSymKey(key);  // the context holds its own reference
      ASSERT_NE(enc, nullptr) << PORT_GetError();
      EXPECT_EQ(enc->slot, slot);
      EXPECT_EQ(ToHex(RunCipher(enc, data, &rng)), ToHex(want));
      PK11_DestroyContext(enc, PR_TRUE);

      PK11Context* dec =
          PK11_CreateContextByRawKey(slot, c.mechanism, 0, CKA_DECRYPT, &keyItem, param.item, nullptr);
      ASSERT_NE(dec, nullptr) << PORT_GetError();
      EXPECT_EQ(ToHex(RunCipher(dec, want, &rng)), ToHex(data));
      PK11_DestroyContext(dec, PR_TRUE);
    }
  }
  EXPECT_EQ(tried, expectTried);
}

// HMAC contexts equal openssl dgst -hmac; a verification context takes the
// right MAC and refuses one with a changed byte.
void MacsEqualOpenssl(PK11SlotInfo* slot, const ks::testing::TempDir& dir) {
  struct Mac {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
  } macs[] = {{"md5", CKM_MD5_HMAC}, {"sha1", CKM_SHA_1_HMAC}};
  std::mt19937 rng(11);
  for (const Mac& m : macs) {
    SCOPED_TRACE(m.name);
    Bytes value = Pattern(20, 0x0b);
    SECItem keyItem{0, value.data(), static_cast<unsigned>(value.size())};
    const Bytes data = Pattern(3333, 0x61);
    const std::string want = OpensslDgst(dir, m.name, data, value);
    PK11Context* sign = PK11_CreateContextByRawKey(slot, m.mechanism, 0, CKA_SIGN, &keyItem, nullptr, nullptr);
    ASSERT_NE(sign, nullptr) << PORT_GetError();
    FeedInPieces(data, &rng, [&](const uint8_t* p, size_t n) {
      ASSERT_EQ(PK11_DigestOp(sign, p, static_cast<unsigned>(n)), SEC_SUCCESS);
    });
    const Bytes mac = Final(sign);
    EXPECT_EQ(ToHex(mac), want);
    PK11_DestroyContext(sign, PR_TRUE);

    struct Check {
      const char* what;
      int changeAt;  // -1: none
      bool ok;
    } checks[] = {{"right MAC", -1, true}, {"first byte changed", 0, false}, {"last byte changed", -2, false}};
    for (const Check& k : checks) {
      SCOPED_TRACE(k.what);
      PK11Context* verify =
          PK11_CreateContextByRawKey(slot, m.mechanism, 0, CKA_VERIFY, &keyItem, nullptr, nullptr);
      ASSERT_NE(verify, nullptr) << PORT_GetError();
      ASSERT_EQ(PK11_DigestOp(verify, data.data(), static_cast<unsigned>(data.size())), SEC_SUCCESS);
      Bytes check = mac;
      if (k.changeAt == 0) check[0] ^= 1;
      if (k.changeAt == -2) check.back() ^= 0x80;
      PORT_SetError(0);
      EXPECT_EQ(PK11_DigestFinal(verify, check.data(), nullptr, static_cast<unsigned>(check.size())),
                k.ok ? SEC_SUCCESS : SEC_FAILURE);
      if (!k.ok) {
        EXPECT_EQ(PORT_GetError(), PK11_MapError(CKR_SIGNATURE_INVALID));
      }
      PK11_DestroyContext(verify, PR_TRUE);
    }
  }
}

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

// Contexts give their sessions back to the slot, which keeps a few for the
// next contexts: a session comes back with no operation in it whatever the
// context left running, the slot keeps at most kPK11FreeSessions, and a
// logout closes the kept ones and those of contexts alive across it.
TEST_F(ContextsTest, SessionsAreKeptForTheNextContexts) {
  auto openSessions = [&]() {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(internal_->cryptoki->C_GetTokenInfo(internal_->slotID, &info), CKR_OK);
    return static_cast<int>(info.ulSessionCount);
  };
  auto kept = [&]() {
    PR_Lock(internal_->freeLock);
    const int n = internal_->freeCount;
    PR_Unlock(internal_->freeLock);
    return n;
  };
  auto sha1 = [&]() { return pk11_CreateNewContextInSlot(CKM_SHA_1, internal_, CKA_DIGEST, nullptr, nullptr); };
  const Bytes head = Pattern(70, 3), tail = Pattern(1000, 5);
  Bytes all = head;
  all.insert(all.end(), tail.begin(), tail.end());
  const std::string want = OpensslDgst(dir_, "sha1", all);
  const std::string wantTail = OpensslDgst(dir_, "sha1", tail);

  // A digest dropped half-way: the next context takes its session and
  // starts afresh.
  PK11Context* a = sha1();
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->ownSession);
  ASSERT_EQ(PK11_DigestOp(a, head.data(), static_cast<unsigned>(head.size())), SEC_SUCCESS);
  const CK_SESSION_HANDLE first = a->session;
  PK11_DestroyContext(a, PR_TRUE);
  PK11Context* b = sha1();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->session, first);
  ASSERT_EQ(PK11_DigestOp(b, tail.data(), static_cast<unsigned>(tail.size())), SEC_SUCCESS);
  EXPECT_EQ(ToHex(Final(b)), wantTail);
  PK11_DestroyContext(b, PR_TRUE);

  // A cipher dropped in mid-stream: the next cipher on its session starts
  // from the IV again (an operation left running would refuse the start).
  const Bytes key = DesValue(8, 4), iv = Pattern(8, 6), block = Pattern(16, 8);
  SECItem keyItem{0, const_cast<unsigned char*>(key.data()), 8};
  SECItem ivItem{0, const_cast<unsigned char*>(iv.data()), 8};
  SECItem* param = PK11_ParamFromIV(CKM_DES_CBC, &ivItem);
  ASSERT_NE(param, nullptr);
  Bytes out[2];
  for (Bytes& o : out) {
    PK11Context* cx = PK11_CreateContextByRawKey(internal_, CKM_DES_CBC, 0, CKA_ENCRYPT, &keyItem, param, nullptr);
    ASSERT_NE(cx, nullptr) << PORT_GetError();
    o.assign(16, 0);
    int len = 0;
    ASSERT_EQ(PK11_CipherOp(cx, o.data(), &len, 16, block.data(), 16), SEC_SUCCESS);
    EXPECT_EQ(len, 16);
    PK11_DestroyContext(cx, PR_TRUE);
  }
  SECITEM_FreeItem(param, PR_TRUE);
  EXPECT_EQ(out[0], out[1]);

  // At most kPK11FreeSessions are kept: the others close.
  std::vector<PK11Context*> many;
  for (int i = 0; i < kPK11FreeSessions + 4; ++i) {
    many.push_back(sha1());
    ASSERT_NE(many.back(), nullptr);
  }
  const int busy = openSessions();
  for (PK11Context* cx : many) PK11_DestroyContext(cx, PR_TRUE);
  EXPECT_EQ(kept(), kPK11FreeSessions);
  EXPECT_EQ(openSessions(), busy - 4);

  // A logout closes the kept sessions, and the session of a context alive
  // across it when that context goes; a clone made after it works.
  PK11Context* across = sha1();
  ASSERT_NE(across, nullptr);
  ASSERT_EQ(PK11_DigestOp(across, head.data(), static_cast<unsigned>(head.size())), SEC_SUCCESS);
  const int beforeLogout = openSessions();
  PK11_Logout(internal_);
  EXPECT_EQ(kept(), 0);
  EXPECT_EQ(openSessions(), beforeLogout - (kPK11FreeSessions - 1));
  PK11Context* clone = PK11_CloneContext(across);
  ASSERT_NE(clone, nullptr) << PORT_GetError();
  for (PK11Context* c : {across, clone}) {
    ASSERT_EQ(PK11_DigestOp(c, tail.data(), static_cast<unsigned>(tail.size())), SEC_SUCCESS);
    EXPECT_EQ(ToHex(Final(c)), want);
  }
  PK11_DestroyContext(across, PR_TRUE);
  EXPECT_EQ(kept(), 0);
  PK11_DestroyContext(clone, PR_TRUE);
  EXPECT_EQ(kept(), 1);
  EXPECT_EQ(openSessions(), beforeLogout - (kPK11FreeSessions - 1));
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

TEST_F(ContextsTest, CiphersEqualOpenssl) { CiphersEqualOpenssl(internal_, 3); }
TEST_F(ContextsTest, MacsEqualOpenssl) { MacsEqualOpenssl(internal_, dir_); }

// A key on a token without the mechanism is moved to one that has it; the
// context runs there.
TEST_F(ContextsTest, KeyMovedToATokenWithTheMechanism) {
  PK11SlotInfo* fake = AddFake("hide 122");
  ASSERT_NE(fake, nullptr);
  ASSERT_FALSE(PK11_DoesMechanism(fake, CKM_DES_CBC));
  Bytes value = DesValue(8, 0x5c);
  SECItem keyItem{0, value.data(), 8};
  PK11SymKey* key = PK11_ImportSymKey(fake, CKM_DES_ECB, 0, CKA_ENCRYPT, &keyItem, nullptr);
  ASSERT_NE(key, nullptr) << PORT_GetError();
  key->type = CKM_DES_CBC;
  const Bytes iv = Pattern(8, 1), data = Pattern(48, 2);
  SECItem ivItem{0, const_cast<uint8_t*>(iv.data()), 8};
  SecItemHold param(PK11_ParamFromIV(CKM_DES_CBC, &ivItem));
  PK11Context* cx = PK11_CreateContextBySymKey(CKM_DES_CBC, CKA_ENCRYPT, key, param.item);
  ASSERT_NE(cx, nullptr) << PORT_GetError();
  EXPECT_NE(cx->slot, fake);
  EXPECT_TRUE(PK11_DoesMechanism(cx->slot, CKM_DES_CBC));
  std::mt19937 rng(3);
  EXPECT_EQ(ToHex(RunCipher(cx, data, &rng)), ToHex(oracle::Cipher("des-cbc", value, iv, data, true)));
  PK11_DestroyContext(cx, PR_TRUE);
  PK11_FreeSymKey(key);
}

// SoftHSM2 with the legacy provider: its ciphers, MACs and digests through
// contexts. It keeps no operation states: clone and save fail with the
// token's reason and leave the context usable.
char* CardPin(PK11SlotInfo*, PRBool retry, void*) {
  if (retry) return nullptr;
  char* pin = static_cast<char*>(PORT_Alloc(std::strlen(kPin) + 1));
  std::strcpy(pin, kPin);
  return pin;
}

class SoftHsmContextsTest : public ContextsTest {
 protected:
  void SetUp() override {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 (softhsm2-util, libsofthsm2.so) is not installed";
    oracle::LoadLegacyProvider();  // whatever read libcrypto's configuration first
    hsm_ = std::make_unique<SoftHsm>();
    ASSERT_TRUE(hsm_->InitToken(kLabel, kPin, "5678"));
    ContextsTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(LoadSoftHsmToken(kLabel, CardPin, &card_));
  }
  void TearDown() override {
    ReleaseSoftHsmToken(&card_);
    ContextsTest::TearDown();
    hsm_.reset();
  }
  std::unique_ptr<SoftHsm> hsm_;
  PK11SlotInfo* card_ = nullptr;
};

TEST_F(SoftHsmContextsTest, CiphersEqualOpenssl) { CiphersEqualOpenssl(card_, 2); }
TEST_F(SoftHsmContextsTest, MacsEqualOpenssl) { MacsEqualOpenssl(card_, dir_); }

TEST_F(SoftHsmContextsTest, NoOperationStates) {
  const Bytes head = Pattern(3, 1), tail = Pattern(500, 2);
  Bytes all = head;
  all.insert(all.end(), tail.begin(), tail.end());
  PK11Context* cx = pk11_CreateNewContextInSlot(CKM_SHA_1, card_, CKA_DIGEST, nullptr, nullptr);
  ASSERT_NE(cx, nullptr) << PORT_GetError();
  EXPECT_TRUE(cx->ownSession);
  ASSERT_EQ(PK11_DigestOp(cx, head.data(), 3), SEC_SUCCESS);
  PORT_SetError(0);
  EXPECT_EQ(PK11_CloneContext(cx), nullptr);
  EXPECT_EQ(PORT_GetError(), PK11_MapError(CKR_FUNCTION_NOT_SUPPORTED));
  unsigned char state[512];
  std::memset(state, 0xee, sizeof state);
  int len = -7;
  PORT_SetError(0);
  EXPECT_EQ(PK11_SaveContext(cx, state, &len, sizeof state), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), PK11_MapError(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(len, -7);
  EXPECT_EQ(state[0], 0xee);
  ASSERT_EQ(PK11_DigestOp(cx, tail.data(), static_cast<unsigned>(tail.size())), SEC_SUCCESS);
  EXPECT_EQ(ToHex(Final(cx)), OpensslDgst(dir_, "sha1", all));
  PK11_DestroyContext(cx, PR_TRUE);
}

// The SoftHSM2 context tests pass in a process whose libcrypto read a
// configuration without the legacy provider before any test ran
// (child_run.h): whatever order the tests run in.
TEST(LibcryptoFirst, SoftHsmContextTestsPass) {
  if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 (softhsm2-util, libsofthsm2.so) is not installed";
  ExpectPassAfterLibcryptoFirst("SoftHsmContextsTest.*", {"SoftHsmContextsTest."});
}

}  // namespace
}  // namespace ks::secmodtest

namespace ks::secmodtest {
namespace {

// The self-check at module load (the fake module's crypto slot needs no
// login): a token whose DES output differs from ours is disabled with
// reason 3 and leaves the lists; the user can enable it again. A token that
// lists no DES is not held to it.
TEST_F(ContextsTest, SelfCheckAtLoad) {
  struct Case {
    const char* conf;
    bool passes;
  } cases[] = {
      {"", true},
      {"des corrupt", false},
      {"des corrupt\nhide 121\nhide 122", true},
      {"decrypt corrupt", true},  // the check encrypts only
      {"version 2.0", true},      // not thread-safe: calls under the slot monitor
      {"version 2.0\ndes corrupt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    std::ofstream(dir_.File("fake.conf")) << "dbdir " << fakeDb_ << "\n" << c.conf << "\n";
    ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0x10 | 0x8, 0), SEC_SUCCESS);
    SECMODModule* fake = SECMOD_FindModule("Fake");
    ASSERT_NE(fake, nullptr);
    PK11SlotInfo* slot = fake->slots[0];
    ASSERT_FALSE(slot->loginRequired);
    EXPECT_EQ(PK11_IsDisabled(slot) == 0, c.passes);
    EXPECT_EQ(PK11_GetDisabledReason(slot), c.passes ? PK11_DIS_NONE : PK11_DIS_TOKEN_VERIFY_FAILED);
    EXPECT_EQ(InList(CKM_DES_CBC, slot), c.passes ? 1 : 0);
    EXPECT_EQ(InList(CKM_RC4, slot), c.passes ? 1 : 0);
    EXPECT_EQ(slot->needsSelfCheck == 0, c.passes);
    EXPECT_EQ(slot->session != 0, c.passes);
    if (!c.passes) {
      // Still due: a second run fails the same way.
      PORT_SetError(0);
      EXPECT_EQ(pk11_CheckVerifyTest(slot), SEC_FAILURE);
      EXPECT_EQ(PORT_GetError(), SECERR_IO);
      EXPECT_TRUE(PK11_UserEnableSlot(slot));
      EXPECT_FALSE(PK11_IsDisabled(slot));
      EXPECT_EQ(PK11_GetDisabledReason(slot), PK11_DIS_NONE);
    } else {
      // Done once: a second run checks nothing.
      EXPECT_EQ(pk11_CheckVerifyTest(slot), SEC_SUCCESS);
    }
    SECMOD_DestroyModule(fake);
    int type = -1;
    EXPECT_EQ(SECMOD_DeleteModule("Fake", &type), SEC_SUCCESS);
  }
}

// Each checked cipher of a good token compares equal one by one; with the
// corrupted DES output only the DES ones differ.
TEST_F(ContextsTest, VerifyMechanism) {
  PK11SlotInfo* fake = AddFake("");
  ASSERT_NE(fake, nullptr);
  unsigned char d[8], v[8];
  ASSERT_EQ(PK11_GenerateRandom(d, 8), SEC_SUCCESS);
  ASSERT_EQ(PK11_GenerateRandom(v, 8), SEC_SUCCESS);
  SECItem data{0, d, 8}, iv{0, v, 8};
  const CK_MECHANISM_TYPE all[] = {CKM_RC2_ECB, CKM_RC2_CBC, CKM_RC4, CKM_DES_ECB, CKM_DES_CBC};
  for (CK_MECHANISM_TYPE m : all) {
    EXPECT_TRUE(PK11_VerifyMechanism(fake, internal_, m, &data, &iv)) << std::hex << m;
  }
  std::ofstream(dir_.File("fake.conf")) << "dbdir " << fakeDb_ << "\ndes corrupt\n";
  ASSERT_EQ(fake->cryptoki->C_GetSlotInfo(fake->slotID, nullptr), CKR_ARGUMENTS_BAD);  // rereads the settings
  for (CK_MECHANISM_TYPE m : all) {
    const bool des = m == CKM_DES_ECB || m == CKM_DES_CBC;
    EXPECT_EQ(PK11_VerifyMechanism(fake, internal_, m, &data, &iv) != 0, !des) << std::hex << m;
  }
}

// SoftHSM2 is checked after its login. With OpenSSL's legacy provider it
// encrypts DES as we do and stays listed; without it DES fails there, and
// the login's result is the check's failure: disabled, reason 3, unlisted.
// Each case runs in a new process that has run nothing else (a death test
// that starts the binary again): SoftHSM2's OpenSSL reads its configuration
// once per process, and the other tests of the binary load providers into
// the same library (the OpenSSL oracle loads the legacy one).
TEST_F(ContextsTest, SoftHsmSelfCheckAfterLogin) {
  if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 (softhsm2-util, libsofthsm2.so) is not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto selfCheckAfterLogin = [](bool legacy) {
    int failures = 0;
    auto check = [&](bool ok, int line) {
      if (!ok) {
        std::fprintf(stderr, "check at line %d failed\n", line);
        ++failures;
      }
    };
    {
      SoftHsm hsm;
      if (!legacy) {
        std::ofstream(hsm.dir() + "/openssl.cnf")
            << "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
               "[provider_sect]\ndefault = default_sect\n[default_sect]\nactivate = 1\n";
      }
      check(hsm.InitToken(kLabel, kPin, "5678"), __LINE__);
      check(SECMOD_AddNewModule("SoftHSM", SoftHsm::ModulePath().c_str(), 0x10, 0) == SEC_SUCCESS, __LINE__);
      PK11SlotInfo* card = PK11_FindSlotByName(kLabel);
      check(card != nullptr, __LINE__);
      if (card != nullptr) {
        check(card->needsSelfCheck != 0, __LINE__);  // waits for the login
        check(InList(CKM_DES_CBC, card) == 1, __LINE__);
        PK11_SetPasswordFunc(CardPin);
        PORT_SetError(0);
        const SECStatus rv = PK11_Authenticate(card, PR_TRUE, nullptr);
        check(rv == (legacy ? SEC_SUCCESS : SEC_FAILURE), __LINE__);
        check(legacy || PORT_GetError() == SECERR_IO, __LINE__);
        check((PK11_IsDisabled(card) != 0) == !legacy, __LINE__);
        check(PK11_GetDisabledReason(card) == (legacy ? PK11_DIS_NONE : PK11_DIS_TOKEN_VERIFY_FAILED), __LINE__);
        check(InList(CKM_DES_CBC, card) == (legacy ? 1 : 0), __LINE__);
        check((card->needsSelfCheck != 0) == !legacy, __LINE__);
        PK11_SetPasswordFunc(nullptr);
        PK11_FreeSlot(card);
      }
      SECMOD_Shutdown();
    }
    return failures;
  };
  // The child undoes its own fixture and exits: its temporary directory
  // goes at exit, and the leak checker counts only what the case left.
  auto child = [&](bool legacy) {
    const int failures = selfCheckAfterLogin(legacy);
    TearDown();
    std::exit(failures);
  };
  EXPECT_EXIT(child(true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(child(false), ::testing::ExitedWithCode(0), "");
}

// Misuse and limits, on a context with its own session (the built-in
// token) and on a shared one (the fake module's one-session token): each
// call fails with its error and leaves the context as it was.
TEST_F(ContextsTest, EdgeCases) {
  PK11SlotInfo* shared = AddFake("sessions 1");
  ASSERT_NE(shared, nullptr);
  const Bytes head = Pattern(77, 4), tail = Pattern(100, 8);
  Bytes all = head;
  all.insert(all.end(), tail.begin(), tail.end());
  const std::string want = OpensslDgst(dir_, "sha1", all);
  unsigned char keyBytes[8] = {1, 2, 4, 7, 8, 11, 13, 14};
  SECItem keyItem{0, keyBytes, 8};

  struct Case {
    const char* what;
    // Runs the misuse on a SHA-1 context fed with `head`; the result.
    std::function<SECStatus(PK11Context*)> run;
    int error;
  };
  const Case cases[] = {
      {"save with a maximum below the state's length writes nothing",
       [](PK11Context* cx) {
         unsigned char buf[16];
         std::memset(buf, 0xee, sizeof buf);
         int len = -5;
         const SECStatus rv = PK11_SaveContext(cx, buf, &len, sizeof buf);
         EXPECT_EQ(len, -5);
         for (unsigned char b : buf) EXPECT_EQ(b, 0xee);
         return rv;
       },
       SECERR_OUTPUT_LEN},
      {"save without a buffer",
       [](PK11Context* cx) {
         int len = 0;
         return PK11_SaveContext(cx, nullptr, &len, 100);
       },
       SECERR_INVALID_ARGS},
      {"restore of a state longer than any the context holds",
       [](PK11Context* cx) {
         if (cx->ownSession) return SEC_SUCCESS;  // the token judges it: next row
         std::vector<unsigned char> big(cx->savedCapacity + 1, 0);
         return PK11_RestoreContext(cx, big.data(), static_cast<int>(big.size()));
       },
       SECERR_LIBRARY_FAILURE},
      {"cipher call on a digest context",
       [](PK11Context* cx) {
         unsigned char out[16] = {0};
         int len = 99;
         const SECStatus rv = PK11_CipherOp(cx, out, &len, sizeof out, out, 8);
         EXPECT_EQ(len, 0);
         return rv;
       },
       PK11_MapError(CKR_OPERATION_NOT_INITIALIZED)},
      {"final into a buffer too short for the digest",
       [](PK11Context* cx) {
         unsigned char out[19];
         unsigned len = 7;
         const SECStatus rv = PK11_DigestFinal(cx, out, &len, sizeof out);
         EXPECT_EQ(len, 0u);
         return rv;
       },
       PK11_MapError(CKR_BUFFER_TOO_SMALL)},
  };
  for (PK11SlotInfo* slot : {internal_, shared}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (slot == shared ? " (shared session)" : " (own session)"));
      PK11Context* cx = pk11_CreateNewContextInSlot(CKM_SHA_1, slot, CKA_DIGEST, nullptr, nullptr);
      ASSERT_NE(cx, nullptr) << PORT_GetError();
      EXPECT_EQ(cx->ownSession != 0, slot == internal_);
      ASSERT_EQ(PK11_DigestOp(cx, head.data(), static_cast<unsigned>(head.size())), SEC_SUCCESS);
      PORT_SetError(0);
      const SECStatus rv = c.run(cx);
      if (!(slot == internal_ && c.error == SECERR_LIBRARY_FAILURE)) {
        EXPECT_EQ(rv, SEC_FAILURE);
        EXPECT_EQ(PORT_GetError(), c.error);
      }
      // The digest goes on where it was.
      ASSERT_EQ(PK11_DigestOp(cx, tail.data(), static_cast<unsigned>(tail.size())), SEC_SUCCESS);
      EXPECT_EQ(ToHex(Final(cx)), want);
      PK11_DestroyContext(cx, PR_TRUE);
    }
  }

  // A state the token does not know: the restore fails with its reason,
  // and a begin starts the context afresh.
  PK11Context* cx = PK11_CreateDigestContext(OIDTAG_SHA1);
  ASSERT_NE(cx, nullptr);
  unsigned char junk[40] = {9, 9, 9};
  PORT_SetError(0);
  EXPECT_EQ(PK11_RestoreContext(cx, junk, sizeof junk), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), PK11_MapError(CKR_SAVED_STATE_INVALID));
  ASSERT_EQ(PK11_DigestBegin(cx), SEC_SUCCESS);
  ASSERT_EQ(PK11_DigestOp(cx, all.data(), static_cast<unsigned>(all.size())), SEC_SUCCESS);
  EXPECT_EQ(ToHex(Final(cx)), want);
  PK11_DestroyContext(cx, PR_TRUE);

  // An update on an encryption context, and a digest no token does.
  PK11Context* enc = PK11_CreateContextByRawKey(internal_, CKM_DES_ECB, 0, CKA_ENCRYPT, &keyItem, nullptr, nullptr);
  ASSERT_NE(enc, nullptr) << PORT_GetError();
  EXPECT_EQ(PK11_DigestOp(enc, head.data(), 8), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), PK11_MapError(CKR_OPERATION_NOT_INITIALIZED));
  PK11_DestroyContext(enc, PR_TRUE);
  EXPECT_EQ(PK11_CreateDigestContext(static_cast<SECOidTag>(0)), nullptr);

  // The one-session token cannot give a cipher's state: no shared cipher
  // context, with the token's reason.
  PORT_SetError(0);
  EXPECT_EQ(PK11_CreateContextByRawKey(shared, CKM_DES_ECB, 0, CKA_ENCRYPT, &keyItem, nullptr, nullptr), nullptr);
  EXPECT_NE(PORT_GetError(), 0);
  // The default session is left free for the next context.
  PK11Context* after = pk11_CreateNewContextInSlot(CKM_MD5, shared, CKA_DIGEST, nullptr, nullptr);
  ASSERT_NE(after, nullptr) << PORT_GetError();
  ASSERT_EQ(PK11_DigestOp(after, all.data(), static_cast<unsigned>(all.size())), SEC_SUCCESS);
  EXPECT_EQ(ToHex(Final(after)), OpensslDgst(dir_, "md5", all));
  PK11_DestroyContext(after, PR_TRUE);
}

// The card's first block: the first encryption of a key with the card's IV
// handling puts 8 more bytes in front, the first decryption takes them off;
// later calls carry the data alone.
TEST_F(ContextsTest, CardFirstBlock) {
  PK11SlotInfo* card = AddFake("card");
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(PK11_DoesMechanism(card, CKM_SKIPJACK_CBC64));
  PK11SymKey* key = PK11_KeyGen(card, CKM_SKIPJACK_CBC64, nullptr, -1, nullptr);
  ASSERT_NE(key, nullptr) << PORT_GetError();
  ASSERT_EQ(key->origin, 3);
  const Bytes iv = Pattern(24, 0x19);
  SECItem ivItem{0, const_cast<uint8_t*>(iv.data()), 24};
  SecItemHold encParam(PK11_ParamFromIV(CKM_SKIPJACK_CBC64, &ivItem));
  SecItemHold decParam(PK11_ParamFromIV(CKM_SKIPJACK_CBC64, &ivItem));
  const Bytes first = Pattern(16, 1), second = Pattern(32, 2);

  PK11Context* enc = PK11_CreateContextBySymKey(CKM_SKIPJACK_CBC64, CKA_ENCRYPT, key, encParam.item);
  ASSERT_NE(enc, nullptr) << PORT_GetError();
  EXPECT_TRUE(enc->skipjackFirstBlock);
  Bytes c1(64), c2(64);
  int n1 = 0, n2 = 0;
  ASSERT_EQ(PK11_CipherOp(enc, c1.data(), &n1, 64, first.data(), 16), SEC_SUCCESS) << PORT_GetError();
  EXPECT_EQ(n1, 24);
  EXPECT_FALSE(enc->skipjackFirstBlock);
  ASSERT_EQ(PK11_CipherOp(enc, c2.data(), &n2, 64, second.data(), 32), SEC_SUCCESS);
  EXPECT_EQ(n2, 32);
  c1.resize(n1);
  c2.resize(n2);

  // A decryption context has the card prepare its IV first (written into
  // the parameter); its first call drops the first block's plaintext. The
  // card's stand-in mixes the IV into every block, so only lengths say
  // what was dropped here.
  PK11Context* dec = PK11_CreateContextBySymKey(CKM_SKIPJACK_CBC64, CKA_DECRYPT, key, decParam.item);
  ASSERT_NE(dec, nullptr) << PORT_GetError();
  EXPECT_TRUE(dec->skipjackFirstBlock);
  EXPECT_NE(ToHex(Bytes(dec->param->data, dec->param->data + dec->param->len)), ToHex(iv));
  Bytes p(64);
  int n = 0;
  // A first call too short for the extra block.
  EXPECT_EQ(PK11_CipherOp(dec, p.data(), &n, 64, c1.data(), 4), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATA);
  EXPECT_TRUE(dec->skipjackFirstBlock);
  ASSERT_EQ(PK11_CipherOp(dec, p.data(), &n, 64, c1.data(), 24), SEC_SUCCESS) << PORT_GetError();
  EXPECT_EQ(n, 16);
  EXPECT_FALSE(dec->skipjackFirstBlock);
  ASSERT_EQ(PK11_CipherOp(dec, p.data(), &n, 64, c2.data(), 32), SEC_SUCCESS);
  EXPECT_EQ(n, 32);

  // Without the card's IV handling and with the encryption's IV, the
  // output reads back as the random block followed by the data.
  key->origin = 2;
  PK11Context* plain = PK11_CreateContextBySymKey(CKM_SKIPJACK_CBC64, CKA_DECRYPT, key, encParam.item);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->skipjackFirstBlock);
  Bytes both = c1;
  both.insert(both.end(), c2.begin(), c2.end());
  ASSERT_EQ(PK11_CipherOp(plain, p.data(), &n, 64, both.data(), static_cast<int>(both.size())), SEC_SUCCESS);
  ASSERT_EQ(n, 56);
  Bytes sent = first;
  sent.insert(sent.end(), second.begin(), second.end());
  EXPECT_EQ(ToHex(Bytes(p.begin() + 8, p.begin() + 56)), ToHex(sent));
  PK11_DestroyContext(plain, PR_TRUE);
  PK11_DestroyContext(dec, PR_TRUE);
  PK11_DestroyContext(enc, PR_TRUE);
  PK11_FreeSymKey(key);
}

}  // namespace
}  // namespace ks::secmodtest
