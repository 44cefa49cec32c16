// The fake module's card mode (see fake_card.h).
#include "tests/pkcs11/fake_card.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "security/lib/hash/digests.h"
#include "security/lib/hash/hmac.h"
#include "security/lib/util/oidtag.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr CK_ULONG kCardKeyLen = 10;
constexpr CK_MECHANISM_TYPE kCardMechanisms[] = {CKM_SKIPJACK_KEY_GEN, CKM_SKIPJACK_CBC64, CKM_SKIPJACK_WRAP,
                                                 CKM_KEA_KEY_DERIVE};

CK_FUNCTION_LIST next;                     // the entries replaced
CK_FUNCTION_LIST_PTR token = nullptr;      // where objects are made and read
bool (*cardEnabled)() = nullptr;

bool On() { return cardEnabled != nullptr && cardEnabled(); }

// A running CKM_SKIPJACK_CBC64 operation of a session.
struct CardOp {
  Bytes key;
  Bytes iv;
  CK_BYTE_PTR ivOut = nullptr;  // the caller's IV buffer
  CK_ULONG ivLen = 0;
  unsigned long long position = 0;  // bytes processed
};
std::mutex opsLock;
std::map<CK_SESSION_HANDLE, CardOp> encryptOps, decryptOps;  // under opsLock

CK_RV ReadValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, Bytes* value) {
  CK_ATTRIBUTE attr{CKA_VALUE, nullptr, 0};
  CK_RV rv = token->C_GetAttributeValue(session, object, &attr, 1);
  if (rv != CKR_OK) return rv;
  value->assign(attr.ulValueLen, 0);
  attr.pValue = value->data();
  return token->C_GetAttributeValue(session, object, &attr, 1);
}

// XORs data with the keystream from the operation's position on.
void Xor(const Bytes& key, const Bytes& iv, unsigned long long position, const CK_BYTE* in, CK_ULONG len,
         CK_BYTE* out) {
  for (CK_ULONG i = 0; i < len; ++i) {
    const unsigned long long at = position + i;
    Bytes block = key;
    block.insert(block.end(), iv.begin(), iv.end());
    const unsigned long long counter = at / 8;
    for (int b = 7; b >= 0; --b) block.push_back(static_cast<unsigned char>(counter >> (8 * b)));
    unsigned char digest[20];
    SHA1_HashBuf(digest, block.data(), static_cast<unsigned>(block.size()));
    out[i] = in[i] ^ digest[at % 8];
  }
}

// One-shot or update: output the same length as the input.
CK_RV Process(std::map<CK_SESSION_HANDLE, CardOp>& ops, CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG len,
              CK_BYTE_PTR out, CK_ULONG_PTR outLen, bool last) {
  std::lock_guard<std::mutex> hold(opsLock);
  auto it = ops.find(h);
  if (it == ops.end()) return CKR_OPERATION_NOT_INITIALIZED;
  if (out == nullptr) {
    *outLen = len;
    return CKR_OK;
  }
  if (*outLen < len) {
    *outLen = len;
    return CKR_BUFFER_TOO_SMALL;
  }
  Xor(it->second.key, it->second.iv, it->second.position, in, len, out);
  it->second.position += len;
  *outLen = len;
  if (last) ops.erase(it);
  return CKR_OK;
}

bool Has(std::map<CK_SESSION_HANDLE, CardOp>& ops, CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> hold(opsLock);
  return ops.count(h) != 0;
}

CK_RV StartOp(std::map<CK_SESSION_HANDLE, CardOp>& ops, CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  CardOp op;
  CK_RV rv = ReadValue(h, key, &op.key);
  if (rv != CKR_OK) return rv == CKR_ATTRIBUTE_SENSITIVE ? CKR_KEY_FUNCTION_NOT_PERMITTED : rv;
  if (m->pParameter == nullptr || m->ulParameterLen == 0) return CKR_MECHANISM_PARAM_INVALID;
  op.ivOut = static_cast<CK_BYTE_PTR>(m->pParameter);
  op.ivLen = m->ulParameterLen;
  op.iv.assign(op.ivOut, op.ivOut + op.ivLen);
  std::lock_guard<std::mutex> hold(opsLock);
  ops[h] = std::move(op);
  return CKR_OK;
}

