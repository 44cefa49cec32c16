// Feeds SSL 3.0 input of any bytes to a fresh client or server connection
// whose handlers are the real ones of its side, in the wait state the
// first byte names. The first byte picks the side, the state and the path:
// the gatherer and record handling over a local socket pair (the bytes as
// they come from the network), or the handshake framing with record
// plaintext cut in two.
// Nothing may crash, hang, read past the input or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/scratch_dir.h"
#include "platform/runtime/socket.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/verify.h"
#include "security/lib/key/key_records.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/ssl/ssl_ciphers.h"

namespace {

// What a configured server holds: an RSA key and a chain to send.
SECKEYPrivateKey* server_key = nullptr;
SECItem chain_item{0, nullptr, 0};
unsigned char chain_der[] = {0x30, 0x03, 0x02, 0x01, 0x00};
CERTCertificateList server_chain{&chain_item, 1, nullptr};
CERTCertDBHandle cert_db{};

void Setup() {
  static bool done = [] {
    const std::string dir = ks::fuzz::ScratchDir("ssl3-input-fuzz");
    if (SECMOD_init((dir + "/secmod.db").c_str()) != SEC_SUCCESS) abort();
    std::string db = std::string(dir) + "/cert7.db";
    if (CERT_OpenCertDBFilename(&cert_db, db.data(), PR_FALSE) != SEC_SUCCESS) abort();
    CERT_SetDefaultCertDB(&cert_db);
    SECKEYPublicKey* pub = nullptr;
    server_key = SECKEY_CreateRSAPrivateKey(512, &pub, nullptr);
    if (server_key == nullptr) abort();
    SECKEY_DestroyPublicKey(pub);
    chain_item.data = chain_der;
    chain_item.len = sizeof chain_der;
    // Both sides' messages go to their real handlers.
    // What the set-up made is released when the process ends, so a run
    // over single inputs reports only what an input leaked.
    std::atexit([] {
      SECKEY_DestroyPrivateKey(server_key);
      CERT_SetDefaultCertDB(nullptr);
      CERT_CloseCertDB(&cert_db);
    });
    ssl_ResetCipherPolicyForTesting();
    for (uint16_t s : {0x0001, 0x0003, 0x0004, 0x0006, 0x0009, 0x000A, 0x001C, 0xFFE0, 0xFFE1}) {
      SSL_SetPolicy(s, SSL_ALLOWED);
      SSL_EnableCipher(s, PR_TRUE);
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
  if (ss->sec->isServer) {
    ss->serverKey[kt_rsa] = server_key;
    ss->serverCertChain[kt_rsa] = &server_chain;
    ss->requestCertificate = (mode & 0x80) != 0;
  }
  if (ssl3_InitState(ss) != SEC_SUCCESS) abort();
  // Some inputs start as an established connection waiting for records.
  if ((mode & 4) != 0) ss->ssl3->peerAuthenticated = PR_TRUE;
  if (!ss->sec->isServer && (mode & 0x80) != 0) {
    // A client after a first handshake with a server that signalled secure
    // renegotiation: a HelloRequest renegotiates, a ServerHello must carry
    // both Finished values.
    ss->ssl3->haveFinished = PR_TRUE;
    ss->ssl3->peerSecureRenegotiation = PR_TRUE;
    ss->ssl3->gotFinished = PR_TRUE;
  }
  // A state past the hello has a suite chosen, as a real handshake would:
  // the export one or a strong one by the mode.
  ss->ssl3->waitState = static_cast<SSL3WaitState>((mode >> 3) % (idle_handshake + 1));
  ss->ssl3->cipher_suite = (mode & 0x40) != 0 ? 0x0003 : 0x000A;
  if (ssl3_SetupPendingCipherSpec(ss, ss->ssl3) != SEC_SUCCESS) abort();
  // From the key exchange on, the pending spec holds keys (from a fresh
  // secret here), as it does in a real handshake.
  const int state = ss->ssl3->waitState;
  if ((state == wait_cert_verify || state == wait_change_cipher || state == wait_finished) &&
      InitPendingCipherSpec(ss, ss->ssl3->pwSpec, nullptr) != SEC_SUCCESS) {
    abort();
  }
  if (ss->sec->isServer && ss->ssl3->waitState == wait_client_hello && (mode & 0x86) == 0x86) {
    // The SSL 2.0-format hello a client sends first.
    std::string copy(reinterpret_cast<const char*>(data), size);
    SSL3_HandleV2ClientHello(ss, reinterpret_cast<unsigned char*>(copy.data()), static_cast<int>(size));
  } else if ((mode & 2) != 0) {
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
  ss->serverKey[kt_rsa] = nullptr;
  ss->serverCertChain[kt_rsa] = nullptr;
  PR_Close(fds[0]);
  PR_Close(fds[1]);
  return 0;
}
