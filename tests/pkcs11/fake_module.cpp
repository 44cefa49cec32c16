// A loadable test module over its own copy of the built-in token, changed
// as a configuration file asks, to show the module loader behaviours that
// no module installed on the machine has. Never installed.
//
// It exports only C_GetFunctionList. The file named by KS_FAKE_MODULE_CONF
// is read at each C_Initialize, one setting per line:
//   dbdir DIR        the token's key database directory (test-key3.db,
//                    created when missing); required
//   version M.N      the Cryptoki version C_GetInfo reports (default 2.1)
//   slotlist fail    C_GetSlotList fails (CKR_FUNCTION_FAILED)
//   initargs refuse  C_Initialize with arguments answers CKR_CANT_LOCK
//   slotflags F...   C_GetSlotInfo flags changed: removable, hardware,
//                    absent (token not present)
//   slotinfo fail    C_GetSlotInfo fails (CKR_DEVICE_ERROR)
//   maxsessions N    C_GetTokenInfo reports N as the maximum session count
//   sessions N       a slot refuses a session beyond N open ones
//                    (CKR_SESSION_COUNT)
//   keypair swap     C_GenerateKeyPair returns the private key's handle
//                    in the public key's place and the other way round
//   hide M           mechanism M (hexadecimal) is neither listed nor done
//   mechgrow N       the mechanism list gains one (vendor) mechanism after
//                    each of the next N counts (C_GetMechanismList without
//                    a buffer), so the fill after it finds the list longer
//                    than the count said; each reading of the file starts
//                    the list again from the token's own
//   decrypt corrupt  C_Decrypt changes the first byte of what it returns
//   des corrupt      DES encryptions (ECB and CBC) change the first byte
//                    of what they return
//   card             the card mechanisms' stand-ins (fake_card.h)
//   unwrap refuse    C_UnwrapKey answers CKR_FUNCTION_FAILED
//   labels A|B       the token labels of slots 1 and 2 (each up to 32
//                    characters), taken when the token starts
//   cardcert ...     a certificate object of the card (fake_card.h)
//   cardkey ...      a KEA key pair of the card (fake_card.h)
//   carddss ...      the DSS half of a card key pair (fake_card.h)
// C_GetSlotInfo reads the file again first, so a test can take a token
// out, put it back or break the slot while the module is loaded. Every
// other entry is the token's own.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/token.h"
#include "tests/pkcs11/fake_card.h"

