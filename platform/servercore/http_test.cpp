/*
 * Checks the server core's request handling by running real calls on small inputs and comparing
 * the results. Parse places bytes in a session's input buffer and runs the pipeline's head reader
 * on them; the HttpParse and HttpHead tests build on it, the latter comparing it with
 * http_parse_head on the same bytes. Other tests cover responses, headers, URLs and file status on
 * a bare Request, and file sending over a socket pair. The SessionConnection tests create several
 * sessions in turn, many on one socket, to see what stays with the connection. Some change
 * process-wide state (configuration, name cache, security hook) and put it back at their end,
 * which later tests rely on.
 */
#include "platform/servercore/http.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/runtime/runtime.h"
#include "platform/runtime/socket.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/dnscache.h"
#include "platform/servercore/http_head.h"
#include "platform/servercore/net.h"
#include "platform/servercore/util.h"

namespace {

// A session without a socket whose input buffer holds the given bytes.
struct Parse {
  Session* sn;
  Request* rq;
  // What http_parse_request returned: 0 for a good head, an HTTP status for a refused one, -1 when
  // the input ended before a single byte.
  int rc;
  explicit Parse(const std::string& bytes) {
    sn = session_create(nullptr, nullptr);
    // The buffer that came with the session is closed first, because the next line overwrites the
    // only pointer to it.
    netbuf_close(sn->inbuf);
    // One byte more than the input, so an empty input still asks for a buffer of non-zero size.
    // There is no socket behind it: once the bytes are used up, the parser's attempt to refill
    // fails, which it takes as a connection closed by the client.
    sn->inbuf = netbuf_open(nullptr, static_cast<int>(bytes.size()) + 1);
    // Copied by length, not as a C string, so a NUL inside the input reaches the parser. Setting
    // cursize afterwards is what makes the bytes count as already received; read_line only refills
    // when pos has reached it.
    std::memcpy(sn->inbuf->inbuf, bytes.data(), bytes.size());
    sn->inbuf->cursize = static_cast<int>(bytes.size());
    rq = request_create();
    rc = ks::core::http_parse_request(sn, rq);
  }
  ~Parse() {
    request_free(rq);
    session_free(sn);
  }
  const char* reqpb(const char* n) const { return pblock_findval(n, rq->reqpb); }
  const char* header(const char* n) const { return pblock_findval(n, rq->headers); }
  // Bytes the parser left in the buffer, such as a body or the start of the next request.
  int unread() const { return sn->inbuf->cursize - sn->inbuf->pos; }
};

// The path and the query are treated differently: "%20" in the path becomes a blank in "uri" and
// "ppath", while "%41" in the query stays escaped. "clf-request" keeps the whole line as it was
// sent.
TEST(HttpParse, AGoodRequest) {
  Parse p("GET /docs/a%20b.html?x=1&y=%41 HTTP/1.1\r\nHost: example.com\r\nUser-Agent:  curl/8 \r\n"
          "X-Twice: 1\r\nx-twice: 2\r\nAccept-Language: fr\r\n\r\nNEXT");
  ASSERT_EQ(p.rc, 0);
  EXPECT_STREQ(p.reqpb("method"), "GET");
  EXPECT_STREQ(p.reqpb("uri"), "/docs/a b.html");
  EXPECT_STREQ(p.reqpb("query"), "x=1&y=%41");
  EXPECT_STREQ(p.reqpb("protocol"), "HTTP/1.1");
  EXPECT_STREQ(p.reqpb("clf-request"), "GET /docs/a%20b.html?x=1&y=%41 HTTP/1.1");
  // The version is major * 100 + minor, so HTTP/1.1 gives 101.
  EXPECT_EQ(p.rq->protocol_num, 101);
  EXPECT_STREQ(p.header("host"), "example.com");
  EXPECT_STREQ(p.header("user-agent"), "curl/8");
  // Names are stored in lower case, so "X-Twice" and "x-twice" become two entries of one name and
  // the lookup answers with the first. Both still count, which makes five headers below.
  EXPECT_STREQ(p.header("x-twice"), "1");
  EXPECT_EQ(pblock_count(p.rq->headers), 5);
  EXPECT_STREQ(pblock_findval("ppath", p.rq->vars), "/docs/a b.html");
  EXPECT_EQ(p.rq->keep_alive, 1);
  // The parser stops at the end of the head.
  EXPECT_EQ(p.unread(), 4);
}

// HTTP/1.1 stays open unless told otherwise and HTTP/1.0 closes unless "keep-alive" is asked. "TE,
// Close" shows that the value is read as a list and without regard to case. A body of 3 bytes ends
// the connection, since the head reader leaves it unread, but a Content-Length of 0 announces no
// body and keeps it open.
TEST(HttpParse, KeepAliveRules) {
  struct Case {
    const char* req;
    int keep;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 1},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: TE, Close\r\n\r\n", 0},
      {"GET / HTTP/1.0\r\n\r\n", 0},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 1},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 0},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 1},
  };
  for (const Case& c : cases) {
    Parse p(c.req);
    ASSERT_EQ(p.rc, 0) << c.req;
    EXPECT_EQ(p.rq->keep_alive, c.keep) << c.req;
  }
}

