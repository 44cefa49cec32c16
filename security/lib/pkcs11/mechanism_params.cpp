// What the client layer knows of each mechanism: key type, key generation,
// block size and IV length; IVs to mechanism parameters and back; padding;
// the wrapping mechanism and key length of a slot; PBE mechanism tags.
#include <cstring>
#include <mutex>
#include <vector>

#include <cstddef>

#include "security/lib/crypto/pbe.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/der.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oid.h"

namespace {

// One mechanism's properties, with both sizes in bytes. The fields are in a different order from
// the arguments of PK11_AddMechanismEntry.
struct MechanismEntry {
  CK_MECHANISM_TYPE keyGen;
  CK_KEY_TYPE keyType;
  CK_MECHANISM_TYPE type;
  int blockSize;
  int ivLen;
};

// The run-time table (PK11_AddMechanismEntry) and the entry for
// everything unknown.
std::mutex tableLock;
// Searched from the front, so if a type is added twice the first entry wins and the later one has
// no effect.
std::vector<MechanismEntry> mechanismTable;
// An unknown mechanism thus reports a block size and an IV length of 8, not 0 or an error; callers
// cannot tell it from a known one by these figures.
constexpr MechanismEntry kDefaultEntry{CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, CKM_VENDOR_RANDOM, 8, 8};

// Returns a copy, since a reference into the vector could dangle once the lock is released and
// another thread adds an entry. The functions below come here only for types their own switch and
// ranges do not settle, so the table cannot override those.
MechanismEntry Lookup(CK_MECHANISM_TYPE type) {
  std::lock_guard<std::mutex> hold(tableLock);
  for (const MechanismEntry& e : mechanismTable) {
    if (e.type == type) return e;
  }
  return kDefaultEntry;
}

// Both ends are included.
bool InRange(CK_MECHANISM_TYPE t, CK_MECHANISM_TYPE lo, CK_MECHANISM_TYPE hi) { return t >= lo && t <= hi; }

// The ECB modes whose parameter is empty, with RSA and RC4.
bool NoParameter(CK_MECHANISM_TYPE t) {
  // The ECB modes of RC2 (0x101) and RC5 (0x331) are left out on purpose: they have no IV, yet
  // their parameter blocks carry effective bits, or word size and rounds.
  switch (t) {
    case 0x1: case 0x2: case 0x3:  // RSA
    case 0x111:                    // RC4
    case 0x121: case 0x132: case 0x141: case 0x301: case 0x311: case 0x321: case 0x341:  // ECB modes
      return true;
    default:
      return false;
  }
}

// CBC and CBC_PAD modes of DES, DES3, CDMF, CAST, CAST3, CAST5, IDEA, and
// the SKIPJACK, BATON and JUNIPER modes: the parameter is the IV.
bool IvIsParameter(CK_MECHANISM_TYPE t) {
  switch (t) {
    case 0x122: case 0x125: case 0x133: case 0x136: case 0x142: case 0x145: case 0x302: case 0x305:
    case 0x312: case 0x315: case 0x322: case 0x325: case 0x342: case 0x345:
      return true;
    default:
      // The ranges stop one short of those in PK11_GetKeyType, whose last values, 0x1008, 0x1036
      // and 0x1065, do not take the IV as their parameter.
      return InRange(t, 0x1001, 0x1007) || InRange(t, 0x1031, 0x1035) || InRange(t, 0x1061, 0x1064);
  }
}

// Gives a zeroed item whose data is a separate heap block. Length 0 gives an item with null data,
// which callers use for "no parameters"; a null return means that memory ran out. Keep the two
// apart.
SECItem* NewItem(size_t len) {
  auto* item = static_cast<SECItem*>(PORT_ZAlloc(sizeof(SECItem)));
  if (item == nullptr) return nullptr;
  if (len == 0) return item;
  item->data = static_cast<unsigned char*>(PORT_ZAlloc(len));
  if (item->data == nullptr) {
    PORT_Free(item);
    return nullptr;
  }
  item->len = static_cast<unsigned>(len);
  return item;
}

bool HasData(const SECItem* iv) { return iv != nullptr && iv->data != nullptr && iv->len > 0; }

// These types carry a CK_PBE_PARAMS block, which holds pointers of its own, so they are converted
// by separate code and freed with PK11_DestroyPBEParams.
bool IsPbe(CK_MECHANISM_TYPE t) {
  return t == 0x3a0 || t == 0x3a1 || InRange(t, 0x3a6, 0x3ab) || InRange(t, 0x80000002, 0x80000008);
}

// The ASN.1 forms of RC2 and RC5 parameters. blockSizeInBits carries eight
// times the word size in bytes.
struct Rc2Parameter {
  // Holds the coded form of the effective key bits, not the bit count itself; pk11_rc2_map and
  // pk11_rc2_unmap convert between them.
  SECItem version;
  SECItem iv;
};
// Serves both RC5 templates. The ECB template has no entry for iv, so that field keeps its zero
// value there.
struct Rc5Parameter {
  SECItem version;
  SECItem rounds;
  SECItem blockSizeInBits;
  SECItem iv;
};
// The entries follow the order of the fields in the encoded SEQUENCE, and each offset says where
// the value goes in the struct. A change to the struct is picked up by offsetof, but a change of
// entry order alters the encoding.
const SEC_ASN1Template sec_rc2cbc_parameter_template[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Rc2Parameter)},
    {ASN1T_INTEGER, offsetof(Rc2Parameter, version), nullptr, 0},
    {ASN1T_OCTET_STRING, offsetof(Rc2Parameter, iv), nullptr, 0},
    {0, 0, nullptr, 0},
};
const SEC_ASN1Template sec_rc5ecb_parameter_template[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Rc5Parameter)},
    {ASN1T_INTEGER, offsetof(Rc5Parameter, version), nullptr, 0},
    {ASN1T_INTEGER, offsetof(Rc5Parameter, rounds), nullptr, 0},
    {ASN1T_INTEGER, offsetof(Rc5Parameter, blockSizeInBits), nullptr, 0},
    {0, 0, nullptr, 0},
};
const SEC_ASN1Template sec_rc5cbc_parameter_template[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Rc5Parameter)},
    {ASN1T_INTEGER, offsetof(Rc5Parameter, version), nullptr, 0},
    {ASN1T_INTEGER, offsetof(Rc5Parameter, rounds), nullptr, 0},
    {ASN1T_INTEGER, offsetof(Rc5Parameter, blockSizeInBits), nullptr, 0},
    {ASN1T_OCTET_STRING, offsetof(Rc5Parameter, iv), nullptr, 0},
    {0, 0, nullptr, 0},
};

