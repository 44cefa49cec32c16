/*
 * Exercises the common-log writer end to end: a fixture opens a real log in a temporary directory,
 * fills a hand-made session and request, calls the record functions and reads the file back.
 * Buffered lines reach the disk only after a flush, so LastLine flushes before it reads, and Parse
 * then splits the line into fields while checking its shape. The user-agent and key-size lines
 * bypass the buffer, so their test reads the file without a flush. Two tests leave this path: one
 * calls ClfDate under changing time zones, the other tries to open a log in a directory that does
 * not exist.
 */
#include "lib/safs/clf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::ReadFile;

// One log line split up. The zone keeps its sign, as in "+0530", and the request keeps its \xHH
// escapes, since Parse undoes none of them.
struct Fields {
  std::string host, user, date, zone, request, status, length, cipher, dn;
};

// True when the n characters from pos exist and are all decimal digits; a string that ends early
// gives false instead of being read past its end.
bool IsDigits(const std::string& s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// host - user [dd/Mon/yyyy:hh:mm:ss +hhmm] "request" status length cipher { dn }
Fields Parse(const std::string& line) {
  Fields f;
  // The first " - " ends the host. When it is missing, the search for " [" starts at 0, which does
  // no harm because ok is false then.
  size_t sp1 = line.find(" - ");
  size_t sp2 = line.find(" [", sp1 == std::string::npos ? 0 : sp1);
  size_t q1 = line.find("] \"");
  // Searched from the right, so that a quote inside the request does not end the field early. Text
  // of the same form inside the DN would be taken instead, as it would for the brace below.
  size_t q2 = line.rfind("\" ");
  size_t brace = line.rfind(" { ");
  bool ok = sp1 != std::string::npos && line.compare(sp1, 3, " - ") == 0 && sp2 != std::string::npos &&
            q1 != std::string::npos && q2 != std::string::npos && q2 > q1 && brace != std::string::npos &&
            line.size() >= 2 && line.compare(line.size() - 2, 2, " }") == 0;
  EXPECT_TRUE(ok) << line;
  // Without all the positions the substr calls below would start out of range and throw, so a
  // malformed line gives empty fields.
  if (!ok) return f;
  f.host = line.substr(0, sp1);
  f.user = line.substr(sp1 + 3, sp2 - sp1 - 3);
  // The stamp lies between " [" and "]": 20 characters of date, a space and 5 of zone make 26, as
  // in "14/Nov/2023:22:13:20 +0000".
  std::string stamp = line.substr(sp2 + 2, q1 - sp2 - 2);  // date zone
  EXPECT_EQ(stamp.size(), 26u) << line;
  EXPECT_TRUE(IsDigits(stamp, 0, 2) && stamp[2] == '/' && stamp[6] == '/' && IsDigits(stamp, 7, 4) &&
              stamp[11] == ':' && IsDigits(stamp, 12, 2) && stamp[14] == ':' && IsDigits(stamp, 15, 2) &&
              stamp[17] == ':' && IsDigits(stamp, 18, 2) && stamp[20] == ' ' &&
              (stamp[21] == '+' || stamp[21] == '-') && IsDigits(stamp, 22, 4))
      << line;
  f.date = stamp.substr(0, 20);
  f.zone = stamp.size() > 21 ? stamp.substr(21) : "";
  f.request = line.substr(q1 + 3, q2 - q1 - 3);
  // Splitting at blanks works because status, length and cipher hold none; the DN may hold some
  // and is therefore cut out by position.
  std::istringstream rest(line.substr(q2 + 2, brace - q2 - 2));
  rest >> f.status >> f.length >> f.cipher;
  f.dn = line.substr(brace + 3, line.size() - 2 - brace - 3);
  return f;
}

// Every test gets its own directory, a log named "global" and a request. clf_terminate takes no
// handle and closes all logs, so the next test can open "global" afresh.
class ClfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ks::testing::MakeTempDir("clf");
    path_ = dir_ + "/access";
    pblock* pb = pblock_create(2);
    pblock_nvinsert("global", path_.c_str(), pb);
    // Any ordinary parameter would be opened as a log file; clf_init has to take this one out of
    // pb, which the check below confirms.
    pblock_nvinsert("server-version", "x", pb);
    ASSERT_EQ(clf_init(pb, nullptr, nullptr), 0);
    EXPECT_EQ(pblock_find("server-version", pb), nullptr);
    pblock_free(pb);
    // sn_ is a plain member and not made by session_create, so its client block is created here
    // and freed in TearDown.
    sn_.client = pblock_create(4);
    pblock_nvinsert("ip", "192.0.2.7", sn_.client);
    pblock_nvinsert("dns", "client.example", sn_.client);
    rq_ = request_create();
  }
  void TearDown() override {
    request_free(rq_);
    pblock_free(sn_.client);
    clf_terminate(nullptr);
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir_));
  }
  // Writes the buffered lines out and returns the last line.
  std::string LastLine() {
    logbuf_flush_all();
    std::string text = ReadFile(path_);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // With the final newline gone, rfind finds the one before the last line; a log of a single
    // line has none left and is returned whole.
    text.pop_back();
    size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
  }
  std::string dir_, path_;
  Session sn_{};
  Request* rq_ = nullptr;
};

