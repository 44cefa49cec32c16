// The handshake driver with scripted steps, the secure send and receive,
// the handshake control calls, the hook setters and the error mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/runtime/errors.h"
#include "platform/runtime/memory.h"
#include "platform/runtime/socket.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl_test_support.h"
#include "security/lib/util/item.h"

namespace ks::ssltest {
namespace {

// What the scripted steps did, and what they are told to answer.
struct Script {
  std::string trace;
  int repeatAnswers = 0;     // "R" answers -2 this many times, then finishes
  int blockAnswers = 0;      // "W" waits (would-block) this many times
  int hookAnswer = 0;        // what the application's hook answers "P"
  int spinCalls = 0;         // calls of the step that always answers -2
  int callbacks = 0;         // handshake callbacks seen
  PRFileDesc* callbackFd = nullptr;
  int sends = 0;             // calls of the recording sender
  std::string sent;
};
Script script;

int StepH(sslSocket* ss) {
  script.trace += 'H';
  ss->handshake = nullptr;
  return 0;
}
int StepN(sslSocket* ss) {
  script.trace += 'N';
  ss->handshake = nullptr;
  return 0;
}
int StepS(sslSocket* ss) {
  script.trace += 'S';
  ss->handshake = nullptr;
  return 0;
}
// Installs H as the current step and N as the next: a step chaining on.
int StepChain(sslSocket* ss) {
  script.trace += 'C';
  ss->handshake = StepH;
  ss->nextHandshake = StepN;
  return 0;
}
int StepR(sslSocket* ss) {
  script.trace += 'R';
  if (script.repeatAnswers-- > 0) return -2;
  ss->handshake = nullptr;
  return 0;
}
int StepFail(sslSocket*) {
  script.trace += 'F';
  PORT_SetError(SSL_ERROR_BAD_SERVER);
  return -1;
}
int StepW(sslSocket* ss) {
  script.trace += 'W';
  if (script.blockAnswers-- > 0) {
    PR_SetError(PR_WOULD_BLOCK_ERROR, 0);
    return -1;
  }
  ss->handshake = nullptr;
  return 0;
}
// Asks the application's hook; "later" pauses the handshake.
int StepP(sslSocket* ss) {
  script.trace += 'P';
  if (script.hookAnswer == -2) return ssl_PauseHandshake(ss);
  ss->handshake = nullptr;
  return 0;
}
int StepSpin(sslSocket*) {
  ++script.spinCalls;
  return -2;
}
void Callback(PRFileDesc* fd, void* data) {
  ++script.callbacks;
  script.callbackFd = fd;
  *static_cast<int*>(data) += 1;
}
int RecordingSender(sslSocket*, const unsigned char* buf, unsigned int len, int) {
  ++script.sends;
  script.sent.append(reinterpret_cast<const char*>(buf), len);
  return static_cast<int>(len);
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = Script{};
    ASSERT_NE(pair_.a, nullptr);
    ASSERT_TRUE(PushRecorder(pair_.a, &rec_));
    ASSERT_EQ(SSL_ImportFD(nullptr, pair_.a), pair_.a);
    ASSERT_EQ(SSL_Enable(pair_.a, SSL_OPT_SECURITY, 1), 0);
    ss_ = ssl_FindSocket(pair_.a);
    ASSERT_NE(ss_, nullptr);
    ss_->sec->send = RecordingSender;
  }
  SocketPair pair_;
  Recorder rec_;
  sslSocket* ss_ = nullptr;
};

TEST_F(DriverTest, SlotsRunInOrder) {
  struct Case {
    const char* name;
    sslHandshakeFunc handshake, next, security;
    const char* trace;
  };
  const Case cases[] = {
      {"all three slots", StepH, StepN, StepS, "HNS"},
      {"next before security", nullptr, StepN, StepS, "NS"},
      {"security alone", nullptr, nullptr, StepS, "S"},
      {"a step installing more", StepChain, nullptr, StepS, "CHNS"},
      {"nothing armed", nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.trace.clear();
    ss_->connected = 0;
    ss_->handshake = c.handshake;
    ss_->nextHandshake = c.next;
    ss_->securityHandshake = c.security;
    EXPECT_EQ(SSL_ForceHandshake(pair_.a), 0);
    EXPECT_EQ(script.trace, c.trace);
    EXPECT_EQ(ss_->connected, 1u);
    EXPECT_EQ(ss_->handshake, nullptr);
    EXPECT_EQ(ss_->nextHandshake, nullptr);
    EXPECT_EQ(ss_->securityHandshake, nullptr);
  }
}

TEST_F(DriverTest, RunAgainAndFailure) {
  script.repeatAnswers = 2;
  ss_->handshake = StepR;
  ss_->nextHandshake = StepN;
  EXPECT_EQ(SSL_ForceHandshake(pair_.a), 0);
  EXPECT_EQ(script.trace, "RRRN");

  // A failing step stops the driver at once; what follows never runs.
  script.trace.clear();
  ss_->connected = 0;
  ss_->handshake = StepFail;
  ss_->nextHandshake = StepN;
  EXPECT_EQ(SSL_ForceHandshake(pair_.a), -1);
  EXPECT_EQ(PR_GetError(), SSL_ERROR_BAD_SERVER);
  EXPECT_EQ(script.trace, "F");
  EXPECT_EQ(ss_->connected, 0u);
  EXPECT_EQ(ss_->nextHandshake, StepN);
  // A read reports the same failure and delivers nothing.
  char buf[4];
  EXPECT_EQ(PR_Read(pair_.a, buf, sizeof buf), -1);
  EXPECT_EQ(PR_GetError(), SSL_ERROR_BAD_SERVER);
}

TEST_F(DriverTest, WouldBlockResumesOnTheNextCall) {
  script.blockAnswers = 2;
  ss_->securityHandshake = StepW;
  ss_->nextHandshake = StepN;
  const char data[] = "after the handshake";
  EXPECT_EQ(PR_Write(pair_.a, data, 5), -1);
  EXPECT_EQ(PR_GetError(), PR_WOULD_BLOCK_ERROR);
  EXPECT_EQ(PR_Send(pair_.a, data, 5, 0, PR_INTERVAL_NO_WAIT), -1);
  EXPECT_EQ(PR_GetError(), PR_WOULD_BLOCK_ERROR);
  EXPECT_EQ(script.sends, 0);
  EXPECT_EQ(PR_Write(pair_.a, data, 5), 5);
  EXPECT_EQ(script.trace, "NWWW");
  EXPECT_EQ(script.sent, "after");
  EXPECT_EQ(ss_->connected, 1u);
}

TEST_F(DriverTest, CallbackOnceForAnSsl2Completion) {
  int data = 0;
  ASSERT_EQ(SSL_HandshakeCallback(pair_.a, Callback, &data), 0);
  ss_->handshake = StepH;
  EXPECT_EQ(SSL_ForceHandshake(pair_.a), 0);
  EXPECT_EQ(SSL_ForceHandshake(pair_.a), 0);
  ss_->handshake = StepH;  // a step on a connected socket: no second report
  EXPECT_EQ(SSL_ForceHandshake(pair_.a), 0);
  EXPECT_EQ(script.callbacks, 1);
  EXPECT_EQ(data, 1);
  EXPECT_EQ(script.callbackFd, pair_.a);

  // SSL 3.0 reports its own completions.
  ss_->connected = 0;
  alignas(8) static char stand_in[8];
  ss_->ssl3 = reinterpret_cast<SSL3State*>(stand_in);
  ss_->handshake = StepH;
  EXPECT_EQ(SSL_ForceHandshake(pair_.a), 0);
  ss_->ssl3 = nullptr;
  EXPECT_EQ(script.callbacks, 1);

  // Plain sockets take no callback.
  SocketPair plain;
  ASSERT_EQ(SSL_ImportFD(nullptr, plain.a), plain.a);
  ASSERT_EQ(SSL_Enable(plain.a, SSL_OPT_SECURITY, 0), 0);
  EXPECT_EQ(SSL_HandshakeCallback(plain.a, Callback, &data), -1);
  EXPECT_EQ(PR_GetError(), SECERR_INVALID_ARGS);
  EXPECT_EQ(SSL_HandshakeCallback(plain.b, Callback, &data), -1);
  EXPECT_EQ(PR_GetError(), PR_BAD_DESCRIPTOR_ERROR);
}

TEST_F(DriverTest, PendingRecordsHoldBackNewOnes) {
  ss_->connected = 1;
  ASSERT_EQ(ssl_SaveWriteData(ss_, &ss_->pendingBuf, "0123456789", 10), SEC_SUCCESS);
  // The lower layer takes 4 bytes, then would block.
  rec_.blockAfter = 4;
  EXPECT_EQ(PR_Write(pair_.a, "new", 3), -1);
  EXPECT_EQ(PR_GetError(), PR_WOULD_BLOCK_ERROR);
  EXPECT_EQ(script.sends, 0);
  EXPECT_EQ(rec_.data, "0123");
  EXPECT_EQ(ss_->pendingBuf.length, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ss_->pendingBuf.data), 6), "456789");
  // Still blocked: nothing new is formatted.
  EXPECT_EQ(PR_Write(pair_.a, "new", 3), -1);
  EXPECT_EQ(script.sends, 0);
  // Unblocked: the old bytes first, then the new record.
  rec_.blockAfter = -1;
  EXPECT_EQ(PR_Write(pair_.a, "new", 3), 3);
  EXPECT_EQ(rec_.data, "0123456789");
  EXPECT_EQ(script.sent, "new");
  EXPECT_EQ(ss_->pendingBuf.length, 0u);

