// The gateway's layer over the LDAP client: the bind that learns the
// server's protocol version, the administrator's identity under the
// administration server, user ids to DNs, existence tests, DN comparison
// and decomposition, and the LDAP error texts and pages.
//
// The credentials the session was bound with are recorded for the process
// (pelk_get_bind_credentials); the rebind callback hands them out, and the
// LDAP library gives them only to connections to the session's own host
// and port (referrals elsewhere are bound anonymously).
#ifndef GATEWAY_PELK_LDAP_H
#define GATEWAY_PELK_LDAP_H

#include <string>

#include "ldap/ldap.h"

// Gateway error codes of this family.
constexpr int PELK_ERR_NOSESSION = 7;
constexpr int PELK_ERR_LDAP = 8;
constexpr int PELK_ERR_NOCONFIG = 19;
constexpr int PELK_ERR_SSLINIT = 23;
constexpr int PELK_ERR_SSLPATH = 32;
constexpr int PELK_ERR_IDENTITY = 35;
constexpr int PELK_ERR_LOCALDB = 48;

// The longest user id pelk_uid2dn looks up.
constexpr int PELK_MAX_UID = 80;

// Opens the session to the configured directory when *ld is null (with the
// SSL flag over LDAP over SSL: see ks::gateway::StartClientSsl),
// applies the posted "ldapsizelimit" and "ldaptimelimit", and binds:
// under the administration server as the administrator of the credential
// block; elsewhere with a posted "passwd" as the posted "binddn" (or "dn"),
// or with the password of the request's authentication cookie (never for a
// directory named by a posted "ldapserver" or "ldapport"); anonymously
// otherwise or with skipauth. With lfdp, reads the filter descriptor.
// Answers 1 (bound with a password, or a local database) or 2
// (anonymous); failures end the program.
int pelk_init_ldap(LDAP** ld, LDAPFiltDesc** lfdp, int skipauth);
// For an open session: limits, and a bind with no DN and the posted
// password. Answers as pelk_init_ldap; nothing is recorded.
int pelk_init_ldap_woSSL(LDAP** ld, LDAPFiltDesc** lfdp);

// Simple bind. Before the first successful bind of the process the
// protocol version is chosen: with "international Y" the highest the
// server lists in its root entry (default 2, at most 3; read on a session
// of its own to the configured host and port), set on the session;
// otherwise 2 and the session is left as it is. The first
// successful bind stores the version in gc. Answers the LDAP result.
int pelk_bind_probe(LDAP* ld, const char* dn, const char* password);
// The highest supportedLDAPVersion of the server's root entry, or def.
int pelk_probe_version(LDAP* ld, int def);
// Records the credentials of a successful bind and installs the rebind
// callback on the session.
void pelk_set_bind_credentials(LDAP* ld, const char* dn, const char* password);

// The administrator's identity from the administration server's credential
// block: new copies (free(); wipe the password) into the cells given. An
// identity known only by user id is looked up with pelk_uid2dn under the
// configured base DN. 0, or -1 after gateway error 35 (errflags).
int pelk_get_adm_identity(LDAP* ld, char** uid, char** dn, char** password, int errflags);
// The DN (free()) of the one entry whose "uid" is uid under base, or null
// with *lderr (an LDAP result, 0 when the search worked) and *errtext (a
// message of the string database, or null) set. The id is escaped for the
// filter (RFC 4515); ids longer than 80 characters are refused before any
// search. Binds as the configured bind DN for the search and then again
// with the recorded credentials, if any.
char* pelk_uid2dn(LDAP* ld, const char* uid, const char* base, int* lderr, const char** errtext);
// The filter pelk_uid2dn searches with.
char* pelk_uid_filter(const char* uid);

// Gateway error 48 (local database) or 8 with the session's LDAP error;
// for a secure session that could not connect, with the security error's
// text (the directory's certificate refused, the handshake failed).
void pelk_ldap_error(LDAP* ld, int errflags);
// A new text (free()) for a result page about an LDAP result code.
char* pelk_ldaperr2string(int code);

// True when a base search finds the entry. Without it, *matched (when
// given) is a new copy of the DN the server matched, or null. A result
// other than success and "no such object" is reported with errflags.
int pelk_ldap_entry_exists(LDAP* ld, const char* dn, char** matched, int errflags);
int pelk_ldap_parent_exists(LDAP* ld, const char* dn, int errflags);

