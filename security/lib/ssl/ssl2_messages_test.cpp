// SSL 2.0 handshake messages: well-formed ones are read field by field;
// every length that does not fit the record or the protocol is refused
// with the reading side's bad-data error.
#include "security/lib/ssl/ssl2_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/lib/ssl/internal.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Appends v high byte first, the order of the length fields in the messages: 300 becomes 0x01
// 0x2c. The casts keep 16 bits, so a larger value would be cut down.
void Put16(Bytes* b, unsigned int v) {
  b->push_back(static_cast<unsigned char>(v >> 8));
  b->push_back(static_cast<unsigned char>(v));
}

// Builds a 9-byte head and then the three parts. announcedCs changes the cipher length in the head
// while the body keeps cs bytes, so head and body can disagree. A positive extra appends bytes, a
// negative one trims the tail. ClientHello(3, 0, 16) gives 9 + 19 = 28 bytes, and with extra -1 it
// gives 27 under the same head.
Bytes ClientHello(unsigned int cs, unsigned int sid, unsigned int ch, int extra = 0, int announcedCs = -1) {
  Bytes m = {SSL_MT_CLIENT_HELLO, 0, 2};
  Put16(&m, announcedCs >= 0 ? static_cast<unsigned int>(announcedCs) : cs);
  Put16(&m, sid);
  Put16(&m, ch);
  m.insert(m.end(), cs + sid + ch, 0x41);
  if (extra > 0) m.insert(m.end(), static_cast<size_t>(extra), 0x42);
  if (extra < 0) m.resize(m.size() - static_cast<size_t>(-extra));
  return m;
}

// The head is 5 fixed bytes and three lengths, 11 in all. The cut comes off the tail after the
// lengths are written, so it shortens the connection ID first while the head still announces the
// full size. The ID bytes count up from 0, so a test can tell that a view starts at the right
// byte.
Bytes ServerHello(unsigned int cert, unsigned int cs, unsigned int cid, int cut = 0) {
  Bytes m = {SSL_MT_SERVER_HELLO, 0, 1, 0, 2};
  Put16(&m, cert);
  Put16(&m, cs);
  Put16(&m, cid);
  m.insert(m.end(), cert, 0x30);
  m.insert(m.end(), cs, 7);
  for (unsigned int i = 0; i < cid; ++i) m.push_back(static_cast<unsigned char>(i));
  m.resize(m.size() - static_cast<size_t>(cut));
  return m;
}

// A 10-byte head (type, kind, four 16-bit fields) and then clear key, encrypted key and key
// argument as one run of filler. The arguments go in unchecked, so a test can pair a kind with
// lengths that do not belong to it.
Bytes MasterKey(int kind, unsigned int bits, unsigned int clear, unsigned int enc, unsigned int arg, int cut = 0) {
  Bytes m = {SSL_MT_CLIENT_MASTER_KEY, static_cast<unsigned char>(kind)};
  Put16(&m, bits);
  Put16(&m, clear);
  Put16(&m, enc);
  Put16(&m, arg);
  m.insert(m.end(), clear + enc + arg, 0x55);
  m.resize(m.size() - static_cast<size_t>(cut));
  return m;
}

// This message has no length field: the challenge is whatever follows the type and the
// authentication type, so 16 challenge bytes make a record of 18.
Bytes RequestCert(unsigned int ch) {
  Bytes m = {SSL_MT_REQUEST_CERTIFICATE, 1};
  m.insert(m.end(), ch, 0x77);
  return m;
}

// The cut eats the response before the certificate. ClientCert(400, 128, 200) loses all 128
// response bytes and 72 more, which leaves 328 of the 400 certificate bytes announced.
Bytes ClientCert(unsigned int cert, unsigned int resp, int cut = 0) {
  Bytes m = {SSL_MT_CLIENT_CERTIFICATE, 1};
  Put16(&m, cert);
  Put16(&m, resp);
  m.insert(m.end(), cert + resp, 0x66);
  m.resize(m.size() - static_cast<size_t>(cut));
  return m;
}

// One row of a parser table; name labels the failure output and ok is the result the parser must
// return.
struct Case {
  const char* name;
  Bytes msg;
  bool ok;
};

// Runs one parser over its table. bad is the error expected of the side that reads this message,
// and it is compared for refused rows alone; an accepted row is judged by the return value.
template <typename Out>
void Check(const std::vector<Case>& cases, bool (*parse)(const unsigned char*, unsigned int, Out*), int bad) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Out out{};
    // Cleared for each row, so an error left by the row before cannot pass for one set by this
    // parse.
    PORT_SetError(0);
    // Each message sits alone in an exactly sized heap buffer, so the
    // sanitizer sees any read past its end.
    std::vector<unsigned char> exact(c.msg);
    exact.shrink_to_fit();
    EXPECT_EQ(parse(exact.data(), static_cast<unsigned int>(exact.size()), &out), c.ok);
    if (!c.ok) {
      EXPECT_EQ(PORT_GetError(), bad);
    }
  }
}

