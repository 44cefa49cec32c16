// The peer of our SSL 2.0 server and of our SSL 2.0 client, sending any
// bytes. The first input byte picks the side and its options (SSL 3.0 on,
// a certificate request, what the hooks answer); the rest arrives from an
// in-memory lower layer in pieces, from the first record through every
// handler the bytes reach, and what our side sends is dropped. The server
// has a fixed 512-bit key and certificate from the test PKI; the client
// answers a certificate request with the test client's. The generator is
// fed a fixed seed at start (it mixes in clock noise of its own, so our
// side's random values still differ between runs). The set-up (the test
// PKI is made with the OpenSSL command line when no test run left it
// behind: seconds) is done in LLVMFuzzerInitialize, which the per-input
// time limit does not cover.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/runtime/errors.h"
#include "platform/runtime/socket.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/hash/random.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/ssl/ssl_tables.h"
#include "fuzz/scratch_dir.h"
#include "tests/support/ssl_identity.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at;
};

PRDescIdentity input_id = PR_INVALID_IO_LAYER;
PRIOMethods input_methods;

PRInt32 InputRecv(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn, PRIntervalTime) {
  auto* in = reinterpret_cast<Input*>(fd->secret);
  if (in->at >= in->size) return 0;
  // Pieces of 1-13 bytes so every gatherer state sees partial input.
  size_t n = 1 + (in->at * 5 + in->data[in->at]) % 13;
  n = std::min({n, in->size - in->at, static_cast<size_t>(amount)});
  std::memcpy(buf, in->data + in->at, n);
  in->at += n;
  return static_cast<PRInt32>(n);
}

PRInt32 InputRead(PRFileDesc* fd, void* buf, PRInt32 amount) {
  return InputRecv(fd, buf, amount, 0, PR_INTERVAL_NO_TIMEOUT);
}
PRInt32 InputSend(PRFileDesc*, const void*, PRInt32 amount, PRIntn, PRIntervalTime) { return amount; }
PRInt32 InputWrite(PRFileDesc*, const void*, PRInt32 amount) { return amount; }

struct World {
  std::unique_ptr<ks::testing::SslDatabases> dbs;
  ks::testing::SslIdentity server, client;
};

World* world = nullptr;

// Hooks whose answers the mode byte chooses.
int authAnswer = 0;
int badCertAnswer = 0;
int clientAuthAnswer = 0;

int Auth(void*, PRFileDesc*, PRBool, PRBool) { return authAnswer; }
int BadCert(void*, PRFileDesc*) { return badCertAnswer; }
int ClientAuth(void*, PRFileDesc*, CERTDistNames*, CERTCertificate** cert, SECKEYPrivateKey** key) {
  if (clientAuthAnswer != 0) return clientAuthAnswer;
  *cert = CERT_DupCertificate(world->client.cert());
  *key = SECKEY_CopyPrivateKey(world->client.key());
  return 0;
}

void SetUp() {
  world = new World;
  std::string error;
  const std::string& pki = ks::testing::SharedTestPki(&error);
  if (pki.empty()) abort();
  const auto paths = ks::testing::SslDatabasePaths::In(ks::fuzz::ScratchDir("ssl2-handshake-fuzz"));
  world->dbs = ks::testing::SslDatabases::Open(paths, "", &error);
  if (world->dbs == nullptr || !world->dbs->ImportIdentity("server", pki + "/localhost512.pem", pki + "/localhost512.key", &error) ||
      !world->dbs->ImportIdentity("client", pki + "/client.pem", pki + "/client.key", &error)) {
    abort();
  }
  world->server = world->dbs->Find("server", &error);
  world->client = world->dbs->Find("client", &error);
  if (!world->server || !world->client) abort();
  // What the set-up made is released when the process ends, so a run over
  // single inputs reports only what an input leaked.
  std::atexit([] {
    SSL_ClearSessionCache();
    delete world;
    world = nullptr;
  });
  static const char kSeed[] = "ssl2 handshake fuzzer seed";
  RNG_RandomUpdate(kSeed, sizeof kSeed);
  for (long code = SSL_EN_RC4_128_WITH_MD5; code <= SSL_EN_DES_192_EDE3_CBC_WITH_MD5; ++code) {
    SSL_SetPolicy(code, SSL_ALLOWED);
  }
  for (const ssl3CipherSuiteCfg& row : cipherSuites) SSL_SetPolicy(row.cipher_suite, SSL_ALLOWED);
  input_id = PR_GetUniqueIdentity("fuzz input");
  input_methods = *PR_GetDefaultIOMethods();
  input_methods.recv = InputRecv;
  input_methods.read = InputRead;
  input_methods.send = InputSend;
  input_methods.write = InputWrite;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const bool server = (mode & 1) != 0;
  authAnswer = (mode & 4) ? -1 : 0;
  badCertAnswer = (mode & 8) ? -2 : -1;
  clientAuthAnswer = (mode & 16) ? -2 : ((mode & 32) ? -1 : 0);

  Input input{data + 1, size - 1, 0};
  PRFileDesc* fds[2] = {nullptr, nullptr};
  if (PR_NewTCPSocketPair(fds) != PR_SUCCESS) abort();
  PRFileDesc* layer = PR_CreateIOLayerStub(input_id, &input_methods);
  layer->secret = reinterpret_cast<PRFilePrivate*>(&input);
  if (PR_PushIOLayer(fds[0], PR_TOP_IO_LAYER, layer) != PR_SUCCESS) abort();
  PRFileDesc* fd = fds[0];
  if (SSL_ImportFD(nullptr, fd) != fd || SSL_Enable(fd, SSL_OPT_SECURITY, 1) != 0) abort();
  SSL_Enable(fd, SSL_OPT_ENABLE_SSL2, PR_TRUE);
  SSL_Enable(fd, SSL_OPT_ENABLE_SSL3, (mode & 2) ? PR_TRUE : PR_FALSE);
  SSL_Enable(fd, SSL_OPT_NO_CACHE, (mode & 64) ? PR_TRUE : PR_FALSE);
  SSL_AuthCertificateHook(fd, Auth, nullptr);
  SSL_BadCertHook(fd, BadCert, nullptr);
  SSL_GetClientAuthDataHook(fd, ClientAuth, nullptr);
  if (server) {
    if (SSL_ConfigSecureServer(fd, world->server.cert(), world->server.key(), SSL_KEA_RSA) != 0) abort();
    SSL_Enable(fd, SSL_OPT_REQUEST_CERTIFICATE, (mode & 128) ? PR_TRUE : PR_FALSE);
  }
  SSL_ResetHandshake(fd, server ? PR_TRUE : PR_FALSE);

  // The handshake, a restart when a hook paused it, then data until the
  // input ends or something fails.
  int rv = SSL_ForceHandshake(fd);
  if (rv != 0 && PR_GetError() == PR_WOULD_BLOCK_ERROR) {
    sslSocket* ss = ssl_FindSocket(fd);
    if (ss != nullptr && ss->handshakePaused) {
      if (clientAuthAnswer == -2) {
        SSL_RestartHandshakeAfterCertReq(fd, CERT_DupCertificate(world->client.cert()), world->client.key(),
                                         nullptr);
      } else {
        SSL_RestartHandshakeAfterServerCert(fd);
      }
      rv = SSL_ForceHandshake(fd);
    }
  }
  if (rv == 0) {
    unsigned char buf[4096];
    for (int i = 0; i < 64 && PR_Read(fd, buf, sizeof buf) > 0; ++i) {
    }
  }
  PR_Close(fds[0]);
  PR_Close(fds[1]);
  SSL_ClearSessionCache();
  return 0;
}
