// The mechanism tables, IV parameters, padding and the PBE tags.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/oid.h"
#include "security/lib/util/memory.h"
#include "tests/support/vectors.h"

namespace {

// Base 0 lets a vector file write a value as 0x1002, as plain decimal or, with a leading zero, as
// octal. Text that holds no number gives 0 instead of an error.
unsigned long Hex(const ks::testing::VectorBlock& b, const char* name) {
  return std::strtoul(b.Text(name).c_str(), nullptr, 0);
}

// Releases the two heap blocks of an item, data first because its pointer lives in the item.
// Pointers inside the data are not followed, so a parameter whose parts need freeing themselves
// must go elsewhere, as the PBE ones do below.
void FreeParam(SECItem* item) {
  if (item == nullptr) return;
  PORT_Free(item->data);
  PORT_Free(item);
}

TEST(MechanismTable, Vectors) {
  ks::testing::VectorFile file(std::string(KS_TESTDATA_DIR) + "/mechanism_table.txt");
  const size_t n = file.ForEach([](const ks::testing::VectorBlock& b) {
    const CK_MECHANISM_TYPE m = Hex(b, "Mechanism");
    EXPECT_EQ(PK11_GetKeyType(m, static_cast<unsigned long>(b.Number("KeyLength"))), Hex(b, "KeyType"));
    EXPECT_EQ(PK11_GetKeyGen(m), Hex(b, "KeyGen"));
    EXPECT_EQ(PK11_GetBlockSize(m, nullptr), b.Number("BlockSize"));
    EXPECT_EQ(PK11_GetIVLength(m), b.Number("IVLength"));
    EXPECT_EQ(PK11_GetPadMechanism(m), Hex(b, "Pad"));
  });
  // The expectations sit inside the callback, so a file with no blocks would pass without checking
  // anything. The block count rules that out and has to change whenever the vectors do.
  EXPECT_EQ(n, 42u);
}

// A run-time entry answers for a mechanism no list names.
TEST(MechanismTable, RunTimeEntries) {
  // Must be asked before the entry for the same mechanism is added below, because the answer then
  // changes from CKK_GENERIC_SECRET to CKK_DES.
  EXPECT_EQ(PK11_GetKeyType(CKM_DES_KEY_GEN, 0), CKK_GENERIC_SECRET);
  // The arguments after the mechanism are key type, key generator, IV length and block size. The
  // 25 entries run from 0x90000000 to 0x90000018, and the last one is looked up below to show that
  // none is lost as the table grows.
  for (int i = 0; i < 25; ++i) PK11_AddMechanismEntry(0x90000000UL + i, CKK_RC4, 0x110, 0, 1);
  PK11_AddMechanismEntry(CKM_DES_KEY_GEN, CKK_DES, CKM_DES_KEY_GEN, 0, 8);
  EXPECT_EQ(PK11_GetKeyType(CKM_DES_KEY_GEN, 0), CKK_DES);
  EXPECT_EQ(PK11_GetKeyGen(CKM_DES_KEY_GEN), CKM_DES_KEY_GEN);
  EXPECT_EQ(PK11_GetIVLength(CKM_DES_KEY_GEN), 0);
  EXPECT_EQ(PK11_GetBlockSize(0x90000018UL, nullptr), 1);
  // Listed mechanisms keep their built-in values.
  PK11_AddMechanismEntry(CKM_DES_CBC, CKK_RC4, 0x110, 0, 1);
  // The entry just added gives 0 as IV length, so an answer of 8 can only come from the built-in
  // values.
  EXPECT_EQ(PK11_GetIVLength(CKM_DES_CBC), 8);
}

TEST(MechanismParams, FromIVAndBack) {
  const unsigned char ivBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Both items borrow the same array, this one seeing only its first 8 bytes. SECItem has no const
  // data pointer, hence the cast; the calls may only read through it.
  SECItem iv8{0, const_cast<unsigned char*>(ivBytes), 8};
  SECItem iv16{0, const_cast<unsigned char*>(ivBytes), 16};
  struct Case {
    CK_MECHANISM_TYPE type;
    const SECItem* iv;
    size_t paramLen;  // 0: empty
    int ivBack;       // length of the IV read back
  } cases[] = {
      {CKM_RSA_PKCS, &iv8, 0, 0},      {CKM_RC4, &iv8, 0, 0},          {CKM_DES_ECB, &iv8, 0, 0},
      {CKM_DES_CBC, &iv8, 8, 8},       {CKM_DES3_CBC_PAD, &iv8, 8, 8}, {CKM_DES_CBC, nullptr, 0, 0},
      {0x1002, &iv16, 16, 16},         {CKM_RC2_CBC, &iv8, sizeof(CK_RC2_CBC_PARAMS), 8},
      {CKM_RC2_ECB, &iv8, sizeof(CK_RC2_CBC_PARAMS), 0},
      // RC5 ECB has no IV of its own: the whole block is answered.
      {CKM_RC5_ECB, &iv8, sizeof(CK_RC5_PARAMS), static_cast<int>(sizeof(CK_RC5_PARAMS))},
      {CKM_RC5_CBC, &iv16, sizeof(CK_RC5_CBC_PARAMS), 16},
      {0x80000000UL, &iv8, 8, 8},  // unknown: the default IV length 8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SECItem* param = PK11_ParamFromIV(c.type, c.iv);
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(param->len, c.paramLen);
    // Starts at a length no case expects, so a call that leaves it unset fails even where the
    // expected length is 0.
    int len = -1;
    unsigned char* back = PK11_IVFromParam(c.type, param, &len);
    EXPECT_EQ(len, c.ivBack);
    // For RC5 ECB the returned bytes are the parameter block itself, which does not start with the
    // IV, so only its length is checked. The other pointers are compared before FreeParam and not
    // freed on their own.
    if (c.ivBack > 0 && c.type != CKM_RC5_ECB) {
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(std::memcmp(back, ivBytes, static_cast<size_t>(len)), 0);
    }
    FreeParam(param);
  }
  // RC2 takes 128 effective bits; RC5's word size is half the IV; a short
  // RC2 IV leaves zeros, no bytes are read past it.
  SECItem short3{0, const_cast<unsigned char*>(ivBytes), 3};
  SECItem* rc2 = PK11_ParamFromIV(CKM_RC2_CBC, &short3);
  auto* p2 = reinterpret_cast<CK_RC2_CBC_PARAMS*>(rc2->data);
  EXPECT_EQ(p2->ulEffectiveBits, 128u);
  // The array behind short3 goes on with 4, 5, 6, 7, 8, so copying 8 bytes whatever the item's
  // length would show up here.
  const unsigned char want[8] = {1, 2, 3, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(p2->iv, want, 8), 0);
  FreeParam(rc2);
  SECItem* rc5 = PK11_ParamFromIV(CKM_RC5_CBC, &iv16);
  auto* p5 = reinterpret_cast<CK_RC5_CBC_PARAMS*>(rc5->data);
  EXPECT_EQ(p5->ulWordsize, 8u);
  EXPECT_EQ(p5->ulRounds, 16u);
  // The block size comes from the parameter: two words of 8 bytes make 16. Without an IV, as
  // below, the word size falls back to 4 and the block to 8.
  EXPECT_EQ(PK11_GetBlockSize(CKM_RC5_CBC, rc5), 16);
  FreeParam(rc5);
  SECItem* rc5none = PK11_ParamFromIV(CKM_RC5_CBC_PAD, nullptr);
  auto* p5n = reinterpret_cast<CK_RC5_CBC_PARAMS*>(rc5none->data);
  EXPECT_EQ(p5n->ulWordsize, 4u);
  EXPECT_EQ(p5n->pIv, nullptr);
  EXPECT_EQ(PK11_GetBlockSize(CKM_RC5_CBC_PAD, rc5none), 8);
  FreeParam(rc5none);
}

// Padding fills up the last block, each added byte holding the number of bytes added: 5 bytes in
// blocks of 8 gain three bytes of value 3, and 9 gain seven of value 7. Unlike PKCS #7 padding,
// input that already ends on a block boundary, empty input included, gains nothing.
TEST(MechanismParams, BlockData) {
  struct Case {
    size_t in;
    unsigned long block;
    size_t out;
  } cases[] = {{5, 8, 8}, {8, 8, 8}, {9, 8, 16}, {0, 8, 0}, {1, 1, 1}, {15, 16, 16}};
  for (const Case& c : cases) {
    std::vector<unsigned char> data(c.in, 0xaa);
    SECItem in{0, data.data(), static_cast<unsigned>(c.in)};
    SECItem* out = PK11_BlockData(&in, c.block);
    ASSERT_NE(out, nullptr);
    // Has to stop the test on a mismatch, since the loop below indexes the output up to the
    // expected length.
    ASSERT_EQ(out->len, c.out) << c.in;
    for (size_t i = 0; i < c.out; ++i) EXPECT_EQ(out->data[i], i < c.in ? 0xaa : c.out - c.in) << c.in << " " << i;
    FreeParam(out);
  }
}

TEST(MechanismParams, Rc2VersionsAndPbeTags) {
  // Only 58, 120 and 160 are versions with a size of their own; 0 and 59 show that others count as
  // 128 bits.
  const int map[][2] = {{58, 128}, {120, 64}, {160, 40}, {0, 128}, {59, 128}};
  for (const auto& m : map) EXPECT_EQ(pk11_rc2_map(m[0]), m[1]) << m[0];
  // The fallback loses information: 56 bits become version 58, which maps back to 128 bits, not
  // 56.
  const int unmap[][2] = {{40, 160}, {64, 120}, {128, 58}, {56, 58}};
  for (const auto& u : unmap) EXPECT_EQ(pk11_rc2_unmap(u[0]), u[1]) << u[0];
  // The mapping cannot be reversed, as 0x80000003 and 0x80000008 share tag 112. A mechanism
  // without a tag gives 0.
  const unsigned long tags[][2] = {{0x3a0, 21},       {0x3a1, 22},       {0x80000002, 23},  {0x80000007, 110},
                                   {0x80000006, 111}, {0x80000003, 112}, {0x80000008, 112}, {0x80000005, 113},
                                   {0x80000004, 114}, {0x3a6, 135},      {0x3a7, 136},      {0x3a8, 137},
                                   {0x3a9, 138},      {0x3aa, 139},      {0x3ab, 140},      {0x3a2, 0},
                                   {CKM_DES_CBC, 0}};
  for (const auto& t : tags) EXPECT_EQ(pk11_MapPBEMechanismTypeToAlgtag(t[0]), static_cast<int>(t[1])) << t[0];
}

}  // namespace

