// SSL 3.0 records, alerts, change cipher spec, the gatherer and handshake
// framing between two connection records on the ends of a local socket
// pair, checked against the independent computations with libcrypto.
#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/errors.h"
#include "platform/runtime/interval.h"
#include "security/lib/ssl/ssl2_handshake.h"
#include "security/lib/ssl/ssl2_records.h"
#include "security/lib/ssl/ssl3_test_util.h"
#include "security/lib/ssl/ssl_test_support.h"

namespace ks::ssl3test {
namespace {

// Test handlers for the side-specific messages: they take any message and
// keep what they saw.
struct Seen {
  int count = 0;
  Bytes last;
};
Seen seen;
SECStatus Accept(sslSocket*, const unsigned char* b, unsigned int length) {
  ++seen.count;
  seen.last.assign(b, b + length);
  return SEC_SUCCESS;
}

int uncached = 0;
void CountUncache(SSLSessionID*) { ++uncached; }

const Bytes kPreMaster = [] {
  Bytes b = Seq(48, 0x42);
  b[0] = 3;
  b[1] = 0;
  return b;
}();
const Bytes kClientRandom = Seq(32, 0x11), kServerRandom = Seq(32, 0xA0);

class RecordTest : public TokenTest {
 protected:
  void SetUp() override {
    seen = Seen{};
    uncached = 0;
    savedClient_ = ssl3_clientHandlers;
    savedServer_ = ssl3_serverHandlers;
    // Every message accepted and counted, no side continuation after Finished.
    for (ssl3MessageHandlers* t : {&ssl3_clientHandlers, &ssl3_serverHandlers}) {
      *t = {};
      for (auto* h : {&t->helloRequest, &t->clientHello, &t->serverHello, &t->certificate, &t->serverKeyExchange,
                      &t->certificateRequest, &t->serverHelloDone, &t->certificateVerify, &t->clientKeyExchange}) {
        *h = Accept;
      }
    }
    client_ = Open(pair_.a, false);
    server_ = Open(pair_.b, true);
    ASSERT_NE(client_, nullptr);
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    ssl3_clientHandlers = savedClient_;
    ssl3_serverHandlers = savedServer_;
  }
  ssl3MessageHandlers savedClient_{}, savedServer_{};

  static sslSocket* Open(PRFileDesc* fd, bool server) {
    if (SSL_ImportFD(nullptr, fd) != fd || SSL_Enable(fd, SSL_OPT_SECURITY, 1) != 0) return nullptr;
    sslSocket* ss = ssl_FindSocket(fd);
    ss->sec->isServer = server ? PR_TRUE : PR_FALSE;
    ss->version = 0x0300;
    if (ssl3_InitState(ss) != SEC_SUCCESS) return nullptr;
    return ss;
  }

  // Gathers and handles one record: the handling's result, or the
  // gatherer's when it does not complete one.
  static int Pump(sslSocket* ss) {
    sslGather* gs = ss->gather;
    int rv = ssl3_GatherData(ss, gs, 0);
    if (rv != 1) return rv == 0 ? -100 : rv;
    rv = SSL3_HandleRecord(ss, gs->hdr[0], gs->inbuf.data, gs->count, &gs->buf);
    if (rv == 0 && gs->hdr[0] == content_application_data) {
      gs->readOffset = 0;
      gs->writeOffset = gs->buf.length;
    }
    return rv;
  }
  static Bytes Delivered(sslSocket* ss) {
    sslGather* gs = ss->gather;
    return Bytes(gs->buf.data + gs->readOffset, gs->buf.data + gs->writeOffset);
  }
  // Raw bytes from the socket under the engine.
  static Bytes ReadRaw(sslSocket* ss, unsigned int n) {
    Bytes b(n);
    unsigned int got = 0;
    while (got < n) {
      int rv = ssl_DefRecv(ss, b.data() + got, static_cast<int>(n - got), 0);
      if (rv <= 0) break;
      got += static_cast<unsigned int>(rv);
    }
    b.resize(got);
    return b;
  }
  static void WriteRaw(sslSocket* ss, const Bytes& b) {
    ASSERT_EQ(ssl_DefSend(ss, b.data(), static_cast<int>(b.size()), 0), static_cast<int>(b.size()));
  }
  static Bytes Header(int type, size_t len) {
    return {static_cast<unsigned char>(type), 3, 0, static_cast<unsigned char>(len >> 8),
            static_cast<unsigned char>(len)};
  }

