/*
 * Keeps access control lists and judges requests against them. A process-wide registry, guarded by
 * one reader-writer lock, holds the authentication methods, database types, databases and
 * attribute getters that the register functions and the database map put there. ACL rules are
 * checked and copied when a list is defined. acl_check_request builds property lists for the
 * client and the request, has eval_rights walk the ACLs, and turns the result into go-ahead, 401,
 * 403 or 500. Rules naming users or groups go through ACL_GetAttribute, whose getters leave their
 * findings on the subject, so the method and database such a rule uses must be registered before
 * it is evaluated.
 */
#include "platform/servercore/acl.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/dbconf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/shexp.h"

// Must stay equal to the index at which the Registry constructor enters "ldap": type handles are
// positions in dbtypes.
ACLDbType_t ACL_DbTypeLdap = 0;

// Ends with null, which the loops over it rely on. ACL_ListDefine accepts only these names as
// rights, so a new right has to be added here first.
const char* http_generic[] = {"http_get",     "http_head",   "http_post",   "http_put",
                              "http_delete",  "http_index",  "http_options", nullptr};

namespace {

// One message of an error list, allocated in a single block with its text running past the end of
// the struct; text must therefore stay the last member.
struct ErrNode {
  ErrNode* next;
  char text[1];
};

// A getter answers for one attribute. Its method and dbtype limit the rules it serves, with the
// ANY values matching all of them.
struct Getter {
  std::string attr;
  ACLAttrGetterFn_t fn;
  ACLMethod_t method;
  ACLDbType_t dbtype;
  void* arg;
};

struct Database {
  std::string name;
  std::string url;
  ACLDbType_t type;
  PList_t plist;
  // What the type's parse function made of the URL, or the property list itself when the type has
  // no parser.
  void* parsed;
};

// Methods and database types are only ever added, never removed, so a handle once given out stays
// valid. The order of getters is the order in which they are asked.
struct Registry {
  ks::base::SharedMutex lock;
  std::vector<std::string> methods GUARDED_BY(lock);                          // handle = index
  std::vector<std::pair<std::string, DbParseFn_t>> dbtypes GUARDED_BY(lock);  // handle = index
  std::vector<std::unique_ptr<Database>> databases GUARDED_BY(lock);
  std::vector<std::string> modules GUARDED_BY(lock);
  std::vector<Getter> getters GUARDED_BY(lock);
  ACLMethod_t default_method GUARDED_BY(lock) = ACL_METHOD_INVALID;
  std::string default_db GUARDED_BY(lock);
  const char* default_db_text GUARDED_BY(lock) = nullptr;  // default_db, kept for the process
  ACLDbType_t default_dbtype GUARDED_BY(lock) = ACL_DBTYPE_INVALID;
  // Texts and lists of databases read from the map; kept for the process.
  std::vector<std::unique_ptr<std::string>> texts GUARDED_BY(lock);
  std::vector<PList_t> plists GUARDED_BY(lock);

  Registry() { dbtypes.emplace_back("ldap", nullptr); }
};

// Created at first use and never deleted, so registration works from static initialisers and
// lookups still work while the process exits.
Registry& reg() {
  static Registry* r = new Registry;
  return *r;
}

// Compares names exactly, case included, unlike find_db. The result doubles as the handle, and -1
// means not found.
template <typename T>
int find_index(const std::vector<T>& v, const char* name, const std::string& (*key)(const T&)) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (key(v[i]) == name) return static_cast<int>(i);
  }
  return -1;
}

const std::string& method_key(const std::string& s) { return s; }
const std::string& dbtype_key(const std::pair<std::string, DbParseFn_t>& p) { return p.first; }

// Database names match without regard to case. The pointer may be used only while the caller holds
// the lock, since another thread may register the same name again and overwrite the fields.
Database* find_db(Registry& r, const char* name) REQUIRES_SHARED(r.lock) {
  for (auto& db : r.databases) {
    if (strcasecmp(db->name.c_str(), name) == 0) return db.get();
  }
  return nullptr;
}

// Stores a copy that is never freed, so the returned pointer may be used after the lock is
// released. Each string sits in its own allocation because growth of the vector would otherwise
// move short strings and break earlier pointers.
const char* keep(Registry& r, const std::string& s) REQUIRES(r.lock) {
  r.texts.push_back(std::make_unique<std::string>(s));
  return r.texts.back()->c_str();
}

// Reads a number stored in the property's pointer value itself, as AuthInfo writes it; the value
// must not be dereferenced. A missing list or property gives dflt.
intptr_t authinfo_int(PList_t auth_info, const char* name, intptr_t dflt) {
  void* v = nullptr;
  if (!auth_info || PListFindValue(auth_info, name, &v, nullptr) < 0) return dflt;
  return reinterpret_cast<intptr_t>(v);
}

}  // namespace

