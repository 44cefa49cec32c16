// Stand-ins for the protocol steps whose code is not built yet. Each fails
// the way a socket with nothing to offer fails, so a secure socket gives a
// clear error instead of hanging. Whoever builds a step deletes its
// stand-in here.
#include "platform/runtime/errors.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/util/memory.h"

namespace {

int Disabled() {
  PORT_SetError(SSL_ERROR_SSL_DISABLED);
  return -1;
}

SECStatus DisabledStatus() {
  PORT_SetError(SSL_ERROR_SSL_DISABLED);
  return SEC_FAILURE;
}

}  // namespace

// SSL 3.0.
int ssl3_RedoHandshake(sslSocket*) { return Disabled(); }

// SSL 3.0 server side.
ssl3MessageHandlers ssl3_serverHandlers = {};
SECStatus SSL3_HandleV2ClientHello(sslSocket*, unsigned char*, int) { return DisabledStatus(); }
