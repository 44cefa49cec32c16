// SSL 2.0 cipher-kind negotiation on both sides and the master key's RSA
// block with its rollback marker.
#include "security/lib/ssl/ssl2_choice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/ssl/ssl_keyblock.h"
#include "security/lib/ssl/ssl_tables.h"
#include "security/lib/ssl/ssl_test_sockets.h"
#include "security/lib/util/item.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ks::ssl::testing::TestSocket;

// Bytes sent by the code under test. The send procedure is a plain function pointer without a
// context argument it could use, so Record reports through this global. SetUp empties it, and so
// does each case of the choice test.
std::string sent;
int Record(sslSocket*, const unsigned char* buf, unsigned int len, int) {
  sent.append(reinterpret_cast<const char*>(buf), len);
  return static_cast<int>(len);
}

// Builds a list in wire form, 3 bytes a kind: the kind, then its key bits high byte first.
// Kinds({7}) gives 7, 0, 0xc0, which is kind 7 with 192 bits.
Bytes Kinds(std::initializer_list<int> kinds) {
  Bytes b;
  for (int k : kinds) b.insert(b.end(), allCipherSuites[k], allCipherSuites[k] + 3);
  return b;
}

void SetOwnList(sslSocket* ss, const Bytes& list) {
  // The old list is freed here, so the pointer must be null or from PORT_Alloc. The extra byte
  // keeps the request above zero when the list is empty.
  PORT_Free(ss->cipherSpecs);
  ss->cipherSpecs = static_cast<unsigned char*>(PORT_Alloc(list.size() + 1));
  std::memcpy(ss->cipherSpecs, list.data(), list.size());
  ss->sizeCipherSpecs = static_cast<unsigned int>(list.size());
}

class ChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override { sent.clear(); }
  // The policy belongs to the process, not to a socket, so it would leak into the next test
  // without this.
  void TearDown() override { ssl_ResetCipherPolicyForTesting(); }
  static void Allow(std::initializer_list<int> kinds) {
    // Kinds 1 to 7 are all forbidden first, so the result does not depend on an earlier call. The
    // suite number is 0xFF00 plus the kind.
    for (int k = 1; k <= 7; ++k) SSL_SetPolicy(0xFF00 + k, SSL_NOT_ALLOWED);
    for (int k : kinds) SSL_SetPolicy(0xFF00 + k, SSL_ALLOWED);
  }
};

