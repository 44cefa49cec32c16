// The "SSL" layer in plain mode against real peers (curl over loopback),
// its options, accept and poll.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "platform/runtime/errors.h"
#include "platform/runtime/file.h"
#include "platform/runtime/socket.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl_test_support.h"
#include "tests/support/temp_dir.h"

namespace ks::ssltest {
namespace {

// Reads an HTTP request head through the layer, polling before each read,
// with PR_Read or with PR_Recv.
std::string ReadRequest(PRFileDesc* fd, bool useRead = false) {
  // Gathers input until the blank line that ends a request head. A timeout, an error or the end of
  // the stream stops it early and returns what came so far, so callers must check the text itself.
  std::string req;
  char buf[512];
  while (req.find("\r\n\r\n") == std::string::npos) {
    PRPollDesc pd{fd, PR_POLL_READ, 0};
    // One descriptor is polled, so 1 means it is ready; 0 is a timeout and -1 an error, and both
    // end the loop.
    if (PR_Poll(&pd, 1, PR_SecondsToInterval(10)) != 1) break;
    // PR_Read takes no timeout, so the poll above is what bounds its wait; PR_Recv carries its
    // own.
    PRInt32 n = useRead ? PR_Read(fd, buf, sizeof buf) : PR_Recv(fd, buf, sizeof buf, 0, PR_SecondsToInterval(10));
    // Zero is the end of the stream and a negative value an error. Neither may reach append, which
    // takes n as a length.
    if (n <= 0) break;
    req.append(buf, n);
  }
  return req;
}

// A listener with an "SSL" layer that stays plain (no SSL_Enable).
struct PlainListener {
  PRUint16 port = 0;
  PRFileDesc* fd = nullptr;
  PlainListener() {
    fd = ListenLoopback(&port);
    // A successful import hands back the same descriptor. Any other result closes the listener and
    // leaves fd null, the one sign of failure, so tests check fd before using the port.
    if (fd != nullptr && SSL_ImportFD(nullptr, fd) != fd) {
      PR_Close(fd);
      fd = nullptr;
    }
  }
  ~PlainListener() {
    if (fd != nullptr) PR_Close(fd);
  }
};

// curl's output, piped through `filter` when one is given.
std::string Curl(PRUint16 port, const std::string& filter, int* status) {
  // With pipefail a failed curl shows in the status even when the filter after it succeeds;
  // otherwise only the filter's status would count.
  std::string cmd = "set -o pipefail; curl -s -S --max-time 20 http://127.0.0.1:" + std::to_string(port) + "/x";
  if (!filter.empty()) cmd += " | " + filter;
  // The whole command sits inside single quotes, so a filter must not contain one. Error text is
  // merged into the output, where a failed comparison will show it.
  return Shell("bash -c '" + cmd + "' 2>&1", status);
}

TEST(PlainLayerTest, ServesHttpToCurl) {
  PlainListener listener;
  ASSERT_NE(listener.fd, nullptr);
  std::string request;
  bool plainConnection = false;
  // The server needs its own thread because Curl blocks this one until the reply is complete. The
  // thread only records what it saw; the checks follow after the join.
  std::thread server([&] {
    PRNetAddr peer{};
    PRFileDesc* conn = PR_Accept(listener.fd, &peer, PR_SecondsToInterval(20));
    if (conn == nullptr) return;
    // A listener never enabled gives plain connections with no handshake.
    sslSocket* ss = ssl_FindSocket(conn);
    // All three conditions matter: the accepted socket has the layer, uses the plain table and has
    // no handshake step armed that the first read would run.
    plainConnection = ss != nullptr && ss->ops == &ssl_default_ops && ss->handshake == nullptr;
    request = ReadRequest(conn, true);
    // Writable at once: no handshake stands in the way.
    PRPollDesc pd{conn, PR_POLL_WRITE, 0};
    PR_Poll(&pd, 1, PR_SecondsToInterval(10));
    std::string body = "plain through the layer\n";
    // The head deliberately lacks its closing blank line. The first vector below supplies it, so
    // curl finds the body only if PR_Write and PR_Writev keep their order.
    std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    PR_Write(conn, head.data(), static_cast<PRInt32>(head.size()));
    PRIOVec iov[2] = {{const_cast<char*>("\r\n"), 2}, {body.data(), static_cast<int>(body.size())}};
    // Two vectors go out in one call: 2 bytes that end the head, then the 24 bytes of body
    // announced in Content-Length.
    PR_Writev(conn, iov, 2, PR_INTERVAL_NO_TIMEOUT);
    PR_Close(conn);
  });
  int status = -1;
  std::string out = Curl(listener.port, "", &status);
  // Join before reading the captured variables, and before any ASSERT could return: destroying a
  // thread that is still joinable ends the process.
  server.join();
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "plain through the layer\n");
  EXPECT_TRUE(plainConnection);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(request.rfind("GET /x HTTP/1.1\r\n", 0), 0u) << request;
}

TEST(PlainLayerTest, TransmitFileArrivesIntact) {
  ks::testing::TempDir dir;
  // 1 << 20 is 1048576, the same number written out in the Content-Length header below; change
  // both together.
  std::vector<uint8_t> content(1 << 20);
  uint32_t x = 12345;
  // A fixed seed gives the same content on each run. The top byte of the state is used because the
  // low bits of such a generator repeat after short periods.
  for (auto& b : content) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  dir.Write("file", content);
  int status = -1;
  // cut keeps the 64 hex digits and drops the file name column. The same pipeline is applied to
  // curl's output, so the two strings compare directly.
  const std::string want = Shell("sha256sum < " + dir.File("file") + " | cut -c1-64", &status);
  ASSERT_EQ(status, 0);

  for (bool closeIt : {false, true}) {
    SCOPED_TRACE(closeIt ? "socket closed by the call" : "socket kept open");
    PlainListener listener;
    ASSERT_NE(listener.fd, nullptr);
    // -2 differs from the -1 of a failed transfer, so a failure message tells whether the thread
    // ever reached the call.
    PRInt32 sent = -2;
    PRInt32 headSize = 0;
    std::thread server([&] {
      PRNetAddr peer{};
      PRFileDesc* conn = PR_Accept(listener.fd, &peer, PR_SecondsToInterval(20));
      if (conn == nullptr) return;
      // The request is consumed before replying, since closing a TCP socket with unread input can
      // reset the connection and cost curl part of the reply.
      ReadRequest(conn);
      PRFileDesc* file = PR_Open(dir.File("file").c_str(), PR_RDONLY, 0);
      // Without a length curl reads to the end: only a closed socket ends it.
      std::string head = closeIt ? "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n"
                                 : "HTTP/1.0 200 OK\r\nContent-Length: 1048576\r\n\r\n";
      headSize = static_cast<PRInt32>(head.size());
      sent = PR_TransmitFile(conn, file, head.data(), static_cast<PRInt32>(head.size()),
                             closeIt ? PR_TRANSMITFILE_CLOSE_SOCKET : PR_TRANSMITFILE_KEEP_OPEN,
                             PR_SecondsToInterval(20));
      PR_Close(file);
      // After a successful transfer with the close flag the call has already closed conn, and a
      // second close would use a dead descriptor. In the other cases the thread still owns it.
      if (!closeIt || sent < 0) PR_Close(conn);
    });
    std::string got = Curl(listener.port, "sha256sum | cut -c1-64", &status);
    server.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, want);
    // The result counts head and file together: 1048576 + 44 = 1048620 with the socket kept open,
    // 1048576 + 38 = 1048614 with it closed.
    EXPECT_EQ(sent, (1 << 20) + headSize);
  }
}