  // Both ends derive the suite's keys from the same secret and randoms.
  void DeriveBoth(uint16_t suite) {
    for (sslSocket* ss : {client_, server_}) {
      SSL3State* st = ss->ssl3;
      std::memcpy(st->client_random, kClientRandom.data(), 32);
      std::memcpy(st->server_random, kServerRandom.data(), 32);
      st->cipher_suite = suite;
      ASSERT_EQ(ssl3_SetupPendingCipherSpec(ss, st), SEC_SUCCESS);
      PK11SymKey* pms = ImportDeriveKey(kPreMaster);
      ASSERT_EQ(InitPendingCipherSpec(ss, st->pwSpec, pms), SEC_SUCCESS);
      PK11_FreeSymKey(pms);
    }
  }
  // Change cipher spec and Finished both ways, client first.
  void FinishBoth() {
    ASSERT_EQ(ssl3_SendChangeCipherSpecs(client_), SEC_SUCCESS);
    ASSERT_EQ(ssl3_SendFinished(client_), SEC_SUCCESS);
    server_->ssl3->waitState = wait_change_cipher;
    ASSERT_EQ(Pump(server_), 0);
    ASSERT_EQ(server_->ssl3->waitState, wait_finished);
    ASSERT_EQ(Pump(server_), 0) << PORT_GetError();
    ASSERT_EQ(ssl3_SendChangeCipherSpecs(server_), SEC_SUCCESS);
    ASSERT_EQ(ssl3_SendFinished(server_), SEC_SUCCESS);
    client_->ssl3->waitState = wait_change_cipher;
    ASSERT_EQ(Pump(client_), 0);
    ASSERT_EQ(Pump(client_), 0) << PORT_GetError();
  }
  void Establish(uint16_t suite) {
    DeriveBoth(suite);
    FinishBoth();
  }

