/*
 * Keeps the attributes of a directory subtree in memory as a tree of nodes and answers dotted
 * names from it. A handle starts in psetFullCreate; attribute reads and writes go through Resolve,
 * which has Load fill the tree once, from the directory or the cache file, and Walk find the
 * entry. Writes go through Change, which modifies the directory first, then the tree, then the
 * cache file. Once Load finds the directory gone, the set relies on the cache file and refuses
 * writes from then on. The server list functions at the end use only the session, not the tree.
 */
#include "platform/adminutil/pset.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/adminutil/admconf.h"
#include "platform/adminutil/admldap_internal.h"
#include "platform/adminutil/pset_internal.h"
#include "platform/base/ascii.h"

using ks::adminutil::CopyText;
using ks::adminutil::PsetNode;

// The state behind a psetHandle. It owns ld, which the destructor body unbinds while the strings
// that Rebind hands out still exist. usable can go from true to false but not back, and root stays
// null until Load succeeds.
struct PsetRecord {
  LDAP* ld = nullptr;
  bool usable = false;  // ld is bound and answers
  // Search base as the caller wrote it; the depth of each entry found is measured against its RDN
  // count.
  std::string dn;
  // Without a value there is no cache: SaveCache does nothing and Load has nothing to fall back
  // on.
  std::optional<std::string> cachefile;
  std::unique_ptr<PsetNode> root;
  bool loaded = false;  // root holds what the directory or the cache gave
  std::string ref_dn, ref_pw;
  bool have_ref = false;
  ~PsetRecord() {
    ks::adminutil::Wipe(ref_pw);
    if (ld) ldap_unbind(ld);
  }
};

