// Revocation lists and compromised-key lists from outside (files an
// administrator installs, records of the database file): the input decoded
// as both list types with the version rules, then its dates, its ordering
// against itself, its issuer key, and every entry read. A list that does not
// decode must give null with an error code, never a read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "security/lib/cert/certdb.h"
#include "security/lib/cert/crl.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  SECItem item{};
  item.data = bytes.data();
  item.len = static_cast<unsigned>(bytes.size());
  for (int type : {SEC_KRL_TYPE, SEC_CRL_TYPE}) {
    PORT_SetError(0);
    CERTSignedCrl* crl = CERT_DecodeDERCrl(nullptr, &item, type);
    if (crl == nullptr) {
      if (PORT_GetError() == 0) abort();
      continue;
    }
    PRTime thisUpdate = 0, nextUpdate = 0;
    (void)SEC_GetCrlTimes(&crl->crl, &thisUpdate, &nextUpdate);
    (void)SEC_CheckCrlTimes(&crl->crl, thisUpdate);
    if (SEC_CrlIsNewer(&crl->crl, &crl->crl)) abort();
    size_t total = 0;
    for (CERTCrlEntry** e = crl->crl.entries; e != nullptr && *e != nullptr; ++e) {
      total += (*e)->serialNumber.len + (*e)->revocationDate.len;
    }
    if (total > size) abort();
    PLArenaPool* pool = PORT_NewArena(2048);
    SECItem key{};
    if (pool != nullptr && CERT_KeyFromDERCrl(pool, &item, &key) == SEC_SUCCESS &&
        SECITEM_CompareItem(&key, &crl->crl.derName) != 0) {
      abort();  // the record key is the issuer the list names
    }
    if (pool != nullptr) PORT_FreeArena(pool, PR_FALSE);
    SEC_DestroyCrl(crl);
  }
  return 0;
}