// With both dns and ip known the host name is logged, and "200 OK" loses its reason phrase. The
// null parameter block selects the default log.
TEST_F(ClfTest, ALineWithEveryField) {
  pblock_nvinsert("clf-request", "GET /a?b HTTP/1.1", rq_->reqpb);
  pblock_nvinsert("auth-user", "admin", rq_->vars);
  pblock_nvinsert("status", "200 OK", rq_->srvhdrs);
  pblock_nvinsert("content-length", "1234", rq_->srvhdrs);
  pblock_nvinsert("cipher", "RC4", sn_.client);
  pblock_nvinsert("user_dn", "uid=admin, o=x", sn_.client);
  ASSERT_EQ(clf_record(nullptr, &sn_, rq_), KS_PROCEED);
  Fields f = Parse(LastLine());
  EXPECT_EQ(f.host, "client.example");
  EXPECT_EQ(f.user, "admin");
  EXPECT_EQ(f.request, "GET /a?b HTTP/1.1");
  EXPECT_EQ(f.status, "200");
  EXPECT_EQ(f.length, "1234");
  EXPECT_EQ(f.cipher, "RC4");
  EXPECT_EQ(f.dn, "uid=admin, o=x");
}

TEST_F(ClfTest, MissingFieldsAreDashesAndStatusIsCutToThreeCharacters) {
  pblock_nvinsert("clf-request", "GET / HTTP/1.0", rq_->reqpb);
  ASSERT_EQ(clf_record(nullptr, &sn_, rq_), KS_PROCEED);
  std::string line = LastLine();
  Fields f = Parse(line);
  EXPECT_EQ(f.user, "-");
  EXPECT_EQ(f.status, "-");
  EXPECT_EQ(f.length, "-");
  EXPECT_EQ(f.cipher, "-");
  EXPECT_EQ(f.dn, "-");
  // Parse skips repeated blanks, so only this comparison with the raw text pins the single spaces
  // between the fields.
  EXPECT_NE(line.find("\"GET / HTTP/1.0\" - - - { - }"), std::string::npos) << line;

  struct {
    const char* status;
    const char* logged;
  } cases[] = {{"404 Not Found", "404"}, {"304", "304"}, {"30", "30"}};
  for (const auto& c : cases) {
    pblock_replace("status", c.status, rq_->srvhdrs);
    ASSERT_EQ(clf_record(nullptr, &sn_, rq_), KS_PROCEED);
    EXPECT_EQ(Parse(LastLine()).status, c.logged) << c.status;
  }
}