namespace ks::adminutil {

namespace {

// Shared by all sets of the process and atomic, so it may change while other threads work; each
// operation reads it when it builds its timeval.
std::atomic<int> pset_timeout{30};
std::atomic<SecureLdapOpener> secure_opener{nullptr};

// "a.b.attr" -> {"a", "b", "attr"}; false when a part is empty.
bool SplitName(const char* name, std::vector<std::string>* parts) {
  parts->clear();
  if (!name) return false;
  std::string_view s(name);
  std::size_t pos = 0;
  // "a.b" gives "a", then from pos 2 "b". A trailing dot, as in "a.", leaves an empty last part
  // and fails.
  for (;;) {
    std::size_t dot = s.find('.', pos);
    std::string_view part = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty()) return false;
    parts->emplace_back(part);
    if (dot == std::string_view::npos) return true;
    pos = dot + 1;
  }
}

// Follows the first count parts of path down from node; a count of 0 gives node itself. Children
// are keyed by lower-case name, so each part is lowered before the lookup. The result is null when
// a part has no child and stays owned by the tree.
PsetNode* Walk(PsetNode* node, const std::vector<std::string>& path, std::size_t count) {
  for (std::size_t i = 0; i < count && node; ++i) {
    auto it = node->children.find(ks::base::LowerCopy(path[i]));
    node = it == node->children.end() ? nullptr : it->second.get();
  }
  return node;
}

timeval Timeout() { return timeval{pset_timeout.load(), 0}; }

// Waits for the result of an asynchronous operation; the LDAP result code.
int Finish(LDAP* ld, int rc, int msgid) {
  if (rc != LDAP_SUCCESS) return rc;
  timeval tv = Timeout();
  LDAPMessage* res = nullptr;
  int type = ldap_result(ld, msgid, 1, &tv, &res);
  // Zero means that the time ran out. Abandoning the request lets the library drop a late reply,
  // but the server may still have carried out the change.
  if (type == 0) {
    ldap_abandon(ld, msgid);
    return LDAP_TIMEOUT;
  }
  if (type < 0 || !res) {
    int err = ldap_get_lderrno(ld, nullptr, nullptr);
    // A failed wait must not come back as success, even when the library recorded no error.
    return err == LDAP_SUCCESS ? LDAP_SERVER_DOWN : err;
  }
  // The last argument makes the call free res.
  return ldap_result2error(ld, res, 1);
}

std::unique_ptr<PsetNode> NewNode(const std::string& name, const std::string& dn) {
  auto node = std::make_unique<PsetNode>();
  node->name = name;
  node->dn = dn;
  return node;
}

// Reads the subtree of the set's entry into a new tree; the LDAP result code.
int LoadFromDirectory(PsetRecord* set, std::unique_ptr<PsetNode>* out) {
  std::vector<std::string> base;
  if (!SplitDn(set->dn, &base)) return LDAP_INVALID_DN_SYNTAX;
  timeval tv = Timeout();
  LDAPMessage* res = nullptr;
  int rc = ldap_search_ext_s(set->ld, set->dn.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                             nullptr, nullptr, &tv, 0, &res);
  if (rc != LDAP_SUCCESS) {
    if (res) ldap_msgfree(res);
    return rc;
  }
  auto root = NewNode("", set->dn);
  for (LDAPMessage* e = ldap_first_entry(set->ld, res); e; e = ldap_next_entry(set->ld, e)) {
    char* dn = ldap_get_dn(set->ld, e);
    std::vector<std::string> rdns;
    // An entry whose DN cannot be split is skipped. The size check also keeps the unsigned
    // subtraction for depth from wrapping round.
    bool ok = dn && SplitDn(dn, &rdns) && rdns.size() >= base.size();
    if (!ok) {
      if (dn) ldap_memfree(dn);
      continue;
    }
    PsetNode* node = root.get();
    std::size_t depth = rdns.size() - base.size();
    // RDNs run from the entry up to the base, so the walk goes backwards. With base "o=x" and
    // entry "cn=b,cn=a,o=x" depth is 2: i=1 steps into "a", then i=0 into "b". Missing nodes are
    // made on the way, so a child may arrive before its parent.
    for (std::size_t i = depth; i-- > 0;) {
      std::string name = RdnValue(rdns[i]);
      auto& child = node->children[ks::base::LowerCopy(name)];
      if (!child) {
        std::string cdn;
        // The DN of the node at level i is its own RDN and all that follow: for i=1 in the
        // example, "cn=a,o=x".
        for (std::size_t j = i; j < rdns.size(); ++j) cdn += (j > i ? "," : "") + rdns[j];
        child = NewNode(name, cdn);
      }
      node = child.get();
    }
    // The entry's own node takes the DN just as the directory spells it; the root keeps the DN
    // given by the caller.
    if (depth > 0) node->dn = dn;
    ldap_memfree(dn);
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(set->ld, e, &ber); a; a = ldap_next_attribute(set->ld, e, ber)) {
      PsetAttr& attr = node->attrs[ks::base::LowerCopy(a)];
      attr.name = a;
      berval** vals = ldap_get_values_len(set->ld, e, a);
      // Values are copied by length, so binary ones with zero bytes stay whole.
      for (int k = 0; vals && vals[k]; ++k) attr.values.emplace_back(vals[k]->bv_val, vals[k]->bv_len);
      if (vals) ldap_value_free_len(vals);
      ldap_memfree(a);
    }
    if (ber) ldap_ber_free(ber, 0);
  }
  ldap_msgfree(res);
  *out = std::move(root);
  return LDAP_SUCCESS;
}

// Rewrites the cache file from the tree; a failure is not an error of the
// operation (the directory has the data), so it is only reported back.
bool SaveCache(PsetRecord* set) {
  if (!set->cachefile || !set->root) return true;
  return WriteCacheFile(*set->cachefile, *set->root);
}

// Fills the tree: from the directory when the set may use it, else from the
// cache file. Falls back to the cache when the directory does not answer.
int Load(PsetRecord* set) {
  // The tree is filled once and not replaced afterwards, so node pointers from Resolve stay valid
  // for the life of the set.
  if (set->loaded) return PSET_OP_OK;
  if (set->usable) {
    std::unique_ptr<PsetNode> root;
    int rc = LoadFromDirectory(set, &root);
    if (rc == LDAP_SUCCESS) {
      set->root = std::move(root);
      set->loaded = true;
      SaveCache(set);
      return PSET_OP_OK;
    }
    int code = PsetErrorFromLdap(rc);
    // Only an unreachable directory leads to the cache. An answer such as refused access goes back
    // to the caller, and since loaded stays false, the next call tries the directory again.
    if (code != PSET_SERVER_DOWN) return code;
    set->usable = false;  // the directory went away: serve from the cache
  }
  if (!set->cachefile) return PSET_LOCAL_OPEN_FAIL;
  // The root needs its DN before parsing, because ReadCacheFile builds the DNs of the children
  // from it.
  auto root = NewNode("", set->dn);
  if (!ReadCacheFile(*set->cachefile, root.get())) return PSET_LOCAL_OPEN_FAIL;
  set->root = std::move(root);
  set->loaded = true;
  return PSET_OP_OK;
}

