// What the key exchange tests of both protocol versions share: a counter
// that stands between the client layer and a token and counts what the
// token is asked to do, and RSA blocks made by hand with libcrypto.
#ifndef SECURITY_LIB_SSL_SSL_KEX_TEST_UTIL_H
#define SECURITY_LIB_SSL_SSL_KEX_TEST_UTIL_H

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"

namespace ks::ssltest {

namespace counter_detail {

inline CK_FUNCTION_LIST_PTR real = nullptr;

// One entry of the counting table: counts its calls and passes each on.
template <auto Field>
struct Entry;
template <typename... A, CK_RV (*CK_FUNCTION_LIST::*Field)(A...)>
struct Entry<Field> {
  static inline std::atomic<int> count{0};
  static CK_RV Call(A... a) {
    ++count;
    return (real->*Field)(a...);
  }
};

// Every entry of the function table, in its order.
#define KS_TEST_EACH_CK_ENTRY(X)                                                                                 \
  X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetFunctionList) X(C_GetSlotList) X(C_GetSlotInfo)              \
  X(C_GetTokenInfo) X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_InitToken) X(C_InitPIN) X(C_SetPIN)          \
  X(C_OpenSession) X(C_CloseSession) X(C_CloseAllSessions) X(C_GetSessionInfo) X(C_GetOperationState)           \
  X(C_SetOperationState) X(C_Login) X(C_Logout) X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject)             \
  X(C_GetObjectSize) X(C_GetAttributeValue) X(C_SetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects)         \
  X(C_FindObjectsFinal) X(C_EncryptInit) X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal) X(C_DecryptInit)      \
  X(C_Decrypt) X(C_DecryptUpdate) X(C_DecryptFinal) X(C_DigestInit) X(C_Digest) X(C_DigestUpdate)               \
  X(C_DigestKey) X(C_DigestFinal) X(C_SignInit) X(C_Sign) X(C_SignUpdate) X(C_SignFinal) X(C_SignRecoverInit)    \
  X(C_SignRecover) X(C_VerifyInit) X(C_Verify) X(C_VerifyUpdate) X(C_VerifyFinal) X(C_VerifyRecoverInit)         \
  X(C_VerifyRecover) X(C_DigestEncryptUpdate) X(C_DecryptDigestUpdate) X(C_SignEncryptUpdate)                    \
  X(C_DecryptVerifyUpdate) X(C_GenerateKey) X(C_GenerateKeyPair) X(C_WrapKey) X(C_UnwrapKey) X(C_DeriveKey)      \
  X(C_SeedRandom) X(C_GenerateRandom) X(C_GetFunctionStatus) X(C_CancelFunction) X(C_WaitForSlotEvent)

}  // namespace counter_detail

// Counts, on every slot of a key's module, the calls the client layer makes
// to the module, entry by entry; among them the private-key operations
// asked with that key, the SSL 3.0 pre-master secrets asked for, and the
// secret-key objects made and destroyed. It stands between the client
// layer and the token: each slot's function table is swapped for a copy
// whose entries count and pass each call on, and put back when the counter
// goes. One counter at a time; the counts start at 0 with it.
class TokenCounter {
 public:
  TokenCounter(PK11SlotInfo* keySlot, CK_OBJECT_HANDLE key) : module_(keySlot->module) {
    using namespace counter_detail;
    real = keySlot->cryptoki;
    key_ = key;
    privateOps_ = 0;
    preMasters_ = 0;
    keysMade_ = 0;
    keysDestroyed_ = 0;
    counted_ = *real;
#define KS_TEST_COUNT_ENTRY(name)                                \
  Entry<&CK_FUNCTION_LIST::name>::count = 0;                     \
  counted_.name = Entry<&CK_FUNCTION_LIST::name>::Call;
    KS_TEST_EACH_CK_ENTRY(KS_TEST_COUNT_ENTRY)
#undef KS_TEST_COUNT_ENTRY
    table_ = counted_;
    table_.C_UnwrapKey = UnwrapKey;
    table_.C_DecryptInit = DecryptInit;
    table_.C_SignInit = SignInit;
    table_.C_SignRecoverInit = SignRecoverInit;
    table_.C_GenerateKey = GenerateKey;
    table_.C_DeriveKey = DeriveKey;
    table_.C_CreateObject = CreateObject;
    table_.C_CopyObject = CopyObject;
    table_.C_DestroyObject = DestroyObject;
    for (int i = 0; i < module_->slotCount; ++i) {
      if (module_->slots[i]->cryptoki == real) module_->slots[i]->cryptoki = &table_;
    }
  }
  ~TokenCounter() {
    for (int i = 0; i < module_->slotCount; ++i) {
      if (module_->slots[i]->cryptoki == &table_) module_->slots[i]->cryptoki = counter_detail::real;
    }
  }
  TokenCounter(const TokenCounter&) = delete;
  TokenCounter& operator=(const TokenCounter&) = delete;