  // A read flushes waiting records too.
  ASSERT_EQ(ssl_SaveWriteData(ss_, &ss_->pendingBuf, "abc", 3), SEC_SUCCESS);
  std::memcpy(ss_->gather->buf.data, "xy", 2);
  ss_->gather->readOffset = 0;
  ss_->gather->writeOffset = 2;
  char buf[4];
  EXPECT_EQ(PR_Read(pair_.a, buf, sizeof buf), 2);
  EXPECT_EQ(rec_.data, "0123456789abc");
  EXPECT_EQ(PR_Read(pair_.a, buf, 0), 0);
}

TEST_F(DriverTest, PausedHookWaitsForTheRestart) {
  script.hookAnswer = -2;
  ss_->handshake = StepP;
  ss_->nextHandshake = StepN;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SSL_ForceHandshake(pair_.a), -1);
    EXPECT_EQ(PR_GetError(), PR_WOULD_BLOCK_ERROR);
  }
  char buf[4];
  EXPECT_EQ(PR_Read(pair_.a, buf, sizeof buf), -1);
  EXPECT_EQ(PR_GetError(), PR_WOULD_BLOCK_ERROR);
  // Asked once; the waiting calls did not ask again.
  EXPECT_EQ(script.trace, "P");
  EXPECT_EQ(ss_->handshake, StepP);
  // The application answers; the restart lets the handshake go on.
  script.hookAnswer = 0;
  ssl_ResumeHandshake(ss_);
  EXPECT_EQ(SSL_ForceHandshake(pair_.a), 0);
  EXPECT_EQ(script.trace, "PPN");
  EXPECT_EQ(ss_->connected, 1u);
}

