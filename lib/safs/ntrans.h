// Name translation: functions of the NameTrans stage that turn the URI
// (request variable "ppath") into a file path or end the request with a
// redirect.
#ifndef LIB_SAFS_NTRANS_H
#define LIB_SAFS_NTRANS_H

#include "platform/servercore/records.h"

// "assign-name" (from, name, stop).
int ntrans_assign_name(pblock* pb, Session* sn, Request* rq);
// "redirect" (from, url or url-prefix, escape): 302.
int ntrans_redirect(pblock* pb, Session* sn, Request* rq);
// "unix-home" (from, subdir, pwfile, name): ~user URIs to home directories.
int ntrans_unix_home(pblock* pb, Session* sn, Request* rq);
// Init of "unix-home" (pwfile): reads the users' home directories once.
int ntrans_uhome_init(pblock* pb, Session* sn, Request* rq);
void ntrans_uhome_terminate(void* unused);
// "pfx2dir" (from, dir, name).
int ntrans_pfx2dir(pblock* pb, Session* sn, Request* rq);
// "document-root" (root, address, port).
int ntrans_docroot(pblock* pb, Session* sn, Request* rq);
// "brindle-redirect" (from, url).
int ntrans_brindle_redirect(pblock* pb, Session* sn, Request* rq);
// The home page (path) for the URI "/".
int ntrans_homepage(pblock* pb, Session* sn, Request* rq);
// Request variable user becomes name.
int ntrans_user2name(pblock* pb, Session* sn, Request* rq);
void ntrans_init_crits();

// Looks user up in a password file (user null: fills the home cache).
// 1 found ("uid:home" in buf, 256 bytes), 0 not found, -1 error (system
// error text in buf).
int _passwd_scan(const char* pwfile, const char* user, char* buf);
// The home directory of user (a new text) with its uid text, or null.
char* _name2dir(const char* user, const char* pwfile, char** uid);

#endif
