/*
 * Keeps a working copy of one directory entry and moves it between memory and the server through
 * the LDAP client library. A search stores its result, and fill copies the current entry into the
 * attribute store; the setters change that store alone, and adding or merging turns it into a list
 * of modifications that lives until the call returns. The merging writes first read the existing
 * entry into a second LdapEntry on the same connection and compare the two stores. Errors come
 * back as codes, and a write changes the stored DN only after it has succeeded.
 */
#include "setup/ldapentry.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "setup/internal.h"

using ks::setup::DupText;
using ks::setup::EqualIgnoreCase;
using ks::setup::FreeText;

namespace {

// The values of one attribute as the client library takes them: a
// null-terminated array of texts owned by the store's copy.
class ValueArray {
 public:
  explicit ValueArray(char** items) : items_(items) {}
  ~ValueArray() { NVPair::freeListItems(items_); }
  ValueArray(const ValueArray&) = delete;
  ValueArray& operator=(const ValueArray&) = delete;
  // Moving empties the source. A vector that grows moves its elements and destroys the old ones,
  // so a pointer left behind would be freed twice.
  ValueArray(ValueArray&& other) noexcept : items_(other.items_) { other.items_ = nullptr; }
  char** get() const { return items_; }

 private:
  char** items_;
};

// The modifications of one write, kept alive until the call returns.
class Mods {
 public:
  // Takes ownership of values, which must come from NVPair::getListItems so that the matching
  // freeListItems can release them. Null goes with the deletion of a whole attribute.
  void add(int op, const char* type, char** values) {
    names_.emplace_back(type);
    values_.emplace_back(values);
    mods_.push_back(LDAPMod{op, nullptr, {nullptr}});
  }
  // Pointers are filled in here and not in add, because growing names_ can move short strings and
  // leave earlier pointers dangling. The returned array ends in null, belongs to this object and
  // is valid until the next add or get.
  LDAPMod** get() {
    ptrs_.clear();
    for (std::size_t i = 0; i < mods_.size(); ++i) {
      mods_[i].mod_type = names_[i].data();
      mods_[i].mod_values = values_[i].get();
      ptrs_.push_back(&mods_[i]);
    }
    ptrs_.push_back(nullptr);
    return ptrs_.data();
  }
  bool empty() const { return mods_.empty(); }

 private:
  std::vector<std::string> names_;
  std::vector<ValueArray> values_;
  std::vector<LDAPMod> mods_;
  std::vector<LDAPMod*> ptrs_;
};

// Undoes the escaping of an RDN value ("\," and "\2C" forms, and a value in
// double quotes), giving the value as the directory stores it.
std::string UnescapeRdnValue(const std::string& in) {
  std::string v = in;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      // Two hex digits are tried before the plain escape: "a\2Cb" gives 2 * 16 + 12 = 44, a comma,
      // hence "a,b", while in "a\, b" the character after the backslash is taken as it is, hence
      // "a, b". A lone backslash at the very end is kept.
      if (i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
        out += static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2]));
        i += 2;
      } else {
        out += v[++i];
      }
    } else {
      out += v[i];
    }
  }
  return out;
}

// Calls f(type, value) for each attribute value of the DN's first RDN.
template <typename F>
void ForEachNamingValue(const char* dn, F f) {
  // The 0 keeps the "type=" part of each piece. An RDN with several values, such as "cn=a+ou=b",
  // leads to two calls of f; a DN the library cannot parse leads to none, and judging it is left
  // to the server.
  char** rdns = ldap_explode_dn(dn, 0);
  if (rdns == nullptr) return;
  if (rdns[0] != nullptr) {
    char** avas = ldap_explode_rdn(rdns[0], 0);
    for (int i = 0; avas != nullptr && avas[i] != nullptr; ++i) {
      const char* eq = std::strchr(avas[i], '=');
      if (eq == nullptr) continue;
      std::string type(avas[i], static_cast<std::size_t>(eq - avas[i]));
      while (!type.empty() && (type.back() == ' ')) type.pop_back();
      std::string value(eq + 1);
      // Leading blanks go before unescaping, so a blank that is escaped survives: the value then
      // starts with a backslash, where this search stops.
      std::size_t start = value.find_first_not_of(' ');
      value = start == std::string::npos ? "" : value.substr(start);
      f(type, UnescapeRdnValue(value));
    }
    ldap_value_free(avas);
  }
  ldap_value_free(rdns);
}

}  // namespace

LdapEntry::LdapEntry(Ldap* connection) : connection_(connection) {}

LdapEntry::~LdapEntry() { freeResult(); }

void LdapEntry::freeResult() {
  if (result_ != nullptr) ldap_msgfree(result_);
  result_ = nullptr;
  current_ = nullptr;
  count_ = 0;
}