TEST_F(ClfTest, IponlyNamesAndMissingLogs) {
  pblock_nvinsert("clf-request", "GET / HTTP/1.0", rq_->reqpb);
  pblock* pb = pblock_create(2);
  pblock_nvinsert("iponly", "", pb);
  ASSERT_EQ(clf_record(pb, &sn_, rq_), KS_PROCEED);
  EXPECT_EQ(Parse(LastLine()).host, "192.0.2.7");
  // A name without an open log is refused; the line does not fall back to "global".
  pblock_nvinsert("name", "other", pb);
  EXPECT_EQ(clf_record(pb, &sn_, rq_), KS_ABORTED);
  pblock_free(pb);
  Request* bare = request_create();
  EXPECT_EQ(clf_record(nullptr, &sn_, bare), KS_NOACTION);
  request_free(bare);
}

// The user is not a quoted field, so its newline becomes '?' and not \x0A. A single newline in the
// whole file shows that the value could not start a second line.
TEST_F(ClfTest, ControlCharactersCannotBreakALine) {
  pblock_nvinsert("clf-request", "GET /x HTTP/1.0", rq_->reqpb);
  pblock_nvinsert("auth-user", "eve\n127.0.0.1 - admin [forged", rq_->vars);
  ASSERT_EQ(clf_record(nullptr, &sn_, rq_), KS_PROCEED);
  logbuf_flush_all();
  std::string text = ReadFile(path_);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("eve?127.0.0.1"), std::string::npos) << text;
}

// The request line is a quoted field: a quote, a backslash or a control
// byte in it is written as \xHH, so that the line still parses.
TEST_F(ClfTest, TheRequestLineIsEscapedInsideItsQuotes) {
  struct Case {
    const char* request;
    const char* logged;
  } cases[] = {
      {"GET /dist/a\"b HTTP/1.0", "GET /dist/a\\x22b HTTP/1.0"},
      {"GET /a\\b HTTP/1.0", "GET /a\\x5Cb HTTP/1.0"},
      // A forged end of field and a forged line.
      {"GET /\" 200 1 - { - }\n1.2.3.4 - x [ HTTP/1.0",
       "GET /\\x22 200 1 - { - }\\x0A1.2.3.4 - x [ HTTP/1.0"},
      {"GET /t\tu\x7f HTTP/1.0", "GET /t\\x09u\\x7F HTTP/1.0"},
      // Bytes above ASCII (a UTF-8 path) are written as they are.
      {"GET /caf\xc3\xa9 HTTP/1.0", "GET /caf\xc3\xa9 HTTP/1.0"},
  };
  for (const Case& c : cases) {
    pblock_replace("clf-request", c.request, rq_->reqpb);
    ASSERT_EQ(clf_record(nullptr, &sn_, rq_), KS_PROCEED);
    std::string line = LastLine();
    // Parse looks for the closing quote from the right, so it would accept a stray quote. Matching
    // from the opening quote through the dashes proves where the field ends.
    EXPECT_NE(line.find(std::string("\"") + c.logged + "\" - - - { - }"), std::string::npos) << line;
    EXPECT_EQ(Parse(line).request, c.logged);
  }
  // The fast path's lines are written by the same code.
  ASSERT_EQ(clf_record_accel("global", "h", "GET /q\"r HTTP/1.1", nullptr, "5", "200 OK"), 0);
  EXPECT_EQ(Parse(LastLine()).request, "GET /q\\x22r HTTP/1.1");
}

// A null log name means "global" and a null host gets a fixed text. The arguments pass length
// before status, while the line shows status first: length "10" without a status reads "- 10 -".
TEST_F(ClfTest, FastPathLines) {
  ASSERT_EQ(clf_record_accel(nullptr, nullptr, "GET /f HTTP/1.1", nullptr, "10", nullptr), 0);
  std::string line = LastLine();
  Fields f = Parse(line);
  EXPECT_EQ(f.host, "error getting host");
  EXPECT_NE(line.find("\"GET /f HTTP/1.1\" - 10 - { - }"), std::string::npos) << line;
  ASSERT_EQ(clf_record_accel("global", "h", "GET /g HTTP/1.1", "u", "5", "200 OK"), 0);
  f = Parse(LastLine());
  EXPECT_EQ(f.host, "h");
  EXPECT_EQ(f.user, "u");
  EXPECT_EQ(f.status, "200");
  EXPECT_EQ(clf_record_accel("nosuch", "h", "GET / HTTP/1.1", nullptr, "5", "200"), -1);
}

