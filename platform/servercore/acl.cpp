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
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/servercore/dbconf.h"

ACLDbType_t ACL_DbTypeLdap = 0;

const char* http_generic[] = {"http_get",     "http_head",   "http_post",   "http_put",
                              "http_delete",  "http_index",  "http_options", nullptr};

namespace {

struct ErrNode {
  ErrNode* next;
  char text[1];
};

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
  void* parsed;
};

struct Registry {
  std::shared_mutex lock;
  std::vector<std::string> methods;                   // handle = index
  std::vector<std::pair<std::string, DbParseFn_t>> dbtypes;  // handle = index
  std::vector<std::unique_ptr<Database>> databases;
  std::vector<std::string> modules;
  std::vector<Getter> getters;
  ACLMethod_t default_method = ACL_METHOD_INVALID;
  std::string default_db;
  ACLDbType_t default_dbtype = ACL_DBTYPE_INVALID;
  // Texts and lists of databases read from the map; kept for the process.
  std::vector<std::unique_ptr<std::string>> texts;
  std::vector<PList_t> plists;

  Registry() { dbtypes.emplace_back("ldap", nullptr); }
};

Registry& reg() {
  static Registry* r = new Registry;
  return *r;
}

template <typename T>
int find_index(const std::vector<T>& v, const char* name, const std::string& (*key)(const T&)) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (key(v[i]) == name) return static_cast<int>(i);
  }
  return -1;
}

const std::string& method_key(const std::string& s) { return s; }
const std::string& dbtype_key(const std::pair<std::string, DbParseFn_t>& p) { return p.first; }

Database* find_db(Registry& r, const char* name) {
  for (auto& db : r.databases) {
    if (strcasecmp(db->name.c_str(), name) == 0) return db.get();
  }
  return nullptr;
}

const char* keep(Registry& r, const std::string& s) {
  r.texts.push_back(std::make_unique<std::string>(s));
  return r.texts.back()->c_str();
}

intptr_t authinfo_int(PList_t auth_info, const char* name, intptr_t dflt) {
  void* v = nullptr;
  if (!auth_info || PListFindValue(auth_info, name, &v, nullptr) < 0) return dflt;
  return reinterpret_cast<intptr_t>(v);
}

}  // namespace

struct ACLListHandle {
  std::vector<ACLHandle_t*> acls;
};

struct ACLEvalHandle {
  ACLListHandle_t* list = nullptr;
  PList_t subject = nullptr;
  PList_t resource = nullptr;
};

void kserr_add(KSErr_s* errp, const char* fmt, ...) {
  if (!errp || !fmt) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  size_t n = std::strlen(text);
  auto* node = static_cast<ErrNode*>(std::malloc(sizeof(ErrNode) + n));
  if (!node) return;
  std::memcpy(node->text, text, n + 1);
  // Newest first.
  node->next = static_cast<ErrNode*>(errp->first);
  errp->first = node;
  if (!errp->last) errp->last = node;
}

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

int ACL_Init() { return 0; }
int ACL_InitFrame() { return 0; }
int ACL_InitPostTessel() { return 0; }
int ACL_InitFramePostTessel() { return 0; }
int ACL_LateInitPostTessel() { return 0; }

int ACL_MethodRegister(KSErr_s* errp, const char* name, ACLMethod_t* t) {
  if (!name || !*name) {
    kserr_add(errp, "method name is missing");
    return -1;
  }
  Registry& r = reg();
  std::unique_lock<std::shared_mutex> g(r.lock);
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
  std::shared_lock<std::shared_mutex> g(r.lock);
  int i = find_index(r.methods, name, method_key);
  if (i < 0) return -1;
  if (t) *t = i;
  return 0;
}

int ACL_MethodSetDefault(KSErr_s* errp, ACLMethod_t t) {
  Registry& r = reg();
  std::unique_lock<std::shared_mutex> g(r.lock);
  if (t < 0 || t >= static_cast<int>(r.methods.size())) {
    kserr_add(errp, "method %d is not registered", t);
    return -1;
  }
  r.default_method = t;
  return 0;
}

ACLMethod_t ACL_MethodGetDefault(KSErr_s*) {
  Registry& r = reg();
  std::shared_lock<std::shared_mutex> g(r.lock);
  return r.default_method;
}