// Each input has one defect, so a wrong answer points at one rule. Repeated Host and Authorization
// lines are refused even when the texts are equal or the second is empty, unlike Content-Length,
// where an equal repeat is dropped.
TEST(HttpParse, MalformedRequestsAreRefused) {
  static const char kNul[] = "GET /a HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n";
  // The length is given because building the string from the pointer alone would stop at the NUL
  // in the middle; the 1 taken off is the literal's own terminator.
  std::string nul(kNul, sizeof kNul - 1);
  struct Case {
    std::string req;
    int rc;
  } cases[] = {
      {"GET /\r\n\r\n", 400},                                     // HTTP/0.9
      {"GET / HTTP/1.1\r\n\r\n", 400},                            // no Host
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"GET / HTTP/0.9\r\n\r\n", 400},
      {"GET / HTTX/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.1 extra\r\nHost: h\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {" / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /a%2 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET ftp://h/a HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},                  // no colon
      {"GET / HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: x\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", 400},      // bare CR
      {nul, 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", 400},             // two Host lines
      {"GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic YTpi\r\nAuthorization: Basic Yzpk\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic YTpi\r\nauthorization:\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\n", 400},                     // head never ends
      {"GET / HTTP/1.1", 400},
      {"", -1},                                                   // closed before a byte
  };
  // The last cases differ only in whether a byte had arrived: "GET / HTTP/1.1" without a line end
  // is a broken request (400), while an empty input is a connection that closed between requests
  // (-1), for which no answer is due.
  for (const Case& c : cases) {
    Parse p(c.req);
    EXPECT_EQ(p.rc, c.rc) << c.req;
  }
}

TEST(HttpParse, LimitsAreBounded) {
  // Over 9000 bytes against a limit of 8192. The same excess gives 414 in the request line and 400
  // in a header line, because read_request_line and read_headers turn kTooLong into different
  // statuses.
  std::string long_uri = "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n";
  EXPECT_EQ(Parse(long_uri).rc, 414);
  std::string long_header = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(9000, 'b') + "\r\n\r\n";
  EXPECT_EQ(Parse(long_header).rc, 400);
  std::string many = "GET / HTTP/1.1\r\nHost: h\r\n";
  // With the Host line this makes 102 header lines, over the limit of 100, while the head stays
  // far below the size limits.
  for (int i = 0; i < 101; ++i) many += "X" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(Parse(many + "\r\n").rc, 400);
  std::string huge = "GET / HTTP/1.1\r\nHost: h\r\n";
  // Only the limit on the whole head can refuse this one: 91 header lines are under 100 and each
  // is about 800 bytes, but together they come to some 72,600 bytes, over 65,536.
  for (int i = 0; i < 90; ++i) huge += "X" + std::to_string(i) + ": " + std::string(800, 'c') + "\r\n";
  EXPECT_EQ(Parse(huge + "\r\n").rc, 400);
  // Empty lines before the request line are skipped, a few of them.
  EXPECT_EQ(Parse("\r\n\r\nGET / HTTP/1.0\r\n\r\n").rc, 0);
  // Eight empty lines are skipped and the ninth is refused, so the request line after the twenty
  // is never reached.
  EXPECT_EQ(Parse(std::string(20, '\n') + "GET / HTTP/1.0\r\n\r\n").rc, 400);
}

// The authority of the target wins over the Host line, which http_parse_request replaces once the
// head is finished. Its port and its letter case are kept as sent.
TEST(HttpParse, AbsoluteFormReplacesHost) {
  Parse p("GET http://Other.example:8080/x/y?q HTTP/1.1\r\nHost: ignored\r\n\r\n");
  ASSERT_EQ(p.rc, 0);
  EXPECT_STREQ(p.reqpb("uri"), "/x/y");
  EXPECT_STREQ(p.reqpb("query"), "q");
  EXPECT_STREQ(p.header("host"), "Other.example:8080");
}

TEST(Http, StatusAndReasons) {
  Request* rq = request_create();
  // Without a reason text the standard one for the status is used.
  http_status(nullptr, rq, 404, nullptr);
  EXPECT_EQ(rq->status_num, 404);
  EXPECT_STREQ(pblock_findval("status", rq->srvhdrs), "404 Not Found");
  http_status(nullptr, rq, 500, nullptr);
  EXPECT_STREQ(pblock_findval("status", rq->srvhdrs), "500 Server Error");
  // The CR and the LF each become a blank, hence the two blanks in the expected text. Left in,
  // they would end the status line early and turn the rest of the reason into a header of its own.
  http_status(nullptr, rq, 401, "invalid user\r\ncredentials");
  EXPECT_STREQ(pblock_findval("status", rq->srvhdrs), "401 invalid user  credentials");
  // Three calls leave one entry: a new status replaces the old one instead of being added after
  // it.
  EXPECT_EQ(pblock_count(rq->srvhdrs), 1);
  request_free(rq);
}

TEST(Http, SetFinfoAnswersIfModifiedSince) {
  struct stat st {};
  st.st_mtime = 784111777;
  st.st_size = 1234;
  // The first three are the same second in the three date forms HTTP knows. The fourth is one
  // second later than the file's time and still gets the full answer, so the dates must be equal
  // for a 304; a text that is no date is ignored.
  for (const char* ims : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                          "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:38 GMT", "junk"}) {
    Request* rq = request_create();
    pblock_nvinsert("if-modified-since", ims, rq->headers);
    int rv = http_set_finfo(nullptr, rq, &st);
    EXPECT_STREQ(pblock_findval("last-modified", rq->srvhdrs), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_STREQ(pblock_findval("content-length", rq->srvhdrs), "1234");
    // True for the three equal dates only: the later one holds "49:38" and "junk" holds neither.
    bool same = std::strstr(ims, "49:37") != nullptr;
    // -1 tells the caller that the 304 is the whole answer; 0 leaves the status unset and lets it
    // go on to send the file. The file's headers are set in both cases.
    EXPECT_EQ(rv, same ? -1 : 0) << ims;
    EXPECT_EQ(rq->status_num, same ? 304 : 0) << ims;
    request_free(rq);
  }
}

// Credentials stay out of the environment, which child programs can read. "proxy" is left out
// because HTTP_PROXY is a setting many HTTP clients obey, and "x_odd" because after '-' is turned
// into '_' it could not be told from "x-odd".
TEST(Http, HeadersToEnvironmentSkipSecrets) {
  pblock* h = pblock_create(8);
  pblock_nvinsert("authorization", "Basic c2VjcmV0", h);
  pblock_nvinsert("proxy-authorization", "Basic x", h);
  pblock_nvinsert("proxy", "http://evil/", h);
  pblock_nvinsert("user-agent", "curl", h);
  pblock_nvinsert("accept-language", "fr", h);
  pblock_nvinsert("content-length", "12", h);
  pblock_nvinsert("content-type", "text/plain", h);
  pblock_nvinsert("x_odd", "1", h);
  char** env = http_hdrs2env(h);
  std::string all;
  for (char** e = env; *e; ++e) all += std::string(*e) + "\n";
  // The whole text is compared, so the order of the headers counts too. The two content headers go
  // without the HTTP_ prefix, as CGI names them.
  EXPECT_EQ(all, "HTTP_USER_AGENT=curl\nHTTP_ACCEPT_LANGUAGE=fr\nCONTENT_LENGTH=12\n"
                 "CONTENT_TYPE=text/plain\n");
  util_env_free(env);
  pblock_free(h);
}

TEST(Http, UrlsFromTheConfigurationAndTheRequest) {
  // The settings are global to the process, so the test starts from the defaults and puts them
  // back at its end; otherwise later tests would see this host name and port.
  _conf_setdefaults();
  conf_globals.host_name = const_cast<char*>("admin.example.com");
  conf_globals.port = 8081;
  // The two parts are simply joined after the server's address. The caller owns the returned
  // string and frees it.
  char* u = http_uri2url("/dist/", "download");
  EXPECT_STREQ(u, "http://admin.example.com:8081/dist/download");
  std::free(u);
  // 80 is the default port of http, so it is left out of the URL.
  conf_globals.port = 80;
  u = http_uri2url("/a b", "");
  EXPECT_STREQ(u, "http://admin.example.com/a%20b");
  std::free(u);

  Request* rq = request_create();
  pblock_nvinsert("host", "Browser.Host:9000", rq->headers);
  // The request's Host value is used with its own port, and the configured name and port play no
  // part.
  u = http_uri2url_dynamic("/x/", "", nullptr, rq);
  EXPECT_STREQ(u, "http://Browser.Host:9000/x/");
  std::free(u);
  // A Host value with a slash or line ends is no host name, so the configured one is used instead,
  // without a port since that is still 80. The line ends in the path are escaped, which keeps the
  // URL on one line.
  pblock_replace("host", "evil/path\r\n", rq->headers);
  u = http_uri2url_dynamic("/x\r\n", "", nullptr, rq);
  EXPECT_STREQ(u, "http://admin.example.com/x%0D%0A");
  std::free(u);
  request_free(rq);
  _conf_setdefaults();
}

TEST(Http, RequestHeaderAndStatPath) {
  Request* rq = request_create();
  // A pointer that is not null beforehand, so the check shows that a missing header sets it to
  // null. The return value is 0 either way; only the pointer tells whether the header was there.
  char* v = reinterpret_cast<char*>(1);
  EXPECT_EQ(request_header("range", &v, nullptr, rq), 0);
  EXPECT_EQ(v, nullptr);
  pblock_nvinsert("range", "bytes=0-1", rq->headers);
  EXPECT_EQ(request_header("range", &v, nullptr, rq), 0);
  EXPECT_STREQ(v, "bytes=0-1");

  EXPECT_EQ(request_stat_path(nullptr, rq), nullptr);  // no vars "path"
  pblock_nvinsert("path", "/nonexistent/file", rq->vars);
  // A null path means the one in vars "path". file_notfound takes no argument, so it is asked
  // right after the failing call.
  EXPECT_EQ(request_stat_path(nullptr, rq), nullptr);
  EXPECT_TRUE(file_notfound());
  EXPECT_STREQ(rq->staterr, "No such file or directory");
  // A path given by the caller is used in place of vars "path", which still names the missing
  // file.
  struct stat* st = request_stat_path("/", rq);
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  request_free(rq);
}

}  // namespace

