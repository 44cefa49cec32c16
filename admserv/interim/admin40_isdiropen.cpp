/*
 * Logs an error under "admin40-isdiropen" and aborts the request.
 */
#include "admserv/functions.h"
#include "admserv/interim/unavailable.h"

int admin40_isdiropen(pblock*, Session* sn, Request* rq) { return ks::admserv::Unavailable("admin40-isdiropen", sn, rq); }
