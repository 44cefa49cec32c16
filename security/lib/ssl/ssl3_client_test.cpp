// The SSL 3.0 client handshake against a scripted server: the test plays
// the server on the other end of a loopback connection, writing crafted
// records and computing its side of the handshake independently with
// libcrypto (RSA decryption and signatures, the SSL 3.0 derivations, the
// record MAC, the Finished hashes).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/errors.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/test_verifier.h"
#include "security/lib/cert/trust.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/ssl2_handshake.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/ssl/ssl3_test_util.h"
#include "security/lib/ssl/ssl_handshake_test_setup.h"
#include "security/lib/ssl/ssl_test_support.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace ks::ssl3test {
namespace {

using ks::ssltest::AcceptAll;
using ks::ssltest::RsaDecrypt;
using ks::ssltest::RsaSignRaw;
using ks::ssltest::Shell;

// Certificates and keys made once for the run by the OpenSSL command line:
// a CA, a 1024-bit server certificate it issued for "server.test", and a
// 512-bit one for "small.test".
class Pki {
 public:
  static const Pki& Get() {
    static Pki pki;
    return pki;
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  bool ok = false;

 private:
  Pki() {
    dir_.Write("req.cnf", std::vector<uint8_t>{});
    const std::string cnf = "[req]\ndistinguished_name = dn\nstring_mask = nombstr\n[dn]\n";
    dir_.Write("req.cnf", std::vector<uint8_t>(cnf.begin(), cnf.end()));
    const std::string cmd =
        "cd " + dir_.path() +
        " && openssl req -config req.cnf -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 30 -sha1"
        " -subj '/O=Client Test/CN=Client Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
        " -addext 'keyUsage=keyCertSign,cRLSign'"
        " && openssl req -config req.cnf -newkey rsa:1024 -nodes -keyout server.key -out s.csr"
        " -subj '/O=Client Test/CN=server.test'"
        " && openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha1 -out server.pem"
        " && openssl req -config req.cnf -newkey rsa:512 -nodes -keyout small.key -out m.csr"
        " -subj '/O=Client Test/CN=small.test'"
        " && openssl x509 -req -in m.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha1 -out small.pem";
    int status = -1;
    Shell("(" + cmd + ") >/dev/null 2>&1", &status);
    ok = status == 0;
  }
  ks::testing::TempDir dir_;
};

Bytes Der(const std::string& pemFile) {
  auto blocks = ks::testing::ReadPemBlocks(Pki::Get().Path(pemFile));
  return blocks.empty() ? Bytes{} : Bytes(blocks[0].begin(), blocks[0].end());
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey LoadKey(const std::string& file) {
  FILE* f = std::fopen(Pki::Get().Path(file).c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return Pkey(k);
}

Bytes RsaParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

Bytes U16(size_t v) { return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}; }
Bytes U24(size_t v) {
  return {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}
Bytes Var8(const Bytes& b) { return Cat({static_cast<unsigned char>(b.size())}, b); }
Bytes Var16(const Bytes& b) { return Cat(U16(b.size()), b); }
Bytes Var24(const Bytes& b) { return Cat(U24(b.size()), b); }
Bytes Handshake(int type, const Bytes& body) { return Cat(Cat({static_cast<unsigned char>(type)}, U24(body.size())), body); }

const Bytes kSenderClient{'C', 'L', 'N', 'T'}, kSenderServer{'S', 'R', 'V', 'R'};
const Bytes kEmptyRenegotiationInfo = {0x00, 0x05, 0xFF, 0x01, 0x00, 0x01, 0x00};

// The parts of a ClientHello.
struct Hello {
  int version = 0;
  Bytes random, sessionID;
  std::vector<uint16_t> suites;
  Bytes compression, extensions;
  bool ok = false;
};

Hello ParseHello(const Bytes& msg) {
  Hello h;
  if (msg.size() < 4 || msg[0] != client_hello) return h;
  size_t p = 4;
  auto need = [&](size_t n) { return p + n <= msg.size(); };
  if (!need(34)) return h;
  h.version = (msg[p] << 8) | msg[p + 1];
  h.random = Slice(msg, p + 2, 32);
  p += 34;
  if (!need(1) || !need(1 + msg[p])) return h;
  h.sessionID = Slice(msg, p + 1, msg[p]);
  p += 1 + msg[p];
  if (!need(2)) return h;
  const size_t n = static_cast<size_t>((msg[p] << 8) | msg[p + 1]);
  if (!need(2 + n)) return h;
  for (size_t i = 0; i + 1 < n; i += 2) h.suites.push_back(static_cast<uint16_t>((msg[p + 2 + i] << 8) | msg[p + 3 + i]));
  p += 2 + n;
  if (!need(1) || !need(1 + msg[p])) return h;
  h.compression = Slice(msg, p + 1, msg[p]);
  p += 1 + msg[p];
  h.extensions = Slice(msg, p, msg.size() - p);
  h.ok = true;
  return h;
}

// The server's half of one connection, computed with libcrypto. Only the
// null bulk cipher is spoken, so records carry the plaintext and a MAC.
class ScriptedServer {
 public:
  explicit ScriptedServer(PRFileDesc* fd) : fd_(fd) {}

  // One record: type and body; MAC checked and removed once the client's
  // keys are in force. Type -1 at end of stream.
  std::pair<int, Bytes> ReadRecord() {
    Bytes hdr = ReadRaw(5);
    if (hdr.size() < 5) return {-1, {}};
    Bytes body = ReadRaw(static_cast<size_t>((hdr[3] << 8) | hdr[4]));
    if (readMac_) {
      const size_t m = MacLen();
      EXPECT_GE(body.size(), m);
      Bytes data = Slice(body, 0, body.size() - m);
      EXPECT_EQ(Slice(body, data.size(), m), RecordMac(md5_, clientMac_, readSeq_++, hdr[0], data));
      body = data;
    }
    if (hdr[0] == content_change_cipher_spec) {
      readMac_ = true;
      readSeq_ = 0;
      clientMac_ = pendingClientMac_;
    }
    return {hdr[0], body};
  }
  // The next handshake message (a record may hold several).
  Bytes ReadMessage() {
    while (pending_.size() < 4 ||
           pending_.size() < 4 + static_cast<size_t>((pending_[1] << 16) | (pending_[2] << 8) | pending_[3])) {
      auto [type, body] = ReadRecord();
      if (type != content_handshake) {
        lastOther_ = {type, body};
        return {};
      }
      pending_ = Cat(pending_, body);
    }
    const size_t n = 4 + static_cast<size_t>((pending_[1] << 16) | (pending_[2] << 8) | pending_[3]);
    Bytes msg = Slice(pending_, 0, n);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    return msg;
  }
  void SendRecord(int type, const Bytes& body) {
    Bytes b = body;
    if (writeMac_) b = Cat(b, RecordMac(md5_, serverMac_, writeSeq_++, type, body));
    Bytes rec = Cat({static_cast<unsigned char>(type), 3, 0}, U16(b.size()));
    rec = Cat(rec, b);
    ASSERT_EQ(PR_Send(fd_, rec.data(), static_cast<PRInt32>(rec.size()), 0, PR_INTERVAL_NO_TIMEOUT),
              static_cast<PRInt32>(rec.size()));
    if (type == content_change_cipher_spec) {
      writeMac_ = true;
      writeSeq_ = 0;
      serverMac_ = pendingServerMac_;
    }
  }
  // Handshake messages in one record, added to the transcript.
  void SendHandshake(const std::vector<Bytes>& msgs) {
    Bytes all;
    for (const Bytes& m : msgs) {
      all = Cat(all, m);
      transcript = Cat(transcript, m);
    }
    SendRecord(content_handshake, all);
  }
  // Reads the ClientHello and starts the transcript with it.
  Hello ReadHello() {
    const Bytes msg = ReadMessage();
    transcript = msg;
    Hello h = ParseHello(msg);
    clientRandom = h.random;
    return h;
  }
  Bytes ServerHello(uint16_t suite, const Bytes& sessionID, const Bytes& extensions = kEmptyRenegotiationInfo) {
    suite_ = suite;
    md5_ = suite == SSL_RSA_WITH_NULL_MD5 || suite == SSL_RSA_EXPORT_WITH_RC4_40_MD5;
    return Handshake(server_hello,
                     Cat(Cat(Cat(Cat(U16(0x0300), serverRandom), Var8(sessionID)), Cat(U16(suite), Bytes{0})), extensions));
  }
  static Bytes CertificateMsg(const std::vector<Bytes>& ders) {
    Bytes list;
    for (const Bytes& d : ders) list = Cat(list, Var24(d));
    return Handshake(certificate, Var24(list));
  }
  // Keys from the pre-master secret; checks the client's Finished.
  void SetPreMaster(const Bytes& pms) {
    master = Ssl3Expand(pms, clientRandom, serverRandom, 48);
    DeriveMacKeys();
  }
  void DeriveMacKeys() {
    const size_t m = MacLen();
    const Bytes block = Ssl3Expand(master, serverRandom, clientRandom, 2 * m);
    pendingClientMac_ = Slice(block, 0, m);
    pendingServerMac_ = Slice(block, m, m);
  }
  Bytes Finished(const Bytes& sender) const { return HandshakeHashes(transcript, sender, master); }
  // ChangeCipherSpec and our Finished.
  void SendFinished() {
    SendRecord(content_change_cipher_spec, {1});
    const Bytes fin = Handshake(finished, Finished(kSenderServer));
    serverFinished = Slice(fin, 4, 36);
    SendHandshake({fin});
  }
  // Reads the client's ChangeCipherSpec and Finished and checks it.
  void ExpectClientFinished() {
    auto [type, body] = ReadRecord();
    ASSERT_EQ(type, content_change_cipher_spec);
    ASSERT_EQ(body, Bytes{1});
    const Bytes expected = Finished(kSenderClient);
    const Bytes fin = ReadMessage();
    ASSERT_EQ(fin, Handshake(finished, expected));
    clientFinished = expected;
    transcript = Cat(transcript, fin);
  }
  size_t MacLen() const { return md5_ ? 16 : 20; }
  // Bytes waiting from the client, without blocking.
  bool ClientSentNothing() {
    unsigned char b;
    const int rv = PR_Recv(fd_, &b, 1, 0, PR_INTERVAL_NO_WAIT);
    return rv < 0 && (PR_GetError() == PR_WOULD_BLOCK_ERROR || PR_GetError() == PR_IO_TIMEOUT_ERROR);
  }
  Bytes ReadRaw(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      const int rv = PR_Recv(fd_, b.data() + got, static_cast<PRInt32>(n - got), 0, PR_INTERVAL_NO_TIMEOUT);
      if (rv <= 0) break;
      got += static_cast<size_t>(rv);
    }
    b.resize(got);
    return b;
  }

  Bytes transcript, clientRandom, serverRandom = Seq(32, 0x5A), master, clientFinished, serverFinished;
  std::pair<int, Bytes> lastOther_{0, {}};

 private:
  PRFileDesc* fd_;
  uint16_t suite_ = 0;
  bool md5_ = true;
  bool readMac_ = false, writeMac_ = false;
  uint64_t readSeq_ = 0, writeSeq_ = 0;
  Bytes clientMac_, serverMac_, pendingClientMac_, pendingServerMac_, pending_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Pki::Get().ok);
    ASSERT_TRUE(certdb_.Open(ks::ssltest::TestCertDB::kLoadModules));
    ASSERT_TRUE(ks::ssltest::AddTrustedCA(Der("ca.pem"), "Client Test CA"));
    ssl_ResetCipherPolicyForTesting();
    ks::ssltest::SetEverySsl3Suite(true);
    SSL_ClearSessionCache();
    ssl3_testClientSendsNoRenegotiationSignal = false;
    listener_ = ks::ssltest::ListenLoopback(&port_);
    ASSERT_NE(listener_, nullptr);
    serverKey_ = LoadKey("server.key");
    ASSERT_NE(serverKey_, nullptr);
  }
  void TearDown() override {
    Close();
    if (listener_ != nullptr) PR_Close(listener_);
    SSL_ClearSessionCache();
    ssl3_testClientSendsNoRenegotiationSignal = false;
    ssl_ResetCipherPolicyForTesting();
    certdb_.Close();
  }
  void Close() {
    if (clientFd_ != nullptr) PR_Close(clientFd_);
    if (serverFd_ != nullptr) PR_Close(serverFd_);
    clientFd_ = serverFd_ = nullptr;
    server_.reset();
    client_ = nullptr;
  }
  // A new connection: our client on one end, the scripted server on the
  // other. The client's first hello has been sent.
  void Connect(bool sendHello = true) {
    Close();
    clientFd_ = ks::ssltest::ConnectLoopback(port_);
    ASSERT_NE(clientFd_, nullptr);
    serverFd_ = PR_Accept(listener_, nullptr, PR_INTERVAL_NO_TIMEOUT);
    ASSERT_NE(serverFd_, nullptr);
    client_ = ks::ssltest::MakeSecure(clientFd_);
    ASSERT_NE(client_, nullptr);
    ASSERT_EQ(SSL_AuthCertificateHook(clientFd_, AcceptAll, nullptr), 0);
    client_->sec->isServer = PR_FALSE;
    ssl_ChooseSessionIDProcs(client_->sec);
    server_ = std::make_unique<ScriptedServer>(serverFd_);
    if (sendHello) {
      ASSERT_EQ(SSL3_SendClientHello(client_), SEC_SUCCESS) << PORT_GetError();
    }
  }
  // Gathers and handles one record on the client.
  int Pump() {
    sslGather* gs = client_->gather;
    int rv = ssl3_GatherData(client_, gs, 0);
    if (rv != 1) return rv == 0 ? -100 : rv;
    rv = SSL3_HandleRecord(client_, gs->hdr[0], gs->inbuf.data, gs->count, &gs->buf);
    if (rv == 0 && gs->hdr[0] == content_application_data) {
      gs->readOffset = 0;
      gs->writeOffset = gs->buf.length;
    }
    return rv;
  }
  Bytes Delivered() {
    sslGather* gs = client_->gather;
    return Bytes(gs->buf.data + gs->readOffset, gs->buf.data + gs->writeOffset);
  }
  // The alert the client sent last: level and description.
  Bytes ExpectAlert() {
    auto rec = server_->ReadRecord();
    EXPECT_EQ(rec.first, content_alert);
    return rec.second;
  }

