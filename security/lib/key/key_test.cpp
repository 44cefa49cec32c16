/*
 * Checks the public and private key records of the library against fixtures written by openssl and
 * against DER assembled by hand. The small byte builders produce input, which is wrapped as a
 * borrowed item, decoded into a record, compared field by field and often encoded again to be
 * matched with the original bytes. Owning pointers with custom deleters tie each record to its
 * arena or destroy function, so a failed assertion still releases what they hold. Several tests
 * destroy the source before using a copy, which shows that the copy owns its data. Error checks
 * clear the thread's error code first, so that the code read afterwards comes from the call under
 * test.
 */
#include "security/lib/key/key_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "security/lib/crypto/dsa.h"
#include "security/lib/crypto/rsa.h"
#include "security/lib/hash/digests.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/printable.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drops every character that is not a hex digit and pairs up the rest, so "7f 01" and "7f:01" both
// give the two bytes 7f 01. An odd digit left at the end is ignored.
Bytes Hex(const std::string& h) {
  Bytes b;
  std::string digits;
  for (char c : h) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return b;
}

// Treats the item length as a byte count, so a BIT STRING item, whose length counts bits, must be
// divided by eight before it comes here. An empty item gives an empty vector without reading its
// data pointer.
Bytes ItemBytes(const SECItem& item) { return item.len ? Bytes(item.data, item.data + item.len) : Bytes{}; }

// Borrows the vector's storage instead of copying it: the vector must outlive the item and stay
// unchanged in size. The const_cast is there only because the item's pointer type is not const.
SECItem AsItem(const Bytes& b) { return SECItem{0, const_cast<uint8_t*>(b.data()), static_cast<unsigned>(b.size())}; }

std::string FixturePath(const std::string& name) { return std::string(KS_TESTDATA_DIR) + "/" + name; }

// A missing or empty file is recorded as a failure but does not stop the test, which goes on with
// an empty vector.
Bytes Fixture(const std::string& name) {
  const std::string s = ks::testing::ReadFile(FixturePath(name));
  EXPECT_FALSE(s.empty()) << name;
  return Bytes(s.begin(), s.end());
}

// DER of one element: tag, definite length, contents.
Bytes Tlv(uint8_t tag, const Bytes& contents) {
  Bytes out{tag};
  const size_t n = contents.size();
  // Picks the shortest DER length form: 5 bytes give 05, 137 give 81 89, and 300 give 82 01 2c.
  // Contents must stay below 65536 bytes, since only two length bytes are written.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The numbers of an `openssl pkey -text` dump by label ("Modulus", "P",
// "pub", ...); an inline decimal value ("Exponent: 65537 (0x10001)") is given
// as its big-endian bytes.
std::map<std::string, Bytes> ParseDump(const std::string& text) {
  std::map<std::string, Bytes> out;
  std::istringstream in(text);
  std::string line, label;
  while (std::getline(in, line)) {
    // Lines indented by four spaces carry hex digits of the current label. A long number runs over
    // several of them, so the bytes are appended, and a leading 00 is kept just as the DER INTEGER
    // has it.
    if (line.rfind("    ", 0) == 0) {
      Bytes b = Hex(line);
      out[label].insert(out[label].end(), b.begin(), b.end());
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    label = line.substr(0, colon);
    std::string rest = line.substr(colon + 1);
    while (!rest.empty() && rest.front() == ' ') rest.erase(rest.begin());
    // stoull stops at the first character that is not a digit, so "65537 (0x10001)" yields 65537,
    // and the loop below turns it into 01 00 01. Other text after the colon stores nothing and
    // leaves the label ready for hex lines.
    if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) {
      unsigned long long v = std::stoull(rest);
      Bytes b;
      // Inserting at the front while shifting right puts the lowest byte last. A value of zero
      // runs no round and gives an empty vector.
      for (; v != 0; v >>= 8) b.insert(b.begin(), static_cast<uint8_t>(v));
      out[label] = b;
    }
  }
  return out;
}

struct PoolDeleter {
  void operator()(PLArenaPool* p) const { PORT_FreeArena(p, PR_TRUE); }
};
using Pool = std::unique_ptr<PLArenaPool, PoolDeleter>;
Pool NewPool() { return Pool(PORT_NewArena(2048)); }

struct SpkiDeleter {
  void operator()(CERTSubjectPublicKeyInfo* s) const { SECKEY_DestroySubjectPublicKeyInfo(s); }
};
using Spki = std::unique_ptr<CERTSubjectPublicKeyInfo, SpkiDeleter>;

// Releases a key only through its arena, so it fits keys whose record was itself allocated there.
// Keys built on the stack in these tests must not be handed to it.
struct PubDeleter {
  void operator()(SECKEYPublicKey* k) const {
    if (k != nullptr) PORT_FreeArena(k->arena, PR_FALSE);
  }
};
using PubKey = std::unique_ptr<SECKEYPublicKey, PubDeleter>;

struct LowPrivDeleter {
  void operator()(SECKEYLowPrivateKey* k) const { SECKEY_LowDestroyPrivateKey(k); }
};
using LowPriv = std::unique_ptr<SECKEYLowPrivateKey, LowPrivDeleter>;

struct LowPubDeleter {
  void operator()(SECKEYLowPublicKey* k) const { SECKEY_LowDestroyPublicKey(k); }
};
using LowPub = std::unique_ptr<SECKEYLowPublicKey, LowPubDeleter>;

// Encodes without an arena, so the result is a heap item, and PR_TRUE frees the item structure
// along with its data. A failed encoding gives an empty vector, which cannot equal a fixture that
// was read properly.
Bytes EncodeSpki(const CERTSubjectPublicKeyInfo* spki) {
  SECItem* der = SEC_ASN1EncodeItem(nullptr, nullptr, spki, CERT_SubjectPublicKeyInfoTemplate);
  if (der == nullptr) return {};
  Bytes out = ItemBytes(*der);
  SECITEM_FreeItem(der, PR_TRUE);
  return out;
}

// A subject public key info with the given algorithm, parameters (DER, or
// absent when empty) and key bytes.
Spki MakeSpki(SECOidTag tag, const Bytes& params, const Bytes& key) {
  PLArenaPool* arena = PORT_NewArena(2048);
  // The record is allocated inside the arena it points to, so releasing that one arena releases
  // the record, its algorithm identifier and its key bytes together.
  auto* spki = static_cast<CERTSubjectPublicKeyInfo*>(PORT_ArenaZAlloc(arena, sizeof(CERTSubjectPublicKeyInfo)));
  spki->arena = arena;
  SECItem p = AsItem(params);
  EXPECT_EQ(SECOID_SetAlgorithmID(arena, &spki->algorithm, tag, &p), SEC_SUCCESS);
  SECItem k = AsItem(key);
  EXPECT_EQ(SECITEM_CopyItem(arena, &spki->subjectPublicKey, &k), SEC_SUCCESS);
  // The length of a BIT STRING item counts bits while the copy above counted bytes: 4 key bytes
  // become 32. This must come after the copy, which would otherwise take 32 as a byte count.
  spki->subjectPublicKey.len *= 8;
  return Spki(spki);
}

// ---------------------------------------------------------------------------
// Public keys made by the peer.

struct PeerKey {
  // The name is the stem of the fixture files and also the test's name suffix. Strength is in
  // bytes, so a 1024-bit key has 128.
  const char* name;
  KeyType type;
  SECOidTag tag;
  unsigned strength;
};

class PeerKeys : public ::testing::TestWithParam<PeerKey> {};

// The openssl text dump is the independent source of the expected numbers, and the DER file is the
// input. A label missing from the dump would compare as an empty vector and fail.
TEST_P(PeerKeys, DecodeToThePeersNumbersAndReencode) {
  const PeerKey& pk = GetParam();
  const Bytes der = Fixture(std::string(pk.name) + ".spki.der");
  auto dump = ParseDump(ks::testing::ReadFile(FixturePath(std::string(pk.name) + ".spki.txt")));
  SECItem derItem = AsItem(der);
  Spki spki(SECKEY_DecodeDERSubjectPublicKeyInfo(&derItem));
  ASSERT_NE(spki, nullptr);
  EXPECT_EQ(SECOID_GetAlgorithmTag(&spki->algorithm), pk.tag);
  // The certificate key type lookup does not report this Diffie-Hellman algorithm and answers
  // nullKey, although extracting the key below does give a dhKey.
  EXPECT_EQ(CERT_GetCertKeyType(spki.get()), pk.type == dhKey ? nullKey : pk.type);
  PubKey key(seckey_ExtractPublicKey(spki.get()));
  ASSERT_NE(key, nullptr) << PORT_GetError();
  EXPECT_EQ(key->keyType, pk.type);
  EXPECT_EQ(key->pkcs11Slot, nullptr);
  EXPECT_EQ(key->pkcs11ID, 0u);
  // The strength leaves out the sign byte of a DER INTEGER: a 1024-bit modulus is stored as 00
  // plus 128 bytes, 129 in all, and counts as 128.
  EXPECT_EQ(SECKEY_PublicKeyStrength(key.get()), pk.strength);
  switch (pk.type) {
    case rsaKey:
      EXPECT_EQ(ItemBytes(key->u.rsa.modulus), dump["Modulus"]);
      EXPECT_EQ(ItemBytes(key->u.rsa.publicExponent), dump["Exponent"]);
      ASSERT_EQ(key->u.rsa.modulus.data[0], 0);  // the top bit of the modulus is set
      break;
    case dsaKey:
      EXPECT_EQ(ItemBytes(key->u.dsa.params.prime), dump["P"]);
      EXPECT_EQ(ItemBytes(key->u.dsa.params.subPrime), dump["Q"]);
      EXPECT_EQ(ItemBytes(key->u.dsa.params.base), dump["G"]);
      EXPECT_EQ(ItemBytes(key->u.dsa.publicValue), dump["pub"]);
      break;
    case dhKey:
      EXPECT_EQ(ItemBytes(key->u.dh.params.prime), dump["P"]);
      EXPECT_EQ(ItemBytes(key->u.dh.params.base), dump["G"]);
      EXPECT_EQ(ItemBytes(key->u.dh.publicValue), dump["public-key"]);
      break;
    default:
      FAIL();
  }

  // RSA and DSA keys give the peer's file back, byte for byte, also from a
  // copy of the key.
  PubKey copy(SECKEY_CopyPublicKey(key.get()));
  ASSERT_NE(copy, nullptr);
  // Both the key and its copy go through the same encoding, so a field lost in copying shows up as
  // a difference from the peer's bytes.
  for (const SECKEYPublicKey* k : {key.get(), copy.get()}) {
    Spki made(SECKEY_CreateSubjectPublicKeyInfo(k));
    // Building a subject public key info is not supported for Diffie-Hellman keys: the call must
    // give null and SECERR_INVALID_KEY, and there is nothing to compare for them.
    if (pk.type == dhKey) {
      EXPECT_EQ(made, nullptr);
      EXPECT_EQ(PORT_GetError(), SECERR_INVALID_KEY);
      continue;
    }
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->subjectPublicKey.len % 8, 0u);
    EXPECT_EQ(EncodeSpki(made.get()), der);
  }

  // The base64 form decodes to the same record.
  char* text = BTOA_DataToAscii(der.data(), static_cast<unsigned>(der.size()));
  ASSERT_NE(text, nullptr);
  Spki fromText(SECKEY_ConvertAndDecodeSubjectPublicKeyInfo(text));
  // The text belongs to the caller and is freed before the record is used, so the encoding below
  // also shows that the record does not point into it.
  PORT_Free(text);
  ASSERT_NE(fromText, nullptr);
  EXPECT_EQ(EncodeSpki(fromText.get()), der);
}