// Parts of a file sent through the SSL layer pass through the layer's own
// send (the layer below sees every byte, in order), never straight from the
// file to the socket beneath it.
TEST(PlainLayerTest, SendFileGoesThroughTheLayer) {
  ks::testing::TempDir dir;
  std::vector<uint8_t> content(300000);
  // The i / 251 term breaks the pattern of i * 7, which alone repeats every 256 bytes and would
  // hide a block sent from an offset wrong by a multiple of 256.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 251);
  dir.Write("file", content);
  const std::string all(content.begin(), content.end());
  struct Case {
    PRInt64 offset, nbytes;  // nbytes 0: to the end
    const char* header;
    const char* trailer;
  };
  // The cases cover the whole file between header and trailer (4 + 300000 + 4 = 300008 bytes), a
  // middle part with both empty, and the last byte alone behind a one-byte header.
  for (const Case& c : {Case{0, 0, "HEAD", "TAIL"}, Case{1000, 200000, "", ""}, Case{299999, 1, "H", ""}}) {
    SCOPED_TRACE(c.offset);
    SocketPair pair;
    Recorder rec;
    // The recorder must be pushed before the import: layers stack, so this order puts it beneath
    // the SSL layer, where it sees what that layer sends down.
    ASSERT_TRUE(PushRecorder(pair.a, &rec));
    ASSERT_EQ(SSL_ImportFD(nullptr, pair.a), pair.a);
    PRFileDesc* file = PR_Open(dir.File("file").c_str(), PR_RDONLY, 0);
    ASSERT_NE(file, nullptr);
    PRSendFileData d{file, c.offset, c.nbytes, c.header, static_cast<PRInt32>(std::strlen(c.header)), c.trailer,
                     static_cast<PRInt32>(std::strlen(c.trailer))};
    // Builds the expected stream independently of the call. A count of 0 becomes npos, so substr
    // runs to the end of the file just as the call should.
    std::string want = c.header + all.substr(static_cast<size_t>(c.offset),
                                             c.nbytes ? static_cast<size_t>(c.nbytes) : std::string::npos) +
                       c.trailer;
    EXPECT_EQ(PR_SendFile(pair.a, &d, PR_TRANSMITFILE_KEEP_OPEN, PR_INTERVAL_NO_TIMEOUT),
              static_cast<PRInt32>(want.size()));
    PR_Close(file);
    // Compared as a plain condition so that a mismatch prints two sizes and not up to 300 KB of
    // binary data twice.
    EXPECT_TRUE(rec.data == want) << rec.data.size() << " bytes of " << want.size();
  }
}

