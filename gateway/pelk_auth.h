// The authentication pages of the gateway: a search form in which users
// name who they are, a password form for a known DN, each with a banner
// that says whether the browser holds a valid authentication cookie; and
// the page of an authentication that failed or expired. Every value placed
// into a page (destination URL, hint, DNs) is escaped for HTML.
#ifndef GATEWAY_PELK_AUTH_H
#define GATEWAY_PELK_AUTH_H

// Reads the posted "authdesturl" and "authhint"; with binddn writes the
// password form for it (binddn is URL-decoded in place), else the search
// form with the hint.
void pelk_emit_auth_form(char* binddn);
void emit_authsearchform(char* authdesturl, char* authhint);
void emit_authpwform(char* binddn, char* authdesturl);
// The banner: the request's cookie is looked up (authenticated, expired or
// not); with a destination only the first part is written.
void emit_authstatus(int hasDestination, int passwordForm, char* binddn);

// The page for an authentication that failed or expired (a cookie status
// code): deletes the presented cookie's record, tells the browser to drop
// the cookie, and offers to authenticate again. Does not end the program.
void pelk_dn2passwd_error(int code);

#endif  // GATEWAY_PELK_AUTH_H
