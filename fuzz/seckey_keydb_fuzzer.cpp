// Key database records from outside (the key file): the input decoded as a
// version-3 and as a version-2 key record, each payload decrypted under a
// fixed password item and the result decoded as a key; the input itself
// decoded as a PrivateKeyInfo with its key identifier, and with its
// identifier and limits, encoded again and read back alike. A bad record must give null with the database or
// password error, never a read past the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/key/key_records.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that any read past it is caught.
  std::vector<uint8_t> value(data, data + size);
  DBT dbt{value.data(), value.size()};
  unsigned char pw[20];
  std::memset(pw, 0x5c, sizeof pw);
  SECItem pwitem{0, pw, sizeof pw};
  for (int version : {3, 2}) {
    KeyDbRecord* rec = seckey_DecodeKeyDbRecord(&dbt, version);
    if (rec == nullptr) {
      if (PORT_GetError() != SECERR_BAD_DATABASE && PORT_GetError() != SECERR_NO_MEMORY) abort();
      continue;
    }
    SECKEYLowPrivateKey* key = seckey_DecryptKeyDbRecord(rec, &pwitem);
    if (key == nullptr) {
      const int err = PORT_GetError();
      if (err != SECERR_BAD_DATABASE && err != SECERR_BAD_PASSWORD && err != SECERR_NO_MEMORY) abort();
    } else {
      SECItem* der = seckey_EncodePrivateKeyInfo(key);
      if (der != nullptr) SECITEM_ZfreeItem(der, PR_TRUE);
      SECKEY_LowDestroyPrivateKey(key);
    }
    if (version == 3) {
      DBT out{};
      if (seckey_EncodeKeyDbRecord(rec, &out) == SEC_SUCCESS) {
        if (out.size != size || std::memcmp(out.data, data, size) != 0) {
          // Re-encoding gives back the value unless the stored nickname
          // had bytes after an inner NUL.
          if (std::strlen(rec->nickname) + 1 == static_cast<size_t>(data[2]) && data[2] != 0) abort();
        }
        PORT_Free(out.data);
      }
    }
    seckey_DestroyKeyDbRecord(rec);
  }
  SECItem item{0, value.data(), static_cast<unsigned>(value.size())};
  SECItem* keyID = nullptr;
  SECKEYLowPrivateKey* key = seckey_DecodePrivateKeyInfoWithID(&item, &keyID);
  if (key == nullptr && keyID != nullptr) abort();  // no identifier without its key
  if (key != nullptr) {
    // Encoded again with its identifier, it reads back the same.
    SECItem* der = seckey_EncodePrivateKeyInfoWithID(key, keyID);
    if (der != nullptr) {
      SECItem* again = nullptr;
      SECKEYLowPrivateKey* back = seckey_DecodePrivateKeyInfoWithID(der, &again);
      if (back == nullptr || (keyID != nullptr) != (again != nullptr) ||
          (keyID != nullptr && SECITEM_CompareItem(keyID, again) != 0)) {
        abort();
      }
      SECKEY_LowDestroyPrivateKey(back);
      SECITEM_ZfreeItem(again, PR_TRUE);
      SECITEM_ZfreeItem(der, PR_TRUE);
    }
  }
  SECITEM_ZfreeItem(keyID, PR_TRUE);
  SECKEY_LowDestroyPrivateKey(key);
  // With everything the token keeps (identifier, limits, subject): encoded again,
  // it reads back the same.
  SECKEYTokenAttributes attrs;
  key = seckey_DecodePrivateKeyInfoWithAttributes(&item, &attrs);
  if (key != nullptr) {
    SECItem* der = seckey_EncodePrivateKeyInfoWithAttributes(key, &attrs);
    if (der != nullptr) {
      SECKEYTokenAttributes again;
      SECKEYLowPrivateKey* back = seckey_DecodePrivateKeyInfoWithAttributes(der, &again);
      if (back == nullptr || again.id != attrs.id || again.flags != attrs.flags || again.subject != attrs.subject) {
        abort();
      }
      SECKEY_LowDestroyPrivateKey(back);
      SECITEM_ZfreeItem(der, PR_TRUE);
    }
    SECKEY_LowDestroyPrivateKey(key);
  }
  return 0;
}
