// Certificate objects of a token that answers with whatever the input says:
// a slot over an in-memory token whose objects (class, CKA_ID, CKA_LABEL,
// CKA_VALUE of any length and content) come from the input. The slot's
// certificate cache is built from them, its certificates are walked and
// matched as card KEA certificates, and the cache is emptied; damaged
// objects must be passed over without harm to the others.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "security/lib/cert/certdb.h"
#include "security/lib/cert/token_certs.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One object of the token: raw bytes by attribute type. An attribute left out of the map is one
// the token does not have, which differs from one present with zero length.
struct Object {
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs;
};

// State behind the token callbacks, rebuilt for each input. Handles start at 1 because PKCS #11
// reserves 0 as the invalid handle.
std::vector<Object> objects;  // handle = index + 1
bool loggedIn = false;
// Handles matched by the last FindInit and not yet handed out. There is one list for all sessions,
// so a new search drops what an earlier one had left.
std::vector<CK_OBJECT_HANDLE> pending;

// Copies the value's bytes in memory order and full width, so FindInit can compare them with a
// caller's template by size and memcmp.
template <typename T>
Bytes ValueBytes(const T& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  return Bytes(p, p + sizeof v);
}

// Collects the handles of objects that match every template entry; an empty template matches all.
// If the objects at index 0 and 2 match, pending becomes 1, 3.
CK_RV FindInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  pending.clear();
  for (size_t i = 0; i < objects.size(); ++i) {
    bool match = true;
    for (CK_ULONG a = 0; a < n && match; ++a) {
      const auto it = objects[i].attrs.find(t[a].type);
      const auto* want = static_cast<const unsigned char*>(t[a].pValue);
      // Lengths must agree before the bytes are compared; two empty values match without looking
      // at the template's pointer.
      match = it != objects[i].attrs.end() && it->second.size() == t[a].ulValueLen &&
              (it->second.empty() || (want != nullptr && std::memcmp(it->second.data(), want, it->second.size()) == 0));
    }
    if (match) pending.push_back(i + 1);
  }
  return CKR_OK;
}

// Hands out at most max handles and removes them from pending, so repeated calls continue where
// the last stopped. A count of 0 tells the caller the search is exhausted.
CK_RV Find(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  CK_ULONG n = 0;
  while (n < max && !pending.empty()) {
    out[n++] = pending.front();
    pending.erase(pending.begin());
  }
  *count = n;
  return CKR_OK;
}

CK_RV FindFinal(CK_SESSION_HANDLE) {
  pending.clear();
  return CKR_OK;
}

// Follows the PKCS #11 two-step reading: a null pValue asks for the length, a second call with a
// buffer gets the bytes. A failing attribute gets length -1 and the loop goes on, so the others
// are still answered; the last failure is the one returned. A 5-byte value with a 3-byte buffer
// gives -1 and CKR_BUFFER_TOO_SMALL.
CK_RV GetAttributes(CK_SESSION_HANDLE, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  if (h == 0 || h > objects.size()) return CKR_OBJECT_HANDLE_INVALID;
  const Object& o = objects[h - 1];
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < n; ++i) {
    const auto it = o.attrs.find(t[i].type);
    if (it == o.attrs.end()) {
      t[i].ulValueLen = static_cast<CK_ULONG>(-1);
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (t[i].pValue == nullptr) {
      t[i].ulValueLen = it->second.size();
    } else if (t[i].ulValueLen < it->second.size()) {
      t[i].ulValueLen = static_cast<CK_ULONG>(-1);
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!it->second.empty()) std::memcpy(t[i].pValue, it->second.data(), it->second.size());
      t[i].ulValueLen = it->second.size();
    }
  }
  return rv;
}

CK_RV SessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR info) {
  *info = CK_SESSION_INFO{};
  // The same number as the slotID set on the slot in LLVMFuzzerTestOneInput.
  info->slotID = 1;
  info->state = loggedIn ? CKS_RO_USER_FUNCTIONS : 0;
  return CKR_OK;
}

CK_RV Logout(CK_SESSION_HANDLE) { return CKR_OK; }

// Entries not set here stay null, so code run on this slot may call only these six functions.
CK_FUNCTION_LIST MakeList() {
  CK_FUNCTION_LIST list{};
  list.C_FindObjectsInit = FindInit;
  list.C_FindObjects = Find;
  list.C_FindObjectsFinal = FindFinal;
  list.C_GetAttributeValue = GetAttributes;
  list.C_GetSessionInfo = SessionInfo;
  list.C_Logout = Logout;
  return list;
}