TEST_F(DriverTest, EndlessRunAgainEndsBounded) {
  ss_->handshake = StepSpin;
  EXPECT_EQ(SSL_ForceHandshake(pair_.a), -1);
  EXPECT_EQ(PR_GetError(), PR_WOULD_BLOCK_ERROR);
  EXPECT_GT(script.spinCalls, 1);
  EXPECT_LE(script.spinCalls, 32);
  EXPECT_EQ(ss_->handshake, StepSpin);
}

TEST_F(DriverTest, ResetReturnsToANewConnection) {
  ss_->connected = 1;
  ss_->nextHandshake = StepN;
  ss_->gather->writeOffset = 3;
  ASSERT_EQ(SSL_SetURL(pair_.a, "old.example"), 0);
  ASSERT_EQ(SSL_ResetHandshake(pair_.a, PR_TRUE), 0);
  EXPECT_EQ(ss_->connected, 0u);
  EXPECT_EQ(ss_->handshake, ssl_BeginServerHandshake);
  EXPECT_EQ(ss_->nextHandshake, nullptr);
  EXPECT_EQ(ss_->gather->writeOffset, 0u);
  ASSERT_NE(ss_->sec, nullptr);
  EXPECT_EQ(ss_->sec->url, nullptr);
  EXPECT_EQ(ss_->sec->send, ssl_SendClear);
  ASSERT_EQ(SSL_ResetHandshake(pair_.a, PR_FALSE), 0);
  EXPECT_EQ(ss_->handshake, ssl_BeginClientHandshake);
  EXPECT_EQ(SSL_ResetHandshake(pair_.b, PR_FALSE), -1);
}