  static int privateOps() { return privateOps_; }
  static int preMasters() { return preMasters_; }
  // Secret-key objects the token made (a key-and-MAC derivation counts
  // each key it returns) and destroyed.
  static int keysMade() { return keysMade_; }
  static int keysDestroyed() { return keysDestroyed_; }
  // The calls made so far, by entry name (entries never called left out).
  static std::map<std::string, int> calls() {
    using namespace counter_detail;
    std::map<std::string, int> out;
#define KS_TEST_READ_ENTRY(name) \
  if (int n = Entry<&CK_FUNCTION_LIST::name>::count; n != 0) out[#name] = n;
    KS_TEST_EACH_CK_ENTRY(KS_TEST_READ_ENTRY)
#undef KS_TEST_READ_ENTRY
    return out;
  }

 private:
  static void Count(CK_OBJECT_HANDLE key) {
    if (key == key_) ++privateOps_;
  }
  static bool IsSecretKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj) {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE attr{CKA_CLASS, &cls, sizeof cls};
    return counter_detail::real->C_GetAttributeValue(h, obj, &attr, 1) == CKR_OK && cls == CKO_SECRET_KEY;
  }
  static CK_RV Made(CK_RV rv, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out) {
    if (rv == CKR_OK && out != nullptr && IsSecretKey(h, *out)) ++keysMade_;
    return rv;
  }
  static CK_RV UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key, CK_BYTE_PTR data,
                         CK_ULONG len, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
    Count(key);
    return Made(counted_.C_UnwrapKey(h, m, key, data, len, t, n, out), h, out);
  }
  static CK_RV DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    Count(key);
    return counted_.C_DecryptInit(h, m, key);
  }
  static CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    Count(key);
    return counted_.C_SignInit(h, m, key);
  }
  static CK_RV SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    Count(key);
    return counted_.C_SignRecoverInit(h, m, key);
  }
  static CK_RV GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                           CK_OBJECT_HANDLE_PTR out) {
    if (m != nullptr && m->mechanism == CKM_SSL3_PRE_MASTER_KEY_GEN) ++preMasters_;
    return Made(counted_.C_GenerateKey(h, m, t, n, out), h, out);
  }
  static CK_RV DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base, CK_ATTRIBUTE_PTR t,
                         CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
    const CK_RV rv = counted_.C_DeriveKey(h, m, base, t, n, out);
    if (rv == CKR_OK && m != nullptr &&
        (m->mechanism == CKM_SSL3_KEY_AND_MAC_DERIVE || m->mechanism == CKM_VENDOR_TLS_KEY_AND_MAC_DERIVE)) {
      const auto* p = static_cast<const CK_SSL3_KEY_MAT_PARAMS*>(m->pParameter);
      const CK_SSL3_KEY_MAT_OUT* keys = p->pReturnedKeyMaterial;
      for (CK_OBJECT_HANDLE k : {keys->hClientMacSecret, keys->hServerMacSecret, keys->hClientKey, keys->hServerKey}) {
        if (k != 0 && IsSecretKey(h, k)) ++keysMade_;
      }
      return rv;
    }
    return Made(rv, h, out);
  }
  static CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
    return Made(counted_.C_CreateObject(h, t, n, out), h, out);
  }
  static CK_RV CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                          CK_OBJECT_HANDLE_PTR out) {
    return Made(counted_.C_CopyObject(h, obj, t, n, out), h, out);
  }
  static CK_RV DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj) {
    const bool secret = IsSecretKey(h, obj);
    const CK_RV rv = counted_.C_DestroyObject(h, obj);
    if (rv == CKR_OK && secret) ++keysDestroyed_;
    return rv;
  }

  SECMODModule* module_;
  CK_FUNCTION_LIST table_{};
  static inline CK_FUNCTION_LIST counted_{};
  static inline CK_OBJECT_HANDLE key_ = 0;
  static inline std::atomic<int> privateOps_{0};
  static inline std::atomic<int> preMasters_{0};
  static inline std::atomic<int> keysMade_{0};
  static inline std::atomic<int> keysDestroyed_{0};
};

#undef KS_TEST_EACH_CK_ENTRY

// The raw RSA encryption of a whole block made by hand (no padding added).
inline std::vector<unsigned char> RawRsa(EVP_PKEY* key, const std::vector<unsigned char>& block) {
  EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new(key, nullptr);
  std::vector<unsigned char> out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t len = out.size();
  const bool ok = cx != nullptr && EVP_PKEY_encrypt_init(cx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(cx, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_encrypt(cx, out.data(), &len, block.data(), block.size()) == 1;
  EVP_PKEY_CTX_free(cx);
  out.resize(ok ? len : 0);
  return out;
}

// A PKCS #1 block of the key's size: 00, the type byte, non-zero padding,
// then (unless `separator` is false) a zero byte and the payload.
inline std::vector<unsigned char> Pkcs1Block(EVP_PKEY* key, unsigned char type,
                                             const std::vector<unsigned char>& payload, bool separator = true) {
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(key));
  std::vector<unsigned char> block(k, 0);
  block[1] = type;
  for (size_t i = 2; i < k; ++i) block[i] = static_cast<unsigned char>(1 + (i * 37) % 255);
  if (separator) {
    block[k - payload.size() - 1] = 0;
    std::copy(payload.begin(), payload.end(), block.end() - static_cast<long>(payload.size()));
  }
  return block;
}

}  // namespace ks::ssltest

#endif  // SECURITY_LIB_SSL_SSL_KEX_TEST_UTIL_H