  ks::ssltest::SocketPair pair_;
  sslSocket* client_ = nullptr;
  sslSocket* server_ = nullptr;
};

// Records both ways for every suite whose keys the token derives.
TEST_F(RecordTest, RecordsRoundTripForEveryBulkAndMac) {
  for (const ssl3CipherSuiteDef& def : cipher_suite_defs) {
    if (def.key_exchange_alg == kea_fortezza || def.cipher_suite == SSL_NULL_WITH_NULL_NULL) continue;
    SCOPED_TRACE(def.cipher_suite);
    ks::ssltest::SocketPair pair;
    sslSocket* c = Open(pair.a, false);
    sslSocket* s = Open(pair.b, true);
    ASSERT_NE(c, nullptr);
    client_ = c;
    server_ = s;
    Establish(def.cipher_suite);
    EXPECT_EQ(client_->ssl3->waitState, idle_handshake);
    EXPECT_EQ(server_->ssl3->waitState, idle_handshake);
    for (size_t len : {size_t{1}, size_t{7}, size_t{8}, size_t{1000}, size_t{16384}}) {
      const Bytes data = Seq(len, static_cast<unsigned char>(len));
      ASSERT_EQ(ssl3_SendApplicationData(c, data.data(), static_cast<unsigned int>(len), 0), static_cast<int>(len));
      ASSERT_EQ(Pump(s), 0) << PORT_GetError();
      EXPECT_EQ(Delivered(s), data);
      ASSERT_EQ(ssl3_SendApplicationData(s, data.data(), static_cast<unsigned int>(len), 0), static_cast<int>(len));
      ASSERT_EQ(Pump(c), 0) << PORT_GetError();
      EXPECT_EQ(Delivered(c), data);
    }
    EXPECT_EQ(c->ssl3->cwSpec->write_seq_num, 6u);  // Finished and five records
    EXPECT_EQ(s->ssl3->crSpec->read_seq_num, 6u);
  }
}

// The MAC of a record in the clear (null cipher) equals the SSL 3.0 MAC
// with the client's MAC secret.
TEST_F(RecordTest, RecordMacEqualsTheIndependentComputation) {
  for (uint16_t suite : {SSL_RSA_WITH_NULL_MD5, SSL_RSA_WITH_NULL_SHA}) {
    ks::ssltest::SocketPair pair;
    client_ = Open(pair.a, false);
    server_ = Open(pair.b, true);
    Establish(suite);
    const bool md5 = suite == SSL_RSA_WITH_NULL_MD5;
    const size_t macLen = md5 ? 16 : 20;
    const Bytes data = Seq(300, 5);
    ASSERT_EQ(ssl3_SendApplicationData(client_, data.data(), 300, 0), 300);
    const Bytes rec = ReadRaw(server_, static_cast<unsigned int>(5 + 300 + macLen));
    ASSERT_EQ(rec.size(), 5 + 300 + macLen);
    EXPECT_EQ(Slice(rec, 0, 5), Header(23, 300 + macLen));
    EXPECT_EQ(Slice(rec, 5, 300), data);
    const Bytes secret = KeyValue(client_->ssl3->cwSpec->client.write_mac_key);
    EXPECT_EQ(Slice(rec, 305, macLen), RecordMac(md5, secret, 1, 23, data));  // the Finished was record 0
  }
}

// The scripted handshake: both sides record the same Finished pair, equal
// to the independent hashes over the messages exchanged.
TEST_F(RecordTest, FinishedPairEqualsTheIndependentHashes) {
  Bytes transcript;
  auto message = [&](sslSocket* from, int type, const Bytes& body) {
    ASSERT_EQ(ssl3_AppendHandshakeHeader(from, type, static_cast<PRUint32>(body.size())), SEC_SUCCESS);
    ASSERT_EQ(ssl3_AppendHandshake(from, body.data(), static_cast<unsigned int>(body.size())), SEC_SUCCESS);
    transcript = Cat(transcript, Cat({static_cast<unsigned char>(type), 0, static_cast<unsigned char>(body.size() >> 8),
                                      static_cast<unsigned char>(body.size())},
                                     body));
  };
  message(client_, client_hello, Seq(60, 1));
  ASSERT_EQ(ssl3_FlushHandshake(client_, 0), SEC_SUCCESS);
  ASSERT_EQ(Pump(server_), 0);
  message(server_, server_hello, Seq(70, 2));
  message(server_, server_hello_done, {});
  ASSERT_EQ(ssl3_FlushHandshake(server_, 0), SEC_SUCCESS);
  ASSERT_EQ(Pump(client_), 0);  // both messages from one record
  EXPECT_EQ(seen.count, 3);
  message(client_, client_key_exchange, Seq(64, 3));
  ASSERT_EQ(ssl3_FlushHandshake(client_, 0), SEC_SUCCESS);
  ASSERT_EQ(Pump(server_), 0);
  DeriveBoth(SSL_RSA_WITH_3DES_EDE_CBC_SHA);
  FinishBoth();

  const Bytes master = Ssl3Expand(kPreMaster, kClientRandom, kServerRandom, 48);
  const Bytes clientFin = HandshakeHashes(transcript, {'C', 'L', 'N', 'T'}, master);
  const Bytes withClientFin = Cat(Cat(transcript, {20, 0, 0, 36}), clientFin);
  const Bytes serverFin = HandshakeHashes(withClientFin, {'S', 'R', 'V', 'R'}, master);
  for (sslSocket* ss : {client_, server_}) {
    SSL3State* st = ss->ssl3;
    EXPECT_TRUE(st->haveFinished);
    EXPECT_EQ(st->waitState, idle_handshake);
    EXPECT_EQ(Bytes(st->clientFinished, st->clientFinished + 36), clientFin);
    EXPECT_EQ(Bytes(st->serverFinished, st->serverFinished + 36), serverFin);
  }
  // CertificateVerify hashes: the same running hashes without a sender.
  unsigned char cv[36];
  ASSERT_EQ(ssl3_ComputeHandshakeHashes(server_->ssl3, server_->ssl3->crSpec, cv, 0), SEC_SUCCESS);
  const Bytes all = Cat(Cat(withClientFin, {20, 0, 0, 36}), serverFin);
  EXPECT_EQ(Bytes(cv, cv + 36), HandshakeHashes(all, {}, master));
}

TEST_F(RecordTest, WrongFinishedIsRefused) {
  DeriveBoth(SSL_RSA_WITH_RC4_128_MD5);
  ASSERT_EQ(ssl3_SendChangeCipherSpecs(client_), SEC_SUCCESS);
  ASSERT_EQ(ssl3_AppendHandshakeHeader(client_, finished, 36), SEC_SUCCESS);
  const Bytes bogus(36, 0x55);
  ASSERT_EQ(ssl3_AppendHandshake(client_, bogus.data(), 36), SEC_SUCCESS);
  ASSERT_EQ(ssl3_FlushHandshake(client_, 0), SEC_SUCCESS);
  server_->ssl3->waitState = wait_change_cipher;
  ASSERT_EQ(Pump(server_), 0);
  EXPECT_EQ(Pump(server_), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_HANDSHAKE_HASH_VALUE);
  EXPECT_FALSE(server_->ssl3->peerAuthenticated);
}

// The last handshake messages of a flight and the change of cipher spec
// wait for the Finished message and leave with it in one send: sent one by
// one, the small records behind the first would wait for the peer's delayed
// acknowledgement. The peer then reads all three records in order.
TEST_F(RecordTest, FlightLeavesWithItsFinished) {
  DeriveBoth(SSL_RSA_WITH_RC4_128_MD5);
  const Bytes body = Seq(64, 3);
  ASSERT_EQ(ssl3_AppendHandshakeHeader(client_, client_key_exchange, static_cast<PRUint32>(body.size())), SEC_SUCCESS);
  ASSERT_EQ(ssl3_AppendHandshake(client_, body.data(), static_cast<unsigned int>(body.size())), SEC_SUCCESS);
  PRFileDesc* peerSocket = pair_.b->lower;
  ASSERT_NE(peerSocket, nullptr);
  ASSERT_EQ(ssl3_SendChangeCipherSpecs(client_), SEC_SUCCESS);
  EXPECT_EQ(PR_Available(peerSocket), 0);
  EXPECT_GT(client_->pendingBuf.length, 0u);
  ASSERT_EQ(ssl3_SendFinished(client_), SEC_SUCCESS);
  EXPECT_EQ(client_->pendingBuf.length, 0u);
  // ClientKeyExchange (4 + 64 bytes in the clear), the change of cipher
  // spec (1), and Finished under the new keys (4 + 36 + a 16-byte MD5).
  EXPECT_EQ(PR_Available(peerSocket), (5 + 68) + (5 + 1) + (5 + 56));
  seen = Seen{};
  server_->ssl3->waitState = wait_client_key;
  ASSERT_EQ(Pump(server_), 0);
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.last, body);
  server_->ssl3->waitState = wait_change_cipher;
  ASSERT_EQ(Pump(server_), 0);
  ASSERT_EQ(Pump(server_), 0) << PORT_GetError();
  EXPECT_TRUE(server_->ssl3->gotFinished);
}

TEST_F(RecordTest, LongWriteIsCutAt16384) {
  const Bytes data = Seq(20000, 9);
  ASSERT_EQ(ssl3_SendPlainText(client_, content_handshake, data.data(), 20000, 0), SEC_SUCCESS);
  const Bytes raw = ReadRaw(server_, 20010);
  ASSERT_EQ(raw.size(), 20010u);
  EXPECT_EQ(Slice(raw, 0, 5), Header(22, 16384));
  EXPECT_EQ(Slice(raw, 16389, 5), Header(22, 3616));
  EXPECT_EQ(Cat(Slice(raw, 5, 16384), Slice(raw, 16394, 3616)), data);
}

TEST_F(RecordTest, RecordBodyLimit) {
  // 18437 bytes are read (a certificate message in two parts keeps it a
  // handshake record the dispatch can take).
  Bytes body(18437, 0);
  body[0] = certificate;
  body[1] = 0;
  body[2] = 0x80;  // 32768: too long, refused by the framing, not the gatherer
  WriteRaw(client_, Cat(Header(22, 18437), body));
  ASSERT_EQ(ssl3_GatherData(server_, server_->gather, 0), 1);
  EXPECT_EQ(server_->gather->count, 18437u);
  WriteRaw(client_, Cat(Header(22, 18438), Bytes(18438, 0)));
  EXPECT_EQ(ssl3_GatherData(server_, server_->gather, 0), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_RX_RECORD_TOO_LONG);
  EXPECT_EQ(ReadRaw(client_, 7), Cat(Header(21, 2), {2, 10}));
}

// The SSL 2.0 gatherer hands over a record whose first two header bytes it
// has read already.
TEST_F(RecordTest, GathererTakesOverAStartedHeader) {
  const Bytes body = {hello_request, 0, 0, 0};
  WriteRaw(client_, Cat(Header(22, 4), body));
  sslGather* gs = server_->gather;
  const Bytes first = ReadRaw(server_, 2);
  ASSERT_EQ(first.size(), 2u);
  gs->hdr[0] = first[0];
  gs->hdr[1] = first[1];
  gs->state = GS_HEADER;
  gs->offset = 2;
  gs->remainder = 3;
  ASSERT_EQ(ssl3_GatherData(server_, gs, 0), 1);
  EXPECT_EQ(gs->hdr[0], content_handshake);
  EXPECT_EQ(gs->count, 4u);
  EXPECT_EQ(Bytes(gs->inbuf.data, gs->inbuf.data + 4), body);
}

TEST_F(RecordTest, HandshakeMessageOverTwoRecordsIsHandledOnce) {
  const Bytes body = Seq(20000, 4);
  ASSERT_EQ(ssl3_AppendHandshakeHeader(client_, certificate, 20000), SEC_SUCCESS);
  ASSERT_EQ(ssl3_AppendHandshake(client_, body.data(), 20000), SEC_SUCCESS);
  ASSERT_EQ(ssl3_FlushHandshake(client_, 0), SEC_SUCCESS);
  ASSERT_EQ(Pump(server_), 0);
  EXPECT_EQ(seen.count, 0);
  ASSERT_EQ(Pump(server_), 0);
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.last, body);
  // A message over 32767 bytes is refused at its header.
  WriteRaw(client_, Cat(Header(22, 4), {certificate, 0, 0x80, 0}));
  EXPECT_EQ(Pump(server_), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_RX_RECORD_TOO_LONG);
}