TEST(PlainLayerTest, AcceptReadPlacesThePeerAddressAligned) {
  PlainListener listener;
  ASSERT_NE(listener.fd, nullptr);
  // Each amount rounds up to the same offset: (5 + 3) & ~3 is 8, and 6, 7 and 8 give 8 as well.
  // The first three leave a gap between data and address, the last none.
  for (PRInt32 amount : {5, 6, 7, 8}) {
    SCOPED_TRACE(amount);
    PRFileDesc* client = ConnectLoopback(listener.port);
    ASSERT_NE(client, nullptr);
    // The client sends before the accept, so the read half of PR_AcceptRead has data to find.
    ASSERT_EQ(PR_Write(client, "hello", 5), 5);
    // The client's own local address is what the server sees as its peer, which gives an expected
    // port without fixing one in advance.
    PRNetAddr local{};
    ASSERT_EQ(PR_GetSockName(client, &local), PR_SUCCESS);
    // Room for the largest rounded amount, the address and 8 spare bytes. The alignment of the
    // array makes an aligned offset an aligned address too.
    alignas(8) unsigned char buf[8 + sizeof(PRNetAddr) + 8];
    PRFileDesc* nd = nullptr;
    PRNetAddr* raddr = nullptr;
    PRInt32 n = PR_AcceptRead(listener.fd, &nd, &raddr, buf, amount, PR_SecondsToInterval(10));
    // TCP may deliver fewer bytes than were written, so at least one is required and whatever came
    // must be a prefix of "hello".
    ASSERT_GE(n, 1);
    ASSERT_NE(nd, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), std::string("hello").substr(0, n));
    EXPECT_EQ(reinterpret_cast<unsigned char*>(raddr), buf + ((amount + 3) & ~3));
    EXPECT_EQ(raddr->inet.family, PR_AF_INET);
    EXPECT_EQ(raddr->inet.port, local.inet.port);
    // The accepted socket carries the layer too.
    EXPECT_NE(ssl_FindSocket(nd), nullptr);
    PR_Close(nd);
    PR_Close(client);
  }
}

