// Feeds the built-in token's object entry points with caller templates made
// from the input: create, copy, read, change, find and destroy objects of
// every class, with attribute types, lengths and values of any kind. Each
// input works in a session of its own on slot 1 and in a logged-in read-only
// session on slot 2 (so no key database file grows), closed at its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/util/item.h"

namespace {

CK_FUNCTION_LIST_PTR fl = nullptr;
std::string scratch;  // the key database's directory, removed at exit

constexpr CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS,     CKA_TOKEN,       CKA_PRIVATE,          CKA_LABEL,       CKA_APPLICATION,    CKA_VALUE,
    CKA_KEY_TYPE,  CKA_ID,          CKA_SENSITIVE,        CKA_EXTRACTABLE, CKA_MODIFIABLE,     CKA_MODULUS,
    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,   CKA_EXPONENT_1,     CKA_EXPONENT_2,
    CKA_COEFFICIENT, CKA_PRIME,     CKA_SUBPRIME,         CKA_BASE,        CKA_VALUE_LEN,      CKA_CERTIFICATE_TYPE,
    CKA_SUBJECT,   CKA_VENDOR_KEYDB_INDEX, CKA_VENDOR_TRUST_USAGE, CKA_SIGN, CKA_DECRYPT,      CKA_ISSUER};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// A template and the storage of its values.
struct Template {
  std::vector<CK_ATTRIBUTE> attrs;
  std::vector<std::vector<unsigned char>> values;

  void Read(Reader& in) {
    const unsigned count = in.Byte() % 10;
    values.resize(count);
    for (unsigned i = 0; i < count; ++i) {
      const uint8_t t = in.Byte();
      const CK_ATTRIBUTE_TYPE type = kTypes[t % (sizeof kTypes / sizeof kTypes[0])];
      std::vector<unsigned char>& v = values[i];
      const uint8_t form = in.Byte();
      if (form % 4 == 0) {
        // A CK_ULONG of a small value (a class, a key type, a length).
        const CK_ULONG u = in.Byte() % 0x20;
        v.resize(sizeof u);
        std::memcpy(v.data(), &u, sizeof u);
      } else {
        const unsigned len = form % 4 == 1 ? 1 : in.Byte();
        for (unsigned k = 0; k < len && in.n > 0; ++k) v.push_back(in.Byte());
      }
      attrs.push_back(CK_ATTRIBUTE{type, v.empty() ? nullptr : v.data(), v.size()});
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/ks-token-objects-fuzz-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) std::abort();
  scratch = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  });
  const std::string path = std::string(dir) + "/key3.db";
  KeyDbHandle* db = SECKEY_OpenKeyDBFilename(path.c_str(), PR_FALSE);
  if (db == nullptr) std::abort();
  SECItem* pw = SECKEY_HashPassword("1234", db->global_salt);
  SECKEY_SetKeyDBPassword(db, pw);
  SECITEM_ZfreeItem(pw, PR_TRUE);
  SECKEY_SetDefaultKeyDB(db);
  KSC_GetFunctionList(&fl);
  fl->C_Initialize(nullptr);
  // A session that keeps slot 2 logged in for every input.
  CK_SESSION_HANDLE keep = 0;
  fl->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &keep);
  fl->C_Login(keep, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  CK_SESSION_HANDLE sessions[2] = {0, 0};
  fl->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &sessions[0]);
  fl->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &sessions[1]);
  std::vector<CK_OBJECT_HANDLE> made;
  for (int calls = 0; calls < 32 && in.n > 0; ++calls) {
    const uint8_t op = in.Byte();
    const CK_SESSION_HANDLE s = sessions[(op >> 7) & 1];
    const CK_OBJECT_HANDLE target = made.empty() ? in.Byte() : made[in.Byte() % made.size()];
    Template t;
    t.Read(in);
    CK_ATTRIBUTE* a = t.attrs.empty() ? nullptr : t.attrs.data();
    switch (op % 6) {
      case 0: {
        CK_OBJECT_HANDLE h = 0;
        if (fl->C_CreateObject(s, a, t.attrs.size(), &h) == CKR_OK) made.push_back(h);
        break;
      }
      case 1: {
        CK_OBJECT_HANDLE h = 0;
        if (fl->C_CopyObject(s, target, a, t.attrs.size(), &h) == CKR_OK) made.push_back(h);
        break;
      }
      case 2: {
        // Reads into buffers of the caller's lengths, some too small.
        for (CK_ATTRIBUTE& x : t.attrs) {
          if (x.pValue == nullptr) continue;
          x.ulValueLen = x.ulValueLen / 2;
        }
        fl->C_GetAttributeValue(s, target, a, t.attrs.size());
        break;
      }
      case 3:
        fl->C_SetAttributeValue(s, target, a, t.attrs.size());
        break;
      case 4: {
        if (fl->C_FindObjectsInit(s, a, t.attrs.size()) == CKR_OK) {
          CK_OBJECT_HANDLE found[8];
          CK_ULONG n = 0;
          fl->C_FindObjects(s, found, in.Byte() % 9, &n);
        }
        break;
      }
      default:
        fl->C_DestroyObject(s, target);
        break;
    }
  }
  fl->C_CloseSession(sessions[0]);
  fl->C_CloseSession(sessions[1]);
  return 0;
}
