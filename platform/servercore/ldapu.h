// LDAP user utilities of the access-control engine.
//
// ldaputil_init records its settings. Certificate mapping, the engine's
// LDAP getters and ldapu_find_userdn are built in ks_servercore_ldapu
// (ldapu_find.cpp): they need the LDAP client library.
#ifndef PLATFORM_SERVERCORE_LDAPU_H
#define PLATFORM_SERVERCORE_LDAPU_H

#include "platform/servercore/acl.h"

// Result codes of the LDAP utilities (LDAP result codes pass through as
// themselves, so these are negative).
constexpr int LDAPU_SUCCESS = 0;
constexpr int LDAPU_FAILED = -1;
constexpr int LDAPU_ERR_OUT_OF_MEMORY = -110;
constexpr int LDAPU_ERR_NO_USER = -201;          // no entry for the user id
constexpr int LDAPU_ERR_MULTIPLE_MATCHES = -194; // more than one entry
constexpr int LDAPU_ERR_WRONG_ARGS = -202;
constexpr int LDAPU_ERR_NOT_SUPPORTED = -203;
constexpr int LDAPU_ERR_CERT_MISMATCH = -204;     // the entry does not hold the certificate

// A client certificate as the LDAP utilities see it (filled by whoever
// holds the certificate library's record; nothing here is owned).
struct LdapuCert {
  const unsigned char* der;  // the whole DER encoding
  unsigned int len;
  const char* subject_dn;    // the subject as an LDAP DN text, or null
  const char* issuer_dn;     // the issuer, or null
};

int ldaputil_init(const char* certmap_file, const char* dllname, const char* server_root,
                  const char* server_type, const char* identity);
// Text of a result code (an LDAP result code gives a generic text).
const char* ldapu_err2string(int err);
// Maps a client certificate (cert: an LdapuCert*) to an entry of the LDAP
// database db (the registered database's property list, see ldapu_find.h)
// named dbname. The certificate's subject DN names the entry; the entry must
// exist and hold the same DER in userCertificate;binary. LDAPU_SUCCESS with
// *user (the entry's uid, or its DN when it has none) and *userdn, both new
// texts (release with free). Otherwise: LDAPU_ERR_WRONG_ARGS (no certificate
// or subject), 32 (no such entry), LDAPU_ERR_CERT_MISMATCH, another LDAP
// code of a failed search, or LDAPU_FAILED for a database that cannot be
// reached; the reason is added to the frame. No other mapping rule is made.
int acl_map_cert_to_user(KSErr_s* errp, const char* dbname, void* db, void* cert,
                         PList_t resource, pool_handle_t* pool, char** user, char** userdn);
#endif
