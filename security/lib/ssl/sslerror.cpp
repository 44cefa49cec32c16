// Mapping a low-level failure to the SSL error a step reports.
#include "platform/runtime/errors.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/util/memory.h"

int ssl_MapLowLevelError(int err) {
  switch (PORT_GetError()) {
    // Codes too general to tell the caller what went wrong.
    case 0:
    case PR_IO_ERROR:
    case SECERR_IO:
    case SECERR_LIBRARY_FAILURE:
    case SECERR_BAD_DATA:
    case SSL_ERROR_BAD_CLIENT:
    case SSL_ERROR_BAD_SERVER:
      PORT_SetError(err);
      break;
    default:
      break;
  }
  return PORT_GetError();
}
