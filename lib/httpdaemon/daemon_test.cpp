// Unit tests of the daemon's parts: the head scanner of the fast path, the
// keep-alive list, the listen-domain table and the thread settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/httpdaemon/daemon.h"
#include "lib/httpdaemon/multihome.h"
#include "lib/httpdaemon/processor.h"
#include "lib/httpdaemon/request.h"
#include "lib/httpdaemon/session.h"
#include "lib/safs/auth.h"
#include "platform/servercore/acl.h"
#include "platform/runtime/runtime.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/func.h"

namespace {

struct ScanCase {
  const char* name;
  std::string head;
  int fit;  // ScanHeader's answer
};

TEST(HttpHeader, WhatTheFastPathTakesAndWhatGoesToTheCore) {
  const std::string big(600, 'a');
  const ScanCase cases[] = {
      {"plain 1.0", "GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n", 1},
      {"1.0 without host", "GET /index.html HTTP/1.0\r\n\r\n", 1},
      {"1.1 with host", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 1},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"POST", "POST / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"lower-case get", "get / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"no protocol", "GET /\r\n\r\n", 0},
      {"protocol on the next line", "GET /x\r\nHTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 0},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 0},
      {"junk after the protocol", "GET / HTTP/1.1 x\r\nHost: x\r\n\r\n", 0},
      // Read in place: a head of any size the core takes.
      {"600-byte head", "GET /" + big + " HTTP/1.0\r\n\r\n", 1},
      {"leading empty lines", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 1},
      {"absolute form", "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 0},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"too many empty lines", std::string(20, '\n') + "GET / HTTP/1.0\r\n\r\n", 0},
      {"incomplete head", "GET / HTTP/1.1\r\nHost: x\r\n", 0},
      {"bare carriage return", "GET / HTTP/1.1\r\nHost: x\rY\r\n\r\n", 0},
      {"folded line", "GET / HTTP/1.1\r\nHost: x\r\n continued\r\n\r\n", 0},
      {"name without value", "GET / HTTP/1.1\r\nHost: x\r\nAccept:\r\n\r\n", 1},  // the core takes it
      {"line without colon", "GET / HTTP/1.1\r\nHost: x\r\nnonsense\r\n\r\n", 0},
      {"1.1 without host", "GET / HTTP/1.1\r\n\r\n", 0},
      {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 0},
      {"a body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 0},
      {"chunked", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
      {"NUL byte", std::string("GET / HTTP/1.1\r\nHost: x\0\r\n\r\n", 27), 0},
  };
  for (const ScanCase& c : cases) {
    HttpHeader h;
    EXPECT_EQ(h.ScanHeader(c.head.data(), static_cast<int>(c.head.size())), c.fit) << c.name;
  }
}

TEST(HttpHeader, FieldsOfAHead) {
  std::string head =
      "GET /a/b.html HTTP/1.1\r\nhOST: example.com\r\nUser-Agent: curl/8\r\nReferer:  http://r/  \r\n"
      "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\nAuthorization: Basic eDp5\r\nRange: bytes=0-1\r\n"
      "X-Other: 1\r\n\r\n";
  HttpHeader h;
  ASSERT_EQ(h.ScanHeader(head.data(), static_cast<int>(head.size())), 1);
  EXPECT_EQ(h.uri, "/a/b.html");
  EXPECT_EQ(h.protocol, "HTTP/1.1");
  EXPECT_EQ(h.version, 101);
  EXPECT_EQ(h.head.request_line.size(), 22u);
  EXPECT_EQ(h.head.request_line.data(), head.data());  // read where it lies
  EXPECT_EQ(h.host, "example.com");
  EXPECT_EQ(h.user_agent, "curl/8");
  EXPECT_EQ(h.referer, "http://r/");
  EXPECT_EQ(h.if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(h.authorization, "Basic eDp5");
  EXPECT_EQ(h.head_length, static_cast<int>(head.size()));
  EXPECT_EQ(h.range, 1);
  EXPECT_EQ(h.keep_alive, 1);
  EXPECT_EQ(h.more_data, 0);
}

TEST(HttpHeader, KeepAliveAndMoreData) {
  struct {
    const char* head;
    int keep;
    int more;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", 0, 0},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 1, 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1, 0},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 0, 0},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: TE, close\r\n\r\n", 0, 0},
      // A second request in the same read: the more-data flag.
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 1, 1},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nabc", 1, 0},
      {"GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n", 0, 0},
  };
  for (const auto& c : cases) {
    HttpHeader h;
    ASSERT_EQ(h.ScanHeader(c.head, static_cast<int>(std::strlen(c.head))), 1) << c.head;
    EXPECT_EQ(h.keep_alive, c.keep) << c.head;
    EXPECT_EQ(h.more_data, c.more) << c.head;
  }
}

TEST(KeepAliveList, TheOldestWaitingConnectionIsShutDownWhenTheListFills) {
  constexpr int kItems = 4;
  PRFileDesc* pairs[kItems][2];
  KeepAliveList::keepAliveItem items[kItems];
  KeepAliveList list(3);
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(PR_NewTCPSocketPair(pairs[i]), PR_SUCCESS);
    items[i].socket = pairs[i][0];
  }
  keepAliveInfo info{};
  list.AddKeepAliveItem(&items[0]);
  list.AddKeepAliveItem(&items[1]);
  ASSERT_EQ(list.GetKeepAliveInfo(&info), 1);
  EXPECT_EQ(info.count, 2);
  EXPECT_EQ(info.flushes, 0);
  // The third makes the count reach the maximum: the oldest goes.
  list.AddKeepAliveItem(&items[2]);
  list.GetKeepAliveInfo(&info);
  EXPECT_EQ(info.count, 2);
  EXPECT_EQ(info.maximum, 3);
  EXPECT_EQ(info.flushes, 1);
  EXPECT_EQ(items[0].state, -1);
  EXPECT_EQ(items[1].state, 1);
  // The flushed connection is shut down, not closed: its peer sees the end
  // and its descriptor is still the waiting thread's to close.
  char c;
  EXPECT_EQ(PR_Recv(pairs[0][1], &c, 1, 0, PR_SecondsToInterval(5)), 0);
  EXPECT_EQ(PR_Recv(pairs[0][0], &c, 1, 0, PR_SecondsToInterval(5)), 0);

  // A hit counts when the next request came; a time-out does not.
  list.DelKeepAliveItem(&items[1], 1);
  list.DelKeepAliveItem(&items[2], 0);
  list.DelKeepAliveItem(&items[0], 0);  // already flushed: nothing changes
  list.GetKeepAliveInfo(&info);
  EXPECT_EQ(info.count, 0);
  EXPECT_EQ(info.hits, 1);
  EXPECT_EQ(list.GetKeepAliveInfo(nullptr), 0);

  KeepAliveList one(1);
  one.AddKeepAliveItem(&items[3]);
  EXPECT_EQ(items[3].state, -1);
  for (auto& p : pairs) {
    PR_Close(p[0]);
    PR_Close(p[1]);
  }
}

// A connection whose next request has come is not the one a full list
// closes: the oldest without one goes, and none while each has one.
TEST(KeepAliveList, AFullListClosesNoConnectionWithARequestWaiting) {
  struct Case {
    const char* what;
    std::vector<bool> sent;  // whether each item's client has sent its next request, oldest first
    int flushed;             // the item the third addition flushes, or -1
  };
  const Case cases[] = {
      {"none sent: the oldest goes", {false, false, false}, 0},
      {"the oldest sent: the next goes", {true, false, false}, 1},
      {"the two oldest sent: the newest goes", {true, true, false}, 2},
      // Their requests are taken at once: the list holds one more meanwhile.
      {"every one sent: none goes", {true, true, true}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeepAliveList list(3);
    PRFileDesc* pairs[3][2];
    KeepAliveList::keepAliveItem items[3];
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(PR_NewTCPSocketPair(pairs[i]), PR_SUCCESS);
      items[i].socket = pairs[i][0];
      if (c.sent[static_cast<size_t>(i)]) {
        ASSERT_EQ(PR_Send(pairs[i][1], "G", 1, 0, PR_SecondsToInterval(5)), 1);
      }
    }
    for (auto& item : items) list.AddKeepAliveItem(&item);
    keepAliveInfo info{};
    list.GetKeepAliveInfo(&info);
    EXPECT_EQ(info.flushes, c.flushed >= 0 ? 1 : 0);
    EXPECT_EQ(info.count, c.flushed >= 0 ? 2 : 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(items[i].state, i == c.flushed ? -1 : 1) << "item " << i;
    for (auto& item : items) list.DelKeepAliveItem(&item, 0);
    for (auto& p : pairs) {
      PR_Close(p[0]);
      PR_Close(p[1]);
    }
  }
}

httpd_objset* ObjectSet(std::initializer_list<std::initializer_list<const char*>> nametrans) {
  httpd_objset* os = objset_create();
  pblock* name = pblock_create(1);
  pblock_nvinsert("name", "default", name);
  httpd_object* obj = objset_new_object(name, os);
  for (const auto& kv : nametrans) {
    pblock* pb = pblock_create(4);
    for (auto it = kv.begin(); it != kv.end(); it += 2) pblock_nvinsert(it[0], it[1], pb);
    object_add_directive(STAGE_NAMETRANS, pb, nullptr, obj);
  }
  return os;
}

TEST(Multihome, DomainsFromDocumentRootDirectives) {
  _conf_setdefaults();
  conf_globals.port = 8080;
  conf_globals.security = 1;
  conf_globals.ssl3 = 1;
  conf_globals.default_objname = const_cast<char*>("default");
  httpd_objset* os = ObjectSet({
      {"fn", "document-root", "address", "10.0.0.5", "docroot", "/srv/a", "port", "8443"},
      {"fn", "document-root", "docroot", "/srv/noaddress"},
      {"fn", "other", "address", "10.0.0.9"},
      {"fn", "document-root", "address", "10.0.0.6", "secure", "0", "ssl2", "1"},
  });
  conf_globals.objset = os;
  ASSERT_EQ(MultihomeInit(), 1);
  ASSERT_EQ(GetCountMultihomeDomains(), 2);
  MultihomeDomain* d = GetMultihomeDomains();
  EXPECT_STREQ(d[0].address, "10.0.0.5");
  EXPECT_STREQ(d[0].docroot, "/srv/a");
  EXPECT_EQ(d[0].port, 8443);
  EXPECT_EQ(d[0].secure, 1);  // absent: the configured switch
  EXPECT_EQ(d[0].ssl3, 1);
  EXPECT_EQ(d[0].ssl2, 0);
  EXPECT_EQ(ntohs(d[0].sa.sin_port), 8443);
  EXPECT_EQ(d[0].sa.sin_addr.s_addr, inet_addr("10.0.0.5"));
  EXPECT_NE(d[0].accept_lock, nullptr);
  EXPECT_EQ(d[0].socket, nullptr);
  EXPECT_EQ(d[1].port, 8080);
  EXPECT_EQ(d[1].secure, 0);
  EXPECT_EQ(d[1].ssl2, 1);
  EXPECT_STREQ(conf_findGlobal("VirtualServers"), "on");

  // The table doubles when it is full.
  EXPECT_EQ(ks::httpdaemon::MultihomeCapacity(), 16);
  for (int i = 2; i < 17; ++i) ASSERT_EQ(AddMultihomeDomain(nullptr, nullptr, 9000 + i, 0, 0, 1, 0), 1);
  EXPECT_EQ(GetCountMultihomeDomains(), 17);
  EXPECT_EQ(ks::httpdaemon::MultihomeCapacity(), 32);
  EXPECT_EQ(GetMultihomeDomains()[16].sa.sin_addr.s_addr, 0u);

  // Without a default object there is no table.
  conf_globals.default_objname = const_cast<char*>("nosuch");
  EXPECT_EQ(MultihomeInit(), 0);
  conf_globals.default_objname = nullptr;
  conf_globals.objset = nullptr;
  objset_free(os);
  MultihomeCleanup();
  EXPECT_EQ(GetCountMultihomeDomains(), 0);
}

// The accept mode follows the settings and the probe's answer, whichever
// answer the probe gives on the machine the tests run on.
TEST(DaemonProcessor, AcceptsAreSerialisedUnlessConcurrentOnesAreAskedForAndPossible) {
  struct Case {
    int configured;  // the settings' mode; -1 names none
    int probe;       // 0: threads can accept at once
    int mode;
  } cases[] = {
      {-1, 0, 1},  // possible, but poll wakes every waiter: one at a time
      {-1, 1, 1},
      {0, 0, 0},
      {0, 1, 1},  // asked for, but not possible here
      {1, 0, 1},
      {1, 1, 1},
      {2, 0, 2},
      {2, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_daemon_accept_mode(c.configured, c.probe), c.mode) << c.configured << " " << c.probe;
  }
  const int probe = _daemon_solaris_single_accept();
  EXPECT_TRUE(probe == 0 || probe == 1) << probe;
}

TEST(DaemonProcessor, WaitingThreadsAreSharedOutWithinTheLimit) {
  EXPECT_EQ(DaemonProcessor::MinThreadsPerSocket(48, 1, 20), 20u);
  EXPECT_EQ(DaemonProcessor::MinThreadsPerSocket(48, 2, 60), 30u);
  EXPECT_EQ(DaemonProcessor::MinThreadsPerSocket(48, 3, 1), 1u);
  EXPECT_EQ(DaemonProcessor::MinThreadsPerSocket(48, 1, 512), 48u);
}

TEST(DaemonProcessor, AnIoProcessorIsTakenOutOfTheDefaultMask) {
  DaemonProcessor::SetAffinity(0xf, 0, 2);
  EXPECT_EQ(DaemonProcessor::mAffinityProcessorIo, 4u);
  EXPECT_EQ(DaemonProcessor::mAffinityDefault, 11u);
  EXPECT_EQ(DaemonProcessor::cConcurrency, 3);
  DaemonProcessor::SetAffinity(0x1, 0, 0);  // one processor: no I/O processor
  EXPECT_EQ(DaemonProcessor::mAffinityProcessorIo, 0u);
  EXPECT_EQ(DaemonProcessor::mAffinityDefault, 1u);
  DaemonProcessor::SetAffinity(0xff, 0, -1);
  EXPECT_EQ(DaemonProcessor::mAffinityProcessorIo, 0u);
  EXPECT_EQ(DaemonProcessor::cConcurrency, 8);
  DaemonProcessor::SetAffinity(0xff, 0x30, 1);  // an explicit mask wins
  EXPECT_EQ(DaemonProcessor::mAffinityProcessorIo, 0x30u);
  EXPECT_EQ(DaemonProcessor::mAffinityDefault, 0xcfu);
}

TEST(DaemonProcessor, ThreadSettings) {
  EXPECT_EQ(DaemonProcessor::CountBits(0), 0);
  EXPECT_EQ(DaemonProcessor::CountBits(0xb), 3);
  EXPECT_EQ(DaemonProcessor::CountBits(0xffffffffu), 32);
  _conf_setdefaults();
  DaemonProcessor::ReadThreadSettings();
  EXPECT_EQ(DaemonProcessor::cMaxThreads.load(), 512u);
  EXPECT_EQ(DaemonProcessor::cMaxThreadsPerSocket, 512u);
  EXPECT_EQ(DaemonProcessor::cMinThreadsPerSocket, 48u);
  conf_setGlobal("RqThrottle", "20");
  conf_setGlobal("SndBufSize", "65536");
  DaemonProcessor::ReadThreadSettings();
  EXPECT_EQ(DaemonProcessor::cMaxThreads.load(), 20u);
  EXPECT_EQ(DaemonProcessor::cMaxThreadsPerSocket, 20u);
  EXPECT_EQ(DaemonProcessor::nSocketSndBufSize, 65536);
  _conf_setdefaults();
}

TEST(Daemon, AccessorsBeforeTheProcessorExists) {
  int count = 7;
  listenSocketInfo* info = reinterpret_cast<listenSocketInfo*>(&count);
  EXPECT_EQ(GetListenSocketInfo(&count, &info), 0);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(info, reinterpret_cast<listenSocketInfo*>(&count));
  char buf[16];
  const unsigned char a[4] = {192, 0, 2, 200};
  EXPECT_STREQ(_inet_ntoa(a, buf), "192.0.2.200");
}

TEST(Daemon, AddressTextOfEveryOctet) {
  for (int v = 0; v < 256; ++v) {
    const unsigned char a[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(255 - v), 0,
                                static_cast<unsigned char>(v % 100)};
    char buf[16];
    char want[32];
    std::snprintf(want, sizeof want, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    EXPECT_STREQ(_inet_ntoa(a, buf), want);
  }
}

}  // namespace

namespace {

// A layer that counts the bytes written through it: the ones the process
// itself hands to send, write and writev, and the calls of its file slot.
// One that must see every byte (as the secure layer must) emulates sending
// a file through its send slot; any other hands the file on to the socket
// beneath it, whose kernel copies it without the process reading it.
struct Written {
  std::atomic<long long> bytes{0};
  std::atomic<int> sendfile_calls{0};
};

PRInt32 CountedSend(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime timeout) {
  PRInt32 n = fd->lower->methods->send(fd->lower, buf, amount, flags, timeout);
  if (n > 0) reinterpret_cast<Written*>(fd->secret)->bytes += n;
  return n;
}
PRInt32 CountedWrite(PRFileDesc* fd, const void* buf, PRInt32 amount) {
  return CountedSend(fd, buf, amount, 0, PR_INTERVAL_NO_TIMEOUT);
}
PRInt32 CountedWritev(PRFileDesc* fd, const PRIOVec* iov, PRInt32 n, PRIntervalTime timeout) {
  PRInt32 r = fd->lower->methods->writev(fd->lower, iov, n, timeout);
  if (r > 0) reinterpret_cast<Written*>(fd->secret)->bytes += r;
  return r;
}
PRInt32 CountedSendfile(PRFileDesc* fd, PRSendFileData* sfd, PRTransmitFileFlags flags, PRIntervalTime timeout) {
  ++reinterpret_cast<Written*>(fd->secret)->sendfile_calls;
  return fd->lower->methods->sendfile(fd->lower, sfd, flags, timeout);
}

enum class FileBytes { kSeenByTheLayer, kHandedOn };

void PushCounting(PRFileDesc* fd, Written* written, FileBytes files = FileBytes::kSeenByTheLayer) {
  static PRIOMethods seeing = [] {
    PRIOMethods m = *PR_GetDefaultIOMethods();
    m.send = CountedSend;
    m.write = CountedWrite;
    m.writev = CountedWritev;
    m.sendfile = PR_EmulateSendFile;
    return m;
  }();
  static PRIOMethods handing_on = [] {
    PRIOMethods m = seeing;
    m.sendfile = CountedSendfile;
    return m;
  }();
  static PRDescIdentity id = PR_GetUniqueIdentity("test-counting");
  PRFileDesc* layer = PR_CreateIOLayerStub(id, files == FileBytes::kSeenByTheLayer ? &seeing : &handing_on);
  ASSERT_NE(layer, nullptr);
  layer->secret = reinterpret_cast<PRFilePrivate*>(written);
  ASSERT_EQ(PR_PushIOLayer(fd, PR_TOP_IO_LAYER, layer), PR_SUCCESS);
}

// Every byte the fast path sends goes through the connection's descriptor
// stack: a layer pushed on it that must see every byte (as a secure layer
// must) sees the whole answer, whether it goes out at once, in parts to a
// slow reader, or comes from the file.
TEST(FastPathSend, ALayerOnTheConnectionSeesEveryByte) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  char file[] = "/tmp/ks-fastpath-XXXXXX";
  int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  const std::string on_disk(100000, 'f');
  ASSERT_EQ(::write(fd, on_disk.data(), on_disk.size()), static_cast<ssize_t>(on_disk.size()));
  ::close(fd);
  struct Case {
    const char* name;
    size_t body;
    bool mapped;
  } cases[] = {
      {"small, held in memory", 985, true},
      {"larger than the socket takes at once", 8 << 20, true},
      {"read from the file", on_disk.size(), false},
  };
  for (const Case& c : cases) {
    PRFileDesc* pair[2];
    ASSERT_EQ(PR_NewTCPSocketPair(pair), PR_SUCCESS);
    Written written;
    PushCounting(pair[0], &written);
    std::string body = c.mapped ? std::string(c.body, 'b') : on_disk;
    std::string h = head + std::to_string(c.body) + "\r\n\r\n";
    accel_content_t content{};
    content.length = static_cast<long long>(c.body);
    content.mapped = c.mapped ? body.data() : nullptr;
    accel_file_cache_entry_t entry{};
    entry.acllist = ACCEL_NO_ACL;
    entry.finfo.head_keepalive = h.data();
    entry.finfo.head_keepalive_len = static_cast<int>(h.size());
    entry.finfo.path = file;
    entry.content = &content;

    std::string received;
    std::thread reader([&] {
      char buf[65536];
      while (received.size() < h.size() + c.body) {
        PRInt32 n = PR_Recv(pair[1], buf, sizeof buf, 0, PR_SecondsToInterval(10));
        if (n <= 0) break;
        received.append(buf, static_cast<size_t>(n));
      }
    });
    DaemonSessionUX session;
    long long sent = 0;
    EXPECT_EQ(session.HandleCachedResponse(pair[0], &entry, 1, &sent), 1) << c.name;
    reader.join();
    EXPECT_EQ(sent, static_cast<long long>(h.size() + c.body)) << c.name;
    EXPECT_EQ(written.bytes.load(), sent) << c.name;
    EXPECT_TRUE(received == h + body) << c.name;
    PR_Close(pair[0]);
    PR_Close(pair[1]);
  }
  ::unlink(file);
}

// A file above the cache's size limit (not held in memory) leaves through
// the connection's file slot: on a plain connection the kernel copies it,
// and the process writes the head alone. Only the announced length goes
// out; a file shorter than announced is an error that ends the connection.
TEST(FastPathSend, AFileNotHeldInMemoryIsHandedToTheKernel) {
  char file[] = "/tmp/ks-fastpath-XXXXXX";
  int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Case {
    const char* name;
    size_t on_disk;    // the file's length when it is sent
    size_t announced;  // its length in the head and the entry
    int keep;          // the keep-alive head is sent
    int kept;          // HandleCachedResponse's answer
  } cases[] = {
      {"above the limit, kept", 300000, 300000, 1, 1},
      {"the closing head", 300000, 300000, 0, 0},
      {"grown since it was entered: the announced bytes only", 300123, 300000, 1, 1},
      {"shorter than announced: the connection ends", 200000, 300000, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string on_disk(c.on_disk, '\0');
    for (size_t i = 0; i < on_disk.size(); ++i) on_disk[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    {
      std::FILE* f = std::fopen(file, "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(on_disk.data(), 1, on_disk.size(), f), on_disk.size());
      std::fclose(f);
    }
    const std::string h = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + std::to_string(c.announced) +
                          (c.keep ? "\r\nConnection: keep-alive" : "\r\nConnection: close") + "\r\n\r\n";
    PRFileDesc* pair[2];
    ASSERT_EQ(PR_NewTCPSocketPair(pair), PR_SUCCESS);
    Written written;
    PushCounting(pair[0], &written, FileBytes::kHandedOn);
    accel_content_t content{};
    content.length = static_cast<long long>(c.announced);
    accel_file_cache_entry_t entry{};
    entry.acllist = ACCEL_NO_ACL;
    entry.finfo.head = const_cast<char*>(h.data());
    entry.finfo.head_len = static_cast<int>(h.size());
    entry.finfo.head_keepalive = const_cast<char*>(h.data());
    entry.finfo.head_keepalive_len = static_cast<int>(h.size());
    entry.finfo.path = file;
    entry.content = &content;

    std::string received;
    std::thread reader([&] {
      char buf[65536];
      for (;;) {
        PRInt32 n = PR_Recv(pair[1], buf, sizeof buf, 0, PR_SecondsToInterval(10));
        if (n <= 0) break;
        received.append(buf, static_cast<size_t>(n));
      }
    });
    DaemonSessionUX session;
    long long sent = 0;
    EXPECT_EQ(session.HandleCachedResponse(pair[0], &entry, c.keep, &sent), c.kept);
    PR_Shutdown(pair[0], PR_SHUTDOWN_SEND);  // the test's session owns no socket to close
    reader.join();
    // The file slot sends it (in timed pieces: a client that stops taking
    // it must not hold the thread).
    EXPECT_GE(written.sendfile_calls.load(), 1);
    EXPECT_LE(written.bytes.load(), static_cast<long long>(h.size())) << "the body went through the process";
    const size_t body = std::min(c.on_disk, c.announced);
    EXPECT_TRUE(received == h + on_disk.substr(0, body)) << received.size() << " bytes received";
    if (c.kept) {
      EXPECT_EQ(sent, static_cast<long long>(h.size() + c.announced));
    }
    PR_Close(pair[0]);
    PR_Close(pair[1]);
  }
  ::unlink(file);
}

}  // namespace

// The fast path fills the properties the server functions' access checks
// read: the core's names and the functions' table must agree.
static_assert(ACL_PROP_USER.index == ks::safs::kPropUser.index);
static_assert(ACL_PROP_IP.index == ks::safs::kPropIp.index);
static_assert(ACL_PROP_ACCEL_AUTHORIZATION.index == ks::safs::kPropAccelAuthorization.index);
