/*
 * Logs an error under "admin40-runtime-commands" and aborts the request.
 */
#include "admserv/functions.h"
#include "admserv/interim/unavailable.h"

int admin40_runtime_commands(pblock*, Session* sn, Request* rq) { return ks::admserv::Unavailable("admin40-runtime-commands", sn, rq); }