// One change of one entry in the directory; the pset error code.
int ModifyEntry(PsetRecord* set, const std::string& dn, std::vector<LDAPMod*> mods) {
  if (!set->usable || !set->ld) return PSET_NO_DIRECTORY;
  // The library expects a null pointer at the end; mods is taken by value so that it can be added
  // here.
  mods.push_back(nullptr);
  int msgid = -1;
  int rc = ldap_modify_ext(set->ld, dn.c_str(), mods.data(), nullptr, nullptr, &msgid);
  return PsetErrorFromLdap(Finish(set->ld, rc, msgid));
}

// A modification of one attribute, holding the strings it points to.
struct Mod {
  // mod points into type, vals and ptrs of the same object, so a Mod must stay where it was built.
  // Change therefore holds each one through a unique_ptr. The value bytes are not copied: the
  // strings passed in must outlive the operation.
  LDAPMod mod{};
  std::string type;
  std::vector<berval> vals;
  std::vector<berval*> ptrs;
  Mod(int op, const std::string& name, const std::vector<std::string>& values) : type(name) {
    for (const std::string& v : values) vals.push_back(berval{static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())});
    // Addresses are taken only once vals is full, since a growing vector would move its elements.
    for (berval& b : vals) ptrs.push_back(&b);
    ptrs.push_back(nullptr);
    mod.mod_op = op | LDAP_MOD_BVALUES;
    mod.mod_type = type.data();
    mod.mod_bvalues = ptrs.data();
  }
};

// Resolves a dotted attribute name to its entry and attribute name.
int Resolve(PsetRecord* set, const char* name, PsetNode** node, std::string* attr) {
  std::vector<std::string> parts;
  if (!set || !SplitName(name, &parts)) return PSET_ILLEGAL_ARGUMENT;
  int rc = Load(set);
  if (rc != PSET_OP_OK) return rc;
  *node = Walk(set->root.get(), parts, parts.size() - 1);
  // A plain name has one part, so Walk gets count 0 and returns the root. Whether the attribute
  // exists is not checked here, which lets a write create it.
  if (!*node) return PSET_ENTRY_NOT_EXIST;
  *attr = parts.back();
  return PSET_OP_OK;
}

// Changes attributes of the directory and then of the set: op REPLACE or ADD.
int Change(PsetRecord* set, int op, const std::vector<std::pair<std::string, std::vector<std::string>>>& items) {
  // Group the attributes by entry, keeping their order.
  std::vector<std::pair<PsetNode*, std::vector<std::pair<std::string, const std::vector<std::string>*>>>> groups;
  // All names are resolved and checked before the first change, so a bad name anywhere in the list
  // leaves the directory untouched. For "a.x", "b.y", "a.z" this gives two groups: a with x and z,
  // b with y.
  for (const auto& [name, values] : items) {
    PsetNode* node;
    std::string attr;
    int rc = Resolve(set, name.c_str(), &node, &attr);
    if (rc != PSET_OP_OK) return rc;
    // In LDAP, a replace without values deletes the attribute; refusing it here keeps a write from
    // removing anything.
    if (values.empty()) return PSET_ILLEGAL_ARGUMENT;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == node; });
    if (it == groups.end()) it = groups.insert(groups.end(), {node, {}});
    it->second.emplace_back(attr, &values);
  }
  // Tested after the loop because Load, called from Resolve, may just have cleared usable.
  if (!set->usable) return PSET_NO_DIRECTORY;
  for (auto& [node, attrs] : groups) {
    std::vector<std::unique_ptr<Mod>> mods;
    std::vector<LDAPMod*> ptrs;
    for (auto& [attr, values] : attrs) {
      mods.push_back(std::make_unique<Mod>(op, attr, *values));
      ptrs.push_back(&mods.back()->mod);
    }
    // Each entry is one directory operation, and its node changes only after that operation
    // succeeded. A failure stops the loop; groups already done stay changed.
    int rc = ModifyEntry(set, node->dn, ptrs);
    if (rc != PSET_OP_OK) return rc;
    for (auto& [attr, values] : attrs) {
      PsetAttr& a = node->attrs[ks::base::LowerCopy(attr)];
      if (a.name.empty()) a.name = attr;
      if (op == LDAP_MOD_REPLACE) {
        // The old values may be secrets, so they are overwritten before their memory is released.
        for (std::string& v : a.values) Wipe(v);
        a.values = *values;
      } else {
        // Appending cannot double a value: the directory refuses an add of one it already holds,
        // and that error has returned above.
        a.values.insert(a.values.end(), values->begin(), values->end());
      }
    }
  }
  SaveCache(set);
  return PSET_OP_OK;
}