// The last argument names each case after its fixture, for example Openssl/PeerKeys with the
// suffix rsa1024, so the names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Openssl, PeerKeys,
                         ::testing::Values(PeerKey{"rsa1024", rsaKey, OIDTAG_PKCS1_RSA_ENCRYPTION, 128},
                                           PeerKey{"rsa2048", rsaKey, OIDTAG_PKCS1_RSA_ENCRYPTION, 256},
                                           PeerKey{"dsa1024", dsaKey, OIDTAG_ANSIX9_DSA_SIGNATURE, 128},
                                           PeerKey{"dhx", dhKey, OIDTAG_X942_DIFFIE_HELLMAN_KEY, 128}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PublicKeyDer, RsaPublicKeyFromDerAndBase64) {
  const Bytes der = Fixture("rsa1024.spki.der");
  SECItem derItem = AsItem(der);
  Spki spki(SECKEY_DecodeDERSubjectPublicKeyInfo(&derItem));
  ASSERT_NE(spki, nullptr);
  // This is a shallow copy that shares the bytes held by spki, which therefore has to stay alive
  // while rsaDer is in use. Only the local length is turned from bits into bytes, so the record
  // itself stays valid.
  SECItem rsaDer = spki->subjectPublicKey;
  rsaDer.len /= 8;
  PubKey key(SECKEY_DecodeDERPublicKey(&rsaDer));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->keyType, rsaKey);
  EXPECT_EQ(SECKEY_PublicKeyStrength(key.get()), 128u);
  char* text = BTOA_ConvertItemToAscii(&rsaDer);
  PubKey fromText(SECKEY_ConvertAndDecodePublicKey(text));
  PORT_Free(text);
  ASSERT_NE(fromText, nullptr);
  EXPECT_EQ(ItemBytes(fromText->u.rsa.modulus), ItemBytes(key->u.rsa.modulus));
  EXPECT_EQ(ItemBytes(fromText->u.rsa.publicExponent), Hex("01 00 01"));
}

// A 129-byte modulus with a leading zero and exponent 01 00 01: strength 128
// bytes, a bit string of 140 bytes.
TEST(PublicKeyDer, StrengthAndBitStringOfA129ByteModulus) {
  Bytes modulus(129, 0xa5);
  modulus[0] = 0x00;
  const Bytes exponent = Hex("01 00 01");
  const Bytes rsaDer = Tlv(0x30, Cat({Tlv(0x02, modulus), Tlv(0x02, exponent)}));
  SECItem item = AsItem(rsaDer);
  PubKey key(SECKEY_DecodeDERPublicKey(&item));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(SECKEY_PublicKeyStrength(key.get()), 128u);
  Spki spki(SECKEY_CreateSubjectPublicKeyInfo(key.get()));
  ASSERT_NE(spki, nullptr);
  // The modulus element takes 3 + 129 = 132 bytes and the exponent element 2 + 3 = 5. Their 137
  // bytes behind a 3-byte SEQUENCE header make 140, and 140 * 8 = 1120 bits.
  EXPECT_EQ(spki->subjectPublicKey.len, 1120u);
  EXPECT_EQ(SECOID_GetAlgorithmTag(&spki->algorithm), OIDTAG_PKCS1_RSA_ENCRYPTION);
  // RSA algorithm identifiers carry an explicit DER NULL as parameters, not an absent field.
  EXPECT_EQ(ItemBytes(spki->algorithm.parameters), Hex("05 00"));
}

