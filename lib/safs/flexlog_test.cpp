// Flexible access logs: formats split into tokens, the header line of a log
// file, the fast and the generic line builders, and the fast form of the
// daemon's cached-file answers.
#include "lib/safs/flexlog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/servercore/dnscache.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::ReadFile;

// The pieces are rebuilt from offset and length, so the tokens must point into the format itself.
// A format that starts with a variable still yields an empty literal first, one that ends with a
// delimiter gets no empty literal after it, and an escaped delimiter stays in the literal together
// with its backslash.
TEST(FlexOffsets, Table) {
  struct Case {
    const char* format;
    std::vector<std::string> pieces;  // "L:text" or "V:name"
  } cases[] = {
      {"%SYSDATE%", {"L:", "V:SYSDATE"}},
      {"a %b% c", {"L:a ", "V:b", "L: c"}},
      {"100\\% %x%", {"L:100\\% ", "V:x"}},
      {"%open", {"L:", "V:open"}},
      {"plain", {"L:plain"}},
  };
  for (const Case& c : cases) {
    // One slot more than the maximum, because the end mark is stored after the last token.
    flex_tokens t[FLEX_MAX_TOKENS + 1];
    int n = flexOffsets(c.format, t, '%');
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) {
      got.push_back(std::string(t[i].variable ? "V:" : "L:") + std::string(c.format + t[i].offset, t[i].length));
    }
    EXPECT_EQ(got, c.pieces) << c.format;
    EXPECT_EQ(t[n].offset, -1);
  }
  std::string many;
  // Each "x%v%" gives a literal and a variable, so 200 of them make 400 tokens. The first 256 are
  // kept, and the end mark goes into slot 256, the last of the array.
  for (int i = 0; i < 200; ++i) many += "x%v%";
  flex_tokens t[FLEX_MAX_TOKENS + 1];
  EXPECT_EQ(flexOffsets(many.c_str(), t, '%'), FLEX_MAX_TOKENS);
}

class FlexLogTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ks::testing::MakeTempDir("flexlog"); }
  // The open logs are in a list shared by the whole process. Closing them here keeps a test that
  // stopped early from leaving its logs to the next one; when the list is already empty, the call
  // does nothing.
  void TearDown() override {
    flexTerminate(nullptr);
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir_));
  }
  std::string dir_;
};

// A session and a request filled by hand, without a connection; the client's address then reads
// 0.0.0.0. No auth-user is set, so that variable shows as "-". The authorization value has text
// after its scheme word, which lets the tests see that the word alone is logged.
struct Direct {
  Session* sn = session_create(nullptr, nullptr);
  Request* rq = request_create();
  Direct() {
    pblock_nvinsert("clf-request", "GET /a?b HTTP/1.0", rq->reqpb);
    pblock_nvinsert("method", "GET", rq->reqpb);
    pblock_nvinsert("uri", "/a", rq->reqpb);
    pblock_nvinsert("status", "200 OK", rq->srvhdrs);
    pblock_nvinsert("content-length", "42", rq->srvhdrs);
    pblock_nvinsert("user-agent", "tester/1", rq->headers);
    pblock_nvinsert("authorization", "Basic dXNlcjpzZWNyZXQ=", rq->headers);
  }
  ~Direct() {
    request_free(rq);
    session_free(sn);
  }
};