TEST_F(RecordTest, BadPaddingAndBadMac) {
  Establish(SSL_RSA_WITH_DES_CBC_SHA);
  // A record whose padding length byte is not below the block size.
  ssl3CipherSpec* spec = client_->ssl3->cwSpec;
  const Bytes data = Seq(11, 1);
  unsigned char mac[20];
  {
    const Bytes secret = KeyValue(spec->client.write_mac_key);
    const Bytes m = RecordMac(false, secret, spec->write_seq_num, 23, data);
    std::memcpy(mac, m.data(), 20);
  }
  Bytes plain = Cat(Cat(data, Bytes(mac, mac + 20)), {8});  // 32 bytes, last byte 8
  Bytes cipher(plain.size());
  unsigned int outLen = 0;
  ASSERT_EQ(spec->encode(spec->encodeContext, cipher.data(), &outLen, 32, plain.data(), 32), SEC_SUCCESS);
  WriteRaw(client_, Cat(Header(23, 32), cipher));
  EXPECT_EQ(Pump(server_), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_BLOCK_PADDING);
  EXPECT_EQ(Pump(client_), -1);  // the bad_record_mac alert
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_MAC_ALERT);
  EXPECT_EQ(server_->gather->writeOffset, 0u);
}

TEST_F(RecordTest, WrongMacIsRefused) {
  Establish(SSL_RSA_WITH_RC4_128_MD5);
  const Bytes data = Seq(100, 3);
  ASSERT_EQ(ssl3_SendApplicationData(client_, data.data(), 100, 0), 100);
  sslGather* gs = server_->gather;
  ASSERT_EQ(ssl3_GatherData(server_, gs, 0), 1);
  gs->inbuf.data[10] ^= 1;
  EXPECT_EQ(SSL3_HandleRecord(server_, gs->hdr[0], gs->inbuf.data, gs->count, &gs->buf), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_MAC_READ);
  EXPECT_EQ(gs->buf.length, 0u);
}

