// What the files of the property-set code share: the in-memory tree of a
// set and its cache file.
#ifndef PLATFORM_ADMINUTIL_PSET_INTERNAL_H
#define PLATFORM_ADMINUTIL_PSET_INTERNAL_H

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adminutil/pset.h"

namespace ks::adminutil {

struct PsetAttr {
  std::string name;  // as the directory spells it
  std::vector<std::string> values;
};

// One entry of a set: the set's own entry or one below it.
struct PsetNode {
  std::string name;  // the value of its RDN ("" for the set's entry)
  std::string dn;
  std::map<std::string, PsetAttr> attrs;                       // by lower-case name
  std::map<std::string, std::unique_ptr<PsetNode>> children;  // by lower-case name
  ~PsetNode();  // zero-fills the values of secret attributes
};

// True for attributes that hold secrets: never written to a cache file.
bool IsSecretAttribute(std::string_view name);

// The cache file's text of a tree, and the tree of a text (false when the
// text is not a cache file; root is then unchanged).
std::string CacheText(const PsetNode& root);
bool ParseCacheText(std::string_view text, PsetNode* root);

// Reads or writes (mode 0600, by rename) a cache file.
bool ReadCacheFile(const std::string& path, PsetNode* root);
bool WriteCacheFile(const std::string& path, const PsetNode& root);

SecureLdapOpener GetSecureLdapOpener();
int PsetTimeout();

}  // namespace ks::adminutil

#endif  // PLATFORM_ADMINUTIL_PSET_INTERNAL_H