namespace {

// A file that grew after its status was taken is sent only up to the size
// the response announced, from where the reader stands: whether the reader
// asks the system for its offset or knows it (a descriptor it was given
// fresh), and however much it had already read through its buffer.
TEST(Filebuf, SendStopsAtTheAnnouncedSize) {
  char path[] = "/tmp/scgrowXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  ::close(fd);
  struct stat st;
  ASSERT_EQ(::stat(path, &st), 0);
  // The file holds 10 bytes but the response would have announced 6; sending more would spill into
  // whatever follows on the connection.
  st.st_size = 6;  // as if stat ran before the file grew
  struct Case {
    bool fresh;
    int consumed;  // bytes read through the buffer (4-byte blocks) first
  } cases[] = {{false, 0}, {false, 1}, {false, 5}, {true, 0}, {true, 1}, {true, 5}};
  // With 5 bytes consumed in 4-byte blocks, the buffer has already read past the announced end:
  // '4' to '7' are in it, yet only '5' may still go out. With 1 consumed, '1' to '3' come from the
  // buffer and '4' and '5' from the file.
  for (const Case& c : cases) {
    SYS_FILE file = system_fopenRO(path);
    filebuf* fb = c.fresh ? filebuf_open_fresh(file, 4, &st) : filebuf_open_nostat(file, 4, &st);
    ASSERT_NE(fb, nullptr);
    for (int i = 0; i < c.consumed; ++i) ASSERT_EQ(filebuf_getc(fb), '0' + i);
    PRFileDesc* pair[2];
    ASSERT_EQ(PR_NewTCPSocketPair(pair), PR_SUCCESS);
    EXPECT_EQ(filebuf_buf2sd(fb, pair[0]), 6 - c.consumed) << c.fresh << " " << c.consumed;
    filebuf_close(fb);
    // Closing the sending end lets the loop below finish: PR_Recv returns 0 once the data is read.
    // The few bytes fit in the socket's buffer, so one thread can send first and receive later.
    PR_Close(pair[0]);
    std::string got;
    char buf[32];
    int n;
    while ((n = PR_Recv(pair[1], buf, sizeof buf, 0, PR_SecondsToInterval(5))) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
    std::string want = std::string("0123456789").substr(static_cast<size_t>(c.consumed));
    EXPECT_EQ(got, want.substr(0, static_cast<size_t>(6 - c.consumed))) << c.fresh << " " << c.consumed;
    PR_Close(pair[1]);
  }
  ::unlink(path);
}

}  // namespace

namespace {

// The sessions of one connection share what the core keeps with it.
TEST(SessionConnection, LookupsAndTheInputBufferStayWithTheConnection) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // From here sd owns fds[0] and PR_Close closes it; only fds[1] is closed by its number.
  PRFileDesc* sd = PR_ImportTCPSocket(fds[0]);
  ASSERT_NE(sd, nullptr);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  Session* first = session_create(sd, &peer);
  ASSERT_NE(first, nullptr);
  const char* name = session_dns_lookup(first, 0);
  // Copied because the session is freed before the comparison. The name depends on the machine's
  // resolver and may be missing, so the test only asks that both sessions get the same answer.
  std::string found = name ? name : "";
  // Kept only to compare addresses: the second session on the same socket must get this very
  // buffer back.
  netbuf* buffer = first->inbuf;
  session_free(first);