TEST(PlainLayerTest, AcceptReadWithoutDataClosesTheConnection) {
  PlainListener listener;
  ASSERT_NE(listener.fd, nullptr);
  PRFileDesc* client = ConnectLoopback(listener.port);
  ASSERT_NE(client, nullptr);
  alignas(8) unsigned char buf[16 + sizeof(PRNetAddr) + 8];
  PRFileDesc* nd = nullptr;
  PRNetAddr* raddr = nullptr;
  // The client connects but sends nothing, so the accept half succeeds and the read half runs into
  // the 200 ms limit. The new connection must then not be handed to the caller.
  EXPECT_EQ(PR_AcceptRead(listener.fd, &nd, &raddr, buf, 16, PR_MillisecondsToInterval(200)), -1);
  EXPECT_EQ(PR_GetError(), PR_IO_TIMEOUT_ERROR);
  EXPECT_EQ(nd, nullptr);
  // The server side was closed: the client reads the end of the stream.
  char c;
  // Zero means an orderly close. Had the server side stayed open, this would time out with -1
  // instead.
  EXPECT_EQ(PR_Recv(client, &c, 1, 0, PR_SecondsToInterval(10)), 0);
  PR_Close(client);
}

TEST(PlainLayerTest, TransmitFileFailuresKeepTheSocket) {
  ks::testing::TempDir dir;
  dir.Write("file", std::vector<uint8_t>(300000, 'f'));
  for (bool closeIt : {false, true}) {
    SCOPED_TRACE(closeIt ? "close asked" : "keep open");
    SocketPair pair;
    Recorder rec;
    rec.blockAfter = 0;  // the lower layer takes nothing
    ASSERT_TRUE(PushRecorder(pair.a, &rec));
    ASSERT_EQ(SSL_ImportFD(nullptr, pair.a), pair.a);
    PRFileDesc* file = PR_Open(dir.File("file").c_str(), PR_RDONLY, 0);
    ASSERT_NE(file, nullptr);
    // The recorder refuses the data, so the transfer fails in the middle of sending. Both flags
    // are tried because only one of them asks for a close.
    EXPECT_EQ(PR_TransmitFile(pair.a, file, "H", 1,
                              closeIt ? PR_TRANSMITFILE_CLOSE_SOCKET : PR_TRANSMITFILE_KEEP_OPEN,
                              PR_INTERVAL_NO_TIMEOUT),
              -1);
    // A failed transfer leaves the socket open even when closing was asked.
    EXPECT_NE(ssl_FindSocket(pair.a), nullptr);
    // A file that cannot be mapped fails before anything is sent.
    rec.blockAfter = -1;
    PR_Close(file);
    // A directory can be opened for reading but not mapped, which makes the call fail at the file
    // and not at the socket.
    PRFileDesc* directory = PR_Open(dir.path().c_str(), PR_RDONLY, 0);
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(PR_TransmitFile(pair.a, directory, "H", 1, PR_TRANSMITFILE_CLOSE_SOCKET, PR_INTERVAL_NO_TIMEOUT), -1);
    PR_Close(directory);
    // The recorder is no longer set to refuse data here, so an empty record shows that not even
    // the one-byte header was sent before the mapping failed.
    EXPECT_TRUE(rec.data.empty());
    EXPECT_NE(ssl_FindSocket(pair.a), nullptr);
  }
  // Bytes over 256 KB go in a second window through the layer's send.
  SocketPair pair;
  Recorder rec;
  ASSERT_TRUE(PushRecorder(pair.a, &rec));
  ASSERT_EQ(SSL_ImportFD(nullptr, pair.a), pair.a);
  PRFileDesc* file = PR_Open(dir.File("file").c_str(), PR_RDONLY, 0);
  // 300000 bytes split into 262144 and 37856. With no header the result equals the file size, and
  // the comparison below shows that the seam loses or repeats nothing.
  EXPECT_EQ(PR_TransmitFile(pair.a, file, nullptr, 0, PR_TRANSMITFILE_KEEP_OPEN, PR_INTERVAL_NO_TIMEOUT), 300000);
  PR_Close(file);
  EXPECT_EQ(rec.data, std::string(300000, 'f'));
}

