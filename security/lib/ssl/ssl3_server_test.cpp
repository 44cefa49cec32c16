// The SSL 3.0 server handshake against a scripted client: a client written
// here with libcrypto alone (key exchange, key derivation, records and
// Finished), which crafts every message itself and so can also send what a
// well-behaved client never would. The server runs on its own thread over
// blocking sockets, as a real one does.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/db185/shared_file.h"
#include "platform/runtime/errors.h"
#include "platform/runtime/socket.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/trust.h"
#include "security/lib/key/key_records.h"
#include "security/lib/ssl/ssl3_server.h"
#include "security/lib/ssl/ssl3_test_util.h"
#include "security/lib/ssl/ssl_handshake_test_setup.h"
#include "security/lib/ssl/ssl_kex_test_util.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/ssl/ssl_sidcache.h"
#include "security/lib/ssl/ssl_test_support.h"

namespace ks::ssl3test {
namespace {

using ks::ssltest::AcceptAll;
using ks::ssltest::AddTrustedCA;
using ks::ssltest::Pkcs1Block;
using ks::ssltest::RawRsa;
using ks::ssltest::RsaEncrypt;
using ks::ssltest::RsaRecover;
using ks::ssltest::RsaSignRaw;
using ks::ssltest::TempCertificate;
using ks::ssltest::TokenCounter;

// ---------------------------------------------------------------- certificates

// A SHA-1 RSA certificate with PrintableString names, as DER.
// The extended key usage that approves a certificate for step-up.
constexpr const char* kExportApproved = "2.16.840.1.119999.4.1";

Bytes MakeCert(EVP_PKEY* subjectKey, const char* cn, EVP_PKEY* issuerKey, const char* issuerCn, bool ca,
               long serial, bool approved = false) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  auto name = [](const char* common) {
    X509_NAME* nm = X509_NAME_new();
    X509_NAME_add_entry_by_txt(nm, "O", V_ASN1_PRINTABLESTRING, reinterpret_cast<const unsigned char*>("Server Test"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(nm, "CN", V_ASN1_PRINTABLESTRING, reinterpret_cast<const unsigned char*>(common), -1,
                               -1, 0);
    return nm;
  };
  X509_NAME* subject = name(cn);
  X509_NAME* issuer = name(issuerCn);
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  X509_set_pubkey(x, subjectKey);
  if (ca) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (approved) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, kExportApproved);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, issuerKey, EVP_sha1());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

EVP_PKEY* CertKey(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return nullptr;
  EVP_PKEY* k = X509_get_pubkey(x);
  X509_free(x);
  return k;
}

// ---------------------------------------------------------------- the scripted client

struct SuiteInfo {
  uint16_t code;
  bool md5;                        // MD5 MAC, else SHA-1
  const EVP_CIPHER* (*cipher)();   // null: no encryption
  size_t keyLen, ivLen, blockSize;
  bool tlsDerive;                  // the FIPS suites derive the TLS way
};
const SuiteInfo kSuites[] = {
    {0x0001, true, nullptr, 0, 0, 1, false},
    {0x000A, false, EVP_des_ede3_cbc, 24, 8, 8, false},
    {0xFFE0, false, EVP_des_ede3_cbc, 24, 8, 8, true},
};
const SuiteInfo* Info(uint16_t code) {
  for (const SuiteInfo& s : kSuites) {
    if (s.code == code) return &s;
  }
  return nullptr;
}

Bytes Num(unsigned long v, int width) {
  Bytes b(static_cast<size_t>(width));
  for (int i = 0; i < width; ++i) b[static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * (width - 1 - i)));
  return b;
}
Bytes Vec(const Bytes& v, int width) { return Cat(Num(v.size(), width), v); }
Bytes SuiteList(std::initializer_list<uint16_t> codes) {
  Bytes b;
  for (uint16_t c : codes) b = Cat(b, Num(c, 2));
  return b;
}
Bytes RenegotiationInfo(const Bytes& value) {
  const Bytes ext = Cat(Num(0xFF01, 2), Vec(Vec(value, 1), 2));
  return Vec(ext, 2);
}

// One direction of the client's records.
struct Direction {
  Bytes macSecret;
  EVP_CIPHER_CTX* cx = nullptr;
  uint64_t seq = 0;
  bool on = false;
  ~Direction() { EVP_CIPHER_CTX_free(cx); }
};

class ScriptedClient {
 public:
  explicit ScriptedClient(PRFileDesc* fd) : fd_(fd) {}

  // Handshake output: type and body; recorded in the transcript.
  void Send(int type, const Bytes& body) {
    const Bytes msg = Cat(Num(static_cast<unsigned long>(type), 1), Vec(body, 3));
    transcript = Cat(transcript, msg);
    SendRecord(22, msg);
  }
  void SendRecord(int type, const Bytes& body) {
    Bytes rec = body;
    if (write_.on) rec = Protect(&write_, type, body);
    const Bytes wire = Cat(Bytes{static_cast<unsigned char>(type), 3, 0}, Vec(rec, 2));
    // A server that ended the connection makes later sends fail; what it
    // said before is still read.
    if (PR_Send(fd_, wire.data(), static_cast<PRInt32>(wire.size()), 0, PR_SecondsToInterval(10)) !=
        static_cast<PRInt32>(wire.size())) {
      sendFailed = true;
    }
  }
  void SendRaw(const Bytes& wire) {
    if (PR_Send(fd_, wire.data(), static_cast<PRInt32>(wire.size()), 0, PR_SecondsToInterval(10)) !=
        static_cast<PRInt32>(wire.size())) {
      sendFailed = true;
    }
  }
  void SendAlert(int level, int desc) { SendRecord(21, {static_cast<unsigned char>(level), static_cast<unsigned char>(desc)}); }

  // The next record: false at end of stream or on a broken record.
  bool ReadRecord(int* type, Bytes* body) {
    Bytes hdr;
    if (!ReadRaw(5, &hdr)) return false;
    if (!ReadRaw(static_cast<size_t>((hdr[3] << 8) | hdr[4]), body)) return false;
    *type = hdr[0];
    if (read_.on) return Unprotect(&read_, *type, body);
    return true;
  }

  // The next handshake message (recorded in the transcript unless it is a
  // HelloRequest). An alert or change cipher spec ends the wait: false,
  // with `alert` or `gotChangeCipher` set.
  bool Next(int* type, Bytes* body) {
    for (;;) {
      if (pending_.size() >= 4) {
        const size_t len = (static_cast<size_t>(pending_[1]) << 16) | (pending_[2] << 8) | pending_[3];
        if (pending_.size() >= 4 + len) {
          *type = pending_[0];
          *body = Slice(pending_, 4, len);
          if (*type != 0) transcript = Cat(transcript, Slice(pending_, 0, 4 + len));
          pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(4 + len));
          return true;
        }
      }
      int rtype = 0;
      Bytes rbody;
      if (!ReadRecord(&rtype, &rbody)) return false;
      if (rtype == 21) {
        alert = rbody;
        return false;
      }
      if (rtype == 20) {
        gotChangeCipher = true;
        ActivateRead();
        return false;
      }
      if (rtype == 23) {
        appData = Cat(appData, rbody);
        continue;
      }
      pending_ = Cat(pending_, rbody);
    }
  }

  // A ClientHello; returns the body sent.
  Bytes Hello(const Bytes& suites, const Bytes& sessionID = {}, const Bytes& extensions = {},
              unsigned long version = 0x0300) {
    clientRandom = Seq(32, static_cast<unsigned char>(0x30 + hellos_++));
    offeredID_ = sessionID;
    const Bytes body = Cat(Cat(Cat(Cat(Num(version, 2), clientRandom), Vec(sessionID, 1)), Vec(suites, 2)),
                           Cat(Vec({0}, 1), extensions));
    transcript.clear();
    Send(1, body);
    return body;
  }

  // Reads the server's flight up to ServerHelloDone (or, resuming, up to
  // its change cipher spec). False when an alert or the end came first.
  bool ReadFlight() {
    certs.clear();
    serverKeyExchange.clear();
    certRequest.clear();
    int type = 0;
    Bytes body;
    for (;;) {
      if (!Next(&type, &body)) return gotChangeCipher;
      switch (type) {
        case 2: ParseServerHello(body); break;
        case 11: ParseCertificate(body); break;
        case 12: serverKeyExchange = body; break;
        case 13: certRequest = body; break;
        case 14: return true;
        default: return false;
      }
    }
  }

