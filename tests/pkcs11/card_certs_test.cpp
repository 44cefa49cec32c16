// Certificates on the fake module's card slots: the card's certificate and
// KEA key objects as certificate records (nicknames, user trust, damaged
// objects passed over), the matching of user KEA certificates between two
// card slots, and the KEA exchange that moves a key from one card slot to
// the other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/token_certs.h"
#include "security/lib/cert/trust.h"
#include "security/lib/hash/digests.h"
#include "security/lib/pkcs11/op_session.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "tests/pkcs11/card_certs.h"
#include "tests/pkcs11/secmod_fixture.h"

namespace ks::cardtest {
namespace {

struct CertDeleter {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;
struct PubKeyDeleter {
  void operator()(SECKEYPublicKey* k) const { SECKEY_DestroyPublicKey(k); }
};
struct PrivKeyDeleter {
  void operator()(SECKEYPrivateKey* k) const { SECKEY_DestroyPrivateKey(k); }
};
using PubKey = std::unique_ptr<SECKEYPublicKey, PubKeyDeleter>;
using PrivKey = std::unique_ptr<SECKEYPrivateKey, PrivKeyDeleter>;

constexpr const char* kPin = "1234";

char* GivePin(PK11SlotInfo*, PRBool retry, void*) {
  if (retry) return nullptr;
  char* copy = static_cast<char*>(PORT_Alloc(std::strlen(kPin) + 1));
  std::strcpy(copy, kPin);
  return copy;
}

// The card slots' token labels.
constexpr const char* kCardLabels[2] = {"Card Slot A", "Card Slot B"};

class CardCertsTest : public ks::secmodtest::ModuleListTest {
 protected:
  void SetUp() override {
    fakeDb_ = dir_.path() + "/fakedb";
    mkdir(fakeDb_.c_str(), 0700);
    setenv("KS_FAKE_MODULE_CONF", dir_.File("fake.conf").c_str(), 1);
    std::string db = dir_.File("cert7.db");
    ASSERT_EQ(CERT_OpenCertDBFilename(&certdb_, db.data(), PR_FALSE), SEC_SUCCESS);
    CERT_SetDefaultCertDB(&certdb_);
    opened_ = true;
  }
  void TearDown() override {
    // The slots (and their certificate caches) go before the database.
    for (PK11SlotInfo*& s : slots_) {
      if (s != nullptr) PK11_FreeSlot(s);
      s = nullptr;
    }
    ModuleListTest::TearDown();
    PK11_SetPasswordFunc(nullptr);
    if (opened_) {
      CERT_SetDefaultCertDB(nullptr);
      CERT_CloseCertDB(&certdb_);
    }
    unsetenv("KS_FAKE_MODULE_CONF");
  }

  // Writes the settings: card mode without RSA (so that keys move between
  // the card slots by KEA), the extra lines, then loads the module.
  // A second load starts the module list again from its database, with
  // the card holding what the new lines say.
  void Load(const std::vector<std::string>& lines) {
    for (PK11SlotInfo*& s : slots_) {
      if (s != nullptr) PK11_FreeSlot(s);
      s = nullptr;
    }
    SECMOD_Shutdown();
    Configure(lines);
    ASSERT_EQ(Init(), SEC_SUCCESS);
    SECMODModule* fake = SECMOD_FindModule("Fake");
    if (fake == nullptr) {
      ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
      fake = SECMOD_FindModule("Fake");
    }
    ASSERT_NE(fake, nullptr);
    ASSERT_GE(fake->slotCount, 2);
    slots_[0] = PK11_ReferenceSlot(fake->slots[0]);
    slots_[1] = PK11_ReferenceSlot(fake->slots[1]);
    SECMOD_DestroyModule(fake);
    for (PK11SlotInfo* s : slots_) {
      ASSERT_TRUE(PK11_DoesMechanism(s, CKM_KEA_KEY_DERIVE));
      ASSERT_FALSE(PK11_DoesMechanism(s, CKM_RSA_PKCS));
    }
    // The second slot keeps its keys behind a PIN: the user logs in, which
    // reads its certificates.
    PK11_SetPasswordFunc(GivePin);
    if (PK11_NeedUserInit(slots_[1])) {
      ASSERT_EQ(PK11_InitPin(slots_[1], "", kPin), SEC_SUCCESS);
      PK11_Logout(slots_[1]);
    }
    for (PK11SlotInfo* s : slots_) ASSERT_EQ(PK11_Authenticate(s, PR_TRUE, nullptr), SEC_SUCCESS);
  }
  void Configure(const std::vector<std::string>& lines) {
    std::ofstream conf(dir_.File("fake.conf"));
    conf << "dbdir " << fakeDb_ << "\ncard\nhide 1\nlabels " << kCardLabels[0] << "|" << kCardLabels[1] << "\n";
    for (const std::string& l : lines) conf << l << "\n";
  }
  CK_SLOT_ID SlotId(int i) const { return i == 0 ? 1 : 2; }