// A pool for decoding, freed on every path.
struct Pool {
  // May be null when memory is short, so each user checks it before decoding or encoding.
  PLArenaPool* arena = PORT_NewArena(2048);
  ~Pool() {
    if (arena != nullptr) PORT_FreeArena(arena, PR_FALSE);
  }
};

// Builds a CK_PBE_PARAMS block with its own copy of the salt, because the decoded parameter is
// destroyed before returning. pInitVector stays null, which later tells
// PK11_MapPBEMechanismToCryptoMechanism that the IV is still to be derived.
SECItem* ParamFromPbe(const SECAlgorithmID* algid) {
  SEC_PKCS5PBEParameter* pbe = SEC_PKCS5GetPBEParameter(algid);
  if (pbe == nullptr) return nullptr;
  SECItem* param = NewItem(sizeof(CK_PBE_PARAMS));
  unsigned char* salt = param != nullptr ? static_cast<unsigned char*>(PORT_Alloc(pbe->salt.len)) : nullptr;
  if (salt == nullptr) {
    // The block is still all zero here, so the destroy call finds null salt and IV pointers and
    // frees just the item and its data.
    if (param != nullptr) PK11_DestroyPBEParams(param);
    SEC_PKCS5DestroyPBEParameter(pbe);
    return nullptr;
  }
  if (pbe->salt.len > 0) std::memcpy(salt, pbe->salt.data, pbe->salt.len);
  auto* p = reinterpret_cast<CK_PBE_PARAMS*>(param->data);
  p->pSalt = salt;
  p->ulSaltLen = pbe->salt.len;
  p->ulIteration = static_cast<CK_ULONG>(pbe->iter);
  SEC_PKCS5DestroyPBEParameter(pbe);
  return param;
}

}  // namespace

void PK11_AddMechanismEntry(CK_MECHANISM_TYPE type, CK_KEY_TYPE key, CK_MECHANISM_TYPE keyGen, int ivLen,
                            int blockSize) {
  std::lock_guard<std::mutex> hold(tableLock);
  try {
    // Grows by ten places at a time: a full table of 10 entries reserves 20. As reserve comes
    // before push_back, a failed allocation leaves the table as it was.
    if (mechanismTable.size() == mechanismTable.capacity()) mechanismTable.reserve(mechanismTable.size() + 10);
    // The arguments are put into field order here; swapping blockSize and ivLen would compile
    // without complaint, as both are int.
    mechanismTable.push_back({keyGen, key, type, blockSize, ivLen});
  } catch (const std::bad_alloc&) {
    // Nothing added.
  }
}

// Turns the version number of an encoded RC2 parameter into effective key bits, for example 160
// into 40. An unlisted version is read as 128 bits.
int pk11_rc2_map(int version) {
  switch (version) {
    case 58: return 128;
    case 120: return 64;
    case 160: return 40;
    default: return 128;
  }
}

// The inverse of pk11_rc2_map for 40, 64 and 128 bits. Other sizes are written as 58, the number
// for 128.
int pk11_rc2_unmap(int bits) {
  switch (bits) {
    case 40: return 160;
    case 64: return 120;
    case 128: return 58;
    default: return 58;
  }
}