// ---------------------------------------------------------------------------
// Domain parameters in their three DER forms.

const Bytes kP = Hex("7f 01 02 03 04 05 06 07");
// The first byte of each of these values is below 0x80, so as an INTEGER it is positive without an
// extra zero byte. The same bytes can then be used in INTEGER and OCTET STRING form and compared
// directly.
const Bytes kQ = Hex("3a 0b 0c");
const Bytes kG = Hex("11 22 33 44");
const Bytes kP2 = Hex("6e 99 88 77");
const Bytes kQ2 = Hex("2d 01");
const Bytes kG2 = Hex("05");

// The plain form is a SEQUENCE of three INTEGERs, while the two tagged forms below carry the
// values as OCTET STRINGs.
Bytes PlainPqg() { return Tlv(0x30, Cat({Tlv(0x02, kP), Tlv(0x02, kQ), Tlv(0x02, kG)})); }
Bytes OctetPqg(const Bytes& p, const Bytes& q, const Bytes& g) {
  return Tlv(0x30, Cat({Tlv(0x04, p), Tlv(0x04, q), Tlv(0x04, g)}));
}
// Context tag 1 wraps a single set of parameters; context tag 0 below wraps two sets in a further
// SEQUENCE.
Bytes PrePqg() { return Tlv(0xa1, OctetPqg(kP, kQ, kG)); }
// [0] EXPLICIT { KEA set (kP2...), DSS set (kP...) }.
Bytes AltPqg() { return Tlv(0xa0, Tlv(0x30, Cat({OctetPqg(kP2, kQ2, kG2), OctetPqg(kP, kQ, kG)}))); }

void ExpectPqg(const SECKEYPQGParams& params, const Bytes& p, const Bytes& q, const Bytes& g) {
  EXPECT_EQ(ItemBytes(params.prime), p);
  EXPECT_EQ(ItemBytes(params.subPrime), q);
  EXPECT_EQ(ItemBytes(params.base), g);
}

// For the form with two sets the DSA decoder has to take the second one; picking the first would
// give the kP2 values and fail here.
TEST(DomainParameters, ThreeFormsGiveTheSameDsaParameters) {
  for (const Bytes& params : {PlainPqg(), PrePqg(), AltPqg()}) {
    SCOPED_TRACE(::testing::PrintToString(params));
    Pool pool = NewPool();
    SECKEYPublicKey key{};
    SECItem item = AsItem(params);
    ASSERT_EQ(SECKEY_DSADecodePQG(pool.get(), &key, &item), SEC_SUCCESS);
    ExpectPqg(key.u.dsa.params, kP, kQ, kG);

    // Through a whole subject public key info as well.
    Spki spki = MakeSpki(OIDTAG_ANSIX9_DSA_SIGNATURE, params, Tlv(0x02, Hex("01 02 03")));
    // The public value in the bit string is itself a DER INTEGER, so 02 03 01 02 03 has to come
    // out as 01 02 03, without tag and length.
    PubKey extracted(seckey_ExtractPublicKey(spki.get()));
    ASSERT_NE(extracted, nullptr);
    ExpectPqg(extracted->u.dsa.params, kP, kQ, kG);
    EXPECT_EQ(ItemBytes(extracted->u.dsa.publicValue), Hex("01 02 03"));
  }
}

// A form with only one set has to supply both the DSS and the KEA parameters with the same values.
// Only the form with two sets makes them differ, with the KEA set first.
TEST(DomainParameters, FortezzaFormsFillBothSets) {
  struct Case {
    Bytes params;
    bool dual;
  };
  for (const Case& c : {Case{PlainPqg(), false}, Case{PrePqg(), false}, Case{AltPqg(), true}}) {
    Pool pool = NewPool();
    SECKEYPublicKey key{};
    SECItem item = AsItem(c.params);
    ASSERT_EQ(SECKEY_FortezzaDecodePQGtoOld(pool.get(), &key, &item), SEC_SUCCESS);
    ExpectPqg(key.u.fortezza.params, kP, kQ, kG);
    if (c.dual) {
      ExpectPqg(key.u.fortezza.keaParams, kP2, kQ2, kG2);
    } else {
      ExpectPqg(key.u.fortezza.keaParams, kP, kQ, kG);
    }
  }
}

