/*
 * Logs an error under "admin-check-admpw" and aborts the request.
 */
#include "admserv/functions.h"
#include "admserv/interim/unavailable.h"

int admin_check_admpw(pblock*, Session* sn, Request* rq) { return ks::admserv::Unavailable("admin-check-admpw", sn, rq); }