// The refused rows each start from an acceptable hello and break one rule. The record must match
// the sum of its parts exactly, so one byte too many is refused just as one too few.
TEST(Ssl2Messages, ClientHello) {
  Check<ssl2ClientHello>(
      {
          {"no session", ClientHello(3, 0, 16), true},
          {"session and 32-byte challenge", ClientHello(6, 16, 32), true},
          {"challenge of 15", ClientHello(3, 0, 15), false},
          {"challenge of 33", ClientHello(3, 0, 33), false},
          {"session ID of 8", ClientHello(3, 8, 16), false},
          {"cipher list not whole entries", ClientHello(4, 0, 16), false},
          {"a byte beyond the parts", ClientHello(3, 0, 16, 1), false},
          {"parts beyond the record", ClientHello(3, 0, 16, -1), false},
          {"cipher length past the record", ClientHello(3, 0, 16, 0, 0xfffd), false},
          {"head only", Bytes{1, 0, 2, 0, 0, 0, 0, 0}, false},
          {"other type", Bytes{2, 0, 2, 0, 0, 0, 0, 0, 0}, false},
      },
      ssl2_ParseClientHello, SSL_ERROR_BAD_CLIENT);
  // The pointers compared below show that the views lie in m itself: the ciphers start after the
  // 9-byte head, and the session ID at 9 + 6 = 15.
  Bytes m = ClientHello(6, 16, 20);
  ssl2ClientHello h{};
  ASSERT_TRUE(ssl2_ParseClientHello(m.data(), static_cast<unsigned int>(m.size()), &h));
  EXPECT_EQ(h.version, 2u);
  EXPECT_EQ(h.cipherSpecs.data, m.data() + 9);
  EXPECT_EQ(h.sessionID.data, m.data() + 15);
  EXPECT_EQ(h.challenge.len, 20u);
}

// A resumed session may leave out certificate and kinds, but the connection ID still has to be 16
// to 32 bytes.
TEST(Ssl2Messages, ServerHello) {
  Check<ssl2ServerHello>(
      {
          {"full", ServerHello(300, 6, 16), true},
          {"resumed: no certificate or kinds", ServerHello(0, 0, 16), true},
          {"connection ID of 32", ServerHello(0, 3, 32), true},
          {"connection ID of 8", ServerHello(300, 6, 8), false},
          {"connection ID of 33", ServerHello(300, 6, 33), false},
          {"connection ID cut short", ServerHello(300, 6, 16, 1), false},
          {"certificate past the record", ServerHello(300, 6, 16, 20), false},
          {"kinds not whole entries", ServerHello(300, 5, 16), false},
          {"head cut", Bytes{4, 0, 1, 0, 2, 0, 0, 0, 0, 0}, false},
      },
      ssl2_ParseServerHello, SSL_ERROR_BAD_SERVER);
  // The parts follow the 11-byte head in the order certificate, kinds, connection ID, so the ID
  // starts at 11 + 5 + 3 = 19 and its last byte holds 15.
  Bytes m = ServerHello(5, 3, 16);
  ssl2ServerHello h{};
  ASSERT_TRUE(ssl2_ParseServerHello(m.data(), static_cast<unsigned int>(m.size()), &h));
  EXPECT_EQ(h.certType, 1);
  EXPECT_EQ(h.connectionID.data, m.data() + 19);
  EXPECT_EQ(h.connectionID.data[15], 15);
}

// The lengths have to suit the kind as well as the record: kind 2 needs its 11 clear bytes, kind 1
// must have none, and kind 7 needs an IV of exactly 8. A key size of 520 bits is 65 bytes, above
// the limit of 512 bits.
TEST(Ssl2Messages, ClientMasterKey) {
  Check<ssl2ClientMasterKey>(
      {
          {"RC4", MasterKey(1, 128, 0, 64, 0), true},
          {"RC4 export with 11 clear bytes", MasterKey(2, 128, 11, 64, 0), true},
          {"triple DES with its IV", MasterKey(7, 192, 0, 128, 8), true},
          {"export kind without clear key", MasterKey(2, 128, 0, 64, 0), false},
          {"clear key on a strong kind", MasterKey(1, 128, 11, 64, 0), false},
          {"IV of 7", MasterKey(7, 192, 0, 128, 7), false},
          {"IV on RC4", MasterKey(1, 128, 0, 64, 8), false},
          {"IV of 40", MasterKey(3, 128, 0, 64, 40), false},
          {"IDEA", MasterKey(5, 128, 0, 64, 8), false},
          {"kind 9", MasterKey(9, 128, 0, 64, 0), false},
          {"key of 65 bytes", MasterKey(1, 520, 0, 64, 0), false},
          {"encrypted key past the record", MasterKey(1, 128, 0, 64, 0, 1), false},
          {"head cut", Bytes{2, 1, 0, 0x80, 0, 0, 0, 0, 0}, false},
      },
      ssl2_ParseClientMasterKey, SSL_ERROR_BAD_CLIENT);
}