// Called by the LDAP library when it follows a referral to another server, with the set as arg. It
// is called again with freeit set when the library is done with the texts. They are read from the
// set each time, so a later psetSetLDAPReferalInfo takes effect.
int Rebind(LDAP*, char** dnp, char** passwdp, int* authmethodp, int freeit, void* arg) {
  auto* set = static_cast<PsetRecord*>(arg);
  if (freeit) return LDAP_SUCCESS;  // the texts belong to the set
  *dnp = set->ref_dn.data();
  *passwdp = set->ref_pw.data();
  *authmethodp = LDAP_AUTH_SIMPLE;
  return LDAP_SUCCESS;
}

}  // namespace

void SetSecureLdapOpener(SecureLdapOpener opener) { secure_opener = opener; }
SecureLdapOpener GetSecureLdapOpener() { return secure_opener; }
// Zero or a negative number brings back the default of 30 seconds.
void SetPsetTimeout(int seconds) { pset_timeout = seconds > 0 ? seconds : 30; }
int PsetTimeout() { return pset_timeout; }

// Besides naming errors for callers, this decides when Load turns to the cache: a result code
// mapped to PSET_SERVER_DOWN, such as a timeout or a busy server, counts as a directory that is
// away.
int PsetErrorFromLdap(int rc) {
  switch (rc) {
    case LDAP_SUCCESS: return PSET_OP_OK;
    case LDAP_NO_SUCH_ATTRIBUTE: return PSET_ATTR_NOT_FOUND;
    case LDAP_TYPE_OR_VALUE_EXISTS: return PSET_ATTR_EXISTS;
    case LDAP_NO_SUCH_OBJECT:
    case LDAP_ALIAS_PROBLEM:
    case LDAP_INVALID_DN_SYNTAX: return PSET_ENTRY_NOT_EXIST;
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_INVALID_CREDENTIALS:
    case LDAP_INSUFFICIENT_ACCESS: return PSET_ACCESS_FAIL;
    case LDAP_BUSY:
    case LDAP_UNAVAILABLE:
    case LDAP_SERVER_DOWN:
    case LDAP_TIMEOUT:
    case LDAP_CONNECT_ERROR: return PSET_SERVER_DOWN;
    case LDAP_NO_MEMORY: return PSET_SYSTEM_ERR;
    default: return PSET_DIRECTORY_ERR;
  }
}

}  // namespace ks::adminutil

using namespace ks::adminutil;

