// The access-control glue (see aclglue.h).
#include "lib/safs/aclglue.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/safs/auth.h"
#include "lib/safs/clauth.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/dbconf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/func.h"
#include "platform/servercore/http.h"
#include "platform/servercore/ldapu.h"
#include "platform/servercore/ldapu_find.h"
#include "platform/servercore/shexp.h"

// Joins the ACL engine to server start-up, to requests and to the configuration. Start-up has two
// phases: ACL_InitHttp registers methods and attribute getters, and ACL_InitHttpPostTessel later
// loads the database map and prepares the lists in conf_globals.acl_root for authentication. Per
// request, pcheck_check_acl chooses by acl_root: with it, the named list is only collected in
// rq->acllist; without it, an older ACL is evaluated at once and its state passes through the
// request's acl fields to pcheck_acl_state. The Init functions take names from a parameter block
// and resolve them through the function table or the engine's registries, so a method or type must
// be registered before something names it.
ACLMethod_t ACL_MethodBasic = ACL_METHOD_INVALID;
ACLMethod_t ACL_MethodSSL = ACL_METHOD_INVALID;

namespace {

// States of the older engine.
constexpr int kStateAuthNeeded = 3;
// 18 is 0x12, so it already contains the kStateFinal bit. It is compared as a whole value, unlike
// kStateAuthNeeded, which is compared after masking with 0xf.
constexpr int kStateDenied = 18;
// A flag on top of the low four bits: 0x13 is "authentication needed" and final, 0x03 the same but
// not final.
constexpr int kStateFinal = 0x10;

// With no server root the result is the absolute path "/shared/config/dbswitch.conf".
// ACL_InitSafsPostTessel refuses a null root before it gets here; ACL_GetDbnames makes no such
// check.
std::string dbswitch_path() {
  const char* root = conf_globals.server_root;
  return std::string(root ? root : "") + "/shared/config/dbswitch.conf";
}

int init_dbtypes(KSErr_s*) { return 0; }

// Fills the two global handles. It has to run before init_getters, which copies their values into
// its table.
int init_methods(KSErr_s* errp) {
  if (ACL_MethodRegister(errp, "basic", &ACL_MethodBasic) < 0) {
    ereport(DEGREE_CONFIG, "Failed to register the method \"%s\"", "basic");
    return -1;
  }
  if (ACL_MethodRegister(errp, "ssl", &ACL_MethodSSL) < 0) {
    ereport(DEGREE_CONFIG, "Failed to register the method \"%s\"", "ssl");
    return -1;
  }
  return 0;
}

// The table is a local array built on each call, so it picks up the handles init_methods has just
// stored; a table initialised at load time would hold ACL_METHOD_INVALID. "user" appears twice,
// once for each method, and "raw-user" and "raw-pw" share one getter.
int init_getters(KSErr_s* errp) {
  struct Row {
    const char* attr;
    ACLAttrGetterFn_t fn;
    ACLMethod_t method;
    ACLDbType_t dbtype;
  } rows[] = {
      {"user-ismember", get_user_ismember_ldap, ACL_METHOD_ANY, ACL_DbTypeLdap},
      {"user-exists", get_user_exists_ldap, ACL_METHOD_ANY, ACL_DbTypeLdap},
      {"user", get_auth_user_basic, ACL_MethodBasic, ACL_DBTYPE_ANY},
      {"raw-user", get_user_login_basic, ACL_MethodBasic, ACL_DBTYPE_ANY},
      {"raw-pw", get_user_login_basic, ACL_MethodBasic, ACL_DBTYPE_ANY},
      {"authorization", get_authorization_basic, ACL_MethodBasic, ACL_DBTYPE_ANY},
      {"isvalid-password", get_is_valid_password_basic_ldap, ACL_MethodBasic, ACL_DbTypeLdap},
      {"cert", get_user_cert_ssl, ACL_MethodSSL, ACL_DBTYPE_ANY},
      {"user", get_auth_user_ssl, ACL_MethodSSL, ACL_DbTypeLdap},
  };
  // Getters are appended in table order. The first failure ends the loop, and the rows before it
  // stay registered.
  for (const Row& r : rows) {
    if (ACL_AttrGetterRegister(errp, r.attr, r.fn, r.method, r.dbtype, ACL_AT_END, nullptr) < 0) {
      ereport(DEGREE_CONFIG, "Failed to register attr getter for \"%s\"", r.attr);
      return -1;
    }
  }
  return 0;
}

// Sets the Init function's "error" parameter and fails.
int init_error(pblock* pb, const std::string& text) {
  pblock_replace("error", text.c_str(), pb);
  return -1;
}

bool path_excluded(pblock* pb, Request* rq) {
  const char* want = pblock_findval("path", pb);
  if (!want) return false;
  const char* path = pblock_findval("path", rq->vars);
  return !path || shexp_cmp(path, want) != SHEXP_MATCH;
}

// The name is the request's own copy and is freed here. rq->aclpb only borrows the directive's
// block, so the pointer is dropped and the block lives on.
void clear_acl_state(Request* rq) {
  rq->aclstate = 0;
  rq->acldirno = 0;
  std::free(rq->aclname);
  rq->aclname = nullptr;
  rq->aclpb = nullptr;
}

}  // namespace