  // A full handshake with the RSA exchange, up to both Finished messages;
  // the server hands out `sessionID` and may ask for a certificate.
  void FullHandshake(uint16_t suite, const Bytes& sessionID, const Bytes& extensions = kEmptyRenegotiationInfo) {
    Hello h = server_->ReadHello();
    ASSERT_TRUE(h.ok);
    server_->SendHandshake({server_->ServerHello(suite, sessionID, extensions),
                            ScriptedServer::CertificateMsg({Der("server.pem")}), Handshake(server_hello_done, {})});
    ASSERT_EQ(Pump(), 0) << PORT_GetError();
    ASSERT_EQ(client_->ssl3->waitState, wait_change_cipher);
    const Bytes cke = server_->ReadMessage();
    ASSERT_EQ(cke.size(), 4u + 128);
    ASSERT_EQ(cke[0], client_key_exchange);
    const Bytes pms = RsaDecrypt(serverKey_.get(), Slice(cke, 4, 128));
    ASSERT_EQ(pms.size(), 48u);
    EXPECT_EQ(pms[0], 3);
    EXPECT_EQ(pms[1], 0);
    ASSERT_NO_FATAL_FAILURE(FinishFullHandshake(cke));
    ASSERT_EQ(client_->ssl3->waitState, idle_handshake);
  }
  // The server's side of a full handshake once it has read the client's
  // ClientKeyExchange (the whole message): the pre-master secret decrypted,
  // the client's Finished checked, the server's change cipher spec and
  // Finished sent and taken by the client, which ends idle.
  void FinishFullHandshake(const Bytes& cke) {
    server_->transcript = Cat(server_->transcript, cke);
    server_->SetPreMaster(RsaDecrypt(serverKey_.get(), Slice(cke, 4, 128)));
    server_->ExpectClientFinished();
    server_->SendFinished();
    ASSERT_EQ(Pump(), 0) << PORT_GetError();  // change cipher spec
    ASSERT_EQ(Pump(), 0) << PORT_GetError();  // Finished
    EXPECT_EQ(client_->ssl3->waitState, idle_handshake);
  }
  // Application data both ways.
  void ExchangeData() {
    const Bytes up = Seq(100, 3), down = Seq(200, 9);
    ASSERT_EQ(ssl3_SendApplicationData(client_, up.data(), static_cast<unsigned int>(up.size()), 0), 100);
    auto rec = server_->ReadRecord();
    EXPECT_EQ(rec.first, content_application_data);
    EXPECT_EQ(rec.second, up);
    server_->SendRecord(content_application_data, down);
    ASSERT_EQ(Pump(), 0) << PORT_GetError();
    EXPECT_EQ(Delivered(), down);
  }