// The recorded bind DN and password (owned by the library; null when
// none). 1 when credentials are recorded.
int pelk_get_bind_credentials(const char** dn, const char** password);
// With recorded credentials: whether their DN is dn (pelk_dn_cmp; def when
// it cannot be split). Without: def, but 0 for a local database outside
// user-server mode.
int pelk_bound_as_dn(const char* dn, int def);
// Rebind callback: with freeit 0 hands out the recorded DN and password
// (owned by the library) with simple authentication; answers 0.
int pelk_rebind_proc(LDAP* ld, char** dnp, char** passwdp, int* authmethodp, int freeit, void* arg);

// The first search object (by object-type name), search attribute (by
// label) or search match (by prompt) of that name, case ignored, or null.
ldap_searchobj* pelk_type2searchobj(ldap_searchobj* list, const char* type);
ldap_searchattr* pelk_label2searchattr(ldap_searchobj* so, const char* label);
ldap_searchmatch* pelk_prompt2searchmatch(ldap_searchobj* so, const char* prompt);

// 1 when the DNs are equal: as texts without regard to case, or component
// by component (case ignored, blanks around components dropped) with the
// same number of components. 0 for a missing DN or one that cannot be
// split.
int pelk_dn_cmp(const char* a, const char* b);
// New text (free()): the components after the first, joined by ","; ""
// for a one-component DN; null when the DN cannot be split.
char* pelk_dn_parent(const char* dn);
// 1 when parent is the DN's parent (pelk_dn_cmp); 0 for an empty DN.
int pelk_is_dnparent(const char* parent, const char* dn);
// The type=value parts of the first RDN, values unquoted (a leading '"'
// quotes a value; quotes are dropped and a backslash keeps the character
// after it); free with ldap_value_free. Null when a part lacks '='.
char** pelk_rdn_values(const char* dn);

// Display option of pelk_read_entry: the authentication form for the DN
// instead of the entry.
constexpr int PELK_DISP_AUTHFORM = 2;

// Writes the page of one entry through a template of the display engine
// (gateway/pelk_display.h): tmplname, else the posted "displaytemplate",
// else the configured template the entry's object classes choose (ocvals,
// or read from the entry). Without any, the plain form: its user-friendly
// name as title, then every attribute with its values escaped. A failed
// search or a missing entry is the LDAP error page (the program ends).
// With option PELK_DISP_AUTHFORM the authentication form for the DN is
// written instead.
void pelk_read_entry(LDAP* ld, char* dn, char** ocvals, const char* tmplname, int options);
// Follows an LDAP URL: a URL that cannot be read is gateway error 17, 15
// (no DN), 16 (unknown scope) or 3, with the URL. Without a session one is
// opened to the URL's host and port (those configured when it names none)
// and unbound at the end; only the configured directory gets the request's
// credentials, another server is bound anonymously. A base-scope URL with
// the filter "(objectClass=*)" shows the entry (pelk_read_entry); any other
// is searched and its entries listed under the URL as title.
void pelk_ldapurl_search(LDAP* ld, const char* url, int options);
// The location chooser of a form, from template arguments "name" (default
// "base"), "prefix" and "suffix" (written as they stand around a list) and
// "rootname" (the text of the empty DN, message 266 by default). The
// choices are the configured locations, or else the base DN followed by
// the entries the configured location URL finds, sorted by DN. More than
// one choice is a SELECT list, one a hidden field. Values are URL-escaped
// DNs; texts are the location labels or the DN's components without the
// ones it shares with the base DN, escaped. A location URL that cannot be
// read is gateway error 6; a failed search the LDAP error page, both with
// errflags. Without a session one is opened and unbound at the end.
void pelk_emit_location_popup(LDAP** ld, int argc, char** argv, int errflags);
// One choice of the chooser (hidden: the value alone); basecomps are the
// base DN's components without types, or null.
void pelk_emit_location_option(const char* dn, const char* label, char** basecomps, int hidden,
                               const char* rootname);

namespace ks::gateway {

// The client SSL start-up of the gateway, once per process: the
// certificate database of the security path (pelkconfig gc_securitypath,
// from "securitypath" or the administration server's CertDBFile) opened as
// the default with ldapssl_client_init; the host name of every secure
// session is checked against the directory's certificate. No security
// path: gateway error 32; a start-up failure: gateway error 23 with the
// path and the security error's text. Both end the program.
void StartClientSsl();

// The text of the calling thread's last security or SSL error
// (SSL_Strerror), or fallback ("" for null) when it has none.
std::string SecurityErrorText(const char* fallback);

}  // namespace ks::gateway

#endif  // GATEWAY_PELK_LDAP_H