int init_acl_modules(KSErr_s* errp) {
  if (init_dbtypes(errp) < 0 || init_methods(errp) < 0 || init_getters(errp) < 0) return -1;
  return 0;
}

// The error frames are thrown away on failure too; the init functions have already written their
// own log lines by then.
int ACL_InitSafs() {
  KSErr_s err{};
  int rv = init_acl_modules(&err);
  kserrDispose(&err);
  return rv;
}

int ACL_InitHttp() {
  if (ACL_Init() != 0 || ACL_InitFrame() != 0 || ACL_InitSafs() != 0) return -1;
  return 0;
}

// The steps depend on their order: the map is read first, the default database is checked after
// it, the default method is settled, and only then are the ACLs processed for authentication.
int ACL_InitSafsPostTessel() {
  if (!conf_globals.server_root) {
    ereport(DEGREE_CONFIG, "safs init: server root is not set");
    return -1;
  }
  int rv = ACL_ReadDbMapFile(nullptr, dbswitch_path().c_str(), 1);
  // The reader's negative result is passed on as it is; ACL_InitHttpPostTessel turns it into -1.
  if (rv < 0) return rv;
  const char* certmap = conf_globals.security ? "" : nullptr;
  rv = ldaputil_init(certmap, "ks-admin30.dll", conf_globals.server_root, "admin", conf_globals.server_id);
  if (rv != 0) {
    ereport(DEGREE_CONFIG, "safs init: failed to parse %s. Reason: %s", certmap ? certmap : "(none)",
            ldapu_err2string(rv));
    return -1;
  }
  if (ACL_DbTypeGetDefault(nullptr) == ACL_DBTYPE_INVALID) {
    ereport(DEGREE_CONFIG, "safs init: default database should have been set by now");
    return -1;
  }
  // Basic is only the fallback: a default chosen earlier, for instance through set_default_method,
  // is kept.
  if (ACL_MethodGetDefault(nullptr) == ACL_METHOD_INVALID) ACL_MethodSetDefault(nullptr, ACL_MethodBasic);
  KSErr_s err{};
  if (ACL_ListPostParseForAuth(&err, conf_globals.acl_root) < 0) {
    char buf[1024];
    // The frames are formatted into buf before kserrDispose discards them.
    aclErrorFmt(&err, buf, sizeof buf, 6);
    ereport(DEGREE_CONFIG, "Error while parsing ACLs - %s", buf);
    kserrDispose(&err);
    return -1;
  }
  kserrDispose(&err);
  // Both branches only log. Start-up goes on and returns 0, since ACLs that do not need the
  // directory can still work.
  if (!conf_globals.security && ACL_NeedLDAPOverSSL()) {
    if (!secure_certfn || !*secure_certfn) {
      ereport(DEGREE_CONFIG,
              "CertFile is required if using LDAP over SSL.  User/group authentication against the LDAP server "
              "won't work.");
    } else {
      ereport(DEGREE_CONFIG, "NO SSL to LDAP supported");
    }
  }
  return 0;
}

