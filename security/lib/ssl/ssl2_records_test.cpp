// SSL 2.0 records over real socket pairs: the senders' bytes are checked
// with libcrypto (MD5 MAC, triple-DES CBC), records made with libcrypto are
// gathered, both ends of a pair exchange data, and the gatherer refuses
// malformed or forged records.
#include "security/lib/ssl/ssl2_records.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/errors.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/socket.h"
#include "security/lib/ssl/ssl2_handshake.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/ssl/ssl_test_support.h"
#include "security/lib/util/item.h"

namespace ks::ssltest {
namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kKey3 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
const Bytes kKeyCtr = {31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46};
const Bytes kIv = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0, 0, 0, 0, 0, 0, 0, 0};
// The MAC secrets of the two directions (a's send secret is b's receive
// secret).
const Bytes kSecretAB = {'a', 'b', 's', 'e', 'c', 'r', 'e', 't', 1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kSecretBA = {'b', 'a', 's', 'e', 'c', 'r', 'e', 't', 8, 7, 6, 5, 4, 3, 2, 1};

SECStatus EvpOp(void* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut, const unsigned char* in,
                unsigned int inLen) {
  int n = 0;
  if (maxOut < inLen ||
      EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(cx), out, &n, in, static_cast<int>(inLen)) != 1) {
    return SEC_FAILURE;
  }
  *outLen = static_cast<unsigned int>(n);
  return SEC_SUCCESS;
}

void EvpFree(void* cx, PRBool) { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(cx)); }

EVP_CIPHER_CTX* NewCipher(const EVP_CIPHER* cipher, const Bytes& key, bool encrypt) {
  EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(cx, cipher, nullptr, key.data(), kIv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(cx, 0);
  return cx;
}

void SetSecret(SECItem* item, const Bytes& secret) {
  SECItem from{0, const_cast<unsigned char*>(secret.data()), static_cast<unsigned int>(secret.size())};
  ASSERT_EQ(SECITEM_CopyItem(nullptr, item, &from), SEC_SUCCESS);
}

// The libcrypto MAC of one record.
Bytes OracleMac(const Bytes& secret, const unsigned char* data, size_t len, unsigned int padding, PRUint32 seq) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  EVP_DigestUpdate(md, secret.data(), secret.size());
  EVP_DigestUpdate(md, data, len);
  Bytes pad(padding, static_cast<unsigned char>(padding));
  EVP_DigestUpdate(md, pad.data(), pad.size());
  const unsigned char s[4] = {static_cast<unsigned char>(seq >> 24), static_cast<unsigned char>(seq >> 16),
                              static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq)};
  EVP_DigestUpdate(md, s, 4);
  Bytes out(16);
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out.data(), &n);
  EVP_MD_CTX_free(md);
  return out;
}

struct Kind {
  const char* name;
  const EVP_CIPHER* (*cipher)();
  const Bytes* key;
  int blockSize;
  int blockShift;
};
const Kind kBlock = {"triple DES CBC", EVP_des_ede3_cbc, &kKey3, 8, 3};
const Kind kStream = {"AES CTR as a stream", EVP_aes_128_ctr, &kKeyCtr, 1, 0};

// A secure socket with the "SSL" layer whose handshake is over.
sslSocket* Secure(PRFileDesc* fd) {
  if (SSL_ImportFD(nullptr, fd) != fd || SSL_Enable(fd, SSL_OPT_SECURITY, 1) != 0) return nullptr;
  sslSocket* ss = ssl_FindSocket(fd);
  ss->connected = 1;
  ss->handshake = ss->nextHandshake = ss->securityHandshake = nullptr;
  return ss;
}

// Gives the socket a cipher and MAC; `ab` is the side sending with
// kSecretAB.
void Arm(sslSocket* ss, const Kind& kind, bool ab) {
  sslSecurityInfo* sec = ss->sec;
  sec->hash = &SECRawHashObjects[SEC_HASH_MD5];
  sec->hashcx = sec->hash->create();
  SetSecret(&sec->sendSecret, ab ? kSecretAB : kSecretBA);
  SetSecret(&sec->rcvSecret, ab ? kSecretBA : kSecretAB);
  sec->writecx = NewCipher(kind.cipher(), *kind.key, true);
  sec->readcx = NewCipher(kind.cipher(), *kind.key, false);
  sec->enc = EvpOp;
  sec->dec = EvpOp;
  sec->destroy = EvpFree;
  sec->blockSize = kind.blockSize;
  sec->blockShift = kind.blockShift;
  ssl2_ChooseProcs(ss);
}

Bytes Pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + seed) >> 1);
  return b;
}