// The length matters only for the triple-DES mechanisms; the other types ignore it. The switch
// takes single values, the ranges below take whole families, and the run-time table comes last.
CK_KEY_TYPE PK11_GetKeyType(CK_MECHANISM_TYPE type, unsigned long len) {
  switch (type) {
    case 0x1: case 0x2: case 0x3: case 0x4: case 0x5: case 0x6: case CKM_KEY_WRAP_SET_OAEP:
      return CKK_RSA;
    case 0x11: case 0x12:
      return CKK_DSA;
    case 0x21:
      return CKK_DH;
    case 0x101: case 0x102: case 0x103: case 0x104: case 0x105:
      return CKK_RC2;
    case 0x111:
      return CKK_RC4;
    case 0x121: case 0x122: case 0x123: case 0x124: case 0x125: case CKM_KEY_WRAP_LYNKS:
      return CKK_DES;
    case 0x132: case 0x133: case 0x134: case 0x135: case 0x136:
      // A two-key triple-DES value is 16 bytes long.
      return len == 16 ? CKK_DES2 : CKK_DES3;
    case 0x201: case 0x202: case 0x211: case 0x212: case 0x221: case 0x222:
    case 0x370: case 0x371: case 0x372: case 0x380: case 0x381: case 0x80000371: case 0x80000372:
      return CKK_GENERIC_SECRET;
    case CKM_KEA_KEY_DERIVE:
      return CKK_KEA;
    case CKM_ECDSA:
      return CKK_ECDSA;
    default:
      break;
  }
  if (InRange(type, 0x141, 0x145)) return CKK_CDMF;
  if (InRange(type, 0x301, 0x305)) return CKK_CAST;
  if (InRange(type, 0x311, 0x315)) return CKK_CAST3;
  if (InRange(type, 0x321, 0x325)) return CKK_CAST5;
  if (InRange(type, 0x331, 0x335)) return CKK_RC5;
  if (InRange(type, 0x341, 0x345)) return CKK_IDEA;
  if (InRange(type, 0x1001, 0x1008)) return CKK_SKIPJACK;
  if (InRange(type, 0x1031, 0x1036)) return CKK_BATON;
  if (InRange(type, 0x1061, 0x1065)) return CKK_JUNIPER;
  return Lookup(type).keyType;
}

// Maps a mechanism to the one that generates keys for it. There is no length argument, so triple
// DES gives 0x131 whether or not a two-key value is wanted.
CK_MECHANISM_TYPE PK11_GetKeyGen(CK_MECHANISM_TYPE type) {
  switch (type) {
    case 0x1: case 0x2: case 0x3: case 0x4: case 0x5: case 0x6: case CKM_KEY_WRAP_SET_OAEP:
      return CKM_RSA_PKCS_KEY_PAIR_GEN;
    case 0x11: case 0x12:
      return CKM_DSA_KEY_PAIR_GEN;
    case 0x21:
      return CKM_DH_PKCS_KEY_PAIR_GEN;
    case 0x111:
      return 0x110;
    case CKM_KEY_WRAP_LYNKS:
      return 0x120;
    case 0x201: case 0x202: case 0x211: case 0x212: case 0x221: case 0x222:
      return CKM_GENERIC_SECRET_KEY_GEN;
    case 0x370: case 0x371: case 0x372: case 0x380: case 0x381: case 0x80000371: case 0x80000372:
      return 0x370;
    case 0x3a0: case 0x3a1: case 0x3a6: case 0x3a7: case 0x3a8: case 0x3a9: case 0x3aa: case 0x3ab:
    case 0x80000002: case 0x80000003: case 0x80000004: case 0x80000005: case 0x80000006: case 0x80000007:
    case 0x80000008:
      // A password-based mechanism generates its own key from the password, so it is its own
      // generator.
      return type;
    case CKM_KEA_KEY_DERIVE:
      return 0x1010;
    case CKM_ECDSA:
      return 0x1040;
    default:
      break;
  }
  if (InRange(type, 0x101, 0x105)) return 0x100;
  if (InRange(type, 0x121, 0x125)) return 0x120;
  if (InRange(type, 0x132, 0x136)) return 0x131;
  if (InRange(type, 0x141, 0x145)) return 0x140;
  if (InRange(type, 0x301, 0x305)) return 0x300;
  if (InRange(type, 0x311, 0x315)) return 0x310;
  if (InRange(type, 0x321, 0x325)) return 0x320;
  if (InRange(type, 0x331, 0x335)) return 0x330;
  if (InRange(type, 0x341, 0x345)) return 0x340;
  if (InRange(type, 0x1001, 0x1008)) return 0x1000;
  if (InRange(type, 0x1031, 0x1036)) return 0x1030;
  if (InRange(type, 0x1061, 0x1065)) return 0x1060;
  return Lookup(type).keyGen;
}

int PK11_GetBlockSize(CK_MECHANISM_TYPE type, const SECItem* params) {
  switch (type) {
    case 0x1: case 0x2: case 0x3:
      // A fixed figure, since the key and so its modulus size are not known here.
      return 256;
    case 0x101: case 0x102: case 0x105: case 0x121: case 0x122: case 0x125: case 0x132: case 0x133: case 0x136:
    case 0x301: case 0x302: case 0x305: case 0x311: case 0x312: case 0x315: case 0x321: case 0x322: case 0x325:
    case 0x341: case 0x342: case 0x345:
    case 0x3a0: case 0x3a1: case 0x3a8: case 0x3a9: case 0x3aa: case 0x3ab:
    case 0x80000002: case 0x80000003: case 0x80000004: case 0x80000005: case 0x80000008:
    case 0x1001: case 0x1002: case 0x1003: case 0x1004:
      return 8;
    case 0x111: case 0x3a6: case 0x3a7: case 0x80000006: case 0x80000007:
      // RC4 is a stream cipher, so 0 stands for "no blocks". Check for it before dividing by the
      // result; PK11_BlockData refuses a size of 0.
      return 0;
    case 0x331: case 0x332: case 0x335:
      // Only the leading word size is needed, so a block long enough for that field is accepted. A
      // word size of 4 bytes gives 2 * 4 = 8, the same as the fallback without parameters.
      if (params != nullptr && params->data != nullptr && params->len >= sizeof(CK_ULONG)) {
        CK_ULONG wordsize = 0;
        std::memcpy(&wordsize, params->data, sizeof wordsize);  // the first field of both RC5 blocks
        return static_cast<int>(2 * wordsize);
      }
      return 8;
    case 0x1005: case 0x1006: case 0x1007:
      return 4;
    case 0x1031: case 0x1033: case 0x1034: case 0x1035: case 0x1061: case 0x1062: case 0x1063: case 0x1064:
      return 16;
    case 0x1032:
      return 12;
    default:
      return Lookup(type).blockSize;
  }
}