  ks::cert::testing::VerifierScope verifier_;
  ks::ssltest::TestCertDB certdb_;
  PRFileDesc* listener_ = nullptr;
  PRUint16 port_ = 0;
  PRFileDesc* clientFd_ = nullptr;
  PRFileDesc* serverFd_ = nullptr;
  sslSocket* client_ = nullptr;
  std::unique_ptr<ScriptedServer> server_;
  Pkey serverKey_;
};

// The first hello: version 3.0, a fresh random, no session, every enabled
// suite in preference order and then the renegotiation signal value,
// compression 0 only, no extensions. The test switch drops the signal.
TEST_F(ClientTest, FirstHelloOffersTheSuitesAndTheRenegotiationSignal) {
  for (bool signal : {true, false}) {
    SCOPED_TRACE(signal);
    ssl3_testClientSendsNoRenegotiationSignal = !signal;
    Connect();
    Hello h = server_->ReadHello();
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.version, 0x0300);
    EXPECT_EQ(Bytes(h.random.begin() + 4, h.random.end()),
              Bytes(client_->ssl3->client_random + 4, client_->ssl3->client_random + 32));
    EXPECT_TRUE(h.sessionID.empty());
    EXPECT_EQ(h.compression, Bytes{0});
    EXPECT_TRUE(h.extensions.empty());
    std::vector<uint16_t> expected;
    for (int i = 0; i < ssl_V3_SUITES_IMPLEMENTED; ++i) {
      if (config_match(client_, i, 1, PR_TRUE)) expected.push_back(cipherSuites[i].cipher_suite);
    }
    ASSERT_FALSE(expected.empty());
    if (signal) expected.push_back(0x00FF);
    EXPECT_EQ(h.suites, expected);
    EXPECT_EQ(client_->ssl3->waitState, wait_server_hello);
  }
}

