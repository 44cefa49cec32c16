// What the client layer knows of each mechanism: key type, key generation,
// block size and IV length; IVs to mechanism parameters and back; padding;
// the wrapping mechanism and key length of a slot; PBE mechanism tags.
#include <cstring>
#include <mutex>
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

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
std::vector<MechanismEntry> mechanismTable;
constexpr MechanismEntry kDefaultEntry{CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, CKM_VENDOR_RANDOM, 8, 8};

MechanismEntry Lookup(CK_MECHANISM_TYPE type) {
  std::lock_guard<std::mutex> hold(tableLock);
  for (const MechanismEntry& e : mechanismTable) {
    if (e.type == type) return e;
  }
  return kDefaultEntry;
}

bool InRange(CK_MECHANISM_TYPE t, CK_MECHANISM_TYPE lo, CK_MECHANISM_TYPE hi) { return t >= lo && t <= hi; }

// The ECB modes whose parameter is empty, with RSA and RC4.
bool NoParameter(CK_MECHANISM_TYPE t) {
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
      return InRange(t, 0x1001, 0x1007) || InRange(t, 0x1031, 0x1035) || InRange(t, 0x1061, 0x1064);
  }
}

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

}  // namespace

void PK11_AddMechanismEntry(CK_MECHANISM_TYPE type, CK_KEY_TYPE key, CK_MECHANISM_TYPE keyGen, int ivLen,
                            int blockSize) {
  std::lock_guard<std::mutex> hold(tableLock);
  try {
    if (mechanismTable.size() == mechanismTable.capacity()) mechanismTable.reserve(mechanismTable.size() + 10);
    mechanismTable.push_back({keyGen, key, type, blockSize, ivLen});
  } catch (const std::bad_alloc&) {
    // Nothing added.
  }
}

int pk11_rc2_map(int version) {
  switch (version) {
    case 58: return 128;
    case 120: return 64;
    case 160: return 40;
    default: return 128;
  }
}

int pk11_rc2_unmap(int bits) {
  switch (bits) {
    case 40: return 160;
    case 64: return 120;
    case 128: return 58;
    default: return 58;
  }
}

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
      return 256;
    case 0x101: case 0x102: case 0x105: case 0x121: case 0x122: case 0x125: case 0x132: case 0x133: case 0x136:
    case 0x301: case 0x302: case 0x305: case 0x311: case 0x312: case 0x315: case 0x321: case 0x322: case 0x325:
    case 0x341: case 0x342: case 0x345:
    case 0x3a0: case 0x3a1: case 0x3a8: case 0x3a9: case 0x3aa: case 0x3ab:
    case 0x80000002: case 0x80000003: case 0x80000004: case 0x80000005: case 0x80000008:
    case 0x1001: case 0x1002: case 0x1003: case 0x1004:
      return 8;
    case 0x111: case 0x3a6: case 0x3a7: case 0x80000006: case 0x80000007:
      return 0;
    case 0x331: case 0x332: case 0x335:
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
      return 8;
    default:
      break;
  }
  if (InRange(type, 0x1001, 0x1007) || InRange(type, 0x1031, 0x1035) || InRange(type, 0x1061, 0x1064)) return 24;
  return Lookup(type).ivLen;
}

SECItem* PK11_ParamFromIV(CK_MECHANISM_TYPE type, const SECItem* iv) {
  if (NoParameter(type)) return NewItem(0);
  switch (type) {
    case 0x101: case 0x102: case 0x105: {
      SECItem* param = NewItem(sizeof(CK_RC2_CBC_PARAMS));
      if (param == nullptr) return nullptr;
      auto* rc2 = reinterpret_cast<CK_RC2_CBC_PARAMS*>(param->data);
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
      rc5->ulWordsize = HasData(iv) ? iv->len / 2 : 4;
      rc5->ulRounds = 16;
      return param;
    }
    case 0x332: case 0x335: {
      const size_t ivLen = HasData(iv) ? iv->len : 0;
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
      param->len = sizeof(CK_RC5_CBC_PARAMS);
      return param;
    }
    default:
      break;
  }
  const bool copy = IvIsParameter(type) ? HasData(iv) : (PK11_GetIVLength(type) != 0 && HasData(iv));
  SECItem* param = NewItem(copy ? iv->len : 0);
  if (param != nullptr && copy) std::memcpy(param->data, iv->data, iv->len);
  return param;
}

unsigned char* PK11_IVFromParam(CK_MECHANISM_TYPE type, const SECItem* param, int* len) {
  *len = 0;
  if (param == nullptr || NoParameter(type) || type == 0x101) return nullptr;
  switch (type) {
    case 0x102: case 0x105:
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

CK_MECHANISM_TYPE PK11_GetPadMechanism(CK_MECHANISM_TYPE type) {
  switch (type) {
    case 0x102: case 0x122: case 0x133: case 0x142: case 0x302: case 0x312: case 0x322: case 0x332: case 0x342:
      return type + 3;
    default:
      return type;
  }
}

SECItem* PK11_BlockData(const SECItem* data, unsigned long size) {
  if (data == nullptr || size == 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  const size_t newLen = (data->len + size - 1) / size * size;
  SECItem* out = NewItem(newLen == 0 ? 0 : newLen);
  if (out == nullptr) return nullptr;
  if (newLen == 0) return out;
  std::memset(out->data, static_cast<int>(newLen - data->len), newLen);
  if (data->len > 0) std::memcpy(out->data, data->data, data->len);
  return out;
}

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
  static constexpr CK_MECHANISM_TYPE kWrapMechanisms[] = {0x132, 0x321, 0x121, 0x400, 0x341, 0x311,
                                                          0x301, 0x331, 0x101, 0x141, 0x1008};
  for (CK_MECHANISM_TYPE m : kWrapMechanisms) {
    if (PK11_DoesMechanism(slot, m)) return m;
  }
  return 0xffffffffUL;
}

int PK11_GetBestKeyLength(PK11SlotInfo* slot, CK_MECHANISM_TYPE type) {
  CK_MECHANISM_INFO info{};
  const bool monitor = !slot->moduleThreadSafe;
  if (monitor) PK11_EnterSlotMonitor(slot);
  const CK_RV rv = slot->cryptoki->C_GetMechanismInfo(slot->slotID, type, &info);
  if (monitor) PK11_ExitSlotMonitor(slot);
  if (rv != CKR_OK || info.ulMinKeySize == info.ulMaxKeySize) return 0;
  return static_cast<int>(info.ulMaxKeySize);
}
