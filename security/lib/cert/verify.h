// Whether a certificate may be used: the purposes (usages) a certificate is
// checked for, and the check of a server certificate against the host name
// a client connected to.
#ifndef SECURITY_LIB_CERT_VERIFY_H
#define SECURITY_LIB_CERT_VERIFY_H

#include <cstdint>

#include "security/lib/cert/certificate.h"
#include "security/lib/util/types.h"

// The purpose a certificate is verified for.
enum CERTCertUsage : int32_t {
  CERT_USAGE_SSL_CLIENT = 0,
  CERT_USAGE_SSL_SERVER = 1,
  CERT_USAGE_SSL_SERVER_STEP_UP = 2,
  CERT_USAGE_SSL_CA = 3,
  CERT_USAGE_EMAIL_SIGNER = 4,
  CERT_USAGE_EMAIL_RECIPIENT = 5,
  CERT_USAGE_OBJECT_SIGNER = 6,
  CERT_USAGE_USER_CERT_IMPORT = 7,
  CERT_USAGE_VERIFY_CA = 8,
  CERT_USAGE_PROTECTED_OBJECT_SIGNER = 9,
};

// One problem found while verifying: the certificate it concerns (a
// reference the log holds), the error code, the depth (0 = the leaf) and a
// 32-bit argument (required bits, path length, validity, trust word).
struct CERTVerifyLogNode {
  CERTCertificate* cert;
  long error;
  unsigned int depth;
  uint32_t arg;
  CERTVerifyLogNode* next;
  CERTVerifyLogNode* prev;
};

// Every problem of one verification, sorted by depth (a node goes after the
// nodes of equal depth). The nodes live in `arena`, which the caller makes;
// CERT_ReleaseVerifyLog drops the references and frees the pool.
struct CERTVerifyLog {
  PLArenaPool* arena;
  unsigned int count;
  CERTVerifyLogNode* head;
  CERTVerifyLogNode* tail;
};

// Appends a node in the log's pool, holding a new reference to `cert`.
void AddToVerifyLog(CERTVerifyLog* log, CERTCertificate* cert, long error, unsigned int depth, uint32_t arg);
// Drops every node's reference and frees the pool (the log is left empty).
void CERT_ReleaseVerifyLog(CERTVerifyLog* log);

// Whether `cert` may be used for `usage` at time `t`: the leaf checks
// (refused certificate key, validity, key usage, certificate type, the
// leaf's own trust), then CERT_VerifyCertChain. Without a log the first
// problem fails the call with its error; with a log every problem is
// recorded and the walk goes on (to its end, or to a failure that ends it
// even so: no issuer, a name outside a CA's constraints, an untrusted
// self-issued issuer), and the call fails when it recorded any, with the
// error of the shallowest node (the log's head). The checks meet each
// certificate's problems before those of its issuer, so a log changes
// neither the verdict nor the error.
// An object signer (usage 6) without the object-signing type verifies only
// through a protected-object-signing CA; otherwise it fails with
// SECERR_INADEQUATE_CERT_TYPE, recorded with the leaf's own problems,
// before those of its chain.
// Usages 7 and 9 (and unknown ones) are refused without a log.
SECStatus CERT_VerifyCert(CERTCertDBHandle* handle, CERTCertificate* cert, PRBool checkSig, CERTCertUsage usage,
                          PRTime t, void* wincx, CERTVerifyLog* log);
// CERT_VerifyCert at the current time without a log.
SECStatus CERT_VerifyCertNow(CERTCertDBHandle* handle, CERTCertificate* cert, PRBool checkSig, CERTCertUsage usage,
                             void* wincx);
// The walk up the issuers, at most 20: issuer found, signature, revocation
// (the certificate's own problems), then the issuer's: its validity, basic
// constraints and path length, issuer trust (a trusted issuer ends the
// walk), CA type, key usage, name constraints; an untrusted self-issued
// issuer ends it with SECERR_UNTRUSTED_ISSUER.
// Trust never lifts name constraints: the trusted issuer that ends the walk
// applies its own to every name below it, and so does each CA trusted for
// the usage in the unbroken line of issuers above it, up to a self-issued
// one (trusting an intermediate keeps its trusted root's constraints).
// The name constraints bind the names of every certificate below the CA
// and, for server use (usages 1 and 2), the leaf's host name as
// CERT_VerifyCertName reads it, compared as a DNS name; one that cannot be
// read as such (not ASCII, say) is refused by every CA with DNS subtrees.
// A DNS name that is a wildcard as CERT_VerifyCertName reads it ("*.x.a")
// lies in an excluded DNS subtree when any host it matches does, and in a
// permitted one only when every such host does.
// A card (Fortezza) leaf makes a card chain: the leaf's key and every
// issuer's key are looked up in the compromised-key list (SEC_CheckKRL:
// no usable list fails too); every issuer must hold a card key
// (SECERR_NOT_CARD_CERT_IN_CARD_CHAIN; one that cannot be read is
// SECERR_BAD_KEY), the issuer of a user certificate with the certificate
// authority privilege (0x10), every issuer of a CA-level certificate
// (privilege 0x10 or 0x20) with the policy creation privilege (0x20), else
// SECERR_CA_CERT_INVALID. A card leaf whose key cannot be read or is listed
// fails even with a log.
// A log is used as by CERT_VerifyCert.
SECStatus CERT_VerifyCertChain(CERTCertDBHandle* handle, CERTCertificate* cert, PRBool checkSig, CERTCertUsage usage,
                               PRTime t, void* wincx, CERTVerifyLog* log);