// After a record with a wrong MAC the connection has failed for good: the
// read that met it, every later read (a good record waiting or not) and
// every write fail with the same error, and close sends nothing more.
TEST_F(RecordTest, AWrongMacEndsTheConnection) {
  Establish(SSL_RSA_WITH_RC4_128_MD5);
  client_->sec->send = ssl3_SendApplicationData;
  server_->sec->send = ssl3_SendApplicationData;
  const Bytes data = Seq(100, 3);
  ASSERT_EQ(ssl3_SendApplicationData(client_, data.data(), 100, 0), 100);
  // The record's last byte (of its MAC) changed on the way.
  Bytes raw = ReadRaw(server_, 5 + 100 + 16);
  ASSERT_EQ(raw.size(), 121u);
  raw.back() ^= 1;
  WriteRaw(client_, raw);
  unsigned char out[200];
  EXPECT_EQ(PR_Recv(pair_.b, out, sizeof out, 0, PR_SecondsToInterval(20)), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_MAC_READ);
  EXPECT_EQ(Pump(client_), -1);  // the bad_record_mac alert
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_MAC_ALERT);
  EXPECT_EQ(PR_Recv(pair_.b, out, sizeof out, 0, PR_INTERVAL_NO_WAIT), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_MAC_READ);
  ASSERT_EQ(ssl3_SendApplicationData(client_, data.data(), 100, 0), 100);
  EXPECT_EQ(PR_Recv(pair_.b, out, sizeof out, 0, PR_SecondsToInterval(20)), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_MAC_READ);
  EXPECT_EQ(PR_Send(pair_.b, data.data(), 100, 0, PR_SecondsToInterval(20)), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_MAC_READ);
  EXPECT_EQ(SSL_ForceHandshake(pair_.b), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_MAC_READ);
  // Close sends no close_notify: the client reads the end of the stream.
  PR_Close(pair_.b);
  pair_.b = nullptr;
  EXPECT_EQ(ReadRaw(client_, 1), Bytes{});
}