namespace {

// A rule as kept by its ACL: texts copied, empty meaning "not given".
struct Rule {
  // A rule denies unless it is told to allow.
  bool allow = false;
  std::vector<std::string> rights;  // empty: every right
  std::string users, group, ip;
  std::string method = "basic";
  std::string dbname;
  std::string prompt = "unspecified";
  // When false, the rule is decided by the client's address alone and nobody is asked to log in.
  bool needs_user() const { return !users.empty() || !group.empty(); }
};

std::string text_or(const char* s, const char* dflt) { return s && *s ? s : dflt; }

// The rule must name every right asked for. With rights http_get and http_head it covers a request
// for http_get, but not one for http_get together with http_put.
bool covers(const Rule& rule, const char** rights) {
  if (rule.rights.empty()) return true;
  for (const char** r = rights; *r; ++r) {
    if (std::find(rule.rights.begin(), rule.rights.end(), *r) == rule.rights.end()) return false;
  }
  return true;
}

}  // namespace

// The order of rules matters: evaluation stops at the first one that applies, and messages count
// them from 1.
struct ACLHandle {
  std::string name;
  std::vector<Rule> rules;
};

// acls holds the evaluation order and includes ACLs appended from elsewhere, which the list does
// not own. Those in owned are reached through the same raw pointers, which stay valid when the
// vectors grow.
struct ACLListHandle {
  std::vector<ACLHandle_t*> acls;
  std::vector<std::unique_ptr<ACLHandle_t>> owned;  // ACLs defined in this list
};

// Borrows all three pointers; whoever sets them keeps them alive during the evaluation and frees
// them afterwards.
struct ACLEvalHandle {
  ACLListHandle_t* list = nullptr;
  PList_t subject = nullptr;
  PList_t resource = nullptr;
};

// Adds a formatted message, cut to 1023 characters. A null errp is allowed, so callers that do not
// want messages can pass null.
void kserr_add(KSErr_s* errp, const char* fmt, ...) {
  if (!errp || !fmt) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  size_t n = std::strlen(text);
  // sizeof(ErrNode) already counts one byte of text, which leaves room for the terminator: a
  // message of 5 characters needs 5 more bytes, and 6 are copied.
  auto* node = static_cast<ErrNode*>(std::malloc(sizeof(ErrNode) + n));
  if (!node) return;
  std::memcpy(node->text, text, n + 1);
  // Newest first.
  node->next = static_cast<ErrNode*>(errp->first);
  errp->first = node;
  // Nodes go in at the front, so last is set by the first message and then stays on the oldest
  // one.
  if (!errp->last) errp->last = node;
}

// Frees the messages but not the KSErr_s itself, which is left empty and can be used again.
void kserrDispose(KSErr_s* errp) {
  if (!errp) return;
  auto* node = static_cast<ErrNode*>(errp->first);
  while (node) {
    ErrNode* next = node->next;
    std::free(node);
    node = next;
  }
  errp->first = errp->last = nullptr;
}