// Each malformed or refused ServerHello: the client's fatal alert and error.
TEST_F(ClientTest, BadServerHellosAreRefused) {
  struct Case {
    const char* what;
    std::function<Bytes(ScriptedServer&)> hello;
    int alert;
    int error;
  };
  auto body = [](int version, const Bytes& sid, uint16_t suite, int compression, const Bytes& tail) {
    return Handshake(server_hello, Cat(Cat(Cat(Cat(U16(static_cast<size_t>(version)), Seq(32, 1)), Var8(sid)),
                                           Cat(U16(suite), Bytes{static_cast<unsigned char>(compression)})),
                                       tail));
  };
  const std::vector<Case> cases = {
      {"version 3.1", [&](ScriptedServer&) { return body(0x0301, {}, 4, 0, {}); }, handshake_failure,
       SSL_ERROR_RX_MALFORMED_SERVER_HELLO},
      {"suite not offered", [&](ScriptedServer&) { return body(0x0300, {}, 0x0006, 0, {}); }, handshake_failure,
       SSL_ERROR_NO_CYPHER_OVERLAP},
      {"the signal value as suite", [&](ScriptedServer&) { return body(0x0300, {}, 0x00FF, 0, {}); },
       handshake_failure, SSL_ERROR_NO_CYPHER_OVERLAP},
      {"session ID of 33 bytes", [&](ScriptedServer&) { return body(0x0300, Seq(33, 1), 4, 0, {}); },
       illegal_parameter, SSL_ERROR_RX_MALFORMED_SERVER_HELLO},
      {"compression 1", [&](ScriptedServer&) { return body(0x0300, {}, 4, 1, {}); }, handshake_failure,
       SSL_ERROR_NO_COMPRESSION_OVERLAP},
      {"cut short", [&](ScriptedServer&) { return Handshake(server_hello, Slice(body(0x0300, {}, 4, 0, {}), 4, 30)); }, illegal_parameter,
       SSL_ERROR_RX_MALFORMED_SERVER_HELLO},
      {"unknown extension", [&](ScriptedServer&) { return body(0x0300, {}, 4, 0, {0, 4, 0, 0x17, 0, 0}); },
       handshake_failure, SSL_ERROR_RX_MALFORMED_SERVER_HELLO},
      {"renegotiation_info not empty on a first handshake",
       [&](ScriptedServer&) { return body(0x0300, {}, 4, 0, {0, 6, 0xFF, 1, 0, 2, 1, 0}); }, handshake_failure,
       SSL_ERROR_RX_MALFORMED_SERVER_HELLO},
      {"renegotiation_info twice",
       [&](ScriptedServer&) { return body(0x0300, {}, 4, 0, {0, 10, 0xFF, 1, 0, 1, 0, 0xFF, 1, 0, 1, 0}); },
       handshake_failure, SSL_ERROR_RX_MALFORMED_SERVER_HELLO},
      {"extensions block longer than the message",
       [&](ScriptedServer&) { return body(0x0300, {}, 4, 0, {0, 9, 0xFF, 1, 0, 1, 0}); }, illegal_parameter,
       SSL_ERROR_RX_MALFORMED_SERVER_HELLO},
      {"one stray byte after compression", [&](ScriptedServer&) { return body(0x0300, {}, 4, 0, {7}); },
       illegal_parameter, SSL_ERROR_RX_MALFORMED_SERVER_HELLO},
  };
  ASSERT_EQ(SSL_EnableCipher(SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5, PR_FALSE), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connect();
    server_->ReadHello();
    server_->SendHandshake({c.hello(*server_)});
    EXPECT_EQ(Pump(), -1);
    EXPECT_EQ(PORT_GetError(), c.error);
    EXPECT_EQ(ExpectAlert(), (Bytes{2, static_cast<unsigned char>(c.alert)}));
  }
}