  // The lines that put a user's certificate and key on a slot.
  std::vector<std::string> Place(int slot, const CardUser& u, bool withKey = true) {
    const std::string file = dir_.File(u.idHex + ".der");
    WriteFile(file, MakeCardCert(u.cert));
    std::vector<std::string> lines = {CardCertLine(SlotId(slot), u.idHex, file, u.label)};
    if (withKey) lines.push_back(CardKeyLine(SlotId(slot), u.idHex, u.x));
    return lines;
  }

  static std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  int PermanentCount() {
    int n = 0;
    auto count = [](CERTCertificate*, SECItem*, void* arg) -> SECStatus {
      ++*static_cast<int*>(arg);
      return SEC_SUCCESS;
    };
    EXPECT_EQ(SEC_TraversePermCerts(&certdb_, count, &n), SEC_SUCCESS);
    return n;
  }

  std::string fakeDb_;
  CERTCertDBHandle certdb_{};
  bool opened_ = false;
  PK11SlotInfo* slots_[2] = {nullptr, nullptr};
};

// Nicknames of the certificates a slot's traversal makes.
std::set<std::string> TraversedNicknames(PK11SlotInfo* slot) {
  std::set<std::string> names;
  auto collect = [](CERTCertificate* cert, void* arg) -> SECStatus {
    static_cast<std::set<std::string>*>(arg)->insert(cert->nickname != nullptr ? cert->nickname : "");
    return SEC_SUCCESS;
  };
  EXPECT_EQ(PK11_TraverseCertsInSlot(slot, collect, &names), SEC_SUCCESS);
  return names;
}

// The card's certificate objects become records named after the token and
// the object; one whose key pair the card holds is a user KEA certificate.
// Objects that are damaged are passed over by the traversal and the cache
// alike, and nothing of them reaches the certificate database.
TEST_F(CardCertsTest, CardCertificatesAsRecords) {
  const CardUser user = MakeUser("Card One", "0a01", 0x21, 1);
  const CardUser stranger = MakeUser("Card Stranger", "0a02", 0x43, 2);
  CardUser unlabelled = MakeUser("", "00112233445512abcdef", 0x55, 3);
  unlabelled.cert.subject = "Card Unlabelled";
  const std::string junk = dir_.File("junk.der");
  WriteFile(junk, Bytes{'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'});
  const std::string good = dir_.File("0a01.der");
  struct Damaged {
    const char* what;
    std::string line;
  } damaged[] = {
      {"value that is no certificate", CardCertLine(1, "0a03", junk, "Junk")},
      {"overlong label", CardCertLine(1, "0a04", good, std::string(kTokenCertMaxLabel + 1, 'L'))},
      {"overlong ID", CardCertLine(1, std::string(2 * (kTokenCertMaxId + 1), 'e'), good, "Long ID")},
      {"neither label nor ID", CardCertLine(1, "-", good, "")},
  };
  std::vector<std::string> lines = Join({Place(0, user), Place(0, stranger, false), Place(0, unlabelled)});
  for (const Damaged& d : damaged) lines.push_back(d.line);
  const int permanentBefore = PermanentCount();
  ASSERT_NO_FATAL_FAILURE(Load(lines));
  PK11SlotInfo* card = slots_[0];
  const std::string token = PK11_GetTokenName(card);
  ASSERT_EQ(token, kCardLabels[0]);

  EXPECT_EQ(TraversedNicknames(card),
            (std::set<std::string>{token + ":Card One", token + ":Card Stranger", token + ":Cert ID 12abcdef"}));

  PK11_ReadSlotCerts(card);
  ASSERT_EQ(card->certCount, 3);
  std::set<std::string> kea;
  for (int i = 0; i < card->certCount; ++i) {
    CERTCertificate* c = card->certCache[i];
    EXPECT_EQ(SECOID_GetAlgorithmTag(&c->subjectPublicKeyInfo.algorithm), OIDTAG_MISSI_KEA_DSS);
    if (PK11_FortezzaHasKEA(c)) kea.insert(c->nickname);
  }
  EXPECT_EQ(kea, (std::set<std::string>{token + ":Card One", token + ":Cert ID 12abcdef"}));

  Cert found(PK11_FindCertFromNickname((token + ":Card One").c_str(), nullptr));
  ASSERT_NE(found, nullptr) << PORT_GetError();
  EXPECT_EQ(found->slot, card);
  const Bytes der = MakeCardCert(user.cert);
  EXPECT_EQ(Bytes(found->derCert.data, found->derCert.data + found->derCert.len), der);
  EXPECT_FALSE(found->isperm);

  // Damaged objects are not found by their names either.
  for (const char* name : {"Junk", "Long ID"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(PK11_FindCertFromNickname((token + ":" + name).c_str(), nullptr), nullptr);
  }
  // Nothing of the card went into the permanent database.
  EXPECT_EQ(PermanentCount(), permanentBefore);
}

// The user KEA certificates of two card slots are matched by their KEA
// parameters: certificates of another domain and certificates whose key
// the card does not hold are passed over, in either direction.
TEST_F(CardCertsTest, MatchesKeaCertificatesBetweenSlots) {
  const CardUser one = MakeUser("Card One", "0a01", 0x21, 1);
  const CardUser two = MakeUser("Card Two", "0b01", 0x63, 2);
  const CardUser stranger = MakeUser("Card Stranger", "0b02", 0x43, 3);
  CardUser alien = MakeUser("Card Alien", "0a02", 0x17, 4);
  alien.cert.prime = CardPrime();
  alien.cert.prime.back() ^= 0x02;  // another domain
  CardUser alienTwo = alien;
  alienTwo.idHex = "0b03";
  alienTwo.cert.subject = alienTwo.label = "Card Alien Two";

  ASSERT_NO_FATAL_FAILURE(Load(Join({Place(0, alien), Place(0, one), Place(1, stranger, false), Place(1, two)})));
  const std::string a = kCardLabels[0], b = kCardLabels[1];
  struct Pair {
    int from, to;
    std::string first, second;
  } pairs[] = {{0, 1, a + ":Card One", b + ":Card Two"}, {1, 0, b + ":Card Two", a + ":Card One"}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.first);
    CERTCertificate* c1 = nullptr;
    CERTCertificate* c2 = nullptr;
    ASSERT_EQ(PK11_GetKEAMatchedCerts(slots_[p.from], slots_[p.to], &c1, &c2), SEC_SUCCESS) << PORT_GetError();
    Cert hold1(c1), hold2(c2);
    EXPECT_EQ(std::string(c1->nickname), p.first);
    EXPECT_EQ(std::string(c2->nickname), p.second);
    EXPECT_TRUE(PK11_FortezzaHasKEA(c1));
    EXPECT_TRUE(PK11_FortezzaHasKEA(c2));
    EXPECT_EQ(SECKEY_KEAParamCompare(c1, c2), 0);
  }

  // The best match of a peer's certificate is a user card certificate of
  // its domain; a peer of no card's domain has none.
  CardUser peer = MakeUser("Peer", "ff", 0x71, 9);
  Bytes der = MakeCardCert(peer.cert);
  SECItem item{0, der.data(), static_cast<unsigned>(der.size())};
  Cert peerCert(CERT_NewTempCertificate(&certdb_, &item, nullptr, PR_FALSE, PR_TRUE));
  ASSERT_NE(peerCert, nullptr) << PORT_GetError();
  Cert best(PK11_FindBestKEAMatch(peerCert.get(), nullptr));
  ASSERT_NE(best, nullptr) << PORT_GetError();
  const std::set<std::string> mates = {a + ":Card One", b + ":Card Two"};
  EXPECT_EQ(mates.count(best->nickname), 1u) << best->nickname;
  EXPECT_EQ(SECKEY_KEAParamCompare(best.get(), peerCert.get()), 0);
  peer.cert.prime = CardPrime();
  peer.cert.prime.back() ^= 0x04;
  peer.cert.serial = 10;
  der = MakeCardCert(peer.cert);
  item = SECItem{0, der.data(), static_cast<unsigned>(der.size())};
  Cert foreign(CERT_NewTempCertificate(&certdb_, &item, nullptr, PR_FALSE, PR_TRUE));
  ASSERT_NE(foreign, nullptr) << PORT_GetError();
  EXPECT_EQ(PK11_FindBestKEAMatch(foreign.get(), nullptr), nullptr);

  // Cards without a matching pair.
  struct NoPair {
    const char* what;
    std::vector<std::string> lines;
  } cases[] = {
      {"only a certificate without its key on the second card",
       Join({Place(0, one), Place(1, stranger, false)})},
      {"only another domain on the second card", Join({Place(0, one), Place(1, alienTwo)})},
      {"nothing on the first card", Join({Place(1, two)})},
  };
  for (const NoPair& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Load(c.lines));
    CERTCertificate* c1 = reinterpret_cast<CERTCertificate*>(1);
    CERTCertificate* c2 = reinterpret_cast<CERTCertificate*>(1);
    PORT_SetError(0);
    EXPECT_EQ(PK11_GetKEAMatchedCerts(slots_[0], slots_[1], &c1, &c2), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SSL_ERROR_NO_CERTIFICATE);
    EXPECT_EQ(c1, nullptr);
    EXPECT_EQ(c2, nullptr);
  }
}

int CountSecretKeys(PK11SlotInfo* slot) {
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
  return PK11_NumberObjectsFor(slot, &t, 1);
}

// The card cipher of data with the key's object and an IV, in a session of
// the test's own; empty on failure.
Bytes CardCipher(PK11SymKey* key, bool encrypt, const Bytes& iv, const Bytes& data) {
  CK_FUNCTION_LIST_PTR f = key->slot->cryptoki;
  CK_SESSION_HANDLE s = 0;
  if (f->C_OpenSession(key->slot->slotID, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return {};
  Bytes ivCopy = iv, in = data, out(data.size());
  CK_MECHANISM mech{CKM_SKIPJACK_CBC64, ivCopy.data(), ivCopy.size()};
  CK_ULONG outLen = out.size();
  const bool ok = encrypt ? f->C_EncryptInit(s, &mech, key->objectHandle) == CKR_OK &&
                                f->C_Encrypt(s, in.data(), in.size(), out.data(), &outLen) == CKR_OK
                          : f->C_DecryptInit(s, &mech, key->objectHandle) == CKR_OK &&
                                f->C_Decrypt(s, in.data(), in.size(), out.data(), &outLen) == CKR_OK;
  f->C_CloseSession(s);
  if (!ok) return {};
  out.resize(outLen);
  return out;
}

// A card key moves to the other card slot by KEA: what one side encrypts
// the other decrypts, and only the moved key is left behind on the target
// (the agreed wrapping keys are gone). Other key types and cards without a
// matching pair are refused, leaving nothing on the target.
TEST_F(CardCertsTest, KeaExchangeMovesACardKey) {
  const CardUser one = MakeUser("Card One", "0a01", 0x21, 1);
  const CardUser two = MakeUser("Card Two", "0b01", 0x63, 2);
  const CardUser stranger = MakeUser("Card Stranger", "0b02", 0x43, 3);
  CardUser alien = MakeUser("Card Alien", "0b03", 0x17, 4);
  alien.cert.prime = CardPrime();
  alien.cert.prime.back() ^= 0x02;

  ASSERT_NO_FATAL_FAILURE(Load(Join({Place(0, one), Place(1, two)})));
  const Bytes iv = Bytes(24, 0x3c), data = Bytes(40, 0x5a);
  for (int from : {0, 1}) {
    SCOPED_TRACE(from);
    PK11SlotInfo* source = slots_[from];
    PK11SlotInfo* target = slots_[1 - from];
    PK11SymKey* key = PK11_KeyGen(source, CKM_SKIPJACK_CBC64, nullptr, 0, nullptr);
    ASSERT_NE(key, nullptr) << PORT_GetError();
    ASSERT_EQ(key->slot, source);
    const int sourceKeys = CountSecretKeys(source), targetKeys = CountSecretKeys(target);
    PK11SymKey* moved = pk11_KeyExchange(target, CKM_SKIPJACK_CBC64, CKA_DECRYPT, key);
    ASSERT_NE(moved, nullptr) << PORT_GetError();
    EXPECT_EQ(moved->slot, target);
    EXPECT_EQ(moved->origin, 4);
    EXPECT_EQ(CountSecretKeys(source), sourceKeys);
    EXPECT_EQ(CountSecretKeys(target), targetKeys + 1);
    const Bytes encrypted = CardCipher(key, true, iv, data);
    ASSERT_EQ(encrypted.size(), data.size());
    EXPECT_NE(encrypted, data);
    EXPECT_EQ(CardCipher(moved, false, iv, encrypted), data);
    ASSERT_EQ(PK11_ExtractKeyValue(key), SEC_SUCCESS);
    ASSERT_EQ(PK11_ExtractKeyValue(moved), SEC_SUCCESS);
    EXPECT_EQ(Bytes(moved->keyData.data, moved->keyData.data + moved->keyData.len),
              Bytes(key->keyData.data, key->keyData.data + key->keyData.len));
    PK11_FreeSymKey(moved);
    PK11_FreeSymKey(key);
  }

  struct Refusal {
    const char* what;
    std::vector<std::string> lines;
    CK_MECHANISM_TYPE type;
    int error;
  } refusals[] = {
      {"a key that is no card cipher key", Join({Place(0, one), Place(1, two)}), CKM_DES_CBC, SECERR_NO_MODULE},
      {"no user certificate on the target", Join({Place(0, one), Place(1, stranger, false)}), CKM_SKIPJACK_CBC64,
       SSL_ERROR_NO_CERTIFICATE},
      {"the target in another domain", Join({Place(0, one), Place(1, alien)}), CKM_SKIPJACK_CBC64,
       SSL_ERROR_NO_CERTIFICATE},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    ASSERT_NO_FATAL_FAILURE(Load(r.lines));
    PK11SymKey* key = PK11_KeyGen(slots_[0], CKM_SKIPJACK_CBC64, nullptr, 0, nullptr);
    ASSERT_NE(key, nullptr) << PORT_GetError();
    const int targetKeys = CountSecretKeys(slots_[1]);
    PORT_SetError(0);
    EXPECT_EQ(pk11_KeyExchange(slots_[1], r.type, CKA_DECRYPT, key), nullptr);
    EXPECT_EQ(PORT_GetError(), r.error);
    EXPECT_EQ(CountSecretKeys(slots_[1]), targetKeys);
    PK11_FreeSymKey(key);
  }
}

// A card key pair with a DSS half signs: its certificate carries the DSS
// value and domain beside the KEA ones (two-domain parameters), the key
// found by the certificate signs a digest with CKM_DSA (and data with
// CKM_DSA_SHA1), libcrypto accepts the signatures, and so does the
// certificate's own public key. A card key without a DSS half, or another
// mechanism, is refused at C_SignInit.
TEST_F(CardCertsTest, CardKeySignsWithItsDssHalf) {
  CardUser signer = MakeUser("Card Signer", "0a05", 0x35, 5);
  const oracle::FfcKey dss = CardDssKey(0x35);
  SetCardDss(&signer.cert, dss);
  const CardUser plain = MakeUser("Card One", "0a01", 0x21, 1);
  std::vector<std::string> lines = Join({Place(0, signer), Place(0, plain)});
  lines.push_back(CardDssLine(SlotId(0), signer.idHex, dss));
  ASSERT_NO_FATAL_FAILURE(Load(lines));
  const std::string token = PK11_GetTokenName(slots_[0]);
  Cert cert(PK11_FindCertFromNickname((token + ":Card Signer").c_str(), nullptr));
  ASSERT_NE(cert, nullptr) << PORT_GetError();
  EXPECT_TRUE(PK11_FortezzaHasKEA(cert.get()));
  PubKey pub(CERT_ExtractPublicKey(cert.get()));
  ASSERT_NE(pub, nullptr) << PORT_GetError();
  ASSERT_EQ(pub->keyType, fortezzaKey);
  const auto bytes = [](const SECItem& i) { return Bytes(i.data, i.data + i.len); };
  EXPECT_EQ(bytes(pub->u.fortezza.keaKey), signer.cert.keaPublic);
  EXPECT_EQ(bytes(pub->u.fortezza.dssKey), dss.pub);
  EXPECT_EQ(bytes(pub->u.fortezza.keaParams.prime), CardPrime());
  EXPECT_EQ(bytes(pub->u.fortezza.params.subPrime), dss.q);
  PrivKey key(PK11_FindKeyByAnyCert(cert.get(), nullptr));
  ASSERT_NE(key, nullptr) << PORT_GetError();
  EXPECT_EQ(key->keyType, fortezzaKey);

  Bytes digest(20);
  SHA1_HashBuf(digest.data(), reinterpret_cast<const unsigned char*>("card"), 4);
  Bytes sig(40);
  SECItem sigItem{0, sig.data(), 40};
  SECItem digestItem{0, digest.data(), 20};
  ASSERT_EQ(PK11_Sign(key.get(), &sigItem, &digestItem), SEC_SUCCESS) << PORT_GetError();
  ASSERT_EQ(sigItem.len, 40u);
  EXPECT_TRUE(oracle::DsaVerifyDigest(dss, digest, sig));
  EXPECT_EQ(PK11_Verify(pub.get(), &sigItem, &digestItem, nullptr), SEC_SUCCESS) << PORT_GetError();
  Bytes flipped = sig;
  flipped[25] ^= 0x01;
  EXPECT_FALSE(oracle::DsaVerifyDigest(dss, digest, flipped));
  SECItem flippedItem{0, flipped.data(), 40};
  EXPECT_NE(PK11_Verify(pub.get(), &flippedItem, &digestItem, nullptr), SEC_SUCCESS);

  Cert plainCert(PK11_FindCertFromNickname((token + ":Card One").c_str(), nullptr));
  ASSERT_NE(plainCert, nullptr);
  PrivKey plainKey(PK11_FindKeyByAnyCert(plainCert.get(), nullptr));
  ASSERT_NE(plainKey, nullptr);
  const Bytes data = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', ' ', 'c', 'a', 'r', 'd'};
  Bytes dataDigest(20);
  SHA1_HashBuf(dataDigest.data(), data.data(), static_cast<unsigned>(data.size()));
  struct Case {
    const char* what;
    SECKEYPrivateKey* key;
    CK_MECHANISM_TYPE mechanism;
    CK_RV init;
  } cases[] = {
      {"DSA with SHA-1 over the data", key.get(), CKM_DSA_SHA1, CKR_OK},
      {"a card key without a DSS half", plainKey.get(), CKM_DSA, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"a mechanism the card key has not", key.get(), CKM_RSA_PKCS, CKR_KEY_TYPE_INCONSISTENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PK11OpSession session(slots_[0]);
    CK_MECHANISM m{c.mechanism, nullptr, 0};
    ASSERT_EQ(session.cryptoki()->C_SignInit(session.handle(), &m, c.key->pkcs11ID), c.init);
    if (c.init != CKR_OK) continue;
    Bytes out(40);
    CK_ULONG outLen = out.size();
    Bytes in = data;
    ASSERT_EQ(session.cryptoki()->C_Sign(session.handle(), in.data(), in.size(), out.data(), &outLen), CKR_OK);
    ASSERT_EQ(outLen, 40u);
    EXPECT_TRUE(oracle::DsaVerifyDigest(dss, dataDigest, out));
  }
}

// A card certificate with a DSS key of its own writes its KEA domain in the
// two-domain form (OCTET STRINGs, no sign byte), a KEA-only one as
// INTEGERs: the same domain matches across the two forms, another does
// not, and a card user certificate is found for a peer of either form.
TEST_F(CardCertsTest, KeaDomainMatchesAcrossParameterForms) {
  const CardUser one = MakeUser("Card One", "0a01", 0x21, 1);
  ASSERT_NO_FATAL_FAILURE(Load(Place(0, one)));
  const oracle::FfcKey dss = CardDssKey(0x52);
  auto temp = [&](CardCert c) {
    const Bytes der = MakeCardCert(c);
    SECItem item{0, const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    return Cert(CERT_NewTempCertificate(&certdb_, &item, nullptr, PR_FALSE, PR_TRUE));
  };
  CardUser peer = MakeUser("Peer", "ff", 0x71, 9);
  Cert oneForm = temp(peer.cert);
  SetCardDss(&peer.cert, dss);
  peer.cert.serial = 10;
  Cert twoForms = temp(peer.cert);
  peer.cert.prime = CardPrime();
  peer.cert.prime.back() ^= 0x04;
  peer.cert.serial = 11;
  Cert foreign = temp(peer.cert);
  ASSERT_NE(oneForm, nullptr);
  ASSERT_NE(twoForms, nullptr);
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(SECKEY_KEAParamCompare(oneForm.get(), twoForms.get()), 0);
  EXPECT_EQ(SECKEY_KEAParamCompare(twoForms.get(), oneForm.get()), 0);
  EXPECT_NE(SECKEY_KEAParamCompare(twoForms.get(), foreign.get()), 0);
  EXPECT_NE(SECKEY_KEAParamCompare(oneForm.get(), foreign.get()), 0);
  for (CERTCertificate* c : {oneForm.get(), twoForms.get()}) {
    Cert best(PK11_FindBestKEAMatch(c, nullptr));
    ASSERT_NE(best, nullptr) << PORT_GetError();
    EXPECT_EQ(std::string(best->nickname), std::string(kCardLabels[0]) + ":Card One");
  }
  EXPECT_EQ(PK11_FindBestKEAMatch(foreign.get(), nullptr), nullptr);
}

}  // namespace
}  // namespace ks::cardtest
