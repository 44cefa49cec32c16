#include "setup/setuputil.h"

#include <cstring>
#include <string>

#include "setup/internal.h"
#include "setup/setupdefs.h"

using ks::setup::DupText;

void ksSetupFree(void* pointer) { ks::setup::FreeText(static_cast<char*>(pointer)); }

char* formAdminDomainDN(const char* domain) {
  if (domain == nullptr) return nullptr;
  if (std::strchr(domain, '=') != nullptr || std::strchr(domain, ',') != nullptr) return DupText(domain);
  const std::string dn = std::string("ou=") + domain + LDAP_PATHSEP + DEFAULT_ROOT_DN;
  return DupText(dn.c_str());
}