// Takes ld over in every case, failure included: the argument check unbinds it directly, and later
// failures do so through the destructor of the record. The record is released to the caller only
// at the very end.
psetHandle psetFullCreate(LDAP* ld, const char* dn, const char* cachefile, int usable, int* error) {
  auto fail = [&](int code) -> psetHandle {
    if (error) *error = code;
    return nullptr;
  };
  if (!dn || !*dn) {
    if (ld) ldap_unbind(ld);
    return fail(PSET_ILLEGAL_ARGUMENT);
  }
  auto set = std::make_unique<PsetRecord>();
  set->ld = ld;
  // A session that is given but not usable is still kept, so that it gets unbound with the set.
  set->usable = ld && usable;
  set->dn = dn;
  if (cachefile && *cachefile) set->cachefile = cachefile;
  if (set->usable) {
    // The entry must exist; with a cache file the subtree is read now so that
    // the cache is fresh, else on the first read.
    if (set->cachefile) {
      int rc = Load(set.get());
      if (rc != PSET_OP_OK) return fail(rc);
    } else {
      timeval tv = Timeout();
      LDAPMessage* res = nullptr;
      // "1.1" is the LDAP way to ask for no attributes; only the existence of the entry matters
      // here.
      char* attrs[] = {const_cast<char*>("1.1"), nullptr};
      int rc = ldap_search_ext_s(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr, &tv, 0, &res);
      if (res) ldap_msgfree(res);
      int code = PsetErrorFromLdap(rc);
      if (code == PSET_SERVER_DOWN) {
        return fail(PSET_LOCAL_OPEN_FAIL);  // no directory and no cache
      }
      if (code != PSET_OP_OK) return fail(code);
    }
  } else {
    // Load goes straight to the cache file here, so a missing or unreadable cache shows at
    // creation and not at the first read.
    int rc = Load(set.get());
    if (rc != PSET_OP_OK) return fail(rc);
  }
  if (error) *error = PSET_OP_OK;
  return set.release();
}

// A null binddn switches the rebind procedure off again. The old password is wiped before the
// assignment, which could otherwise leave it in freed memory.
int psetSetLDAPReferalInfo(psetHandle set, const char* binddn, const char* bindpw) {
  if (!set) return PSET_ILLEGAL_ARGUMENT;
  Wipe(set->ref_pw);
  set->ref_dn = binddn ? binddn : "";
  set->ref_pw = bindpw ? bindpw : "";
  set->have_ref = binddn != nullptr;
  if (set->ld) ldap_set_rebind_proc(set->ld, set->have_ref ? Rebind : nullptr, set);
  return PSET_OP_OK;
}

// Gives a malloc'd copy of the first value. An attribute without values counts as not found, and a
// failed copy gives null with PSET_SYSTEM_ERR.
char* psetGetAttrSingleValue(psetHandle set, const char* name, int* error) {
  PsetNode* node;
  std::string attr;
  int rc = Resolve(set, name, &node, &attr);
  if (rc == PSET_OP_OK) {
    auto it = node->attrs.find(ks::base::LowerCopy(attr));
    if (it == node->attrs.end() || it->second.values.empty()) {
      rc = PSET_ATTR_NOT_FOUND;
    } else {
      char* value = CopyText(it->second.values.front());
      if (error) *error = value ? PSET_OP_OK : PSET_SYSTEM_ERR;
      return value;
    }
  }
  if (error) *error = rc;
  return nullptr;
}

char** psetGetChildren(psetHandle set, const char* name, int* error) {
  auto fail = [&](int code) -> char** {
    if (error) *error = code;
    return nullptr;
  };
  std::vector<std::string> parts;
  if (!set || (name && *name && !SplitName(name, &parts))) return fail(PSET_ILLEGAL_ARGUMENT);
  int rc = Load(set);
  if (rc != PSET_OP_OK) return fail(rc);
  PsetNode* node = Walk(set->root.get(), parts, parts.size());
  if (!node) return fail(PSET_ENTRY_NOT_EXIST);
  // calloc zeroes the extra slot, which ends the list; an entry without children gives an empty
  // list, not null.
  auto** list = static_cast<char**>(std::calloc(node->children.size() + 1, sizeof(char*)));
  if (!list) return fail(PSET_SYSTEM_ERR);
  // Full dotted names, so that "<child>.attribute" reads the child's attribute.
  std::string prefix = name && *name ? std::string(name) + "." : std::string();
  std::size_t i = 0;
  for (const auto& [key, child] : node->children) {
    char* full = CopyText(prefix + child->name);
    if (!full) {
      for (std::size_t j = 0; j < i; ++j) std::free(list[j]);
      std::free(list);
      return fail(PSET_SYSTEM_ERR);
    }
    list[i++] = full;
  }
  if (error) *error = PSET_OP_OK;
  return list;
}

