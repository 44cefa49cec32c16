// The built-in root certificates of a new database and the changes of this
// release's root list. The list is empty for now, so a new database gets
// none; an existing one records this release's content version.
#include "security/lib/cert/certdb.h"
#include "security/lib/util/errors.h"

SECStatus CERT_InitCertDB(CERTCertDBHandle* handle) {
  if (handle == nullptr || handle->permCertDB == nullptr) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

SECStatus CERT_AddNewCerts(CERTCertDBHandle* handle) {
  if (handle == nullptr || handle->permCertDB == nullptr) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return SEC_FAILURE;
  }
  if (CERT_GetDBContentVersion(handle) == CERT_DB_CONTENT_VERSION) return SEC_SUCCESS;
  DBContentVersionEntry* entry = NewDBContentVersionEntry(0);
  if (entry == nullptr) return SEC_FAILURE;
  const SECStatus rv = WriteDBContentVersionEntry(handle, entry);
  DestroyDBEntry(&entry->common);
  return rv;
}