int ACL_DbTypeRegister(KSErr_s* errp, const char* name, DbParseFn_t parse, ACLDbType_t* t) {
  if (!name || !*name) {
    kserr_add(errp, "database type name is missing");
    return -1;
  }
  Registry& r = reg();
  std::unique_lock<std::shared_mutex> g(r.lock);
  int i = find_index(r.dbtypes, name, dbtype_key);
  if (i < 0) {
    r.dbtypes.emplace_back(name, parse);
    i = static_cast<int>(r.dbtypes.size()) - 1;
  } else if (parse) {
    r.dbtypes[static_cast<size_t>(i)].second = parse;
  }
  if (t) *t = i;
  return 0;
}

int ACL_DbTypeFind(KSErr_s*, const char* name, ACLDbType_t* t) {
  if (!name) return -1;
  Registry& r = reg();
  std::shared_lock<std::shared_mutex> g(r.lock);
  int i = find_index(r.dbtypes, name, dbtype_key);
  if (i < 0) return -1;
  if (t) *t = i;
  return 0;
}

ACLDbType_t ACL_DbTypeGetDefault(KSErr_s*) {
  Registry& r = reg();
  std::shared_lock<std::shared_mutex> g(r.lock);
  return r.default_dbtype;
}

int ACL_DatabaseRegister(KSErr_s* errp, ACLDbType_t t, const char* dbname, const char* url,
                         PList_t plist) {
  if (!dbname || !*dbname || !url) {
    kserr_add(errp, "database name or URL is missing");
    return -1;
  }
  Registry& r = reg();
  DbParseFn_t parse = nullptr;
  {
    std::shared_lock<std::shared_mutex> g(r.lock);
    if (t < 0 || t >= static_cast<int>(r.dbtypes.size())) {
      kserr_add(errp, "database type %d is not registered", t);
      return -1;
    }
    parse = r.dbtypes[static_cast<size_t>(t)].second;
  }
  void* parsed = plist;
  if (parse && parse(errp, t, dbname, url, plist, &parsed) != 0) {
    kserr_add(errp, "database %s (%s) could not be parsed", dbname, url);
    return -1;
  }
  std::unique_lock<std::shared_mutex> g(r.lock);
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

int ACL_DatabaseFind(KSErr_s*, const char* dbname, ACLDbType_t* t, void** db) {
  if (!dbname) return -1;
  Registry& r = reg();
  std::shared_lock<std::shared_mutex> g(r.lock);
  Database* d = find_db(r, dbname);
  if (!d) return -1;
  if (t) *t = d->type;
  if (db) *db = d->parsed;
  return 0;
}

int ACL_DatabaseSetDefault(KSErr_s* errp, const char* dbname) {
  if (!dbname) return -1;
  Registry& r = reg();
  std::unique_lock<std::shared_mutex> g(r.lock);
  Database* d = find_db(r, dbname);
  if (!d) {
    kserr_add(errp, "database %s is not registered", dbname);
    return -1;
  }
  r.default_db = d->name;
  r.default_dbtype = d->type;
  return 0;
}

const char* ACL_DatabaseGetDefault(KSErr_s*) {
  Registry& r = reg();
  std::shared_lock<std::shared_mutex> g(r.lock);
  return r.default_db.empty() ? nullptr : keep(r, r.default_db);
}

int ACL_ModuleRegister(KSErr_s* errp, const char* module, ACLModuleInitFunc init) {
  if (!module || !*module || !init) {
    kserr_add(errp, "module name or initialiser is missing");
    return -1;
  }
  if (init(errp) != 0) {
    kserr_add(errp, "module %s failed to initialise", module);
    return -1;
  }
  Registry& r = reg();
  std::unique_lock<std::shared_mutex> g(r.lock);
  r.modules.emplace_back(module);
  return 0;
}

int ACL_AttrGetterRegister(KSErr_s* errp, const char* attr, ACLAttrGetterFn_t fn, ACLMethod_t m,
                           ACLDbType_t d, int position, void* arg) {
  if (!attr || !*attr || !fn) {
    kserr_add(errp, "attribute or getter is missing");
    return -1;
  }
  if (position > 0 || position < ACL_REPLACE_MATCHING) {
    kserr_add(errp, "getter position %d is not valid", position);
    return -1;
  }
  Registry& r = reg();
  std::unique_lock<std::shared_mutex> g(r.lock);
  Getter getter{attr, fn, m, d, arg};
  auto same_attr = [&](const Getter& x) { return x.attr == attr; };
  auto matching = [&](const Getter& x) { return same_attr(x) && x.method == m && x.dbtype == d; };
  switch (position) {
    case ACL_AT_FRONT:
      r.getters.insert(r.getters.begin(), getter);
      break;
    case ACL_AT_END:
      r.getters.push_back(getter);
      break;
    case ACL_REPLACE_ALL:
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
      std::unique_lock<std::shared_mutex> g(r.lock);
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
  std::shared_lock<std::shared_mutex> g(r.lock);
  for (auto& db : r.databases) {
    if (strncasecmp(db->url.c_str(), "ldaps://", 8) == 0) return 1;
  }
  return 0;
}

ACLListHandle_t* ACL_ListNew(KSErr_s*) { return new ACLListHandle; }

int ACL_ListAppend(KSErr_s* errp, ACLListHandle_t* list, ACLHandle_t* acl, int) {
  if (!list || !acl) {
    kserr_add(errp, "no list or no ACL to append");
    return -1;
  }
  list->acls.push_back(acl);
  return 0;
}

ACLHandle_t* ACL_ListFind(KSErr_s*, ACLListHandle_t*, const char*, int) { return nullptr; }

int ACL_ListPostParseForAuth(KSErr_s*, ACLListHandle_t*) { return 0; }

void ACL_ListDestroy(KSErr_s*, ACLListHandle_t* list) { delete list; }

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

int ACL_EvalTestRights(KSErr_s* errp, ACLEvalHandle_t* eval, const char**, const char**,
                       const char** deny_type, const char** deny_response, const char** acl_tag,
                       int* expr_num) {
  if (deny_type) *deny_type = nullptr;
  if (deny_response) *deny_response = nullptr;
  if (acl_tag) *acl_tag = nullptr;
  if (expr_num) *expr_num = 0;
  if (!eval || !eval->list || eval->list->acls.empty()) return ACL_RES_ALLOW;
  kserr_add(errp, "ACL evaluation is not available; access refused");
  return ACL_RES_DENY;
}

void ACL_EvalDestroyNoDecrement(KSErr_s*, pool_handle_t*, ACLEvalHandle_t* eval) { delete eval; }

int ACL_GetAttribute(KSErr_s* errp, const char* attr, void** val, PList_t subject,
                     PList_t resource, PList_t auth_info, PList_t global_auth) {
  if (!attr || !subject) return ACL_ATTR_FAIL;
  void* v = nullptr;
  if (PListFindValue(subject, attr, &v, nullptr) >= 0) {
    if (val) *val = v;
    return ACL_ATTR_FOUND;
  }
  intptr_t method = authinfo_int(auth_info, "method", ACL_METHOD_ANY);
  intptr_t dbtype = authinfo_int(auth_info, "dbtype", ACL_DBTYPE_ANY);
  std::vector<Getter> chain;
  {
    Registry& r = reg();
    std::shared_lock<std::shared_mutex> g(r.lock);
    for (const Getter& x : r.getters) {
      if (x.attr != attr) continue;
      if (x.method != ACL_METHOD_ANY && method != ACL_METHOD_ANY && x.method != method) continue;
      if (x.dbtype != ACL_DBTYPE_ANY && dbtype != ACL_DBTYPE_ANY && x.dbtype != dbtype) continue;
      chain.push_back(x);
    }
  }
  // Getters run without the registry lock: they may ask for other attributes.
  int rv = ACL_ATTR_FALSE;
  for (const Getter& x : chain) {
    rv = x.fn(errp, subject, resource, auth_info, global_auth, x.arg);
    if (rv != ACL_ATTR_FALSE) break;
  }
  if (rv == ACL_ATTR_FOUND) {
    if (PListFindValue(subject, attr, &v, nullptr) < 0) {
      kserr_add(errp, "the getter of %s answered found but set no value", attr);
      return ACL_ATTR_FAIL;
    }
    if (val) *val = v;
  }
  return rv;
}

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