  Session* second = session_create(sd, &peer);
  ASSERT_NE(second, nullptr);
  // The connection's input buffer again, empty.
  EXPECT_EQ(second->inbuf, buffer);
  EXPECT_EQ(second->inbuf->pos, 0);
  EXPECT_EQ(second->inbuf->cursize, 0);
  EXPECT_EQ(second->inbuf->sd, sd);
  const char* again = session_dns_lookup(second, 0);
  EXPECT_EQ(std::string(again ? again : ""), found);
  // A lookup is only reused for the address it was made for.
  pblock_replace("ip", "192.0.2.1", second->client);
  while (pb_param* pp = pblock_remove("dns", second->client)) param_free(pp);
  // The reference answer, looked up directly for the new address. All "dns" entries were removed
  // above, so the session can neither answer from its client block nor reuse the name found for
  // 127.0.0.1.
  char* other = net_ip2host("192.0.2.1", 1);
  const char* verified = session_dns_lookup(second, 1);
  EXPECT_EQ(std::string(verified ? verified : ""), std::string(other ? other : ""));
  std::free(other);
  session_free(second);
  PR_Close(sd);
  ::close(fds[1]);
}

// A lookup with confirmation answers only with a name whose forward lookup
// gives the client's address back, whatever a plain lookup left in the
// client block before; the plain name stays there for the logs.
TEST(SessionConnection, AConfirmedLookupNeverAnswersWithAnUnconfirmedName) {
  // The name cache stands in for the resolver: 192.0.2.7 has a reverse
  // name that its forward lookup does not confirm, 192.0.2.8 one that it
  // does, 192.0.2.9 none.
  ks::core::DnsCacheConfigure(true, 16, 600);
  // The flag tells a plain lookup (false) from a confirmed one (true); the two are held as
  // separate entries. An empty name records that the lookup found none, so the resolver is not
  // asked.
  ks::core::DnsCachePut("192.0.2.7", false, "unconfirmed.example");
  ks::core::DnsCachePut("192.0.2.7", true, "");
  ks::core::DnsCachePut("192.0.2.8", false, "confirmed.example");
  ks::core::DnsCachePut("192.0.2.8", true, "confirmed.example");
  ks::core::DnsCachePut("192.0.2.9", false, "");
  ks::core::DnsCachePut("192.0.2.9", true, "");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  PRFileDesc* sd = PR_ImportTCPSocket(fds[0]);
  ASSERT_NE(sd, nullptr);
  // Turns a null name into a visible text, so that "no name" can be compared and printed like any
  // other.
  auto str = [](const char* s) { return std::string(s ? s : "(null)"); };
  struct Case {
    const char* ip;
    const char* plain;
    const char* confirmed;
  } cases[] = {
      {"192.0.2.7", "unconfirmed.example", "(null)"},
      {"192.0.2.8", "confirmed.example", "confirmed.example"},
      {"192.0.2.9", "(null)", "(null)"},
  };
  for (const Case& c : cases) {
    for (bool connection : {false, true}) {
      // Both orders are tried because each kind of lookup could leave something behind that the
      // other wrongly picks up. The sessions with a connection share one socket while the address
      // changes, so a name kept for the previous address would show as well.
      for (bool plain_first : {true, false}) {
        SCOPED_TRACE(std::string(c.ip) + (connection ? " with" : " without") + " a connection, " +
                     (plain_first ? "plain" : "confirmed") + " lookup first");
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        ASSERT_EQ(::inet_pton(AF_INET, c.ip, &peer.sin_addr), 1);
        Session* sn = session_create(connection ? sd : nullptr, &peer);
        ASSERT_NE(sn, nullptr);
        if (plain_first) {
          EXPECT_EQ(str(session_dns_lookup(sn, 0)), c.plain);
        }
        EXPECT_EQ(str(session_dns_lookup(sn, 1)), c.confirmed);
        EXPECT_EQ(str(session_dns_lookup(sn, 0)), c.plain);
        EXPECT_EQ(str(session_dns_lookup(sn, 1)), c.confirmed);
        EXPECT_EQ(str(pblock_findval("dns", sn->client)), c.plain);
        session_free(sn);
      }
    }
  }
  PR_Close(sd);
  ::close(fds[1]);
  // Turns the cache off again, so that later lookups in this process do not meet these entries.
  ks::core::DnsCacheConfigure(false, 0, 0);
}

}  // namespace

