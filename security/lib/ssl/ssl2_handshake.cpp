// The SSL 2.0 handshake messages and the connection's handshake
// information.
#include <cstring>

#include "platform/runtime/errors.h"
#include "security/lib/ssl/ssl2_records.h"
#include "security/lib/ssl/ssl_sessions.h"

int ssl2_HandleClientHelloMessage(sslSocket*) {
  PORT_SetError(SSL_ERROR_SSL_DISABLED);
  return -1;
}

int ssl2_HandleServerHelloMessage(sslSocket*) {
  PORT_SetError(SSL_ERROR_SSL_DISABLED);
  return -1;
}

void ssl_DestroyConnectInfo(sslConnectInfo* ci) {
  ssl_FreeBuf(&ci->sendBuf);
  if (ci->sid != nullptr) ssl_FreeSID(ci->sid);
  // Challenges, connection ID and both keys go with it.
  explicit_bzero(ci, sizeof *ci);
}
