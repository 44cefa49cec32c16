// The server's side of the access-control engine: its start-up in two
// phases around the reading of the configuration, the methods "basic" and
// "ssl" with their attribute getters, the Init functions through which a
// configuration registers more, and "check-acl".
#ifndef LIB_SAFS_ACLGLUE_H
#define LIB_SAFS_ACLGLUE_H

#include "platform/servercore/acl.h"
#include "platform/servercore/records.h"

// The engine's handles of the two methods (-2 until registered).
extern ACLMethod_t ACL_MethodBasic;
extern ACLMethod_t ACL_MethodSSL;

// First phase, before the configuration is read: 0, or -1.
int ACL_InitHttp();
int ACL_InitSafs();
int init_acl_modules(KSErr_s* errp);
// Second phase, after it: reads "<server root>/shared/config/dbswitch.conf"
// and checks the default database. 0, or -1 (or the reader's negative
// result).
int ACL_InitHttpPostTessel();
int ACL_InitSafsPostTessel();

// "check-acl" (acl, path).
int pcheck_check_acl(pblock* pb, Session* sn, Request* rq);
int pcheck_check_acl30(pblock* pb, Session* sn, Request* rq);
// Acts on the evaluation state stored in the request.
int pcheck_acl_state(pblock* pb, Session* sn, Request* rq);

// The database names of dbswitch.conf: -1 listed, -4 failure.
int ACL_GetDbnames(char*** names, int* count);
void ACL_FreeDbnames(char** names);
int dbEmptyCB(KSErr_s* errp, void* arg, const char* dbname, void** user);

// Init functions (0, or -1 with the parameter "error" set or a log line).
int register_attribute_getter(pblock* pb, Session* sn, Request* rq);
int register_method(pblock* pb, Session* sn, Request* rq);
int set_default_method(pblock* pb, Session* sn, Request* rq);
int set_default_database(pblock* pb, Session* sn, Request* rq);
int register_module(pblock* pb, Session* sn, Request* rq);
int register_database_type(pblock* pb, Session* sn, Request* rq);
int register_database_name(pblock* pb, Session* sn, Request* rq);

#endif
