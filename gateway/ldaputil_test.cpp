/*
 * Checks the gateway's LDAP helpers without a directory server: DN and filter handling, bind
 * credentials, search preference lookups, the location chooser and LDAP URL errors. The fixture
 * points the global gc at its own zeroed configuration, and a test changes fields of that
 * configuration before calling the helpers that depend on it. Page output gathers in out_, which a
 * test clears between steps so that each search sees only the latest output. Some tests are
 * sequences, where a later expectation rests on state set by an earlier line.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/escape.h"
#include "gateway/testutil.h"

namespace ks::gateway::testing {
namespace {

// Takes ownership of a malloc'd result, so the helper under test must return memory that free
// accepts. A null becomes "(null)", which keeps it distinct from an empty string: the parent of
// "o=x" has to be "" and not null.
std::string Take(char* s) {
  std::string out = s ? s : "(null)";
  std::free(s);
  return out;
}

class LdapUtilTest : public GatewayTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so fields set here by one test are back
  // to zero or null in the next.
  pelkconfig conf_{};
  void SetUp() override {
    GatewayTest::SetUp();
    // Set after the base SetUp and cleared before the base TearDown, so gc points at conf_ only
    // between the two.
    gc = &conf_;
  }
  void TearDown() override {
    gc = nullptr;
    GatewayTest::TearDown();
  }
};

TEST_F(LdapUtilTest, DnComparison) {
  struct Case {
    const char* a;
    const char* b;
    // 1 means the same DN, the reverse of strcmp. Case and blanks after commas don't count, an
    // extra component on either side does, and null is not equal to "o=x".
    int equal;
  } cases[] = {
      {"uid=joe,ou=People,o=KestraneRoot", "UID=Joe, OU=people,  o=kestraneroot", 1},
      {"uid=joe,ou=People,o=KestraneRoot", "uid=joe,ou=People,o=KestraneRoot", 1},
      {"uid=joe,ou=People,o=KestraneRoot", "uid=joe,ou=People,o=KestraneRoot,c=US", 0},
      {"uid=joe,ou=People,o=KestraneRoot,c=US", "uid=joe,ou=People,o=KestraneRoot", 0},
      {"uid=joe,o=x", "uid=ann,o=x", 0},
      {"", "", 1},
      {nullptr, "o=x", 0},
      {"o=x", nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelk_dn_cmp(c.a, c.b), c.equal) << (c.a ? c.a : "null") << " | " << (c.b ? c.b : "null");
  }
  struct Parent {
    const char* dn;
    std::string parent;
  } parents[] = {
      {"uid=joe, ou=People, o=KestraneRoot", "ou=People,o=KestraneRoot"},
      {"cn=a,o=x", "o=x"},
      {"o=x", ""},
  };
  // The parent comes back with the blanks after commas removed, so the expected text has none even
  // where the input does.
  for (const auto& p : parents) EXPECT_EQ(Take(pelk_dn_parent(p.dn)), p.parent) << p.dn;
  EXPECT_EQ(pelk_dn_parent(nullptr), nullptr);
  // Only the immediate parent counts: o=KestraneRoot is two levels above uid=joe and gives 0. The
  // empty DN is the parent of a one-component DN, but has no parent itself.
  EXPECT_EQ(pelk_is_dnparent("OU=people, o=kestraneroot", "uid=joe,ou=People,o=KestraneRoot"), 1);
  EXPECT_EQ(pelk_is_dnparent("o=KestraneRoot", "uid=joe,ou=People,o=KestraneRoot"), 0);
  EXPECT_EQ(pelk_is_dnparent("", "o=x"), 1);
  EXPECT_EQ(pelk_is_dnparent("o=x", ""), 0);
}

// Only the first RDN is split, at each unescaped plus sign, with quotes removed. In a\2cb\2B1 the
// escapes give a comma and a plus, so the result is the single value a,b+1: a decoded plus no
// longer separates. \2G is not a hex pair, so just the backslash goes.
TEST_F(LdapUtilTest, RdnValues) {
  struct Case {
    const char* dn;
    std::vector<std::string> values;  // empty: null
  } cases[] = {
      {"cn=Joe Smith, ou=People, o=x", {"cn=Joe Smith"}},
      {"cn=\"Smith, Joe\", o=x", {"cn=Smith, Joe"}},
      {"cn=Joe+uid=joe, o=x", {"cn=Joe", "uid=joe"}},
      {"cn=a\\,b, o=x", {"cn=a,b"}},
      // Hex escapes are the bytes they name; a backslash before anything
      // else keeps that character.
      {"cn=a\\2Cb,o=x", {"cn=a,b"}},
      {"cn=a\\2cb\\2B1,o=x", {"cn=a,b+1"}},
      {"cn=Jos\\C3\\A9,o=x", {"cn=Jos\xc3\xa9"}},
      {"cn=\\23hash\\5C,o=x", {"cn=#hash\\"}},
      {"cn=a\\2Gb,o=x", {"cn=a2Gb"}},
  };
  for (const auto& c : cases) {
    char** v = pelk_rdn_values(c.dn);
    std::vector<std::string> got;
    // The array ends with a null pointer. A null array leaves got empty, which is how a case would
    // expect null.
    for (int i = 0; v && v[i]; ++i) got.push_back(v[i]);
    // Frees the array together with its strings, which is why they are copied into got first.
    if (v) ldap_value_free(v);
    EXPECT_EQ(got, c.values) << c.dn;
  }
}

// Filter metacharacters become a backslash and two hex digits, so a uid of *)(uid=* stays one
// value and cannot add a clause. UTF-8 bytes pass through unchanged.
TEST_F(LdapUtilTest, FilterTextsAndCredentials) {
  struct Case {
    const char* uid;
    std::string filter;
  } cases[] = {
      {"joe", "uid=joe"},
      {"*)(uid=*", "uid=\\2a\\29\\28uid=\\2a"},
      {"a\\b", "uid=a\\5cb"},
      {"caf\xc3\xa9", "uid=caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Take(pelk_uid_filter(c.uid)), c.filter) << c.uid;
  // Refused before any session is looked at.
  int lderr = -1;
  const char* text = nullptr;
  EXPECT_EQ(pelk_uid2dn(nullptr, std::string(81, 'a').c_str(), "o=x", &lderr, &text), nullptr);
  EXPECT_STREQ(text, pelk_msg(263));

  // rfind with position 0 matches only at the start, so this is a prefix test. Result 4 has its
  // own warning text, while 32 goes through the general message 261 filled with the library's
  // error string.
  EXPECT_EQ(Take(pelk_ldaperr2string(4)).rfind("Warning: a size limit was exceeded.", 0), 0u);
  EXPECT_EQ(Take(pelk_ldaperr2string(32)), Format(pelk_msg(261), ldap_err2string(32)));

  const char* dn = nullptr;
  const char* pw = nullptr;
  // Has to run before pelk_set_bind_credentials below, since it expects that no credentials are
  // stored yet.
  EXPECT_EQ(pelk_get_bind_credentials(&dn, &pw), 0);
  EXPECT_EQ(pelk_bound_as_dn("uid=joe,o=x", 1), 1);
  // The same call gives 1 while gc_localdbconf is null and 0 once it is set, so from here on the
  // answer depends on the stored DN.
  conf_.gc_localdbconf = const_cast<char*>("/db/conf");
  EXPECT_EQ(pelk_bound_as_dn("uid=joe,o=x", 1), 0);
  pelk_set_bind_credentials(nullptr, "uid=joe, o=x", "secret");
  EXPECT_EQ(pelk_get_bind_credentials(&dn, &pw), 1);
  // The DN is kept as it was given, blank included. Differences in case and spacing are settled
  // when DNs are compared, as the check with UID=Joe,o=X shows.
  EXPECT_STREQ(dn, "uid=joe, o=x");
  EXPECT_STREQ(pw, "secret");
  EXPECT_EQ(pelk_bound_as_dn("UID=Joe,o=X", 0), 1);
  EXPECT_EQ(pelk_bound_as_dn("uid=ann,o=x", 1), 0);
  char* rdn = nullptr;
  char* rpw = nullptr;
  int method = 0;
  // With 0 as the fifth argument the callback hands out the stored DN, password and method. The
  // later call with 1 must succeed too, and its output pointers are not read.
  EXPECT_EQ(pelk_rebind_proc(nullptr, &rdn, &rpw, &method, 0, nullptr), 0);
  EXPECT_STREQ(rdn, "uid=joe, o=x");
  EXPECT_STREQ(rpw, "secret");
  EXPECT_EQ(method, 0x80);
  EXPECT_EQ(pelk_rebind_proc(nullptr, &rdn, &rpw, &method, 1, nullptr), 0);
  // Identity outside the administration server: error 35.
  char *u, *d, *p;
  EXPECT_EQ(pelk_get_adm_identity(nullptr, &u, &d, &p, PELK_INLINE), -1);
  EXPECT_NE(out_.find(HtmlEscape(pelk_errmsg(35))), std::string::npos);
  // The pointers start uninitialized, so the helper must set u to null even when it fails, or this
  // line would read garbage.
  EXPECT_EQ(u, nullptr);
}

TEST_F(LdapUtilTest, SearchPreferenceLookups) {
  const char prefs[] =
      "Version 1\n"
      "\"People\"\n\"\"\n\"Search For:\"\n\"(&(objectClass=person)\"\n\"people\"\n\"cn\" \"\"\n\"subtree\"\n"
      "\"Common Name\" \"cn\" \"11\" \"\" \"\"\nEND\n"
      "\"exactly matches\" \"(%a=%v))\"\n\"approximately matches\" \"(%a~=%v))\"\nEND\n"
      "\"Groups\"\n\"\"\n\"Search For:\"\n\"(&(objectClass=groupOfNames)\"\n\"groups\"\n\"cn\" \"\"\n\"subtree\"\n"
      "\"Name\" \"cn\" \"1\" \"\" \"\"\nEND\n\"is\" \"(%a=%v))\"\nEND\n";
  ldap_searchobj* list = nullptr;
  // The length leaves out the terminating NUL. The assertion stops the test here if parsing fails,
  // because everything below walks the list.
  ASSERT_EQ(ldap_init_searchprefs_buf(prefs, sizeof prefs - 1, &list), 0);
  ldap_searchobj* groups = pelk_type2searchobj(list, "GROUPS");
  ASSERT_NE(groups, nullptr);
  EXPECT_STREQ(groups->so_filtertag, "groups");
  // Lookups ignore case but need the whole name: GROUPS finds the entry, Group does not.
  EXPECT_EQ(pelk_type2searchobj(list, "Group"), nullptr);
  ldap_searchobj* people = pelk_type2searchobj(list, "people");
  ASSERT_NE(people, nullptr);
  ASSERT_NE(pelk_label2searchattr(people, "common name"), nullptr);
  EXPECT_STREQ(pelk_label2searchattr(people, "common name")->sa_attr, "cn");
  // Name is a label in Groups and only part of Common Name in People, so a match here would mean a
  // partial comparison or a search in the wrong object. The prompt "is" below works the same way.
  EXPECT_EQ(pelk_label2searchattr(people, "Name"), nullptr);
  ASSERT_NE(pelk_prompt2searchmatch(people, "Approximately Matches"), nullptr);
  EXPECT_STREQ(pelk_prompt2searchmatch(people, "Approximately Matches")->sm_filter, "(%a~=%v))");
  EXPECT_EQ(pelk_prompt2searchmatch(people, "is"), nullptr);
  EXPECT_EQ(pelk_prompt2searchmatch(nullptr, "is"), nullptr);
  ldap_free_searchprefs(list);
}

// Secure sessions come only from the SSL layer's opener; without it there
// is no session, never a plain one.
TEST_F(LdapUtilTest, SecureSessionWithoutTheSslLayer) {
  conf_.gc_ldapserver = const_cast<char*>("127.0.0.1");
  conf_.gc_ldapport = 1;
  conf_.gc_ldapssl = 1;
  // Both cases ask for SSL and differ only in the security path: none gives error 32, a path gives
  // 23.
  struct Case {
    const char* securitypath;
    int code;
  } cases[] = {{nullptr, 32}, {"/srv/alias", 23}};
  for (const auto& c : cases) {
    out_.clear();
    conf_.gc_securitypath = const_cast<char*>(c.securitypath);
    LDAP* ld = nullptr;
    EXPECT_TRUE(Ends([&] { pelk_init_ldap(&ld, nullptr, 1); }));
    EXPECT_EQ(ld, nullptr);
    // The message is HTML-escaped first and then JavaScript-escaped, so the expected text is built
    // in the same order.
    EXPECT_NE(out_.find(JsEscape(HtmlEscape(pelk_errmsg(c.code)))), std::string::npos) << c.code << out_;
  }
  // With no configuration and no place to store a session, the call must still end the request.
  gc = nullptr;
  EXPECT_TRUE(Ends([] { pelk_init_ldap(nullptr, nullptr, 1); }));
}

// The chooser over configured locations: a list for several, a hidden field
// for one; values are URL-escaped, labels and DN texts escaped, template
// arguments written as they stand.
TEST_F(LdapUtilTest, LocationChooserFromConfiguredLocations) {
  char base[] = "o=KestraneRoot";
  conf_.gc_ldapsearchbase = base;
  // conf_ only points at this local array. An entry without a label gets one from its DN:
  // attribute names and the search base are dropped, so cn=Ann Lee, ou=Sales, o=KestraneRoot shows
  // as Ann Lee, Sales. The empty DN shows message 266, and o=Other, outside the base, shows as
  // Other.
  pelklocation locs[] = {
      {const_cast<char*>("p"), const_cast<char*>("People <all>"), const_cast<char*>("ou=People, o=KestraneRoot")},
      {const_cast<char*>("s"), nullptr, const_cast<char*>("cn=Ann Lee, ou=Sales, o=KestraneRoot")},
      {const_cast<char*>("r"), nullptr, const_cast<char*>("")},
      {const_cast<char*>("o"), nullptr, const_cast<char*>("o=Other")},
  };
  conf_.gc_locations = locs;
  conf_.gc_loccount = 4;
  char* argv[] = {const_cast<char*>("name=where"), const_cast<char*>("prefix=<B>Where</B>"),
                  const_cast<char*>("suffix=<BR>")};
  LDAP* ld = nullptr;
  pelk_emit_location_popup(&ld, 3, argv, PELK_INLINE);
  EXPECT_EQ(out_,
            "<B>Where</B>\n<SELECT NAME=\"where\">\n"
            "<OPTION VALUE=\"ou%3DPeople%2C%20o%3DKestraneRoot\">People &lt;all&gt;\n"
            "<OPTION VALUE=\"cn%3DAnn%20Lee%2C%20ou%3DSales%2C%20o%3DKestraneRoot\">Ann Lee, Sales\n"
            "<OPTION VALUE=\"\">" + std::string(pelk_msg(266)) + "\n"
            "<OPTION VALUE=\"o%3DOther\">Other\n"
            "</SELECT>\n<BR>\n");
  EXPECT_EQ(ld, nullptr);  // no session needed

  out_.clear();
  // Only the first entry of locs is in use now. Without arguments the field name falls back to
  // base, and no prefix or suffix is written.
  conf_.gc_loccount = 1;
  pelk_emit_location_popup(&ld, 0, nullptr, PELK_INLINE);
  EXPECT_EQ(out_, "<INPUT TYPE=\"hidden\" NAME=\"base\"  VALUE=\"ou%3DPeople%2C%20o%3DKestraneRoot\">\n");

  // Without locations, a location URL that cannot be read is error 6.
  out_.clear();
  conf_.gc_loccount = 0;
  conf_.gc_locations = nullptr;
  conf_.gc_locationurl = const_cast<char*>("http://example.com/");
  pelk_emit_location_popup(&ld, 0, nullptr, PELK_INLINE);
  EXPECT_NE(out_.find(HtmlEscape(pelk_msg(284))), std::string::npos) << out_;
  EXPECT_EQ(out_.find("<SELECT"), std::string::npos);
}

// URLs that cannot be followed end in the matching gateway error, the URL
// shown escaped, before any session is opened.
TEST_F(LdapUtilTest, LdapUrlErrors) {
  // The cases in order: a scheme other than LDAP, no DN, an unknown scope, a port above 65535, and
  // a percent sign without two hex digits.
  struct Case {
    const char* url;
    int code;
  } cases[] = {
      {"http://example.com/o=x", 17},
      {"ldap://example.com", 15},
      {"ldap://example.com/o=x??everywhere", 16},
      {"ldap://example.com:99999/o=x", 17},
      {"ldap://example.com/o=<x>%zz", 17},
  };
  for (const auto& c : cases) {
    out_.clear();
    EXPECT_TRUE(Ends([&] { pelk_ldapurl_search(nullptr, c.url, 0); })) << c.url;
    EXPECT_NE(out_.find(JsEscape(HtmlEscape(pelk_errmsg(c.code)))), std::string::npos) << c.url << out_;
    // Only the last URL contains <x>, so this check bites there: the markup must not reach the
    // page unescaped.
    EXPECT_EQ(out_.find("<x>"), std::string::npos) << out_;
  }
}

}  // namespace
}  // namespace ks::gateway::testing