// A result of 0 means no IV, not no parameter: RC2 and RC5 ECB return 0 here but still have a
// parameter block.
int PK11_GetIVLength(CK_MECHANISM_TYPE type) {
  switch (type) {
    case 0x1: case 0x2: case 0x3: case 0x111:
    case 0x101: case 0x121: case 0x132: case 0x301: case 0x311: case 0x321: case 0x331: case 0x341:
    case 0x3a6: case 0x3a7: case 0x80000006: case 0x80000007:
    case CKM_SKIPJACK_WRAP: case CKM_BATON_WRAP:
      return 0;
    case 0x102: case 0x105: case 0x122: case 0x125: case 0x133: case 0x136: case 0x302: case 0x305:
    case 0x312: case 0x315: case 0x322: case 0x325: case 0x332: case 0x335: case 0x342: case 0x345:
    case 0x3a0: case 0x3a1: case 0x3a8: case 0x3a9: case 0x3aa: case 0x3ab:
    case 0x80000002: case 0x80000003: case 0x80000004: case 0x80000005: case 0x80000008:
      // For RC5 CBC this assumes 4-byte words, because no parameters are passed in to say
      // otherwise.
      return 8;
    default:
      break;
  }
  // The DES-like CBC modes 0x142 and 0x145 are in neither list nor range; they get their 8 from
  // the default entry unless the table holds another value.
  if (InRange(type, 0x1001, 0x1007) || InRange(type, 0x1031, 0x1035) || InRange(type, 0x1061, 0x1064)) return 24;
  return Lookup(type).ivLen;
}

// Builds a new parameter item that the caller owns. A null result means that memory ran out; a
// mechanism without parameters yields an empty item instead.
SECItem* PK11_ParamFromIV(CK_MECHANISM_TYPE type, const SECItem* iv) {
  if (NoParameter(type)) return NewItem(0);
  switch (type) {
    case 0x101: case 0x102: case 0x105: {
      SECItem* param = NewItem(sizeof(CK_RC2_CBC_PARAMS));
      if (param == nullptr) return nullptr;
      auto* rc2 = reinterpret_cast<CK_RC2_CBC_PARAMS*>(param->data);
      // No key is at hand, so full strength is assumed; PK11_GenerateNewParam sets the bits from
      // the real key length.
      rc2->ulEffectiveBits = 128;
      // An absent or short IV leaves zero bytes; a long one gives its first 8.
      if (HasData(iv)) std::memcpy(rc2->iv, iv->data, iv->len < 8 ? iv->len : 8);
      param->len = sizeof(CK_RC2_CBC_PARAMS);
      return param;
    }
    case 0x331: {
      SECItem* param = NewItem(sizeof(CK_RC5_PARAMS));
      if (param == nullptr) return nullptr;
      auto* rc5 = reinterpret_cast<CK_RC5_PARAMS*>(param->data);
      // An RC5 block is two words, so an 8-byte IV implies a word size of 4, which is also the
      // value used without an IV.
      rc5->ulWordsize = HasData(iv) ? iv->len / 2 : 4;
      rc5->ulRounds = 16;
      return param;
    }
    case 0x332: case 0x335: {
      const size_t ivLen = HasData(iv) ? iv->len : 0;
      // The IV is placed behind the struct in the same allocation, so freeing the item's data
      // frees both and pIv needs no release of its own.
      SECItem* param = NewItem(sizeof(CK_RC5_CBC_PARAMS) + ivLen);
      if (param == nullptr) return nullptr;
      auto* rc5 = reinterpret_cast<CK_RC5_CBC_PARAMS*>(param->data);
      rc5->ulRounds = 16;
      if (ivLen > 0) {
        rc5->ulWordsize = ivLen / 2;
        rc5->pIv = param->data + sizeof(CK_RC5_CBC_PARAMS);
        std::memcpy(rc5->pIv, iv->data, ivLen);
        rc5->ulIvLen = ivLen;
      } else {
        rc5->ulWordsize = 4;
        rc5->pIv = nullptr;
        rc5->ulIvLen = iv != nullptr ? iv->len : 0;
      }
      // The length is cut back to the struct alone, the size a token expects for this parameter.
      // The IV behind it is reached through pIv, so a plain copy of len bytes would still point
      // into this item.
      param->len = sizeof(CK_RC5_CBC_PARAMS);
      return param;
    }
    default:
      break;
  }
  // For the listed modes the IV is the whole parameter. Others get it only if they report an IV
  // length above 0, so an IV passed for a mechanism without one is dropped.
  const bool copy = IvIsParameter(type) ? HasData(iv) : (PK11_GetIVLength(type) != 0 && HasData(iv));
  SECItem* param = NewItem(copy ? iv->len : 0);
  if (param != nullptr && copy) std::memcpy(param->data, iv->data, iv->len);
  return param;
}