TEST(PlainLayerTest, ImportedSocketMovesBytesInTheClear) {
  SocketPair pair;
  // Only pair.a gets the layer. pair.b stays a bare socket, so what it reads is what really went
  // over the wire.
  ASSERT_EQ(SSL_ImportFD(nullptr, pair.a), pair.a);
  sslSocket* ss = ssl_FindSocket(pair.a);
  ASSERT_NE(ss, nullptr);
  // The security option is on by default, but nothing switched it on here.
  EXPECT_EQ(ss->useSecurity, 1u);
  EXPECT_EQ(ss->ops, &ssl_default_ops);
  EXPECT_EQ(PR_Write(pair.a, "clear", 5), 5);
  char buf[16];
  EXPECT_EQ(PR_Read(pair.b, buf, sizeof buf), 5);
  EXPECT_EQ(std::memcmp(buf, "clear", 5), 0);
  EXPECT_EQ(PR_Send(pair.b, "back", 4, 0, PR_INTERVAL_NO_TIMEOUT), 4);
  EXPECT_EQ(PR_Recv(pair.a, buf, sizeof buf, 0, PR_SecondsToInterval(5)), 4);
  // File-only calls have no meaning on the layer.
  EXPECT_EQ(PR_Available(pair.a), -1);
  EXPECT_EQ(PR_GetError(), PR_NOT_IMPLEMENTED_ERROR);
  EXPECT_EQ(PR_Seek(pair.a, 0, PR_SEEK_SET), -1);
  EXPECT_EQ(PR_GetError(), PR_NOT_IMPLEMENTED_ERROR);
}

TEST(OptionsTest, SetAndRefuse) {
  SocketPair pair;
  ASSERT_EQ(SSL_ImportFD(nullptr, pair.a), pair.a);
  sslSocket* ss = ssl_FindSocket(pair.a);
  // Each step depends on the state left by those before it. One handshake role is refused while
  // the other is on, but switching a role off is accepted at that time, and afterwards the other
  // can be chosen.
  struct Step {
    int option;
    PRBool value;
    int result;
    int error;
  };
  // Steps applied in order to one socket.
  const Step steps[] = {
      {SSL_OPT_HANDSHAKE_AS_SERVER, 1, 0, 0},
      {SSL_OPT_HANDSHAKE_AS_CLIENT, 1, -1, SECERR_INVALID_ARGS},
      {SSL_OPT_HANDSHAKE_AS_CLIENT, 0, 0, 0},
      {SSL_OPT_HANDSHAKE_AS_SERVER, 0, 0, 0},
      {SSL_OPT_HANDSHAKE_AS_CLIENT, 1, 0, 0},
      {SSL_OPT_HANDSHAKE_AS_SERVER, 1, -1, SECERR_INVALID_ARGS},
      {4, 1, -1, SECERR_INVALID_ARGS},
      {0, 1, -1, SECERR_INVALID_ARGS},
      {11, 1, -1, SECERR_INVALID_ARGS},
      {-3, 1, -1, SECERR_INVALID_ARGS},
      {SSL_OPT_REQUEST_CERTIFICATE, 1, 0, 0},
      {SSL_OPT_REQUIRE_CERTIFICATE, 1, 0, 0},
      {SSL_OPT_NO_CACHE, 1, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "option " << s.option << " = " << s.value);
    // Clears the error first, so that one left by an earlier refused step cannot satisfy the check
    // below.
    PR_SetError(0, 0);
    EXPECT_EQ(SSL_Enable(pair.a, s.option, s.value), s.result);
    if (s.result < 0) {
      EXPECT_EQ(PR_GetError(), s.error);
    }
  }
  // The last accepted role stands: the refused attempt to become server changed neither flag.
  EXPECT_EQ(ss->handshakeAsClient, 1u);
  EXPECT_EQ(ss->handshakeAsServer, 0u);
  EXPECT_EQ(ss->requestCertificate, 1u);
  EXPECT_EQ(ss->requireCertificate, 1u);
  EXPECT_EQ(ss->noCache, 1u);

  // A descriptor without the layer.
  EXPECT_EQ(SSL_Enable(pair.b, SSL_OPT_SECURITY, 1), -1);
  EXPECT_EQ(PR_GetError(), PR_BAD_DESCRIPTOR_ERROR);
  EXPECT_EQ(SSL_SetSockPeerID(pair.b, "x"), -1);
  EXPECT_EQ(SSL_ImportFD(pair.b, pair.a), nullptr);  // a model without the layer
}