namespace {

using ks::testing::Bytes;

Bytes ItemBytes(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  return Bytes(p, p + len);
}

// Algorithm identifiers made by OpenSSL (and synthetic RC5 ones) parse
// into the right parameters and encode back to the same bytes; bad
// parameters are refused.
TEST(MechanismParams, AlgorithmIdentifiers) {
  ks::testing::VectorFile file(std::string(KS_TESTDATA_DIR) + "/algorithm_ids.txt");
  const size_t n = file.ForEach([](const ks::testing::VectorBlock& b) {
    Bytes der = b.Data("AlgorithmID");
    // Holds the decoded identifier and both encoding results, so one call frees them all. The
    // parameter lives outside it and is freed separately.
    PLArenaPool* arena = PORT_NewArena(2048);
    SECAlgorithmID algid{};
    SECItem derItem{0, der.data(), static_cast<unsigned>(der.size())};
    ASSERT_EQ(SEC_ASN1DecodeItem(arena, &algid, SECOID_AlgorithmIDTemplate, &derItem), SEC_SUCCESS);
    SECItem* param = PK11_ParamFromAlgid(&algid);
    // The DER has already decoded at this point, so the refusal must come from PK11_ParamFromAlgid
    // judging the parameters.
    if (b.Has("Reject")) {
      EXPECT_EQ(b.Number("Reject"), 1);
      EXPECT_EQ(param, nullptr);
      if (param != nullptr) FreeParam(param);
      PORT_FreeArena(arena, PR_FALSE);
      return;
    }
    const SECOidTag tag = SECOID_GetAlgorithmTag(&algid);
    const CK_MECHANISM_TYPE mech = PK11_AlgtagToMechanism(tag);
    EXPECT_EQ(mech, Hex(b, "Mechanism"));
    ASSERT_NE(param, nullptr);
    bool pbe = false;
    // Nothing in the parameter tells its layout, so the fields present in the vector block choose
    // the structure to read it as. With none of them, the parameter is the bare IV.
    if (b.Has("Salt")) {
      pbe = true;
      auto* p = reinterpret_cast<CK_PBE_PARAMS*>(param->data);
      EXPECT_EQ(ItemBytes(p->pSalt, p->ulSaltLen), b.Data("Salt"));
      EXPECT_EQ(p->ulIteration, static_cast<CK_ULONG>(b.Number("Iterations")));
      // No password is known yet, so there is no IV to hold; PK11_MapPBEMechanismToCryptoMechanism
      // fills this pointer in later.
      EXPECT_EQ(p->pInitVector, nullptr);
    } else if (b.Has("EffectiveBits")) {
      auto* p = reinterpret_cast<CK_RC2_CBC_PARAMS*>(param->data);
      EXPECT_EQ(p->ulEffectiveBits, static_cast<CK_ULONG>(b.Number("EffectiveBits")));
      EXPECT_EQ(ItemBytes(p->iv, 8), b.Data("IV"));
    } else if (b.Has("WordSize")) {
      auto* p = reinterpret_cast<CK_RC5_CBC_PARAMS*>(param->data);
      EXPECT_EQ(p->ulWordsize, static_cast<CK_ULONG>(b.Number("WordSize")));
      EXPECT_EQ(p->ulRounds, static_cast<CK_ULONG>(b.Number("Rounds")));
      EXPECT_EQ(ItemBytes(p->pIv, p->ulIvLen), b.Data("IV"));
    } else {
      EXPECT_EQ(ItemBytes(param->data, param->len), b.Data("IV"));
    }
    SECAlgorithmID back{};
    ASSERT_EQ(PK11_ParamToAlgid(tag, param, arena, &back), SEC_SUCCESS);
    SECItem* again = SEC_ASN1EncodeItem(arena, nullptr, &back, SECOID_AlgorithmIDTemplate);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ks::testing::ToHex(ItemBytes(again->data, again->len)), ks::testing::ToHex(der));
    if (pbe) {
      PK11_DestroyPBEParams(param);
    } else {
      FreeParam(param);
    }
    PORT_FreeArena(arena, PR_FALSE);
  });
  EXPECT_EQ(n, 12u);
}