// The pointer returned lies in the caller's parameter, or where its pIv points, and must be
// neither freed nor used after the parameter is gone. Whenever the result is null, len is 0.
unsigned char* PK11_IVFromParam(CK_MECHANISM_TYPE type, const SECItem* param, int* len) {
  *len = 0;
  if (param == nullptr || NoParameter(type) || type == 0x101) return nullptr;
  switch (type) {
    case 0x102: case 0x105:
      // The length test comes before the cast, so a short item is not read past its end.
      if (param->data == nullptr || param->len < sizeof(CK_RC2_CBC_PARAMS)) return nullptr;
      *len = 8;
      return reinterpret_cast<CK_RC2_CBC_PARAMS*>(param->data)->iv;
    case 0x332: case 0x335: {
      if (param->data == nullptr || param->len < sizeof(CK_RC5_CBC_PARAMS)) return nullptr;
      auto* rc5 = reinterpret_cast<CK_RC5_CBC_PARAMS*>(param->data);
      if (rc5->pIv == nullptr) return nullptr;
      *len = static_cast<int>(rc5->ulIvLen);
      return rc5->pIv;
    }
    default:
      if (param->data == nullptr || param->len == 0) return nullptr;
      *len = static_cast<int>(param->len);
      return param->data;
  }
}

// In these families the padding mode lies three above plain CBC: 0x122 becomes 0x125. Other types,
// those that already pad among them, come back unchanged.
CK_MECHANISM_TYPE PK11_GetPadMechanism(CK_MECHANISM_TYPE type) {
  switch (type) {
    case 0x102: case 0x122: case 0x133: case 0x142: case 0x302: case 0x312: case 0x322: case 0x332: case 0x342:
      return type + 3;
    default:
      return type;
  }
}