// Asked anew on every use, since the connection may have been closed after this entry was created.
LDAP* LdapEntry::handle() const { return connection_ != nullptr ? connection_->handle() : nullptr; }

// The search replaces the working copy, so attributes set before are lost even when the answer is
// 0. Any failure gives 0, an unreachable server as well as a missing entry.
int LdapEntry::exists(const char* dn) {
  if (dn == nullptr) return 0;
  return retrieve(dn).code() == 0 ? 1 : 0;
}

LdapError LdapEntry::retrieve(const char* dn) { return retrieve("(objectclass=*)", LDAP_SCOPE_BASE, dn); }

LdapError LdapEntry::retrieve(const char* filter, int scope, const char* base) {
  // The old state goes first, so a failed search leaves no attributes and a count of 0. The DN is
  // not reset and still names the earlier entry.
  freeResult();
  attributes_.clear();
  if (filter == nullptr) return LdapError(kLdapErrMissingArgument, "");
  LDAP* ld = handle();
  if (ld == nullptr) return LdapError(LDAP_SERVER_DOWN, "");
  LDAPMessage* res = nullptr;
  int rc = ldap_search_s(ld, base != nullptr ? base : "", scope, filter, nullptr, 0, &res);
  // A partial result keeps its entries; only a complete failure loses them.
  result_ = res;
  if (rc == LDAP_NO_SUCH_OBJECT) return LdapError(kLdapErrNotFound, "");
  if (rc != LDAP_SUCCESS) return LdapError(rc, "");
  count_ = ldap_count_entries(ld, result_);
  current_ = ldap_first_entry(ld, result_);
  if (count_ <= 0 || current_ == nullptr) return LdapError(kLdapErrNotFound, "");
  fill(current_);
  return LdapError(0, "");
}

LdapError LdapEntry::next() {
  if (current_ == nullptr || count_ < 2) return LdapError(kLdapErrNotFound, "");
  LDAPMessage* e = ldap_next_entry(handle(), current_);
  // Reaching the end leaves current_ and the attributes on the last entry, and further calls give
  // 153 again.
  if (e == nullptr) return LdapError(kLdapErrNotFound, "");
  current_ = e;
  fill(current_);
  return LdapError(0, "");
}

void LdapEntry::fill(LDAPMessage* entry) {
  LDAP* ld = handle();
  attributes_.clear();
  char* dn = ldap_get_dn(ld, entry);
  dn_ = dn;
  ldap_memfree(dn);
  BerElement* ber = nullptr;
  for (char* name = ldap_first_attribute(ld, entry, &ber); name != nullptr;
       name = ldap_next_attribute(ld, entry, ber)) {
    char** values = ldap_get_values(ld, entry, name);
    for (int i = 0; values != nullptr && values[i] != nullptr; ++i) attributes_.add(name, values[i]);
    ldap_value_free(values);
    ldap_memfree(name);
  }
  if (ber != nullptr) ldap_ber_free(ber, 0);
}

void LdapEntry::setAttribute(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return;
  attributes_.delList(name);
  attributes_.add(name, value);
}

void LdapEntry::addAttribute(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return;
  attributes_.add(name, value);
}

void LdapEntry::addAttributes(const char* name, const char* const* values) {
  if (name == nullptr || values == nullptr) return;
  for (int i = 0; i < kMaxValues && values[i] != nullptr; ++i) attributes_.add(name, values[i]);
}

char* LdapEntry::getAttribute(const char* name) const {
  if (name == nullptr) return nullptr;
  const char* first = attributes_.getListItem(name, 0);
  return first != nullptr ? DupText(first) : nullptr;
}

char** LdapEntry::getAttributes(const char* name) const {
  if (name == nullptr) return nullptr;
  return attributes_.getListItems(name);
}

void LdapEntry::freeAttributes(char** values) { NVPair::freeListItems(values); }

char** LdapEntry::getAttributeNames() const {
  const int n = attributes_.numList();
  if (n <= 0) return nullptr;
  char** names = static_cast<char**>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(char*)));
  if (names == nullptr) throw std::bad_alloc();
  for (int i = 0; i < n; ++i) names[i] = DupText(attributes_.list(i));
  return names;
}

void LdapEntry::freeAttributeNames(char** names) {
  if (names == nullptr) return;
  for (char** p = names; *p != nullptr; ++p) FreeText(*p);
  std::free(names);
}

// Reaches the directory only through a later write, and differently: update leaves an attribute
// missing here alone, while replace deletes it from the entry.
void LdapEntry::removeAttribute(const char* name) {
  if (name != nullptr) attributes_.delList(name);
}

int LdapEntry::checkAttribute(const char* name, const char* value) const {
  if (name == nullptr || value == nullptr) return 0;
  return attributes_.inList(name, value) ? 1 : 0;
}