TEST(DomainParameters, MissingOrMalformedParametersAreRefused) {
  Pool pool = NewPool();
  SECKEYPublicKey key{};
  SECItem empty{};
  // Clears the error left by earlier calls, so a value read after the next call cannot be a stale
  // one.
  PORT_SetError(0);
  // Absent parameters report SECERR_BAD_KEY, while parameters that are present but cannot be
  // decoded report SECERR_BAD_DER further down.
  EXPECT_EQ(SECKEY_DSADecodePQG(pool.get(), &key, &empty), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_KEY);
  EXPECT_EQ(SECKEY_DSADecodePQG(pool.get(), &key, nullptr), SEC_FAILURE);
  // A card key may take its parameters from its issuer.
  EXPECT_EQ(SECKEY_FortezzaDecodePQGtoOld(pool.get(), &key, &empty), SEC_SUCCESS);
  const Bytes pre = PrePqg();
  // In order: a NULL instead of parameters, an inner SEQUENCE holding a tag without a length, a
  // two-set wrapper with no sets in it, a SEQUENCE with two INTEGERs where three are needed, and a
  // good form cut short by one byte.
  for (const Bytes& bad : {Hex("05 00"), Hex("a1 03 30 01 04"), Hex("a0 02 30 00"), Hex("30 06 02 01 01 02 01 02"),
                           Bytes(pre.begin(), pre.end() - 1)}) {
    SECItem item = AsItem(bad);
    PORT_SetError(0);
    EXPECT_EQ(SECKEY_DSADecodePQG(pool.get(), &key, &item), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
    PORT_SetError(0);
    EXPECT_EQ(SECKEY_FortezzaDecodePQGtoOld(pool.get(), &key, &item), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
  }
}

// X9.42 orders its parameters prime, base, subprime, unlike the prime, subprime, base of DSA. The
// longer form below goes on with the subprime, another INTEGER and a validation SEQUENCE, and the
// decoder must accept these but read only the first two.
TEST(DomainParameters, DiffieHellmanSkipsTheFurtherX942Elements) {
  const Bytes y = Hex("12 34");
  for (const Bytes& params :
       {Tlv(0x30, Cat({Tlv(0x02, kP), Tlv(0x02, kG)})),
        Tlv(0x30, Cat({Tlv(0x02, kP), Tlv(0x02, kG), Tlv(0x02, kQ), Tlv(0x02, Hex("07")),
                       Tlv(0x30, Cat({Tlv(0x03, Hex("00 aa")), Tlv(0x02, Hex("01"))}))}))}) {
    Spki spki = MakeSpki(OIDTAG_X942_DIFFIE_HELLMAN_KEY, params, Tlv(0x02, y));
    PubKey key(seckey_ExtractPublicKey(spki.get()));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->keyType, dhKey);
    EXPECT_EQ(ItemBytes(key->u.dh.params.prime), kP);
    EXPECT_EQ(ItemBytes(key->u.dh.params.base), kG);
    EXPECT_EQ(ItemBytes(key->u.dh.publicValue), y);
  }
  // The base is required: a SEQUENCE that ends after the prime must not give a key with an empty
  // base.
  Spki onlyPrime = MakeSpki(OIDTAG_X942_DIFFIE_HELLMAN_KEY, Tlv(0x30, Tlv(0x02, kP)), Tlv(0x02, y));
  EXPECT_EQ(seckey_ExtractPublicKey(onlyPrime.get()), nullptr);
}

// ---------------------------------------------------------------------------
// KEA and the MISSI card key blob.

const Bytes kKmid = Hex("01 02 03 04 05 06 07 08");
// A field of this kind has no length of its own. Bytes with the top bit set continue it and the
// first byte with that bit clear ends it, so 81 82 03 is one field of three bytes and 05 a field
// of one.
const Bytes kClearance = Hex("81 82 03");
const Bytes kKeaPrivilege = Hex("05");
const Bytes kKeaKey = Hex("aa bb cc dd");
const Bytes kDssPrivilege = Hex("90 06");
const Bytes kDssKey = Hex("11 22 33 44 55 66");

// The layout is version, marker, 8 bytes of kmid, clearance, privilege, a two-byte big-endian key
// length and the key: 1 + 1 + 8 + 3 + 1 + 2 + 4 = 20 bytes. The marker is a parameter so that
// tests can spoil it.
Bytes KeaPart(uint8_t marker = 1) {
  return Cat({Hex("03"), Bytes{marker}, kKmid, kClearance, kKeaPrivilege, Hex("00 04"), kKeaKey});
}
// Same scheme without kmid and clearance: 1 + 1 + 2 + 2 + 6 = 12 bytes. It is only meaningful
// after a KEA part.
Bytes DssPart(uint8_t marker = 2) { return Cat({Hex("04"), Bytes{marker}, kDssPrivilege, Hex("00 06"), kDssKey}); }

// The subject public key info is destroyed on return, before the caller looks at the key. The
// field checks in the callers therefore also require that the key holds its own bytes.
PubKey ExtractMissi(const Bytes& blob, SECOidTag tag = OIDTAG_MISSI_KEA_DSS) {
  Spki spki = MakeSpki(tag, AltPqg(), blob);
  return PubKey(seckey_ExtractPublicKey(spki.get()));
}

TEST(MissiKey, BothPartsAndTheKeaPartAlone) {
  // The four algorithm tags share one blob format and must give identical records.
  for (SECOidTag tag : {OIDTAG_MISSI_KEA_DSS_OLD, OIDTAG_MISSI_DSS_OLD, OIDTAG_MISSI_KEA_DSS, OIDTAG_MISSI_DSS}) {
    PubKey key = ExtractMissi(Cat({KeaPart(), DssPart()}), tag);
    ASSERT_NE(key, nullptr);
    const SECKEYFortezzaPublicKey& f = key->u.fortezza;
    EXPECT_EQ(key->keyType, fortezzaKey);
    EXPECT_EQ(f.keaVersion, 3);
    EXPECT_EQ(f.dssVersion, 4);
    EXPECT_EQ(Bytes(f.kmid, f.kmid + 8), kKmid);
    EXPECT_EQ(ItemBytes(f.clearance), kClearance);
    EXPECT_EQ(ItemBytes(f.keaPrivilege), kKeaPrivilege);
    EXPECT_EQ(ItemBytes(f.keaKey), kKeaKey);
    EXPECT_EQ(ItemBytes(f.dssPrivilege), kDssPrivilege);
    EXPECT_EQ(ItemBytes(f.dssKey), kDssKey);
    ExpectPqg(f.keaParams, kP2, kQ2, kG2);
    ExpectPqg(f.params, kP, kQ, kG);
    // The strength is the length of the DSS key, 6 bytes, not the 4 of the KEA key.
    EXPECT_EQ(SECKEY_PublicKeyStrength(key.get()), 6u);
  }
  PubKey keaOnly = ExtractMissi(KeaPart());
  ASSERT_NE(keaOnly, nullptr);
  // Without a DSS part, the DSS key and privilege take the KEA values, so the strength below falls
  // to 4.
  EXPECT_EQ(ItemBytes(keaOnly->u.fortezza.dssKey), kKeaKey);
  EXPECT_EQ(ItemBytes(keaOnly->u.fortezza.dssPrivilege), kKeaPrivilege);
  EXPECT_EQ(SECKEY_PublicKeyStrength(keaOnly.get()), 4u);
}

TEST(MissiKey, MalformedBlobsAreRefused) {
  const Bytes full = Cat({KeaPart(), DssPart()});
  const size_t keaEnd = KeaPart().size();
  // Every truncation point but the end of the KEA part.
  for (size_t len = 0; len < full.size(); ++len) {
    PORT_SetError(0);
    PubKey key = ExtractMissi(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len)));
    if (len == keaEnd) {
      EXPECT_NE(key, nullptr);
      continue;
    }
    EXPECT_EQ(key, nullptr) << len;
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER) << len;
  }
  // In the fourth blob the top bit is set in every byte after the kmid, so the clearance never
  // ends. In the last one 01 and 02 are complete one-byte fields, and ff ff then claims 65535 key
  // bytes where 4 follow. The parser must check against the end of the blob in both cases.
  const std::vector<Bytes> bad = {
      Cat({KeaPart(0), DssPart()}),  // second byte not 1
      Cat({KeaPart(2)}),
      Cat({KeaPart(), DssPart(1)}),  // DSS marker not 2
      Cat({Hex("03 01"), kKmid, Hex("81 82 83 84")}),  // a field without its last byte
      Cat({Hex("03 01"), kKmid, Hex("01 02 ff ff"), kKeaKey}),  // key length past the end
  };
  for (const Bytes& blob : bad) {
    PORT_SetError(0);
    EXPECT_EQ(ExtractMissi(blob), nullptr);
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
  }
}