int ACL_InitHttpPostTessel() {
  if (ACL_InitPostTessel() != 0 || ACL_InitFramePostTessel() != 0 || ACL_InitSafsPostTessel() != 0 ||
      ACL_LateInitPostTessel() != 0) {
    return -1;
  }
  return 0;
}

// Allows or denies nothing itself: it appends the named list to rq->acllist. Several check-acl
// directives that match the same request therefore add up, in directive order. An unknown name
// ends the request with 500 instead of being skipped, so a misspelt name in the configuration does
// not leave the path open.
int pcheck_check_acl30(pblock* pb, Session* sn, Request* rq) {
  // Set before the early returns, so it holds for every outcome below.
  rq->directive_is_cacheable = 1;
  if (path_excluded(pb, rq)) return KS_NOACTION;
  const char* name = pblock_findval("acl", pb);
  if (!name) return KS_NOACTION;
  KSErr_s err{};
  ACLHandle_t* acl = ACL_ListFind(&err, conf_globals.acl_root, name, 1);
  if (!acl) {
    kserrDispose(&err);
    log_error(DEGREE_CONFIG, "check-acl", sn, rq, "ACL name %s not defined", name);
    http_status(sn, rq, 500, nullptr);
    return KS_ABORTED;
  }
  // Created on first use, so a request to which no directive applied gets no list from here.
  if (!rq->acllist) rq->acllist = ACL_ListNew(&err);
  ACL_ListAppend(&err, rq->acllist, acl, 0);
  kserrDispose(&err);
  return KS_NOACTION;
}

// Turns a stored state into a directive result. Low bits 3 mean authenticate, exactly 18 means
// denied, and of the others those with the 0x10 bit give KS_PROCEED and the rest KS_NOACTION: 0x11
// and 0x14 proceed, 0x01 does nothing. The parameters come from rq->aclpb, the directive that
// produced the state, not from pb.
int pcheck_acl_state(pblock* pb, Session* sn, Request* rq) {
  // With a newer ACL list in the settings an older state is only logged, not acted on.
  if (conf_globals.acl_root) {
    log_error(DEGREE_SECURITY, "acl-state", sn, rq, "3.0 error, ACL %s directive %d", rq->aclname ? rq->aclname : "",
              rq->acldirno);
    return KS_NOACTION;
  }
  int state = rq->aclstate;
  if (state == 0) return KS_NOACTION;
  pblock* dir = rq->aclpb;
  const char* method = dir ? pblock_findval("method", dir) : nullptr;
  bool ssl = method && strcasecmp(method, "ssl") == 0;
  const char* realm = dir ? pblock_findval("realm", dir) : nullptr;
  const char* userdb = dir ? pblock_findval("userdb", dir) : nullptr;
  if ((state & 0xf) == kStateAuthNeeded) {
    const char* user = pblock_findval("auth-user", rq->vars);
    const char* db = pblock_findval("auth-db", rq->vars);
    const char* type = pblock_findval("auth-type", rq->vars);
    // The user counts as already authenticated only if database and method both match this
    // directive. Then no new authentication is tried, and the session's clauth user decides
    // between KS_PROCEED and KS_ABORTED.
    if (user && db && userdb && std::strcmp(db, userdb) == 0 && type &&
        std::strcmp(type, ssl ? "ssl" : "basic") == 0) {
      return sn->clauth && sn->clauth->user ? KS_PROCEED : KS_ABORTED;
    }
    // Drops an identity from another database or method, so that it cannot mix with the one about
    // to be established. The inner loop is needed because a name can occur more than once in a
    // block.
    for (const char* v : {"auth-user", "auth-type", "auth-db", "auth-password"}) {
      while (pb_param* pp = pblock_remove(v, rq->vars)) param_free(pp);
    }
    // A temporary block that plays the part of an auth directive's parameters. Both branches below
    // must reach the pblock_free, so they set rv instead of returning.
    pblock* npb = pblock_create(4);
    int rv;
    if (!ssl) {
      if (userdb) pblock_nvinsert("userdb", userdb, npb);
      pblock_nvinsert("userfn", "dbm-userdb", npb);
      pblock_nvinsert("auth-type", "basic", npb);
      rv = auth_basic(npb, sn, rq);
      // KS_NOACTION from auth_basic means no user was established. Only a final state turns that
      // into a 401 challenge; with 0x03 the result is returned unchanged and the request goes on.
      if (rv == KS_NOACTION && (state & kStateFinal)) {
        if (!dir) {
          log_error(DEGREE_CONFIG, "acl-state", sn, rq, "missing realm");
          rv = KS_ABORTED;
        } else {
          // A realm is a quoted string: quotes and backslashes inside it are escaped.
          std::string quoted;
          // A directive without a realm shows the client "unspecified". A realm a"b\c is sent as
          // a\"b\\c.
          for (const char* c = realm ? realm : "unspecified"; *c; ++c) {
            if (*c == '"' || *c == '\\') quoted += '\\';
            quoted += *c;
          }
          pblock_replace("www-authenticate", ("basic realm=\"" + quoted + "\"").c_str(), rq->srvhdrs);
          http_status(sn, rq, 401, nullptr);
          rv = KS_ABORTED;
        }
      }
    } else {
      pblock_nvinsert("realm", realm ? realm : "unspecified", npb);
      if (userdb) pblock_nvinsert("userdb", userdb, npb);
      rv = CA_GetUserID(npb, sn, rq);
    }
    pblock_free(npb);
    return rv;
  }
  if (state == kStateDenied) {
    const char* path = pblock_findval("path", rq->vars);
    log_error(DEGREE_SECURITY, "acl-state", sn, rq, "access of %s denied by ACL %s directive %d", path ? path : "",
              rq->aclname ? rq->aclname : "", rq->acldirno);
    // With a response file the request is not refused: its path is switched to that file and
    // processing goes on. The state is cleared first, so later checks do not see a denial for the
    // new path. bong points into the directive's block, which clear_acl_state leaves alone, so it
    // is still valid afterwards.
    if (const char* bong = dir ? pblock_findval("bong-file", dir) : nullptr) {
      struct stat st;
      if (system_stat(bong, &st) == 0) {
        clear_acl_state(rq);
        pblock_replace("path", bong, rq->vars);
        return KS_PROCEED;
      }
      log_error(DEGREE_CONFIG, "acl-state", sn, rq, "access denied response file %s is unreadable", bong);
    }
    // A denial is answered with 404, not 403, the same status as for a path that does not exist.
    http_status(sn, rq, 404, nullptr);
    return KS_ABORTED;
  }
  return (state & kStateFinal) ? KS_PROCEED : KS_NOACTION;
}