TEST_F(ClfTest, ZonesEastAndWestOfUtc) {
  // setenv may invalidate the pointer from getenv, so the value is copied first; afterwards saved
  // only tells whether TZ was set at all.
  const char* saved = std::getenv("TZ");
  std::string keep = saved ? saved : "";
  // The sign in Etc names is turned round: Etc/GMT+8 lies eight hours west of UTC and gives -0800.
  // The Indian and Nepalese zones need the minutes as well as the hours.
  struct {
    const char* tz;
    const char* zone;
  } cases[] = {{"Asia/Kolkata", "+0530"}, {"Etc/GMT+8", "-0800"}, {"UTC", "+0000"}, {"Asia/Kathmandu", "+0545"}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library read TZ again; a conversion to local time need not do so by itself.
    tzset();
    char date[32], sign;
    int h, m;
    ks::safs::ClfDate(1700000000, date, &sign, &h, &m);
    char zone[8];
    std::snprintf(zone, sizeof zone, "%c%02d%02d", sign, h, m);
    EXPECT_STREQ(zone, c.zone) << c.tz;
  }
  setenv("TZ", "UTC", 1);
  tzset();
  char date[32], sign;
  int h, m;
  ks::safs::ClfDate(1700000000, date, &sign, &h, &m);
  // 1700000000 is 19675 whole days and 80000 seconds, and 80000 seconds are 22 hours, 13 minutes
  // and 20 seconds.
  EXPECT_STREQ(date, "14/Nov/2023:22:13:20");
  if (saved) setenv("TZ", keep.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST_F(ClfTest, UserAgentAndKeySizeLines) {
  pblock_nvinsert("user-agent", "curl/8.0", rq_->headers);
  // The address is logged here even though the session also has a host name.
  ASSERT_EQ(record_useragent(nullptr, &sn_, rq_), KS_PROCEED);
  EXPECT_EQ(ReadFile(path_), "192.0.2.7 curl/8.0\n");
  pblock* pb = pblock_create(1);
  pblock_nvinsert("name", "nosuch", pb);
  EXPECT_EQ(record_useragent(pb, &sn_, rq_), KS_ABORTED);
  pblock_free(pb);

  conf_globals.security = 0;
  EXPECT_EQ(record_keysize(nullptr, &sn_, rq_), KS_NOACTION);
  conf_globals.security = 1;
  EXPECT_EQ(record_keysize(nullptr, &sn_, rq_), KS_PROCEED);  // no key size: nothing written
  pblock_nvinsert("keysize", "128", sn_.client);
  ASSERT_EQ(record_keysize(nullptr, &sn_, rq_), KS_PROCEED);
  // conf_globals is shared by the whole process, so the setting must not stay on for later tests.
  conf_globals.security = 0;
  std::string text = ReadFile(path_);
  size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string line = text.substr(nl + 1);
  EXPECT_EQ(line.rfind("192.0.2.7: [", 0), 0u) << text;
  // The date depends on the clock, so a sample line of the same layout supplies the expected
  // length, and only the fixed start and the last 20 characters are compared literally.
  EXPECT_EQ(line.size(), std::string("192.0.2.7: [14/Nov/2023:22:13:20 +0000] using keysize 128\n").size()) << text;
  EXPECT_EQ(line.substr(line.size() - 20), "] using keysize 128\n") << text;
}

// "fn" must be skipped and not opened as a log. The error text belongs to pb, so it is compared
// before the block is freed.
TEST(ClfInit, AFileThatCannotBeOpenedIsAnError) {
  pblock* pb = pblock_create(2);
  pblock_nvinsert("fn", "clf-init", pb);
  pblock_nvinsert("global", "/nonexistent-dir/access", pb);
  EXPECT_EQ(clf_init(pb, nullptr, nullptr), -1);
  const char* err = pblock_findval("error", pb);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "can't open logfile /nonexistent-dir/access (No such file or directory)");
  pblock_free(pb);
  clf_terminate(nullptr);
}

}  // namespace