// A server that echoes renegotiation_info while we sent no signal is
// refused too: it answers something we never asked.
TEST_F(ClientTest, RenegotiationInfoWithoutOurSignalIsRefused) {
  ssl3_testClientSendsNoRenegotiationSignal = true;
  Connect();
  server_->ReadHello();
  server_->SendHandshake({server_->ServerHello(SSL_RSA_WITH_NULL_MD5, {})});
  EXPECT_EQ(Pump(), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
}

// Out of order: a second ServerHello, a certificate before the hello.
TEST_F(ClientTest, ServerMessagesOutOfStateAreUnexpected) {
  struct Case {
    Bytes msg;
    int error;
  };
  const std::vector<Case> cases = {
      {ScriptedServer::CertificateMsg({Der("server.pem")}), SSL_ERROR_RX_UNEXPECTED_CERTIFICATE},
      {Handshake(server_key_exchange, {0, 1, 1, 0, 1, 1, 0, 1, 1}), SSL_ERROR_RX_UNEXPECTED_SERVER_KEY_EXCH},
      {Handshake(certificate_request, {0, 0, 0}), SSL_ERROR_RX_UNEXPECTED_CERT_REQUEST},
      {Handshake(server_hello_done, {}), SSL_ERROR_RX_UNEXPECTED_HELLO_DONE},
      {Handshake(finished, Seq(36, 1)), SSL_ERROR_RX_UNEXPECTED_FINISHED},
  };
  for (const Case& c : cases) {
    Connect();
    server_->ReadHello();
    server_->SendHandshake({c.msg});
    EXPECT_EQ(Pump(), -1);
    EXPECT_EQ(PORT_GetError(), c.error);
    EXPECT_EQ(ExpectAlert(), (Bytes{2, unexpected_message}));
  }
}


// A full handshake over the RSA exchange: the client's
// pre-master secret, Finished and records agree with the independent
// computations; the session is cached with its master secret wrapped, and
// a second connection resumes it (no certificate, the client speaks
// second) with the same master secret.
TEST_F(ClientTest, FullHandshakeThenResumption) {
  {
    const uint16_t suite = SSL_RSA_WITH_NULL_MD5;
    const Bytes sid = Seq(32, static_cast<unsigned char>(suite));
    int completions = 0;
    Connect();
    ASSERT_EQ(SSL_HandshakeCallback(clientFd_, [](PRFileDesc*, void* n) { ++*static_cast<int*>(n); }, &completions), 0);
    FullHandshake(suite, sid);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(client_->ssl3->peerSecureRenegotiation);
    EXPECT_EQ(Bytes(client_->ssl3->serverFinished, client_->ssl3->serverFinished + 36), server_->serverFinished);
    ExchangeData();
    SSLSessionID* cached = client_->sec->ci.sid;
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->cached, sid_in_client_cache);
    EXPECT_EQ(cached->u.ssl3.cipherSuite, suite);
    EXPECT_EQ(cached->u.ssl3.wrappedMasterSecretLen, 48u);
    EXPECT_NE(Bytes(cached->u.ssl3.wrappedMasterSecret, cached->u.ssl3.wrappedMasterSecret + 48), server_->master);
    const Bytes master = server_->master;

    const long hits = ssl3_hsh_sid_cache_hits, lookups = ssl3_sch_sid_cache_hits;
    Connect();
    EXPECT_EQ(ssl3_sch_sid_cache_hits, lookups + 1);
    Hello h = server_->ReadHello();
    EXPECT_EQ(h.sessionID, sid);
    server_->master = master;
    server_->SendHandshake({server_->ServerHello(suite, sid)});
    ASSERT_EQ(Pump(), 0) << PORT_GetError();
    EXPECT_EQ(client_->ssl3->waitState, wait_change_cipher);
    EXPECT_EQ(ssl3_hsh_sid_cache_hits, hits + 1);
    server_->DeriveMacKeys();
    server_->SendFinished();
    ASSERT_EQ(Pump(), 0) << PORT_GetError();
    ASSERT_EQ(Pump(), 0) << PORT_GetError();
    EXPECT_EQ(client_->ssl3->waitState, idle_handshake);
    server_->ExpectClientFinished();
    EXPECT_NE(client_->sec->peerCert, nullptr);  // from the session
    ExchangeData();
  }
}

// A server that answers with a session ID we did not offer gets a full
// handshake, counted as a miss; the new session replaces the old one.
TEST_F(ClientTest, UnofferedSessionIDGivesAFullHandshake) {
  Connect();
  FullHandshake(SSL_RSA_WITH_NULL_MD5, Seq(32, 1));
  const long misses = ssl3_hsh_sid_cache_misses, hits = ssl3_hsh_sid_cache_hits;
  Connect();
  FullHandshake(SSL_RSA_WITH_NULL_MD5, Seq(32, 2));
  EXPECT_EQ(ssl3_hsh_sid_cache_misses, misses + 1);
  EXPECT_EQ(ssl3_hsh_sid_cache_hits, hits);
  ExchangeData();
  // The same ID with another suite is a session that cannot be resumed:
  // counted, forgotten, and a full handshake follows.
  const long notOk = ssl3_hsh_sid_cache_not_ok;
  Connect();
  EXPECT_EQ(server_->ReadHello().sessionID, Seq(32, 2));
  server_->SendHandshake({server_->ServerHello(SSL_RSA_WITH_RC4_128_MD5, Seq(32, 2))});
  ASSERT_EQ(Pump(), 0) << PORT_GetError();
  EXPECT_EQ(ssl3_hsh_sid_cache_not_ok, notOk + 1);
  EXPECT_EQ(client_->ssl3->waitState, wait_server_cert);
  uint32_t addr;
  uint16_t port;
  std::memcpy(&addr, client_->sec->ci.peer, 4);
  std::memcpy(&port, client_->sec->ci.peer + 4, 2);
  EXPECT_EQ(ssl_LookupSID(addr, port, nullptr), nullptr);
}

// A Finished of 35 bytes, and one of the right size with a wrong value.
TEST_F(ClientTest, BadServerFinishedIsRefused) {
  struct Case {
    size_t len;
    bool flip;
    int alert;
    int error;
  };
  for (const Case& c : {Case{35, false, illegal_parameter, SSL_ERROR_RX_MALFORMED_FINISHED},
                        Case{36, true, handshake_failure, SSL_ERROR_BAD_HANDSHAKE_HASH_VALUE}}) {
    Connect();
    Hello h = server_->ReadHello();
    server_->SendHandshake({server_->ServerHello(SSL_RSA_WITH_NULL_MD5, Seq(32, 3)),
                            ScriptedServer::CertificateMsg({Der("server.pem")}), Handshake(server_hello_done, {})});
    ASSERT_EQ(Pump(), 0) << PORT_GetError();
    const Bytes cke = server_->ReadMessage();
    server_->transcript = Cat(server_->transcript, cke);
    server_->SetPreMaster(RsaDecrypt(serverKey_.get(), Slice(cke, 4, cke.size() - 4)));
    server_->ExpectClientFinished();
    server_->SendRecord(content_change_cipher_spec, {1});
    Bytes fin = server_->Finished(kSenderServer);
    if (c.flip) fin[7] ^= 1;
    server_->SendHandshake({Handshake(finished, Slice(fin, 0, c.len))});
    ASSERT_EQ(Pump(), 0);
    EXPECT_EQ(Pump(), -1);
    EXPECT_EQ(PORT_GetError(), c.error);
    EXPECT_EQ(ExpectAlert(), (Bytes{2, static_cast<unsigned char>(c.alert)}));
  }
}