CERTCertDBHandle certdb{};

// Opens an empty certificate database and makes it the default, once per process.
bool Setup() {
  char dir[] = "/tmp/ks-token-objects-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  std::string path = std::string(dir) + "/cert7.db";
  if (CERT_OpenCertDBFilename(&certdb, path.data(), PR_FALSE) != SEC_SUCCESS) return false;
  // The file is removed while the database is still open; on POSIX systems the open file stays
  // usable and nothing remains on disk.
  unlink(path.c_str());
  rmdir(dir);
  CERT_SetDefaultCertDB(&certdb);
  // Closed before the leak check at exit.
  std::atexit([] {
    // The default is cleared first, so it never points at a closed database.
    CERT_SetDefaultCertDB(nullptr);
    CERT_CloseCertDB(&certdb);
  });
  return true;
}

// Reads the input front to back and never past its end: an exhausted Byte gives 0, and Take
// shortens its result. Take(300) with 10 bytes left returns those 10.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  Bytes Take(size_t len) {
    len = len < n ? len : n;
    Bytes b(p, p + len);
    p += len;
    n -= len;
    return b;
  }
};

// Used both as the traversal callback and directly; arg must point to a size_t, which sums the
// nickname lengths.
SECStatus Visit(CERTCertificate* cert, void* arg) {
  // Every record handed out is whole: its names and its key can be read.
  if (cert->nickname != nullptr) *static_cast<size_t*>(arg) += std::strlen(cert->nickname);
  PK11_FortezzaHasKEA(cert);
  return SEC_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = Setup();
  // Static, because the slot keeps only a pointer to it.
  static CK_FUNCTION_LIST list = MakeList();
  if (!ready || size > 16384) return 0;
  Reader in{data, size};
  const uint8_t head = in.Byte();
  // The top bit is the login state, the low three bits the object count: 0x83 means logged in with
  // up to 3 objects.
  loggedIn = (head & 0x80) != 0;
  objects.clear();
  const unsigned count = head % 8;
  for (unsigned i = 0; i < count && in.n > 0; ++i) {
    Object o;
    const uint8_t kind = in.Byte();
    // Remainders 0 and 3 both give a certificate, so about half the kind values do.
    const CK_OBJECT_CLASS cls = kind % 4 == 1 ? CKO_PRIVATE_KEY : kind % 4 == 2 ? CKO_PUBLIC_KEY : CKO_CERTIFICATE;
    o.attrs[CKA_CLASS] = ValueBytes(cls);
    // Bits 0x10 and 0x20 leave the ID or label out entirely. Bit 0x40 adds 256 to the label
    // length, allowing up to 511 bytes.
    if ((kind & 0x10) == 0) o.attrs[CKA_ID] = in.Take(in.Byte());
    if ((kind & 0x20) == 0) o.attrs[CKA_LABEL] = in.Take(in.Byte() | ((kind & 0x40) != 0 ? 0x100 : 0));
    const size_t valueLen = (static_cast<size_t>(in.Byte()) << 8) | in.Byte();
    o.attrs[CKA_VALUE] = in.Take(valueLen);
    objects.push_back(std::move(o));
  }

  PK11SlotInfo* slot = PK11_NewSlotInfo();
  if (slot == nullptr) return 0;
  slot->cryptoki = &list;
  slot->session = 1;
  slot->slotID = 1;
  slot->defaultFlags = SECMOD_OWN_PW_FLAG;
  std::strcpy(slot->tokenLabel, "Fuzz Card");

  PK11_ReadSlotCerts(slot);
  size_t names = 0;
  PK11_TraverseCertsInSlot(slot, Visit, &names);
  int cached = 0;
  CERTCertificate** certs = PK11_GetSlotCerts(slot, &cached);
  // cached stays 0 unless the call sets it, so an empty cache skips both loops. A mate is a
  // separate reference, released at once.
  for (int i = 0; i < cached; ++i) {
    Visit(certs[i], &names);
    if (CERTCertificate* mate = pk11_GetKEAMate(slot, certs[i])) CERT_DestroyCertificate(mate);
  }
  // The certificates are released first, then the array that held them, then the slot's cache and
  // the slot itself.
  for (int i = 0; i < cached; ++i) CERT_DestroyCertificate(certs[i]);
  PORT_Free(certs);
  PK11_FreeSlotCerts(slot);
  PK11_FreeSlot(slot);
  return 0;
}
