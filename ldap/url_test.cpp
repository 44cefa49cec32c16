// LDAP URL ports and %-escapes: each is read exactly or the URL is refused,
// since URLs also come from remote directories as referrals.
#include "ldap/ldap.h"

#include <gtest/gtest.h>

#include <string>

#include "ldap/ldap_internal.h"

namespace {

// Runs tables of URL text through the public parser, the referral parser beneath it and the
// in-place unescaper, then checks that a refusal reaches the caller of ldap_url_search. For the
// parsers, a refused row must give result 1 and a null descriptor, while an accepted one must
// match in host, port, DN and filter. The unescaper follows the opposite policy and keeps what it
// cannot decode.
struct UrlCase {
  const char* url;
  int result;          // of ldap_url_parse
  int port;            // when parsed
  const char* dn;      // when parsed; null: none
  const char* filter;  // when parsed
};

TEST(UrlParse, PortsAndEscapesAreReadExactlyOrRefused) {
  const UrlCase table[] = {
      {"ldap://h:389/o=x", 0, 389, "o=x", "(objectclass=*)"},
      {"ldap://h:1/o=x", 0, 1, "o=x", "(objectclass=*)"},
      {"ldap://h:65535/o=x", 0, 65535, "o=x", "(objectclass=*)"},
      {"ldap://h/o=x", 0, 0, "o=x", "(objectclass=*)"},
      {"ldap://h:0/o=x", 1, 0, nullptr, nullptr},
      {"ldap://h:65536/o=x", 1, 0, nullptr, nullptr},
      {"ldap://h:70000/o=x", 1, 0, nullptr, nullptr},
      {"ldap://h:4294967685/o=x", 1, 0, nullptr, nullptr},  // 389 modulo 2^32
      {"ldap://h:12ab/o=x", 1, 0, nullptr, nullptr},
      {"ldap://h:+389/o=x", 1, 0, nullptr, nullptr},
      {"ldap://h:-1/o=x", 1, 0, nullptr, nullptr},
      {"ldap://h: 389/o=x", 1, 0, nullptr, nullptr},
      {"ldap://h:/o=x", 1, 0, nullptr, nullptr},
      {"ldap://[::1]:389/o=x", 1, 0, nullptr, nullptr},  // no IPv6 literals
      {"ldap://h/o=%41cme", 0, 0, "o=Acme", "(objectclass=*)"},
      {"ldap://h/o=%c3%a9", 0, 0, "o=\xC3\xA9", "(objectclass=*)"},
      {"ldap://h/o=%GG", 1, 0, nullptr, nullptr},
      {"ldap://h/o=%4", 1, 0, nullptr, nullptr},
      {"ldap://h/o=%4g", 1, 0, nullptr, nullptr},
      {"ldap://h/o=%", 1, 0, nullptr, nullptr},
      {"ldap://h/o=%00x", 1, 0, nullptr, nullptr},
      {"ldap://h/o=x??" "?(cn=a%2ab)", 0, 0, "o=x", "(cn=a*b)"},
      {"ldap://h/o=x??" "?(cn=%zz)", 1, 0, nullptr, nullptr},
      {"ldap://h/o=x??" "?(cn=a%00)", 1, 0, nullptr, nullptr},
      {"ldap://h/o=x?c%6e%4", 1, 0, nullptr, nullptr},
      {"ldap://h%2/o=x", 1, 0, nullptr, nullptr},
  };
  for (const UrlCase& c : table) {
    SCOPED_TRACE(c.url);
    // Starts as a non-null dummy, so a null after a refusal must have been written by the parser.
    LDAPURLDesc* d = reinterpret_cast<LDAPURLDesc*>(1);
    // A wrong result ends the test here, before the dummy pointer could be followed.
    ASSERT_EQ(ldap_url_parse(c.url, &d), c.result);
    if (c.result != 0) {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->lud_host, "h");
    EXPECT_EQ(d->lud_port, c.port);
    EXPECT_STREQ(d->lud_dn, c.dn);
    EXPECT_STREQ(d->lud_filter, c.filter);
    ldap_free_urldesc(d);
  }
}

TEST(UrlParse, ReferralParserRefusesTheSame) {
  // The referral form (no DN required) refuses as the public parser does,
  // so a referral is never followed with a mangled host, port or DN.
  for (const char* url : {"ldap://h:0", "ldap://h:99999", "ldap://h:x", "ldap://h%zz",
                          "ldap://h/o=%4", "ldap://h/o=%00"}) {
    SCOPED_TRACE(url);
    LDAPURLDesc* d = nullptr;
    // The first four URLs have no "/", for which the public parser would return 2 before looking
    // at port or escapes. Without a required DN, the 1 must come from the bad port or escape.
    EXPECT_EQ(ksldapi_url_parse(url, &d, 0), 1);
    EXPECT_EQ(d, nullptr);
  }
  LDAPURLDesc* d = nullptr;
  // The port is split off before the host is decoded, so an escaped character in the host never
  // acts as the separator.
  ASSERT_EQ(ksldapi_url_parse("ldaps://h%2Dx:636", &d, 0), 0);
  EXPECT_STREQ(d->lud_host, "h-x");
  EXPECT_EQ(d->lud_port, 636);
  EXPECT_EQ(d->lud_dn, nullptr);
  ldap_free_urldesc(d);
}

TEST(UrlParse, HexUnescapeNeverMakesAWrongByte) {
  struct {
    const char* in;
    const char* out;
  } table[] = {{"a%41b", "aAb"}, {"%e9", "\xE9"}, {"%GG", "%GG"}, {"x%4", "x%4"},
               {"%", "%"},       {"%00z", "%00z"}, {"%2541", "%41"}};
  // "%2541" becomes "%41" and not "A": decoding is a single pass that does not look again at a
  // percent sign it has just produced.
  for (const auto& c : table) {
    std::string s = c.in;
    ksldapi_hex_unescape(s.data());
    // Decoding shortens the text in place without changing the string's size, so the comparison
    // goes up to the new NUL.
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
}

TEST(UrlSearch, UnreadableUrlIsAParameterError) {
  LDAP* ld = ldap_init("127.0.0.1", 9);
  ASSERT_NE(ld, nullptr);
  // Parsing fails before a message id is taken or a request is built; the -1 carries no reason, so
  // the cause is read from the session.
  EXPECT_EQ(ldap_url_search(ld, "ldap://127.0.0.1:70000/o=x", 0), -1);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_url_search(ld, "ldap://127.0.0.1/o=%GG", 0), -1);
  ldap_unbind(ld);
}

}  // namespace