LdapError LdapEntry::insert(const char* dn) {
  if (dn == nullptr) return LdapError(kLdapErrMissingArgument, "");
  if (attributes_.numList() == 0) return LdapError(kLdapErrNoAttributes, "");
  // Added after the check above; the other way round the store could not be empty, and the 148
  // answer would be lost.
  attributes_.add("objectclass", "top");
  ForEachNamingValue(dn, [this](const std::string& type, const std::string& value) {
    attributes_.add(type.c_str(), value.c_str());
  });
  Mods mods;
  for (int i = 0; i < attributes_.numList(); ++i) {
    const char* name = attributes_.list(i);
    mods.add(LDAP_MOD_ADD, name, attributes_.getListItems(name));
  }
  const int rc = ldap_add_s(handle(), dn, mods.get());
  if (rc == LDAP_SUCCESS) {
    dn_ = dn;
    count_ = 1;
  }
  return LdapError(rc, "");
}

LdapError LdapEntry::update(const char* dn) {
  if (dn == nullptr) return LdapError(kLdapErrMissingArgument, "");
  if (attributes_.numList() == 0) return LdapError(kLdapErrNoAttributes, "");
  LdapEntry existing(connection_);
  LdapError error = existing.retrieve(dn);
  if (error.code() != 0) return error;
  Mods mods;
  for (int i = 0; i < attributes_.numList(); ++i) {
    const char* name = attributes_.list(i);
    const char* first = attributes_.getListItem(name, 0);
    const bool deleting = first != nullptr && *first == '\0';
    if (existing.attributes_.numListItems(name) == 0) {
      // Deleting an attribute the entry does not have leaves nothing to do;
      // sending the empty value would be refused as bad syntax.
      if (!deleting) mods.add(LDAP_MOD_ADD, name, attributes_.getListItems(name));
    } else if (deleting) {
      mods.add(LDAP_MOD_DELETE, name, nullptr);
    } else {
      char** mine = attributes_.getListItems(name);
      // The union is built in the existing entry's store, so its values come first and keep their
      // spelling: "old" there with "new" and "OLD" here gives "old", "new". Sending the full list
      // as a replacement avoids the refusal that adding a value already present would get.
      existing.attributes_.add(name, mine);
      NVPair::freeListItems(mine);
      mods.add(LDAP_MOD_REPLACE, name, existing.attributes_.getListItems(name));
    }
  }
  int rc = LDAP_SUCCESS;
  if (!mods.empty()) rc = ldap_modify_s(handle(), dn, mods.get());
  if (rc == LDAP_SUCCESS) {
    dn_ = dn;
    count_ = 1;
  }
  return LdapError(rc, "");
}

LdapError LdapEntry::replace(const char* dn) {
  if (dn == nullptr) return LdapError(kLdapErrMissingArgument, "");
  if (attributes_.numList() == 0) return LdapError(kLdapErrNoAttributes, "");
  attributes_.add("objectclass", "top");
  LdapEntry existing(connection_);
  LdapError error = existing.retrieve(dn);
  if (error.code() != 0) return error;
  // The naming values join before the comparison. A copy without "ou" would otherwise have the
  // first loop delete the value the DN is made of, which the directory refuses.
  ForEachNamingValue(dn, [this](const std::string& type, const std::string& value) {
    attributes_.add(type.c_str(), value.c_str());
  });
  Mods mods;
  const NVPair& old = existing.attributes_;
  // First come the attributes the entry has, then those it lacks. With description and
  // telephoneNumber there and description and street here, this gives a replacement of
  // description, a deletion of telephoneNumber and an addition of street, in one request.
  for (int i = 0; i < old.numList(); ++i) {
    const char* name = old.list(i);
    if (attributes_.numListItems(name) > 0) {
      mods.add(LDAP_MOD_REPLACE, name, attributes_.getListItems(name));
    } else {
      mods.add(LDAP_MOD_DELETE, name, nullptr);
    }
  }
  for (int i = 0; i < attributes_.numList(); ++i) {
    const char* name = attributes_.list(i);
    if (old.numListItems(name) == 0) mods.add(LDAP_MOD_ADD, name, attributes_.getListItems(name));
  }
  const int rc = ldap_modify_s(handle(), dn, mods.get());
  if (rc == LDAP_SUCCESS) {
    dn_ = dn;
    count_ = 1;
  }
  return LdapError(rc, "");
}