bool ReadFull(PRFileDesc* fd, unsigned char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    int rv = PR_Read(fd, p + got, static_cast<int>(n - got));
    if (rv <= 0) {
      ADD_FAILURE() << "read " << rv << " after " << got << " bytes, error " << PR_GetError();
      return false;
    }
    got += static_cast<size_t>(rv);
  }
  return true;
}

bool WriteFull(PRFileDesc* fd, const Bytes& b) {
  return PR_Write(fd, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
}

// One record as it came off the wire.
struct WireRecord {
  unsigned int headerLen;
  unsigned int padding;
  Bytes body;
};

bool ReadWireRecord(PRFileDesc* fd, WireRecord* r) {
  unsigned char h[3];
  if (!ReadFull(fd, h, 2)) return false;
  r->headerLen = 2;
  r->padding = 0;
  unsigned int len = 0;
  if (h[0] & 0x80) {
    len = ((h[0] & 0x7fu) << 8) | h[1];
  } else {
    if (!ReadFull(fd, h + 2, 1)) return false;
    r->headerLen = 3;
    r->padding = h[2];
    len = ((h[0] & 0x3fu) << 8) | h[1];
  }
  r->body.resize(len);
  return ReadFull(fd, r->body.data(), len);
}

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(pair_.a, nullptr);
    ss_ = Secure(pair_.a);
    ASSERT_NE(ss_, nullptr);
  }
  SocketPair pair_;
  sslSocket* ss_ = nullptr;
};

TEST_F(RecordsTest, ClearWriteSplitsAt32736) {
  const Bytes data = Pattern(40000, 7);
  std::thread writer([&] { EXPECT_EQ(PR_Write(pair_.a, data.data(), 40000), 40000); });
  std::vector<unsigned int> sizes;
  Bytes joined;
  while (joined.size() < data.size()) {
    WireRecord r;
    ASSERT_TRUE(ReadWireRecord(pair_.b, &r));
    EXPECT_EQ(r.headerLen, 2u);
    sizes.push_back(static_cast<unsigned int>(r.body.size()));
    joined.insert(joined.end(), r.body.begin(), r.body.end());
  }
  writer.join();
  EXPECT_EQ(sizes, (std::vector<unsigned int>{32736, 7264}));
  EXPECT_EQ(joined, data);
  EXPECT_EQ(ss_->sec->sendSequence, 2u);
}

// The block sender's records decrypt with libcrypto, carry libcrypto's MAC
// over data and padding, and pad only when the body is not whole blocks.
TEST_F(RecordsTest, BlockRecordsMatchLibcrypto) {
  Arm(ss_, kBlock, true);
  struct Case {
    size_t size;
    std::vector<unsigned int> bodies;  // body lengths of the records
    std::vector<unsigned int> paddings;
  };
  const Case cases[] = {
      {1, {24}, {7}},
      {16352, {16368}, {0}},
      {40000, {16368, 16368, 7312}, {0, 0, 0}},
      {16353, {16368, 24}, {0, 7}},
  };
  EVP_CIPHER_CTX* oracle = NewCipher(EVP_des_ede3_cbc(), kKey3, false);
  PRUint32 seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes data = Pattern(c.size, static_cast<unsigned>(c.size));
    std::thread writer([&] { EXPECT_EQ(PR_Write(pair_.a, data.data(), static_cast<int>(c.size)), static_cast<int>(c.size)); });
    Bytes joined;
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      WireRecord r;
      ASSERT_TRUE(ReadWireRecord(pair_.b, &r));
      EXPECT_EQ(r.body.size(), c.bodies[i]);
      EXPECT_EQ(r.padding, c.paddings[i]);
      EXPECT_EQ(r.headerLen, c.paddings[i] > 0 ? 3u : 2u);
      Bytes plain(r.body.size());
      int n = 0;
      ASSERT_EQ(EVP_CipherUpdate(oracle, plain.data(), &n, r.body.data(), static_cast<int>(r.body.size())), 1);
      const size_t dataLen = plain.size() - 16 - r.padding;
      Bytes mac(plain.begin(), plain.begin() + 16);
      EXPECT_EQ(mac, OracleMac(kSecretAB, plain.data() + 16, dataLen, r.padding, seq++));
      for (size_t k = 16 + dataLen; k < plain.size(); ++k) EXPECT_EQ(plain[k], r.padding);
      joined.insert(joined.end(), plain.begin() + 16, plain.begin() + 16 + static_cast<long>(dataLen));
    }
    writer.join();
    EXPECT_EQ(joined, data);
  }
  EVP_CIPHER_CTX_free(oracle);
}