TEST(KeaKey, IntegerAndRawPublicValues) {
  const Bytes hash = Hex("de ad be ef");
  // Under this tag the bit string holds a DER INTEGER, and the header 02 03 is stripped from the
  // public value.
  Spki asInteger = MakeSpki(OIDTAG_MISSI_KEA, Tlv(0x04, hash), Tlv(0x02, Hex("01 02 03")));
  PubKey kea(seckey_ExtractPublicKey(asInteger.get()));
  ASSERT_NE(kea, nullptr);
  EXPECT_EQ(kea->keyType, keaKey);
  EXPECT_EQ(ItemBytes(kea->u.kea.publicValue), Hex("01 02 03"));
  EXPECT_EQ(ItemBytes(kea->u.kea.params.hash), hash);

  // Under the alternative tag the bit string is the public value as it stands. These bytes begin
  // like an INTEGER of length 1, so a decoder that tried to parse them would not return all four.
  Spki raw = MakeSpki(OIDTAG_MISSI_ALT_KEA, Tlv(0x04, hash), Hex("02 01 02 03"));
  PubKey alt(seckey_ExtractPublicKey(raw.get()));
  ASSERT_NE(alt, nullptr);
  EXPECT_EQ(ItemBytes(alt->u.kea.publicValue), Hex("02 01 02 03"));
  EXPECT_EQ(CERT_GetCertKeyType(raw.get()), keaKey);

  // The parameter hash is set for KEA keys only.
  Pool pool = NewPool();
  SECKEYKEAParams out{pool.get(), {}};
  EXPECT_EQ(SECKEY_KEASetParams(&out, kea.get()), SEC_SUCCESS);
  EXPECT_EQ(ItemBytes(out.hash), hash);
  PubKey card = ExtractMissi(KeaPart());
  ASSERT_NE(card, nullptr);
  // A card key also has KEA parameters but is of type fortezzaKey, and the function goes by the
  // key type.
  EXPECT_EQ(SECKEY_KEASetParams(&out, card.get()), SEC_FAILURE);
  Spki noHash = MakeSpki(OIDTAG_MISSI_KEA, {}, Tlv(0x02, Hex("01")));
  EXPECT_EQ(seckey_ExtractPublicKey(noHash.get()), nullptr);
}

// ---------------------------------------------------------------------------
// Copies.

TEST(CopyPublicKey, FortezzaKeepsBothParameterSetsAndTypeZeroIsEmpty) {
  // The checks on arena and data pointers below make sure that the copy is deep: equal bytes alone
  // would not reveal storage shared with the original.
  PubKey card = ExtractMissi(Cat({KeaPart(), DssPart()}));
  ASSERT_NE(card, nullptr);
  PubKey copy(SECKEY_CopyPublicKey(card.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->arena, card->arena);
  const SECKEYFortezzaPublicKey& f = copy->u.fortezza;
  ExpectPqg(f.keaParams, kP2, kQ2, kG2);
  ExpectPqg(f.params, kP, kQ, kG);
  EXPECT_NE(f.params.prime.data, card->u.fortezza.params.prime.data);
  EXPECT_EQ(ItemBytes(f.keaKey), kKeaKey);
  EXPECT_EQ(ItemBytes(f.dssKey), kDssKey);
  EXPECT_EQ(Bytes(f.kmid, f.kmid + 8), kKmid);
  EXPECT_EQ(f.dssVersion, 4);

  // A zeroed record has type nullKey. Copying it succeeds and gives a key with an arena of its
  // own, whereas a type value outside the known ones is refused.
  SECKEYPublicKey none{};
  PubKey empty(SECKEY_CopyPublicKey(&none));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->keyType, nullKey);
  EXPECT_NE(empty->arena, nullptr);

  SECKEYPublicKey unknown{};
  unknown.keyType = static_cast<KeyType>(42);
  EXPECT_EQ(SECKEY_CopyPublicKey(&unknown), nullptr);
  EXPECT_EQ(SECKEY_CopyPublicKey(nullptr), nullptr);
}

TEST(SubjectPublicKeyInfo, CopyKeepsABitLengthThatIsNoMultipleOfEight) {
  Spki spki = MakeSpki(OIDTAG_PKCS1_RSA_ENCRYPTION, {}, Hex("01 02 03 80"));
  // 25 bits fill three bytes and one bit of a fourth, so the copy has to round up: (25 + 7) / 8 =
  // 4. Plain division would give 3 and lose the final 80, and taking 25 as a byte count would read
  // past the data.
  spki->subjectPublicKey.len = 25;  // four bytes hold 25 bits
  Pool pool = NewPool();
  CERTSubjectPublicKeyInfo to{};
  ASSERT_EQ(SECKEY_CopySubjectPublicKeyInfo(pool.get(), &to, spki.get()), SEC_SUCCESS);
  EXPECT_EQ(to.subjectPublicKey.len, 25u);
  // The bytes are read with an explicit count because the item length here is in bits, which
  // ItemBytes would misread.
  EXPECT_EQ(Bytes(to.subjectPublicKey.data, to.subjectPublicKey.data + 4), Hex("01 02 03 80"));
  EXPECT_EQ(SECOID_CompareAlgorithmID(&to.algorithm, &spki->algorithm), 0);
  SECKEY_DestroySubjectPublicKeyInfo(nullptr);
}

// ---------------------------------------------------------------------------
// Hostile input.

TEST(BadInput, SubjectPublicKeyInfoDer) {
  const Bytes good = Fixture("rsa1024.spki.der");
  std::vector<Bytes> bad;
  // Adds each proper prefix of the good encoding, from no bytes at all to all but the last one.
  for (size_t len = 0; len < good.size(); ++len) bad.emplace_back(good.begin(), good.begin() + len);
  Bytes longer = good;  // outer length beyond the input
  // The fixture is between 128 and 255 bytes long, so its header is 30 81 and one length byte at
  // index 2. Raising it by one claims a byte that is not there.
  longer[2] = static_cast<uint8_t>(longer[2] + 1);
  bad.push_back(longer);
  Bytes inner = good;  // algorithm identifier longer than the SEQUENCE holding it
  // Index 3 is the tag of the algorithm identifier and index 4 its length.
  inner[4] = 0x7f;
  bad.push_back(inner);
  Bytes wrongTag = good;
  wrongTag[0] = 0x31;
  bad.push_back(wrongTag);
  Bytes notBits = good;  // OCTET STRING where the BIT STRING belongs
  // Counts back from the end: the BIT STRING contents are one byte for unused bits plus the
  // 140-byte RSA key, 141 in all, behind a 3-byte header whose first byte is the tag.
  notBits[good.size() - 141 - 3] = 0x04;
  bad.push_back(notBits);
  for (const Bytes& der : bad) {
    SECItem item = AsItem(der);
    PORT_SetError(0);
    EXPECT_EQ(SECKEY_DecodeDERSubjectPublicKeyInfo(&item), nullptr) << ::testing::PrintToString(der);
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
  }
}

TEST(BadInput, Base64TextThatIsNotBase64) {
  for (const char* text : {"", "@@@@", "not base64 at all!", "MIGf"}) {
    PORT_SetError(0);
    EXPECT_EQ(SECKEY_ConvertAndDecodeSubjectPublicKeyInfo(text), nullptr) << text;
    // The text may fail at the base64 step or at the DER step behind it, so only a nonzero error
    // is required, not a particular one.
    EXPECT_NE(PORT_GetError(), 0) << text;
    PORT_SetError(0);
    EXPECT_EQ(SECKEY_ConvertAndDecodePublicKey(text), nullptr) << text;
    EXPECT_NE(PORT_GetError(), 0) << text;
  }
  EXPECT_EQ(SECKEY_ConvertAndDecodeSubjectPublicKeyInfo(nullptr), nullptr);
  // A null pointer is reported as a bad argument, apart from the decoding errors.
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
}