// A peer that sends a record one byte at a time cannot hold a read beyond
// the read's time-out, although each byte comes well within it: neither
// the first record of a server's handshake (the SSL 2.0 gatherer reads its
// header and hands it to SSL 3.0) nor a record after the handshake.
class TrickleTest : public RecordTest {
 protected:
  void ExpectTheReadTimesOut(int type) {
    // A record of 200 bytes, a byte every 50 ms: ten seconds to its end.
    const Bytes record = Cat(Header(type, 200), Bytes(200, 0x41));
    ks::ssltest::Trickler peer(pair_.a->lower, record, PR_MillisecondsToInterval(50));
    unsigned char out[64];
    EXPECT_EQ(PR_Recv(pair_.b, out, sizeof out, 0, PR_SecondsToInterval(1)), -1);
    EXPECT_EQ(PORT_GetError(), PR_IO_TIMEOUT_ERROR);
    EXPECT_FALSE(peer.finished()) << "the read waited for the whole record";
  }
};

TEST_F(TrickleTest, TheFirstRecordOfAHandshake) {
  server_->version = 0;
  server_->handshake = ssl2_GatherRecordStep;
  server_->nextHandshake = ssl2_HandleClientHelloMessage;
  ExpectTheReadTimesOut(content_handshake);
  EXPECT_EQ(server_->version, SSL_LIBRARY_VERSION_3_0) << "the header went to the SSL 3.0 gatherer";
}

TEST_F(TrickleTest, ARecordAfterTheHandshake) {
  Establish(SSL_RSA_WITH_RC4_128_MD5);
  ExpectTheReadTimesOut(content_application_data);
}

struct AlertCase {
  int desc;
  int error;
};
TEST_F(RecordTest, AlertTable) {
  const AlertCase cases[] = {
      {close_notify, SSL_ERROR_CLOSE_NOTIFY_ALERT},
      {unexpected_message, SSL_ERROR_HANDSHAKE_UNEXPECTED_ALERT},
      {bad_record_mac, SSL_ERROR_BAD_MAC_ALERT},
      {decompression_failure, SSL_ERROR_DECOMPRESSION_FAILURE_ALERT},
      {handshake_failure, SSL_ERROR_HANDSHAKE_FAILURE_ALERT},
      {no_certificate, SSL_ERROR_NO_CERTIFICATE},
      {bad_certificate, SSL_ERROR_BAD_CERT_ALERT},
      {unsupported_certificate, SSL_ERROR_UNSUPPORTED_CERT_ALERT},
      {certificate_revoked, SSL_ERROR_REVOKED_CERT_ALERT},
      {certificate_expired, SSL_ERROR_EXPIRED_CERT_ALERT},
      {certificate_unknown, SSL_ERROR_CERTIFICATE_UNKNOWN_ALERT},
      {illegal_parameter, SSL_ERROR_ILLEGAL_PARAMETER_ALERT},
      {99, SSL_ERROR_RX_UNKNOWN_ALERT},
  };
  unsigned char sidStandIn = 0;
  server_->sec->ci.sid = reinterpret_cast<SSLSessionID*>(&sidStandIn);
  server_->sec->uncache = CountUncache;
  int fatal = 0;
  for (const AlertCase& c : cases) {
    SCOPED_TRACE(c.desc);
    ASSERT_EQ(SSL3_SendAlert(client_, alert_fatal, c.desc), SEC_SUCCESS);
    EXPECT_EQ(Pump(server_), -1);
    EXPECT_EQ(PORT_GetError(), c.error);
    EXPECT_EQ(uncached, ++fatal);
  }
  // In wait-server-hello a handshake_failure means no common cipher.
  client_->ssl3->waitState = wait_server_hello;
  ASSERT_EQ(SSL3_SendAlert(server_, alert_fatal, handshake_failure), SEC_SUCCESS);
  EXPECT_EQ(Pump(client_), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_NO_CYPHER_OVERLAP);
  EXPECT_EQ(uncached, ++fatal);  // the server's own fatal alert uncaches too
  // Warnings, close_notify too, are ignored; a short or long alert is not.
  ASSERT_EQ(ssl3_SendCloseNotify(client_), 0);
  EXPECT_EQ(Pump(server_), 0);
  EXPECT_EQ(uncached, fatal);
  const unsigned char three[3] = {1, 0, 0};
  ASSERT_EQ(ssl3_SendPlainText(client_, content_alert, three, 3, 0), SEC_SUCCESS);
  EXPECT_EQ(Pump(server_), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_RX_MALFORMED_ALERT);
  server_->sec->ci.sid = nullptr;
}

TEST_F(RecordTest, NoCertificateWarning) {
  // Not required: the server goes on to wait for the key exchange.
  server_->requireCertificate = 0;
  server_->ssl3->waitState = wait_client_cert;
  ASSERT_EQ(SSL3_SendAlert(client_, alert_warning, no_certificate), SEC_SUCCESS);
  EXPECT_EQ(Pump(server_), 0);
  EXPECT_EQ(server_->ssl3->waitState, wait_client_key);
  // Required: a fatal bad_certificate and -12285.
  server_->ssl3->waitState = wait_client_cert;
  server_->requireCertificate = 1;
  ASSERT_EQ(SSL3_SendAlert(client_, alert_warning, no_certificate), SEC_SUCCESS);
  EXPECT_EQ(Pump(server_), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_NO_CERTIFICATE);
  EXPECT_EQ(ReadRaw(client_, 7), Cat(Header(21, 2), {2, bad_certificate}));
}

