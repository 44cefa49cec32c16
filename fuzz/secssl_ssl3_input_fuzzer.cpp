// Feeds SSL 3.0 input of any bytes to a fresh client or server connection.
// The first byte picks the side and the path: the gatherer and record
// handling over a local socket pair (the bytes as they come from the
// network), or the handshake framing with record plaintext cut in two.
// Nothing may crash, hang, read past the input or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/runtime/socket.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/ssl3_state.h"

namespace {

// A handler that parses what most messages hold: a byte, a 2-byte number,
// a 1-byte and a 3-byte length-prefixed field.
SECStatus Parse(sslSocket* ss, const unsigned char* b, unsigned int length) {
  if (ssl3_ConsumeHandshakeNumber(ss, 1, &b, &length) < 0) return SEC_FAILURE;
  if (ssl3_ConsumeHandshakeNumber(ss, 2, &b, &length) < 0) return SEC_FAILURE;
  SECItem item;
  if (ssl3_ConsumeHandshakeVariable(ss, &item, 1, &b, &length) != SEC_SUCCESS) return SEC_FAILURE;
  return ssl3_ConsumeHandshakeVariable(ss, &item, 3, &b, &length);
}

void Setup() {
  static bool done = [] {
    char dir[] = "/tmp/ssl3fuzzXXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    if (SECMOD_init((std::string(dir) + "/secmod.db").c_str()) != SEC_SUCCESS) abort();
    for (auto* h : {&ssl3_handlers.clientHello, &ssl3_handlers.serverHello, &ssl3_handlers.certificate,
                    &ssl3_handlers.serverKeyExchange, &ssl3_handlers.certificateRequest,
                    &ssl3_handlers.serverHelloDone, &ssl3_handlers.certificateVerify,
                    &ssl3_handlers.clientKeyExchange}) {
      *h = Parse;
    }
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size < 1 || size > 20000) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  PRFileDesc* fds[2] = {nullptr, nullptr};
  if (PR_NewTCPSocketPair(fds) != PR_SUCCESS) return 0;
  if (SSL_ImportFD(nullptr, fds[0]) != fds[0] || SSL_Enable(fds[0], SSL_OPT_SECURITY, 1) != 0) abort();
  sslSocket* ss = ssl_FindSocket(fds[0]);
  ss->sec->isServer = (mode & 1) != 0 ? PR_TRUE : PR_FALSE;
  ss->version = 0x0300;
  if (ssl3_InitState(ss) != SEC_SUCCESS) abort();
  // Some inputs start as an established connection waiting for records.
  if ((mode & 4) != 0) ss->ssl3->peerAuthenticated = PR_TRUE;
  ss->ssl3->waitState = (mode >> 3) % (idle_handshake + 1);
  if ((mode & 2) != 0) {
    if (PR_Send(fds[1], data, static_cast<PRInt32>(size), 0, PR_INTERVAL_NO_TIMEOUT) == static_cast<PRInt32>(size)) {
      PR_Shutdown(fds[1], PR_SHUTDOWN_SEND);
      for (int i = 0; i < 1000; ++i) {
        if (ssl3_GatherRecord(ss, 0) <= 0) break;
        ss->gather->readOffset = ss->gather->writeOffset;
      }
    }
  } else {
    // The plaintext must outlive a paused handler: keep it in one copy.
    const size_t half = size / 2;
    std::string copy(reinterpret_cast<const char*>(data), size);
    const auto* p = reinterpret_cast<const unsigned char*>(copy.data());
    if (ssl3_HandleHandshake(ss, p, static_cast<unsigned int>(half)) == 0) {
      ssl3_HandleHandshake(ss, p + half, static_cast<unsigned int>(size - half));
    }
  }
  PR_Close(fds[0]);
  PR_Close(fds[1]);
  return 0;
}