TEST(BadInput, KeysInsideTheBitString) {
  struct Case {
    SECOidTag tag;
    Bytes params;
    Bytes key;
    int error;
  };
  const Bytes rsa = Tlv(0x30, Cat({Tlv(0x02, Hex("00 c1 c2")), Tlv(0x02, Hex("03"))}));
  // Each row spoils one thing: a length running past the data, a wrong tag, or missing parameters.
  // Absent parameters give SECERR_BAD_KEY for DSA but SECERR_BAD_DER for Diffie-Hellman. The last
  // row has a well-formed RSA key under a signature algorithm, so it is the algorithm that gets it
  // refused.
  const std::vector<Case> cases = {
      {OIDTAG_PKCS1_RSA_ENCRYPTION, Hex("05 00"), Bytes(rsa.begin(), rsa.end() - 1), SECERR_BAD_DER},
      {OIDTAG_X500_RSA_ENCRYPTION, {}, Hex("30 03 02 01"), SECERR_BAD_DER},
      {OIDTAG_PKCS1_RSA_ENCRYPTION, {}, Hex("31 03 02 01 01"), SECERR_BAD_DER},
      {OIDTAG_ANSIX9_DSA_SIGNATURE, PlainPqg(), Hex("02 05 01"), SECERR_BAD_DER},
      {OIDTAG_ANSIX9_DSA_SIGNATURE, PlainPqg(), Hex("04 01 01"), SECERR_BAD_DER},
      {OIDTAG_ANSIX9_DSA_SIGNATURE, {}, Hex("02 01 01"), SECERR_BAD_KEY},
      {OIDTAG_X942_DIFFIE_HELLMAN_KEY, {}, Hex("02 01 01"), SECERR_BAD_DER},
      {OIDTAG_MISSI_KEA, Hex("04 01 00"), {}, SECERR_BAD_DER},
      {OIDTAG_MISSI_ALT_KEA, Hex("04 05 00"), Hex("01"), SECERR_BAD_DER},
      {OIDTAG_PKCS1_MD5_WITH_RSA_ENCRYPTION, {}, rsa, SECERR_BAD_KEY},
  };
  for (const Case& c : cases) {
    Spki spki = MakeSpki(c.tag, c.params, c.key);
    PORT_SetError(0);
    EXPECT_EQ(seckey_ExtractPublicKey(spki.get()), nullptr) << c.tag;
    EXPECT_EQ(PORT_GetError(), c.error) << c.tag;
  }
  EXPECT_EQ(seckey_ExtractPublicKey(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// PKCS #8 records made by the peer, and the low-level records they give.

struct InfoDeleter {
  void operator()(SECKEYPrivateKeyInfo* p) const { SECKEY_DestroyPrivateKeyInfo(p, PR_TRUE); }
};
using PrivateKeyInfo = std::unique_ptr<SECKEYPrivateKeyInfo, InfoDeleter>;

PrivateKeyInfo DecodePrivateKeyInfo(const Bytes& der) {
  PLArenaPool* arena = PORT_NewArena(2048);
  auto* info = static_cast<SECKEYPrivateKeyInfo*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYPrivateKeyInfo)));
  // The arena is stored in the record before decoding, because the deleter finds the pool through
  // this field. If decoding fails, no owner exists yet and the pool is freed by hand.
  info->arena = arena;
  SECItem item = AsItem(der);
  if (SEC_ASN1DecodeItem(arena, info, SECKEY_PrivateKeyInfoTemplate, &item) != SEC_SUCCESS) {
    PORT_FreeArena(arena, PR_TRUE);
    return nullptr;
  }
  return PrivateKeyInfo(info);
}

LowPriv NewLowPrivate(KeyType type) {
  PLArenaPool* arena = PORT_NewArena(2048);
  auto* key = static_cast<SECKEYLowPrivateKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYLowPrivateKey)));
  key->arena = arena;
  // The type is set here by hand since the callers pick the decoding template themselves, and the
  // copy and conversion functions choose their branch by this field.
  key->keyType = type;
  return LowPriv(key);
}

Bytes RsaSign(SECKEYLowPrivateKey* key, const Bytes& data) {
  // The buffer has room for the largest modulus allowed and is then cut to the length reported by
  // RSA_Sign.
  Bytes sig(RSA_MAX_MODULUS_BYTES);
  unsigned int len = 0;
  EXPECT_EQ(RSA_Sign(key, sig.data(), &len, static_cast<unsigned>(sig.size()), data.data(),
                     static_cast<unsigned>(data.size())),
            SEC_SUCCESS);
  sig.resize(len);
  return sig;
}

TEST(Pkcs8, RsaPrivateKeySignsLikeThePeer) {
  const Bytes der = Fixture("rsa1024.p8.der");
  PrivateKeyInfo info = DecodePrivateKeyInfo(der);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(SECOID_GetAlgorithmTag(&info->algorithm), OIDTAG_PKCS1_RSA_ENCRYPTION);
  EXPECT_EQ(ItemBytes(info->version), Hex("00"));
  EXPECT_EQ(info->attributes, nullptr);

  // The record encodes back to the peer's file.
  SECItem* again = SEC_ASN1EncodeItem(nullptr, nullptr, info.get(), SECKEY_PrivateKeyInfoTemplate);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ItemBytes(*again), der);
  SECITEM_FreeItem(again, PR_TRUE);

  LowPriv key = NewLowPrivate(rsaKey);
  // The privateKey field of the outer record is an OCTET STRING whose contents are DER again, so
  // the RSA numbers need a second decoding with their own template.
  ASSERT_EQ(SEC_ASN1DecodeItem(key->arena, key.get(), SECKEY_RSAPrivateKeyTemplate, &info->privateKey),
            SEC_SUCCESS);
  EXPECT_EQ(SECKEY_LowPrivateModulusLen(key.get()), 128u);

  const Bytes message = Fixture("message.bin");
  const Bytes peerSig = Fixture("rsa1024.message.sig");
  // The signature can be compared byte for byte because this RSA scheme has no random part. The
  // DSA test below has to let a verifier decide instead.
  EXPECT_EQ(RsaSign(key.get(), message), peerSig);

  // A copy still signs; the converted public half verifies.
  LowPriv copy(SECKEY_CopyLowPrivateKey(key.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->u.rsa.prime1.data, key->u.rsa.prime1.data);
  EXPECT_EQ(RsaSign(copy.get(), message), peerSig);
  // The original is destroyed before the public half is made, so the conversion and the
  // verification rest on the copy alone.
  key.reset();
  LowPub pub(SECKEY_LowConvertToPublicKey(copy.get()));
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->keyType, rsaKey);
  EXPECT_EQ(SECKEY_LowPublicModulusLen(pub.get()), 128u);
  EXPECT_EQ(RSA_CheckSign(pub.get(), peerSig.data(), static_cast<unsigned>(peerSig.size()), message.data(),
                          static_cast<unsigned>(message.size())),
            SEC_SUCCESS);
}

