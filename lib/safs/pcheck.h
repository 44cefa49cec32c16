// Path checks: functions of the PathCheck stage that inspect or adjust the
// file path name translation produced (request variable "path").
#ifndef LIB_SAFS_PCHECK_H
#define LIB_SAFS_PCHECK_H

#include "platform/servercore/records.h"

// "uri-clean": refuses paths that are not absolute (-1) or that climb out
// of the tree or hide in it ("." or ".." components: 404).
int pcheck_uri_clean(pblock* pb, Session* sn, Request* rq);
// "find-index" (index-names): a directory URI without its trailing '/' is
// redirected to the URI with it; a directory gets the first of the
// comma-separated index files that exists.
int pcheck_find_index(pblock* pb, Session* sn, Request* rq);
// "require-auth" (path, auth-type, auth-user, auth-group, realm): passes a
// request authenticated as required, else answers 401 with a Basic prompt.
int pcheck_require_auth(pblock* pb, Session* sn, Request* rq);
// Path-info splitting: the longest existing file prefix of the path becomes
// the path and the rest path-info.
int pcheck_find_path(pblock* pb, Session* sn, Request* rq);
// "deny-existence" (path, bong-file).
int pcheck_deny_existence(pblock* pb, Session* sn, Request* rq);
// "find-links" (disable: letters h, s, o; dir).
int pcheck_find_links(pblock* pb, Session* sn, Request* rq);
// "detect_vulnerable" (dest): redirects the maker's browsers before 1.2.
int pcheck_detect_vulnerable(pblock* pb, Session* sn, Request* rq);
// "cache-control" (control).
int pcheck_set_cache_control(pblock* pb, Session* sn, Request* rq);
// SSL logout: the connection's SSL session is not to be resumed.
int pcheck_ssl_logout(pblock* pb, Session* sn, Request* rq);

// Concatenates directory and name into buf; returns buf.
char* _make_path(const char* dir, const char* name, char* buf);

#endif