void Forget(std::map<CK_SESSION_HANDLE, CardOp>& ops, CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> hold(opsLock);
  ops.erase(h);
}

CK_RV CardGetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) {
  if (!On()) return next.C_GetMechanismList(slotID, pList, pulCount);
  CK_ULONG count = 0;
  CK_RV rv = next.C_GetMechanismList(slotID, nullptr, &count);
  if (rv != CKR_OK) return rv;
  std::vector<CK_MECHANISM_TYPE> all(count);
  rv = next.C_GetMechanismList(slotID, all.data(), &count);
  if (rv != CKR_OK) return rv;
  all.resize(count);
  all.insert(all.end(), std::begin(kCardMechanisms), std::end(kCardMechanisms));
  if (pList != nullptr) {
    if (*pulCount < all.size()) {
      *pulCount = all.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(all.begin(), all.end(), pList);
  }
  *pulCount = all.size();
  return CKR_OK;
}

CK_RV CardGetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  if (On() && pInfo != nullptr) {
    switch (type) {
      case CKM_SKIPJACK_KEY_GEN: *pInfo = {kCardKeyLen, kCardKeyLen, CKF_GENERATE}; return CKR_OK;
      case CKM_SKIPJACK_CBC64: *pInfo = {kCardKeyLen, kCardKeyLen, CKF_ENCRYPT | CKF_DECRYPT}; return CKR_OK;
      case CKM_SKIPJACK_WRAP: *pInfo = {kCardKeyLen, kCardKeyLen, CKF_WRAP | CKF_UNWRAP}; return CKR_OK;
      case CKM_KEA_KEY_DERIVE: *pInfo = {1024, 1024, CKF_DERIVE}; return CKR_OK;
      default: break;
    }
  }
  return next.C_GetMechanismInfo(slotID, type, pInfo);
}

// The caller's attributes without those the stand-in sets itself.
std::vector<CK_ATTRIBUTE> Keep(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count) {
  std::vector<CK_ATTRIBUTE> kept;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE_TYPE t = pTemplate[i].type;
    if (t == CKA_CLASS || t == CKA_KEY_TYPE || t == CKA_VALUE_LEN || t == CKA_VALUE) continue;
    kept.push_back(pTemplate[i]);
  }
  return kept;
}

// A readable generic secret key with the value and the caller's attributes.
CK_RV CreateCardKey(CK_SESSION_HANDLE h, const Bytes& value, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count,
                    CK_OBJECT_HANDLE_PTR phKey) {
  static CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  static CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  static CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> t = Keep(pTemplate, count);
  t.push_back({CKA_CLASS, &secret, sizeof secret});
  t.push_back({CKA_KEY_TYPE, &generic, sizeof generic});
  for (CK_ATTRIBUTE_TYPE use : {CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP}) {
    if (std::none_of(t.begin(), t.end(), [use](const CK_ATTRIBUTE& a) { return a.type == use; })) {
      t.push_back({use, &yes, sizeof yes});
    }
  }
  t.push_back({CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()});
  return token->C_CreateObject(h, t.data(), t.size(), phKey);
}

CK_RV CardGenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count,
                      CK_OBJECT_HANDLE_PTR phKey) {
  if (!On() || m == nullptr || m->mechanism != CKM_SKIPJACK_KEY_GEN) {
    return next.C_GenerateKey(h, m, pTemplate, count, phKey);
  }
  Bytes value(kCardKeyLen);
  CK_RV rv = token->C_GenerateRandom(h, value.data(), value.size());
  if (rv != CKR_OK) return rv;
  return CreateCardKey(h, value, pTemplate, count, phKey);
}

