/*
 * Logs an error under "admin40-authenticate" and aborts the request.
 */
#include "admserv/functions.h"
#include "admserv/interim/unavailable.h"

int admin40_authenticate(pblock*, Session* sn, Request* rq) { return ks::admserv::Unavailable("admin40-authenticate", sn, rq); }