struct StateCase {
  const char* what;
  bool toServer;
  SSL3WaitState waitState;
  int type;
  Bytes body;
  int error;
};
TEST_F(RecordTest, StateChecks) {
  const StateCase cases[] = {
      {"change cipher spec while waiting for CertificateVerify", true, wait_cert_verify, content_change_cipher_spec,
       {1}, SSL_ERROR_RX_UNEXPECTED_CHANGE_CIPHER},
      {"change cipher spec of two bytes", true, wait_change_cipher, content_change_cipher_spec, {1, 1},
       SSL_ERROR_RX_MALFORMED_CHANGE_CIPHER},
      {"change cipher spec byte 2", true, wait_change_cipher, content_change_cipher_spec, {2},
       SSL_ERROR_RX_MALFORMED_CHANGE_CIPHER},
      {"HelloRequest with a body", false, idle_handshake, content_handshake, {hello_request, 0, 0, 1, 0},
       SSL_ERROR_RX_MALFORMED_HELLO_REQUEST},
      {"HelloRequest to a server", true, idle_handshake, content_handshake, {hello_request, 0, 0, 0},
       SSL_ERROR_RX_UNEXPECTED_HELLO_REQUEST},
      {"ServerHelloDone with a body", false, wait_hello_done, content_handshake, {server_hello_done, 0, 0, 1, 0},
       SSL_ERROR_RX_MALFORMED_HELLO_DONE},
      {"ClientHello to a client", false, wait_server_hello, content_handshake, {client_hello, 0, 0, 0},
       SSL_ERROR_RX_UNEXPECTED_CLIENT_HELLO},
      {"ServerHello to a server", true, wait_client_hello, content_handshake, {server_hello, 0, 0, 0},
       SSL_ERROR_RX_UNEXPECTED_SERVER_HELLO},
      {"CertificateVerify to a client", false, wait_server_cert, content_handshake, {certificate_verify, 0, 0, 0},
       SSL_ERROR_RX_UNEXPECTED_CERT_VERIFY},
      {"unknown handshake type", true, wait_client_hello, content_handshake, {99, 0, 0, 0},
       SSL_ERROR_RX_UNKNOWN_HANDSHAKE},
      {"unknown record type", true, wait_client_hello, 30, {0}, SSL_ERROR_RX_UNKNOWN_RECORD_TYPE},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.what);
    ks::ssltest::SocketPair pair;
    sslSocket* cl = Open(pair.a, false);
    sslSocket* sv = Open(pair.b, true);
    sslSocket* from = c.toServer ? cl : sv;
    sslSocket* to = c.toServer ? sv : cl;
    to->ssl3->waitState = c.waitState;
    ASSERT_EQ(ssl3_SendPlainText(from, c.type, c.body.data(), static_cast<unsigned int>(c.body.size()), 0),
              SEC_SUCCESS);
    EXPECT_EQ(Pump(to), -1);
    EXPECT_EQ(PORT_GetError(), c.error);
    EXPECT_EQ(seen.count, 0);
  }
}

// Application data before the peer's first Finished is refused and never
// read; after it, and during a renegotiation, it is delivered.
TEST_F(RecordTest, EarlyDataIsRefused) {
  const Bytes data = Seq(50, 8);
  // In the clear, before anything.
  ASSERT_EQ(ssl3_SendApplicationData(client_, data.data(), 50, 0), 50);
  EXPECT_EQ(Pump(server_), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_CLIENT);
  EXPECT_EQ(server_->gather->writeOffset, 0u);
  EXPECT_EQ(ReadRaw(client_, 7), Cat(Header(21, 2), {2, unexpected_message}));
  // Under the pending spec, after the change cipher spec but before the
  // Finished; the same towards a client.
  DeriveBoth(SSL_RSA_WITH_RC4_128_SHA);
  ASSERT_EQ(ssl3_SendChangeCipherSpecs(server_), SEC_SUCCESS);
  ASSERT_EQ(ssl3_SendApplicationData(server_, data.data(), 50, 0), 50);
  client_->ssl3->waitState = wait_change_cipher;
  ASSERT_EQ(Pump(client_), 0);
  EXPECT_EQ(Pump(client_), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_SERVER);
  EXPECT_EQ(client_->gather->writeOffset, 0u);
}

