/*
 * Logs an error under "admin40-host-ip-check" and aborts the request.
 */
#include "admserv/functions.h"
#include "admserv/interim/unavailable.h"

int admin40_host_ip_check(pblock*, Session* sn, Request* rq) { return ks::admserv::Unavailable("admin40-host-ip-check", sn, rq); }