namespace {

struct Settings {
  CK_VERSION version{2, 1};
  bool slotListFails = false;
  bool refuseInitArgs = false;
  bool slotInfoFails = false;
  CK_ULONG maxSessions = 0;   // 0: as the token reports
  CK_ULONG sessionLimit = 0;  // 0: none
  CK_FLAGS setSlotFlags = 0;
  CK_FLAGS clearSlotFlags = 0;
  bool swapKeyPair = false;
  bool corruptDecrypt = false;
  bool corruptDes = false;
  std::vector<CK_MECHANISM_TYPE> hidden;
  int mechGrowths = 0;
  std::string dbdir;
  bool card = false;
  bool refuseUnwrap = false;
  std::vector<std::string> cardObjects;  // the cardcert, cardkey and carddss lines
  std::string labels[2];                 // token labels; empty: the token's own
};

std::mutex settingsLock;
Settings settings;
// The "mechgrow" growths still to come and the mechanisms added so far
// (under settingsLock).
int growthsLeft = 0;
CK_ULONG addedMechanisms = 0;
CK_FUNCTION_LIST moduleList;
std::map<CK_SESSION_HANDLE, CK_SLOT_ID> openSessions;  // under settingsLock
CK_FUNCTION_LIST_PTR token = nullptr;
std::once_flag moduleListOnce;

Settings Current() {
  std::lock_guard<std::mutex> hold(settingsLock);
  return settings;
}

bool ReadSettings() {
  Settings s;
  const char* path = std::getenv("KS_FAKE_MODULE_CONF");
  if (path == nullptr) return false;
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key;
    if (key == "dbdir") {
      words >> s.dbdir;
    } else if (key == "version") {
      unsigned major = 0, minor = 0;
      words >> value;
      if (std::sscanf(value.c_str(), "%u.%u", &major, &minor) != 2) return false;
      s.version = {static_cast<CK_BYTE>(major), static_cast<CK_BYTE>(minor)};
    } else if (key == "slotlist") {
      words >> value;
      s.slotListFails = value == "fail";
    } else if (key == "initargs") {
      words >> value;
      s.refuseInitArgs = value == "refuse";
    } else if (key == "maxsessions") {
      words >> s.maxSessions;
    } else if (key == "sessions") {
      words >> s.sessionLimit;
    } else if (key == "slotinfo") {
      words >> value;
      s.slotInfoFails = value == "fail";
    } else if (key == "keypair") {
      words >> value;
      s.swapKeyPair = value == "swap";
    } else if (key == "decrypt") {
      words >> value;
      s.corruptDecrypt = value == "corrupt";
    } else if (key == "des") {
      words >> value;
      s.corruptDes = value == "corrupt";
    } else if (key == "hide") {
      words >> value;
      s.hidden.push_back(std::stoul(value, nullptr, 16));
    } else if (key == "mechgrow") {
      words >> s.mechGrowths;
    } else if (key == "card") {
      s.card = true;
    } else if (key == "labels") {
      std::getline(words, value);
      value.erase(0, value.find_first_not_of(' '));
      const size_t bar = value.find('|');
      if (bar == std::string::npos) return false;
      s.labels[0] = value.substr(0, bar);
      s.labels[1] = value.substr(bar + 1);
    } else if (key == "cardcert" || key == "cardkey" || key == "carddss") {
      s.cardObjects.push_back(line);
    } else if (key == "unwrap") {
      words >> value;
      s.refuseUnwrap = value == "refuse";
    } else if (key == "slotflags") {
      while (words >> value) {
        if (value == "removable") s.setSlotFlags |= CKF_REMOVABLE_DEVICE;
        if (value == "hardware") s.setSlotFlags |= CKF_HW_SLOT;
        if (value == "absent") s.clearSlotFlags |= CKF_TOKEN_PRESENT;
      }
    }
  }
  std::lock_guard<std::mutex> hold(settingsLock);
  settings = s;
  growthsLeft = s.mechGrowths;
  addedMechanisms = 0;
  return true;
}

CK_RV FakeInitialize(CK_VOID_PTR pInitArgs) {
  if (!ReadSettings()) return CKR_ARGUMENTS_BAD;
  const Settings s = Current();
  if (s.refuseInitArgs && pInitArgs != nullptr) return CKR_CANT_LOCK;
  {
    std::lock_guard<std::mutex> hold(settingsLock);
    if (SECKEY_GetDefaultKeyDB() == nullptr) {
      if (s.dbdir.empty()) return CKR_ARGUMENTS_BAD;
      const std::string path = s.dbdir + "/test-key3.db";
      KeyDbHandle* db = SECKEY_OpenKeyDBFilename(path.c_str(), PR_FALSE);
      if (db == nullptr) return CKR_DEVICE_ERROR;
      SECKEY_SetDefaultKeyDB(db);
      // A label is taken padded to its full width (32 characters and one
      // more that is not used).
      std::string labels[2];
      for (int i = 0; i < 2; ++i) {
        if (s.labels[i].empty()) continue;
        labels[i] = s.labels[i].substr(0, 32);
        labels[i].resize(33, ' ');
      }
      PK11_ConfigurePKCS11(nullptr, nullptr, labels[0].empty() ? nullptr : labels[0].c_str(),
                           labels[1].empty() ? nullptr : labels[1].c_str(), nullptr, nullptr, nullptr, nullptr, 0, 0);
    }
  }
  return token->C_Initialize(pInitArgs);
}

CK_RV FakeGetInfo(CK_INFO_PTR pInfo) {
  const CK_RV rv = token->C_GetInfo(pInfo);
  if (rv == CKR_OK) pInfo->cryptokiVersion = Current().version;
  return rv;
}