  // RSA key exchange under the server's key (its step-down key when one
  // was sent); `corrupt` sends a block that decrypts to nothing.
  void KeyExchange(bool corrupt = false) {
    KeyExchangeBlock([corrupt](EVP_PKEY* key, const Bytes& secret) {
      Bytes enc = RsaEncrypt(key, secret);
      if (corrupt && !enc.empty()) enc[enc.size() / 2] ^= 0x5A;
      return enc;
    });
  }
  // RSA key exchange with a block the client makes itself from the server's
  // key and its pre-master secret, which starts with the version bytes.
  void KeyExchangeBlock(const std::function<Bytes(EVP_PKEY* key, const Bytes& secret)>& makeBlock,
                        Bytes version = {3, 0}) {
    preMaster = Seq(48, 0x77);
    preMaster[0] = version.at(0);
    preMaster[1] = version.at(1);
    EVP_PKEY* key = serverKeyExchange.empty() ? CertKey(certs.at(0)) : StepDownKey();
    ASSERT_NE(key, nullptr);
    const Bytes enc = makeBlock(key, preMaster);
    EVP_PKEY_free(key);
    ASSERT_FALSE(enc.empty());
    Send(16, enc);
    DeriveKeys(nullptr);
  }
  void Certificate(const std::vector<Bytes>& chain) {
    Bytes list;
    for (const Bytes& c : chain) list = Cat(list, Vec(c, 3));
    Send(11, Vec(list, 3));
  }
  void CertificateVerify(EVP_PKEY* key) {
    const Bytes hashes = HandshakeHashes(transcript, {}, master);
    Send(15, Vec(RsaSignRaw(key, hashes), 2));
  }
  void ChangeCipherAndFinish() {
    SendRecord(20, {1});
    write_.on = true;
    write_.seq = 0;
    std::swap(write_.macSecret, pendingWrite_.macSecret);
    std::swap(write_.cx, pendingWrite_.cx);
    clientFinished = HandshakeHashes(transcript, {'C', 'L', 'N', 'T'}, master);
    Send(20, clientFinished);
  }
  // The server's change cipher spec and a Finished that must be right.
  bool ReadServerFinish() {
    int type = 0;
    Bytes body;
    if (!gotChangeCipher && Next(&type, &body)) return false;
    if (!gotChangeCipher) return false;
    gotChangeCipher = false;
    const Bytes expected = HandshakeHashes(transcript, {'S', 'R', 'V', 'R'}, master);
    if (!Next(&type, &body) || type != 20) return false;
    serverFinished = body;
    return body == expected;
  }
  // An SSL 2.0-format hello announcing 3.0 (the record body, type byte
  // first); it starts the transcript.
  Bytes V2Hello(const Bytes& kinds, const Bytes& challenge) {
    const Bytes body = Cat(Cat(Cat(Bytes{1, 3, 0}, Num(kinds.size(), 2)), Cat(Num(0, 2), Num(challenge.size(), 2))),
                           Cat(kinds, challenge));
    if (challenge.size() <= 32) clientRandom = Cat(Bytes(32 - challenge.size(), 0), challenge);
    offeredID_.clear();
    transcript = body;
    return body;
  }

  void SendData(const Bytes& data) { SendRecord(23, data); }
  // Reads until n application bytes are there.
  Bytes ReadData(size_t n) {
    while (appData.size() < n) {
      int type = 0;
      Bytes body;
      if (!ReadRecord(&type, &body)) break;
      if (type == 23) appData = Cat(appData, body);
      if (type == 21) {
        alert = body;
        break;
      }
    }
    Bytes out = Slice(appData, 0, std::min(n, appData.size()));
    appData.erase(appData.begin(), appData.begin() + static_cast<long>(out.size()));
    return out;
  }

  Bytes transcript, clientRandom, serverRandom, sessionID, extensions, preMaster, master;
  Bytes clientFinished, serverFinished, serverKeyExchange, certRequest, alert, appData;
  std::vector<Bytes> certs;
  uint16_t suite = 0;
  unsigned long serverVersion = 0;
  bool gotChangeCipher = false;
  bool sendFailed = false;
  // The master secret of a session offered for resumption, and whether the
  // server resumed it.
  Bytes resumeMaster;
  bool resumed = false;

 private:
  bool ReadRaw(size_t n, Bytes* out) {
    out->assign(n, 0);
    size_t got = 0;
    while (got < n) {
      const PRInt32 rv = PR_Recv(fd_, out->data() + got, static_cast<PRInt32>(n - got), 0, PR_SecondsToInterval(20));
      if (rv <= 0) return false;
      got += static_cast<size_t>(rv);
    }
    return true;
  }
  void ParseServerHello(const Bytes& b) {
    serverVersion = (static_cast<unsigned long>(b.at(0)) << 8) | b.at(1);
    serverRandom = Slice(b, 2, 32);
    const size_t idLen = b.at(34);
    sessionID = Slice(b, 35, idLen);
    suite = static_cast<uint16_t>((b.at(35 + idLen) << 8) | b.at(36 + idLen));
    extensions = Slice(b, 38 + idLen, b.size() - 38 - idLen);
    resumed = !offeredID_.empty() && sessionID == offeredID_ && !resumeMaster.empty();
    if (resumed) DeriveKeys(&resumeMaster);
  }
  void ParseCertificate(const Bytes& b) {
    size_t at = 3;
    while (at + 3 <= b.size()) {
      const size_t len = (static_cast<size_t>(b[at]) << 16) | (b[at + 1] << 8) | b[at + 2];
      certs.push_back(Slice(b, at + 3, len));
      at += 3 + len;
    }
  }
  EVP_PKEY* StepDownKey() {
    const Bytes& s = serverKeyExchange;
    const size_t nLen = (s.at(0) << 8) | s.at(1);
    const size_t eLen = (s.at(2 + nLen) << 8) | s.at(3 + nLen);
    SECKEYPublicKey pub{};
    Bytes n = Slice(s, 2, nLen), e = Slice(s, 4 + nLen, eLen);
    pub.u.rsa.modulus = SECItem{0, n.data(), static_cast<unsigned int>(n.size())};
    pub.u.rsa.publicExponent = SECItem{0, e.data(), static_cast<unsigned int>(e.size())};
    return ks::ssltest::EvpFromTokenKey(&pub);
  }
  void DeriveKeys(const Bytes* resumedMaster) {
    const SuiteInfo* info = Info(suite);
    ASSERT_NE(info, nullptr) << "suite " << suite;
    const Bytes crsr = Cat(clientRandom, serverRandom), srcr = Cat(serverRandom, clientRandom);
    if (resumedMaster != nullptr) {
      master = *resumedMaster;
    } else {
      master = info->tlsDerive ? TlsPrf(preMaster, "master secret", crsr, 48)
                               : Ssl3Expand(preMaster, clientRandom, serverRandom, 48);
    }
    const size_t mac = info->md5 ? 16 : 20;
    const size_t need = 2 * (mac + info->keyLen + info->ivLen);
    const Bytes kb = info->tlsDerive ? TlsPrf(master, "key expansion", srcr, need)
                                     : Ssl3Expand(master, serverRandom, clientRandom, need);
    size_t at = 0;
    auto take = [&](size_t n) {
      Bytes b = Slice(kb, at, n);
      at += n;
      return b;
    };
    const Bytes cMac = take(mac), sMac = take(mac), cKey = take(info->keyLen), sKey = take(info->keyLen);
    const Bytes cIv = take(info->ivLen), sIv = take(info->ivLen);
    md5_ = info->md5;
    blockSize_ = info->blockSize;
    pendingWrite_.macSecret = cMac;
    pendingRead_.macSecret = sMac;
    EVP_CIPHER_CTX_free(pendingWrite_.cx);
    EVP_CIPHER_CTX_free(pendingRead_.cx);
    pendingWrite_.cx = pendingRead_.cx = nullptr;
    if (info->cipher != nullptr) {
      pendingWrite_.cx = EVP_CIPHER_CTX_new();
      EVP_EncryptInit_ex(pendingWrite_.cx, info->cipher(), nullptr, cKey.data(), cIv.data());
      EVP_CIPHER_CTX_set_padding(pendingWrite_.cx, 0);
      pendingRead_.cx = EVP_CIPHER_CTX_new();
      EVP_DecryptInit_ex(pendingRead_.cx, info->cipher(), nullptr, sKey.data(), sIv.data());
      EVP_CIPHER_CTX_set_padding(pendingRead_.cx, 0);
    }
  }
  void ActivateRead() {
    read_.on = true;
    read_.seq = 0;
    std::swap(read_.macSecret, pendingRead_.macSecret);
    std::swap(read_.cx, pendingRead_.cx);
  }
  Bytes Protect(Direction* d, int type, const Bytes& body) {
    Bytes plain = Cat(body, RecordMac(md5_, d->macSecret, d->seq++, type, body));
    if (d->cx == nullptr) return plain;
    const size_t pad = blockSize_ - 1 - plain.size() % blockSize_;
    plain.resize(plain.size() + pad, 0);
    plain.push_back(static_cast<unsigned char>(pad));
    Bytes out(plain.size());
    int len = 0;
    EVP_EncryptUpdate(d->cx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
    return out;
  }
  bool Unprotect(Direction* d, int type, Bytes* body) {
    Bytes plain = *body;
    if (d->cx != nullptr) {
      int len = 0;
      EVP_DecryptUpdate(d->cx, plain.data(), &len, body->data(), static_cast<int>(body->size()));
      if (plain.empty() || plain.back() >= blockSize_) return false;
      plain.resize(plain.size() - plain.back() - 1);
    }
    const size_t mac = md5_ ? 16 : 20;
    if (plain.size() < mac) return false;
    const Bytes data = Slice(plain, 0, plain.size() - mac);
    if (Slice(plain, data.size(), mac) != RecordMac(md5_, d->macSecret, d->seq++, type, data)) return false;
    *body = data;
    return true;
  }

  PRFileDesc* fd_;
  Bytes pending_;
  Direction write_, read_, pendingWrite_, pendingRead_;
  bool md5_ = true;
  size_t blockSize_ = 1;
  int hellos_ = 0;
  Bytes offeredID_;
};

// ---------------------------------------------------------------- fixture

struct ServerThread {
  std::thread thread;
  int rv = 0;
  int error = 0;
  void Start(std::function<int()> work) {
    thread = std::thread([this, work] {
      rv = work();
      error = PORT_GetError();
    });
  }
  void Join() {
    if (thread.joinable()) thread.join();
  }
};

class ServerHandshakeTest : public TokenTest {
 protected:
  static void SetUpTestSuite() {
    TokenTest::SetUpTestSuite();
    certdb_ = new ks::ssltest::TestCertDB;
    ASSERT_TRUE(certdb_->Open(ks::ssltest::TestCertDB::kModulesLoaded));
    caKey_ = EVP_RSA_gen(1024);
    caDer_ = MakeCert(caKey_, "Server Test CA", caKey_, "Server Test CA", true, 1);
    ASSERT_TRUE(AddTrustedCA(caDer_, "Server Test CA"));
    for (int bits : {1024, 512}) {
      SECKEYPublicKey* pub = nullptr;
      SECKEYPrivateKey* key = SECKEY_CreateRSAPrivateKey(bits, &pub, nullptr);
      ASSERT_NE(key, nullptr);
      EVP_PKEY* pk = ks::ssltest::EvpFromTokenKey(pub);
      const Bytes der = MakeCert(pk, bits == 1024 ? "server.test" : "small.test", caKey_, "Server Test CA", false, bits);
      EVP_PKEY_free(pk);
      SECKEY_DestroyPublicKey(pub);
      (bits == 1024 ? serverKey_ : smallKey_) = key;
      (bits == 1024 ? serverCert_ : smallCert_) = TempCertificate(der);
    }
    clientKey_ = EVP_RSA_gen(1024);
    clientDer_ = MakeCert(clientKey_, "client.test", caKey_, "Server Test CA", false, 7);
    // A CA trusted for step-up and a server it approved for it.
    stepUpCaKey_ = EVP_RSA_gen(1024);
    const Bytes stepUpCa = MakeCert(stepUpCaKey_, "Step-Up CA", stepUpCaKey_, "Step-Up CA", true, 2, true);
    ASSERT_TRUE(AddTrustedCA(stepUpCa, "Step-Up CA", TRUST_STEP_UP_CA));
    SECKEYPublicKey* pub = nullptr;
    stepUpKey_ = SECKEY_CreateRSAPrivateKey(1024, &pub, nullptr);
    ASSERT_NE(stepUpKey_, nullptr);
    EVP_PKEY* pk = ks::ssltest::EvpFromTokenKey(pub);
    stepUpCert_ = TempCertificate(MakeCert(pk, "approved.test", stepUpCaKey_, "Step-Up CA", false, 3, true));
    ASSERT_NE(stepUpCert_, nullptr);
    EVP_PKEY_free(pk);
    SECKEY_DestroyPublicKey(pub);
    ApplyPolicy();
  }
  // Every suite the tests use allowed and enabled.
  static void ApplyPolicy() {
    ssl_ResetCipherPolicyForTesting();
    for (uint16_t s : {0x0001, 0x0003, 0x0004, 0x0006, 0x0009, 0x000A, 0xFFE0, 0xFFE1}) {
      SSL_SetPolicy(s, SSL_ALLOWED);
      SSL_EnableCipher(s, PR_TRUE);
    }
  }
  static void TearDownTestSuite() {
    CERT_DestroyCertificate(serverCert_);
    CERT_DestroyCertificate(smallCert_);
    CERT_DestroyCertificate(stepUpCert_);
    SECKEY_DestroyPrivateKey(stepUpKey_);
    EVP_PKEY_free(stepUpCaKey_);
    SECKEY_DestroyPrivateKey(serverKey_);
    SECKEY_DestroyPrivateKey(smallKey_);
    EVP_PKEY_free(caKey_);
    EVP_PKEY_free(clientKey_);
    delete certdb_;
    certdb_ = nullptr;
    ssl_ResetCipherPolicyForTesting();
  }

