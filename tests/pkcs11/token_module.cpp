// A loadable module over the built-in token, for driving it from outside
// with standard PKCS #11 tools in tests. Never installed.
//
// It exports only C_GetFunctionList (a version script hides every other
// symbol). Its C_Initialize first opens the key database test-key3.db in
// the directory named by KS_TOKEN_DBDIR (read-write, created when missing),
// makes it the default, configures the token with its default texts, and
// then starts the token. Every other entry is the token's own.
#include <cstdlib>
#include <mutex>
#include <string>

#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/token.h"
#ifdef KS_TOKEN_MODULE_CERTDB
#include "security/lib/cert/certdb.h"
#endif

namespace {

std::mutex moduleLock;
CK_FUNCTION_LIST moduleList;
std::once_flag moduleListOnce;

CK_RV ModuleInitialize(CK_VOID_PTR pInitArgs) {
  {
    std::lock_guard<std::mutex> hold(moduleLock);
    if (SECKEY_GetDefaultKeyDB() == nullptr) {
      const char* dir = std::getenv("KS_TOKEN_DBDIR");
      if (dir == nullptr || *dir == '\0') return CKR_ARGUMENTS_BAD;
      const std::string path = std::string(dir) + "/test-key3.db";
      KeyDbHandle* db = SECKEY_OpenKeyDBFilename(path.c_str(), PR_FALSE);
      if (db == nullptr) return CKR_DEVICE_ERROR;
      SECKEY_SetDefaultKeyDB(db);
#ifdef KS_TOKEN_MODULE_CERTDB
      // The variant with certificates: cert7.db beside the key database
      // becomes the default, which gives the token its certificate table.
      static CERTCertDBHandle certdb{};
      std::string certPath = std::string(dir) + "/cert7.db";
      if (CERT_OpenCertDBFilename(&certdb, certPath.data(), PR_FALSE) != SEC_SUCCESS) return CKR_DEVICE_ERROR;
      CERT_SetDefaultCertDB(&certdb);
#endif
      PK11_ConfigurePKCS11(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
    }
  }
  CK_FUNCTION_LIST_PTR token = nullptr;
  KSC_GetFunctionList(&token);
  return token->C_Initialize(pInitArgs);
}

}  // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  std::call_once(moduleListOnce, [] {
    CK_FUNCTION_LIST_PTR token = nullptr;
    KSC_GetFunctionList(&token);
    moduleList = *token;
    moduleList.C_Initialize = ModuleInitialize;
    moduleList.C_GetFunctionList = C_GetFunctionList;
  });
  *ppFunctionList = &moduleList;
  return CKR_OK;
}
