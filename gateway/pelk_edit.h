// The gateway's editor program: one directory entry as an edit form, or an
// empty add form for a new entry, run by the administration server as a
// task program (GET and HEAD only).
//
// Query string: pieces separated by "&". The first is the template name
// (as it stands; empty: none). Further pieces, case ignored, unknown ones
// ignored, the leftmost of a repeated key winning: "add" (the whole piece:
// add mode), "dn=" (the DN to show, URL-decoded), "info=", "dnattr=",
// "dndesc=" (texts of the template directives, URL-decoded), any piece
// beginning with "reauth" (the answer asks the browser for credentials
// again) and "lang=" (the page's language). Without "dn=", PATH_INFO less
// one leading "/" is the DN; in edit mode without either the DN is the
// administrator's own.
//
// Two identities are kept apart: the DN shown is the request's; the session
// is always bound as the administrator of the credential pipe with the
// administrator's password, never as the DN shown. No password is an error
// (53), never an anonymous bind. Outside the administration server
// (HALCYTE_ROOT unset) the program reports error 52. An "ldaps" directory
// URL needs the SSL layer's opener; without it the program ends with error
// 23 and opens no connection.
#ifndef GATEWAY_PELK_EDIT_H
#define GATEWAY_PELK_EDIT_H

#include "ldap/ldap.h"

// The parsed query string of the editor.
struct pelkeditquery {
  char* pq_template;     // template name, or null (owned)
  char* pq_dn;           // DN from "dn=" or PATH_INFO, or null (owned)
  int pq_options;        // display options: 4, plus 8 for add mode
  int pq_reauth;         // a "reauth" piece was given
  char* pq_lang;         // tag of "lang=", or null (owned)
  char* pq_info;         // "info=", "dnattr=", "dndesc=" texts, or null (owned)
  char* pq_dnattr;
  char* pq_dndesc;
};

// Parses a query string and PATH_INFO (either may be null) into q.
void pelk_edit_parse_query(const char* query, const char* path_info, pelkeditquery* q);
// Frees the texts of q.
void pelk_edit_free_query(pelkeditquery* q);

// Host and port of a directory URL: the host runs from behind "ldap://"
// (or "ldaps://", then *secure is 1) to the next ':', the port from there
// to the next '/'. 0, or -1 when the URL has no scheme, port or '/'.
int pelk_edit_parse_url(const char* url, char** host, int* port, int* secure);

// The program: everything after the command line. Returns the exit status
// (0); errors end the program through pelk_exit.
int pelk_edit_main(int argc, char** argv);

// Rebind callback of the editor's session: with freeit 0 hands out the
// administrator's DN and password the session was bound with (simple
// authentication); the LDAP library gives them only to the session's own
// host and port. Answers 0.
int ldap_rebind_proc(LDAP* ld, char** dnp, char** passwdp, int* authmethodp, int freeit, void* arg);

#endif  // GATEWAY_PELK_EDIT_H