  void SetUp() override { Open(serverCert_, serverKey_); }
  void TearDown() override { Close(); }

  void Open(CERTCertificate* cert, SECKEYPrivateKey* key) {
    pair_ = std::make_unique<ks::ssltest::SocketPair>();
    fd_ = pair_->a;
    ss_ = ks::ssltest::MakeSecure(fd_);
    ASSERT_NE(ss_, nullptr);
    ASSERT_EQ(SSL_ConfigSecureServer(fd_, cert, key, SSL_KEA_RSA), 0) << PORT_GetError();
    ASSERT_EQ(SSL_AuthCertificateHook(fd_, AcceptAll, nullptr), 0);
    ss_->sec->isServer = PR_TRUE;
    ss_->version = SSL_LIBRARY_VERSION_3_0;
    ASSERT_EQ(ssl3_InitState(ss_), SEC_SUCCESS);
    client_ = std::make_unique<ScriptedClient>(pair_->b);
  }
  void Close() {
    if (pair_ == nullptr) return;
    PR_Shutdown(pair_->b, PR_SHUTDOWN_BOTH);
    server_.Join();
    pair_.reset();
    client_.reset();
  }
  void Serve() {
    PRFileDesc* fd = fd_;
    server_.Start([fd] { return SSL_ForceHandshake(fd); });
  }
  // The server takes over a client whose hello came in the SSL 2.0 format
  // (the whole record body) and runs the handshake on.
  void ServeV2Hello(Bytes v2) {
    sslSocket* ss = ss_;
    PRFileDesc* fd = fd_;
    server_.Start([ss, fd, v2]() mutable {
      if (SSL3_HandleV2ClientHello(ss, v2.data(), static_cast<int>(v2.size())) != SEC_SUCCESS) return -1;
      return SSL_ForceHandshake(fd);
    });
  }
  // The server reads application data (handling whatever handshake
  // messages come first).
  void ServeRead(size_t n) {
    PRFileDesc* fd = fd_;
    received_.assign(n, 0);
    unsigned char* to = received_.data();
    server_.Start([fd, to, n] {
      return PR_Recv(fd, to, static_cast<PRInt32>(n), 0, PR_SecondsToInterval(20));
    });
  }
  int Finish() {
    server_.Join();
    return server_.rv;
  }

  // A full handshake with the suite; data both ways.
  void FullHandshake(uint16_t suite) {
    Serve();
    client_->Hello(SuiteList({suite}), {}, RenegotiationInfo({}));
    ASSERT_TRUE(client_->ReadFlight());
    ASSERT_EQ(client_->suite, suite);
    client_->KeyExchange();
    client_->ChangeCipherAndFinish();
    ASSERT_TRUE(client_->ReadServerFinish());
    ASSERT_EQ(Finish(), 0) << server_.error;
  }
  void RoundTrip(const std::string& text) {
    const Bytes data(text.begin(), text.end());
    client_->SendData(data);
    Bytes got(data.size());
    ASSERT_EQ(PR_Recv(fd_, got.data(), static_cast<PRInt32>(got.size()), 0, PR_SecondsToInterval(20)),
              static_cast<PRInt32>(data.size()));
    EXPECT_EQ(got, data);
    Bytes reply = data;
    std::reverse(reply.begin(), reply.end());
    ASSERT_EQ(PR_Send(fd_, reply.data(), static_cast<PRInt32>(reply.size()), 0, PR_SecondsToInterval(20)),
              static_cast<PRInt32>(reply.size()));
    EXPECT_EQ(client_->ReadData(reply.size()), reply);
  }

  static inline ks::ssltest::TestCertDB* certdb_ = nullptr;
  static inline EVP_PKEY* caKey_ = nullptr;
  static inline EVP_PKEY* clientKey_ = nullptr;
  static inline Bytes caDer_, clientDer_;
  static inline SECKEYPrivateKey* serverKey_ = nullptr;
  static inline SECKEYPrivateKey* smallKey_ = nullptr;
  static inline CERTCertificate* serverCert_ = nullptr;
  static inline CERTCertificate* smallCert_ = nullptr;
  static inline EVP_PKEY* stepUpCaKey_ = nullptr;
  static inline SECKEYPrivateKey* stepUpKey_ = nullptr;
  static inline CERTCertificate* stepUpCert_ = nullptr;

