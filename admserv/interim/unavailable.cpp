/*
 * Logs the refusal under the function's own name and always returns KS_ABORTED, whatever the
 * request.
 */
#include "admserv/interim/unavailable.h"

#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"

namespace ks::admserv {
int Unavailable(const char* name, Session* sn, Request* rq) {
  log_error(DEGREE_FAILURE, name, sn, rq, "this server function is not part of this build");
  return KS_ABORTED;
}
}  // namespace ks::admserv