namespace {

TEST(RequestStat, APathFoundBeforeIsAnsweredForTheRequest) {
  char dir[] = "/tmp/ks-stat-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/f";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("12345", f);
  std::fclose(f);
  Request* rq = request_create();
  struct stat* st = request_stat_path(file.c_str(), rq);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->st_size, 5);
  ::unlink(file.c_str());
  // The file is gone by now, so the same pointer coming back shows that the answer is the
  // remembered one and the system was not asked again.
  EXPECT_EQ(request_stat_path(file.c_str(), rq), st);
  EXPECT_STREQ(rq->statpath, file.c_str());
  // Another path is looked at afresh; after a failure, so is this one.
  EXPECT_EQ(request_stat_path((std::string(dir) + "/g").c_str(), rq), nullptr);
  // The failed lookup of "g" dropped the remembered status, so this path is looked up anew and
  // found missing.
  EXPECT_EQ(request_stat_path(file.c_str(), rq), nullptr);
  request_free(rq);
  ::rmdir(dir);
}

}  // namespace

namespace {

TEST(SessionConnection, TheClientAddressText) {
  // Chosen for the digits: parts of one, two and three digits, zeros inside and at the end of a
  // part, and the extremes 0 and 255.
  for (const char* text : {"0.0.0.0", "10.200.3.45", "192.0.2.255", "1.10.100.9"}) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, text, &peer.sin_addr), 1);
    Session* sn = session_create(nullptr, &peer);
    ASSERT_NE(sn, nullptr);
    EXPECT_STREQ(pblock_findval("ip", sn->client), text);
    session_free(sn);
  }
}

}  // namespace