// The name-constraints check of `caCert` against `names` (a circular list)
// whose entries came from the certificates whose DER subjects stand at the
// same positions of `subjects` (`count` entries, one per name). Null when
// every name respects the constraints; else a new reference to the
// certificate owning the first offending name (found by its subject), or
// to nothing findable, in which case the call still reports the violation
// through *violated. A CA without the extension passes; one whose extension
// does not decode is a violation. A name whose type has no subtree of its
// kind is not restricted by the permitted subtrees, except a directory
// name's e-mail attributes, which the RFC 822 ones restrict.
CERTCertificate* CERT_CompareNameSpace(CERTCertificate* caCert, CERTGeneralName* names, SECItem** subjects,
                                       int count, PLArenaPool* arena, CERTCertDBHandle* handle, PRBool* violated);

// The certificates a server sends: DER encodings in `certs[0..len)`,
// copies in `arena`.
struct CERTCertificateList {
  SECItem* certs;
  int len;
  PLArenaPool* arena;
};

// The certificate, then each issuer found by its issuer name, up to and
// including a self-issued certificate, or until no issuer is found, at most
// 20 issuers, and never the same certificate twice (a cross-signed cycle
// ends the list). Null with SECERR_NO_MEMORY when memory runs out.
CERTCertificateList* CERT_CertChainFromCert(CERTCertDBHandle* handle, CERTCertificate* cert);
void CERT_DestroyCertificateList(CERTCertificateList* list);

// The nickname the certificate carries (an other name of its subject
// alternative names with the nickname type, an IA5String), made unique in
// the database (`handle`, or the default when null) by " #n"; in `arena`
// when given, else on the heap. Null when it carries none.
char* CERT_GetNickName(CERTCertificate* cert, CERTCertDBHandle* handle, PLArenaPool* arena);

// A nickname for a CA certificate: the one it carries, else "<CN or OU> -
// <issuer O>" (or the issuer organisation alone), made unique by " #n". An
// empty text when the issuer has no organisation. A heap text the caller
// frees, or null when memory runs out.
char* CERT_MakeCANickname(CERTCertificate* cert);

// Imports CA certificates (DER) into the default database, in order:
// certificates already there are skipped; one that does not decode ends
// the import with failure; only CAs within their validity are imported
// (for usage 3 only SSL CAs). Usage 3 gives SSL valid-CA trust, usage 7
// valid-CA trust in the word of each CA type the certificate has, any other
// usage none. Each gets a CA nickname.
SECStatus CERT_ImportCAChain(SECItem* certs, int numcerts, CERTCertUsage usage);

// Lower-cases ASCII letters in place.
void sec_lower_string(char* s);

// The server certificate does not name the host connected to.
inline constexpr int SSL_ERROR_BAD_CERT_DOMAIN = -12276;

// Checks that `cert` names `hostname`. A certificate whose name-OK flag is
// set passes at once. The reference name is the SSL-server-name extension,
// else the subject's common name; without one: SECERR_NO_MEMORY (-8173).
// Matching ignores ASCII case and is otherwise exact:
//  - the host name equals the reference name; or
//  - the reference name is "*." followed by at least two non-empty labels,
//    and the host is one non-empty label, a dot and that remainder (a
//    wildcard stands for exactly one label, never for a bare public suffix
//    such as "*.com").
// Any other '*' (or shell-expression character) is an ordinary character.
// A host name that is an IPv4 or IPv6 address literal never matches: a
// server must be named by its host name. A host name with an empty label
// (leading, trailing or doubled dot) never matches. A reference name holding
// a blank or a control character names no host and matches none (so a
// person's name is never taken for a host). A mismatch fails with
// SSL_ERROR_BAD_CERT_DOMAIN; a null argument with SECERR_INVALID_ARGS.
SECStatus CERT_VerifyCertName(CERTCertificate* cert, const char* hostname);

#endif  // SECURITY_LIB_CERT_VERIFY_H
