// LdapEntry: the working copy of one directory entry, or of the current
// entry of a search result, on a connection (setup/ldapconn.h).
//
// Attributes live in a name/value store as one list per attribute name,
// one item per value, in the order first seen. Names and values compare as
// texts without regard to ASCII case, so values of one attribute that
// differ only in case collapse into the first one.
//
// Writes return the LDAP result code in an LdapError (148 for an entry
// without attributes, 144 for a missing argument, 153 when the entry to
// merge into is missing) and leave the stored DN unchanged on failure.
//
// Not thread-safe.
#pragma once

#include "ldap/ldap.h"
#include "setup/ksstring.h"
#include "setup/ldapconn.h"
#include "setup/nvpair.h"

class LdapEntry {
 public:
  // At most this many values are taken from one array (addAttributes).
  static constexpr int kMaxValues = 500;

  explicit LdapEntry(Ldap* connection);  // empty entry on that connection (not owned)
  ~LdapEntry();                          // frees the last result
  LdapEntry(const LdapEntry&) = delete;
  LdapEntry& operator=(const LdapEntry&) = delete;

  // 1 when a base search of dn finds the entry (its DN is then stored).
  int exists(const char* dn);
  // One entry: retrieve("(objectclass=*)", 0, dn).
  LdapError retrieve(const char* dn);
  // Searches (scope 0 base, 1 one level, 2 subtree) for all attributes.
  // No such object and no entry give 153; on success the first entry fills
  // the attributes and the DN.
  LdapError retrieve(const char* filter, int scope, const char* base);
  // The next entry of the last result (153 when none, or when the result
  // held fewer than two entries).
  LdapError next();
  int numEntries() const { return count_; }
  const char* entryDN() const { return dn_.data(); }

  // The attribute then holds exactly this value.
  void setAttribute(const char* name, const char* value);
  // Adds a value; ignored when present (case ignored).
  void addAttribute(const char* name, const char* value);
  // Adds each value of a null-terminated array, at most kMaxValues.
  void addAttributes(const char* name, const char* const* values);
  // A malloc'ed copy of the first value, or null; release with free().
  char* getAttribute(const char* name) const;
  // A null-terminated array of copies of every value, null when none;
  // release with freeAttributes.
  char** getAttributes(const char* name) const;
  static void freeAttributes(char** values);
  // A null-terminated array of copies of the attribute names, null when
  // none; release with freeAttributeNames.
  char** getAttributeNames() const;
  static void freeAttributeNames(char** names);
  // Removes the attribute with all its values from the working copy.
  void removeAttribute(const char* name);
  // 1 when the attribute holds the value (case ignored).
  int checkAttribute(const char* name, const char* value) const;

  // Adds the entry: "top" joins "objectclass" and the DN's naming values
  // join their attributes when missing (the directory refuses an entry
  // without its naming value).
  LdapError insert(const char* dn);
  // Merges into the existing entry: an attribute it lacks is added; one
  // whose first value here is the empty text is deleted; otherwise the
  // values become the union of both.
  LdapError update(const char* dn);
  // Makes the existing entry equal to this one, keeping the DN's naming
  // values.
  LdapError replace(const char* dn);
  // As replace, except that the attributes named in keep (null-terminated)
  // are neither replaced nor deleted: the working copy's values of them are
  // added one by one (addValue), so values others added stay.
  LdapError replaceExcept(const char* dn, const char* const* keep);
  // Adds one value to an attribute of the entry dn in the directory (a
  // single add-value modification); a value already present counts as
  // success. The working copy is not touched.
  LdapError addValue(const char* dn, const char* name, const char* value);
  // Renames dn's first RDN to newRDN (the old value is removed). The DN
  // stored becomes newRDN followed by ", " and each parent RDN.
  LdapError rename(const char* dn, const char* newRDN);
  // Deletes the single entry.
  LdapError drop(const char* dn);
  // Deletes the entry and everything below it, depth first; the first
  // failure stops the walk (what was deleted stays deleted).
  LdapError dropAll(const char* dn);
  // Writes the attributes in the install-information format to path
  // (standard output for null): 0, or -1 when the file cannot be written.
  int printEntry(const char* path);

  // The attribute store.
  const NVPair& attributes() const { return attributes_; }
  // The connection the entry reads and writes through (not owned).
  Ldap* connection() const { return connection_; }

 private:
  void fill(LDAPMessage* entry);
  void freeResult();
  LDAP* handle() const;

  Ldap* connection_;                // not owned
  LDAPMessage* current_ = nullptr;  // entry the attributes came from
  LDAPMessage* result_ = nullptr;   // last search result, owned
  KSString dn_;                     // DN of the current entry
  int count_ = 0;                   // entries of the last result; 1 after a write
  NVPair attributes_;               // one list per attribute
};
