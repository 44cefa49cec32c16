/*
 * Logs an error under "admin-error" and aborts the request.
 */
#include "admserv/functions.h"
#include "admserv/interim/unavailable.h"

int admin_error(pblock*, Session* sn, Request* rq) { return ks::admserv::Unavailable("admin-error", sn, rq); }