// Two options select one of four method tables. The steps walk through plain, secure, plain,
// SOCKS, secure SOCKS and secure again, so each change is seen to keep the other option in force.
TEST(OptionsTest, SecurityAndSocksPickTheTable) {
  SocketPair pair;
  ASSERT_EQ(SSL_ImportFD(nullptr, pair.a), pair.a);
  sslSocket* ss = ssl_FindSocket(pair.a);
  ASSERT_EQ(SSL_Enable(pair.a, SSL_OPT_SECURITY, 1), 0);
  EXPECT_EQ(ss->ops, &ssl_secure_ops);
  ASSERT_NE(ss->sec, nullptr);
  ASSERT_NE(ss->gather, nullptr);
  EXPECT_GE(ss->sec->writeBuf.capacity, 4096u);
  EXPECT_EQ(ss->sec->blockSize, 1);
  // Switching off keeps the security information.
  ASSERT_EQ(SSL_Enable(pair.a, SSL_OPT_SECURITY, 0), 0);
  EXPECT_EQ(ss->ops, &ssl_default_ops);
  EXPECT_NE(ss->sec, nullptr);
  // SOCKS makes its state and picks the SOCKS tables.
  ASSERT_EQ(SSL_Enable(pair.a, SSL_OPT_SOCKS, 1), 0);
  EXPECT_EQ(ss->useSocks, 1u);
  EXPECT_NE(ss->socks, nullptr);
  EXPECT_EQ(ss->ops, &ssl_socks_ops);
  ASSERT_EQ(SSL_Enable(pair.a, SSL_OPT_SECURITY, 1), 0);
  EXPECT_EQ(ss->ops, &ssl_secure_socks_ops);
  ASSERT_EQ(SSL_Enable(pair.a, SSL_OPT_SOCKS, 0), 0);
  EXPECT_EQ(ss->ops, &ssl_secure_ops);
}

TEST(OptionsTest, ProtocolSwitchesDiscardTheCipherList) {
  SocketPair pair;
  ASSERT_EQ(SSL_ImportFD(nullptr, pair.a), pair.a);
  sslSocket* ss = ssl_FindSocket(pair.a);
  static const unsigned char kind[3] = {1, 0, 0x80};
  for (int option : {SSL_OPT_ENABLE_SSL2, SSL_OPT_ENABLE_SSL3}) {
    // Both values must discard the list, not just switching off. Ending on 1 leaves each protocol
    // enabled, which the checks after the loops rely on.
    for (PRBool value : {0, 1}) {
      // A new list is planted each round because the previous SSL_Enable set the pointer to null.
      // preferredCipher points at the static array and not into this allocation.
      ss->cipherSpecs = static_cast<unsigned char*>(PORT_Alloc(3));
      std::memcpy(ss->cipherSpecs, kind, 3);
      ss->sizeCipherSpecs = 3;
      ss->preferredCipher = kind;
      ASSERT_EQ(SSL_Enable(pair.a, option, value), 0);
      EXPECT_EQ(ss->cipherSpecs, nullptr);
      EXPECT_EQ(ss->sizeCipherSpecs, 0u);
      EXPECT_EQ(ss->preferredCipher, nullptr);
    }
  }
  EXPECT_EQ(ss->enableSSL2, 1u);
  EXPECT_EQ(ss->enableSSL3, 1u);
  // Other options leave the list alone.
  ss->cipherSpecs = static_cast<unsigned char*>(PORT_Alloc(3));
  ss->sizeCipherSpecs = 3;
  ASSERT_EQ(SSL_Enable(pair.a, SSL_OPT_NO_CACHE, 1), 0);
  EXPECT_NE(ss->cipherSpecs, nullptr);
}