// The older path evaluates at once, with the ACL looked up by name and the access right by the
// request's HTTP method; if either is unknown the answer is 500. KS_PROCEED from pcheck_acl_state
// ends up as KS_NOACTION, so the remaining PathCheck directives still run.
int pcheck_check_acl(pblock* pb, Session* sn, Request* rq) {
  if (conf_globals.acl_root) return pcheck_check_acl30(pb, sn, rq);
  rq->directive_is_cacheable = 1;
  // A final state left by an earlier check-acl directive stands; later directives no longer
  // evaluate.
  if (rq->aclstate & kStateFinal) return KS_NOACTION;
  if (path_excluded(pb, rq)) return KS_NOACTION;
  const char* name = pblock_findval("acl", pb);
  if (!conf_globals.acl_symtab || !name) return KS_NOACTION;
  void* acl = nullptr;
  void* right = nullptr;
  const char* method = pblock_findval("method", rq->reqpb);
  if (symTableFindSym(conf_globals.acl_symtab, name, 0, &acl) != 0 || !acl) {
    log_error(DEGREE_CONFIG, "check-acl", sn, rq, "ACL name %s not defined", name);
    http_status(sn, rq, 500, nullptr);
    return KS_ABORTED;
  }
  if (symTableFindSym(conf_globals.acl_symtab, method ? method : "", 1, &right) != 0 || !right) {
    log_error(DEGREE_CONFIG, "check-acl", sn, rq, "access right name %s not defined", method ? method : "");
    http_status(sn, rq, 500, nullptr);
    return KS_ABORTED;
  }
  // Done before the evaluation, which reads the client through sn->client, and skipped if the name
  // is already there.
  if (!pblock_find("dns", sn->client)) session_dns_lookup(sn, 1);
  // The second round exists for authentication. For example round one yields 0x13,
  // pcheck_acl_state authenticates the user and the stored state is reset; round two evaluates
  // again, yields 0x11 and leaves the loop with that final state stored.
  for (int round = 0; round < 2; ++round) {
    int dirno = 0;
    int state = aclEvaluate(acl, right, sn->client, &dirno);
    if (state == 0) return KS_NOACTION;
    rq->aclstate = state;
    rq->acldirno = dirno;
    // Releases the name left by an earlier round or directive before the new copy is stored.
    std::free(rq->aclname);
    rq->aclname = system_strdup(name);
    rq->aclpb = pb;
    int rv = pcheck_acl_state(pb, sn, rq);
    if (rv != KS_PROCEED) return rv;
    // Tests the local copy, because pcheck_acl_state may have cleared rq->aclstate after switching
    // to a response file.
    if ((state & 0xf) != kStateAuthNeeded) break;
    rq->aclstate = 0;
  }
  return KS_NOACTION;
}