TEST_F(DriverTest, ControlCallsOnOtherSockets) {
  // No layer.
  EXPECT_EQ(SSL_ForceHandshake(pair_.b), -1);
  EXPECT_EQ(SSL_RedoHandshake(pair_.b), -1);
  EXPECT_EQ(PR_GetError(), PR_BAD_DESCRIPTOR_ERROR);
  EXPECT_EQ(SSL_DataPending(pair_.b), 0);
  EXPECT_EQ(SSL_InvalidateSession(pair_.b), -1);
  // No session yet.
  EXPECT_EQ(SSL_InvalidateSession(pair_.a), -1);
  // SSL 2.0 cannot renegotiate.
  ss_->version = 2;
  EXPECT_EQ(SSL_RedoHandshake(pair_.a), -1);
  EXPECT_EQ(PR_GetError(), SECERR_INVALID_ARGS);
  // Security off: nothing to do.
  ASSERT_EQ(SSL_Enable(pair_.a, SSL_OPT_SECURITY, 0), 0);
  EXPECT_EQ(SSL_ForceHandshake(pair_.a), 0);
  EXPECT_EQ(SSL_RedoHandshake(pair_.a), 0);
  EXPECT_EQ(SSL_ResetHandshake(pair_.a, PR_TRUE), 0);
  EXPECT_EQ(ss_->handshake, nullptr);
}

void DestroyContext(void* cx, PRBool) { PORT_Free(cx); }