namespace {

// The reader of heads at hand (the daemon's fast path) and the reading
// from the connection (the pipeline) give the same answer on every head.
TEST(HttpHead, BothReadersDecideAlike) {
  static const char kNul[] = "GET /a HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n";
  // Good and refused heads are mixed, and several sit right at a rule: nine empty lines where
  // eight are allowed, an equal and an unequal repeat of Content-Length, an absolute-form target
  // without a Host line, and a second Connection line that must not override the first.
  const std::string heads[] = {
      "GET /docs/a%20b.html?x=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent:  curl/8 \r\n\r\nNEXT",
      "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nConnection: TE, Close\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nConnection: x\r\nConnection: close\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 00\r\nContent-Length: 00\r\n\r\n",
      "GET http://Other.example:8080/x/y?q#f HTTP/1.1\r\n\r\n",
      "GET https://u@h/ HTTP/1.1\r\nHost: h\r\n\r\n",
      "\r\n\r\nGET / HTTP/1.0\r\n\r\n",
      std::string(9, '\n') + "GET / HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nAccept:\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : h\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n",
      std::string(kNul, sizeof kNul - 1),
      "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: a\r\nAuthorization: b\r\n\r\n",
      "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
      "G(T / HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(9000, 'b') + "\r\n\r\n",
  };
  for (const std::string& bytes : heads) {
    ks::core::RequestHead head;
    int status = ks::core::http_parse_head(bytes.data(), bytes.size(), &head);
    Parse p(bytes);
    // These inputs are all decided at hand, so asking for more bytes would be wrong. Checked
    // first, since the pipeline's reader has no such answer to compare with.
    ASSERT_NE(status, ks::core::kHeadIncomplete) << bytes;
    EXPECT_EQ(status, p.rc) << bytes;
    if (status == 0) {
      EXPECT_EQ(head.keep_alive, p.rq->keep_alive != 0) << bytes;
      // Both readers must stop at the same byte, just after the empty line, with "NEXT" or the
      // body "abc" still unread. Otherwise the next read on the connection would start in the
      // wrong place.
      EXPECT_EQ(static_cast<int>(head.length), p.sn->inbuf->pos) << bytes;
    }
  }
  // A head that has not ended yet: more bytes are needed at hand, the
  // connection that ends there is refused.
  for (const char* partial : {"GET / HTTP/1.1\r\nHost: h\r\n", "GET / HTT"}) {
    ks::core::RequestHead head;
    EXPECT_EQ(ks::core::http_parse_head(partial, std::strlen(partial), &head), ks::core::kHeadIncomplete);
    EXPECT_EQ(Parse(partial).rc, 400) << partial;
  }
}

}  // namespace