CK_RV CardEncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  Forget(encryptOps, h);
  if (!On() || m == nullptr || m->mechanism != CKM_SKIPJACK_CBC64) return next.C_EncryptInit(h, m, key);
  return StartOp(encryptOps, h, m, key);
}
CK_RV CardEncrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!Has(encryptOps, h)) return next.C_Encrypt(h, in, len, out, outLen);
  return Process(encryptOps, h, in, len, out, outLen, out != nullptr);
}
CK_RV CardEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!Has(encryptOps, h)) return next.C_EncryptUpdate(h, in, len, out, outLen);
  return Process(encryptOps, h, in, len, out, outLen, false);
}
CK_RV CardEncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!Has(encryptOps, h)) return next.C_EncryptFinal(h, out, outLen);
  std::lock_guard<std::mutex> hold(opsLock);
  CardOp& op = encryptOps[h];
  CK_RV rv = CKR_OK;
  if (out == nullptr) {
    // The card's IV generation: a fresh IV into the mechanism's buffer.
    rv = token->C_GenerateRandom(h, op.ivOut, op.ivLen);
  }
  if (outLen != nullptr) *outLen = 0;
  encryptOps.erase(h);
  return rv;
}
CK_RV CardDecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
  Forget(decryptOps, h);
  if (!On() || m == nullptr || m->mechanism != CKM_SKIPJACK_CBC64) return next.C_DecryptInit(h, m, key);
  return StartOp(decryptOps, h, m, key);
}
CK_RV CardDecrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!Has(decryptOps, h)) return next.C_Decrypt(h, in, len, out, outLen);
  return Process(decryptOps, h, in, len, out, outLen, out != nullptr);
}
CK_RV CardDecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!Has(decryptOps, h)) return next.C_DecryptUpdate(h, in, len, out, outLen);
  return Process(decryptOps, h, in, len, out, outLen, false);
}
CK_RV CardDecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!Has(decryptOps, h)) return next.C_DecryptFinal(h, out, outLen);
  std::lock_guard<std::mutex> hold(opsLock);
  decryptOps.erase(h);
  if (outLen != nullptr) *outLen = 0;
  return CKR_OK;
}

unsigned Sum(const Bytes& value) {
  unsigned sum = 0;
  for (unsigned char c : value) sum += c;
  return sum & 0xffff;
}

CK_RV CardWrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key,
                  CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (!On() || m == nullptr || m->mechanism != CKM_SKIPJACK_WRAP) {
    return next.C_WrapKey(h, m, wrapping, key, out, outLen);
  }
  Bytes kek, value;
  CK_RV rv = ReadValue(h, wrapping, &kek);
  if (rv != CKR_OK) return rv == CKR_ATTRIBUTE_SENSITIVE ? CKR_WRAPPING_KEY_HANDLE_INVALID : rv;
  rv = ReadValue(h, key, &value);
  if (rv != CKR_OK) return rv == CKR_ATTRIBUTE_SENSITIVE ? CKR_KEY_UNEXTRACTABLE : rv;
  const CK_ULONG len = value.size() + 2;
  if (out == nullptr) {
    *outLen = len;
    return CKR_OK;
  }
  if (*outLen < len) {
    *outLen = len;
    return CKR_BUFFER_TOO_SMALL;
  }
  Xor(kek, {}, 0, value.data(), value.size(), out);
  const unsigned sum = Sum(value);
  out[value.size()] = static_cast<CK_BYTE>(sum >> 8);
  out[value.size() + 1] = static_cast<CK_BYTE>(sum);
  *outLen = len;
  std::fill(value.begin(), value.end(), 0);
  return CKR_OK;
}

CK_RV CardUnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE unwrapping, CK_BYTE_PTR wrapped,
                    CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count, CK_OBJECT_HANDLE_PTR phKey) {
  if (!On() || m == nullptr || m->mechanism != CKM_SKIPJACK_WRAP) {
    return next.C_UnwrapKey(h, m, unwrapping, wrapped, wrappedLen, pTemplate, count, phKey);
  }
  if (wrapped == nullptr || wrappedLen < 3) return CKR_WRAPPED_KEY_LEN_RANGE;
  Bytes kek;
  CK_RV rv = ReadValue(h, unwrapping, &kek);
  if (rv != CKR_OK) return rv == CKR_ATTRIBUTE_SENSITIVE ? CKR_UNWRAPPING_KEY_HANDLE_INVALID : rv;
  Bytes value(wrappedLen - 2);
  Xor(kek, {}, 0, wrapped, value.size(), value.data());
  const unsigned sum = Sum(value);
  if (wrapped[value.size()] != static_cast<CK_BYTE>(sum >> 8) ||
      wrapped[value.size() + 1] != static_cast<CK_BYTE>(sum)) {
    return CKR_WRAPPED_KEY_INVALID;
  }
  rv = CreateCardKey(h, value, pTemplate, count, phKey);
  std::fill(value.begin(), value.end(), 0);
  return rv;
}

