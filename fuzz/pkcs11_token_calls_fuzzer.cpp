// Drives the built-in token through its function tables with a sequence of
// calls read from the input: each call is an opcode byte followed by the
// bytes of its arguments (handles and slot IDs as small numbers, PINs as a
// length byte and that many bytes). The opcode's top bit picks the FIPS
// mode's table, the others the call. The token must answer every call with
// a return code, never crash, hang or write past a caller's buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/util/item.h"

namespace {

CK_FUNCTION_LIST_PTR token = nullptr;
CK_FUNCTION_LIST_PTR fips = nullptr;
std::string scratch;  // the key database's directory, removed at exit

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // A PIN: up to 300 bytes, so that over-long PINs are tried too.
  std::vector<CK_UTF8CHAR> Pin() {
    size_t len = Byte();
    if (len >= 250) len += Byte();
    std::vector<CK_UTF8CHAR> pin;
    while (len-- > 0 && n > 0) pin.push_back(Byte());
    return pin;
  }
};

CK_SESSION_HANDLE Handle(uint8_t b) {
  const CK_SESSION_HANDLE n = b & 0x0f;
  switch (b >> 6) {
    case 0: return n;
    case 1: return n | 0x80000000UL;
    case 2: return n | 0x40000000UL;
    default: return n | 0xc0000000UL;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/ks-token-fuzz-XXXXXX";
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
  KSC_GetFunctionList(&token);
  token->C_Initialize(nullptr);
  FC_GetFunctionList(&fips);
  fips->C_Initialize(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  for (int calls = 0; calls < 64 && in.n > 0; ++calls) {
    const uint8_t op = in.Byte();
    CK_FUNCTION_LIST_PTR fl = (op & 0x80) != 0 ? fips : token;
    switch ((op & 0x7f) % 12) {
      case 0: {
        CK_SESSION_HANDLE h = 0;
        fl->C_OpenSession(in.Byte() % 5, in.Byte(), nullptr, nullptr, &h);
        break;
      }
      case 1:
        fl->C_CloseSession(Handle(in.Byte()));
        break;
      case 2:
        fl->C_CloseAllSessions(in.Byte() % 5);
        break;
      case 3: {
        const CK_SESSION_HANDLE h = Handle(in.Byte());
        const CK_USER_TYPE who = in.Byte() % 3;
        std::vector<CK_UTF8CHAR> pin = in.Pin();
        fl->C_Login(h, who, pin.data(), pin.size());
        break;
      }
      case 4:
        fl->C_Logout(Handle(in.Byte()));
        break;
      case 5: {
        // The PIN is not changed (the database is shared by every input):
        // the old PIN is never the right one.
        const CK_SESSION_HANDLE h = Handle(in.Byte());
        std::vector<CK_UTF8CHAR> oldPin = in.Pin(), newPin = in.Pin();
        oldPin.push_back('!');
        fl->C_SetPIN(h, oldPin.data(), oldPin.size(), newPin.data(), newPin.size());
        break;
      }
      case 6: {
        const CK_SESSION_HANDLE h = Handle(in.Byte());
        std::vector<CK_UTF8CHAR> pin = in.Pin();
        fl->C_InitPIN(h, pin.data(), pin.size());
        break;
      }
      case 7: {
        CK_SESSION_INFO info;
        fl->C_GetSessionInfo(Handle(in.Byte()), &info);
        break;
      }
      case 8: {
        CK_TOKEN_INFO info;
        fl->C_GetTokenInfo(in.Byte() % 5, &info);
        break;
      }
      case 9: {
        // A list of the caller's count: nothing may be written past it.
        const CK_ULONG count = in.Byte() % 100;
        std::vector<CK_MECHANISM_TYPE> list(count);
        CK_ULONG n = count;
        fl->C_GetMechanismList(in.Byte() % 5, count != 0 ? list.data() : nullptr, &n);
        break;
      }
      case 10: {
        CK_MECHANISM_INFO info;
        const CK_SLOT_ID slot = in.Byte() % 5;
        CK_MECHANISM_TYPE type = in.Byte();
        type |= static_cast<CK_MECHANISM_TYPE>(in.Byte()) << 8;
        fl->C_GetMechanismInfo(slot, type, &info);
        break;
      }
      default: {
        const CK_ULONG count = in.Byte() % 4;
        std::vector<CK_SLOT_ID> list(count);
        CK_ULONG n = count;
        fl->C_GetSlotList(CK_TRUE, count != 0 ? list.data() : nullptr, &n);
        break;
      }
    }
  }
  token->C_CloseAllSessions(1);
  token->C_CloseAllSessions(2);
  fips->C_CloseAllSessions(3);
  return 0;
}