  std::unique_ptr<ks::ssltest::SocketPair> pair_;
  std::unique_ptr<ScriptedClient> client_;
  PRFileDesc* fd_ = nullptr;
  sslSocket* ss_ = nullptr;
  ServerThread server_;
  Bytes received_;
};

// ---------------------------------------------------------------- tests

TEST_F(ServerHandshakeTest, FullHandshakeForEachSuiteCarriesDataBothWays) {
  for (uint16_t suite : {0x0001, 0x000A, 0xFFE0}) {
    SCOPED_TRACE(suite);
    FullHandshake(suite);
    EXPECT_EQ(client_->serverVersion, 0x0300u);
    EXPECT_EQ(client_->sessionID.size(), 32u);
    // The signalling client gets an empty renegotiation_info.
    EXPECT_EQ(client_->extensions, RenegotiationInfo({}));
    // The chain: the server's certificate, then the CA's.
    ASSERT_EQ(client_->certs.size(), 2u);
    EXPECT_EQ(client_->certs[1], caDer_);
    EXPECT_TRUE(client_->serverKeyExchange.empty());
    EXPECT_TRUE(client_->certRequest.empty());
    EXPECT_EQ(ss_->ssl3->waitState, idle_handshake);
    EXPECT_TRUE(ss_->connected);
    RoundTrip("hello over " + std::to_string(suite));
    Close();
    Open(serverCert_, serverKey_);
  }
}

TEST_F(ServerHandshakeTest, SecurityStatusOfATripleDesConnection) {
  FullHandshake(0x000A);
  int on = -1, keySize = 0, secretKeySize = 0;
  char* cipher = nullptr;
  ASSERT_EQ(SSL_SecurityStatus(fd_, &on, &cipher, &keySize, &secretKeySize, nullptr, nullptr), 0);
  ASSERT_NE(cipher, nullptr);
  EXPECT_STREQ(cipher, "3DES-EDE-CBC");
  EXPECT_EQ(keySize, 168);
  EXPECT_EQ(secretKeySize, 168);
  EXPECT_EQ(on, SSL_STATUS_FULL);
  PORT_Free(cipher);
}


// An export suite: a 1024-bit server key sends a signed 512-bit step-down
// key, a 512-bit one serves the exchange itself.
TEST_F(ServerHandshakeTest, ExportSuiteUsesTheStepDownKeyOnlyForALongServerKey) {
  for (bool small : {false, true}) {
    SCOPED_TRACE(small ? "512-bit server key" : "1024-bit server key");
    if (small) {
      Close();
      Open(smallCert_, smallKey_);
    }
    Serve();
    client_->Hello(SuiteList({0x0003}));
    ASSERT_TRUE(client_->ReadFlight());
    ASSERT_EQ(client_->suite, 0x0003);
    if (small) {
      EXPECT_TRUE(client_->serverKeyExchange.empty());
      continue;
    }
    const Bytes& ske = client_->serverKeyExchange;
    ASSERT_GT(ske.size(), 6u);
    const size_t nLen = (ske[0] << 8) | ske[1];
    EXPECT_EQ(nLen, 64u);
    const size_t eLen = (ske[2 + nLen] << 8) | ske[3 + nLen];
    const Bytes params = Slice(ske, 0, 4 + nLen + eLen);
    const size_t sigLen = (ske[4 + nLen + eLen] << 8) | ske[5 + nLen + eLen];
    ASSERT_EQ(ske.size(), 6 + nLen + eLen + sigLen);
    const Bytes signedPart = Cat(Cat(client_->clientRandom, client_->serverRandom), params);
    EVP_PKEY* serverKey = CertKey(client_->certs.at(0));
    EXPECT_EQ(RsaRecover(serverKey, Slice(ske, 6 + nLen + eLen, sigLen)), Cat(Md5(signedPart), Sha1(signedPart)));
    EVP_PKEY_free(serverKey);
  }
}


// Hellos the server refuses: each with the alert it sends and the error it
// reports.
TEST_F(ServerHandshakeTest, RefusedClientHellos) {
  const Bytes random = Seq(32, 1);
  const Bytes suites = Vec(SuiteList({0x000A}), 2);
  const Bytes nullComp = Vec({0}, 1);
  auto body = [&](unsigned long version, const Bytes& s, const Bytes& comp, const Bytes& ext) {
    return Cat(Cat(Cat(Num(version, 2), random), Cat(Vec({}, 1), s)), Cat(comp, ext));
  };
  struct Case {
    const char* name;
    Bytes hello;
    int alert;
    int error;
  } cases[] = {
      {"version 2.0", body(0x0200, suites, nullComp, {}), handshake_failure, SSL_ERROR_RX_MALFORMED_CLIENT_HELLO},
      {"cut inside the suites", Slice(body(0x0300, suites, nullComp, {}), 0, 37), illegal_parameter,
       SSL_ERROR_RX_MALFORMED_CLIENT_HELLO},
      {"odd suite list", body(0x0300, Vec({0, 0x0A, 0}, 2), nullComp, {}), illegal_parameter,
       SSL_ERROR_RX_MALFORMED_CLIENT_HELLO},
      {"extension block longer than the message", body(0x0300, suites, nullComp, Cat(Num(9, 2), Num(0xFF01, 2))),
       illegal_parameter, SSL_ERROR_RX_MALFORMED_CLIENT_HELLO},
      {"extension running past its block", body(0x0300, suites, nullComp, Cat(Num(4, 2), Cat(Num(7, 2), Num(5, 2)))),
       illegal_parameter, SSL_ERROR_RX_MALFORMED_CLIENT_HELLO},
      {"renegotiation_info twice", body(0x0300, suites, nullComp, Vec(Cat(Slice(RenegotiationInfo({}), 2, 5),
                                                                         Slice(RenegotiationInfo({}), 2, 5)), 2)),
       illegal_parameter, SSL_ERROR_RX_MALFORMED_CLIENT_HELLO},
      {"renegotiation_info not empty on a first handshake",
       body(0x0300, suites, nullComp, RenegotiationInfo(Seq(36, 9))), handshake_failure, SSL_ERROR_UNSAFE_NEGOTIATION},
      {"no suite in common", body(0x0300, Vec(SuiteList({0x0062, 0x0005}), 2), nullComp, {}), handshake_failure,
       SSL_ERROR_NO_CYPHER_OVERLAP},
      {"no null compression", body(0x0300, suites, Vec({1}, 1), {}), handshake_failure,
       SSL_ERROR_NO_COMPRESSION_OVERLAP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve();
    client_->Send(1, c.hello);
    int type = 0;
    Bytes msg;
    EXPECT_FALSE(client_->Next(&type, &msg));
    EXPECT_EQ(client_->alert, (Bytes{alert_fatal, static_cast<unsigned char>(c.alert)}));
    EXPECT_EQ(Finish(), -1);
    EXPECT_EQ(server_.error, c.error);
    Close();
    Open(serverCert_, serverKey_);
  }
}

// Extensions other than renegotiation_info are skipped; a hello without
// any signal gets a ServerHello without extensions.
TEST_F(ServerHandshakeTest, ExtensionsAreSkippedAndTheSignalIsAnswered) {
  struct Case {
    const char* name;
    Bytes suites, ext, answer;
  } cases[] = {
      {"unknown extensions around an empty renegotiation_info", SuiteList({0x000A}),
       Vec(Cat(Cat(Cat(Num(0x000A, 2), Vec({1, 2, 3, 4}, 2)), Slice(RenegotiationInfo({}), 2, 5)),
               Cat(Num(0x0023, 2), Vec({}, 2))), 2),
       RenegotiationInfo({})},
      {"the signalling suite", SuiteList({0x000A, 0x00FF}), {}, RenegotiationInfo({})},
      {"no signal", SuiteList({0x000A}), {}, {}},
      {"an empty extension block", SuiteList({0x000A}), Num(0, 2), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve();
    client_->Hello(c.suites, {}, c.ext);
    ASSERT_TRUE(client_->ReadFlight());
    EXPECT_EQ(client_->extensions, c.answer);
    EXPECT_EQ(ss_->ssl3->peerSecureRenegotiation, c.answer.empty() ? PR_FALSE : PR_TRUE);
    Close();
    Open(serverCert_, serverKey_);
  }
}

// The client's order wins for an SSL 3.0 hello, the server's for one in
// the SSL 2.0 format.
TEST_F(ServerHandshakeTest, SuiteChoiceFollowsTheHelloFormat) {
  Serve();
  client_->Hello(SuiteList({0x000A, 0x0004}));
  ASSERT_TRUE(client_->ReadFlight());
  EXPECT_EQ(client_->suite, 0x000A);
  Close();
  Open(serverCert_, serverKey_);
  ServeV2Hello(client_->V2Hello({0, 0, 0x0A, 0, 0, 0x04}, Seq(16, 3)));
  ASSERT_TRUE(client_->ReadFlight());
  EXPECT_EQ(client_->suite, 0x0004);
}

// A whole handshake begun with an SSL 2.0-format hello, which also signals
// secure renegotiation with {0x00, 0x00, 0xFF}.
TEST_F(ServerHandshakeTest, HandshakeFromAnSsl2FormatHello) {
  ServeV2Hello(client_->V2Hello({0, 0, 0x0A, 0, 0, 0xFF, 0x01, 0, 0x80}, Seq(32, 5)));
  ASSERT_TRUE(client_->ReadFlight());
  EXPECT_EQ(client_->suite, 0x000A);
  EXPECT_EQ(client_->extensions, RenegotiationInfo({}));
  client_->KeyExchange();
  client_->ChangeCipherAndFinish();
  ASSERT_TRUE(client_->ReadServerFinish());
  ASSERT_EQ(Finish(), 0) << server_.error;
  RoundTrip("after a version 2 hello");
}

TEST_F(ServerHandshakeTest, MalformedSsl2FormatHellosAreRefused) {
  struct Case {
    const char* name;
    Bytes record;
  } cases[] = {
      {"15-byte challenge", client_->V2Hello({0, 0, 0x0A}, Seq(15, 1))},
      {"33-byte challenge", client_->V2Hello({0, 0, 0x0A}, Seq(33, 1))},
      {"lengths beyond the record", Slice(client_->V2Hello({0, 0, 0x0A}, Seq(16, 1)), 0, 20)},
      {"partial cipher entry", client_->V2Hello({0, 0, 0x0A, 0}, Seq(16, 1))},
      {"header only", Bytes{1, 3, 0, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SSL3_HandleV2ClientHello(ss_, c.record.data(), static_cast<int>(c.record.size())), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SSL_ERROR_RX_MALFORMED_CLIENT_HELLO);
    EXPECT_EQ(ss_->ssl3->waitState, wait_client_hello);
  }
}

// A key exchange block that does not decrypt gets no early alert: the
// handshake goes on with a random secret, and the server only refuses the
// client's Finished record, whose MAC keys then differ from its own.
TEST_F(ServerHandshakeTest, BadRsaBlockFailsOnlyAtFinished) {
  for (uint16_t suite : {0x0001, 0x000A}) {
    SCOPED_TRACE(suite);
    Serve();
    client_->Hello(SuiteList({suite}));
    ASSERT_TRUE(client_->ReadFlight());
    client_->KeyExchange(/*corrupt=*/true);
    client_->ChangeCipherAndFinish();
    EXPECT_FALSE(client_->sendFailed);
    int type = 0;
    Bytes msg;
    EXPECT_FALSE(client_->Next(&type, &msg));
    EXPECT_EQ(client_->alert, (Bytes{alert_fatal, bad_record_mac}));
    EXPECT_EQ(Finish(), -1);
    // A block cipher may find the padding wrong before the MAC.
    EXPECT_TRUE(server_.error == SSL_ERROR_BAD_MAC_READ ||
                (suite == 0x000A && server_.error == SSL_ERROR_BAD_BLOCK_PADDING))
        << server_.error;
    Close();
    Open(serverCert_, serverKey_);
  }
}

// Every key exchange block costs the server the same: one private-key
// operation and one random pre-master secret, made before the block is
// opened, the same calls to the token entry by entry and the same
// secret-key objects made and destroyed on it, whether the block holds a
// well-formed 48-byte secret or not; and every bad block ends the same way,
// with the client's Finished refused. (The SSL 2.0 server's test of the
// same name is in ssl2_handshake_test.cpp.)
// A token that refused a block used to be asked to decrypt it once more,
// by hand: a second private-key operation that told a badly padded block
// from a good one, an oracle on PKCS #1 padding. A well-padded secret of
// another length used to fail later on a path of its own. A block that
// opened used to leave one more key object behind it (made by the unwrap,
// the random one destroyed) than a block that did not: microseconds that
// still told the two apart. A good block with a byte more behind it was
// taken: the token decrypts the first modulus's worth.
TEST_F(ServerHandshakeTest, EveryKeyExchangeBlockCostsTheSame) {
  using Maker = std::function<Bytes(EVP_PKEY*, const Bytes&)>;
  const struct Case {
    const char* name;
    bool good;
    Maker block;
    Bytes version = {3, 0};  // the first two bytes of the client's secret
  } cases[] = {
      {"well-formed", true, [](EVP_PKEY* k, const Bytes& pms) { return RsaEncrypt(k, pms); }},
      // The server does not hold the client to the version in the secret.
      {"version 2.0 in the secret", true, [](EVP_PKEY* k, const Bytes& pms) { return RsaEncrypt(k, pms); }, {2, 0}},
      {"one byte changed", false,
       [](EVP_PKEY* k, const Bytes& pms) {
         Bytes enc = RsaEncrypt(k, pms);
         enc[enc.size() / 2] ^= 0x5A;
         return enc;
       }},
      // Block type 0x17 instead of 2.
      {"wrong block type", false, [](EVP_PKEY* k, const Bytes& pms) { return RawRsa(k, Pkcs1Block(k, 0x17, pms)); }},
      {"no zero separator", false,
       [](EVP_PKEY* k, const Bytes& pms) { return RawRsa(k, Pkcs1Block(k, 2, pms, false)); }},
      // Well padded, but the secret is one byte short or long.
      {"47-byte secret", false,
       [](EVP_PKEY* k, const Bytes& pms) { return RawRsa(k, Pkcs1Block(k, 2, Slice(pms, 0, 47))); }},
      {"49-byte secret", false,
       [](EVP_PKEY* k, const Bytes& pms) { return RawRsa(k, Pkcs1Block(k, 2, Cat(pms, {0x42}))); }},
      // Shorter than the modulus: no block at all to open.
      {"one byte short", false,
       [](EVP_PKEY* k, const Bytes& pms) {
         Bytes enc = RsaEncrypt(k, pms);
         enc.pop_back();
         return enc;
       }},
      // A good block and one byte more: not one block either.
      {"one byte long", false,
       [](EVP_PKEY* k, const Bytes& pms) {
         Bytes enc = RsaEncrypt(k, pms);
         enc.push_back(0);
         return enc;
       }},
      // A number above the modulus, which no private-key operation takes.
      {"above the modulus", false,
       [](EVP_PKEY* k, const Bytes&) { return Bytes(static_cast<size_t>(EVP_PKEY_get_size(k)), 0xFF); }},
  };
  // The socket holds a copy of the key: an object of its own.
  auto serverKey = [this] { return ss_->serverKey[kt_rsa]; };
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
      CertKey(Bytes(serverCert_->derCert.data, serverCert_->derCert.data + serverCert_->derCert.len)), EVP_PKEY_free);
  ASSERT_NE(publicKey, nullptr);
  struct Costs {
    int privateOps, preMasters, keysMade, keysDestroyed;
    std::map<std::string, int> calls;
  };
  std::optional<Costs> goodCosts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(serverKey(), nullptr);
    {
      // The whole handshake: one private-key operation, one random secret,
      // and the outcome.
      TokenCounter counter(serverKey()->pkcs11Slot, serverKey()->pkcs11ID);
      Serve();
      client_->Hello(SuiteList({0x0001}));
      ASSERT_TRUE(client_->ReadFlight());
      client_->KeyExchangeBlock(c.block, c.version);
      client_->ChangeCipherAndFinish();
      EXPECT_FALSE(client_->sendFailed);
      if (c.good) {
        EXPECT_TRUE(client_->ReadServerFinish());
        EXPECT_EQ(Finish(), 0) << server_.error;
      } else {
        int type = 0;
        Bytes msg;
        EXPECT_FALSE(client_->Next(&type, &msg));
        EXPECT_EQ(client_->alert, (Bytes{alert_fatal, bad_record_mac}));
        EXPECT_EQ(Finish(), -1);
        EXPECT_EQ(server_.error, SSL_ERROR_BAD_MAC_READ);
      }
      EXPECT_EQ(TokenCounter::privateOps(), 1);
      EXPECT_EQ(TokenCounter::preMasters(), 1);
      Close();
      Open(serverCert_, serverKey_);
    }
    // The key exchange message alone, handled on a fresh connection: what
    // the token is asked to do for it, entry by entry and key objects made
    // and destroyed, is the same for every block. It is handled twice and
    // the second time counts: the first settles the sessions the slot keeps
    // free, which the handshake before it left as its ending left them.
    Bytes secret = Seq(48, 0x33);
    secret[0] = c.version.at(0);
    secret[1] = c.version.at(1);
    const Bytes body = c.block(publicKey.get(), secret);
    const Bytes msg = Cat(Cat(Bytes{client_key_exchange}, Num(body.size(), 3)), body);
    Costs costs{};
    for (int pass = 0; pass < 2; ++pass) {
      ss_->ssl3->cipher_suite = 0x0001;
      ASSERT_EQ(ssl3_SetupPendingCipherSpec(ss_, ss_->ssl3), SEC_SUCCESS);
      ss_->ssl3->waitState = wait_client_key;
      {
        TokenCounter counter(serverKey()->pkcs11Slot, serverKey()->pkcs11ID);
        EXPECT_EQ(ssl3_HandleHandshake(ss_, msg.data(), static_cast<unsigned int>(msg.size())), 0) << PORT_GetError();
        costs = {TokenCounter::privateOps(), TokenCounter::preMasters(), TokenCounter::keysMade(),
                 TokenCounter::keysDestroyed(), TokenCounter::calls()};
      }
      EXPECT_EQ(ss_->ssl3->waitState, wait_change_cipher);
      Close();
      Open(serverCert_, serverKey_);
    }
    EXPECT_EQ(costs.privateOps, 1);
    EXPECT_EQ(costs.preMasters, 1);
    if (!goodCosts) goodCosts = costs;  // the first row: a well-formed block
    EXPECT_EQ(costs.keysMade, goodCosts->keysMade);
    EXPECT_EQ(costs.keysDestroyed, goodCosts->keysDestroyed);
    EXPECT_EQ(costs.calls, goodCosts->calls);
  }
}

// The Fortezza ClientKeyExchange is read whole before anything is done
// with it: y_c behind its length byte (at most a KEA value's 128 bytes),
// then the 312 fixed bytes, nothing more and nothing less; each field
// lands in its place.
const Bytes& FortezzaFixedFields() {
  static const Bytes fixed = Cat(Cat(Cat(Seq(128, 2), Seq(40, 3)), Cat(Seq(12, 4), Seq(12, 5))),
                                 Cat(Cat(Seq(24, 6), Seq(24, 7)), Cat(Seq(24, 8), Seq(48, 9))));
  return fixed;
}
struct FortezzaCase {
  const char* name;
  Bytes body;
  bool wellFormed;
};
std::vector<FortezzaCase> FortezzaCases() {
  const Bytes& fixed = FortezzaFixedFields();
  return {
      {"y_c empty (card client certificate)", Cat(Vec({}, 1), fixed), true},
      {"y_c of 128 bytes", Cat(Vec(Seq(128, 1), 1), fixed), true},
      {"empty body", {}, false},
      {"one fixed byte short", Cat(Vec(Seq(64, 1), 1), Slice(fixed, 0, 311)), false},
      {"one byte too many", Cat(Cat(Vec(Seq(64, 1), 1), fixed), Bytes{0}), false},
      {"y_c longer than a KEA value", Cat(Vec(Seq(129, 1), 1), fixed), false},
      {"y_c length past the end", Bytes{200, 1, 2, 3}, false},
  };
}

TEST(FortezzaKeyExchangeTest, ReadWhole) {
  const Bytes& fixed = FortezzaFixedFields();
  ASSERT_EQ(fixed.size(), 312u);
  for (const FortezzaCase& c : FortezzaCases()) {
    SCOPED_TRACE(c.name);
    SSL3FortezzaKeys keys{};
    keys.r_c[0] = 0xEE;  // a failed read leaves nothing behind
    ASSERT_EQ(ssl3_FortezzaParseKeyExchange(c.body.data(), static_cast<unsigned int>(c.body.size()), &keys),
              c.wellFormed ? SEC_SUCCESS : SEC_FAILURE);
    if (!c.wellFormed) {
      EXPECT_EQ(PORT_GetError(), SSL_ERROR_RX_MALFORMED_CLIENT_KEY_EXCH);
      EXPECT_EQ(keys.y_c.data, nullptr);
      EXPECT_EQ(keys.r_c[0], 0);
      continue;
    }
    const Bytes yc(keys.y_c.data, keys.y_c.data + keys.y_c.len);
    EXPECT_EQ(yc, Slice(c.body, 1, c.body[0]));
    Bytes back = Cat(Bytes(keys.r_c, keys.r_c + 128), Bytes(keys.y_signature, keys.y_signature + 40));
    for (const auto& [f, n] : {std::pair<const unsigned char*, size_t>{keys.wrapped_client_write_key, 12},
                               {keys.wrapped_server_write_key, 12}, {keys.client_write_iv, 24},
                               {keys.server_write_iv, 24}, {keys.master_secret_iv, 24},
                               {keys.encrypted_preMasterSecret, 48}}) {
      back = Cat(back, Bytes(f, f + n));
    }
    EXPECT_EQ(back, fixed);
  }
}

// A server holding a key that is no card key, waiting for the key exchange
// of suite 0x001C: a malformed exchange gets illegal_parameter and -12253; a
// well-formed one without y_c (and no client certificate to take the KEA
// value from) gets illegal_parameter and -12219; one with y_c fails the
// agreement with handshake_failure and -12219.
TEST_F(ServerHandshakeTest, FortezzaClientKeyExchangeIsCheckedWhole) {
  for (const FortezzaCase& c : FortezzaCases()) {
    SCOPED_TRACE(c.name);
    ss_->serverKey[kt_fortezza] = SECKEY_CopyPrivateKey(serverKey_);
    ASSERT_NE(ss_->serverKey[kt_fortezza], nullptr);
    ss_->ssl3->cipher_suite = 0x001C;
    ASSERT_EQ(ssl3_SetupPendingCipherSpec(ss_, ss_->ssl3), SEC_SUCCESS);
    ss_->ssl3->waitState = wait_client_key;
    const Bytes msg = Cat(Cat(Bytes{client_key_exchange}, Num(c.body.size(), 3)), c.body);
    EXPECT_EQ(ssl3_HandleHandshake(ss_, msg.data(), static_cast<unsigned int>(msg.size())), -1);
    EXPECT_EQ(PORT_GetError(),
              c.wellFormed ? SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE : SSL_ERROR_RX_MALFORMED_CLIENT_KEY_EXCH);
    int type = 0;
    Bytes got;
    EXPECT_FALSE(client_->Next(&type, &got));
    const bool agreement = c.wellFormed && c.body[0] != 0;
    EXPECT_EQ(client_->alert,
              (Bytes{alert_fatal, static_cast<unsigned char>(agreement ? handshake_failure : illegal_parameter)}));
    Close();
    Open(serverCert_, serverKey_);
  }
}

TEST_F(ServerHandshakeTest, RedoDuringAnUnfinishedHandshakeIsRefused) {
  EXPECT_EQ(SSL_RedoHandshake(fd_), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_HANDSHAKE_NOT_COMPLETED);
  Serve();
  client_->Hello(SuiteList({0x000A}), {}, RenegotiationInfo({}));
  ASSERT_TRUE(client_->ReadFlight());
  client_->KeyExchange();
  // The server waits for the change cipher spec; a renegotiation of a
  // connected socket is refused as well while a handshake runs.
  ss_->connected = 1;
  EXPECT_EQ(SSL_RedoHandshake(fd_), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_HANDSHAKE_NOT_COMPLETED);
  ss_->connected = 0;
  client_->ChangeCipherAndFinish();
  ASSERT_TRUE(client_->ReadServerFinish());
  EXPECT_EQ(Finish(), 0);
}

// A client that never signalled secure renegotiation: no HelloRequest is
// ever sent, the connection keeps serving, and a ClientHello it sends is
// refused.
TEST_F(ServerHandshakeTest, NoRenegotiationWithAClientThatDidNotSignal) {
  Serve();
  client_->Hello(SuiteList({0x000A}));
  ASSERT_TRUE(client_->ReadFlight());
  client_->KeyExchange();
  client_->ChangeCipherAndFinish();
  ASSERT_TRUE(client_->ReadServerFinish());
  ASSERT_EQ(Finish(), 0);
  ss_->requestCertificate = 1;
  EXPECT_EQ(SSL_RedoHandshake(fd_), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_UNSAFE_NEGOTIATION);
  // The next record the client sees is the server's data, not a HelloRequest.
  const Bytes data = {'o', 'k'};
  ASSERT_EQ(PR_Send(fd_, data.data(), 2, 0, PR_SecondsToInterval(20)), 2);
  int type = 0;
  Bytes body;
  ASSERT_TRUE(client_->ReadRecord(&type, &body));
  EXPECT_EQ(type, content_application_data);
  EXPECT_EQ(body, data);
  RoundTrip("still serving");
  // Its own attempt, even with a renegotiation_info extension, is refused.
  ServeRead(1);
  client_->Hello(SuiteList({0x000A}), {}, RenegotiationInfo(client_->clientFinished));
  Bytes msg;
  EXPECT_FALSE(client_->Next(&type, &msg));
  EXPECT_EQ(client_->alert, (Bytes{alert_fatal, handshake_failure}));
  EXPECT_EQ(Finish(), -1);
  EXPECT_EQ(server_.error, SSL_ERROR_UNSAFE_NEGOTIATION);
}

// SSL_RedoHandshake with a certificate request on a live connection
// obtains the client's certificate, as the administration server does;
// both Finished values of the first handshake bind the second to it.
TEST_F(ServerHandshakeTest, RedoObtainsTheClientCertificateOnALiveConnection) {
  FullHandshake(0x000A);
  RoundTrip("before");
  const Bytes binding = Cat(client_->clientFinished, client_->serverFinished);
  ss_->requestCertificate = 1;
  ASSERT_EQ(SSL_RedoHandshake(fd_), 0) << PORT_GetError();
  Serve();
  int type = -1;
  Bytes body;
  ASSERT_TRUE(client_->Next(&type, &body));
  EXPECT_EQ(type, hello_request);
  EXPECT_TRUE(body.empty());
  client_->Hello(SuiteList({0x000A}), {}, RenegotiationInfo(client_->clientFinished));
  ASSERT_TRUE(client_->ReadFlight());
  EXPECT_EQ(client_->extensions, RenegotiationInfo(binding));
  ASSERT_FALSE(client_->certRequest.empty());
  // Types RSA and DSS, then the trusted CA's name.
  EXPECT_EQ(Slice(client_->certRequest, 0, 3), (Bytes{2, 1, 2}));
  EXPECT_GT(client_->certRequest.size(), 7u);
  client_->Certificate({clientDer_, caDer_});
  client_->KeyExchange();
  client_->CertificateVerify(clientKey_);
  client_->ChangeCipherAndFinish();
  ASSERT_TRUE(client_->ReadServerFinish());
  ASSERT_EQ(Finish(), 0) << server_.error;
  CERTCertificate* peer = SSL_PeerCertificate(fd_);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(Bytes(peer->derCert.data, peer->derCert.data + peer->derCert.len), clientDer_);
  CERT_DestroyCertificate(peer);
  RoundTrip("after");
}

// A renegotiation the client starts must prove its last Finished.
TEST_F(ServerHandshakeTest, ClientRenegotiationNeedsItsLastFinished) {
  struct Case {
    const char* name;
    bool good;
    bool scsv;
    bool ext;
  } cases[] = {
      {"proof given", true, false, true},
      {"wrong Finished", false, false, true},
      {"no extension", false, false, false},
      {"signalling suite on a renegotiation", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullHandshake(0x000A);
    ServeRead(4);
    Bytes proof = client_->clientFinished;
    if (!c.good) proof[3] ^= 1;
    client_->Hello(c.scsv ? SuiteList({0x000A, 0x00FF}) : SuiteList({0x000A}), {},
                   c.ext ? RenegotiationInfo(proof) : Bytes{});
    const bool accepted = c.good && !c.scsv && c.ext;
    if (accepted) {
      ASSERT_TRUE(client_->ReadFlight());
      client_->KeyExchange();
      client_->ChangeCipherAndFinish();
      ASSERT_TRUE(client_->ReadServerFinish());
      client_->SendData({'d', 'o', 'n', 'e'});
      EXPECT_EQ(Finish(), 4);
      EXPECT_EQ(received_, (Bytes{'d', 'o', 'n', 'e'}));
    } else {
      EXPECT_FALSE(client_->ReadFlight());
      EXPECT_EQ(client_->alert, (Bytes{alert_fatal, handshake_failure}));
      EXPECT_EQ(Finish(), -1);
      EXPECT_EQ(server_.error, SSL_ERROR_UNSAFE_NEGOTIATION);
    }
    Close();
    Open(serverCert_, serverKey_);
  }
}

// Client authentication on the first handshake.
TEST_F(ServerHandshakeTest, ClientAuthentication) {
  struct Case {
    const char* name;
    unsigned int require;
    bool sendCert;
    bool goodSignature;
    int error;  // 0: the handshake completes
  } cases[] = {
      {"certificate and signature", 1, true, true, 0},
      {"no certificate, only requested", 0, false, false, 0},
      {"no certificate, required", 1, false, false, SSL_ERROR_NO_CERTIFICATE},
      {"no certificate, required until connected", 2, false, false, SSL_ERROR_NO_CERTIFICATE},
      {"signature by another key", 1, true, false, SECERR_BAD_SIGNATURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ss_->requestCertificate = 1;
    ss_->requireCertificate = c.require;
    Serve();
    client_->Hello(SuiteList({0x000A}));
    ASSERT_TRUE(client_->ReadFlight());
    ASSERT_FALSE(client_->certRequest.empty());
    if (c.sendCert) {
      client_->Certificate({clientDer_});
    } else {
      client_->SendAlert(alert_warning, no_certificate);
    }
    client_->KeyExchange();
    if (c.sendCert) client_->CertificateVerify(c.goodSignature ? clientKey_ : caKey_);
    client_->ChangeCipherAndFinish();
    if (c.error == 0) {
      ASSERT_TRUE(client_->ReadServerFinish());
      ASSERT_EQ(Finish(), 0) << server_.error;
      CERTCertificate* peer = SSL_PeerCertificate(fd_);
      EXPECT_EQ(peer != nullptr, c.sendCert);
      if (peer != nullptr) CERT_DestroyCertificate(peer);
    } else {
      EXPECT_FALSE(client_->ReadServerFinish());
      EXPECT_EQ(client_->alert.size(), 2u);
      EXPECT_EQ(Finish(), -1);
      EXPECT_EQ(server_.error, c.error);
    }
    Close();
    Open(serverCert_, serverKey_);
  }
}

// The client's certificate message is one call of the certificate
// library's readers: the verification the server's judge makes looks at
// the database file no more once the chain's decoding has looked (it
// looked again, a call of its own, and once per lookup before that).
TEST_F(ServerHandshakeTest, TheClientsCertificateIsJudgedWithoutAnotherLookAtTheDatabase) {
  struct Judged {
    int verdict = -1;
    unsigned long long looks = ~0ULL;  // the database's looks the judge made
  } judged;
  const SSLAuthCertificateFn judge = [](void* arg, PRFileDesc* fd, PRBool checkSig, PRBool isServer) {
    auto* j = static_cast<Judged*>(arg);
    const unsigned long long before = ks::db185::FileWatch::LooksOnThisThread();
    j->verdict = SSL_AuthCertificate(CERT_GetDefaultCertDB(), fd, checkSig, isServer);
    j->looks = ks::db185::FileWatch::LooksOnThisThread() - before;
    return j->verdict;
  };
  ASSERT_EQ(SSL_AuthCertificateHook(fd_, judge, &judged), 0);
  ss_->requestCertificate = 1;
  ss_->requireCertificate = 1;
  Serve();
  client_->Hello(SuiteList({0x000A}));
  ASSERT_TRUE(client_->ReadFlight());
  client_->Certificate({clientDer_});
  client_->KeyExchange();
  client_->CertificateVerify(clientKey_);
  client_->ChangeCipherAndFinish();
  ASSERT_TRUE(client_->ReadServerFinish());
  ASSERT_EQ(Finish(), 0) << server_.error;
  EXPECT_EQ(judged.verdict, 0) << "the client's certificate verifies against the trusted CA";
  EXPECT_EQ(judged.looks, 0u);
}

// Every certificate of the client's chain must decode, the CA's behind it
// as well as the client's own: a chain is judged as sent, never with a part
// it could not read quietly left out. Either way a fatal bad_certificate
// ends the handshake with the decoder's error.
TEST_F(ServerHandshakeTest, AClientChainWithAnUndecodableCertificateIsRefused) {
  const Bytes garbage(64, 0xA5);
  struct Case {
    const char* name;
    std::vector<Bytes> chain;
  };
  const Case cases[] = {
      {"the client's own certificate", {garbage}},
      {"the CA certificate behind a good one", {clientDer_, garbage}},
      {"the CA certificate behind a good one and its CA", {clientDer_, garbage, caDer_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ss_->requestCertificate = 1;
    ss_->requireCertificate = 1;
    Serve();
    client_->Hello(SuiteList({0x000A}));
    ASSERT_TRUE(client_->ReadFlight());
    client_->Certificate(c.chain);
    client_->KeyExchange();
    client_->CertificateVerify(clientKey_);
    client_->ChangeCipherAndFinish();
    EXPECT_FALSE(client_->ReadServerFinish());
    EXPECT_EQ(client_->alert, (Bytes{2, bad_certificate}));
    EXPECT_EQ(Finish(), -1);
    // The decoder's own error is the specific one.
    EXPECT_EQ(server_.error, SECERR_BAD_DER);
    EXPECT_EQ(SSL_PeerCertificate(fd_), nullptr);
    Close();
    Open(serverCert_, serverKey_);
  }
}

class ResumptionTest : public ServerHandshakeTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(SSL_ConfigServerSessionIDCache(100, 0, 0, cacheDir_.File("sidcache").c_str()), 0) << PORT_GetError();
    ServerHandshakeTest::SetUp();
  }
  void TearDown() override {
    ServerHandshakeTest::TearDown();
    ssl_ResetServerSIDCacheForTesting();
  }
  // Offers the session; true when the server resumed it (and the
  // abbreviated handshake completed).
  bool Offer(const Bytes& id, const Bytes& master) {
    client_->resumeMaster = master;
    client_->Hello(SuiteList({0x000A}), id, RenegotiationInfo({}));
    if (!client_->ReadFlight()) return false;
    if (!client_->resumed) return false;
    if (!client_->ReadServerFinish()) return false;
    client_->ChangeCipherAndFinish();
    return true;
  }
  ks::testing::TempDir cacheDir_;
};

TEST_F(ResumptionTest, ASecondConnectionResumesTheSession) {
  FullHandshake(0x000A);
  const Bytes id = client_->sessionID, master = client_->master;
  Close();
  Open(serverCert_, serverKey_);
  const long hits = ssl3_hch_sid_cache_hits;
  Serve();
  ASSERT_TRUE(Offer(id, master));
  ASSERT_EQ(Finish(), 0) << server_.error;
  EXPECT_EQ(ssl3_hch_sid_cache_hits, hits + 1);
  EXPECT_EQ(client_->sessionID, id);
  RoundTrip("resumed");
  // An unknown ID gives a full handshake with a new one.
  Close();
  Open(serverCert_, serverKey_);
  const long misses = ssl3_hch_sid_cache_misses;
  Serve();
  EXPECT_FALSE(Offer(Seq(32, 0x99), master));
  EXPECT_EQ(ssl3_hch_sid_cache_misses, misses + 1);
  EXPECT_NE(client_->sessionID, id);
}

// With requireCertificate 2, a session without a client certificate is
// resumed on a connection that completed a handshake, not on a fresh one.
TEST_F(ResumptionTest, UncertifiedSessionResumesOnlyOnAConnectedSocket) {
  FullHandshake(0x000A);
  const Bytes id = client_->sessionID, master = client_->master;
  Close();
  Open(serverCert_, serverKey_);
  // The second connection's own session stays out of the cache: its slot,
  // chosen by a hash of the ID, could be the first session's and push it out.
  ASSERT_EQ(SSL_Enable(fd_, SSL_OPT_NO_CACHE, PR_TRUE), 0);
  FullHandshake(0x000A);
  ASSERT_EQ(SSL_Enable(fd_, SSL_OPT_NO_CACHE, PR_FALSE), 0);
  ss_->requestCertificate = 1;
  ss_->requireCertificate = 2;
  ServeRead(2);
  client_->resumeMaster = master;
  client_->Hello(SuiteList({0x000A}), id, RenegotiationInfo(client_->clientFinished));
  ASSERT_TRUE(client_->ReadFlight());
  ASSERT_TRUE(client_->resumed);
  ASSERT_TRUE(client_->ReadServerFinish());
  client_->ChangeCipherAndFinish();
  client_->SendData({'o', 'k'});
  EXPECT_EQ(Finish(), 2) << server_.error;
  Close();
  Open(serverCert_, serverKey_);
  ss_->requestCertificate = 1;
  ss_->requireCertificate = 2;
  const long notOk = ssl3_hch_sid_cache_not_ok;
  Serve();
  EXPECT_FALSE(Offer(id, master));
  EXPECT_EQ(ssl3_hch_sid_cache_not_ok, notOk + 1);
  EXPECT_FALSE(client_->certRequest.empty());
}


// The whole way in: the handshake driver's server start takes the first
// record, an SSL 3.0 ClientHello or an SSL 2.0 record with a hello
// announcing 3.0, and hands the connection to the SSL 3.0 server.
TEST_F(ServerHandshakeTest, ThroughTheHandshakeDriver) {
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "SSL 2.0 record" : "SSL 3.0 record");
    ss_->version = 0;
    ASSERT_EQ(SSL_ResetHandshake(fd_, PR_TRUE), 0);
    Serve();
    if (v2) {
      const Bytes hello = client_->V2Hello({0, 0, 0x0A, 0, 0, 0xFF}, Seq(16, 7));
      client_->SendRaw(Cat(Bytes{static_cast<unsigned char>(0x80 | (hello.size() >> 8)),
                                 static_cast<unsigned char>(hello.size())},
                           hello));
    } else {
      client_->Hello(SuiteList({0x000A}), {}, RenegotiationInfo({}));
    }
    ASSERT_TRUE(client_->ReadFlight());
    EXPECT_EQ(client_->suite, 0x000A);
    EXPECT_EQ(client_->extensions, RenegotiationInfo({}));
    client_->KeyExchange();
    client_->ChangeCipherAndFinish();
    ASSERT_TRUE(client_->ReadServerFinish());
    ASSERT_EQ(Finish(), 0) << server_.error;
    EXPECT_TRUE(ss_->connected);
    EXPECT_EQ(ss_->version, SSL_LIBRARY_VERSION_3_0);
    RoundTrip("through the driver");
    Close();
    Open(serverCert_, serverKey_);
  }
}


// With a restricted suite in the policy, only a server whose certificate is
// approved for step-up may choose it.
TEST_F(ServerHandshakeTest, RestrictedSuiteOnlyWithAStepUpApprovedCertificate) {
  SSL_SetPolicy(0x000A, SSL_RESTRICTED);
  struct Case {
    const char* name;
    bool approved;
    Bytes offer;
    int suite;  // 0: refused
  } cases[] = {
      {"approved server, restricted suite", true, SuiteList({0x000A}), 0x000A},
      {"approved server, restricted suite first", true, SuiteList({0x000A, 0x0001}), 0x000A},
      {"other server, restricted suite", false, SuiteList({0x000A}), 0},
      {"other server, an allowed suite too", false, SuiteList({0x000A, 0x0001}), 0x0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    if (c.approved) {
      Open(stepUpCert_, stepUpKey_);
    } else {
      Open(serverCert_, serverKey_);
    }
    Serve();
    client_->Hello(c.offer, {}, RenegotiationInfo({}));
    if (c.suite == 0) {
      EXPECT_FALSE(client_->ReadFlight());
      EXPECT_EQ(client_->alert, (Bytes{alert_fatal, handshake_failure}));
      EXPECT_EQ(Finish(), -1);
      EXPECT_EQ(server_.error, SSL_ERROR_NO_CYPHER_OVERLAP);
      continue;
    }
    ASSERT_TRUE(client_->ReadFlight());
    EXPECT_EQ(client_->suite, c.suite);
    client_->KeyExchange();
    client_->ChangeCipherAndFinish();
    ASSERT_TRUE(client_->ReadServerFinish());
    EXPECT_EQ(Finish(), 0) << server_.error;
  }
  ApplyPolicy();
}


// Our client against our server in one process, over the handshake driver
// on both ends.
class SelfInteropTest : public ServerHandshakeTest {
 protected:
  void TearDown() override {
    ssl3_testClientSendsNoRenegotiationSignal = false;
    ServerHandshakeTest::TearDown();
    ApplyPolicy();
  }
  // Only `suite` enabled, for both ends.
  static void Only(uint16_t suite) {
    for (const ssl3CipherSuiteCfg& row : cipherSuites) SSL_EnableCipher(row.cipher_suite, row.cipher_suite == suite);
  }
  PRFileDesc* Connect() {
    PRFileDesc* c = pair_->b;
    EXPECT_NE(ks::ssltest::MakeSecure(c), nullptr);
    EXPECT_EQ(SSL_Enable(c, SSL_OPT_ENABLE_SSL2, 0), 0);
    EXPECT_EQ(SSL_AuthCertificateHook(c, AcceptAll, nullptr), 0);
    EXPECT_EQ(SSL_ResetHandshake(c, PR_FALSE), 0);
    ss_->version = 0;
    EXPECT_EQ(SSL_ResetHandshake(fd_, PR_TRUE), 0);
    Serve();
    EXPECT_EQ(SSL_ForceHandshake(c), 0) << PORT_GetError();
    EXPECT_EQ(Finish(), 0) << server_.error;
    return c;
  }
  // The client sends, the server answers with the bytes reversed.
  void Exchange(PRFileDesc* c, size_t n) {
    Bytes data = Seq(n, 3), got(n);
    ServeRead(n);
    ASSERT_EQ(PR_Send(c, data.data(), static_cast<PRInt32>(n), 0, PR_SecondsToInterval(20)), static_cast<PRInt32>(n));
    ASSERT_EQ(Finish(), static_cast<int>(n)) << server_.error;
    EXPECT_EQ(received_, data);
    std::reverse(data.begin(), data.end());
    ASSERT_EQ(PR_Send(fd_, data.data(), static_cast<PRInt32>(n), 0, PR_SecondsToInterval(20)), static_cast<PRInt32>(n));
    size_t at = 0;
    while (at < n) {
      const PRInt32 r = PR_Recv(c, got.data() + at, static_cast<PRInt32>(n - at), 0, PR_SecondsToInterval(20));
      ASSERT_GT(r, 0) << PORT_GetError();
      at += static_cast<size_t>(r);
    }
    EXPECT_EQ(got, data);
  }
};

TEST_F(SelfInteropTest, EveryRsaSuite) {
  for (uint16_t suite : {0x0003, 0x0004, 0x0006, 0x0009, 0x000A, 0xFFE0, 0xFFE1}) {
    SCOPED_TRACE(suite);
    Only(suite);
    PRFileDesc* c = Connect();
    EXPECT_EQ(ss_->ssl3->cipher_suite, suite);
    Exchange(c, 12000);  // within one record: the server reads once
    Close();
    Open(serverCert_, serverKey_);
  }
}

// A client that does not signal secure renegotiation: the server's
// SSL_RedoHandshake fails with -12199, sends nothing, and the connection
// keeps serving. One that signals renegotiates.
TEST_F(SelfInteropTest, RedoHandshakeNeedsTheClientsSignal) {
  for (bool signals : {false, true}) {
    SCOPED_TRACE(signals ? "signalling client" : "silent client");
    Only(0x000A);
    ssl3_testClientSendsNoRenegotiationSignal = !signals;
    PRFileDesc* c = Connect();
    EXPECT_EQ(ss_->ssl3->peerSecureRenegotiation, signals ? PR_TRUE : PR_FALSE);
    const Bytes firstFinished(ss_->ssl3->clientFinished, ss_->ssl3->clientFinished + SSL3_FINISHED_LENGTH);
    if (signals) {
      ASSERT_EQ(SSL_RedoHandshake(fd_), 0) << PORT_GetError();
      // The client takes the HelloRequest while it reads and renegotiates
      // on its own thread; the server runs the handshake here, then sends.
      int got = 0;
      Bytes one(1);
      std::thread reader([c, &one, &got] { got = PR_Recv(c, one.data(), 1, 0, PR_SecondsToInterval(20)); });
      const int rv = SSL_ForceHandshake(fd_);
      const Bytes byte(1, 0x5A);
      const PRInt32 sent = PR_Send(fd_, byte.data(), 1, 0, PR_SecondsToInterval(20));
      if (sent != 1) PR_Shutdown(fd_, PR_SHUTDOWN_BOTH);
      reader.join();
      ASSERT_EQ(rv, 0) << PORT_GetError();
      ASSERT_EQ(got, 1);
      EXPECT_EQ(one, byte);
      EXPECT_EQ(ss_->ssl3->waitState, idle_handshake);
      EXPECT_NE(Bytes(ss_->ssl3->clientFinished, ss_->ssl3->clientFinished + SSL3_FINISHED_LENGTH), firstFinished);
    } else {
      EXPECT_EQ(SSL_RedoHandshake(fd_), -1);
      EXPECT_EQ(PORT_GetError(), SSL_ERROR_UNSAFE_NEGOTIATION);
      EXPECT_EQ(ss_->ssl3->waitState, idle_handshake);
    }
    Exchange(c, 1000);
    Close();
    Open(serverCert_, serverKey_);
  }
}

}  // namespace
}  // namespace ks::ssl3test