TEST(OptionsTest, DefaultsReachNewSockets) {
  // The defaults are shared by the whole process, so they are saved here to keep this test's
  // changes from later sockets.
  const sslOptions saved = ssl_defaults;
  EXPECT_EQ(SSL_EnableDefault(4, 1), -1);
  EXPECT_EQ(PR_GetError(), SECERR_INVALID_ARGS);
  ASSERT_EQ(SSL_EnableDefault(SSL_OPT_HANDSHAKE_AS_SERVER, 1), 0);
  EXPECT_EQ(SSL_EnableDefault(SSL_OPT_HANDSHAKE_AS_CLIENT, 1), -1);
  EXPECT_EQ(PR_GetError(), SECERR_INVALID_ARGS);
  ASSERT_EQ(SSL_EnableDefault(SSL_OPT_ENABLE_SSL2, 0), 0);
  SocketPair pair;
  ASSERT_EQ(SSL_ImportFD(nullptr, pair.a), pair.a);
  sslSocket* ss = ssl_FindSocket(pair.a);
  // Restored as soon as the import is done. The checks below read the socket's own options and so
  // still see the changed values.
  ssl_defaults = saved;
  EXPECT_EQ(ss->handshakeAsServer, 1u);
  EXPECT_EQ(ss->handshakeAsClient, 0u);
  EXPECT_EQ(ss->enableSSL2, 0u);
  EXPECT_EQ(ss->timeout, PR_INTERVAL_NO_TIMEOUT);
  EXPECT_EQ(ss->authCertificate, SSL_AuthCertificate);
}

TEST(OptionsTest, PlainModelImportCopiesOptionsAndPeerId) {
  SocketPair model, pair;
  ASSERT_EQ(SSL_ImportFD(nullptr, model.a), model.a);
  ASSERT_EQ(SSL_Enable(model.a, SSL_OPT_ENABLE_SSL3, 0), 0);
  ASSERT_EQ(SSL_Enable(model.a, SSL_OPT_REQUIRE_CERTIFICATE, 0), 0);
  ASSERT_EQ(SSL_SetSockPeerID(model.a, "first"), 0);
  // Setting the ID twice shows that the later value replaces the earlier one, and it is the later
  // one that the import must pass on.
  ASSERT_EQ(SSL_SetSockPeerID(model.a, "peer-1"), 0);
  ASSERT_EQ(SSL_ImportFD(model.a, pair.a), pair.a);
  sslSocket* ms = ssl_FindSocket(model.a);
  sslSocket* ss = ssl_FindSocket(pair.a);
  ASSERT_NE(ss, ms);
  EXPECT_EQ(ss->enableSSL3, 0u);
  EXPECT_EQ(ss->requireCertificate, 0u);
  ASSERT_NE(ss->peerID, nullptr);
  EXPECT_STREQ(ss->peerID, "peer-1");
  // Equal text at different addresses: each socket has its own string, so neither depends on the
  // other's lifetime.
  EXPECT_NE(ss->peerID, ms->peerID);
  EXPECT_EQ(ss->ops, &ssl_default_ops);
}

TEST(AcceptTest, SecureListenerArmsTheFirstStep) {
  for (bool asClient : {false, true}) {
    SCOPED_TRACE(asClient ? "handshake as client" : "server handshake");
    PRUint16 port = 0;
    PRFileDesc* listener = ListenLoopback(&port);
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(SSL_ImportFD(nullptr, listener), listener);
    ASSERT_EQ(SSL_Enable(listener, SSL_OPT_SECURITY, 1), 0);
    // Set on the listener, not on the connection: the accepted socket takes over the role, and
    // that decides which first step the accept arms.
    ASSERT_EQ(SSL_Enable(listener, SSL_OPT_HANDSHAKE_AS_CLIENT, asClient), 0);
    PRFileDesc* client = ConnectLoopback(port);
    ASSERT_NE(client, nullptr);
    PRFileDesc* conn = PR_Accept(listener, nullptr, PR_SecondsToInterval(10));
    ASSERT_NE(conn, nullptr);
    sslSocket* ss = ssl_FindSocket(conn);
    ASSERT_NE(ss, nullptr);
    EXPECT_EQ(ss->handshake, asClient ? ssl_BeginClientHandshake : ssl_BeginServerHandshake);
    EXPECT_EQ(ss->ops, &ssl_secure_ops);
    EXPECT_NE(ss->sec, nullptr);
    // The step runs on the first read; with no cipher allowed by policy
    // and no server certificate it reports that SSL cannot be offered.
    char buf[4];
    // The client has sent nothing, so this error comes from the handshake step itself and not from
    // anything read off the wire.
    EXPECT_EQ(PR_Read(conn, buf, sizeof buf), -1);
    EXPECT_EQ(PR_GetError(), SSL_ERROR_SSL_DISABLED);
    PR_Close(conn);
    PR_Close(client);
    PR_Close(listener);
  }
}