LdapError LdapEntry::replaceExcept(const char* dn, const char* const* keep) {
  if (dn == nullptr) return LdapError(kLdapErrMissingArgument, "");
  if (attributes_.numList() == 0) return LdapError(kLdapErrNoAttributes, "");
  auto kept = [keep](const char* name) {
    for (const char* const* k = keep; k != nullptr && *k != nullptr; ++k) {
      if (EqualIgnoreCase(*k, name)) return true;
    }
    return false;
  };
  attributes_.add("objectclass", "top");
  LdapEntry existing(connection_);
  LdapError error = existing.retrieve(dn);
  if (error.code() != 0) return error;
  ForEachNamingValue(dn, [this](const std::string& type, const std::string& value) {
    attributes_.add(type.c_str(), value.c_str());
  });
  Mods mods;
  const NVPair& old = existing.attributes_;
  for (int i = 0; i < old.numList(); ++i) {
    const char* name = old.list(i);
    if (kept(name)) continue;
    if (attributes_.numListItems(name) > 0) {
      mods.add(LDAP_MOD_REPLACE, name, attributes_.getListItems(name));
    } else {
      mods.add(LDAP_MOD_DELETE, name, nullptr);
    }
  }
  for (int i = 0; i < attributes_.numList(); ++i) {
    const char* name = attributes_.list(i);
    if (!kept(name) && old.numListItems(name) == 0) mods.add(LDAP_MOD_ADD, name, attributes_.getListItems(name));
  }
  // The attributes outside keep change in one request, and the kept ones follow value by value. A
  // failure among those stops the loop but leaves the earlier changes in the directory.
  int rc = mods.empty() ? LDAP_SUCCESS : ldap_modify_s(handle(), dn, mods.get());
  for (int i = 0; rc == LDAP_SUCCESS && i < attributes_.numList(); ++i) {
    const char* name = attributes_.list(i);
    if (!kept(name)) continue;
    const std::string type = name;
    for (int j = 0; rc == LDAP_SUCCESS && j < attributes_.numListItems(type.c_str()); ++j) {
      const std::string value = attributes_.getListItem(type.c_str(), j);
      rc = addValue(dn, type.c_str(), value.c_str()).code();
    }
  }
  if (rc == LDAP_SUCCESS) {
    dn_ = dn;
    count_ = 1;
  }
  return LdapError(rc, "");
}

LdapError LdapEntry::addValue(const char* dn, const char* name, const char* value) {
  if (dn == nullptr || name == nullptr || value == nullptr) return LdapError(kLdapErrMissingArgument, "");
  const char* items[] = {value, nullptr};
  Mods mods;
  char** copy = nullptr;
  {
    // A store of its own is used just to get a copy that Mods can own and release; the copy
    // outlives the store.
    NVPair one;
    one.add(name, items);
    copy = one.getListItems(name);
  }
  mods.add(LDAP_MOD_ADD, name, copy);
  int rc = ldap_modify_s(handle(), dn, mods.get());
  if (rc == LDAP_TYPE_OR_VALUE_EXISTS) rc = LDAP_SUCCESS;
  return LdapError(rc, "");
}

LdapError LdapEntry::rename(const char* dn, const char* newRDN) {
  if (dn == nullptr || newRDN == nullptr) return LdapError(kLdapErrMissingArgument, "");
  const int rc = ldap_modrdn2_s(handle(), dn, newRDN, 1);
  if (rc == LDAP_SUCCESS) {
    std::string newDN = newRDN;
    char** rdns = ldap_explode_dn(dn, 0);
    // Index 0 is the RDN being replaced, so the parents start at 1: "ou=old, ou=mid" and "ou=new"
    // give "ou=new, ou=mid".
    for (int i = 1; rdns != nullptr && rdns[i] != nullptr; ++i) {
      newDN += ", ";
      newDN += rdns[i];
    }
    ldap_value_free(rdns);
    dn_ = newDN.c_str();
  }
  return LdapError(rc, "");
}

LdapError LdapEntry::drop(const char* dn) {
  if (dn == nullptr) return LdapError(kLdapErrMissingArgument, "");
  return LdapError(ldap_delete_s(handle(), dn), "");
}

LdapError LdapEntry::dropAll(const char* dn) {
  if (dn == nullptr) return LdapError(kLdapErrMissingArgument, "");
  LdapEntry children(connection_);
  LdapError error = children.retrieve("(objectclass=*)", LDAP_SCOPE_ONELEVEL, dn);
  // A missing dn ends here too; drop then reports the server's own code 32 for it, not 153. The
  // search result is complete before the first deletion, so deleting children does not disturb
  // next.
  if (error.code() == kLdapErrNotFound) return drop(dn);
  while (error.code() == 0) {
    const KSString child(children.entryDN());
    error = dropAll(child.data());
    if (error.code() != 0) return error;
    error = children.next();
  }
  // 153 from next is the normal end of the walk. The entry itself goes last, because the directory
  // refuses to delete one that still has children.
  if (error.code() != kLdapErrNotFound) return error;
  return drop(dn);
}

int LdapEntry::printEntry(const char* path) { return attributes_.write(path); }