TEST_F(ChoiceTest, ClientChoosesFromServerList) {
  struct Case {
    const char* name;
    std::initializer_list<int> allowed;  // policy (the preference takes all)
    Bytes own;
    Bytes server;
    int kind;   // or 0 for a refusal
    int error;
  };
  // The policy sets the preferred kind and the own list sets the rest. With {3, 6, 7} allowed,
  // kind 3 is preferred and wins although the own list is only {7, 6}. With {7} allowed and 7 not
  // listed by the server, the choice falls back to the own list: {3, 6} against {6, 3, 1} gives 3.
  const Case cases[] = {
      {"preferred kind taken at once", {1, 2, 3, 4, 6, 7}, Kinds({1, 2, 3, 4, 6, 7}), Kinds({2, 7, 1}), 1, 0},
      {"strongest shared kind", {7}, Kinds({3, 6}), Kinds({6, 3, 1}), 3, 0},
      {"lowest allowed kind preferred", {3, 6, 7}, Kinds({7, 6}), Kinds({6, 7, 3}), 3, 0},
      {"export kinds count 40 bits", {7}, Kinds({2, 4, 6}), Kinds({2, 6, 4}), 6, 0},
      {"tie keeps the first", {7}, Kinds({2, 4}), Kinds({4, 2}), 4, 0},
      {"only export offered, none shared", {7}, Kinds({7}), Kinds({2, 4}), 0, SSL_ERROR_EXPORT_ONLY_SERVER},
      {"only strong offered, none shared", {7}, Kinds({7}), Kinds({1, 3}), 0, SSL_ERROR_US_ONLY_SERVER},
      {"DES first, none shared", {7}, Kinds({7}), Kinds({6}), 0, SSL_ERROR_NO_CYPHER_OVERLAP},
      {"empty list", {7}, Kinds({7}), Bytes{}, 0, SSL_ERROR_NO_CYPHER_OVERLAP},
      {"SSL 3.0 entries are never chosen", {7}, Kinds({7}), Bytes{0, 0, 4, 0, 0, 0x0a}, 0,
       SSL_ERROR_NO_CYPHER_OVERLAP},
      {"list not whole entries", {7}, Kinds({7}), Bytes{7, 0, 0xc0, 1}, 0, SSL_ERROR_BAD_SERVER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ssl_ResetCipherPolicyForTesting();
    Allow(c.allowed);
    sent.clear();
    TestSocket ss(TestSocket::kClient);
    ss->sec->send = Record;
    SetOwnList(ss.get(), c.own);
    int bits = 0;
    int keyLen = 0;
    const int kind = ssl2_ChooseSessionCypher(ss.get(), c.server.data(), static_cast<unsigned int>(c.server.size()),
                                              &bits, &keyLen);
    if (c.kind != 0) {
      EXPECT_EQ(kind, c.kind);
      // The reported bits are those of the wire entry, so kind 7 gives 0x00c0 = 192 bits and a key
      // of 24 bytes.
      EXPECT_EQ(bits, static_cast<int>((allCipherSuites[c.kind][1] << 8) | allCipherSuites[c.kind][2]));
      EXPECT_EQ(keyLen, (bits + 7) / 8);
      EXPECT_EQ(sent, "");
    } else {
      EXPECT_EQ(kind, -1);
      EXPECT_EQ(PORT_GetError(), c.error);
      if (c.error != SSL_ERROR_BAD_SERVER) {
        // An explicit length of 3 is needed because the string starts with zero bytes: the message
        // type, then SSL_PE_NO_CYPHERS as a 16-bit number. A malformed list is left out of this
        // check.
        EXPECT_EQ(sent, std::string("\0\0\1", 3));
      }
    }
  }
}

TEST_F(ChoiceTest, ServerKeepsSharedKindsInClientOrder) {
  struct Case {
    Bytes own, client, kept;
  };
  // The third case puts a foreign entry first, so the kept kind has to move to the front of the
  // buffer.
  const Case cases[] = {
      {Kinds({1, 3, 7}), Kinds({7, 2, 1}), Kinds({7, 1})},
      {Kinds({7}), Kinds({2, 4}), Bytes{}},
      {Kinds({7}), Bytes{0, 0, 0xff, 7, 0, 0xc0}, Kinds({7})},
      {Kinds({7}), Bytes{7, 0, 0x80}, Bytes{}},  // same kind, other bits
  };
  for (const Case& c : cases) {
    TestSocket ss(TestSocket::kServerWithRSA);
    SetOwnList(ss.get(), c.own);
    Bytes list = c.client;
    const unsigned int n = ssl2_QualifyCypherSpecs(ss.get(), list.data(), static_cast<unsigned int>(list.size()));
    EXPECT_EQ(Bytes(list.begin(), list.begin() + n), c.kept);
  }
}

// A client may only name a kind the server offered and still allows.
TEST_F(ChoiceTest, ServerAcceptsOnlyOfferedKinds) {
  // Kind 2 is allowed by policy here, so its refusal below rests on the offered list alone.
  Allow({2, 7});
  const Bytes offered = Kinds({7});
  EXPECT_TRUE(ssl2_KindOffered(7, 192, offered.data(), 3));
  EXPECT_FALSE(ssl2_KindOffered(2, 128, offered.data(), 3));  // export RC4 forced
  EXPECT_FALSE(ssl2_KindOffered(7, 64, offered.data(), 3));   // other key bits
  EXPECT_FALSE(ssl2_KindOffered(5, 128, offered.data(), 3));
  EXPECT_FALSE(ssl2_KindOffered(7, 192, offered.data(), 0));
  Allow({2});
  EXPECT_FALSE(ssl2_KindOffered(7, 192, offered.data(), 3));  // policy changed since
}

TEST(KeyBlock, RollbackMarkerAndMalformedBlocks) {
  const Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const unsigned int modLen = 64;
  struct Case {
    bool rollback, ssl3Enabled, ok;
  };
  // Only the last combination fails: the client marked that it has SSL 3.0, the server has it too,
  // and yet they ended up in SSL 2.0. A server without SSL 3.0 accepts the marked block.
  for (const Case& c : {Case{false, false, true}, Case{true, false, true}, Case{false, true, true},
                        Case{true, true, false}}) {
    SCOPED_TRACE(std::to_string(c.rollback) + std::to_string(c.ssl3Enabled));
    SECItem block{};
    ASSERT_EQ(ssl2_FormatKeyBlock(&block, modLen, secret.data(), 16, c.rollback), SEC_SUCCESS);
    ASSERT_EQ(block.len, modLen);
    EXPECT_EQ(block.data[0], 0);
    EXPECT_EQ(block.data[1], 2);
    // With a 64-byte modulus and a 16-byte secret, the marker lies at 39 to 46, the separator at
    // 47 and the secret at 48 to 63.
    EXPECT_EQ(block.data[modLen - 17], 0);
    if (c.rollback) {
      EXPECT_EQ(Bytes(block.data + modLen - 25, block.data + modLen - 17), Bytes(8, 3));
    }
    EXPECT_EQ(ssl_CheckKeyBlock(block.data, block.len, modLen, 16, c.ssl3Enabled), c.ok ? ~0u : 0u);
    if (c.ok) {
      EXPECT_EQ(Bytes(block.data + modLen - 16, block.data + modLen), secret);
    }
    SECITEM_ZfreeItem(&block, PR_FALSE);
  }
  // Damaged blocks.
  SECItem block{};
  ASSERT_EQ(ssl2_FormatKeyBlock(&block, modLen, secret.data(), 16, false), SEC_SUCCESS);
  const Bytes good(block.data, block.data + block.len);
  SECITEM_ZfreeItem(&block, PR_FALSE);
  struct Damage {
    const char* name;
    size_t at;
    unsigned char value;
    unsigned int blockLen, secretLen;
  };
  // Announcing 17 secret bytes moves the expected separator to offset 46, a padding byte.
  // Announcing 61 moves it to offset 2, right behind the block type.
  const Damage damages[] = {
      {"first byte", 0, 1, modLen, 16},      {"block type", 1, 1, modLen, 16},
      {"zero in padding", 10, 0, modLen, 16}, {"separator", modLen - 17, 5, modLen, 16},
      {"short block", 0, 0, modLen - 1, 16}, {"secret longer than announced", 0, 0, modLen, 17},
      {"secret leaving no padding", 0, 0, modLen, modLen - 3},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    Bytes b = good;
    // Offset 0 with value 0 means the block stays intact and only the lengths passed below are
    // wrong.
    if (d.at != 0 || d.value != 0) b[d.at] = d.value;
    EXPECT_EQ(ssl_CheckKeyBlock(b.data(), d.blockLen, modLen, d.secretLen, false), 0u);
  }
}

}  // namespace