// Reads the file anew on each call instead of asking the engine for its registered databases. The
// list is released with ACL_FreeDbnames.
int ACL_GetDbnames(char*** names, int* count) {
  return dbconf_get_dbnames(dbswitch_path().c_str(), names, count) == 0 ? -1 : -4;
}

void ACL_FreeDbnames(char** names) { dbconf_free_dbnames(names); }

int dbEmptyCB(KSErr_s*, void*, const char*, void** user) {
  if (user) *user = nullptr;
  return 2;
}

// Failures are reported in two ways: an unregistered method or type, or a refused registration,
// goes to the log, while missing or invalid parameters set "error". Method and database type are
// optional and default to any. Nothing is registered until every parameter has been accepted.
int register_attribute_getter(pblock* pb, Session*, Request*) {
  ACLMethod_t method = ACL_METHOD_ANY;
  ACLDbType_t dbtype = ACL_DBTYPE_ANY;
  int position = ACL_AT_END;
  if (const char* m = pblock_findval("method", pb)) {
    if (ACL_MethodFind(nullptr, m, &method) < 0) {
      ereport(DEGREE_CONFIG, "Method \"%s\" is not registered", m);
      return -1;
    }
  }
  if (const char* d = pblock_findval("dbtype", pb)) {
    if (ACL_DbTypeFind(nullptr, d, &dbtype) < 0) {
      ereport(DEGREE_CONFIG, "Database type \"%s\" is not registered", d);
      return -1;
    }
  }
  const char* attr = pblock_findval("attr", pb);
  if (!attr || !*attr) return init_error(pb, "Attribute name is missing");
  const char* fname = pblock_findval("getterfunc", pb);
  if (!fname || !*fname) return init_error(pb, "Attribute getter function name is missing");
  // The names are compared exactly, so "acl_at_front" is rejected. Without the parameter the
  // getter goes to the end of the chain.
  if (const char* pos = pblock_findval("position", pb)) {
    if (std::strcmp(pos, "ACL_AT_FRONT") == 0) {
      position = ACL_AT_FRONT;
    } else if (std::strcmp(pos, "ACL_AT_END") == 0) {
      position = ACL_AT_END;
    } else if (std::strcmp(pos, "ACL_REPLACE_ALL") == 0) {
      position = ACL_REPLACE_ALL;
    } else if (std::strcmp(pos, "ACL_REPLACE_MATCHING") == 0) {
      position = ACL_REPLACE_MATCHING;
    } else {
      return init_error(pb, std::string("Position attribute \"") + pos + "\" is not valid");
    }
  }
  FuncPtr fn = func_find(fname);
  if (!fn) return init_error(pb, std::string("Could not map \"") + fname + "\" to a function");
  // A getter registered by name is a function of the getter signature that
  // the configuration registered in the function table.
  auto getter = reinterpret_cast<ACLAttrGetterFn_t>(reinterpret_cast<void (*)()>(fn));
  if (ACL_AttrGetterRegister(nullptr, attr, getter, method, dbtype, position, nullptr) < 0) {
    ereport(DEGREE_CONFIG, "Failed to register attribute getter for %s", attr);
    return -1;
  }
  return 0;
}