// Through the layer: a write on the descriptor becomes a record, a read
// gathers it; close sends a warning close_notify the peer ignores.
TEST_F(RecordTest, ReadAndWriteThroughTheLayer) {
  Establish(SSL_RSA_WITH_3DES_EDE_CBC_SHA);
  client_->sec->send = ssl3_SendApplicationData;
  const std::string text(20000, 'x');
  ASSERT_EQ(PR_Write(pair_.a, text.data(), 20000), 20000);
  std::string got;
  while (got.size() < text.size()) {
    char buf[8192];
    const PRInt32 n = PR_Read(pair_.b, buf, sizeof buf);
    ASSERT_GT(n, 0) << PORT_GetError();
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, text);
  EXPECT_EQ(ssl3_SendCloseNotify(client_), 0);
  ASSERT_EQ(PR_Write(pair_.a, "end", 3), 3);
  char buf[8];
  EXPECT_EQ(PR_Read(pair_.b, buf, sizeof buf), 3);
}

TEST_F(RecordTest, DataAfterTheHandshakeAndDuringRenegotiation) {
  Establish(SSL_RSA_WITH_RC4_128_SHA);
  const Bytes data = Seq(50, 8);
  ASSERT_EQ(ssl3_SendApplicationData(client_, data.data(), 50, 0), 50);
  ASSERT_EQ(ssl3_GatherRecord(server_, 0), 1);
  EXPECT_EQ(Delivered(server_), data);
  // A renegotiation is under way on the server; data under the current
  // spec still arrives.
  server_->ssl3->waitState = wait_client_key;
  ASSERT_EQ(ssl3_SendApplicationData(client_, data.data(), 50, 0), 50);
  ASSERT_EQ(ssl3_GatherRecord(server_, 0), 1);
  EXPECT_EQ(Delivered(server_), data);
}

// Data right after the peer's verified Finished, before the own Finished
// is sent, is delivered.
TEST_F(RecordTest, DataAfterThePeersFinished) {
  DeriveBoth(SSL_RSA_WITH_RC4_128_MD5);
  const Bytes data = Seq(50, 8);
  ASSERT_EQ(ssl3_SendChangeCipherSpecs(client_), SEC_SUCCESS);
  ASSERT_EQ(ssl3_SendFinished(client_), SEC_SUCCESS);
  ASSERT_EQ(ssl3_SendApplicationData(client_, data.data(), 50, 0), 50);
  server_->ssl3->waitState = wait_change_cipher;
  ASSERT_EQ(Pump(server_), 0);
  ASSERT_EQ(Pump(server_), 0);
  EXPECT_FALSE(server_->ssl3->sentFinished);
  ASSERT_EQ(Pump(server_), 0) << PORT_GetError();
  EXPECT_EQ(Delivered(server_), data);
}

}  // namespace
}  // namespace ks::ssl3test

namespace ks::ssl3test {
namespace {

struct FieldCase {
  int width;
  Bytes input;
  PRInt32 expected;  // the number or the field's length; -1: refused
};
// Numbers and length-prefixed fields; what runs past the message is refused
// with an illegal_parameter alert and the bad-data error.
TEST_F(RecordTest, FieldParsing) {
  const FieldCase numbers[] = {
      {1, {7}, 7}, {2, {1, 2, 0xAA}, 0x0102}, {3, {0, 1, 2}, 0x0102}, {3, {0, 0}, -1}, {1, {}, -1},
  };
  const FieldCase fields[] = {
      {1, {0}, 0}, {2, {0, 1, 0xAA}, 1}, {3, {0, 0, 2, 9, 9}, 2}, {2, {0, 5, 1, 2}, -1}, {1, {}, -1},
  };
  for (bool variable : {false, true}) {
    for (const FieldCase& c : variable ? fields : numbers) {
      SCOPED_TRACE(::testing::Message() << (variable ? "field" : "number") << " width " << c.width << " of "
                                        << c.input.size());
      const unsigned char* b = c.input.data();
      unsigned int len = static_cast<unsigned int>(c.input.size());
      PRInt32 got;
      if (variable) {
        SECItem item;
        got = ssl3_ConsumeHandshakeVariable(server_, &item, c.width, &b, &len) == SEC_SUCCESS
                  ? static_cast<PRInt32>(item.len)
                  : -1;
      } else {
        got = ssl3_ConsumeHandshakeNumber(server_, c.width, &b, &len);
      }
      EXPECT_EQ(got, c.expected);
      if (c.expected < 0) {
        EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_CLIENT);
        EXPECT_EQ(ReadRaw(client_, 7), Cat(Header(21, 2), {2, illegal_parameter}));
      }
    }
  }
}

}  // namespace
}  // namespace ks::ssl3test
