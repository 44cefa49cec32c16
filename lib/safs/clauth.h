// Client-certificate authentication: the access-control engine's "ssl"
// method, its getters, and the "get-client-cert" check and certificate to
// user mapping.
//
// The certificate of a connection is what the SSL layer left in the
// session's client record (sn->clauth->cert). This server has no SSL layer
// yet: no connection ever carries a certificate and a new handshake cannot
// be asked for, so these functions answer as they do for a client without
// one (403, or -2 where "require" is "0"). The local user database is the
// core's, which keeps no users.
#ifndef LIB_SAFS_CLAUTH_H
#define LIB_SAFS_CLAUTH_H

#include "platform/servercore/acl.h"
#include "platform/servercore/records.h"

int CA_Initialize(int a, int b);
int CA_GetClientCert(pblock* pb, Session* sn, Request* rq);
int CA_RequestClientCert(pblock* pb, Session* sn, Request* rq);
int CA_MapCertToUser(pblock* pb, Session* sn, Request* rq);
int CA_GetUserID(pblock* pb, Session* sn, Request* rq);
// "get-client-cert" (method, fn, dorequest, require).
int CA_getcert(pblock* pb, Session* sn, Request* rq);
// Certificate to user (method, fn, makefrombasic, require, userdb, realm).
int CA_cert2user(pblock* pb, Session* sn, Request* rq);
int get_user_cert_ssl(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info,
                      PList_t global_auth, void* arg);
int get_auth_user_ssl(KSErr_s* errp, PList_t subject, PList_t resource, PList_t auth_info,
                      PList_t global_auth, void* arg);
// True for negative LDAP-utilities codes and 32 (no such object).
int ldapu_benign_error(int code);
// Text of a security error code ("" for codes without one).
const char* mapSecError(int code);

#endif