// The new handle is not kept; later directives find the method by its name.
int register_method(pblock* pb, Session*, Request*) {
  const char* m = pblock_findval("method", pb);
  ACLMethod_t t;
  if (!m || ACL_MethodRegister(nullptr, m, &t) < 0) {
    ereport(DEGREE_CONFIG, "Failed to register method \"%s\"", m ? m : "");
    return -1;
  }
  return 0;
}

// Accepts only a method that is already registered, so register_method has to come first for a new
// one.
int set_default_method(pblock* pb, Session*, Request*) {
  const char* m = pblock_findval("method", pb);
  ACLMethod_t t;
  if (!m || ACL_MethodFind(nullptr, m, &t) < 0) {
    ereport(DEGREE_CONFIG, "Method \"%s\" is not registered", m ? m : "");
    return -1;
  }
  return ACL_MethodSetDefault(nullptr, t) < 0 ? -1 : 0;
}

int set_default_database(pblock* pb, Session*, Request*) {
  const char* db = pblock_findval("dbname", pb);
  if (!db || ACL_DatabaseSetDefault(nullptr, db) < 0) {
    ereport(DEGREE_CONFIG, "Failed to set default method \"%s\"", db ? db : "");
    return -1;
  }
  return 0;
}

int register_module(pblock* pb, Session*, Request*) {
  const char* module = pblock_findval("module", pb);
  const char* fname = pblock_findval("func", pb);
  if (!fname || !*fname) {
    ereport(DEGREE_SECURITY, "register_module: module init function is missing\n");
    return -1;
  }
  FuncPtr fn = func_find(fname);
  if (!fn) {
    ereport(DEGREE_SECURITY, "register_module: could find module init function\n");
    return -1;
  }
  // The table stores every function as FuncPtr, so nothing checks the real signature. The named
  // function must truly be an ACLModuleInitFunc, or calling it is undefined behaviour.
  auto init = reinterpret_cast<ACLModuleInitFunc>(reinterpret_cast<void (*)()>(fn));
  if (ACL_ModuleRegister(nullptr, module ? module : "", init) < 0) {
    ereport(DEGREE_CONFIG, "Failed to register module \"%s\"", module ? module : "");
    return -1;
  }
  return 0;
}

int register_database_type(pblock* pb, Session*, Request*) {
  const char* dbtype = pblock_findval("dbtype", pb);
  if (!dbtype || !*dbtype) return init_error(pb, "dbtype is missing");
  const char* parsefn = pblock_findval("parsefn", pb);
  if (!parsefn) return init_error(pb, "parse function is missing");
  FuncPtr fn = func_find(parsefn);
  if (!fn) return init_error(pb, std::string("Could map \"") + parsefn + "\" to a function");
  auto parse = reinterpret_cast<DbParseFn_t>(reinterpret_cast<void (*)()>(fn));
  ACLDbType_t t;
  if (ACL_DbTypeRegister(nullptr, dbtype, parse, &t) < 0) {
    ereport(DEGREE_CONFIG, "Failed to register database type \"%s\"", dbtype);
    return -1;
  }
  return 0;
}

// The type is looked up by name, so register_database_type must have run before for a type of the
// configuration's own.
int register_database_name(pblock* pb, Session*, Request*) {
  const char* dbtype = pblock_findval("dbtype", pb);
  const char* dbname = pblock_findval("dbname", pb);
  const char* url = pblock_findval("url", pb);
  if (!dbtype || !*dbtype) return init_error(pb, "dbtype is missing");
  if (!dbname || !*dbname) return init_error(pb, "database name is missing");
  if (!url || !*url) return init_error(pb, "database url is missing");
  ACLDbType_t t;
  if (ACL_DbTypeFind(nullptr, dbtype, &t) < 0) {
    ereport(DEGREE_CONFIG, "Database type \"%s\" is not registered", dbtype);
    return -1;
  }
  PList_t props = PListCreate(nullptr, 44, 0, 0);
  if (ACL_DatabaseRegister(nullptr, t, dbname, url, props) < 0) {
    ereport(DEGREE_CONFIG, "Failed to register database \"%s\"", dbname);
    return -1;
  }
  return 0;
}
