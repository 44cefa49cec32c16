// A real server through the core, with curl (or a raw socket) as the client.
#include "platform/servercore/serve_fixture.h"

namespace {

using namespace serve_fixture;

TEST_F(ServeTest, GetHeadAndConditionalGet) {
  EXPECT_EQ(Curl(Url("/index.html")), "<p>hello</p>\n");
  std::string head = Curl("-I " + Url("/index.html"));
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 13\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/html\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Server: Kestrane-Administrator/4.0\r\n"), std::string::npos) << head;
  size_t lm = head.find("Last-Modified: ");
  ASSERT_NE(lm, std::string::npos);
  std::string date = head.substr(lm + 15, head.find("\r\n", lm) - lm - 15);
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H 'If-Modified-Since: " + date + "' " + Url("/index.html")),
            "304");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H 'If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT' " +
                 Url("/index.html")),
            "200");
  std::string big = Curl(Url("/big.txt"));
  EXPECT_EQ(big.size(), 300000u);
}

TEST_F(ServeTest, KeepAliveReusesOneConnection) {
  std::string out = Curl(Url("/index.html") + " " + Url("/index.html") + " " + Url("/big.txt") + " -o /dev/null -o /dev/null -o /dev/null -w '%{http_code} '");
  EXPECT_EQ(out, "200 200 200 ");
  EXPECT_EQ(connections(), 1);
  // HTTP/1.0 keeps the connection only when asked to.
  out = Curl("--http1.0 -H 'Connection: keep-alive' -o /dev/null -o /dev/null -w '%{http_code} ' " +
             Url("/index.html") + " " + Url("/index.html"));
  EXPECT_EQ(out, "200 200 ");
  EXPECT_EQ(connections(), 2);
  out = Curl("--http1.0 -o /dev/null -o /dev/null -w '%{http_code} ' " + Url("/index.html") + " " +
             Url("/index.html"));
  EXPECT_EQ(out, "200 200 ");
  EXPECT_EQ(connections(), 4);
  // An error answer with a known length keeps the connection too.
  out = Curl("-o /dev/null -o /dev/null -w '%{http_code} ' " + Url("/missing") + " " + Url("/index.html"));
  EXPECT_EQ(out, "404 200 ");
  EXPECT_EQ(connections(), 5);
}

TEST_F(ServeTest, ErrorsRedirectsAndRestarts) {
  std::string out = Curl("-D - " + Url("/missing.html"));
  EXPECT_NE(out.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<h1>Not Found</h1>"), std::string::npos) << out;
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + Url("/unmapped/x")), "404");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + Url("/a/../index.html")), "200");  // curl folds it
  EXPECT_EQ(Curl("--path-as-is -o /dev/null -w '%{http_code}' " + Url("/dir/../index.html")), "404");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + Url("/dir")), "403");

  out = Curl("-D - -o /dev/null " + Url("/moved"));
  EXPECT_NE(out.find("HTTP/1.1 302 Found\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Location: http://elsewhere.example/new\r\n"), std::string::npos) << out;
  EXPECT_EQ(Curl("-I -o /dev/null -w '%{http_code} %{size_download}' " + Url("/moved")), "302 0");

  // An internal restart serves the new URI's file under the old request.
  EXPECT_EQ(Curl(Url("/restart")), "<p>hello</p>\n");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + Url("/loop")), "500");
  bool logged = false;
  for (const std::string& l : Log()) logged |= l == "200 13 GET /restart HTTP/1.1";
  EXPECT_TRUE(logged);
}

