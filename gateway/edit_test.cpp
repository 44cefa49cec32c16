// The editor's query string and directory URL readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gateway/context.h"
#include "gateway/pelk_edit.h"

namespace {

// Runs the editor's two readers over tables of inputs and compares each output with the row's
// expected value. Each test resets the gateway context, sends its output to a local string, walks
// its table and resets again. Or turns a null pointer into "(null)", so a missing value can be
// compared as a string and told apart from an empty one.
std::string Or(const char* s) { return s ? s : "(null)"; }

TEST(EditQuery, Pieces) {
  // An "add" piece raises options from 4 to 12 only when the whole word matches, in either case:
  // "addx" leaves 4. "reauth" needs only its prefix, so "reauthX" counts and "reaut" does not.
  // When "dn=" is repeated, the first one wins.
  struct Case {
    const char* query;
    const char* path;
    std::string tmpl, dn;
    int options, reauth;
    std::string lang, info, dnattr, dndesc;
  } cases[] = {
      {"person&dn=uid%3Djoe%2Co%3Dx&add", nullptr, "person", "uid=joe,o=x", 12, 0, "(null)", "(null)", "(null)",
       "(null)"},
      {"&dn=a+b", nullptr, "(null)", "a b", 4, 0, "(null)", "(null)", "(null)", "(null)"},
      {"person&addx&ADD", nullptr, "person", "(null)", 12, 0, "(null)", "(null)", "(null)", "(null)"},
      {"person&addx", nullptr, "person", "(null)", 4, 0, "(null)", "(null)", "(null)", "(null)"},
      {"t&reauthX&Lang=de", nullptr, "t", "(null)", 4, 1, "de", "(null)", "(null)", "(null)"},
      {"t&reaut", nullptr, "t", "(null)", 4, 0, "(null)", "(null)", "(null)", "(null)"},
      {"t&dn=first&DN=second&info=a%26b&dnattr=seeAlso&dndesc=x%3Cy", nullptr, "t", "first", 4, 0, "(null)",
       "a&b", "seeAlso", "x<y"},
      // PATH_INFO when no "dn=" was given; not decoded.
      {"t", "/uid=a%20b", "t", "uid=a%20b", 4, 0, "(null)", "(null)", "(null)", "(null)"},
      {"t&dn=q", "/uid=p", "t", "q", 4, 0, "(null)", "(null)", "(null)", "(null)"},
      {"", "", "(null)", "(null)", 4, 0, "(null)", "(null)", "(null)", "(null)"},
      {nullptr, nullptr, "(null)", "(null)", 4, 0, "(null)", "(null)", "(null)", "(null)"},
      // The template name is taken as it stands.
      {"a%2Fb&&&", nullptr, "a%2Fb", "(null)", 4, 0, "(null)", "(null)", "(null)", "(null)"},
  };
  // Declared outside the loop because its address is handed to the capture; it has to live until
  // the closing Reset.
  std::string out;
  ks::gateway::Reset();
  ks::gateway::CaptureForTest(&out);
  for (const auto& c : cases) {
    pelkeditquery q;
    pelk_edit_parse_query(c.query, c.path, &q);
    std::string where = Or(c.query) + " / " + Or(c.path);
    EXPECT_EQ(Or(q.pq_template), c.tmpl) << where;
    EXPECT_EQ(Or(q.pq_dn), c.dn) << where;
    EXPECT_EQ(q.pq_options, c.options) << where;
    EXPECT_EQ(q.pq_reauth, c.reauth) << where;
    EXPECT_EQ(Or(q.pq_lang), c.lang) << where;
    EXPECT_EQ(Or(q.pq_info), c.info) << where;
    EXPECT_EQ(Or(q.pq_dnattr), c.dnattr) << where;
    EXPECT_EQ(Or(q.pq_dndesc), c.dndesc) << where;
    // Released after the checks, which still read its strings. EXPECT failures do not leave the
    // loop, so this runs for failing rows too.
    pelk_edit_free_query(&q);
  }
  ks::gateway::Reset();
}

TEST(EditQuery, DirectoryUrls) {
  // The scheme alone decides secure. A port from the URL is required, and so is the '/' after it,
  // though nothing need follow that slash.
  struct Case {
    const char* url;
    int rc;
    std::string host;
    int port, secure;
  } cases[] = {
      {"ldap://dir.example:389/o=x", 0, "dir.example", 389, 0},
      {"ldaps://dir.example:636/o=x", 0, "dir.example", 636, 1},
      {"ldap://127.0.0.1:3890/", 0, "127.0.0.1", 3890, 0},
      {"ldap://dir.example/o=x", -1, "(null)", 0, 0},       // no port
      {"ldap://dir.example:389", -1, "(null)", 0, 0},       // no '/' after the port
      {"ldap://dir.example:/o=x", -1, "(null)", 0, 0},      // empty port
      {"ldap://dir.example:3x9/o=x", -1, "(null)", 0, 0},   // not a number
      {"ldap://dir.example:70000/o=x", -1, "(null)", 0, 0}, // out of range
      {"ldap://dir.example:0/o=x", -1, "(null)", 0, 0},
      {"http://dir.example:389/o=x", -1, "(null)", 0, 0},
      {"", -1, "(null)", 0, 0},
      {nullptr, -1, "(null)", 0, 0},
  };
  std::string out;
  ks::gateway::Reset();
  ks::gateway::CaptureForTest(&out);
  for (const auto& c : cases) {
    char* host = nullptr;
    // Starting at -1 shows that the reader writes port even when it fails, since those rows expect
    // 0. The secure value is compared only on success.
    int port = -1, secure = -1;
    EXPECT_EQ(pelk_edit_parse_url(c.url, &host, &port, &secure), c.rc) << Or(c.url);
    EXPECT_EQ(Or(host), c.host) << Or(c.url);
    EXPECT_EQ(port, c.port) << Or(c.url);
    if (c.rc == 0) {
      EXPECT_EQ(secure, c.secure) << Or(c.url);
    }
    // The host belongs to the caller and must come from malloc's family. On failure it is null,
    // which free ignores.
    std::free(host);
  }
  ks::gateway::Reset();
}

}  // namespace