// HMAC-SHA-1 with a key of any length (a long key hashed first).
Bytes HmacSha1(const Bytes& key, const Bytes& data) {
  unsigned char hashed[20];
  const unsigned char* k = key.data();
  unsigned kLen = static_cast<unsigned>(key.size());
  if (kLen > 64) {
    SHA1_HashBuf(hashed, key.data(), kLen);
    k = hashed;
    kLen = 20;
  }
  HMACContext* cx = HMAC_Create(OIDTAG_SHA1, k, kLen);
  if (cx == nullptr) return {};
  HMAC_Begin(cx);
  HMAC_Update(cx, data.data(), static_cast<unsigned>(data.size()));
  Bytes out(20);
  unsigned outLen = 0;
  HMAC_Finish(cx, out.data(), &outLen, 20);
  HMAC_Destroy(cx);
  return out;
}

CK_RV CardDeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG count, CK_OBJECT_HANDLE_PTR phKey) {
  if (!On() || m == nullptr || m->mechanism != CKM_KEA_KEY_DERIVE) {
    return next.C_DeriveKey(h, m, base, pTemplate, count, phKey);
  }
  if (m->pParameter == nullptr || m->ulParameterLen != sizeof(CK_KEA_DERIVE_PARAMS)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const auto* p = static_cast<const CK_KEA_DERIVE_PARAMS*>(m->pParameter);
  if (p->pRandomA == nullptr || p->pRandomB == nullptr || p->ulRandomLen == 0 || p->pPublicData == nullptr ||
      p->ulPublicDataLen == 0) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  CK_ATTRIBUTE prime{CKA_PRIME, nullptr, 0};
  CK_RV rv = token->C_GetAttributeValue(h, base, &prime, 1);
  if (rv != CKR_OK) return CKR_KEY_TYPE_INCONSISTENT;
  // The agreement itself is the token's Diffie-Hellman.
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_ULONG len = prime.ulValueLen;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof secret},
                      {CKA_KEY_TYPE, &generic, sizeof generic},
                      {CKA_VALUE_LEN, &len, sizeof len},
                      {CKA_SENSITIVE, &no, sizeof no}};
  CK_MECHANISM dh{CKM_DH_PKCS_DERIVE, p->pPublicData, p->ulPublicDataLen};
  CK_OBJECT_HANDLE agreed = 0;
  rv = token->C_DeriveKey(h, &dh, base, t, 4, &agreed);
  if (rv != CKR_OK) return rv;
  Bytes value;
  rv = ReadValue(h, agreed, &value);
  token->C_DestroyObject(h, agreed);
  if (rv != CKR_OK) return rv;
  Bytes randoms(p->pRandomA, p->pRandomA + p->ulRandomLen);
  randoms.insert(randoms.end(), p->pRandomB, p->pRandomB + p->ulRandomLen);
  Bytes key = HmacSha1(value, randoms);
  std::fill(value.begin(), value.end(), 0);
  key.resize(kCardKeyLen);
  return CreateCardKey(h, key, pTemplate, count, phKey);
}

}  // namespace

void FakeCardInstall(CK_FUNCTION_LIST* list, CK_FUNCTION_LIST_PTR underlying, bool (*enabled)()) {
  next = *list;
  token = underlying;
  cardEnabled = enabled;
  list->C_GetMechanismList = CardGetMechanismList;
  list->C_GetMechanismInfo = CardGetMechanismInfo;
  list->C_GenerateKey = CardGenerateKey;
  list->C_EncryptInit = CardEncryptInit;
  list->C_Encrypt = CardEncrypt;
  list->C_EncryptUpdate = CardEncryptUpdate;
  list->C_EncryptFinal = CardEncryptFinal;
  list->C_DecryptInit = CardDecryptInit;
  list->C_Decrypt = CardDecrypt;
  list->C_DecryptUpdate = CardDecryptUpdate;
  list->C_DecryptFinal = CardDecryptFinal;
  list->C_WrapKey = CardWrapKey;
  list->C_UnwrapKey = CardUnwrapKey;
  list->C_DeriveKey = CardDeriveKey;
}