TEST(SecurityInfoTest, ModelCopySharesContextsButNotSecrets) {
  SocketPair model, copy;
  ASSERT_EQ(SSL_ImportFD(nullptr, model.a), model.a);
  ASSERT_EQ(SSL_Enable(model.a, SSL_OPT_SECURITY, 1), 0);
  sslSecurityInfo* ms = ssl_FindSocket(model.a)->sec;
  const SECHashObject* md5 = &SECRawHashObjects[SEC_HASH_MD5];
  ms->hash = md5;
  ms->hashcx = md5->create();
  md5->begin(ms->hashcx);
  md5->update(ms->hashcx, reinterpret_cast<const unsigned char*>("abc"), 3);
  unsigned char secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  SECItem item{};
  item.data = secret;
  item.len = sizeof secret;
  ASSERT_EQ(SECITEM_CopyItem(nullptr, &ms->sendSecret, &item), SEC_SUCCESS);
  ms->readcx = PORT_ZAlloc(8);
  ms->writecx = PORT_ZAlloc(8);
  ms->destroy = DestroyContext;
  ms->isServer = PR_TRUE;
  ms->sendSequence = 7;
  ms->keyBits = 128;
  ms->secretKeyBits = 40;
  ms->blockSize = 8;
  ms->blockShift = 3;

  ASSERT_EQ(SSL_ImportFD(model.a, copy.a), copy.a);
  sslSecurityInfo* cs = ssl_FindSocket(copy.a)->sec;
  ASSERT_NE(cs, nullptr);
  ASSERT_NE(cs, ms);
  EXPECT_EQ(cs->isServer, PR_TRUE);
  EXPECT_EQ(cs->sendSequence, 7u);
  EXPECT_EQ(cs->keyBits, 128);
  EXPECT_EQ(cs->secretKeyBits, 40);
  EXPECT_EQ(cs->blockSize, 8);
  EXPECT_EQ(cs->blockShift, 3);
  // The contexts are the model's to free.
  EXPECT_EQ(cs->readcx, ms->readcx);
  EXPECT_EQ(cs->destroy, nullptr);
  // The secret is a copy of its own.
  ASSERT_EQ(cs->sendSecret.len, 16u);
  EXPECT_NE(cs->sendSecret.data, ms->sendSecret.data);
  EXPECT_EQ(std::memcmp(cs->sendSecret.data, secret, 16), 0);
  // The running digest was cloned: both finish with the same value.
  ASSERT_NE(cs->hashcx, nullptr);
  ASSERT_NE(cs->hashcx, ms->hashcx);
  unsigned char a[16], b[16];
  unsigned int alen = 0, blen = 0;
  md5->end(ms->hashcx, a, &alen, sizeof a);
  md5->end(cs->hashcx, b, &blen, sizeof b);
  EXPECT_EQ(alen, 16u);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
  // Closing the copy leaves the model's contexts alive (ASan would see it).
  PR_Close(copy.a);
  copy.a = nullptr;
  static_cast<unsigned char*>(ms->readcx)[0] = 1;
}

TEST(SecurityInfoTest, AllocationFailuresLeaveTheSocketAsItWas) {
  SocketPair pair;
  ASSERT_EQ(SSL_ImportFD(nullptr, pair.a), pair.a);
  sslSocket* ss = ssl_FindSocket(pair.a);
  int failures = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 20);
    PORT_FailAllocationAfter(n);
    int rv = SSL_Enable(pair.a, SSL_OPT_SECURITY, 1);
    PORT_FailAllocationAfter(0);
    if (rv == 0) break;
    ++failures;
    EXPECT_EQ(PR_GetError(), SECERR_NO_MEMORY);
    EXPECT_EQ(ss->ops, &ssl_default_ops);
    EXPECT_EQ(ss->useSecurity, 1u);  // the default, never switched on
    EXPECT_EQ(ss->sec, nullptr);
    EXPECT_EQ(ss->gather, nullptr);
  }
  EXPECT_GE(failures, 3);  // the record, the gatherer and their buffers
  EXPECT_EQ(ss->ops, &ssl_secure_ops);

  // A reset that cannot make fresh information leaves a socket that refuses
  // to send instead of failing later.
  ss->connected = 1;
  PORT_FailAllocationAfter(1);
  EXPECT_EQ(SSL_ResetHandshake(pair.a, PR_FALSE), -1);
  PORT_FailAllocationAfter(0);
  EXPECT_EQ(ss->sec, nullptr);
  ss->handshake = nullptr;
  EXPECT_EQ(PR_Write(pair.a, "x", 1), -1);
  EXPECT_EQ(PR_GetError(), SECERR_NO_MEMORY);
  // The next reset recovers.
  EXPECT_EQ(SSL_ResetHandshake(pair.a, PR_FALSE), 0);
  EXPECT_NE(ss->sec, nullptr);

  // A model copy that runs out of memory gives no socket and leaks nothing.
  SocketPair copy;
  bool made = false;
  for (long n = 1; n < 40 && !made; ++n) {
    PORT_FailAllocationAfter(n);
    made = SSL_ImportFD(pair.a, copy.a) == copy.a;
    PORT_FailAllocationAfter(0);
    if (!made) {
      EXPECT_EQ(ssl_FindSocket(copy.a), nullptr);
    }
  }
  EXPECT_TRUE(made);
}