namespace {

// Counts the hook's calls; the test using it sets it to 0 first.
int g_security_calls = 0;
void FillTestSecurity(SYS_NETFD, pblock* vars) {
  ++g_security_calls;
  pblock_nvinsert("cipher", "RC4", vars);
  pblock_nvinsert("keysize", "128", vars);
}

// The local address: the listen address the caller gives, else the
// socket's own; either way every session of the connection has it, and the
// connection answers small writes at once (TCP_NODELAY).
TEST(SessionConnection, LocalAddressGivenOrAskedOnce) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  // Port 0 lets the system pick a free one. getsockname then writes the real port into at, which
  // serves both as the address to connect to and as the local address expected when none is given.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  // Deliberately not the socket's real address, so a session that asked the socket instead of
  // taking the caller's value would be noticed.
  sockaddr_in given{};
  given.sin_family = AF_INET;
  given.sin_port = htons(8443);
  ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.7", &given.sin_addr), 1);
  for (const sockaddr_in* local : {static_cast<const sockaddr_in*>(&given), static_cast<const sockaddr_in*>(nullptr)}) {
    SCOPED_TRACE(local ? "given" : "asked");
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    // The connection completes in the listen queue, so a single thread can connect first and
    // accept afterwards.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    PRFileDesc* sd = PR_ImportTCPSocket(accepted);
    ASSERT_NE(sd, nullptr);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const sockaddr_in& want = local ? given : at;
    // The second session on the same socket must see the same address as the first.
    for (int request = 0; request < 2; ++request) {
      Session* sn = session_create(sd, &peer, local);
      ASSERT_NE(sn, nullptr);
      EXPECT_EQ(sn->local_addr.sin_family, AF_INET);
      EXPECT_EQ(sn->local_addr.sin_port, want.sin_port);
      EXPECT_EQ(sn->local_addr.sin_addr.s_addr, want.sin_addr.s_addr);
      int nodelay = 0;
      socklen_t n = sizeof nodelay;
      // Asked of the system through the accepted descriptor itself, which sd wraps and which stays
      // open until PR_Close.
      ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &nodelay, &n), 0);
      EXPECT_NE(nodelay, 0);
      session_free(sn);
    }
    PR_Close(sd);
    ::close(client);
  }
  ::close(listener);
}