// Looks only at whether a value came back, so a bad name, a missing entry or a failed load gives 1
// as well.
int psetCheckAttribute(psetHandle set, const char* name) {
  int err = 0;
  char* v = psetGetAttrSingleValue(set, name, &err);
  if (!v) return 1;
  std::free(v);
  return 0;
}

int psetSetSingleValueAttr(psetHandle set, const char* name, const char* value) {
  if (!set || !name || !value) return PSET_ILLEGAL_ARGUMENT;
  return Change(set, LDAP_MOD_REPLACE, {{name, {value}}});
}

int psetAddSingleValueAttribute(psetHandle set, const char* name, const char* value) {
  if (!set || !name || !value) return PSET_ILLEGAL_ARGUMENT;
  return Change(set, LDAP_MOD_ADD, {{name, {value}}});
}

// The list ends at its first null slot. An attribute with an empty value list is refused by
// Change, and an empty list succeeds without reaching the directory.
int psetSetAttrList(psetHandle set, AttributeList list) {
  if (!set || !list) return PSET_ILLEGAL_ARGUMENT;
  std::vector<std::pair<std::string, std::vector<std::string>>> items;
  for (AttributeList p = list; *p; ++p) {
    if (!(*p)->attrName || !(*p)->attrVal) return PSET_ILLEGAL_ARGUMENT;
    std::vector<std::string> values;
    for (char** v = (*p)->attrVal; *v; ++v) values.emplace_back(*v);
    items.emplace_back((*p)->attrName, std::move(values));
  }
  if (items.empty()) return PSET_OP_OK;
  return Change(set, LDAP_MOD_REPLACE, items);
}

int psetAddAttribute(psetHandle set, const char* name, char** values) {
  if (!set || !name || !values || !*values) return PSET_ILLEGAL_ARGUMENT;
  std::vector<std::string> v;
  for (char** p = values; *p; ++p) v.emplace_back(*p);
  return Change(set, LDAP_MOD_ADD, {{name, std::move(v)}});
}

// The texts are constants that the caller must not free.
const char* psetErrorString(int code, const char*) {
  switch (code) {
    case PSET_OP_OK: return "Operation succeeded";
    case PSET_SYSTEM_ERR: return "System error (out of memory or an unexpected failure)";
    case PSET_LOCAL_OPEN_FAIL: return "The directory cannot be used and the local cache file cannot be read";
    case PSET_DIRECTORY_ERR: return "The directory refused the operation";
    case PSET_ILLEGAL_ARGUMENT: return "Missing or malformed argument";
    case PSET_ATTR_NOT_FOUND: return "No such attribute";
    case PSET_NO_DIRECTORY: return "No directory connection: changes cannot be made";
    case PSET_ATTR_EXISTS: return "The attribute or value already exists";
    case PSET_ACCESS_FAIL: return "Invalid credentials or insufficient access rights";
    case PSET_SERVER_DOWN: return "The directory cannot be reached";
    case PSET_ENTRY_NOT_EXIST: return "No such entry";
    case PSET_SSL_NOT_AVAILABLE: return "LDAP over SSL is not available";
    default: return "Unknown error";
  }
}

void psetDelete(psetHandle set) { delete set; }

namespace {

// The DNs of a search; null on failure.
char** SearchDns(PsetRecord* set, const char* base, int scope, const char* filter) {
  // These searches have no cache to fall back on, so a set that lost its directory gets null.
  if (!set || !set->ld || !set->usable || !base) return nullptr;
  timeval tv = Timeout();
  LDAPMessage* res = nullptr;
  char* attrs[] = {const_cast<char*>("1.1"), nullptr};
  int rc = ldap_search_ext_s(set->ld, base, scope, filter, attrs, 0, nullptr, nullptr, &tv, 0, &res);
  if (rc != LDAP_SUCCESS) {
    if (res) ldap_msgfree(res);
    return nullptr;
  }
  int n = ldap_count_entries(set->ld, res);
  // One slot more than the entry count, zeroed, ends the list. No match gives an empty list, while
  // a failed allocation skips the loop and gives null.
  auto** list = static_cast<char**>(std::calloc(static_cast<std::size_t>(n > 0 ? n : 0) + 1, sizeof(char*)));
  int i = 0;
  for (LDAPMessage* e = ldap_first_entry(set->ld, res); list && e && i < n; e = ldap_next_entry(set->ld, e)) {
    char* dn = ldap_get_dn(set->ld, e);
    if (!dn) continue;
    list[i++] = CopyText(dn);
    ldap_memfree(dn);
  }
  ldap_msgfree(res);
  return list;
}

}  // namespace