TEST(SecureConnectTest, ArmsTheStepAndFailsClearly) {
  PRUint16 port = 0;
  PRFileDesc* listener = ListenLoopback(&port);
  ASSERT_NE(listener, nullptr);
  for (bool asServer : {false, true}) {
    SCOPED_TRACE(asServer ? "handshake as server" : "client handshake");
    PRFileDesc* fd = PR_NewTCPSocket();
    ASSERT_EQ(SSL_ImportFD(nullptr, fd), fd);
    ASSERT_EQ(SSL_Enable(fd, SSL_OPT_SECURITY, 1), 0);
    ASSERT_EQ(SSL_Enable(fd, SSL_OPT_HANDSHAKE_AS_SERVER, asServer), 0);
    PRNetAddr addr{};
    PR_InitializeNetAddr(PR_IpAddrLoopback, port, &addr);
    ASSERT_EQ(PR_Connect(fd, &addr, PR_SecondsToInterval(10)), PR_SUCCESS);
    sslSocket* ss = ssl_FindSocket(fd);
    EXPECT_EQ(ss->securityHandshake, asServer ? ssl_BeginServerHandshake : ssl_BeginClientHandshake);
    // No cipher is allowed by policy here, and the server side has no
    // certificate: neither side has anything to offer, so SSL is disabled.
    EXPECT_EQ(PR_Write(fd, "x", 1), -1);
    EXPECT_EQ(PR_GetError(), SSL_ERROR_SSL_DISABLED);
    PR_Close(fd);
  }
  // A refused connection is reported as such and arms nothing.
  PR_Close(listener);
  PRFileDesc* fd = PR_NewTCPSocket();
  ASSERT_EQ(SSL_ImportFD(nullptr, fd), fd);
  ASSERT_EQ(SSL_Enable(fd, SSL_OPT_SECURITY, 1), 0);
  PRNetAddr addr{};
  PR_InitializeNetAddr(PR_IpAddrLoopback, port, &addr);
  EXPECT_EQ(PR_Connect(fd, &addr, PR_SecondsToInterval(10)), PR_FAILURE);
  EXPECT_EQ(PR_GetError(), PR_CONNECT_REFUSED_ERROR);
  EXPECT_EQ(ssl_FindSocket(fd)->securityHandshake, nullptr);
  PR_Close(fd);
}

