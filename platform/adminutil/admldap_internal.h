// What the files of this library share about AdmldapInfo.
#ifndef PLATFORM_ADMINUTIL_ADMLDAP_INTERNAL_H
#define PLATFORM_ADMINUTIL_ADMLDAP_INTERNAL_H

#include <optional>
#include <string>

struct AdmldapInfo {
  std::string configdir;
  std::optional<std::string> host;
  int port = -1;
  bool secure = false;
  std::optional<std::string> base_dn;
  std::optional<std::string> sie_dn, sie_password, isie_dn;
  std::optional<std::string> user_directory, user_bind_dn, user_bind_password;
  std::optional<std::string> cert_db, key_db;
  void* ld = nullptr;                // a bound LDAP session (LDAP*), owned
  void (*release_ld)(void*) = nullptr;  // unbinds it
  ~AdmldapInfo();
};

namespace ks::adminutil {

// A malloc'ed copy (the caller frees it), or null.
char* CopyOrNull(const std::optional<std::string>& s);
char* CopyText(const std::string& s);

}  // namespace ks::adminutil

#endif  // PLATFORM_ADMINUTIL_ADMLDAP_INTERNAL_H