// parent is used as the search base as it stands and need not lie below the set's own entry.
char** retrieveSIEs(psetHandle set, const char* parent) {
  return SearchDns(set, parent, LDAP_SCOPE_SUBTREE, "(objectClass=kestraneServer)");
}

// Finds the entries right below parent, then runs two more searches for each: one for its id and
// one for the instances below it. If an instance search or an allocation fails, the whole list is
// dropped, so a caller does not get a partial one.
AttributeList retrieveISIEs(psetHandle set, const char* parent) {
  char** isies = SearchDns(set, parent, LDAP_SCOPE_ONELEVEL, "(objectClass=ksApplication)");
  if (!isies) return nullptr;
  int n = 0;
  while (isies[n]) ++n;
  AttributeList list = createAttributeList(n);
  bool ok = list != nullptr;
  for (int i = 0; ok && i < n; ++i) {
    // The server id: ksServerID of the entry, else the value of its RDN.
    std::string id;
    timeval tv = Timeout();
    LDAPMessage* res = nullptr;
    char* attrs[] = {const_cast<char*>("ksServerID"), nullptr};
    if (ldap_search_ext_s(set->ld, isies[i], LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr,
                          &tv, 0, &res) == LDAP_SUCCESS) {
      LDAPMessage* e = ldap_first_entry(set->ld, res);
      char** v = e ? ldap_get_values(set->ld, e, "ksServerID") : nullptr;
      if (v && v[0]) id = v[0];
      if (v) ldap_value_free(v);
    }
    if (res) ldap_msgfree(res);
    // A failed or empty lookup of the id is not an error; the first RDN stands in, so
    // "cn=web1,o=x" gives "web1".
    if (id.empty()) {
      std::vector<std::string> rdns;
      if (SplitDn(isies[i], &rdns) && !rdns.empty()) id = RdnValue(rdns[0]);
    }
    char** sies = SearchDns(set, isies[i], LDAP_SCOPE_SUBTREE, "(objectClass=kestraneServer)");
    if (!sies || addSingleValueAttribute(list, i, id.c_str(), isies[i]) != 0) {
      FreeStringList(sies);
      ok = false;
      break;
    }
    // The values: the installed-server entry, then its instances.
    int m = 0;
    while (sies[m]) ++m;
    // Room for the entry's DN, m instance DNs and the closing null: m=2 takes 4 slots. If realloc
    // fails, the old block still belongs to the list and goes with it.
    auto** vals = static_cast<char**>(std::realloc(list[i]->attrVal, (static_cast<std::size_t>(m) + 2) * sizeof(char*)));
    if (!vals) {
      FreeStringList(sies);
      ok = false;
      break;
    }
    for (int k = 0; k < m; ++k) vals[k + 1] = sies[k];
    vals[m + 1] = nullptr;
    list[i]->attrVal = vals;
    // The strings now belong to the list, so only the array that held them is freed.
    std::free(sies);
  }
  FreeStringList(isies);
  if (!ok) {
    deleteAttributeList(list);
    return nullptr;
  }
  return list;
}

// Hands ld to info and unbinds the session held before, unless it is the same one. release_ld lets
// code that sees only a void pointer unbind it later. With a null info, ld stays with the caller.
void admldapSetLDAPHndl(AdmldapInfo* info, LDAP* ld) {
  if (!info) return;
  if (info->ld && info->ld != ld) ldap_unbind(static_cast<LDAP*>(info->ld));
  info->ld = ld;
  info->release_ld = [](void* p) { ldap_unbind(static_cast<LDAP*>(p)); };
}

// The session stays owned by info, so the caller must not unbind it.
LDAP* admldapGetLDAPHndl(AdmldapInfo* info) { return info ? static_cast<LDAP*>(info->ld) : nullptr; }
