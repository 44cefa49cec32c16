/*
 * Forwards plain C calls to Ldap and LdapEntry and reduces the LdapError objects they return to
 * integer codes. Callers create a connection, create entries over it, and retrieve before stepping
 * with nextLdapEntry(); arrays handed out go back through the matching free function. The drop and
 * authentication calls instead build a temporary object on the stack that lives for one call. The
 * rebind callback runs the other way: the client library calls it with the Ldap that registered
 * itself in authenticate().
 */
#include "setup/ldapapi.h"

#include <new>

#include "setup/ldapconn.h"
#include "setup/ldapentry.h"

extern "C" {

int createLdap(Ldap** out, const char* url, const char* user, const char* password,
               const char* bindDN, const char* bindPassword) {
  if (out == nullptr || url == nullptr) return kLdapErrMissingArgument;
  LdapError error;
  Ldap* ldap = new Ldap(error, url, user, password, bindDN, bindPassword);
  // The constructor cannot return a code, so it reports through error. That object is separate
  // from ldap and still holds the code after the delete; a wrong password, for example, gives 146.
  if (error.code() != 0) {
    delete ldap;
    *out = nullptr;
    return error.code();
  }
  *out = ldap;
  return 0;
}

void destroyLdap(Ldap* ldap) { delete ldap; }

const char* userDN(Ldap* ldap) { return ldap != nullptr ? ldap->userDN() : nullptr; }

const char* ldapServerVersion(Ldap* ldap) { return ldap != nullptr ? ldap->version() : nullptr; }

int verifyLdapUrl(const char* url, const char* user, const char* password) {
  // Without a bind identity a plain user id is looked up anonymously.
  return authLdapUser(url, user, password, nullptr, nullptr);
}

int authLdapUser(const char* url, const char* user, const char* password, const char* bindDN,
                 const char* bindPassword) {
  if (url == nullptr) return kLdapErrMissingArgument;
  LdapError error;
  // With a null user or password, or an empty user, the constructor only opens the connection, so
  // 0 then means that the server answered, not that a user was authenticated.
  Ldap ldap(error, url, user, password, bindDN, bindPassword);
  return error.code();
}

LdapEntry* createLdapEntry(Ldap* ldap) { return ldap != nullptr ? new LdapEntry(ldap) : nullptr; }

void destroyLdapEntry(LdapEntry* entry) { delete entry; }

const char* entryDN(LdapEntry* entry) { return entry != nullptr ? entry->entryDN() : nullptr; }

int entryExists(LdapEntry* entry, const char* dn) {
  return entry != nullptr && dn != nullptr ? entry->exists(dn) : 0;
}

int retrieveLdapEntry(LdapEntry* entry, const char* dn) {
  if (entry == nullptr || dn == nullptr) return kLdapErrMissingArgument;
  return entry->retrieve(dn).code();
}

int retrieveLdapEntries(LdapEntry* entry, const char* filter, int scope, const char* base) {
  if (entry == nullptr || filter == nullptr) return kLdapErrMissingArgument;
  return entry->retrieve(filter, scope, base).code();
}

int nextLdapEntry(LdapEntry* entry) {
  if (entry == nullptr) return kLdapErrMissingArgument;
  return entry->next().code();
}

char** getLdapAttributeNames(LdapEntry* entry) {
  return entry != nullptr ? entry->getAttributeNames() : nullptr;
}

void freeLdapAttributeNames(LdapEntry* entry, char** names) {
  // The release function is static: entry only gates the call, and a null entry leaves the array
  // allocated.
  if (entry != nullptr && names != nullptr) LdapEntry::freeAttributeNames(names);
}

char** getLdapAttributes(LdapEntry* entry, const char* name) {
  return entry != nullptr && name != nullptr ? entry->getAttributes(name) : nullptr;
}

void freeLdapAttributes(LdapEntry* entry, char** values) {
  if (entry != nullptr && values != nullptr) LdapEntry::freeAttributes(values);
}

void setLdapAttribute(LdapEntry* entry, const char* name, const char* value) {
  if (entry != nullptr && name != nullptr && value != nullptr) entry->setAttribute(name, value);
}

void addLdapAttribute(LdapEntry* entry, const char* name, const char* value) {
  if (entry != nullptr && name != nullptr && value != nullptr) entry->addAttribute(name, value);
}

void addLdapAttributes(LdapEntry* entry, const char* name, char** values) {
  if (entry != nullptr && name != nullptr && values != nullptr) entry->addAttributes(name, values);
}

int renameLdapEntry(LdapEntry* entry, const char* dn, const char* newRDN) {
  if (entry == nullptr || dn == nullptr || newRDN == nullptr) return kLdapErrMissingArgument;
  return entry->rename(dn, newRDN).code();
}

int replaceLdapEntry(LdapEntry* entry, const char* dn) {
  if (entry == nullptr || dn == nullptr) return kLdapErrMissingArgument;
  return entry->replace(dn).code();
}

int insertLdapEntry(LdapEntry* entry, const char* dn) {
  if (entry == nullptr || dn == nullptr) return kLdapErrMissingArgument;
  return entry->insert(dn).code();
}

int updateLdapEntry(LdapEntry* entry, const char* dn) {
  if (entry == nullptr || dn == nullptr) return kLdapErrMissingArgument;
  return entry->update(dn).code();
}

int dropLdapEntry(Ldap* ldap, const char* dn) {
  if (ldap == nullptr || dn == nullptr) return kLdapErrMissingArgument;
  // The entry only carries the connection to drop(); the code is read before the entry is
  // destroyed at the return.
  LdapEntry entry(ldap);
  return entry.drop(dn).code();
}

int dropAllLdapEntries(Ldap* ldap, const char* dn) {
  if (ldap == nullptr || dn == nullptr) return kLdapErrMissingArgument;
  LdapEntry entry(ldap);
  return entry.dropAll(dn).code();
}

void printLdapEntry(LdapEntry* entry, const char* path) {
  if (entry != nullptr) entry->printEntry(path);
}

int ldapRebindProc(LDAP* ld, char** dnp, char** passwdp, int* authmethodp, int freeit, void* arg) {
  // Nothing was allocated for the caller, so there is nothing to release.
  if (freeit != 0) return 0;
  // arg is the this pointer that Ldap::authenticate() gave to ldap_set_rebind_proc, so the cast
  // must name the same class.
  const Ldap* ldap = static_cast<const Ldap*>(arg);
  // The checks precede the writes: on this error none of the outputs has changed. ld is not
  // checked because it is not used.
  if (ldap == nullptr || dnp == nullptr || passwdp == nullptr || authmethodp == nullptr) {
    return LDAP_PARAM_ERROR;
  }
  // A DN without a password would be an unauthenticated bind: without one,
  // the referral is followed anonymously.
  const bool hasPassword = ldap->rebindPwd() != nullptr;
  *dnp = hasPassword ? const_cast<char*>(ldap->rebindDN()) : nullptr;
  *passwdp = hasPassword ? const_cast<char*>(ldap->rebindPwd()) : nullptr;
  *authmethodp = LDAP_AUTH_SIMPLE;
  // Success is returned for the anonymous case too: simple authentication with a null DN and
  // password is an anonymous bind.
  return 0;
}

}  // extern "C"