// One flex_init opens both logs. Every variable of "fast" has a fast id; "generic" has variables
// without one, and a single such variable is enough to send the whole log through the generic
// builder.
TEST_F(FlexLogTest, HeadersFastAndGenericLines) {
  std::string fast = dir_ + "/fast.log", generic = dir_ + "/generic.log";
  pblock* init = pblock_create(8);
  pblock_nvinsert("fast", fast.c_str(), init);
  pblock_nvinsert("format.fast", "%Ses->client.ip% \"%Req->reqpb.clf-request%\" %Req->srvhdrs.clf-status% "
                                 "%Req->srvhdrs.content-length% %Req->headers.referer% %Req->headers.user-agent% "
                                 "%Req->headers.authorization%",
                  init);
  pblock_nvinsert("generic", generic.c_str(), init);
  pblock_nvinsert("format.generic",
                  "%pblock.tag% %Req->vars.auth-user% %Ses->client.nothing% %Other% %Req->headers.referer% "
                  "%Req->headers.authorization% %Req->headers.proxy-authorization%",
                  init);
  // Only the presence of the parameter counts, so an empty value is enough. Each value of this log
  // is then put between '%' signs, a missing one too: "%-%".
  pblock_nvinsert("delimit.generic", "", init);
  ASSERT_EQ(flex_init(init, nullptr, nullptr), 0);
  EXPECT_EQ(pblock_findval("error", init), nullptr);
  EXPECT_EQ(flex_log_tokens("fast"), 1);
  EXPECT_EQ(flex_log_tokens("generic"), 0);
  Direct d;
  pblock* pb = pblock_create(4);
  pblock_nvinsert("name", "fast", pb);
  // With "iponly" the address is returned before any name lookup, so the line does not depend on a
  // resolver.
  pblock_nvinsert("iponly", "", pb);
  EXPECT_EQ(flex_log(pb, d.sn, d.rq), 0);
  pblock_replace("name", "generic", pb);
  // %pblock.tag% reads the parameters of the directive that logs, not those given to flex_init.
  pblock_nvinsert("tag", "T1", pb);
  pblock_nvinsert("proxy-authorization", "Digest username=\"u\", response=\"abc\"", d.rq->headers);
  EXPECT_EQ(flex_log(pb, d.sn, d.rq), 0);
  pblock_replace("name", "missing", pb);
  // Other logs are open here, which is why an unknown name gives -1; with no log open at all the
  // result would be -2.
  EXPECT_EQ(flex_log(pb, d.sn, d.rq), -1);
  // The status is cut at its first blank, to "304", and null values become "-". Arguments the
  // format does not name, such as the method and the user, leave no trace in the line.
  EXPECT_EQ(flex_log_accel("fast", "304 Not Modified", nullptr, "h.example", "GET /c HTTP/1.1", "GET", "HTTP/1.1",
                           nullptr, "/c", "http://r/", nullptr, "Basic dXNlcjpzZWNyZXQ=", "u"),
            0);
  // A value that is not "scheme credentials" may be a bare secret.
  EXPECT_EQ(flex_log_accel("fast", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, "dXNlcjpzZWNyZXQ=", nullptr),
            0);
  // A log without fast ids takes no fast-path line.
  EXPECT_EQ(flex_log_accel("generic", "200 OK", "1", "h", "GET / HTTP/1.0", "GET", "HTTP/1.0", nullptr, "/", nullptr,
                           nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(flex_log_accel("nosuch", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr),
            -1);
  pblock_free(pb);
  // Closing comes before reading, since the writers may still hold lines that are not in the files
  // yet.
  flexTerminate(nullptr);
  EXPECT_EQ(ReadFile(fast),
            "format=%Ses->client.ip% \"%Req->reqpb.clf-request%\" %Req->srvhdrs.clf-status% "
            "%Req->srvhdrs.content-length% %Req->headers.referer% %Req->headers.user-agent% "
            "%Req->headers.authorization%\n"
            "0.0.0.0 \"GET /a?b HTTP/1.0\" 200 42 - tester/1 Basic\n"
            "h.example \"GET /c HTTP/1.1\" 304 - http://r/ - Basic\n"
            "- \"-\" - - - - -\n");
  EXPECT_EQ(ReadFile(generic),
            "format=%pblock.tag% %Req->vars.auth-user% %Ses->client.nothing% %Other% %Req->headers.referer% "
            "%Req->headers.authorization% %Req->headers.proxy-authorization%\n"
            "%T1% %-% %-% %-% %-% %Basic% %Digest%\n");

  pblock_free(init);
}

TEST_F(FlexLogTest, AnExistingLogIsOpenedOnlyUnderItsOwnHeader) {
  const std::string format = "%Req->reqpb.uri% %Req->srvhdrs.clf-status%";
  std::string path = dir_ + "/a.log";
  // Opens log "a" with the given format and returns the result with the error text. The message is
  // copied before its parameter block is freed. The log can stay open without the block because
  // flex_init duplicates its name, format and path.
  auto open_log = [&](const std::string& fmt) {
    pblock* init = pblock_create(4);
    pblock_nvinsert("a", path.c_str(), init);
    pblock_nvinsert("format.a", fmt.c_str(), init);
    int rv = flex_init(init, nullptr, nullptr);
    const char* error = pblock_findval("error", init);
    std::string e = error ? error : "";
    pblock_free(init);
    return std::make_pair(rv, e);
  };
  // Writes one record and closes the log, so that the next open_log finds a complete file, as
  // after a restart.
  auto log_one = [&] {
    Direct d;
    pblock* pb = pblock_create(1);
    pblock_nvinsert("name", "a", pb);
    EXPECT_EQ(flex_log(pb, d.sn, d.rq), 0);
    pblock_free(pb);
    flexTerminate(nullptr);
  };
  ASSERT_EQ(open_log(format), std::make_pair(0, std::string()));
  log_one();
  // A restart with the same format appends.
  ASSERT_EQ(open_log(format), std::make_pair(0, std::string()));
  log_one();
  const std::string written = "format=" + format + "\n/a 200\n/a 200\n";
  EXPECT_EQ(ReadFile(path), written);

  // Another format, one whose header is only the beginning of the file's,
  // and one of which the file's header is only the beginning: refused, the
  // log is not opened and the file is left as it was.
  for (const std::string& other : {std::string("%SYSDATE%"), std::string("%Req->reqpb.uri%"),
                                   format + " %Req->srvhdrs.content-length%"}) {
    // The line feed is part of the header compared. For the shorter format it stands where the
    // file has a blank, and for the longer one a blank stands where the file has its line feed, so
    // neither passes as a match.
    EXPECT_EQ(open_log(other), std::make_pair(-1, "must cycle logfile " + path + " before changing format")) << other;
    // flex_init returned before it linked the log into the list, so a lookup by name finds
    // nothing.
    EXPECT_EQ(flex_log_tokens("a"), 0) << other;
    flexTerminate(nullptr);
    EXPECT_EQ(ReadFile(path), written) << other;
  }
}

TEST_F(FlexLogTest, TwoProcessesOpeningOneNewLogWriteOneHeader) {
  // Only a new file can get two headers, so each round uses a fresh path; the repetition gives the
  // two processes more chances to overlap. The lock is taken before the size is read, so the
  // second process finds the header there and compares it instead of writing its own.
  for (int round = 0; round < 20; ++round) {
    std::string path = dir_ + "/shared" + std::to_string(round) + ".log";
    // The pipe serves as a starting gate: nothing is written to it, and closing it lets both
    // children go.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t kids[2];
    for (pid_t& kid : kids) {
      kid = ::fork();
      ASSERT_GE(kid, 0);
      if (kid == 0) {
        ::close(go[1]);
        // The read returns only when every copy of the write end is closed. A child that kept its
        // own copy open would wait for itself forever.
        char c;
        (void)!::read(go[0], &c, 1);  // both start together
        // The child reports through its exit status and leaves with _exit, so that the exit
        // handlers inherited from the test program do not run in it.
        pblock* init = pblock_create(2);
        pblock_nvinsert("shared", path.c_str(), init);
        ::_exit(flex_init(init, nullptr, nullptr) == 0 && !pblock_findval("error", init) ? 0 : 1);
      }
    }
    ::close(go[0]);
    ::close(go[1]);  // end of file releases both
    // Both children must have ended before the file is read, or a header still to be written could
    // be missed.
    for (pid_t kid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(kid, &status, 0), kid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    std::string text = ReadFile(path);
    EXPECT_EQ(text.rfind("format=", 0), 0u) << text;
    // The search starts at 1 to pass over the header at offset 0; any further "format=" would be a
    // second one.
    EXPECT_EQ(text.find("format=", 1), std::string::npos) << "round " << round << ": " << text;
  }
}

// A resolver that names every address, counting the questions.
int g_asked = 0;
ks::core::NameLookup CountingResolver(const sockaddr_in&, bool, std::string* name) {
  ++g_asked;
  *name = "client.example";
  return ks::core::NameLookup::kName;
}

// The client's name costs a reverse lookup: only a format that prints it
// asks the resolver, on the fast path and on the generic one.
TEST_F(FlexLogTest, OnlyAFormatThatPrintsTheClientsNameAsksTheResolver) {
  ks::core::DnsCacheConfigure(false, 0, 0);  // every lookup reaches the resolver
  // The resolver that was in place is kept and put back at the end of the test.
  ks::core::NameResolver system = ks::core::SetNameResolver(CountingResolver);
  struct Case {
    const char* format;
    bool iponly;
    int asked;
    // Null for the SYSDATE row, whose text depends on the clock; the file is then not compared.
    const char* line;
  } cases[] = {
      {"%Req->reqpb.uri% %Req->srvhdrs.clf-status%", false, 0, "/a 200"},
      {"%SYSDATE% %Req->reqpb.method%", false, 0, nullptr},
      {"%Req->reqpb.uri% %pblock.name%", false, 0, "/a f"},  // the generic path
      {"%Ses->client.ip% %Req->reqpb.uri%", false, 1, "client.example /a"},
      {"%Ses->client.ip% %pblock.name%", false, 1, "client.example f"},
      {"%Ses->client.ip% %Req->reqpb.uri%", true, 0, "0.0.0.0 /a"},
  };
  int round = 0;
  // Directive parameters have no fast id, so the rows with %pblock.name% take the generic path,
  // where the variable gives "f", the name of the log itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Each case needs its own file, because flex_init would refuse one that begins with the header
    // of the case before.
    std::string path = dir_ + "/f" + std::to_string(round++) + ".log";
    pblock* init = pblock_create(4);
    pblock_nvinsert("f", path.c_str(), init);
    pblock_nvinsert("format.f", c.format, init);
    ASSERT_EQ(flex_init(init, nullptr, nullptr), 0);
    pblock_free(init);
    Direct d;
    pblock* pb = pblock_create(2);
    pblock_nvinsert("name", "f", pb);
    if (c.iponly) pblock_nvinsert("iponly", "", pb);
    // Reset just before the call, so that only the lookups made by this one line are counted.
    g_asked = 0;
    EXPECT_EQ(flex_log(pb, d.sn, d.rq), 0);
    EXPECT_EQ(g_asked, c.asked);
    pblock_free(pb);
    flexTerminate(nullptr);
    if (c.line) {
      EXPECT_EQ(ReadFile(path), "format=" + std::string(c.format) + "\n" + c.line + "\n");
    }
  }
  ks::core::SetNameResolver(system);
}

// A value may stand between quotes of the format: a quote, a backslash or
// a control byte in any value is written as \xHH, on both paths.
TEST_F(FlexLogTest, ValuesAreEscapedSoThatQuotedFieldsStayWhole) {
  std::string fast = dir_ + "/fast.log", generic = dir_ + "/generic.log";
  pblock* init = pblock_create(8);
  pblock_nvinsert("fast", fast.c_str(), init);
  pblock_nvinsert("format.fast", "\"%Req->reqpb.clf-request%\" \"%Req->headers.user-agent%\"", init);
  pblock_nvinsert("generic", generic.c_str(), init);
  // x-tag is not among the fast headers, so the same request line is escaped once by each builder.
  pblock_nvinsert("format.generic", "\"%Req->reqpb.clf-request%\" \"%Req->headers.x-tag%\"", init);
  ASSERT_EQ(flex_init(init, nullptr, nullptr), 0);
  ASSERT_EQ(flex_log_tokens("fast"), 1);
  ASSERT_EQ(flex_log_tokens("generic"), 0);
  Direct d;
  pblock_replace("clf-request", "GET /dist/a\"b\\c HTTP/1.0", d.rq->reqpb);
  // The quotes, the tab and the byte 7F are to be escaped, with upper-case digits as in \x7F; the
  // two bytes of the accented letter, both above 7F, pass unchanged.
  pblock_replace("user-agent", "agent \"x\"\t\x7f/caf\xc3\xa9", d.rq->headers);
  // Written as it is, this line feed would end the record early and let the rest pass for a new
  // one.
  pblock_nvinsert("x-tag", "t\"\n", d.rq->headers);
  pblock* pb = pblock_create(2);
  pblock_nvinsert("name", "fast", pb);
  EXPECT_EQ(flex_log(pb, d.sn, d.rq), 0);
  pblock_replace("name", "generic", pb);
  EXPECT_EQ(flex_log(pb, d.sn, d.rq), 0);
  // The values of a cached-file answer come in by another way but go through the same fast
  // builder, so they are escaped alike.
  EXPECT_EQ(flex_log_accel("fast", nullptr, nullptr, nullptr, "GET /\"q HTTP/1.1", nullptr, nullptr, nullptr,
                           nullptr, nullptr, "a\\b", nullptr, nullptr),
            0);
  pblock_free(pb);
  flexTerminate(nullptr);
  // Escaping is for values alone: the quotes in the header line and those the format puts around
  // each field stay as they are.
  EXPECT_EQ(ReadFile(fast),
            "format=\"%Req->reqpb.clf-request%\" \"%Req->headers.user-agent%\"\n"
            "\"GET /dist/a\\x22b\\x5Cc HTTP/1.0\" \"agent \\x22x\\x22\\x09\\x7F/caf\xc3\xa9\"\n"
            "\"GET /\\x22q HTTP/1.1\" \"a\\x5Cb\"\n");
  EXPECT_EQ(ReadFile(generic),
            "format=\"%Req->reqpb.clf-request%\" \"%Req->headers.x-tag%\"\n"
            "\"GET /dist/a\\x22b\\x5Cc HTTP/1.0\" \"t\\x22\\x0A\"\n");
  pblock_free(init);
}

TEST_F(FlexLogTest, ALongLineIsCutBeforeTheFieldThatDoesNotFit) {
  std::string path = dir_ + "/long.log";
  pblock* init = pblock_create(4);
  pblock_nvinsert("long", path.c_str(), init);
  pblock_nvinsert("format.long", "%Req->reqpb.uri% %Req->headers.user-agent%", init);
  ASSERT_EQ(flex_init(init, nullptr, nullptr), 0);
  Direct d;
  // The URI and the blank after it take 3001 of the 4096 characters. With the 2000 of the user
  // agent and the 2 held in reserve that makes 5003, so the user agent is left out whole rather
  // than shortened.
  pblock_replace("uri", std::string(3000, 'u').c_str(), d.rq->reqpb);
  pblock_replace("user-agent", std::string(2000, 'a').c_str(), d.rq->headers);
  pblock* pb = pblock_create(1);
  pblock_nvinsert("name", "long", pb);
  EXPECT_EQ(flex_log(pb, d.sn, d.rq), 0);
  pblock_free(pb);
  flexTerminate(nullptr);
  // Cut before the field that does not fit, and still ended by its line
  // feed: the next record starts a line of its own.
  EXPECT_EQ(ReadFile(path),
            "format=%Req->reqpb.uri% %Req->headers.user-agent%\n" + std::string(3000, 'u') + " \n");
  pblock_free(init);
}

}  // namespace
