// Certificate database records from outside (the database file): the input
// decoded as the body of every record kind (the certificate body in each of
// its versions, the version-4 value, the S/MIME body with its address), and
// as a revocation list whose issuer is its key. A bad record must give the
// database error, never a read past the value; a record that decodes must
// encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "security/lib/cert/certdb.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

void CheckError(int allowed) {
  const int err = PORT_GetError();
  if (err != allowed && err != SECERR_NO_MEMORY) abort();
}

// The encoded value (header included) must end in the decoded body.
template <class T, class Encode>
void CheckRoundTrip(const T* entry, Encode encode, const std::vector<uint8_t>& body) {
  PLArenaPool* pool = PORT_NewArena(2048);
  if (pool == nullptr) return;
  SECItem value{};
  if (encode(entry, pool, &value) == SEC_SUCCESS) {
    if (value.len != body.size() + 3 || (!body.empty() && std::memcmp(value.data + 3, body.data(), body.size()) != 0)) {
      abort();
    }
  }
  PORT_FreeArena(pool, PR_FALSE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that any read past it is caught.
  std::vector<uint8_t> body(data, data + size);
  SECItem item{0, body.empty() ? nullptr : body.data(), static_cast<unsigned>(body.size())};
  PLArenaPool* pool = PORT_NewArena(2048);
  if (pool == nullptr) return 0;
  for (unsigned version : {4u, 5u, 6u, 7u}) {
    DBCertEntry e{{DB_ENTRY_TYPE_CERT, version, 0, pool}, {}, {}, nullptr};
    if (DecodeDBCertEntry(&e, &item) != SEC_SUCCESS) CheckError(SECERR_BAD_DATABASE);
  }
  {
    DBCertEntry e{{DB_ENTRY_TYPE_CERT, 7, 0, pool}, {}, {}, nullptr};
    // A body whose nickname field holds more than one text does not come back
    // byte for byte; every other one does.
    if (DecodeDBCertEntry(&e, &item) == SEC_SUCCESS && size >= 10) {
      const size_t n = static_cast<size_t>(data[8]) << 8 | data[9];
      const bool plain = (n == 1 && data[size - 1] == 0) ||
                         (n >= 2 && e.nickname != nullptr && std::strlen(e.nickname) + 1 == n && data[size - 1] == 0);
      if (plain) CheckRoundTrip(&e, EncodeDBCertEntry, body);
    }
  }
  if (DBCertEntry* v4 = DecodeV4DBCertEntry(body.data(), static_cast<int>(body.size()))) {
    DestroyDBEntry(&v4->common);
  } else {
    CheckError(SECERR_BAD_DATABASE);
  }
  {
    DBNicknameEntry e{{DB_ENTRY_TYPE_NICKNAME, 7, 0, pool}, nullptr, {}};
    if (DecodeDBNicknameEntry(&e, &item) == SEC_SUCCESS) {
      CheckRoundTrip(&e, EncodeDBNicknameEntry, body);
    } else {
      CheckError(SECERR_BAD_DATABASE);
    }
  }
  {
    DBSubjectEntry e{{DB_ENTRY_TYPE_SUBJECT, 7, 0, pool}, {}, 0, nullptr, nullptr, nullptr, nullptr};
    if (DecodeDBSubjectEntry(&e, &item) != SEC_SUCCESS) CheckError(SECERR_BAD_DATABASE);
  }
  {
    DBCrlEntry e{{DB_ENTRY_TYPE_REVOCATION, 7, 0, pool}, {}, nullptr};
    if (DecodeDBCrlEntry(&e, &item) != SEC_SUCCESS) CheckError(SECERR_BAD_DATABASE);
  }
  {
    DBSMimeEntry e{{DB_ENTRY_TYPE_SMIME_PROFILE, 7, 0, pool}, nullptr, {}, {}, {}};
    if (DecodeDBSMimeEntry(&e, &item, "a@example.com") == SEC_SUCCESS) {
      CheckRoundTrip(&e, EncodeDBSMimeEntry, body);
    } else {
      CheckError(SECERR_BAD_DATABASE);
    }
    PORT_Free(e.emailAddr);
  }
  SECItem issuer{};
  (void)CERT_KeyFromDERCrl(pool, &item, &issuer);
  PORT_FreeArena(pool, PR_FALSE);
  return 0;
}
