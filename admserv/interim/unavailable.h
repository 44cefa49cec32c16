// What a server function that is not part of this build answers: an error
// line naming it, and -1 (the request ends in the Error stage).
#ifndef ADMSERV_INTERIM_UNAVAILABLE_H
#define ADMSERV_INTERIM_UNAVAILABLE_H

#include "platform/servercore/records.h"

namespace ks::admserv {
int Unavailable(const char* name, Session* sn, Request* rq);
}  // namespace ks::admserv

#endif  // ADMSERV_INTERIM_UNAVAILABLE_H