// The export exchange: a 1024-bit certificate needs a signed 512-bit key.
// Without one the client refuses (-12210); a forged signature fails
// (-12220); a good one makes the client encrypt its pre-master secret
// with the temporary key. A 512-bit certificate needs none.
TEST_F(ClientTest, ExportKeyExchange) {
  Pkey temp(EVP_RSA_gen(512));
  ASSERT_NE(temp, nullptr);
  const Bytes n = RsaParam(temp.get(), OSSL_PKEY_PARAM_RSA_N), e = RsaParam(temp.get(), OSSL_PKEY_PARAM_RSA_E);
  auto ske = [&](bool forge) {
    Bytes signedPart = Cat(Cat(Cat(server_->clientRandom, server_->serverRandom), Var16(n)), Var16(e));
    Bytes hashes = Cat(Md5(signedPart), Sha1(signedPart));
    if (forge) hashes[0] ^= 1;
    return Handshake(server_key_exchange, Cat(Cat(Var16(n), Var16(e)), Var16(RsaSignRaw(serverKey_.get(), hashes))));
  };
  struct Case {
    const char* what;
    const char* cert;
    int keyExchange;  // 0 none, 1 forged, 2 good
    int error;        // 0: the client key exchange follows
    EVP_PKEY* decryptor;
  };
  Pkey small = LoadKey("small.key");
  const std::vector<Case> cases = {
      {"strong certificate, no key exchange", "server.pem", 0, SSL_ERROR_PUB_KEY_SIZE_LIMIT_EXCEEDED, nullptr},
      {"forged signature", "server.pem", 1, SSL_ERROR_SERVER_KEY_EXCHANGE_FAILURE, nullptr},
      {"signed temporary key", "server.pem", 2, 0, temp.get()},
      {"512-bit certificate", "small.pem", 0, 0, small.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connect();
    server_->ReadHello();
    std::vector<Bytes> flight = {server_->ServerHello(SSL_RSA_EXPORT_WITH_RC4_40_MD5, Seq(32, 4)),
                                 ScriptedServer::CertificateMsg({Der(c.cert)})};
    if (c.keyExchange > 0) flight.push_back(ske(c.keyExchange == 1));
    flight.push_back(Handshake(server_hello_done, {}));
    server_->SendHandshake(flight);
    if (c.error != 0) {
      EXPECT_EQ(Pump(), -1);
      EXPECT_EQ(PORT_GetError(), c.error);
      EXPECT_EQ(ExpectAlert(), (Bytes{2, handshake_failure}));
      continue;
    }
    ASSERT_EQ(Pump(), 0) << PORT_GetError();
    const Bytes cke = server_->ReadMessage();
    ASSERT_EQ(cke.size(), 4u + 64);
    const Bytes pms = RsaDecrypt(c.decryptor, Slice(cke, 4, 64));
    ASSERT_EQ(pms.size(), 48u);
    EXPECT_EQ(Slice(pms, 0, 2), (Bytes{3, 0}));
  }
}

// The client reads the server's chain by the server's rule: a certificate
// that does not decode, the server's own or a CA's behind it, ends the
// handshake with a fatal bad_certificate.
TEST_F(ClientTest, AServerChainWithAnUndecodableCertificateIsRefused) {
  const Bytes garbage(64, 0xA5);
  const std::vector<std::vector<Bytes>> chains = {
      {garbage},
      {Der("server.pem"), garbage},
  };
  for (const std::vector<Bytes>& chain : chains) {
    SCOPED_TRACE(chain.size());
    Connect();
    server_->ReadHello();
    server_->SendHandshake({server_->ServerHello(SSL_RSA_WITH_NULL_MD5, Seq(32, 6)),
                            ScriptedServer::CertificateMsg(chain), Handshake(server_hello_done, {})});
    EXPECT_EQ(Pump(), -1);
    EXPECT_EQ(PORT_GetError(), SECERR_BAD_DER);
    EXPECT_EQ(ExpectAlert(), (Bytes{2, bad_certificate}));
    EXPECT_EQ(client_->sec->peerCert, nullptr);
  }
}

// A CertificateRequest to a client without a certificate hook: a warning
// no_certificate, then the handshake goes on and completes.
TEST_F(ClientTest, CertificateRequestWithoutHookSendsNoCertificate) {
  Connect();
  server_->ReadHello();
  const Bytes names = Var16(Var16(Slice(Der("ca.pem"), 0, 20)));
  server_->SendHandshake({server_->ServerHello(SSL_RSA_WITH_NULL_MD5, Seq(32, 5)),
                          ScriptedServer::CertificateMsg({Der("server.pem")}),
                          Handshake(certificate_request, Cat(Var8({1}), names)), Handshake(server_hello_done, {})});
  ASSERT_EQ(Pump(), 0) << PORT_GetError();
  EXPECT_EQ(server_->ReadRecord(), (std::pair<int, Bytes>{content_alert, {1, no_certificate}}));
  const Bytes cke = server_->ReadMessage();
  ASSERT_EQ(cke[0], client_key_exchange);
  ASSERT_NO_FATAL_FAILURE(FinishFullHandshake(cke));
  ExchangeData();
}

// Malformed CertificateRequests: a name longer than the list, bytes after
// the list.
TEST_F(ClientTest, MalformedCertificateRequestIsRefused) {
  for (const Bytes& body : {Cat(Var8({1}), Bytes{0, 4, 0, 9, 1, 2}), Cat(Cat(Var8({1}), Var16({})), Bytes{0})}) {
    Connect();
    server_->ReadHello();
    server_->SendHandshake({server_->ServerHello(SSL_RSA_WITH_NULL_MD5, {}),
                            ScriptedServer::CertificateMsg({Der("server.pem")}), Handshake(certificate_request, body)});
    EXPECT_EQ(Pump(), -1);
    EXPECT_EQ(PORT_GetError(), SSL_ERROR_RX_MALFORMED_CERT_REQUEST);
    EXPECT_EQ(ExpectAlert(), (Bytes{2, illegal_parameter}));
  }
}

// Renegotiation with a server that signalled: its HelloRequest makes the
// client send a hello with renegotiation_info holding our Finished and no
// signal value; the server's answer must hold both Finished values. The
// second handshake completes under the first one's keys and data goes on.
TEST_F(ClientTest, HelloRequestRenegotiatesWithASignallingServer) {
  for (bool goodAnswer : {true, false}) {
    SCOPED_TRACE(goodAnswer);
    Connect();
    FullHandshake(SSL_RSA_WITH_NULL_MD5, Seq(32, 6));
    const Bytes clientFin = server_->clientFinished, serverFin = server_->serverFinished;
    server_->SendRecord(content_handshake, Handshake(hello_request, {}));
    ASSERT_EQ(Pump(), 0) << PORT_GetError();
    Hello h = server_->ReadHello();
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(std::count(h.suites.begin(), h.suites.end(), 0x00FF), 0);
    EXPECT_EQ(h.extensions, Cat(Bytes{0, 41, 0xFF, 0x01, 0, 37, 36}, clientFin));
    Bytes value = Cat(clientFin, serverFin);
    if (!goodAnswer) value[40] ^= 1;
    const Bytes ri = Var16(Cat(Bytes{0xFF, 0x01}, Var16(Var8(value))));
    if (!goodAnswer) {
      server_->SendHandshake({server_->ServerHello(SSL_RSA_WITH_NULL_MD5, Seq(32, 7), ri)});
      EXPECT_EQ(Pump(), -1);
      EXPECT_EQ(PORT_GetError(), SSL_ERROR_RX_MALFORMED_SERVER_HELLO);
      continue;
    }
    // Data under the current keys still reaches the reader meanwhile.
    server_->SendRecord(content_application_data, {1, 2, 3});
    server_->SendHandshake({server_->ServerHello(SSL_RSA_WITH_NULL_MD5, Seq(32, 7), ri),
                            ScriptedServer::CertificateMsg({Der("server.pem")}), Handshake(server_hello_done, {})});
    ASSERT_EQ(Pump(), 0) << PORT_GetError();
    EXPECT_EQ(Delivered(), (Bytes{1, 2, 3}));
    ASSERT_EQ(Pump(), 0) << PORT_GetError();
    const Bytes cke = server_->ReadMessage();
    ASSERT_NO_FATAL_FAILURE(FinishFullHandshake(cke));
    ExchangeData();
  }
}

// A server that did not signal: its HelloRequest is ignored (nothing on
// the wire) and data goes on; asking for a renegotiation fails with
// -12199. The same holds for a client that sent no signal itself.
TEST_F(ClientTest, NoRenegotiationWithoutTheServersSignal) {
  for (bool clientSignals : {true, false}) {
    SCOPED_TRACE(clientSignals);
    ssl3_testClientSendsNoRenegotiationSignal = !clientSignals;
    Connect();
    FullHandshake(SSL_RSA_WITH_NULL_MD5, Seq(32, clientSignals ? 8 : 9), {});
    EXPECT_FALSE(client_->ssl3->peerSecureRenegotiation);
    server_->SendRecord(content_handshake, Handshake(hello_request, {}));
    ASSERT_EQ(Pump(), 0) << PORT_GetError();
    EXPECT_TRUE(server_->ClientSentNothing());
    EXPECT_EQ(client_->ssl3->waitState, idle_handshake);
    ExchangeData();
    EXPECT_EQ(SSL3_SendClientHello(client_), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SSL_ERROR_UNSAFE_NEGOTIATION);
    EXPECT_EQ(SSL_RedoHandshake(clientFd_), -1);
    EXPECT_EQ(PORT_GetError(), SSL_ERROR_UNSAFE_NEGOTIATION);
    EXPECT_TRUE(server_->ClientSentNothing());
  }
}


// Hooks that answer later pause the handshake: nothing is sent until the
// restart call, which goes on with the rest of the paused record. A
// bad-certificate hook that refuses gets a fatal bad_certificate alert.
struct HookAnswers {
  int badCert = 0;
  int clientAuth = -1;
  int calls = 0;
};
int RefuseCert(void*, PRFileDesc*, PRBool, PRBool) {
  PORT_SetError(SSL_ERROR_BAD_CERTIFICATE);
  return -1;
}
int BadCertAnswer(void* arg, PRFileDesc*) {
  auto* a = static_cast<HookAnswers*>(arg);
  ++a->calls;
  return a->badCert;
}
int ClientAuthAnswer(void* arg, PRFileDesc*, CERTDistNames* names, CERTCertificate**, SECKEYPrivateKey**) {
  auto* a = static_cast<HookAnswers*>(arg);
  ++a->calls;
  EXPECT_EQ(names->nnames, 1);
  return a->clientAuth;
}

TEST_F(ClientTest, PausedHooksAndTheRestartCalls) {
  struct Case {
    const char* what;
    bool certRequest;
    HookAnswers answers;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"bad-certificate hook answers later", false, {-2, -1, 0}, false},
      {"bad-certificate hook refuses", false, {-1, -1, 0}, true},
      {"bad-certificate hook accepts", false, {0, -1, 0}, false},
      {"client-certificate hook answers later", true, {0, -2, 0}, false},
      {"both hooks answer later, one after the other", true, {-2, -2, 0}, false},
  };
  const Bytes names = Var16(Var16(Slice(Der("ca.pem"), 0, 20)));
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    SSL_ClearSessionCache();
    Connect();
    ASSERT_EQ(SSL_AuthCertificateHook(clientFd_, RefuseCert, nullptr), 0);
    ASSERT_EQ(SSL_BadCertHook(clientFd_, BadCertAnswer, &c.answers), 0);
    if (c.certRequest) {
      if (c.answers.badCert == 0) {
        ASSERT_EQ(SSL_AuthCertificateHook(clientFd_, AcceptAll, nullptr), 0);
      }
      ASSERT_EQ(SSL_GetClientAuthDataHook(clientFd_, ClientAuthAnswer, &c.answers), 0);
    }
    server_->ReadHello();
    std::vector<Bytes> flight = {server_->ServerHello(SSL_RSA_WITH_NULL_MD5, Seq(32, 10)),
                                 ScriptedServer::CertificateMsg({Der("server.pem")})};
    if (c.certRequest) flight.push_back(Handshake(certificate_request, Cat(Var8({1}), names)));
    flight.push_back(Handshake(server_hello_done, {}));
    server_->SendHandshake(flight);
    const int rv = Pump();
    EXPECT_EQ(c.answers.calls, 1);
    if (c.refused) {
      EXPECT_EQ(rv, -1);
      EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_CERTIFICATE);
      EXPECT_EQ(ExpectAlert(), (Bytes{2, bad_certificate}));
      continue;
    }
    const bool paused = c.answers.badCert == -2 || c.answers.clientAuth == -2;
    if (paused) {
      EXPECT_EQ(rv, -2);
      EXPECT_TRUE(client_->handshakePaused);
      EXPECT_TRUE(server_->ClientSentNothing());
      client_->handshake = ssl2_GatherRecordStep;  // as the driver leaves a paused step armed
      if (c.answers.badCert == -2 && c.answers.clientAuth == -2) {
        // The certificate is accepted; the request behind it pauses again,
        // and the restart says so rather than failing.
        EXPECT_EQ(SSL_RestartHandshakeAfterServerCert(clientFd_), -2) << PORT_GetError();
        EXPECT_EQ(c.answers.calls, 2);
        EXPECT_TRUE(client_->handshakePaused);
        EXPECT_TRUE(server_->ClientSentNothing());
        client_->handshake = ssl2_GatherRecordStep;
      }
      const int restarted = c.certRequest ? SSL_RestartHandshakeAfterCertReq(clientFd_, nullptr, nullptr, nullptr)
                                          : SSL_RestartHandshakeAfterServerCert(clientFd_);
      ASSERT_EQ(restarted, 0) << PORT_GetError();
      EXPECT_FALSE(client_->handshakePaused);
    } else {
      ASSERT_EQ(rv, 0) << PORT_GetError();
    }
    if (c.certRequest) {
      EXPECT_EQ(server_->ReadRecord(), (std::pair<int, Bytes>{content_alert, {1, no_certificate}}));
    }
    const Bytes cke = server_->ReadMessage();
    ASSERT_EQ(cke.size(), 4u + 128);
    ASSERT_NO_FATAL_FAILURE(FinishFullHandshake(cke));
    ExchangeData();
  }
}