TEST(PollTest, HandshakeAndPendingDataDecide) {
  SocketPair pair;
  ASSERT_EQ(SSL_ImportFD(nullptr, pair.a), pair.a);
  ASSERT_EQ(SSL_Enable(pair.a, SSL_OPT_SECURITY, 1), 0);
  sslSocket* ss = ssl_FindSocket(pair.a);
  // The layer's poll method is called directly here. It returns the flags to wait for on the layer
  // below, while out receives what is ready already.
  const PRIOMethods* m = pair.a->methods;
  // Starts at -1 so that the 0 checked below proves the method wrote it.
  PRInt16 out = -1;

  // Waiting for the peer: write interest becomes read interest.
  ss->handshake = ssl_BeginClientHandshake;
  EXPECT_EQ(m->poll(pair.a, PR_POLL_WRITE, &out), PR_POLL_READ);
  EXPECT_EQ(out, 0);
  // Only write interest is translated; the exception flag passes through as it is.
  EXPECT_EQ(m->poll(pair.a, PR_POLL_WRITE | PR_POLL_EXCEPT, &out), PR_POLL_READ | PR_POLL_EXCEPT);
  // Through the runtime's poll: writable at once, yet not reported until
  // the peer has said something; then as the caller's own interest.
  PRPollDesc wpd{pair.a, PR_POLL_WRITE, 0};
  EXPECT_EQ(PR_Poll(&wpd, 1, PR_MillisecondsToInterval(100)), 0);
  ASSERT_EQ(PR_Write(pair.b, "!", 1), 1);
  // The peer's byte makes the socket readable, which the layer was really waiting for, and the
  // caller gets it back as the write interest it asked about.
  EXPECT_EQ(PR_Poll(&wpd, 1, PR_SecondsToInterval(10)), 1);
  EXPECT_EQ(wpd.out_flags, PR_POLL_WRITE);
  // Drain the byte beneath the layer, where no handshake runs.
  char bang;
  // A read through the layer would run the armed step. The byte must go, or the final poll of this
  // test would find the socket readable.
  ASSERT_EQ(ss->fd->lower->methods->read(ss->fd->lower, &bang, 1), 1);
  // A step armed by connect must write first: interest unchanged.
  ss->handshake = nullptr;
  // Here the client has to speak first. Turning write into read interest would leave both sides
  // waiting for each other.
  ss->securityHandshake = ssl_BeginClientHandshake;
  EXPECT_EQ(m->poll(pair.a, PR_POLL_WRITE, &out), PR_POLL_WRITE);
  ss->securityHandshake = nullptr;

  // Decrypted bytes waiting: ready for read at once, without the wire.
  ASSERT_GE(ss->gather->buf.capacity, 5u);
  // Stands in for a decrypted record: the bytes go straight into the gather buffer, and a
  // writeOffset of 5 makes SSL_DataPending report 5.
  std::memcpy(ss->gather->buf.data, "ready", 5);
  ss->gather->writeOffset = 5;
  ss->connected = 1;
  EXPECT_EQ(SSL_DataPending(pair.a), 5);
  EXPECT_EQ(m->poll(pair.a, PR_POLL_READ, &out), PR_POLL_READ);
  EXPECT_EQ(out, PR_POLL_READ);
  PRPollDesc pd{pair.a, PR_POLL_READ, 0};
  // With no wait allowed and nothing on the wire, a result of 1 can come only from the buffered
  // bytes.
  EXPECT_EQ(PR_Poll(&pd, 1, PR_INTERVAL_NO_WAIT), 1);
  EXPECT_EQ(pd.out_flags, PR_POLL_READ);
  char buf[8];
  EXPECT_EQ(PR_Read(pair.a, buf, 3), 3);
  EXPECT_EQ(PR_Read(pair.a, buf + 3, 8), 2);
  EXPECT_EQ(std::memcmp(buf, "ready", 5), 0);
  EXPECT_EQ(SSL_DataPending(pair.a), 0);
  // The buffer is drained and the peer's byte was removed earlier, so nothing is ready any more.
  EXPECT_EQ(PR_Poll(&pd, 1, PR_INTERVAL_NO_WAIT), 0);
}

}  // namespace
}  // namespace ks::ssltest