CK_RV FakeGetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (Current().slotListFails) return CKR_FUNCTION_FAILED;
  return token->C_GetSlotList(tokenPresent, pSlotList, pulCount);
}

CK_RV FakeGetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  ReadSettings();
  if (Current().slotInfoFails) return CKR_DEVICE_ERROR;
  const CK_RV rv = token->C_GetSlotInfo(slotID, pInfo);
  if (rv != CKR_OK) return rv;
  const Settings s = Current();
  pInfo->flags = (pInfo->flags | s.setSlotFlags) & ~s.clearSlotFlags;
  return CKR_OK;
}

CK_RV FakeGetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  const Settings s = Current();
  if ((s.clearSlotFlags & CKF_TOKEN_PRESENT) != 0) return CKR_TOKEN_NOT_PRESENT;
  const CK_RV rv = token->C_GetTokenInfo(slotID, pInfo);
  if (rv == CKR_OK && s.maxSessions != 0) pInfo->ulMaxSessionCount = s.maxSessions;
  return rv;
}

CK_RV FakeOpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                      CK_SESSION_HANDLE_PTR phSession) {
  std::lock_guard<std::mutex> hold(settingsLock);
  if (settings.sessionLimit != 0) {
    CK_ULONG open = 0;
    for (const auto& [handle, slot] : openSessions) open += slot == slotID ? 1 : 0;
    if (open >= settings.sessionLimit) return CKR_SESSION_COUNT;
  }
  const CK_RV rv = token->C_OpenSession(slotID, flags, app, notify, phSession);
  if (rv == CKR_OK) openSessions[*phSession] = slotID;
  return rv;
}

CK_RV FakeCloseSession(CK_SESSION_HANDLE hSession) {
  std::lock_guard<std::mutex> hold(settingsLock);
  const CK_RV rv = token->C_CloseSession(hSession);
  if (rv == CKR_OK) openSessions.erase(hSession);
  return rv;
}

CK_RV FakeCloseAllSessions(CK_SLOT_ID slotID) {
  std::lock_guard<std::mutex> hold(settingsLock);
  const CK_RV rv = token->C_CloseAllSessions(slotID);
  if (rv == CKR_OK) std::erase_if(openSessions, [slotID](const auto& e) { return e.second == slotID; });
  return rv;
}

bool Hidden(CK_MECHANISM_TYPE type) {
  const Settings s = Current();
  return std::find(s.hidden.begin(), s.hidden.end(), type) != s.hidden.end();
}

CK_RV FakeGetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) {
  CK_ULONG count = 0;
  CK_RV rv = token->C_GetMechanismList(slotID, nullptr, &count);
  if (rv != CKR_OK) return rv;
  std::vector<CK_MECHANISM_TYPE> all(count);
  rv = token->C_GetMechanismList(slotID, all.data(), &count);
  if (rv != CKR_OK) return rv;
  all.resize(count);
  std::erase_if(all, Hidden);
  {
    std::lock_guard<std::mutex> hold(settingsLock);
    for (CK_ULONG i = 1; i <= addedMechanisms; ++i) all.push_back(CKM_VENDOR_DEFINED + i);
    // The list grows right after a count, before the fill that follows.
    if (pList == nullptr && growthsLeft > 0) {
      --growthsLeft;
      ++addedMechanisms;
    }
  }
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

CK_RV FakeGetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  if (Hidden(type)) return CKR_MECHANISM_INVALID;
  return token->C_GetMechanismInfo(slotID, type, pInfo);
}

CK_RV FakeGenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublic,
                          CK_ULONG publicCount, CK_ATTRIBUTE_PTR pPrivate, CK_ULONG privateCount,
                          CK_OBJECT_HANDLE_PTR phPublic, CK_OBJECT_HANDLE_PTR phPrivate) {
  if (pMechanism != nullptr && Hidden(pMechanism->mechanism)) return CKR_MECHANISM_INVALID;
  if (Current().swapKeyPair) {
    return token->C_GenerateKeyPair(hSession, pMechanism, pPublic, publicCount, pPrivate, privateCount, phPrivate,
                                    phPublic);
  }
  return token->C_GenerateKeyPair(hSession, pMechanism, pPublic, publicCount, pPrivate, privateCount, phPublic,
                                  phPrivate);
}