// A client reads the first message and a server the second, hence the different expected errors.
TEST(Ssl2Messages, RequestAndClientCertificate) {
  Check<ssl2RequestCertificate>(
      {
          {"challenge of 16", RequestCert(16), true},
          {"challenge of 20", RequestCert(20), true},
          {"challenge of 32", RequestCert(32), true},
          {"challenge of 40", RequestCert(40), false},
          {"challenge of 15", RequestCert(15), false},
          {"type only", Bytes{7}, false},
      },
      ssl2_ParseRequestCertificate, SSL_ERROR_BAD_SERVER);
  Check<ssl2ClientCertificate>(
      {
          {"certificate and response", ClientCert(400, 128), true},
          {"response cut", ClientCert(400, 128, 1), false},
          {"certificate past the record", ClientCert(400, 128, 200), false},
          {"head cut", Bytes{8, 1, 0, 0, 0}, false},
      },
      ssl2_ParseClientCertificate, SSL_ERROR_BAD_CLIENT);
  // An ERROR message is exactly three bytes with type 0, and the code is the last two, high byte
  // first. A fourth byte or another type gives -1.
  EXPECT_EQ(ssl2_ErrorCode(Bytes{0, 0, 1}.data(), 3), 1);
  EXPECT_EQ(ssl2_ErrorCode(Bytes{0, 0, 1, 0}.data(), 4), -1);
  EXPECT_EQ(ssl2_ErrorCode(Bytes{3, 0, 1}.data(), 3), -1);
}

// The hello a fresh client sends: read back by the server's reader, with
// the renegotiation signal only when SSL 3.0 is announced.
TEST(Ssl2Messages, ClientHelloFormat) {
  const Bytes specs = {7, 0, 0xc0, 1, 0, 0x80, 0, 0, 0x0a};
  const Bytes sid(16, 0x5e);
  const Bytes challenge(16, 0xc1);
  // Local to this test, and hides the Case of the parser tables.
  struct Case {
    bool ssl3;
    bool withSession;
    unsigned int version;
    Bytes list;
  };
  // With the signal the list grows from 9 to 12 bytes, still whole 3-byte entries, so the reader
  // accepts it like an ordinary cipher.
  Bytes withSignal = specs;
  withSignal.insert(withSignal.end(), {0, 0, 0xff});
  for (const Case& c : {Case{true, false, 0x0300, withSignal}, Case{false, true, 0x0002, specs}}) {
    sslBuffer buf{};
    ASSERT_EQ(ssl2_FormatClientHello(&buf, c.ssl3, specs.data(), static_cast<unsigned int>(specs.size()),
                                     c.withSession ? sid.data() : nullptr, c.withSession ? 16 : 0, challenge.data(),
                                     16),
              SEC_SUCCESS);
    ssl2ClientHello h{};
    ASSERT_TRUE(ssl2_ParseClientHello(buf.data, buf.length, &h));
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(Bytes(h.cipherSpecs.data, h.cipherSpecs.data + h.cipherSpecs.len), c.list);
    EXPECT_EQ(h.sessionID.len, c.withSession ? 16u : 0u);
    EXPECT_EQ(Bytes(h.challenge.data, h.challenge.data + h.challenge.len), challenge);
    // Freed after the comparisons, because the views in h point into buf.data.
    ssl_FreeBuf(&buf);
  }
  // Each call breaks one length and keeps the others valid: a list of 4 bytes, a session ID of 8,
  // a challenge of 15.
  sslBuffer buf{};
  EXPECT_EQ(ssl2_FormatClientHello(&buf, true, specs.data(), 4, nullptr, 0, challenge.data(), 16), SEC_FAILURE);
  EXPECT_EQ(ssl2_FormatClientHello(&buf, true, specs.data(), 3, sid.data(), 8, challenge.data(), 16), SEC_FAILURE);
  EXPECT_EQ(ssl2_FormatClientHello(&buf, true, specs.data(), 3, nullptr, 0, challenge.data(), 15), SEC_FAILURE);
  ssl_FreeBuf(&buf);
}

}  // namespace
