// The access-control engine, as small as this system needs it.
//
// The registries of methods, database types, databases, modules and
// attribute getters; the getter chains of ACL_GetAttribute; the database
// map reader (dbswitch.conf, see dbconf.h); named ACLs that a server core
// defines by a call (ACL_ListDefine, there is no ACL file language) and
// their evaluation through the getter chains. The older ACL interface
// (aclEvaluate, symTableFindSym) finds nothing: nothing makes an older
// symbol table.
#ifndef PLATFORM_SERVERCORE_ACL_H
#define PLATFORM_SERVERCORE_ACL_H

#include "platform/servercore/plist.h"
#include "platform/servercore/records.h"

// Error frame of the engine's calls: four words, zeroed before use. Errors
// are collected in it; aclErrorFmt formats them, kserrDispose releases them.
struct KSErr_s {
  void* first;
  void* last;
  void* spare1;
  void* spare2;
};
// Adds an error text to the frame (null frame: nothing).
void kserr_add(KSErr_s* errp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void kserrDispose(KSErr_s* errp);
// Writes the frame's texts (newest first, at most depth of them, joined by
// "; ") into buf; returns the length.
int aclErrorFmt(KSErr_s* errp, char* buf, int maxlen, int depth);

typedef int ACLMethod_t;
typedef int ACLDbType_t;
constexpr int ACL_METHOD_INVALID = -2;
constexpr int ACL_DBTYPE_INVALID = -2;
constexpr int ACL_METHOD_ANY = -1;
constexpr int ACL_DBTYPE_ANY = -1;
// The LDAP database type, registered as "ldap" from the start.
extern ACLDbType_t ACL_DbTypeLdap;

// Getter chain positions.
constexpr int ACL_AT_FRONT = 0;
constexpr int ACL_AT_END = -1;
constexpr int ACL_REPLACE_ALL = -2;
constexpr int ACL_REPLACE_MATCHING = -3;

// Getter results.
constexpr int ACL_ATTR_FOUND = -1;
constexpr int ACL_ATTR_FALSE = -2;
constexpr int ACL_ATTR_FAIL = -4;
constexpr int ACL_ATTR_NEED_MORE = -6;

// Evaluation results.
constexpr int ACL_RES_ALLOW = 0;
constexpr int ACL_RES_DENY = 1;
// The rights asked need an authenticated user: the realm to prompt with is
// the resource list's property "www-auth-prompt" (39).
constexpr int ACL_RES_AUTH = 2;

// ACL_ListFind: names compared without regard to case.
constexpr int ACL_FIND_CASE_INSENSITIVE = 1;

// The evaluation lists reserve this many fixed property indexes.
constexpr int ACL_RESERVED_PROPS = 44;
// The fixed properties of the subject list that the daemon's fast path
// fills and reads, by index and name (the server functions' table of all
// of them, with the same numbers, is in their authentication header).
struct ACLPropIndex {
  int index;
  const char* name;
};
inline constexpr ACLPropIndex ACL_PROP_USER{7, "user"};
inline constexpr ACLPropIndex ACL_PROP_IP{23, "ip"};
inline constexpr ACLPropIndex ACL_PROP_ACCEL_AUTHORIZATION{38, "accel-authorization"};

// Properties of an authentication-information list read by the engine:
// "method" (ACLMethod_t stored in the pointer), "dbtype" (likewise) and
// "dbname" (text).
typedef int (*ACLAttrGetterFn_t)(KSErr_s* errp, PList_t subject, PList_t resource,
                                 PList_t auth_info, PList_t global_auth, void* arg);
typedef int (*ACLModuleInitFunc)(KSErr_s* errp);
typedef int (*DbParseFn_t)(KSErr_s* errp, ACLDbType_t dbtype, const char* dbname, const char* url,
                           PList_t plist, void** db);

struct ACLHandle;
typedef ACLHandle ACLHandle_t;
struct ACLEvalHandle;
typedef ACLEvalHandle ACLEvalHandle_t;

// Start phases: nothing to do, 0.
int ACL_Init();
int ACL_InitFrame();
int ACL_InitPostTessel();
int ACL_InitFramePostTessel();
int ACL_LateInitPostTessel();

// Registries: 0 on success, -1 on failure (with a text in the frame).
// Registering a known name again answers its handle.
int ACL_MethodRegister(KSErr_s* errp, const char* name, ACLMethod_t* t);
int ACL_MethodFind(KSErr_s* errp, const char* name, ACLMethod_t* t);
int ACL_MethodSetDefault(KSErr_s* errp, ACLMethod_t t);
ACLMethod_t ACL_MethodGetDefault(KSErr_s* errp);  // ACL_METHOD_INVALID until set
int ACL_DbTypeRegister(KSErr_s* errp, const char* name, DbParseFn_t parse, ACLDbType_t* t);
int ACL_DbTypeFind(KSErr_s* errp, const char* name, ACLDbType_t* t);
ACLDbType_t ACL_DbTypeGetDefault(KSErr_s* errp);  // ACL_DBTYPE_INVALID until a default database is set
int ACL_DatabaseRegister(KSErr_s* errp, ACLDbType_t t, const char* dbname, const char* url,
                         PList_t plist);
// db receives the database's property list (or what its type's parser made).
int ACL_DatabaseFind(KSErr_s* errp, const char* dbname, ACLDbType_t* t, void** db);
int ACL_DatabaseSetDefault(KSErr_s* errp, const char* dbname);
const char* ACL_DatabaseGetDefault(KSErr_s* errp);
// Registers a module and runs its initialiser (whose failure fails this).
int ACL_ModuleRegister(KSErr_s* errp, const char* module, ACLModuleInitFunc init);
int ACL_AttrGetterRegister(KSErr_s* errp, const char* attr, ACLAttrGetterFn_t fn, ACLMethod_t m,
                           ACLDbType_t d, int position, void* arg);

// Reads the database map and registers its databases ("ldap://" and
// "ldaps://" URLs are of type LDAP; another scheme must name a registered
// database type). The database named "default" (case ignored) becomes the
// default. 0, or -1 with the reason in the frame.
int ACL_ReadDbMapFile(KSErr_s* errp, const char* path, int flag);
// 1 when a registered database is reached over "ldaps".
int ACL_NeedLDAPOverSSL();

// One rule of a named ACL. Texts are copied by ACL_ListDefine; a null text
// means "no condition" (or the default named).
struct ACLRule {
  int allow;           // 1: the rule allows; 0: it denies
  const char* rights;  // comma-separated names of http_generic; null or "*": every right
  const char* users;   // shell expression the authenticated user's name must match
  const char* group;   // group the user must belong to (through "user-ismember")
  const char* ip;      // shell expression the client address must match
  // Authentication clause, used when users or group is set:
  const char* method;  // "basic" or "ssl"; null: "basic"
  const char* dbname;  // database of dbswitch.conf; null: the default database
  const char* prompt;  // realm shown when credentials are asked for; null: "unspecified"
};

// ACL lists. A list made by ACL_ListNew references ACLs that live
// elsewhere; ACLs made by ACL_ListDefine belong to the list they were
// defined in (the settings' root, conf_globals.acl_root) and live as long
// as it does.
ACLListHandle_t* ACL_ListNew(KSErr_s* errp);
// Adds the ACL name with its rules (in evaluation order) to list: 0, or -1
// with the reason in the frame (no list, no name, a name already defined,
// an unknown right or method).
int ACL_ListDefine(KSErr_s* errp, ACLListHandle_t* list, const char* name, const ACLRule* rules,
                   int count);
// Number of ACLs in the list (0 for null).
int ACL_ListCount(ACLListHandle_t* list);
int ACL_ListAppend(KSErr_s* errp, ACLListHandle_t* list, ACLHandle_t* acl, int flags);
// The ACL named name in list, or null (flags: ACL_FIND_CASE_INSENSITIVE).
ACLHandle_t* ACL_ListFind(KSErr_s* errp, ACLListHandle_t* list, const char* name, int flags);
int ACL_ListPostParseForAuth(KSErr_s* errp, ACLListHandle_t* list);
void ACL_ListDestroy(KSErr_s* errp, ACLListHandle_t* list);

// Evaluation.
ACLEvalHandle_t* ACL_EvalNew(KSErr_s* errp, pool_handle_t* pool);
int ACL_EvalSetACL(KSErr_s* errp, ACLEvalHandle_t* eval, ACLListHandle_t* list);
int ACL_EvalSetSubject(KSErr_s* errp, ACLEvalHandle_t* eval, PList_t subject);
int ACL_EvalSetResource(KSErr_s* errp, ACLEvalHandle_t* eval, PList_t resource);
// Evaluates the ACLs of the list in order for the rights asked (a
// null-terminated list; null: "http_get"). Within an ACL the rules run in
// order: the first whose rights cover every right asked and whose
// conditions hold decides. A condition on the user or group reads its
// attribute through ACL_GetAttribute with the rule's authentication
// information ("method", "dbtype", "dbname", "group", "realm" at 31); the
// client address is the subject's "ip" (23). A getter that needs
// credentials (-6) ends the evaluation with ACL_RES_AUTH; a getter failure
// (-4) ends it with ACL_RES_DENY and the reason in the frame; a condition
// that cannot hold (-2) passes to the next rule. An ACL no rule of which
// decides denies; every ACL of the list must allow. An empty or absent
// list allows. *acl_tag receives the name of the deciding ACL and
// *expr_num the rule's number (from 1) when one decided.
int ACL_EvalTestRights(KSErr_s* errp, ACLEvalHandle_t* eval, const char** rights,
                       const char** map_generic, const char** deny_type,
                       const char** deny_response, const char** acl_tag, int* expr_num);
void ACL_EvalDestroyNoDecrement(KSErr_s* errp, pool_handle_t* pool, ACLEvalHandle_t* eval);

// The generic rights of HTTP requests, null-terminated ("http_get", ...).
extern const char* http_generic[];

// Runs the getter chain of attr: the value already in the subject list
// answers at once; otherwise the getters registered for attr whose method
// and database type match the authentication information (or are "any")
// run in chain order until one answers other than ACL_ATTR_FALSE. Found:
// ACL_ATTR_FOUND with *val = the subject's property attr.
int ACL_GetAttribute(KSErr_s* errp, const char* attr, void** val, PList_t subject,
                     PList_t resource, PList_t auth_info, PList_t global_auth);
// The database name of the authentication information: 0 and *dbname, or -1.
int ACL_AuthInfoGetDbname(PList_t auth_info, char** dbname);

namespace ks::core {
// The request pipeline's access check, run after PathCheck: a request whose
// ACL list is not empty is evaluated for the right of its method
// ("http_get", ...) with the subject list holding the session (34) and the
// client address (23) and the resource list holding the request (35).
// Allowed: KS_PROCEED. Credentials needed: status 401 with
// WWW-authenticate: Basic realm="<prompt>", KS_ABORTED. Denied: 403,
// KS_ABORTED. A getter failure: 500 with the reason in the error log,
// KS_ABORTED.
int acl_check_request(Session* sn, Request* rq);
}  // namespace ks::core

// The older ACL interface.
int aclEvaluate(void* acl, void* right, pblock* client, int* dirno);
int symTableFindSym(void* table, const char* name, int type, void** sym);

#endif
