// Client-certificate authentication: the access-control engine's "ssl"
// method, its getters, and the "get-client-cert" check and certificate to
// user mapping.
//
// The certificate of a connection is the SSL layer's peer certificate,
// kept in the connection's client record (sn->clauth->cert, a
// CERTCertificate released with CERT_DestroyCertificate) with the local
// user it maps to. When the first handshake brought none, asking for one
// starts a second handshake on the live connection (SSL_RedoHandshake with
// the request-certificate option). The SSL engine refuses that (-12199)
// for a client that did not signal secure renegotiation (RFC 5746): then
// "client does not support secure renegotiation" is logged and the request
// goes on without a certificate. SSL 2.0 connections cannot be asked
// again. The client has the session's read time-out (30 seconds when
// unset) to complete the handshake; bytes it sends meanwhile are joined to
// the session's input buffer after its unread bytes, so the request reads
// them next. A failed second handshake closes the connection after the
// answer.
//
// Certificates are registered in the local user database (ksadb.h) by
// their DER, from the Basic credentials of the user, and mapped to LDAP
// entries by acl_map_cert_to_user (ldapu.h).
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