// The security variables are asked for once per connection, and every
// session of the connection sees them.
TEST(SessionConnection, SecurityVariablesOncePerConnection) {
  // The hook is global to the process and is taken out again below, both for the last check and
  // for the tests that follow.
  ks::core::set_conn_security_hook(FillTestSecurity);
  g_security_calls = 0;
  for (int connection = 0; connection < 2; ++connection) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    PRFileDesc* sd = PR_ImportTCPSocket(fds[0]);
    ASSERT_NE(sd, nullptr);
    for (int request = 0; request < 3; ++request) {
      Session* sn = session_create(sd, nullptr);
      ASSERT_NE(sn, nullptr);
      EXPECT_STREQ(pblock_findval("cipher", sn->client), "RC4");
      EXPECT_STREQ(pblock_findval("keysize", sn->client), "128");
      session_free(sn);
    }
    // Three sessions on the first connection leave the count at 1, three more on the second bring
    // it to 2: one call for each connection, not one for each of the six sessions.
    EXPECT_EQ(g_security_calls, connection + 1);
    PR_Close(sd);
    ::close(fds[1]);
  }
  ks::core::set_conn_security_hook(nullptr);
  // Without the hook nothing is added.
  Session* plain = session_create(nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(pblock_findval("cipher", plain->client), nullptr);
  session_free(plain);
}

}  // namespace
