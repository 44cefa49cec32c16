// The SSL 2.0 handshake messages.
#include "platform/runtime/errors.h"
#include "security/lib/ssl/ssl2_records.h"

int ssl2_HandleClientHelloMessage(sslSocket*) {
  PORT_SetError(SSL_ERROR_SSL_DISABLED);
  return -1;
}

int ssl2_HandleServerHelloMessage(sslSocket*) {
  PORT_SetError(SSL_ERROR_SSL_DISABLED);
  return -1;
}
