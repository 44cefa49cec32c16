// The server functions the administration server registers by name
// (func_standard). All have the server-function form: (directive
// parameters, session, request) -> 0 proceed, -1 abort, -2 not applicable.
#ifndef ADMSERV_FUNCTIONS_H
#define ADMSERV_FUNCTIONS_H

#include "platform/servercore/records.h"

// Declares one C++ function for each named row of func_standard, all with the same signature so
// that their addresses fit the same field of the table. A function added here can be reached by
// name only after it also gets a row there.
int auth_basic1(pblock* pb, Session* sn, Request* rq);
int pcheck_require_auth(pblock* pb, Session* sn, Request* rq);
int simple_user(pblock* pb, Session* sn, Request* rq);
int pcheck_find_index(pblock* pb, Session* sn, Request* rq);
int pcheck_uri_clean(pblock* pb, Session* sn, Request* rq);
int cgi_send(pblock* pb, Session* sn, Request* rq);
int service_plain_file(pblock* pb, Session* sn, Request* rq);
int service_imagemap(pblock* pb, Session* sn, Request* rq);
int admin40_log_record(pblock* pb, Session* sn, Request* rq);
// This one and the next three answer through Unavailable: they ignore pb, log an error and abort.
int admin_check_admpw(pblock* pb, Session* sn, Request* rq);
int admin_uri2path(pblock* pb, Session* sn, Request* rq);
int admin_ftype(pblock* pb, Session* sn, Request* rq);
int admin_error(pblock* pb, Session* sn, Request* rq);
int pcheck_check_acl(pblock* pb, Session* sn, Request* rq);
int ntrans_assign_name(pblock* pb, Session* sn, Request* rq);
int ntrans_redirect(pblock* pb, Session* sn, Request* rq);
// The last four do the same, so they never return -2.
int admin40_authenticate(pblock* pb, Session* sn, Request* rq);
int admin40_isdiropen(pblock* pb, Session* sn, Request* rq);
int admin40_host_ip_check(pblock* pb, Session* sn, Request* rq);
int admin40_runtime_commands(pblock* pb, Session* sn, Request* rq);

#endif  // ADMSERV_FUNCTIONS_H