// Copies the data into a new item rounded up to a multiple of size. Data that already fits gets no
// extra block, so the reader cannot tell from the result alone whether padding was added.
SECItem* PK11_BlockData(const SECItem* data, unsigned long size) {
  if (data == nullptr || size == 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  // For 13 bytes and a size of 8: (13 + 7) / 8 * 8 = 16. For 16 bytes: 23 / 8 * 8 = 16.
  const size_t newLen = (data->len + size - 1) / size * size;
  SECItem* out = NewItem(newLen == 0 ? 0 : newLen);
  if (out == nullptr) return nullptr;
  if (newLen == 0) return out;
  // The whole buffer is filled with the pad count and the data then written over the front; in the
  // 13-byte case the last three bytes stay 3.
  std::memset(out->data, static_cast<int>(newLen - data->len), newLen);
  if (data->len > 0) std::memcpy(out->data, data->data, data->len);
  return out;
}

// Returns 0 for a mechanism without a tag, which the IV derivation below tests before using it.
// Two mechanisms share tag 112, so the mapping cannot be simply reversed.
int pk11_MapPBEMechanismTypeToAlgtag(CK_MECHANISM_TYPE type) {
  switch (type) {
    case 0x3a0: return 21;
    case 0x3a1: return 22;
    case 0x80000002: return 23;
    case 0x80000007: return 110;
    case 0x80000006: return 111;
    case 0x80000003: case 0x80000008: return 112;
    case 0x80000005: return 113;
    case 0x80000004: return 114;
    case 0x3a6: return 135;
    case 0x3a7: return 136;
    case 0x3a8: return 137;
    case 0x3a9: return 138;
    case 0x3aa: return 139;
    case 0x3ab: return 140;
    default: return 0;
  }
}

CK_MECHANISM_TYPE PK11_GetBestWrapMechanism(PK11SlotInfo* slot) {
  // The order is the preference: the first mechanism the slot supports wins, so a slot offering
  // both 0x121 and 0x132 gets 0x132.
  static constexpr CK_MECHANISM_TYPE kWrapMechanisms[] = {0x132, 0x321, 0x121, 0x400, 0x341, 0x311,
                                                          0x301, 0x331, 0x101, 0x141, 0x1008};
  for (CK_MECHANISM_TYPE m : kWrapMechanisms) {
    if (PK11_DoesMechanism(slot, m)) return m;
  }
  // The same value that PK11_AlgtagToMechanism gives for an unknown tag; it means that no
  // mechanism was found.
  return 0xffffffffUL;
}

int PK11_GetBestKeyLength(PK11SlotInfo* slot, CK_MECHANISM_TYPE type) {
  CK_MECHANISM_INFO info{};
  // A thread-safe module can be queried without the monitor; for others the call must not overlap
  // with other use of the slot.
  const bool monitor = !slot->moduleThreadSafe;
  if (monitor) PK11_EnterSlotMonitor(slot);
  const CK_RV rv = slot->cryptoki->C_GetMechanismInfo(slot->slotID, type, &info);
  if (monitor) PK11_ExitSlotMonitor(slot);
  // Equal limits mean a fixed key length, so there is nothing to choose. A failed query gives the
  // same 0, and callers cannot tell the two apart.
  if (rv != CKR_OK || info.ulMinKeySize == info.ulMaxKeySize) return 0;
  return static_cast<int>(info.ulMaxKeySize);
}

// ------------------------------------------------------ algorithm identifiers

CK_MECHANISM_TYPE PK11_AlgtagToMechanism(SECOidTag tag) {
  const SECOidEntry* entry = SECOID_FindOIDByTag(tag);
  return entry != nullptr ? entry->mechanism : 0xffffffffUL;
}

// Makes a parameter with a fresh random IV for a new encryption. The key is needed only for RC2;
// the other mechanisms ignore it.
SECItem* PK11_GenerateNewParam(CK_MECHANISM_TYPE type, PK11SymKey* key) {
  const int ivLen = PK11_GetIVLength(type);
  switch (type) {
    case 0x101: case 0x102: case 0x105: {  // RC2: effective bits of the whole key
      if (key == nullptr) {
        PORT_SetError(SECERR_INVALID_ARGS);
        return nullptr;
      }
      SECItem* param = NewItem(sizeof(CK_RC2_CBC_PARAMS));
      if (param == nullptr) return nullptr;
      auto* rc2 = reinterpret_cast<CK_RC2_CBC_PARAMS*>(param->data);
      // The key length is in bytes, so a 16-byte key gives 128 effective bits and a 5-byte key
      // gives 40.
      rc2->ulEffectiveBits = PK11_GetKeyLength(key) * 8;
      const int len = ivLen < 8 ? ivLen : 8;
      // For RC2 ECB the IV length is 0, so no random bytes are drawn and the field stays zero.
      if (len > 0 && PK11_GenerateRandom(rc2->iv, len) != SEC_SUCCESS) {
        SECITEM_FreeItem(param, PR_TRUE);
        return nullptr;
      }
      return param;
    }
    case 0x331:  // RC5 ECB
      return PK11_ParamFromIV(type, nullptr);
    case 0x332: case 0x335: {  // RC5 CBC: one block of two 4-byte words
      unsigned char ivData[8];
      if (PK11_GenerateRandom(ivData, sizeof ivData) != SEC_SUCCESS) return nullptr;
      // Wraps the stack buffer without copying. PK11_ParamFromIV copies the bytes behind its
      // struct, so the result does not point back to this frame.
      const SECItem iv{0, ivData, sizeof ivData};
      SECItem* param = PK11_ParamFromIV(type, &iv);
      return param;
    }
    default:
      break;
  }
  if (NoParameter(type) || (!IvIsParameter(type) && ivLen == 0)) return NewItem(0);
  if (ivLen <= 0) return NewItem(0);
  SECItem* param = NewItem(static_cast<size_t>(ivLen));
  if (param == nullptr) return nullptr;
  // If no random bytes can be had, the item is dropped, since its zeroed data would otherwise pass
  // for an IV.
  if (PK11_GenerateRandom(param->data, ivLen) != SEC_SUCCESS) {
    SECITEM_FreeItem(param, PR_TRUE);
    return nullptr;
  }
  return param;
}

// The counterpart of ParamFromPbe. The buffers inside the block must go before the block itself,
// as their addresses are stored there; freeing the item alone would lose the salt and the IV.
void PK11_DestroyPBEParams(SECItem* param) {
  if (param == nullptr) return;
  // An empty or short item holds no complete block, so no pointers are read from it and only the
  // outer memory is freed.
  if (param->data != nullptr && param->len >= sizeof(CK_PBE_PARAMS)) {
    auto* p = reinterpret_cast<CK_PBE_PARAMS*>(param->data);
    PORT_Free(p->pSalt);
    if (p->pInitVector != nullptr) PORT_ZFree(p->pInitVector, 8);
  }
  PORT_Free(param->data);
  PORT_Free(param);
}

// Decodes an algorithm identifier's parameters into the form a token takes. Decoded values sit in
// the local pool, so each branch copies them into a heap item owned by the caller.
SECItem* PK11_ParamFromAlgid(const SECAlgorithmID* algid) {
  if (algid == nullptr) return nullptr;
  const CK_MECHANISM_TYPE type = PK11_AlgtagToMechanism(SECOID_GetAlgorithmTag(algid));
  if (IsPbe(type)) return ParamFromPbe(algid);
  Pool pool;
  if (pool.arena == nullptr) return nullptr;
  switch (type) {
    case 0x101: case 0x102: case 0x105: {
      Rc2Parameter rc2{};
      if (SEC_ASN1DecodeItem(pool.arena, &rc2, sec_rc2cbc_parameter_template, &algid->parameters) != SEC_SUCCESS) {
        return nullptr;
      }
      // The parameter block holds exactly one 8-byte IV.
      if (rc2.iv.len != 8) {
        PORT_SetError(SECERR_BAD_DER);
        return nullptr;
      }
      SECItem* param = NewItem(sizeof(CK_RC2_CBC_PARAMS));
      if (param == nullptr) return nullptr;
      auto* p = reinterpret_cast<CK_RC2_CBC_PARAMS*>(param->data);
      // The encoded number is translated: 58 becomes 128 bits, 120 becomes 64.
      p->ulEffectiveBits = static_cast<CK_ULONG>(pk11_rc2_map(DER_GetInteger(&rc2.version)));
      std::memcpy(p->iv, rc2.iv.data, 8);
      return param;
    }
    case 0x331: {
      Rc5Parameter rc5{};
      if (SEC_ASN1DecodeItem(pool.arena, &rc5, sec_rc5ecb_parameter_template, &algid->parameters) != SEC_SUCCESS) {
        return nullptr;
      }
      const int32_t bits = DER_GetInteger(&rc5.blockSizeInBits);
      const int32_t rounds = DER_GetInteger(&rc5.rounds);
      // Checked while still signed, because a negative number cast to CK_ULONG would turn into a
      // huge one.
      if (bits <= 0 || rounds < 0) {
        PORT_SetError(SECERR_BAD_DER);
        return nullptr;
      }
      SECItem* param = NewItem(sizeof(CK_RC5_PARAMS));
      if (param == nullptr) return nullptr;
      auto* p = reinterpret_cast<CK_RC5_PARAMS*>(param->data);
      p->ulWordsize = static_cast<CK_ULONG>(bits / 8);
      p->ulRounds = static_cast<CK_ULONG>(rounds);
      return param;
    }
    case 0x332: case 0x335: {
      Rc5Parameter rc5{};
      if (SEC_ASN1DecodeItem(pool.arena, &rc5, sec_rc5cbc_parameter_template, &algid->parameters) != SEC_SUCCESS) {
        return nullptr;
      }
      const int32_t bits = DER_GetInteger(&rc5.blockSizeInBits);
      const int32_t rounds = DER_GetInteger(&rc5.rounds);
      // The IV is one block: two words.
      if (bits <= 0 || bits % 8 != 0 || rounds < 0 || rc5.iv.len != static_cast<unsigned>(bits / 4)) {
        PORT_SetError(SECERR_BAD_DER);
        return nullptr;
      }
      SECItem* param = NewItem(sizeof(CK_RC5_CBC_PARAMS) + rc5.iv.len);
      if (param == nullptr) return nullptr;
      auto* p = reinterpret_cast<CK_RC5_CBC_PARAMS*>(param->data);
      p->ulWordsize = static_cast<CK_ULONG>(bits / 8);
      p->ulRounds = static_cast<CK_ULONG>(rounds);
      p->pIv = param->data + sizeof(CK_RC5_CBC_PARAMS);
      std::memcpy(p->pIv, rc5.iv.data, rc5.iv.len);
      p->ulIvLen = rc5.iv.len;
      // As in PK11_ParamFromIV, the reported length leaves out the IV stored behind the struct.
      param->len = sizeof(CK_RC5_CBC_PARAMS);
      return param;
    }
    default:
      break;
  }
  SECItem iv{};
  // A failed decode is only noted here, since a mechanism without an IV may have absent parameters
  // or ones of another kind. It becomes an error below if an IV is required.
  const bool haveIv = algid->parameters.len > 0 &&
                      SEC_ASN1DecodeItem(pool.arena, &iv, SEC_OctetStringTemplate, &algid->parameters) == SEC_SUCCESS;
  if (NoParameter(type)) return NewItem(0);
  if (IvIsParameter(type) || PK11_GetIVLength(type) != 0) {
    if (!haveIv || iv.data == nullptr) {
      PORT_SetError(SECERR_BAD_DER);
      return nullptr;
    }
    SECItem* param = NewItem(iv.len);
    if (param != nullptr && iv.len > 0) std::memcpy(param->data, iv.data, iv.len);
    return param;
  }
  return NewItem(0);
}

// The reverse of PK11_ParamFromAlgid. A null encoding without the failed flag is valid and gives
// an identifier without parameters, so the two outcomes are tracked separately.
SECStatus PK11_ParamToAlgid(SECOidTag tag, const SECItem* param, PLArenaPool* arena, SECAlgorithmID* algid) {
  const CK_MECHANISM_TYPE type = PK11_AlgtagToMechanism(tag);
  if (IsPbe(type)) return PBE_PK11ParamToAlgid(tag, param, arena, algid);
  Pool pool;
  if (pool.arena == nullptr) return SEC_FAILURE;
  SECItem* encoded = nullptr;
  bool failed = false;
  switch (type) {
    case 0x102: case 0x105: {
      if (param == nullptr || param->data == nullptr || param->len < sizeof(CK_RC2_CBC_PARAMS)) {
        failed = true;
        break;
      }
      auto* p = reinterpret_cast<const CK_RC2_CBC_PARAMS*>(param->data);
      Rc2Parameter rc2{};
      if (SEC_ASN1EncodeInteger(pool.arena, &rc2.version, pk11_rc2_unmap(static_cast<int>(p->ulEffectiveBits))) ==
          nullptr) {
        break;  // no parameters
      }
      // The item only lends the IV bytes to the encoder; the cast is there because SECItem has no
      // const data pointer.
      rc2.iv = SECItem{0, const_cast<unsigned char*>(p->iv), 8};
      encoded = SEC_ASN1EncodeItem(pool.arena, nullptr, &rc2, sec_rc2cbc_parameter_template);
      failed = encoded == nullptr;
      break;
    }
    case 0x332: case 0x335: {
      if (param == nullptr || param->data == nullptr || param->len < sizeof(CK_RC5_CBC_PARAMS)) {
        failed = true;
        break;
      }
      auto* p = reinterpret_cast<const CK_RC5_CBC_PARAMS*>(param->data);
      Rc5Parameter rc5{};
      // This 16 fills the version field; the round count comes from the caller's block. A word
      // size of 4 is written as 32, which the decoder divides by 8 again.
      if (SEC_ASN1EncodeInteger(pool.arena, &rc5.version, 16) == nullptr ||
          SEC_ASN1EncodeInteger(pool.arena, &rc5.rounds, static_cast<long>(p->ulRounds)) == nullptr ||
          SEC_ASN1EncodeInteger(pool.arena, &rc5.blockSizeInBits, static_cast<long>(p->ulWordsize * 8)) == nullptr) {
        break;  // no parameters
      }
      rc5.iv = SECItem{0, p->pIv, static_cast<unsigned>(p->ulIvLen)};
      encoded = SEC_ASN1EncodeItem(pool.arena, nullptr, &rc5, sec_rc5cbc_parameter_template);
      failed = encoded == nullptr;
      break;
    }
    case 0x101: case 0x331:
      break;
    default:
      if (NoParameter(type)) break;
      if (IvIsParameter(type) || PK11_GetIVLength(type) != 0) {
        if (param == nullptr) {
          failed = true;
          break;
        }
        // The IV is the whole parameter here, so it is encoded as a bare octet string, the form
        // the decoder's default path reads.
        encoded = SEC_ASN1EncodeItem(pool.arena, nullptr, param, SEC_OctetStringTemplate);
        failed = encoded == nullptr;
      }
      break;
  }
  if (failed) return SEC_FAILURE;
  return SECOID_SetAlgorithmID(arena, algid, tag, encoded);
}

// Turns a password-based mechanism into the cipher mechanism that uses its key and IV. On CKR_OK
// the caller owns the new pParameter, which is null for RC4.
CK_RV PK11_MapPBEMechanismToCryptoMechanism(CK_MECHANISM* pbeMechanism, CK_MECHANISM* cryptoMechanism,
                                            const SECItem* password, PRBool faulty3DES) {
  if (pbeMechanism == nullptr || cryptoMechanism == nullptr || pbeMechanism->pParameter == nullptr ||
      pbeMechanism->ulParameterLen < sizeof(CK_PBE_PARAMS)) {
    return CKR_HOST_MEMORY;
  }
  const CK_MECHANISM_TYPE type = pbeMechanism->mechanism;
  const int ivLen = PK11_GetIVLength(type);
  // An unknown mechanism is refused before any IV is derived for it.
  CK_MECHANISM_TYPE cipher;
  size_t paramLen = 0;
  int rc2Bits = 0;
  switch (type) {
    case 0x3a0: case 0x3a1: case 0x80000002:
      cipher = CKM_DES_CBC;
      // Must not exceed 8, because this many bytes are later copied out of the 8-byte pInitVector.
      paramLen = static_cast<size_t>(ivLen);
      break;
    case 0x3a8: case 0x3a9: case 0x80000003: case 0x80000008:
      cipher = CKM_DES3_CBC;
      paramLen = static_cast<size_t>(ivLen);
      break;
    case 0x3a6: case 0x3a7: case 0x80000006: case 0x80000007:
      cipher = CKM_RC4;
      break;
    case 0x3ab: case 0x80000004:
      cipher = CKM_RC2_CBC;
      rc2Bits = 40;
      break;
    case 0x80000005:
      cipher = CKM_RC2_CBC;
      rc2Bits = 128;
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  auto* pbe = static_cast<CK_PBE_PARAMS*>(pbeMechanism->pParameter);
  // An IV already in the block is used as it is, and the password is then not consulted.
  if (pbe->pInitVector == nullptr) {
    // The IV lives with the PBE parameters (8 bytes, the most any of
    // these ciphers needs), zeroed when PK11_DestroyPBEParams frees them.
    pbe->pInitVector = static_cast<CK_CHAR_PTR>(PORT_ZAlloc(8));
    if (pbe->pInitVector == nullptr) return CKR_HOST_MEMORY;
    Pool pool;
    SECAlgorithmID algid{};
    // Wraps the caller's block in place so that it can pass through PK11_ParamToAlgid, which hands
    // password-based types to PBE_PK11ParamToAlgid.
    SECItem paramItem{0, reinterpret_cast<unsigned char*>(pbe), sizeof(CK_PBE_PARAMS)};
    const int tag = pk11_MapPBEMechanismTypeToAlgtag(type);
    SECItem* iv = nullptr;
    if (pool.arena != nullptr && tag != 0 &&
        PK11_ParamToAlgid(static_cast<SECOidTag>(tag), &paramItem, pool.arena, &algid) == SEC_SUCCESS) {
      // The identifier was built with the local pool, so the IV has to be derived before this
      // scope ends and frees it.
      iv = SEC_PKCS5GetIV(&algid, password, faulty3DES);
    }
    // For RC4 the IV length is 0, so a missing IV is no error there and the buffer goes unused.
    if (iv == nullptr && ivLen != 0) return CKR_HOST_MEMORY;
    if (iv != nullptr) {
      std::memcpy(pbe->pInitVector, iv->data, iv->len < 8 ? iv->len : 8);
      SECITEM_ZfreeItem(iv, PR_TRUE);
    }
  }
  cryptoMechanism->mechanism = cipher;
  // Cleared before the allocations below, so a failure there leaves no stale pointer in the
  // caller's struct.
  cryptoMechanism->pParameter = nullptr;
  cryptoMechanism->ulParameterLen = 0;
  if (rc2Bits != 0) {
    // RC2 needs its effective bits beside the IV, so it gets a full block, while DES and triple
    // DES take the bare 8 IV bytes.
    auto* rc2 = static_cast<CK_RC2_CBC_PARAMS*>(PORT_ZAlloc(sizeof(CK_RC2_CBC_PARAMS)));
    if (rc2 == nullptr) return CKR_HOST_MEMORY;
    rc2->ulEffectiveBits = static_cast<CK_ULONG>(rc2Bits);
    std::memcpy(rc2->iv, pbe->pInitVector, 8);
    cryptoMechanism->pParameter = rc2;
    cryptoMechanism->ulParameterLen = sizeof(CK_RC2_CBC_PARAMS);
  } else if (paramLen > 0) {
    // A separate copy, so the cipher's parameter and the PBE block can be freed in either order.
    void* iv = PORT_Alloc(paramLen);
    if (iv == nullptr) return CKR_HOST_MEMORY;
    std::memcpy(iv, pbe->pInitVector, paramLen);
    cryptoMechanism->pParameter = iv;
    cryptoMechanism->ulParameterLen = paramLen;
  }
  return CKR_OK;
}