CK_RV FakeDecrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncrypted, CK_ULONG encryptedLen, CK_BYTE_PTR pData,
                  CK_ULONG_PTR pulDataLen) {
  const CK_RV rv = token->C_Decrypt(hSession, pEncrypted, encryptedLen, pData, pulDataLen);
  if (rv == CKR_OK && pData != nullptr && *pulDataLen > 0 && Current().corruptDecrypt) pData[0] ^= 0x5a;
  return rv;
}

// The mechanism of each session's running encryption, for "des corrupt".
std::mutex encryptLock;
std::map<CK_SESSION_HANDLE, CK_MECHANISM_TYPE> encryptMechanisms;  // under encryptLock

bool CorruptsEncryption(CK_SESSION_HANDLE hSession) {
  if (!Current().corruptDes) return false;
  std::lock_guard<std::mutex> hold(encryptLock);
  const auto it = encryptMechanisms.find(hSession);
  return it != encryptMechanisms.end() && (it->second == 0x121 || it->second == 0x122);
}

CK_RV FakeEncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  const CK_RV rv = token->C_EncryptInit(hSession, pMechanism, hKey);
  if (rv == CKR_OK && pMechanism != nullptr) {
    std::lock_guard<std::mutex> hold(encryptLock);
    encryptMechanisms[hSession] = pMechanism->mechanism;
  }
  return rv;
}

CK_RV FakeEncrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG dataLen, CK_BYTE_PTR pOut,
                  CK_ULONG_PTR pulOutLen) {
  const bool corrupt = CorruptsEncryption(hSession);
  const CK_RV rv = token->C_Encrypt(hSession, pData, dataLen, pOut, pulOutLen);
  if (rv == CKR_OK && corrupt && pOut != nullptr && *pulOutLen > 0) pOut[0] ^= 0x5a;
  return rv;
}

CK_RV FakeEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG dataLen, CK_BYTE_PTR pOut,
                        CK_ULONG_PTR pulOutLen) {
  const CK_RV rv = token->C_EncryptUpdate(hSession, pData, dataLen, pOut, pulOutLen);
  if (rv == CKR_OK && CorruptsEncryption(hSession) && pOut != nullptr && *pulOutLen > 0) pOut[0] ^= 0x5a;
  return rv;
}

CK_RV FakeUnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                    CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count,
                    CK_OBJECT_HANDLE_PTR phKey) {
  if (Current().refuseUnwrap) return CKR_FUNCTION_FAILED;
  return token->C_UnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate, count,
                            phKey);
}

}  // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  std::call_once(moduleListOnce, [] {
    KSC_GetFunctionList(&token);
    moduleList = *token;
    moduleList.C_Initialize = FakeInitialize;
    moduleList.C_GetInfo = FakeGetInfo;
    moduleList.C_GetSlotList = FakeGetSlotList;
    moduleList.C_GetSlotInfo = FakeGetSlotInfo;
    moduleList.C_GetTokenInfo = FakeGetTokenInfo;
    moduleList.C_OpenSession = FakeOpenSession;
    moduleList.C_CloseSession = FakeCloseSession;
    moduleList.C_CloseAllSessions = FakeCloseAllSessions;
    moduleList.C_GetMechanismList = FakeGetMechanismList;
    moduleList.C_GetMechanismInfo = FakeGetMechanismInfo;
    moduleList.C_GenerateKeyPair = FakeGenerateKeyPair;
    moduleList.C_Decrypt = FakeDecrypt;
    moduleList.C_EncryptInit = FakeEncryptInit;
    moduleList.C_Encrypt = FakeEncrypt;
    moduleList.C_EncryptUpdate = FakeEncryptUpdate;
    moduleList.C_GetFunctionList = C_GetFunctionList;
    moduleList.C_UnwrapKey = FakeUnwrapKey;
    FakeCardInstall(&moduleList, token, [] { return Current().card; }, [] { return Current().cardObjects; });
  });
  *ppFunctionList = &moduleList;
  return CKR_OK;
}