// DSA signature r || s in its DER form, with fresh per-signature secrets.
Bytes DsaSign(const SECKEYLowPrivateKey* key, const Bytes& message) {
  unsigned char digest[20];
  EXPECT_EQ(SHA1_HashBuf(digest, message.data(), static_cast<unsigned>(message.size())), SEC_SUCCESS);
  DSASignContext* cx = DSA_CreateSignContext(key);
  EXPECT_NE(cx, nullptr);
  if (cx == nullptr) return {};
  std::mt19937 gen(std::random_device{}());
  unsigned char raw[DSA_SIGNATURE_LEN];
  unsigned int rawLen = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    unsigned char k[DSA_SUBPRIME_LEN];
    // DSA needs a new secret number for every signature, and not each random value is acceptable
    // to the presign step, so up to ten are tried.
    for (auto& b : k) b = static_cast<unsigned char>(gen());
    if (DSA_Presign(cx, k) == SEC_SUCCESS &&
        DSA_Sign(cx, raw, &rawLen, sizeof raw, digest, sizeof digest) == SEC_SUCCESS) {
      break;
    }
  }
  DSA_DestroySignContext(cx, PR_TRUE);
  EXPECT_EQ(rawLen, DSA_SIGNATURE_LEN);
  SECItem rawItem{0, raw, rawLen};
  SECItem der{};
  EXPECT_EQ(DSAU_EncodeDerSig(&der, &rawItem), SEC_SUCCESS);
  Bytes out = ItemBytes(der);
  // The item structure is a local variable here, so PR_FALSE frees only the data that the encoder
  // attached to it.
  SECITEM_FreeItem(&der, PR_FALSE);
  return out;
}

// Whether `openssl dgst -sha1 -verify` accepts a signature of message.bin
// under the DSA fixture's public key.
bool PeerVerifiesDsa(const Bytes& sig) {
  const std::string dir = ks::testing::MakeTempDir("seckey");
  const std::string sigPath = dir + "/sig";
  FILE* f = std::fopen(sigPath.c_str(), "wb");
  if (f == nullptr) return false;
  std::fwrite(sig.data(), 1, sig.size(), f);
  std::fclose(f);
  // Starts as a failure, so a signature counts as accepted only when the command reports exit
  // status 0.
  int status = -1;
  ks::testing::RunCommand("openssl dgst -sha1 -verify " + ks::testing::ShellQuote(FixturePath("dsa1024.spki.der")) +
                              " -keyform DER -signature " + ks::testing::ShellQuote(sigPath) + " " +
                              ks::testing::ShellQuote(FixturePath("message.bin")) + " 2>&1",
                          &status);
  // The file has to go first, because rmdir removes only an empty directory.
  std::remove(sigPath.c_str());
  ::rmdir(dir.c_str());
  return status == 0;
}

TEST(Pkcs8, DsaPrivateKeySignsForThePeer) {
  PrivateKeyInfo info = DecodePrivateKeyInfo(Fixture("dsa1024.p8.der"));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(SECOID_GetAlgorithmTag(&info->algorithm), OIDTAG_ANSIX9_DSA_SIGNATURE);

  // The private value (the export form) with the parameters of the
  // algorithm identifier and the public value of the peer's public key.
  LowPriv key = NewLowPrivate(dsaKey);
  PLArenaPool* arena = key->arena;
  // This template reads the private value alone. The domain parameters and the public value are
  // filled in by the next steps, and signing and the database form need the complete key.
  ASSERT_EQ(SEC_ASN1DecodeItem(arena, key.get(), SECKEY_DSAPrivateKeyExportTemplate, &info->privateKey),
            SEC_SUCCESS);
  ASSERT_EQ(SEC_ASN1DecodeItem(arena, &key->u.dsa.params, SECKEY_PQGParamsTemplate, &info->algorithm.parameters),
            SEC_SUCCESS);
  const Bytes spkiDer = Fixture("dsa1024.spki.der");
  SECItem spkiItem = AsItem(spkiDer);
  Spki spki(SECKEY_DecodeDERSubjectPublicKeyInfo(&spkiItem));
  ASSERT_NE(spki, nullptr);
  PubKey pub(seckey_ExtractPublicKey(spki.get()));
  ASSERT_NE(pub, nullptr);
  ASSERT_EQ(SECITEM_CopyItem(arena, &key->u.dsa.publicValue, &pub->u.dsa.publicValue), SEC_SUCCESS);

  // The key database form {y, x} round-trips.
  SECItem* dbForm = SEC_ASN1EncodeItem(nullptr, nullptr, key.get(), SECKEY_DSAPrivateKeyTemplate);
  ASSERT_NE(dbForm, nullptr);
  LowPriv fromDb = NewLowPrivate(dsaKey);
  ASSERT_EQ(SEC_ASN1DecodeItem(fromDb->arena, fromDb.get(), SECKEY_DSAPrivateKeyTemplate, dbForm), SEC_SUCCESS);
  // The encoding contains the private value, so it is zeroed before it is freed.
  SECITEM_ZfreeItem(dbForm, PR_TRUE);
  EXPECT_EQ(ItemBytes(fromDb->u.dsa.privateValue), ItemBytes(key->u.dsa.privateValue));
  EXPECT_EQ(ItemBytes(fromDb->u.dsa.publicValue), ItemBytes(pub->u.dsa.publicValue));

  const Bytes message = Fixture("message.bin");
  Bytes first = DsaSign(key.get(), message);
  EXPECT_TRUE(PeerVerifiesDsa(first));
  // The last byte of the DER form is the low byte of s. Flipping a bit there keeps the encoding
  // well formed, so it is the signature check that must refuse it, and the accepted signature just
  // before shows that the command itself works.
  first[first.size() - 1] ^= 1;
  EXPECT_FALSE(PeerVerifiesDsa(first));

  // A copy signs for the peer too; the converted public half verifies here.
  LowPriv copy(SECKEY_CopyLowPrivateKey(key.get()));
  ASSERT_NE(copy, nullptr);
  // The parameters carry an arena pointer of their own, which must lead to the copy's pool; one
  // still leading to the original's would dangle after the reset below.
  EXPECT_EQ(copy->u.dsa.params.arena, copy->arena);
  key.reset();
  const Bytes sig = DsaSign(copy.get(), message);
  EXPECT_TRUE(PeerVerifiesDsa(sig));
  LowPub lowPub(SECKEY_LowConvertToPublicKey(copy.get()));
  ASSERT_NE(lowPub, nullptr);
  EXPECT_EQ(lowPub->keyType, dsaKey);
  EXPECT_EQ(SECKEY_LowPublicModulusLen(lowPub.get()), 0u);
  SECItem sigItem = AsItem(sig);
  // The signer returned the DER form, but DSA_Verify takes the raw r || s, so the signature is
  // converted back first.
  SECItem* raw = DSAU_DecodeDerSig(&sigItem);
  ASSERT_NE(raw, nullptr);
  unsigned char digest[20];
  SHA1_HashBuf(digest, message.data(), static_cast<unsigned>(message.size()));
  DSAVerifyContext* vcx = DSA_CreateVerifyContext(lowPub.get());
  ASSERT_NE(vcx, nullptr);
  EXPECT_EQ(DSA_Verify(vcx, raw->data, raw->len, digest, sizeof digest), SEC_SUCCESS);
  // The same signature must fail once a single bit of the digest differs.
  digest[0] ^= 1;
  EXPECT_EQ(DSA_Verify(vcx, raw->data, raw->len, digest, sizeof digest), SEC_FAILURE);
  DSA_DestroyVerifyContext(vcx, PR_TRUE);
  SECITEM_FreeItem(raw, PR_TRUE);
}

