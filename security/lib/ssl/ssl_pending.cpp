// Stand-ins for the protocol steps whose code is not built yet. Each fails
// the way a socket with nothing to offer fails, so a secure socket gives a
// clear error instead of hanging. Whoever builds a step deletes its
// stand-in here.
#include "platform/runtime/errors.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/util/memory.h"

namespace {

int Disabled() {
  PORT_SetError(SSL_ERROR_SSL_DISABLED);
  return -1;
}

int NoSocks() {
  PR_SetError(PR_NOT_IMPLEMENTED_ERROR, 0);
  return -1;
}

}  // namespace

// SSL 2.0 handshake and record layer.
int ssl_BeginClientHandshake(sslSocket*) { return Disabled(); }
int ssl_BeginServerHandshake(sslSocket*) { return Disabled(); }
int ssl_SendClear(sslSocket*, const unsigned char*, unsigned int, int) { return Disabled(); }
int ssl_GatherRecord(sslSocket*, int) { return Disabled(); }
void ssl_DestroyConnectInfo(sslConnectInfo* ci) {
  // Until the SSL 2.0 handshake lands no session is ever attached here.
  ssl_FreeBuf(&ci->sendBuf);
  ci->sid = nullptr;
}

// SSL 3.0.



int ssl3_RedoHandshake(sslSocket*) { return Disabled(); }


// SOCKS: the option cannot be switched on until the client lands.
int ssl_CreateSocksInfo(sslSocket*) { return NoSocks(); }
int ssl_CopySocksInfo(sslSocket*, sslSocket*) { return NoSocks(); }
void ssl_DestroySocksInfo(sslSocksInfo*) {}
int ssl_SocksConnect(sslSocket*, const PRNetAddr*) { return NoSocks(); }
PRFileDesc* ssl_SocksAccept(sslSocket*, PRNetAddr*) {
  NoSocks();
  return nullptr;
}
int ssl_SocksBind(sslSocket*, const PRNetAddr*) { return NoSocks(); }
int ssl_SocksListen(sslSocket*, int) { return NoSocks(); }
int ssl_SocksRecv(sslSocket*, unsigned char*, int, int) { return NoSocks(); }
int ssl_SocksSend(sslSocket*, const unsigned char*, int, int) { return NoSocks(); }
int ssl_SocksRead(sslSocket*, unsigned char*, int) { return NoSocks(); }
int ssl_SocksWrite(sslSocket*, const unsigned char*, int) { return NoSocks(); }
int ssl_SocksGetsockname(sslSocket*, PRNetAddr*) { return NoSocks(); }
PRBool ssl_SocksPending(sslSocket*) { return PR_FALSE; }