// Joins at most depth messages, newest first, with "; " between them. maxlen counts the
// terminator, so a buffer of 10 receives up to 9 characters. Returns the length written, and
// leaves an empty string when there is no error list.
int aclErrorFmt(KSErr_s* errp, char* buf, int maxlen, int depth) {
  if (!buf || maxlen <= 0) return 0;
  buf[0] = '\0';
  if (!errp) return 0;
  std::string out;
  int i = 0;
  for (auto* node = static_cast<ErrNode*>(errp->first); node && i < depth; node = node->next, ++i) {
    if (!out.empty()) out += "; ";
    out += node->text;
  }
  size_t n = std::min(out.size(), static_cast<size_t>(maxlen - 1));
  std::memcpy(buf, out.data(), n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

// The start-up hooks have nothing to do, because reg() builds the registry on demand.
int ACL_Init() { return 0; }
int ACL_InitFrame() { return 0; }
int ACL_InitPostTessel() { return 0; }
int ACL_InitFramePostTessel() { return 0; }
int ACL_LateInitPostTessel() { return 0; }

// Registering a name again is not an error: it returns the handle given the first time.
int ACL_MethodRegister(KSErr_s* errp, const char* name, ACLMethod_t* t) {
  if (!name || !*name) {
    kserr_add(errp, "method name is missing");
    return -1;
  }
  Registry& r = reg();
  ks::base::WriterLock g(r.lock);
  int i = find_index(r.methods, name, method_key);
  if (i < 0) {
    r.methods.emplace_back(name);
    i = static_cast<int>(r.methods.size()) - 1;
  }
  if (t) *t = i;
  return 0;
}

int ACL_MethodFind(KSErr_s*, const char* name, ACLMethod_t* t) {
  if (!name) return -1;
  Registry& r = reg();
  ks::base::ReaderLock g(r.lock);
  int i = find_index(r.methods, name, method_key);
  if (i < 0) return -1;
  if (t) *t = i;
  return 0;
}

int ACL_MethodSetDefault(KSErr_s* errp, ACLMethod_t t) {
  Registry& r = reg();
  ks::base::WriterLock g(r.lock);
  // Handles are indexes, so this range check is also the test for a registered method; it refuses
  // ACL_METHOD_INVALID if that is negative.
  if (t < 0 || t >= static_cast<int>(r.methods.size())) {
    kserr_add(errp, "method %d is not registered", t);
    return -1;
  }
  r.default_method = t;
  return 0;
}

ACLMethod_t ACL_MethodGetDefault(KSErr_s*) {
  Registry& r = reg();
  ks::base::ReaderLock g(r.lock);
  return r.default_method;
}

int ACL_DbTypeRegister(KSErr_s* errp, const char* name, DbParseFn_t parse, ACLDbType_t* t) {
  if (!name || !*name) {
    kserr_add(errp, "database type name is missing");
    return -1;
  }
  Registry& r = reg();
  ks::base::WriterLock g(r.lock);
  int i = find_index(r.dbtypes, name, dbtype_key);
  if (i < 0) {
    r.dbtypes.emplace_back(name, parse);
    i = static_cast<int>(r.dbtypes.size()) - 1;
  } else if (parse) {
    // A later registration can supply the parser for a type entered without one, as "ldap" is at
    // start. Passing null keeps the parser already there.
    r.dbtypes[static_cast<size_t>(i)].second = parse;
  }
  if (t) *t = i;
  return 0;
}

int ACL_DbTypeFind(KSErr_s*, const char* name, ACLDbType_t* t) {
  if (!name) return -1;
  Registry& r = reg();
  ks::base::ReaderLock g(r.lock);
  int i = find_index(r.dbtypes, name, dbtype_key);
  if (i < 0) return -1;
  if (t) *t = i;
  return 0;
}

ACLDbType_t ACL_DbTypeGetDefault(KSErr_s*) {
  Registry& r = reg();
  ks::base::ReaderLock g(r.lock);
  return r.default_dbtype;
}

// Enters a database or, if the name is known in any case, replaces its data. The plist is kept by
// pointer, not copied, so it must live as long as the registration.
int ACL_DatabaseRegister(KSErr_s* errp, ACLDbType_t t, const char* dbname, const char* url,
                         PList_t plist) {
  if (!dbname || !*dbname || !url) {
    kserr_add(errp, "database name or URL is missing");
    return -1;
  }
  Registry& r = reg();
  DbParseFn_t parse = nullptr;
  {
    // The lock is held only to fetch the parser and is released before the parser runs, so the
    // parser may itself use the registry. The type cannot vanish in between, as types are never
    // removed.
    ks::base::ReaderLock g(r.lock);
    if (t < 0 || t >= static_cast<int>(r.dbtypes.size())) {
      kserr_add(errp, "database type %d is not registered", t);
      return -1;
    }
    parse = r.dbtypes[static_cast<size_t>(t)].second;
  }
  // Stands as the result for a type without a parser; ACL_DatabaseFind then hands out the plist.
  void* parsed = plist;
  if (parse && parse(errp, t, dbname, url, plist, &parsed) != 0) {
    kserr_add(errp, "database %s (%s) could not be parsed", dbname, url);
    return -1;
  }
  ks::base::WriterLock g(r.lock);
  Database* db = find_db(r, dbname);
  if (!db) {
    r.databases.push_back(std::make_unique<Database>());
    db = r.databases.back().get();
  }
  db->name = dbname;
  db->url = url;
  db->type = t;
  db->plist = plist;
  db->parsed = parsed;
  return 0;
}

// On success *db receives the parsed form, not the Database record, which stays private to the
// registry.
int ACL_DatabaseFind(KSErr_s*, const char* dbname, ACLDbType_t* t, void** db) {
  if (!dbname) return -1;
  Registry& r = reg();
  ks::base::ReaderLock g(r.lock);
  Database* d = find_db(r, dbname);
  if (!d) return -1;
  if (t) *t = d->type;
  if (db) *db = d->parsed;
  return 0;
}

int ACL_DatabaseSetDefault(KSErr_s* errp, const char* dbname) {
  if (!dbname) return -1;
  Registry& r = reg();
  ks::base::WriterLock g(r.lock);
  Database* d = find_db(r, dbname);
  if (!d) {
    kserr_add(errp, "database %s is not registered", dbname);
    return -1;
  }
  r.default_db = d->name;
  // ACL_DatabaseGetDefault returns this pointer to callers that hold no lock, so it must not point
  // into a string that a later call could change.
  r.default_db_text = keep(r, d->name);
  r.default_dbtype = d->type;
  return 0;
}

const char* ACL_DatabaseGetDefault(KSErr_s*) {
  Registry& r = reg();
  ks::base::ReaderLock g(r.lock);
  // A text kept when the default was set: readers share the lock, so
  // nothing may be added to the registry here.
  return r.default_db_text;
}

int ACL_ModuleRegister(KSErr_s* errp, const char* module, ACLModuleInitFunc init) {
  if (!module || !*module || !init) {
    kserr_add(errp, "module name or initialiser is missing");
    return -1;
  }
  // Runs before the lock is taken, because an initialiser may call the register functions above
  // and they take the same lock. A module that fails is not recorded.
  if (init(errp) != 0) {
    kserr_add(errp, "module %s failed to initialise", module);
    return -1;
  }
  Registry& r = reg();
  ks::base::WriterLock g(r.lock);
  r.modules.emplace_back(module);
  return 0;
}

int ACL_AttrGetterRegister(KSErr_s* errp, const char* attr, ACLAttrGetterFn_t fn, ACLMethod_t m,
                           ACLDbType_t d, int position, void* arg) {
  if (!attr || !*attr || !fn) {
    kserr_add(errp, "attribute or getter is missing");
    return -1;
  }
  // Valid positions run from ACL_REPLACE_MATCHING up to 0; anything else is refused here, before
  // the registry is touched.
  if (position > 0 || position < ACL_REPLACE_MATCHING) {
    kserr_add(errp, "getter position %d is not valid", position);
    return -1;
  }
  Registry& r = reg();
  ks::base::WriterLock g(r.lock);
  Getter getter{attr, fn, m, d, arg};
  auto same_attr = [&](const Getter& x) { return x.attr == attr; };
  // Compares method and database type exactly: a getter registered for ACL_METHOD_ANY is replaced
  // only by another one for ACL_METHOD_ANY.
  auto matching = [&](const Getter& x) { return same_attr(x) && x.method == m && x.dbtype == d; };
  switch (position) {
    case ACL_AT_FRONT:
      r.getters.insert(r.getters.begin(), getter);
      break;
    case ACL_AT_END:
      r.getters.push_back(getter);
      break;
    case ACL_REPLACE_ALL:
      // The new getter goes to the end of the chain and does not take over the place of those it
      // replaces.
      std::erase_if(r.getters, same_attr);
      r.getters.push_back(getter);
      break;
    case ACL_REPLACE_MATCHING:
      std::erase_if(r.getters, matching);
      r.getters.push_back(getter);
      break;
  }
  return 0;
}

// Registers the databases of the map in file order and stops at the first bad one; those
// registered before it stay.
int ACL_ReadDbMapFile(KSErr_s* errp, const char* path, int) {
  DBConfInfo_t* info = nullptr;
  int rv = dbconf_read_config_file(path, &info);
  if (rv != DBCONF_SUCCESS) {
    kserr_add(errp, "error %d reading the database map %s", rv, path ? path : "(none)");
    return -1;
  }
  int result = 0;
  bool have_default = false;
  for (DBConfDBInfo_t* db = info->firstdb; db; db = db->next) {
    std::string url = db->url;
    size_t colon = url.find("://");
    std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ACLDbType_t t;
    // Both schemes share one type; ACL_NeedLDAPOverSSL later tells them apart by the URL.
    if (scheme == "ldap" || scheme == "ldaps") {
      t = ACL_DbTypeLdap;
    } else if (scheme.empty() || ACL_DbTypeFind(errp, scheme.c_str(), &t) != 0) {
      kserr_add(errp, "database %s: the URL %s names no known database type", db->dbname, db->url);
      result = -1;
      break;
    }
    Registry& r = reg();
    PList_t plist = PListCreate(nullptr, 0, 0, 0);
    {
      // The texts are copied with keep because info is released at the end, while the property
      // list stays in use. The block ends before ACL_DatabaseRegister, which takes the lock
      // itself.
      ks::base::WriterLock g(r.lock);
      r.plists.push_back(plist);
      PListInitProp(plist, 0, "url", keep(r, db->url), nullptr);
      for (DBPropVal_t* pv = db->firstprop; pv; pv = pv->next) {
        PListInitProp(plist, 0, keep(r, pv->prop), keep(r, pv->val), nullptr);
      }
    }
    if (ACL_DatabaseRegister(errp, t, db->dbname, db->url, plist) != 0) {
      result = -1;
      break;
    }
    // Only a database named "default", in any case, becomes the default; rules that name no
    // database are judged against it.
    if (strcasecmp(db->dbname, "default") == 0) {
      have_default = ACL_DatabaseSetDefault(errp, db->dbname) == 0;
    }
  }
  dbconf_free_confinfo(info);
  (void)have_default;
  return result;
}

int ACL_NeedLDAPOverSSL() {
  Registry& r = reg();
  ks::base::ReaderLock g(r.lock);
  for (auto& db : r.databases) {
    if (strncasecmp(db->url.c_str(), "ldaps://", 8) == 0) return 1;
  }
  return 0;
}

ACLListHandle_t* ACL_ListNew(KSErr_s*) { return new ACLListHandle; }

// The list does not take ownership: the ACL must outlive it, and is not freed by ACL_ListDestroy.
int ACL_ListAppend(KSErr_s* errp, ACLListHandle_t* list, ACLHandle_t* acl, int) {
  if (!list || !acl) {
    kserr_add(errp, "no list or no ACL to append");
    return -1;
  }
  list->acls.push_back(acl);
  return 0;
}

int ACL_ListDefine(KSErr_s* errp, ACLListHandle_t* list, const char* name, const ACLRule* rules,
                   int count) {
  if (!list || !name || !*name || count < 0 || (count > 0 && !rules)) {
    kserr_add(errp, "ACL definition needs a list, a name and its rules");
    return -1;
  }
  // Also finds appended ACLs. Names differing only in case count as the same, so a lookup that
  // ignores case has one answer among defined ACLs.
  if (ACL_ListFind(nullptr, list, name, ACL_FIND_CASE_INSENSITIVE)) {
    kserr_add(errp, "ACL %s is already defined", name);
    return -1;
  }
  // Built aside and attached only after all its rules have passed, so a failed definition leaves
  // the list as it was.
  auto acl = std::make_unique<ACLHandle_t>();
  acl->name = name;
  for (int i = 0; i < count; ++i) {
    const ACLRule& in = rules[i];
    Rule rule;
    rule.allow = in.allow != 0;
    std::string rights = text_or(in.rights, "*");
    // "*" or no rights at all leaves rule.rights empty, which covers() takes as every right.
    if (rights != "*") {
      size_t start = 0;
      // For "http_get, http_head" the first comma is at 8, giving "http_get"; the search resumes
      // at 9 and blanks are trimmed from " http_head". A trailing comma yields an empty right,
      // which is refused as unknown.
      while (start <= rights.size()) {
        size_t comma = rights.find(',', start);
        std::string right = rights.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        right.erase(0, right.find_first_not_of(" \t"));
        right.erase(right.find_last_not_of(" \t") + 1);
        bool known = false;
        for (const char** g = http_generic; *g; ++g) known = known || right == *g;
        if (!known) {
          kserr_add(errp, "ACL %s rule %d: unknown right \"%s\"", name, i + 1, right.c_str());
          return -1;
        }
        rule.rights.push_back(right);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    rule.users = text_or(in.users, "");
    rule.group = text_or(in.group, "");
    rule.ip = text_or(in.ip, "");
    rule.method = text_or(in.method, "basic");
    if (strcasecmp(rule.method.c_str(), "basic") != 0 && strcasecmp(rule.method.c_str(), "ssl") != 0) {
      kserr_add(errp, "ACL %s rule %d: unknown authentication method \"%s\"", name, i + 1, rule.method.c_str());
      return -1;
    }
    // ACL_MethodFind compares exactly, so the name is stored in lower case whatever the rule's
    // spelling.
    for (char& c : rule.method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rule.dbname = text_or(in.dbname, "");
    rule.prompt = text_or(in.prompt, "unspecified");
    // Users and addresses are matched as shell expressions at evaluation, so a malformed one is
    // refused now. The group is handed to a getter as plain text and needs no such check.
    for (const std::string* expr : {&rule.users, &rule.ip}) {
      if (!expr->empty() && shexp_valid(expr->c_str()) != 0) {
        kserr_add(errp, "ACL %s rule %d: \"%s\" is not a valid expression", name, i + 1, expr->c_str());
        return -1;
      }
    }
    acl->rules.push_back(std::move(rule));
  }
  // The raw pointer has to be taken before the move on the next line empties acl.
  list->acls.push_back(acl.get());
  list->owned.push_back(std::move(acl));
  return 0;
}

int ACL_ListCount(ACLListHandle_t* list) { return list ? static_cast<int>(list->acls.size()) : 0; }

// Returns the first match in evaluation order. The ACL still belongs to its owner.
ACLHandle_t* ACL_ListFind(KSErr_s*, ACLListHandle_t* list, const char* name, int flags) {
  if (!list || !name) return nullptr;
  for (ACLHandle_t* acl : list->acls) {
    bool same = (flags & ACL_FIND_CASE_INSENSITIVE) ? strcasecmp(acl->name.c_str(), name) == 0 : acl->name == name;
    if (same) return acl;
  }
  return nullptr;
}

int ACL_ListPostParseForAuth(KSErr_s*, ACLListHandle_t*) { return 0; }

// Frees the ACLs defined in this list and leaves appended ones alone. A null list is harmless.
void ACL_ListDestroy(KSErr_s*, ACLListHandle_t* list) {
  if (list == reinterpret_cast<ACLListHandle_t*>(intptr_t{-1})) return;  // the fast path's "no ACL" mark
  delete list;
}

ACLEvalHandle_t* ACL_EvalNew(KSErr_s*, pool_handle_t*) { return new ACLEvalHandle; }

int ACL_EvalSetACL(KSErr_s* errp, ACLEvalHandle_t* eval, ACLListHandle_t* list) {
  if (!eval) {
    kserr_add(errp, "no evaluation");
    return -1;
  }
  eval->list = list;
  return 0;
}

int ACL_EvalSetSubject(KSErr_s*, ACLEvalHandle_t* eval, PList_t subject) {
  if (!eval) return -1;
  eval->subject = subject;
  return 0;
}

int ACL_EvalSetResource(KSErr_s*, ACLEvalHandle_t* eval, PList_t resource) {
  if (!eval) return -1;
  eval->resource = resource;
  return 0;
}

namespace {

// The authentication information of a rule: a list the getters read.
struct AuthInfo {
  PList_t plist = nullptr;
  // Looks up the rule's method and database at each evaluation, so changes to the registry or the
  // default database take effect at once. A failed lookup is noted in problem rather than reported
  // here.
  explicit AuthInfo(const Rule& rule) {
    plist = PListCreate(nullptr, 44, 0, 0);
    ACLMethod_t method = ACL_METHOD_ANY;
    if (ACL_MethodFind(nullptr, rule.method.c_str(), &method) != 0) {
      problem = "the authentication method " + rule.method + " is not registered";
    }
    dbname = rule.dbname.empty() ? text_or(ACL_DatabaseGetDefault(nullptr), "") : rule.dbname;
    ACLDbType_t dbtype = ACL_DBTYPE_ANY;
    if (dbname.empty()) {
      problem = "no database to authenticate users against: no default database is set";
    } else if (ACL_DatabaseFind(nullptr, dbname.c_str(), &dbtype, nullptr) != 0) {
      problem = "the database " + dbname + " is not registered";
    }
    PListInitProp(plist, 31, "realm", rule.prompt.c_str(), nullptr);
    // Method and type travel as numbers inside the pointer value, which is how authinfo_int reads
    // them back.
    PListInitProp(plist, 0, "method", reinterpret_cast<void*>(static_cast<intptr_t>(method)), nullptr);
    PListInitProp(plist, 0, "dbtype", reinterpret_cast<void*>(static_cast<intptr_t>(dbtype)), nullptr);
    PListInitProp(plist, 0, "dbname", dbname.c_str(), nullptr);
    if (!rule.group.empty()) PListInitProp(plist, 0, "group", rule.group.c_str(), nullptr);
  }
  ~AuthInfo() { PListDestroy(plist); }
  // The destructor destroys plist, so a copy would destroy it twice.
  AuthInfo(const AuthInfo&) = delete;
  AuthInfo& operator=(const AuthInfo&) = delete;
  // A member rather than a local, so that the text given to plist lives as long as the list.
  std::string dbname;
  std::string problem;  // why the rule cannot be judged; empty when it can
};

// kFails only moves evaluation on to the next rule; kAuth and kError end it, since a later rule
// must not decide while this one is open.
enum class Outcome { kHolds, kFails, kAuth, kError };

Outcome from_getter(int rv) {
  switch (rv) {
    case ACL_ATTR_FOUND: return Outcome::kHolds;
    case ACL_ATTR_NEED_MORE: return Outcome::kAuth;
    case ACL_ATTR_FALSE: return Outcome::kFails;
    // Any unexpected code counts as an error, which eval_rights turns into a denial.
    default: return Outcome::kError;
  }
}

// Whether the rule's conditions hold for the subject.
Outcome conditions(KSErr_s* errp, const Rule& rule, ACLEvalHandle_t* eval) {
  // The address comes first: a client outside the rule's addresses is never asked for a password
  // because of it. An unknown address fails the condition.
  if (!rule.ip.empty()) {
    void* ip = nullptr;
    if (!eval->subject || PListFindValue(eval->subject, "ip", &ip, nullptr) < 0) {
      PListGetValue(eval->subject, 23, &ip, nullptr);
    }
    if (!ip || shexp_cmp(static_cast<const char*>(ip), rule.ip.c_str()) != SHEXP_MATCH) return Outcome::kFails;
  }
  if (!rule.needs_user()) return Outcome::kHolds;
  AuthInfo auth(rule);
  if (!auth.problem.empty()) {
    kserr_add(errp, "%s", auth.problem.c_str());
    return Outcome::kError;
  }
  void* user = nullptr;
  // Without usable credentials a getter may answer ACL_ATTR_NEED_MORE, which ends up as a request
  // to log in.
  Outcome o = from_getter(ACL_GetAttribute(errp, "user", &user, eval->subject, eval->resource, auth.plist, nullptr));
  if (o != Outcome::kHolds) return o;
  // A getter may report success with a null value; that is not a user any rule can match.
  if (!user) return Outcome::kFails;
  if (!rule.users.empty() && shexp_cmp(static_cast<const char*>(user), rule.users.c_str()) != SHEXP_MATCH) {
    return Outcome::kFails;
  }
  if (!rule.group.empty()) {
    // The answer of another group must not stand for this one.
    PListDeleteProp(eval->subject, 0, "user-ismember");
    void* group = nullptr;
    o = from_getter(ACL_GetAttribute(errp, "user-ismember", &group, eval->subject, eval->resource, auth.plist, nullptr));
    // Removed again on every outcome, so that the membership answer does not outlive this rule on
    // the subject.
    PListDeleteProp(eval->subject, 0, "user-ismember");
    if (o != Outcome::kHolds) return o;
  }
  return Outcome::kHolds;
}

// The evaluation; *failed tells a getter failure from a denial.
int eval_rights(KSErr_s* errp, ACLEvalHandle_t* eval, const char** rights, const char** acl_tag,
                int* expr_num, bool* failed) {
  *failed = false;
  if (acl_tag) *acl_tag = nullptr;
  if (expr_num) *expr_num = 0;
  // No list, or one without ACLs, means no restriction. This differs from an ACL without rules,
  // which denies.
  if (!eval || !eval->list || eval->list->acls.empty()) return ACL_RES_ALLOW;
  static const char* kGet[] = {"http_get", nullptr};
  if (!rights || !*rights) rights = kGet;
  if (!eval->subject) {
    kserr_add(errp, "ACL evaluation without a subject");
    *failed = true;
    return ACL_RES_DENY;
  }
  // All ACLs must allow: one that allows only passes the request on to the next, while the first
  // that does not ends the evaluation.
  for (ACLHandle_t* acl : eval->list->acls) {
    // Stands when no rule applies, so an ACL denies by default; it is then reported with rule
    // number 0.
    int decision = ACL_RES_DENY;
    int number = 0;
    for (size_t i = 0; i < acl->rules.size(); ++i) {
      const Rule& rule = acl->rules[i];
      if (!covers(rule, rights)) continue;
      Outcome o = conditions(errp, rule, eval);
      if (o == Outcome::kFails) continue;
      // Set before the early returns, so the caller learns which rule asked for a login or failed.
      if (acl_tag) *acl_tag = acl->name.c_str();
      if (expr_num) *expr_num = static_cast<int>(i) + 1;
      if (o == Outcome::kAuth) return ACL_RES_AUTH;
      if (o == Outcome::kError) {
        kserr_add(errp, "ACL %s rule %zu could not be evaluated", acl->name.c_str(), i + 1);
        *failed = true;
        return ACL_RES_DENY;
      }
      decision = rule.allow ? ACL_RES_ALLOW : ACL_RES_DENY;
      number = static_cast<int>(i) + 1;
      break;
    }
    if (decision != ACL_RES_ALLOW) {
      if (acl_tag) *acl_tag = acl->name.c_str();
      if (expr_num) *expr_num = number;
      return ACL_RES_DENY;
    }
  }
  return ACL_RES_ALLOW;
}

}  // namespace

// The failed flag is dropped here: a caller sees ACL_RES_DENY for a getter failure too, and finds
// the reason only in errp.
int ACL_EvalTestRights(KSErr_s* errp, ACLEvalHandle_t* eval, const char** rights, const char**,
                       const char** deny_type, const char** deny_response, const char** acl_tag,
                       int* expr_num) {
  if (deny_type) *deny_type = nullptr;
  if (deny_response) *deny_response = nullptr;
  bool failed = false;
  return eval_rights(errp, eval, rights, acl_tag, expr_num, &failed);
}

// Deletes the evaluation only; its list, subject and resource remain with their owners.
void ACL_EvalDestroyNoDecrement(KSErr_s*, pool_handle_t*, ACLEvalHandle_t* eval) { delete eval; }

int ACL_GetAttribute(KSErr_s* errp, const char* attr, void** val, PList_t subject,
                     PList_t resource, PList_t auth_info, PList_t global_auth) {
  if (!attr || !subject) return ACL_ATTR_FAIL;
  void* v = nullptr;
  // A value already on the subject is the answer and no getter runs. This is why conditions()
  // deletes "user-ismember" around each group check.
  if (PListFindValue(subject, attr, &v, nullptr) >= 0) {
    if (val) *val = v;
    return ACL_ATTR_FOUND;
  }
  intptr_t method = authinfo_int(auth_info, "method", ACL_METHOD_ANY);
  intptr_t dbtype = authinfo_int(auth_info, "dbtype", ACL_DBTYPE_ANY);
  std::vector<Getter> chain;
  {
    Registry& r = reg();
    ks::base::ReaderLock g(r.lock);
    for (const Getter& x : r.getters) {
      if (x.attr != attr) continue;
      // ANY on either side matches. A getter for one method is left out only when the rule names a
      // different one.
      if (x.method != ACL_METHOD_ANY && method != ACL_METHOD_ANY && x.method != method) continue;
      if (x.dbtype != ACL_DBTYPE_ANY && dbtype != ACL_DBTYPE_ANY && x.dbtype != dbtype) continue;
      chain.push_back(x);
    }
  }
  // Getters run without the registry lock: they may ask for other attributes.
  int rv = ACL_ATTR_FALSE;
  for (const Getter& x : chain) {
    rv = x.fn(errp, subject, resource, auth_info, global_auth, x.arg);
    // ACL_ATTR_FALSE passes the question to the next getter; every other answer, including a
    // failure or a need for credentials, ends the chain.
    if (rv != ACL_ATTR_FALSE) break;
  }
  if (rv == ACL_ATTR_FOUND) {
    // Getters deliver by setting the attribute on the subject, so the value is read back from
    // there and a getter that set nothing counts as failed.
    if (PListFindValue(subject, attr, &v, nullptr) < 0) {
      kserr_add(errp, "the getter of %s answered found but set no value", attr);
      return ACL_ATTR_FAIL;
    }
    if (val) *val = v;
  }
  return rv;
}

// Hands out the pointer held by the list, so the caller must not free it or use it after the list
// is destroyed.
int ACL_AuthInfoGetDbname(PList_t auth_info, char** dbname) {
  void* v = nullptr;
  if (!auth_info || PListFindValue(auth_info, "dbname", &v, nullptr) < 0 || !v) return -1;
  if (dbname) *dbname = static_cast<char*>(v);
  return 0;
}

int aclEvaluate(void*, void*, pblock*, int* dirno) {
  if (dirno) *dirno = 0;
  return 0;
}

int symTableFindSym(void*, const char*, int, void** sym) {
  if (sym) *sym = nullptr;
  return -1;
}

namespace ks::core {

int acl_check_request(Session* sn, Request* rq) {
  if (!rq || ACL_ListCount(rq->acllist) == 0 || rq->acllist == reinterpret_cast<ACLListHandle_t*>(intptr_t{-1})) {
    return KS_PROCEED;
  }
  const char* method = pblock_findval("method", rq->reqpb);
  // "GET" becomes "http_get". A method outside http_generic, such as TRACE, gives a right no rule
  // can name, so only rules for every right cover it.
  std::string right = "http_";
  for (const char* m = method ? method : "GET"; *m; ++m) {
    right += static_cast<char>(std::tolower(static_cast<unsigned char>(*m)));
  }
  const char* rights[] = {right.c_str(), nullptr};
  pool_handle_t* pool = pool_create();
  PList_t subject = PListCreate(pool, 44, 0, 0);
  PList_t resource = PListCreate(pool, 44, 0, 0);
  PListInitProp(subject, 34, "session", sn, nullptr);
  const char* ip = sn && sn->client ? pblock_findval("ip", sn->client) : nullptr;
  // Entered under the same number and name that conditions() looks up; without an address, rules
  // with an address condition do not apply.
  if (ip) PListInitProp(subject, 23, "ip", ip, nullptr);
  PListInitProp(resource, 35, "request", rq, nullptr);
  KSErr_s err{};
  ACLEvalHandle_t eval;
  eval.list = rq->acllist;
  eval.subject = subject;
  eval.resource = resource;
  const char* tag = nullptr;
  int rule = 0;
  bool failed = false;
  // rights, tag and the property lists are borrowed here, so right and both lists must last until
  // the result has been dealt with.
  int rv = eval_rights(&err, &eval, rights, &tag, &rule, &failed);
  int result = KS_PROCEED;
  if (rv == ACL_RES_AUTH) {
    void* prompt = nullptr;
    // The prompt is looked for by number, then by name; if neither is set, the realm falls back to
    // "unspecified".
    if (PListGetValue(resource, 39, &prompt, nullptr) < 0) PListFindValue(resource, "www-auth-prompt", &prompt, nullptr);
    std::string realm = prompt ? static_cast<const char*>(prompt) : "unspecified";
    // A realm is a quoted string: quotes and backslashes inside it are escaped.
    std::string quoted;
    // Cut before escaping, so that a backslash is never parted from the character it protects; the
    // quoted text can reach 512 characters.
    for (char c : realm.substr(0, 256)) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    pblock_replace("www-authenticate", ("Basic realm=\"" + quoted + "\"").c_str(), rq->srvhdrs);
    http_status(sn, rq, 401, nullptr);
    result = KS_ABORTED;
  } else if (rv != ACL_RES_ALLOW && failed) {
    char text[1024];
    // Logs the six newest messages, which must happen before kserrDispose frees them.
    aclErrorFmt(&err, text, sizeof text, 6);
    log_error(DEGREE_FAILURE, "check-acl", sn, rq, "access control failed: %s", text);
    http_status(sn, rq, 500, nullptr);
    result = KS_ABORTED;
  } else if (rv != ACL_RES_ALLOW) {
    const char* path = pblock_findval("path", rq->vars);
    // Rule 0 in this line means that no rule of the ACL applied.
    log_error(DEGREE_SECURITY, "check-acl", sn, rq, "access of %s denied by ACL %s rule %d", path ? path : "",
              tag ? tag : "", rule);
    http_status(sn, rq, 403, nullptr);
    result = KS_ABORTED;
  }
  kserrDispose(&err);
  PListDestroy(subject);
  PListDestroy(resource);
  // Last, since both property lists were created from this pool.
  pool_destroy(pool);
  return result;
}

}  // namespace ks::core