// Goes through the key types that need no RSA or DSA numbers: copying and converting refuse
// Diffie-Hellman, a card record is copied as it is, and a null type still converts to an empty
// public record.
TEST(Pkcs8, LowRecordsOfOtherTypes) {
  LowPriv dh = NewLowPrivate(dhKey);
  PORT_SetError(0);
  EXPECT_EQ(SECKEY_CopyLowPrivateKey(dh.get()), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_KEY);
  EXPECT_EQ(SECKEY_LowConvertToPublicKey(dh.get()), nullptr);

  LowPriv card = NewLowPrivate(fortezzaKey);
  card->u.fortezza.certificate = 7;
  std::memcpy(card->u.fortezza.serial, "serial!!", 8);
  card->u.fortezza.socket = 2;
  LowPriv copy(SECKEY_CopyLowPrivateKey(card.get()));
  ASSERT_NE(copy, nullptr);
  // Compares the memory of the whole structure, so all of its bytes must carry over and not just
  // the three fields set above.
  EXPECT_EQ(std::memcmp(&copy->u.fortezza, &card->u.fortezza, sizeof card->u.fortezza), 0);

  LowPriv none = NewLowPrivate(nullKey);
  LowPub pub(SECKEY_LowConvertToPublicKey(none.get()));
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->keyType, nullKey);

  SECKEY_LowDestroyPrivateKey(nullptr);
  SECKEY_LowDestroyPublicKey(nullptr);
  // A record without a pool lives on the stack here, so destroying it must free nothing.
  SECKEYLowPrivateKey noPool{};
  SECKEY_LowDestroyPrivateKey(&noPool);
}

TEST(Pkcs8, EncryptedPrivateKeyInfoFromThePeer) {
  const Bytes der = Fixture("rsa1024.p8enc.der");
  Pool pool = NewPool();
  SECKEYEncryptedPrivateKeyInfo epki{};
  SECItem item = AsItem(der);
  ASSERT_EQ(SEC_ASN1DecodeItem(pool.get(), &epki, SECKEY_EncryptedPrivateKeyInfoTemplate, &item), SEC_SUCCESS);
  EXPECT_EQ(SECOID_GetAlgorithmTag(&epki.algorithm), OIDTAG_PKCS12_V2_PBE_SHA1_3KEY_TRIPLE_DES_CBC);
  EXPECT_GT(epki.encryptedData.len, 600u);

  // A copy in a pool of its own, destroyed with it; a heap copy destroyed
  // item by item.
  auto* copy = static_cast<SECKEYEncryptedPrivateKeyInfo*>(PORT_ZAlloc(sizeof(SECKEYEncryptedPrivateKeyInfo)));
  copy->arena = PORT_NewArena(2048);
  ASSERT_EQ(SECKEY_CopyEncryptedPrivateKeyInfo(copy->arena, copy, &epki), SEC_SUCCESS);
  EXPECT_EQ(ItemBytes(copy->encryptedData), ItemBytes(epki.encryptedData));
  // The address is saved because the destroy call clears the pointer in the record. With PR_FALSE
  // the pool stays allocated, so reading through the saved address is still valid.
  const unsigned char* held = copy->encryptedData.data;
  const unsigned int heldLen = copy->encryptedData.len;
  SECKEY_DestroyEncryptedPrivateKeyInfo(copy, PR_FALSE);
  EXPECT_NE(copy->arena, nullptr);  // the pool stays with the record
  EXPECT_EQ(copy->encryptedData.data, nullptr);
  EXPECT_EQ(Bytes(held, held + heldLen), Bytes(heldLen, 0));  // the secret bytes in it are zeroed
  PORT_FreeArena(copy->arena, PR_TRUE);
  PORT_Free(copy);

  auto* heap = static_cast<SECKEYEncryptedPrivateKeyInfo*>(PORT_ZAlloc(sizeof(SECKEYEncryptedPrivateKeyInfo)));
  // With a null arena the items are allocated one by one on the heap, and the destroy call with
  // PR_TRUE has to free them and the structure too.
  ASSERT_EQ(SECKEY_CopyEncryptedPrivateKeyInfo(nullptr, heap, &epki), SEC_SUCCESS);
  SECKEY_DestroyEncryptedPrivateKeyInfo(heap, PR_TRUE);
  SECKEY_DestroyEncryptedPrivateKeyInfo(nullptr, PR_TRUE);
}

TEST(Pkcs8, AttributesSurviveHeapDecodingAndCopies) {
  // A PrivateKeyInfo with two attributes, one of them with two values.
  const Bytes attrs = Tlv(
      0xa0, Cat({Tlv(0x30, Cat({Tlv(0x06, Hex("2a 86 48 86 f7 0d 01 09 14")), Tlv(0x31, Tlv(0x1e, Hex("00 6b")))})),
                 Tlv(0x30, Cat({Tlv(0x06, Hex("2a 86 48 86 f7 0d 01 09 15")),
                                Tlv(0x31, Cat({Tlv(0x04, Hex("01")), Tlv(0x04, Hex("02 03"))}))}))}));
  // Attributes and values are already in DER set order, shorter encodings first, so encoding again
  // can be compared byte for byte. The key bytes inside the OCTET STRING are not parsed at this
  // level and need not form a real key.
  const Bytes der = Tlv(0x30, Cat({Tlv(0x02, Hex("00")), Tlv(0x30, Cat({Tlv(0x06, Hex("2a 86 48 86 f7 0d 01 01 01")),
                                                                      Hex("05 00")})),
                                   Tlv(0x04, Hex("30 03 02 01 00")), attrs}));
  auto* heap = static_cast<SECKEYPrivateKeyInfo*>(PORT_ZAlloc(sizeof(SECKEYPrivateKeyInfo)));
  SECItem item = AsItem(der);
  // Decoding without an arena puts each item and the attribute arrays on the heap, and the destroy
  // call at the end of the test has to find them all.
  ASSERT_EQ(SEC_ASN1DecodeItem(nullptr, heap, SECKEY_PrivateKeyInfoTemplate, &item), SEC_SUCCESS);
  ASSERT_NE(heap->attributes, nullptr);

  // The first round copies into a pool and the second, with a null target, onto the heap. The
  // source is the same heap record in both, so it must come through the first copy unchanged.
  for (PLArenaPool* target : {PORT_NewArena(2048), static_cast<PLArenaPool*>(nullptr)}) {
    auto* copy = static_cast<SECKEYPrivateKeyInfo*>(PORT_ZAlloc(sizeof(SECKEYPrivateKeyInfo)));
    copy->arena = target;
    ASSERT_EQ(SECKEY_CopyPrivateKeyInfo(target, copy, heap), SEC_SUCCESS);
    SECItem* encoded = SEC_ASN1EncodeItem(nullptr, nullptr, copy, SECKEY_PrivateKeyInfoTemplate);
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(ItemBytes(*encoded), der);
    SECITEM_FreeItem(encoded, PR_TRUE);
    if (target != nullptr) {
      SECKEY_DestroyPrivateKeyInfo(copy, PR_TRUE);  // frees the pool
      // The structure was allocated outside the pool, so freeing the pool leaves it behind. In the
      // heap case the destroy call frees it as well, and a second free there would be an error.
      PORT_Free(copy);
    } else {
      SECKEY_DestroyPrivateKeyInfo(copy, PR_TRUE);
    }
  }
  SECKEY_DestroyPrivateKeyInfo(heap, PR_TRUE);
  EXPECT_EQ(SECKEY_CopyPrivateKeyInfo(nullptr, nullptr, nullptr), SEC_FAILURE);
}

}  // namespace