TEST_F(ServeTest, MalformedRequestsGet400AndTheConnectionCloses) {
  struct Case {
    std::string bytes;
    const char* status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "400"},
      {"GET /index.html\r\n\r\n", "400"},
      {"GET /index.html HTTP/1.1\r\n\r\n", "400"},
      {"GET /%00 HTTP/1.0\r\n\r\n", "400"},
      {"GET / HTTP/3.0\r\n\r\n", "505"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "501"},
  };
  for (const Case& c : cases) {
    std::string out = Raw(c.bytes);
    EXPECT_EQ(out.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  }
  // A pipelined second request is never lost: both are answered, in order,
  // on the kept connection; a malformed one after a good one gets its 400.
  std::string out = Raw("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\nGET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(out.find("HTTP/1.1 200"), 0u) << out;
  EXPECT_NE(out.find("HTTP/1.1 200", 1), std::string::npos) << out;
  EXPECT_EQ(out.find("Connection: close"), std::string::npos) << out;
  out = Raw("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\nGARBAGE\r\n\r\n");
  EXPECT_EQ(out.find("HTTP/1.1 200"), 0u) << out;
  size_t second = out.find("HTTP/1.1 400");
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close\r\n", second), std::string::npos) << out;
  // A client that connects and says nothing before closing gets nothing.
  EXPECT_EQ(Raw(""), "");
}

TEST_F(ServeTest, HeaderInjectionThroughTheUriIsDefused) {
  std::string out = Raw("GET /redir%0d%0aSet-Cookie:%20x=1<b> HTTP/1.0\r\n\r\n");
  EXPECT_EQ(out.find("HTTP/1.1 302"), 0u) << out;
  EXPECT_EQ(out.find("\r\nSet-Cookie"), std::string::npos) << out;
  EXPECT_NE(out.find("Location: http://localhost:" + std::to_string(port_) +
                     "/redir%0D%0ASet-Cookie:%20x=1%3Cb%3E/\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("<b>"), std::string::npos) << out;
}

TEST_F(ServeTest, CacheEntriesAreRevalidatedAndOnlyForCacheableRequests) {
  sockaddr_in la = ListenAddr();
  std::string host = HostHeader();
  // The serving thread enters the file after it has answered, so the client
  // can be done before the entry exists: wait for it, within bounds.
  auto await_entry = [&](const char* uri) {
    accel_file_cache_entry_t* found = nullptr;
    for (int i = 0; i < 200 && !found; ++i) {
      found = accel_file_cache_lookup_uri(uri, host.c_str(), &la);
      if (!found) ::usleep(10000);
    }
    return found;
  };
  EXPECT_EQ(Curl(Url("/index.html")), "<p>hello</p>\n");
  accel_file_cache_entry_t* e = await_entry("/index.html");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->acllist, ACCEL_NO_ACL);
  std::string head(e->finfo.head, static_cast<size_t>(e->finfo.head_len));
  EXPECT_EQ(head.find("HTTP/1.1 200 OK\r\n"), 0u);
  EXPECT_NE(head.find("Content-Length: 13\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n\r\n"), std::string::npos) << head;
  ASSERT_NE(e->content->mapped, nullptr);
  EXPECT_EQ(std::string(e->content->mapped, 13), "<p>hello</p>\n");
  EXPECT_STREQ(e->content->length_text, "13");
  ASSERT_NE(e->logs, nullptr);
  EXPECT_EQ(e->logs->fn, func_find("t-record"));
  EXPECT_STREQ(e->logs->name, "global");
  accel_file_cache_use_decrement(e);

  // The file changes (same size, new time): the entry is gone, and the next
  // request enters the new content.
  std::ofstream(g_root + "/index.html") << "<p>HELLO</p>\n";
  struct timeval tv[2] = {{1000000, 0}, {1000000, 0}};
  ::utimes((g_root + "/index.html").c_str(), tv);
  EXPECT_EQ(accel_file_cache_lookup_uri("/index.html", host.c_str(), &la), nullptr);
  EXPECT_EQ(Curl(Url("/index.html")), "<p>HELLO</p>\n");
  e = await_entry("/index.html");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->content->mapped, 13), "<p>HELLO</p>\n");
  accel_file_cache_use_decrement(e);
  // A shrunken file is not served from the cache either.
  std::ofstream(g_root + "/index.html") << "<p>hi</p>\n";
  EXPECT_EQ(accel_file_cache_lookup_uri("/index.html", host.c_str(), &la), nullptr);
  std::ofstream(g_root + "/index.html") << "<p>hello</p>\n";

  // A request that ran a function which did not mark itself is never cached.
  EXPECT_EQ(Curl(Url("/nocache/page.html")), "not for the cache\n");
  EXPECT_EQ(accel_file_cache_lookup_uri("/nocache/page.html", host.c_str(), &la), nullptr);
  // Neither are HEAD requests, 304 answers, nor other Host names.
  Curl("-I " + Url("/big.txt"));
  EXPECT_EQ(accel_file_cache_lookup_uri("/big.txt", host.c_str(), &la), nullptr);
  EXPECT_EQ(accel_file_cache_lookup_uri("/index.html", "other.example", &la), nullptr);

  // A file too large to hold is cached without its bytes.
  Curl("-o /dev/null " + Url("/big.txt"));
  e = await_entry("/big.txt");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->content->mapped, nullptr);
  EXPECT_EQ(e->content->length, 300000);
  accel_file_cache_use_decrement(e);
  accel_cache_info info{};
  EXPECT_EQ(GetCacheInfo(&info), 1);
  EXPECT_EQ(info.enabled, 1);
  EXPECT_EQ(info.entries, 1);  // big.txt; index.html went with its change
}

}  // namespace