TEST(HooksTest, SettersAndAccessors) {
  SocketPair pair;
  ASSERT_EQ(SSL_ImportFD(nullptr, pair.a), pair.a);
  sslSocket* ss = ssl_FindSocket(pair.a);
  // Before any security information: the URL is accepted and not kept.
  EXPECT_EQ(ss->sec, nullptr);
  EXPECT_EQ(SSL_SetURL(pair.a, "host.example"), 0);
  EXPECT_EQ(ss->sec, nullptr);
  EXPECT_EQ(SSL_RevealURL(pair.a), nullptr);
  EXPECT_EQ(SSL_PeerCertificate(pair.a), nullptr);
  EXPECT_EQ(SSL_RevealCert(pair.a), nullptr);
  EXPECT_EQ(SSL_RevealPinArg(pair.a), nullptr);

  // Each setter makes the security information first.
  int arg = 0;
  auto auth = [](void*, PRFileDesc*, PRBool, PRBool) { return 0; };
  auto client = [](void*, PRFileDesc*, CERTDistNames*, CERTCertificate**, SECKEYPrivateKey**) { return -1; };
  auto bad = [](void*, PRFileDesc*) { return 0; };
  EXPECT_EQ(SSL_AuthCertificateHook(pair.a, auth, &arg), 0);
  EXPECT_NE(ss->sec, nullptr);
  EXPECT_EQ(ss->authCertificate, static_cast<SSLAuthCertificateFn>(auth));
  EXPECT_EQ(ss->authCertificateArg, &arg);
  EXPECT_EQ(SSL_GetClientAuthDataHook(pair.a, client, &arg), 0);
  EXPECT_EQ(ss->getClientAuthData, static_cast<SSLGetClientAuthDataFn>(client));
  EXPECT_EQ(SSL_GetClientAuthDataHook(pair.a, nullptr, nullptr), 0);
  EXPECT_EQ(ss->getClientAuthData, nullptr);
  EXPECT_EQ(SSL_BadCertHook(pair.a, bad, &arg), 0);
  EXPECT_EQ(ss->handleBadCert, static_cast<SSLBadCertFn>(bad));
  EXPECT_EQ(ss->badCertArg, &arg);
  EXPECT_EQ(SSL_SetPKCS11PinArg(pair.a, &arg), 0);
  EXPECT_EQ(SSL_RevealPinArg(pair.a), &arg);

  EXPECT_EQ(SSL_SetURL(pair.a, "host.example"), 0);
  char* url = SSL_RevealURL(pair.a);
  ASSERT_NE(url, nullptr);
  EXPECT_STREQ(url, "host.example");
  EXPECT_NE(url, ss->sec->url);
  PR_Free(url);
  EXPECT_EQ(SSL_SetURL(pair.a, "other.example"), 0);
  EXPECT_STREQ(ss->sec->url, "other.example");

  // Descriptors without the layer.
  for (int rv : {SSL_AuthCertificateHook(pair.b, auth, nullptr), SSL_GetClientAuthDataHook(pair.b, client, nullptr),
                 SSL_BadCertHook(pair.b, bad, nullptr), SSL_SetPKCS11PinArg(pair.b, nullptr),
                 SSL_SetURL(pair.b, "x")}) {
    EXPECT_EQ(rv, -1);
  }
  EXPECT_EQ(SSL_RevealPinArg(pair.b), nullptr);
}

TEST(ErrorMapTest, GeneralCodesGiveWayToTheSslOne) {
  struct Case {
    int current;
    int result;
  };
  const Case cases[] = {
      {0, SSL_ERROR_MD5_DIGEST_FAILURE},
      {PR_IO_ERROR, SSL_ERROR_MD5_DIGEST_FAILURE},
      {SECERR_IO, SSL_ERROR_MD5_DIGEST_FAILURE},
      {SECERR_LIBRARY_FAILURE, SSL_ERROR_MD5_DIGEST_FAILURE},
      {SECERR_BAD_DATA, SSL_ERROR_MD5_DIGEST_FAILURE},
      {SSL_ERROR_BAD_CLIENT, SSL_ERROR_MD5_DIGEST_FAILURE},
      {SSL_ERROR_BAD_SERVER, SSL_ERROR_MD5_DIGEST_FAILURE},
      // Specific codes stay.
      {SECERR_NO_MEMORY, SECERR_NO_MEMORY},
      {PR_WOULD_BLOCK_ERROR, PR_WOULD_BLOCK_ERROR},
      {SECERR_INVALID_ARGS, SECERR_INVALID_ARGS},
      {SSL_ERROR_BAD_MAC_READ, SSL_ERROR_BAD_MAC_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    PORT_SetError(c.current);
    EXPECT_EQ(ssl_MapLowLevelError(SSL_ERROR_MD5_DIGEST_FAILURE), c.result);
    EXPECT_EQ(PORT_GetError(), c.result);
  }
}

}  // namespace
}  // namespace ks::ssltest