// Records made with libcrypto are gathered and delivered.
TEST_F(RecordsTest, GathersLibcryptoRecords) {
  Arm(ss_, kStream, false);  // a receives with kSecretAB
  EVP_CIPHER_CTX* oracle = NewCipher(EVP_aes_128_ctr(), kKeyCtr, true);
  const Bytes data = Pattern(1000, 3);
  Bytes wire;
  PRUint32 seq = 0;
  for (size_t off = 0; off < data.size(); off += 500) {
    Bytes body = OracleMac(kSecretAB, data.data() + off, 500, 0, seq++);
    body.insert(body.end(), data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off) + 500);
    int n = 0;
    EVP_CipherUpdate(oracle, body.data(), &n, body.data(), static_cast<int>(body.size()));
    wire.push_back(static_cast<unsigned char>(0x80 | (body.size() >> 8)));
    wire.push_back(static_cast<unsigned char>(body.size()));
    wire.insert(wire.end(), body.begin(), body.end());
  }
  EVP_CIPHER_CTX_free(oracle);
  // Byte by byte, so every state sees partial input.
  std::thread writer([&] {
    for (unsigned char c : wire) EXPECT_EQ(PR_Write(pair_.b, &c, 1), 1);
  });
  Bytes got(data.size());
  EXPECT_TRUE(ReadFull(pair_.a, got.data(), got.size()));
  writer.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(ss_->sec->rcvSequence, 2u);
}

// A clear record with a 3-byte header: its body is all data, the padding
// byte reads nothing beyond it, and the next record follows intact.
TEST_F(RecordsTest, ClearRecordWithPaddingByte) {
  const Bytes first = Pattern(5000, 8);
  const Bytes second = Pattern(10, 9);
  Bytes wire = {static_cast<unsigned char>((first.size() >> 8) & 0x3f), static_cast<unsigned char>(first.size()), 7};
  wire.insert(wire.end(), first.begin(), first.end());
  wire.insert(wire.end(), {0x80, static_cast<unsigned char>(second.size())});
  wire.insert(wire.end(), second.begin(), second.end());
  std::thread writer([&] { EXPECT_TRUE(WriteFull(pair_.b, wire)); });
  Bytes got(first.size() + second.size());
  EXPECT_TRUE(ReadFull(pair_.a, got.data(), got.size()));
  writer.join();
  Bytes want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(got, want);
}

// Both ends of a pair speak records to each other, both ways.
TEST(RecordsLoopback, DataBothWays) {
  for (const Kind* kind : {&kBlock, &kStream}) {
    for (size_t size : {size_t{1}, size_t{16352}, size_t{40000}}) {
      SCOPED_TRACE(std::string(kind->name) + " " + std::to_string(size));
      SocketPair pair;
      sslSocket* a = Secure(pair.a);
      sslSocket* b = Secure(pair.b);
      ASSERT_TRUE(a != nullptr && b != nullptr);
      Arm(a, *kind, true);
      Arm(b, *kind, false);
      const Bytes ab = Pattern(size, 1);
      const Bytes ba = Pattern(size, 2);
      std::thread writer([&] {
        EXPECT_TRUE(WriteFull(pair.a, ab));
        EXPECT_TRUE(WriteFull(pair.b, ba));
      });
      Bytes gotB(size);
      Bytes gotA(size);
      EXPECT_TRUE(ReadFull(pair.b, gotB.data(), size));
      EXPECT_TRUE(ReadFull(pair.a, gotA.data(), size));
      writer.join();
      EXPECT_EQ(gotB, ab);
      EXPECT_EQ(gotA, ba);
    }
  }
}