// A PBE mechanism maps to its cipher with the IV derived from the password
// (the same IV the PBE code derives).
TEST(MechanismParams, PbeToCipher) {
  struct Case {
    CK_MECHANISM_TYPE pbe;
    CK_RV rv;
    CK_MECHANISM_TYPE cipher;
    size_t paramLen;
  } cases[] = {{0x3a1, CKR_OK, CKM_DES_CBC, 8},
               {0x3a8, CKR_OK, CKM_DES3_CBC, 8},
               {0x3a6, CKR_OK, CKM_RC4, 0},
               {0x3ab, CKR_OK, CKM_RC2_CBC, sizeof(CK_RC2_CBC_PARAMS)},
               {0x80000005, CKR_OK, CKM_RC2_CBC, sizeof(CK_RC2_CBC_PARAMS)},
               {0x3aa, CKR_MECHANISM_INVALID, 0, 0},
               {0x3a2, CKR_MECHANISM_INVALID, 0, 0}};
  unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SECItem password{0, reinterpret_cast<unsigned char*>(const_cast<char*>("secret")), 6};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pbe);
    // Made afresh for each case because the call stores the derived IV in pInitVector. The
    // password fields stay empty, as the password is passed as a separate argument.
    CK_PBE_PARAMS params{nullptr, nullptr, 0, salt, sizeof salt, 2048};
    CK_MECHANISM pbe{c.pbe, &params, sizeof params};
    // Zeroed so that a refused mechanism, which sets no parameter, does not leave PORT_Free below
    // with a stray pointer.
    CK_MECHANISM cipher{};
    EXPECT_EQ(PK11_MapPBEMechanismToCryptoMechanism(&pbe, &cipher, &password, PR_FALSE), c.rv);
    if (c.rv == CKR_OK) {
      EXPECT_EQ(cipher.mechanism, c.cipher);
      EXPECT_EQ(cipher.ulParameterLen, c.paramLen);
      ASSERT_NE(params.pInitVector, nullptr);
      if (c.cipher == CKM_DES_CBC || c.cipher == CKM_DES3_CBC) {
        EXPECT_EQ(std::memcmp(cipher.pParameter, params.pInitVector, 8), 0);
        // Comparing the two copies alone would also pass if both were left as zeros, so this shows
        // that an IV was really derived.
        EXPECT_NE(ItemBytes(params.pInitVector, 8), Bytes(8, 0));
      }
      if (c.cipher == CKM_RC2_CBC) {
        auto* rc2 = static_cast<CK_RC2_CBC_PARAMS*>(cipher.pParameter);
        EXPECT_EQ(rc2->ulEffectiveBits, c.pbe == 0x3ab ? 40u : 128u);
      }
    }
    PORT_Free(cipher.pParameter);
    // The derived IV belongs to the caller, separately from the cipher parameter, and is wiped
    // over its 8 bytes as it is freed.
    if (params.pInitVector != nullptr) PORT_ZFree(params.pInitVector, 8);
  }
  // A null mechanism is answered with CKR_HOST_MEMORY, not with the CKR_MECHANISM_INVALID that an
  // unmapped one gets.
  EXPECT_EQ(PK11_MapPBEMechanismToCryptoMechanism(nullptr, nullptr, &password, PR_FALSE), CKR_HOST_MEMORY);
}

}  // namespace