// A HelloRequest in the middle of a handshake is unexpected; while waiting
// for the ServerHello it is ignored.
TEST_F(ClientTest, HelloRequestDuringAHandshake) {
  Connect();
  server_->ReadHello();
  server_->SendRecord(content_handshake, Handshake(hello_request, {}));
  ASSERT_EQ(Pump(), 0);
  EXPECT_TRUE(server_->ClientSentNothing());
  server_->SendHandshake({server_->ServerHello(SSL_RSA_WITH_NULL_MD5, Seq(32, 11))});
  ASSERT_EQ(Pump(), 0);
  server_->SendRecord(content_handshake, Handshake(hello_request, {}));
  EXPECT_EQ(Pump(), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_RX_UNEXPECTED_HELLO_REQUEST);
  EXPECT_EQ(ExpectAlert(), (Bytes{2, unexpected_message}));
}


// The Fortezza ClientKeyExchange layout: y_c behind its length (empty for
// a card client certificate), then each fixed field in place; length y_c
// + 313. A y_c too long for its length byte's use is refused.
TEST_F(ClientTest, FortezzaClientKeyExchangeLayout) {
  for (size_t ycLen : {size_t{0}, size_t{64}, size_t{128}}) {
    SCOPED_TRACE(ycLen);
    Connect(false);
    ASSERT_EQ(ssl3_InitState(client_), SEC_SUCCESS);
    SSL3FortezzaKeys keys{};
    const Bytes yc = Seq(ycLen, 1);
    keys.y_c = {0, const_cast<unsigned char*>(yc.data()), static_cast<unsigned int>(yc.size())};
    const Bytes rc = Seq(128, 2), sig = Seq(40, 3), wcw = Seq(12, 4), wsw = Seq(12, 5), civ = Seq(24, 6),
                siv = Seq(24, 7), miv = Seq(24, 8), epms = Seq(48, 9);
    std::memcpy(keys.r_c, rc.data(), 128);
    std::memcpy(keys.y_signature, sig.data(), 40);
    std::memcpy(keys.wrapped_client_write_key, wcw.data(), 12);
    std::memcpy(keys.wrapped_server_write_key, wsw.data(), 12);
    std::memcpy(keys.client_write_iv, civ.data(), 24);
    std::memcpy(keys.server_write_iv, siv.data(), 24);
    std::memcpy(keys.master_secret_iv, miv.data(), 24);
    std::memcpy(keys.encrypted_preMasterSecret, epms.data(), 48);
    ASSERT_EQ(ssl3_FortezzaAppendHandshake(client_, keys), SEC_SUCCESS);
    ASSERT_EQ(ssl3_FlushHandshake(client_, 0), SEC_SUCCESS);
    const Bytes msg = server_->ReadMessage();
    Bytes expected = Cat(Var8(yc), rc);
    for (const Bytes* f : {&sig, &wcw, &wsw, &civ, &siv, &miv, &epms}) expected = Cat(expected, *f);
    EXPECT_EQ(expected.size(), ycLen + 313);
    EXPECT_EQ(msg, Handshake(client_key_exchange, expected));
  }
  SSL3FortezzaKeys tooLong{};
  Bytes yc(129, 1);
  tooLong.y_c = {0, yc.data(), 129};
  EXPECT_EQ(ssl3_FortezzaAppendHandshake(client_, tooLong), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
}

}  // namespace
}  // namespace ks::ssl3test
