/*
 * Logs an error under "admin-uri2path" and aborts the request.
 */
#include "admserv/functions.h"
#include "admserv/interim/unavailable.h"

int admin_uri2path(pblock*, Session* sn, Request* rq) { return ks::admserv::Unavailable("admin-uri2path", sn, rq); }