// Malformed and forged records are refused; nothing of them is delivered.
TEST(RecordsRefusals, Table) {
  struct Case {
    const char* name;
    Bytes header;      // sent first
    size_t bodyLen;    // encrypted body bytes that follow (MAC made good)
    bool breakMac;
    int error;
  };
  const Case cases[] = {
      {"17 bytes with an 8-byte block", {0x80, 17}, 17, false, SSL_ERROR_BAD_BLOCK_PADDING},
      {"padding of a whole block", {0x00, 24, 8}, 24, false, SSL_ERROR_BAD_BLOCK_PADDING},
      {"body shorter than the MAC", {0x80, 8}, 8, false, SSL_ERROR_BAD_BLOCK_PADDING},
      {"padding beyond MAC and data", {0x00, 16, 1}, 16, false, SSL_ERROR_BAD_BLOCK_PADDING},
      {"wrong MAC", {0x80, 24}, 24, true, SSL_ERROR_BAD_MAC_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    sslSocket* ss = Secure(pair.a);
    ASSERT_NE(ss, nullptr);
    Arm(ss, kBlock, false);
    Bytes plain(c.bodyLen - c.bodyLen % 8, 0x41);
    if (plain.size() >= 16) {
      Bytes mac = OracleMac(kSecretAB, plain.data() + 16, plain.size() - 16, 0, 0);
      std::memcpy(plain.data(), mac.data(), 16);
      if (c.breakMac) plain[3] ^= 1;
    }
    EVP_CIPHER_CTX* oracle = NewCipher(EVP_des_ede3_cbc(), kKey3, true);
    Bytes body(plain.size());
    int n = 0;
    EVP_CipherUpdate(oracle, body.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(oracle);
    body.resize(c.bodyLen, 0x5a);
    Bytes wire = c.header;
    wire.insert(wire.end(), body.begin(), body.end());
    ASSERT_TRUE(WriteFull(pair.b, wire));
    unsigned char out[64];
    EXPECT_EQ(PR_Read(pair.a, out, sizeof out), -1);
    EXPECT_EQ(PR_GetError(), c.error);
    EXPECT_EQ(ss->gather->writeOffset, ss->gather->readOffset);
    // The socket has failed for good: a later read fails at once with the
    // same error, although a good record waits, and nothing is written.
    Arm(Secure(pair.b), kBlock, true);
    ASSERT_TRUE(WriteFull(pair.b, Pattern(10, 3)));
    EXPECT_EQ(PR_Recv(pair.a, out, sizeof out, 0, PR_INTERVAL_NO_WAIT), -1);
    EXPECT_EQ(PR_GetError(), c.error);
    EXPECT_EQ(PR_Write(pair.a, "x", 1), -1);
    EXPECT_EQ(PR_GetError(), c.error);
    PRPollDesc pd{pair.a, PR_POLL_READ, 0};
    EXPECT_EQ(PR_Poll(&pd, 1, PR_INTERVAL_NO_WAIT), 1) << "a failed socket is ready: its read fails at once";
  }
}

// A peer that sends a record one byte at a time cannot hold a read beyond
// the read's time-out, although each byte comes well within it: neither a
// record after the handshake nor the hello that starts a server's
// handshake.
TEST(RecordsDeadline, ATrickledRecordEndsTheReadAtItsTimeOut) {
  for (bool handshake : {false, true}) {
    SCOPED_TRACE(handshake ? "the client's hello" : "a record after the handshake");
    SocketPair pair;
    sslSocket* ss = Secure(pair.a);
    ASSERT_NE(ss, nullptr);
    if (handshake) {
      ss->connected = 0;
      ss->sec->isServer = PR_TRUE;
      ss->handshake = ssl2_GatherRecordStep;
      ss->nextHandshake = ssl2_HandleClientHelloMessage;
    }
    // A clear record of 200 bytes, a byte every 50 ms: ten seconds to its end.
    Bytes record = {0x80, 200, 1, 0, 2};
    record.resize(202, 0x41);
    Trickler peer(pair.b, record, PR_MillisecondsToInterval(50));
    unsigned char out[64];
    EXPECT_EQ(PR_Recv(pair.a, out, sizeof out, 0, PR_SecondsToInterval(1)), -1);
    EXPECT_EQ(PR_GetError(), PR_IO_TIMEOUT_ERROR);
    EXPECT_FALSE(peer.finished()) << "the read waited for the whole record";
  }
}

// An SSL 3.0 record where an SSL 2.0 hello was awaited: handed over to SSL
// 3.0 when it is enabled; an alert answering the client's hello means no
// common cipher; anywhere else it is bad data.
TEST(RecordsRefusals, Ssl3RecordArrives) {
  struct Case {
    const char* name;
    unsigned char first;
    bool server;
    bool ssl3;
    int result;
    int error;
  };
  const Case cases[] = {
      {"server awaiting a hello", 22, true, true, -2, 0},
      {"client awaiting the server's hello", 22, false, true, -2, 0},
      {"SSL 3.0 disabled", 22, true, false, -1, SSL_ERROR_BAD_CLIENT},
      {"alert answering the client's hello", 21, false, true, -1, SSL_ERROR_NO_CYPHER_OVERLAP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    sslSocket* ss = Secure(pair.a);
    ASSERT_NE(ss, nullptr);
    ss->enableSSL3 = c.ssl3 ? 1 : 0;
    ss->sec->isServer = c.server ? PR_TRUE : PR_FALSE;
    ss->nextHandshake = c.server ? ssl2_HandleClientHelloMessage : ssl2_HandleServerHelloMessage;
    ASSERT_TRUE(WriteFull(pair.b, Bytes{c.first, 3, 0, 0, 4}));
    EXPECT_EQ(ssl_GatherRecord(ss, 0), c.result);
    if (c.result == -2) {
      EXPECT_EQ(ss->version, SSL_LIBRARY_VERSION_3_0);
      EXPECT_EQ(ss->nextHandshake, nullptr);
      EXPECT_EQ(ss->gather->offset, 2u);
      EXPECT_EQ(ss->gather->remainder, 3u);
      EXPECT_EQ(ss->gather->hdr[0], c.first);
    } else {
      EXPECT_EQ(PORT_GetError(), c.error);
    }
    ss->nextHandshake = nullptr;
  }
}

}  // namespace
}  // namespace ks::ssltest
