#include "setup/registration.h"

#include <string>

#include "setup/internal.h"

char* configRootGroupFilter(const char* serverRoot) {
  if (serverRoot == nullptr) return nullptr;
  const std::string filter =
      "(&(objectclass=ksAdminGroup)(ksConfigRoot=" + ks::setup::EscapeFilterValue(serverRoot) + "))";
  return ks::setup::DupText(filter.c_str());
}
