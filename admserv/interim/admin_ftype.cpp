/*
 * Logs an error under "admin-ftype" and aborts the request.
 */
#include "admserv/functions.h"
#include "admserv/interim/unavailable.h"

int admin_ftype(pblock*, Session* sn, Request* rq) { return ks::admserv::Unavailable("admin-ftype", sn, rq); }
