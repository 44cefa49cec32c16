/*
 * These tests run the cookie functions against a real database file under the fixture's root
 * directory, with the clock set by hand. Most of them make a cookie, take its random string from
 * the header and then look it up, delete it or purge it, checking both the status and the raw
 * lines of the file. Two tests fork: one has several processes work on the file at once, the other
 * holds its lock in a child. The fixture must set gc and the clock before a cookie is made, since
 * lookups read gc_program and expiries are compared with exact seconds.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/cookie_internal.h"
#include "gateway/escape.h"
#include "gateway/testutil.h"
#include "platform/runtime/calendar.h"

namespace ks::gateway::testing {
namespace {

constexpr PRTime kT0 = 1800000000LL * 1000000;  // a fixed "now"

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void At(long seconds_after_t0) { PR_SetNowForTesting(kT0 + static_cast<PRTime>(seconds_after_t0) * 1000000); }

// conf_ starts zeroed, so gc_program is 0 until a test sets it. gc points into the fixture and is
// cleared in TearDown, before conf_ goes away.
class CookieTest : public GatewayTest {
 protected:
  pelkconfig conf_{};
  void SetUp() override {
    GatewayTest::SetUp();
    db_ = root_ + "/bin/admin/admin/authck/cookies";
    // pelk_opencookiedb creates the file but not its directory.
    ASSERT_EQ(::mkdir((root_ + "/bin/admin/admin/authck").c_str(), 0700), 0);
    gc = &conf_;
    At(0);
  }
  void TearDown() override {
    PR_SetNowForTesting(0);
    gc = nullptr;
    GatewayTest::TearDown();
  }
  // Stores a cookie and answers its random string.
  std::string Make(const char* dn, const char* pw, int lifetime) {
    int error = -1;
    char* header = pelk_mkcookie(dn, pw, lifetime, &error);
    EXPECT_NE(header, nullptr) << error;
    if (!header) return "";
    std::string h = header;
    std::free(header);
    std::string prefix = "Set-cookie: tgnmvonrmx=";
    EXPECT_EQ(h.rfind(prefix, 0), 0u) << h;
    EXPECT_EQ(h.substr(h.size() - 8), "; path=/");
    // The 16 random bytes are written as 32 digits. The escaped DN must fill all that is left
    // between them and the path attribute.
    std::string random = h.substr(prefix.size(), 32);
    EXPECT_EQ(h.substr(prefix.size() + 32, h.size() - 8 - prefix.size() - 32), ":" + UrlEscape(dn));
    return random;
  }
  // (status, password)
  std::pair<int, std::string> Lookup(const std::string& random, const char* dn) {
    char* pw = nullptr;
    int rc = pelk_ckdn2passwd(random.c_str(), dn, &pw);
    std::string p = pw ? pw : "(null)";
    std::free(pw);
    return {rc, p};
  }
  std::vector<std::string> FileLines() {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(db_));
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
  }
  std::string db_;
};

// The colon in the DN checks that the DN field runs to the end of the line, and the capitals check
// that matching is exact.
const char* const kDn = "uid=joe, ou=People: Staff, o=KestraneRoot";
// Holds a colon, a line end and bytes beyond ASCII, each of which must come back unchanged from a
// one-line record.
const char* const kPw = "pa:ss\nw\xc3\xb6rd";

TEST_F(CookieTest, StoreAndLookUp) {
  std::string r = Make(kDn, kPw, 3600);
  ASSERT_EQ(r.size(), 32u);
  struct stat st;
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::vector<std::string> lines = FileLines();
  ASSERT_EQ(lines.size(), 2u);
  // Ten digits and ten spaces fill the 20-character number field, so the line is 31 characters
  // long without its newline.
  EXPECT_EQ(lines[0], "lastpurge: " + std::to_string(1800000000) + std::string(10, ' '));
  EXPECT_EQ(lines[1].substr(0, 40), CookieKey(r));
  // The random string must not be in the record, because the password's keys are derived from it.
  EXPECT_EQ(lines[1].find(r), std::string::npos);

  struct Case {
    std::string random;
    const char* dn;
    int rc;
    std::string pw;
  } cases[] = {
      {r, kDn, 0, kPw},
      {r, "uid=joe, ou=people: staff, o=kestraneroot", 25, "(null)"},  // the DN must match exactly
      {r.substr(0, 31), kDn, 25, "(null)"},                              // a prefix is another cookie
      {r + "0", kDn, 25, "(null)"},
      {CookieKey(r), kDn, 25, "(null)"},  // the key field itself is not a cookie
      {"[unauthenticated]", kDn, 0, "(null)"},
  };
  for (const auto& c : cases) {
    auto got = Lookup(c.random, c.dn);
    EXPECT_EQ(got.first, c.rc) << c.random << " " << c.dn;
    EXPECT_EQ(got.second, c.pw) << c.random;
  }
  // A second user, and the listing.
  std::string r2 = Make("uid=ann,o=x", "second secret", 10);
  EXPECT_EQ(Lookup(r2, "uid=ann,o=x"), std::make_pair(0, std::string("second secret")));
  out_.clear();
  // Twenty seconds on, the cookie made for 10 seconds has expired and the one for 3600 has not,
  // hence one expired entry of two.
  At(20);
  pelk_traverse_db();
  EXPECT_NE(out_.find(":" + std::string(kDn) + "\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find(":uid=ann,o=x (expired)\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("2 entries, 1 expired\n"), std::string::npos) << out_;
  // No password anywhere in the clear.
  for (const std::string& text : {ReadAll(db_), out_}) {
    EXPECT_EQ(text.find("second secret"), std::string::npos);
    EXPECT_EQ(text.find("w\xc3\xb6rd"), std::string::npos);
    EXPECT_EQ(text.find("pa:ss"), std::string::npos);
  }
  // Storing refuses what would break a line; no DN, no cookie.
  EXPECT_EQ(pelk_storecookie(r.c_str(), "cn=a\nb", "pw", 10), PELK_CK_NOWRITE);
  int error = 0;
  EXPECT_EQ(pelk_mkcookie("", "pw", 10, &error), nullptr);
  EXPECT_EQ(error, PELK_CK_NODN);
}

TEST_F(CookieTest, ExpiryAndTheModifyProgramsGrace) {
  std::string r = Make(kDn, kPw, 100);
  // The expiry is T0 + 100. That second itself is still accepted and 101 is refused;
  // PELK_PROG_DOMODIFY adds 300, so 400 is accepted and 401 refused. Another program gets no extra
  // time, but is accepted at 50 as usual.
  struct Case {
    long at;
    int program;
    int rc;
  } cases[] = {{100, 0, 0}, {101, 0, 27}, {101, PELK_PROG_DOMODIFY, 0}, {400, PELK_PROG_DOMODIFY, 0},
               {401, PELK_PROG_DOMODIFY, 27}, {50, PELK_PROG_EDIT, 0}};
  for (const auto& c : cases) {
    At(c.at);
    conf_.gc_program = c.program;
    EXPECT_EQ(Lookup(r, kDn).first, c.rc) << c.at << " " << c.program;
  }
  conf_.gc_program = 0;
  At(0);
  // A cookie tampered with in the file no longer opens.
  std::string text = ReadAll(db_);
  // Skips the first line, the 40-digit key and its colon, which gives the start of the expiry.
  size_t at = text.find('\n') + 1 + 40 + 1;
  // From the colon before the password, 5 further on is the fifth digit, inside the third byte of
  // the IV. The tag covers the IV, so changing one digit there is enough to make the check fail.
  at = text.find(':', at) + 5;
  text[at] = text[at] == 'a' ? 'b' : 'a';
  WriteFile(db_, text);
  EXPECT_EQ(Lookup(r, kDn).first, PELK_CK_MALFORMED);
}

TEST_F(CookieTest, DeletePurgeAndOldRecords) {
  std::string keep = Make("uid=keep,o=x", "k", 3600);
  std::string gone = Make(kDn, kPw, 3600);
  std::string gone2 = Make(kDn, "other session", 3600);
  // Logging out removes every record of the DN at once (the purge).
  std::string value = "tgnmvonrmx=" + gone + ":" + UrlEscape(kDn);
  EXPECT_EQ(pelk_delcookie(value.data()), 0);
  EXPECT_EQ(Lookup(gone, kDn).first, PELK_CK_NOTFOUND);
  EXPECT_EQ(Lookup(gone2, kDn).first, PELK_CK_NOTFOUND);
  EXPECT_EQ(Lookup(keep, "uid=keep,o=x").first, 0);
  // The purge has already removed the DN's records, so a second logout finds nothing to blank.
  EXPECT_EQ(pelk_delcookie(value.data()), PELK_CK_NOTFOUND);
  // The three values lack the colon, the '=' or both, and are refused before the database is
  // opened.
  for (const char* bad : {"tgnmvonrmx", "tgnmvonrmx=abc", "nothing"}) {
    std::string b = bad;
    EXPECT_EQ(pelk_delcookie(b.data()), -1) << bad;
  }

  // A record of the earlier plain form still gives its password; behind a
  // malformed line a deleted record stays, zeros and 'x's, and answers 27.
  std::string plain = "0123456789abcdef0123456789abcdef";
  std::string tail = plain + ":" + std::to_string(1800000000 + 50) + ":old%3Apass%20word:cn=old\n";
  std::string deleted = Make("cn=del", "del pw", 3600);
  std::string text = ReadAll(db_);
  // The first 32 bytes are the lastpurge line. The malformed line goes right behind it, so every
  // record lies where a purge no longer drops anything.
  WriteFile(db_, text.substr(0, 32) + "malformed line\n" + text.substr(32) + tail);
  EXPECT_EQ(Lookup(plain, "cn=old"), std::make_pair(0, std::string("old:pass word")));
  std::string dv = "tgnmvonrmx=" + deleted + ":cn%3Ddel";
  // Succeeds although its purge returns -1, because the record was blanked before the purge ran.
  EXPECT_EQ(pelk_delcookie(dv.data()), 0);
  std::vector<std::string> lines = FileLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "malformed line");
  bool seen = false;
  for (const std::string& l : lines) {
    if (l.rfind(CookieKey(deleted), 0) != 0) continue;
    seen = true;
    CookieRecord r;
    ASSERT_TRUE(SplitRecord(l, &r));
    EXPECT_EQ(r.expiry, std::string(r.expiry.size(), '0'));
    EXPECT_EQ(r.password, std::string(r.password.size(), 'x'));
  }
  EXPECT_TRUE(seen);
  // The key still matches, but an expiry of all zeros is long past; lookup answers before it would
  // try to open the 'x's.
  EXPECT_EQ(Lookup(deleted, "cn=del").first, PELK_CK_EXPIRED);
  EXPECT_EQ(pelk_purgedatabase(nullptr), -1);
  EXPECT_EQ(Lookup(keep, "uid=keep,o=x").first, 0);
}

TEST_F(CookieTest, TimedPurges) {
  // The first store writes T0 as the last purge time, and the later clock settings count from
  // there. Cookie a expires after 10 seconds but stays in the file until a purge runs.
  std::string a = Make("cn=a", "a", 10);  // creates the file: last purge at 0
  At(100);
  std::string b = Make("cn=b", "b", 10000);
  EXPECT_EQ(FileLines().size(), 3u);  // within 600 seconds: no purge; a stays
  At(600);
  Make("cn=c", "c", 10000);
  EXPECT_EQ(FileLines().size(), 4u);  // the last purge is not yet more than 600 seconds old
  At(601);
  Make("cn=d", "d", 10000);
  std::vector<std::string> lines = FileLines();
  ASSERT_EQ(lines.size(), 4u);  // a (expired) is gone; b, c, d stay
  EXPECT_EQ(lines[0], "lastpurge: " + std::to_string(1800000601) + std::string(10, ' '));
  EXPECT_EQ(Lookup(b, "cn=b").first, 0);
  EXPECT_EQ(Lookup(a, "cn=a").first, PELK_CK_NOTFOUND);
  // Null would drop expired records only; naming the DN also drops b, which is still valid. The
  // first line, c and d remain.
  EXPECT_EQ(pelk_purgedatabase("cn=b"), 1);
  EXPECT_EQ(FileLines().size(), 3u);
}

TEST_F(CookieTest, ManyProcessesAtOnce) {
  constexpr int kProcs = 6, kRounds = 20;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kRounds; ++i) {
        // Each process's clock runs ahead, so purges happen along the way.
        PR_SetNowForTesting(kT0 + static_cast<PRTime>(i) * 700 * 1000000);
        std::string dn = "uid=p" + std::to_string(p) + "-" + std::to_string(i) + ",o=x";
        std::string pw = "pw-" + std::to_string(p) + "-" + std::to_string(i);
        int error = 0;
        char* h = pelk_mkcookie(dn.c_str(), pw.c_str(), 1000000, &error);
        if (!h) {
          ++bad;
          continue;
        }
        // 23 is the length of "Set-cookie: tgnmvonrmx=".
        std::string random = std::string(h).substr(23, 32);
        std::free(h);
        char* got = nullptr;
        if (pelk_ckdn2passwd(random.c_str(), dn.c_str(), &got) != 0 || !got || pw != got) ++bad;
        std::free(got);
        if (i % 3 == 0) {
          std::string v = "tgnmvonrmx=" + random + ":" + UrlEscape(dn);
          if (pelk_delcookie(v.data()) != 0) ++bad;
          if (pelk_ckdn2passwd(random.c_str(), dn.c_str(), &got) != PELK_CK_NOTFOUND) ++bad;
        }
      }
      // _Exit ends the child without running the fixture's TearDown, which would work on the files
      // the other processes still use. An exit status holds 8 bits, hence the limit of 255.
      std::_Exit(bad > 255 ? 255 : bad);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Well-formed: the first line, then whole records, each process's kept
  // records present once.
  std::vector<std::string> lines = FileLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].size(), 31u);
  EXPECT_EQ(lines[0].rfind("lastpurge: ", 0), 0u);
  size_t records = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    CookieRecord r;
    ASSERT_TRUE(SplitRecord(lines[i], &r)) << lines[i];
    EXPECT_EQ(r.key.size(), 40u);
    EXPECT_EQ(r.dn.substr(0, 5), "uid=p");
    ++records;
  }
  // Rounds 0, 3, up to 18 delete their cookie, which is (20 + 2) / 3 = 7 of 20. Each process keeps
  // 13, so six leave 78.
  EXPECT_EQ(records, static_cast<size_t>(kProcs * (kRounds - (kRounds + 2) / 3)));
}

TEST_F(CookieTest, LockHeldElsewhereEndsIn30) {
  std::string r = Make(kDn, kPw, 3600);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::FILE* db = pelk_opencookiedb();
    char c = db ? 'y' : 'n';
    if (::write(fds[1], &c, 1) != 1) std::_Exit(2);
    ::sleep(30);
    std::_Exit(0);
  }
  ::close(fds[1]);
  char c = 0;
  // Waits for the child's byte, so the lookup cannot start before the lock is held.
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  ASSERT_EQ(c, 'y');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Lookup(r, kDn).first, PELK_CK_NOOPEN);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lookup retries for 10 seconds before it gives up. The upper bound lies below the child's
  // 30 seconds of sleep, so the answer cannot come from the lock having been released.
  EXPECT_GE(waited, 9.5);
  EXPECT_LT(waited, 25.0);
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  // Free again once the holder is gone.
  EXPECT_EQ(Lookup(r, kDn).first, 0);
}

TEST_F(CookieTest, GmtTimeAndRandomStrings) {
  At(0);
  char* t = pelk_t2gmts();
  // 1800000000 seconds after the epoch, with the year in two digits.
  EXPECT_STREQ(t, "Friday, 15-Jan-27 08:00:00 GMT");
  std::free(t);
  char* a = pelk_mkrndstr();
  char* b = pelk_mkrndstr();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(a).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(std::strlen(a), 32u);
  EXPECT_STRNE(a, b);
  std::free(a);
  std::free(b);
}

}  // namespace
}  // namespace ks::gateway::testing
