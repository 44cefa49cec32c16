/*
 * Runs the gateway utility functions against a configuration held in the fixture and compares the
 * text they write or return. Use() gives each test a fresh context, an empty capture buffer and a
 * chosen server mode, and must run before anything that reads gc or writes output. Most tests loop
 * over tables of inputs and expected results. Returned heap strings pass through Take(), which
 * frees them, and Entry() builds LDAP entries in memory so that no server is needed.
 */
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "gateway/escape.h"
#include "gateway/testutil.h"
#include "ldap/ldap_internal.h"

namespace ks::gateway::testing {
namespace {

class UtilTest : public GatewayTest {
 protected:
  pelkconfig conf_{};
  // Reset() gives pelk_getvp an empty table, so its URLs are built for the new mode. Calling Use()
  // again inside a test switches modes this way.
  void Use(int admserv, int userserv) {
    Reset();
    out_.clear();
    CaptureForTest(&out_);
    conf_ = pelkconfig{};
    conf_.gc_admserv = admserv;
    conf_.gc_userserv = userserv;
    // The "/ds/" prefix follows the slash that pelk_getvp adds itself, which is why the expected
    // URLs contain "//ds/".
    conf_.gc_urlpfxmain = const_cast<char*>(admserv ? "" : "/ds/");
    gc = &conf_;
  }
  void TearDown() override {
    // gc points at a member of this fixture, so it is cleared before the fixture goes away.
    gc = nullptr;
    GatewayTest::TearDown();
  }
};

TEST_F(UtilTest, ProgramUrls) {
  ::setenv("SERVER_URL", "http://h:81", 1);
  Use(0, 0);
  EXPECT_STREQ(pelk_getvp(6), "http://h:81//ds/edit.cgi");
  EXPECT_STREQ(pelk_getvp(1), "http://h:81//ds/dosearch");
  EXPECT_STREQ(pelk_getvp(11), "http://h:81//ds/avaedit");
  // Both unused slots and the numbers just outside the table give an empty string, not null.
  for (int n : {0, 8, 12, -1}) EXPECT_STREQ(pelk_getvp(n), "") << n;
  // Computed once: a later change of the mode does not show.
  conf_.gc_admserv = 1;
  // The mode was changed without Use(), so the stored table still answers.
  EXPECT_STREQ(pelk_getvp(6), "http://h:81//ds/edit.cgi");
  Use(1, 0);
  EXPECT_STREQ(pelk_getvp(7), "http://h:81/bin/admin/admin/bin/domodify.cgi");
  Use(1, 1);
  EXPECT_STREQ(pelk_getvp(5), "http://h:81/bin/user/admin/bin/auth");
  ::unsetenv("SERVER_URL");
  // Without SERVER_URL the result starts at the slash and is relative to the host.
  Use(1, 0);
  EXPECT_STREQ(pelk_getvp(6), "/bin/admin/admin/bin/edit.cgi");
}

TEST_F(UtilTest, HelpButton) {
  Use(0, 0);
  pelk_emit_helpbutton(nullptr);
  pelk_emit_helpbutton("");
  EXPECT_EQ(out_, "");
  pelk_emit_helpbutton("ENTRY'EXISTS");
  // The quote in the topic is already %27 from URL escaping, so the later script and HTML escaping
  // find nothing to change.
  EXPECT_EQ(out_, "<INPUT TYPE=\"button\" VALUE=\"" + std::string(pelk_msg(182)) +
                      "\" onClick=\"var hwin=window.open('?ENTRY%27EXISTS', 'infowin_pelk', "
                      "'resizable=1,width=400,height=500')\">\n");
  Use(1, 0);
  pelk_emit_helpbutton("ADD_NOPARENT");
  // In administration mode the whole script is attribute text, so its quotes appear as &#39;.
  EXPECT_EQ(out_.rfind("<INPUT TYPE=\"button\" VALUE=\"" + std::string(pelk_msg(181)) + "\" onClick=\"window.open(&#39;", 0),
            0u)
      << out_;
  EXPECT_NE(out_.find("ADD_NOPARENT"), std::string::npos);
  EXPECT_EQ(out_.find('\''), std::string::npos) << out_;
}

TEST_F(UtilTest, TemplatesAndLanguages) {
  Use(0, 0);
  pelktemplate* list = nullptr;
  char* classes[] = {const_cast<char*>("person"), const_cast<char*>("organizationalPerson")};
  pelk_addtemplate(&list, "person", 2, classes);
  // A count of 0 allows a null class array. The second template must land behind the first.
  pelk_addtemplate(&list, "any", 0, nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->pt_name, "person");
  EXPECT_STREQ(list->pt_objclasses[1], "organizationalPerson");
  // The list of two classes ends with a null in the third slot.
  EXPECT_EQ(list->pt_objclasses[2], nullptr);
  ASSERT_NE(list->pt_next, nullptr);
  EXPECT_STREQ(list->pt_next->pt_name, "any");
  EXPECT_EQ(list->pt_next->pt_objclasses[0], nullptr);

  pelklanguage fr{const_cast<char*>("fr"), const_cast<char*>("Francais"), 3, 1, nullptr};
  // Built from the back, so the list runs de, fr.
  pelklanguage de{const_cast<char*>("de"), const_cast<char*>("Deutsch"), 2, 1, &fr};
  // Compares addresses: the lookup must return the list's own record, whatever the case of the
  // tag.
  EXPECT_EQ(pelk_tag2lang(&de, "FR"), &fr);
  EXPECT_EQ(pelk_tag2lang(&de, "en"), nullptr);
  EXPECT_EQ(pelk_tag2lang(&de, nullptr), nullptr);
  conf_.gc_languages = &de;
  // Points into the old list, so the setup call below has to clear it.
  conf_.gc_currentlang = &fr;
  pelk_setup_default_laguage_popup();
  ASSERT_NE(conf_.gc_languages, nullptr);
  EXPECT_STREQ(conf_.gc_languages->pl_tag, "en");
  EXPECT_STREQ(conf_.gc_languages->pl_name, "Default");
  EXPECT_EQ(conf_.gc_languages->pl_type, 1);
  EXPECT_EQ(conf_.gc_languages->pl_next, nullptr);
  EXPECT_EQ(conf_.gc_currentlang, nullptr);
}


// A search result entry as the LDAP library hands it over.
LDAPMessage* Entry(const char* dn, const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs) {
  // Encodes the message by hand: an outer sequence with message id 1, then the entry (tag 0x64)
  // with its DN and a sequence of attributes, each a name and a set of values.
  BerElement* w = der_alloc();
  ber_printf(w, "{it{s{", 1, 0x64U, dn);
  for (const auto& a : attrs) {
    ber_printf(w, "{s[", a.first.c_str());
    // Written with an explicit length, so a value may hold any bytes.
    for (const auto& v : a.second) ber_printf(w, "o", v.data(), static_cast<int>(v.size()));
    ber_printf(w, "]}");
  }
  ber_printf(w, "}}}");
  // Turns the element from writing to reading, back at its start.
  ber_reset(w, 1);
  ber_len_t len;
  ber_int_t id;
  // Reads past the outer sequence and the message id, so the element stands at the entry itself
  // when the LDAP functions take over.
  ber_skip_tag(w, &len);
  ber_get_int(w, &id);
  // Zeroed, so the fields not set below are null. The caller releases the message with
  // ldap_msgfree.
  auto* m = static_cast<LDAPMessage*>(calloc(1, sizeof(LDAPMessage)));
  m->lm_msgid = id;
  m->lm_msgtype = LDAP_MSG_ENTRY;
  m->lm_ber = w;
  return m;
}

// Frees the string and returns its text. Null becomes "(null)", so a missing result can stand in
// the expected tables.
std::string Take(char* s) {
  std::string out = s ? s : "(null)";
  std::free(s);
  return out;
}

// Ports 389 and 0 add nothing. A null host leaves its place empty, and a negative port is written
// as it is.
TEST_F(UtilTest, UrlPrefix) {
  Use(0, 0);
  struct Case {
    const char* host;
    int port;
    std::string want;
  } cases[] = {{"ldap.example", 389, "/ds/dosearch/ldap.example"},
               {"ldap.example", 0, "/ds/dosearch/ldap.example"},
               {"ldap.example", 3890, "/ds/dosearch/ldap.example:3890"},
               {nullptr, -1, "/ds/dosearch/:-1"}};
  for (const auto& c : cases) {
    conf_.gc_ldapserver = const_cast<char*>(c.host);
    conf_.gc_ldapport = c.port;
    EXPECT_EQ(Take(pelk_build_urlprefix("/ds/dosearch")), c.want);
  }
}

TEST_F(UtilTest, TemplateByObjectClasses) {
  Use(0, 0);
  char* person[] = {const_cast<char*>("person"), const_cast<char*>("organizationalPerson")};
  char* group[] = {const_cast<char*>("groupOfUniqueNames")};
  pelk_addtemplate(&conf_.gc_templates, "person", 2, person);
  pelk_addtemplate(&conf_.gc_templates, "group", 1, group);
  struct Case {
    // The first class also labels a failed case in the output.
    std::vector<const char*> classes;
    const char* want;  // null: none
  } cases[] = {
      {{"top", "person", "organizationalPerson", "inetOrgPerson"}, "person"},
      {{"TOP", "ORGANIZATIONALPERSON", "Person"}, "person"},
      {{"top", "person"}, nullptr},
      // A class named twice does not stand in for a missing one.
      {{"person", "person"}, nullptr},
      {{"groupofuniquenames"}, "group"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<char*> v;
    for (const char* x : c.classes) v.push_back(const_cast<char*>(x));
    // pelk_oc2template takes no count, so the list must end in null.
    v.push_back(nullptr);
    pelktemplate* t = pelk_oc2template(v.data());
    EXPECT_STREQ(t ? t->pt_name : nullptr, c.want) << (c.classes.empty() ? "" : c.classes[0]);
  }
  // Added last, so it catches only what the others refuse. Before it, the empty class list matched
  // nothing.
  pelk_addtemplate(&conf_.gc_templates, "any", 0, nullptr);
  char* none[] = {nullptr};
  EXPECT_STREQ(pelk_oc2template(none)->pt_name, "any");
}

TEST_F(UtilTest, PageConditions) {
  Use(0, 0);
  pelklanguage de{const_cast<char*>("de"), const_cast<char*>("Deutsch"), 4, 1, nullptr};
  // Adds the closing null but does not count it, like the arguments of main. The empty case
  // therefore passes 0 and a null argv[0].
  auto cond = [](std::vector<const char*> args) {
    std::vector<char*> v;
    for (const char* a : args) v.push_back(const_cast<char*>(a));
    v.push_back(nullptr);
    return pelk_simple_cond_is_true(static_cast<int>(args.size()), v.data());
  };
  struct Case {
    std::vector<const char*> args;
    // Each row is evaluated twice, so one table shows both the defaults and the effect of the
    // state set between the loops.
    int before, after;  // before and after a version-3 bind, in administration mode with de, posted form
  } cases[] = {
      {{"AdminServer"}, 0, 1},
      {{"adminserver"}, 0, 1},
      {{"DirectoryIsLocalDB"}, 0, 0},
      {{"LdapVersion", ">=", "3"}, 0, 1},
      {{"LdapVersion", ">=", "0"}, 1, 1},
      {{"LdapVersion", "<", "3"}, 0, 0},
      {{"LdapVersion", "=", "3"}, 0, 1},
      {{"LdapVersion", "<=", "2"}, 0, 0},
      {{"LdapVersion", ">", "2"}, 0, 1},
      {{"LdapVersion", "!=", "3"}, 0, 0},
      {{"LdapVersion", ">="}, 0, 0},
      {{"LanguageType"}, 1, 0},
      {{"LanguageType", "4"}, 0, 1},
      {{"PostedFormValue", "color"}, 0, 1},
      {{"PostedFormValue", "color", "RED"}, 0, 1},
      {{"PostedFormValue", "color", "blue"}, 0, 0},
      {{"PostedFormValue", "empty"}, 0, 0},
      {{"PostedFormValue"}, 0, 0},
      {{"NoSuchCondition"}, 0, 0},
      {{}, 0, 0},
  };
  // At this point the version is 0, there is no current language and nothing is posted.
  // LanguageType without an operand is therefore true, and so is a version compared with 0.
  for (const auto& c : cases) EXPECT_EQ(cond(c.args), c.before) << (c.args.empty() ? "" : c.args[0]);
  conf_.gc_admserv = 1;
  conf_.gc_ldapversion = 3;
  conf_.gc_currentlang = &de;
  Ctx().posted = true;
  // The posted variables are name=value texts. The second has an empty value, which
  // PostedFormValue treats as absent.
  Ctx().posted_vars = {"color=red", "empty="};
  for (const auto& c : cases) EXPECT_EQ(cond(c.args), c.after) << (c.args.empty() ? "" : c.args[0]);
}

TEST_F(UtilTest, AuthCookie) {
  struct Case {
    const char* header;
    std::string cookie;  // "(null)" when none
  } cases[] = {
      {"tgnmvonrmx=r1:uid%3Djoe", "tgnmvonrmx=r1:uid%3Djoe"},
      {"a=b; tgnmvonrmx=r2:dn; c=d", "tgnmvonrmx=r2:dn"},
      {"a=b;tgnmvonrmx=r3:dn", "tgnmvonrmx=r3:dn"},
      // The name only counts at the start of a cookie.
      {"xtgnmvonrmx=evil:dn", "(null)"},
      {"a=tgnmvonrmx=evil:dn; tgnmvonrmx=good:dn", "tgnmvonrmx=good:dn"},
      {"tgnmvonrmxx=evil:dn", "(null)"},
      {"", "(null)"},
  };
  // The header is set anew for each row and removed afterwards, since the missing header is a case
  // of its own.
  for (const auto& c : cases) {
    ::setenv("HTTP_COOKIE", c.header, 1);
    EXPECT_EQ(Take(pelk_get_auth_cookie()), c.cookie) << c.header;
  }
  ::unsetenv("HTTP_COOKIE");
  EXPECT_EQ(pelk_get_auth_cookie(), nullptr);

  struct Parse {
    const char* cookie;
    int rc;
    std::string random, dn;
  } parses[] = {
      {"tgnmvonrmx=abc:uid%3Djoe%2Co%3Dx", 0, "abc", "uid=joe,o=x"},
      // Split at the last ':'.
      {"tgnmvonrmx=abc:cn=a:b,o=x", 0, "abc:cn=a", "b,o=x"},
      {"tgnmvonrmx=[unauthenticated]", 0, "[unauthenticated]", "(null)"},
      {"tgnmvonrmx=abc", -1, "(null)", "(null)"},
      {"other=abc:dn", -1, "(null)", "(null)"},
      {"tgnmvonrmx=:", 0, "", ""},
  };
  for (const auto& p : parses) {
    // Starts from non-null junk to prove that both outputs are set on every path. One left
    // untouched would be freed by Take() as address 1.
    char *random = reinterpret_cast<char*>(1), *dn = reinterpret_cast<char*>(1);
    EXPECT_EQ(pelk_parse_cookie(p.cookie, &random, &dn), p.rc) << p.cookie;
    EXPECT_EQ(Take(random), p.random) << p.cookie;
    EXPECT_EQ(Take(dn), p.dn) << p.cookie;
  }
}

TEST_F(UtilTest, TextFunctions) {
  struct Trim {
    std::string in, out;
  } trims[] = {{"  a b \t\n", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"}};
  for (const auto& t : trims) {
    // A writable copy, because trimming writes zeros into the text. p moves forward while buf
    // keeps the start of the storage.
    std::vector<char> buf(t.in.begin(), t.in.end());
    buf.push_back('\0');
    char* p = buf.data();
    pelk_remove_leading_and_trailing_spaces(&p);
    EXPECT_EQ(std::string(p), t.out) << t.in;
  }
  // Special characters get a backslash, but the newline is put between single quotes.
  EXPECT_EQ(Take(pelk_escape_for_shell("a b;$(rm -rf x)'\n")), "a\\ b\\;\\$\\(rm\\ -rf\\ x\\)\\''\n'");
  EXPECT_EQ(Take(pelk_fully_qualified_path("/abs/p", "/d")), "/abs/p");
  EXPECT_EQ(Take(pelk_fully_qualified_path("rel/p", "/d")), "/d/rel/p");
  EXPECT_EQ(Take(pelk_fully_qualified_path(nullptr, "/d")), "");
}

TEST_F(UtilTest, LanguageChooserAndTables) {
  Use(0, 0);
  // The literal is split because the "a" of "ais" would otherwise be read as another hex digit.
  pelklanguage fr{const_cast<char*>("fr"), const_cast<char*>("Fran\xc3\xa7" "ais"), 3, 1, nullptr};
  // The quote in the tag and the angle brackets in the name show that both are escaped in the
  // output.
  pelklanguage de{const_cast<char*>("de\"x"), const_cast<char*>("<Deutsch>"), 2, 1, &fr};
  pelklanguage en{const_cast<char*>("en"), const_cast<char*>("English"), 1, 1, &de};
  char* args[] = {const_cast<char*>("name=lang"), const_cast<char*>("prefix=<P>"),
                  const_cast<char*>("suffix=</P>"), const_cast<char*>("onchange=go()"), nullptr};
  pelk_emit_language_popup(nullptr, nullptr, 4, args);
  EXPECT_EQ(out_, "<INPUT TYPE=\"hidden\" NAME=\"lang\" VALUE=\"\">");
  // Without a language list this writes nothing, so the output of the popup call above stays as it
  // was.
  pelk_emit_language_tables(4, args);
  EXPECT_EQ(out_, "<INPUT TYPE=\"hidden\" NAME=\"lang\" VALUE=\"\">");
  conf_.gc_languages = &en;
  // Differs in case from the listed "fr", which must still be selected.
  conf_.gc_defaultlangtag = const_cast<char*>("FR");
  // Builds the expected popup on its own. A null argument means that no option is selected.
  auto popup = [&](const char* selected) {
    std::string s = "<P>\n<SELECT NAME=\"lang\" ONCHANGE=\"go()\">\n";
    for (const pelklanguage* l = &en; l; l = l->pl_next) {
      s += std::string("<OPTION ") + (selected && std::string(selected) == l->pl_tag ? "SELECTED " : "") +
           "VALUE=\"" + HtmlEscape(l->pl_tag) + "\">" + HtmlEscape(l->pl_name) + "\n";
    }
    return s + "</SELECT>\n</P>\n";
  };
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::string>>> attrs;  // none: no entry
    const char* selected;
    pelklanguage* current;  // after the call
  } cases[] = {
      {{}, "fr", nullptr},  // the default, no entry
      {{{"preferredLanguage", {"de\"x"}}, {"cn;lang-fr", {"x"}}}, "de\"x", &de},
      {{{"cn;lang-en", {"x"}}, {"cn;lang-fr", {"y"}}}, "fr", &fr},
      {{{"cn", {"x"}}}, "en", &en},
      {{{"cn;lang-it", {"x"}}}, nullptr, nullptr},
  };
  // The first row runs without an entry, so the default tag decides. The others get one with the
  // listed attributes.
  bool first = true;
  for (const auto& c : cases) {
    out_.clear();
    // A language left over from the previous row would otherwise win over the entry.
    conf_.gc_currentlang = nullptr;
    LDAPMessage* e = first ? nullptr : Entry("cn=x,o=y", c.attrs);
    LDAP* ld = first ? nullptr : ldap_init("h", 0);
    pelk_emit_language_popup(ld, e, 4, args);
    EXPECT_EQ(out_, popup(c.selected));
    // The choice must also be remembered: null for the default and for a language that is not in
    // the list.
    EXPECT_EQ(conf_.gc_currentlang, c.current);
    if (e) ldap_msgfree(e);
    if (ld) ldap_unbind(ld);
    first = false;
  }
  // The current language wins.
  out_.clear();
  conf_.gc_currentlang = &de;
  pelk_emit_language_popup(nullptr, nullptr, 4, args);
  EXPECT_EQ(out_, popup("de\"x"));
  out_.clear();
  // Passes only the first three arguments, since the tables take no onchange.
  pelk_emit_language_tables(3, args);
  EXPECT_EQ(out_,
            "<P>\n<FORM NAME=\"lang\">\n<INPUT TYPE=HIDDEN NAME=\"en\" VALUE=\"1\">\n"
            "<INPUT TYPE=HIDDEN NAME=\"de&quot;x\" VALUE=\"2\">\n<INPUT TYPE=HIDDEN NAME=\"fr\" VALUE=\"3\">\n"
            "</FORM>\n</P>\n");
  out_.clear();
  char* none[] = {nullptr};
  pelk_emit_language_tables(0, none);
  // Without arguments the name falls back to "base" and the prefix is empty, so the output begins
  // with the newline that follows it.
  EXPECT_EQ(out_.substr(0, 19), "\n<FORM NAME=\"base\">");
  pelk_free_language_popup();
  EXPECT_EQ(conf_.gc_languages, nullptr);
  EXPECT_EQ(conf_.gc_currentlang, nullptr);
}

TEST_F(UtilTest, HomeAndQuoteEscapedButtons) {
  Use(0, 0);
  pelk_emit_homebutton();
  EXPECT_EQ(out_, "<INPUT TYPE=\"button\" VALUE=\"" + HtmlEscape(pelk_msg(179)) +
                      "\" onClick=\"top.location.href='/dshtml/'\">");
  out_.clear();
  pelk_emit_homebutton_qe();
  // The expected text is the ordinary button escaped as a whole, which shows that the extra layer
  // goes on last.
  EXPECT_EQ(out_, JsEscape("<INPUT TYPE=\"button\" VALUE=\"" + HtmlEscape(pelk_msg(180)) +
                           "\" onClick=\"top.location.href='/dshtml/'\">"));
  // No bare "<" may remain, since the text is meant to stand inside a script.
  EXPECT_EQ(out_.find('<'), std::string::npos);
  out_.clear();
  pelk_emit_helpbutton_qe("T'1");
  EXPECT_EQ(out_, JsEscape("<INPUT TYPE=\"button\" VALUE=\"" + HtmlEscape(pelk_msg(185)) +
                           "\" onClick=\"var hwin=window.open('?T%271', 'infowin_pelk', "
                           "'resizable=1,width=400,height=500')\">"));
  out_.clear();
  pelk_emit_helpbutton_qe(nullptr);
  EXPECT_EQ(out_, "");
}

TEST_F(UtilTest, SearchPreferences) {
  Use(0, 0);
  std::string dir = root_ + "/prefs/";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  conf_.gc_configdir = const_cast<char*>(dir.c_str());
  ldap_searchobj* prefs = nullptr;
  // The file does not exist yet, so loading fails, the error is written and the request ends.
  EXPECT_TRUE(Ends([&] { pelk_init_searchprefs(&prefs); }));
  EXPECT_NE(out_.find(JsEscape(HtmlEscape(pelk_errmsg(6)))), std::string::npos);
  // A file that exists but declares version 2 must end the request as well.
  WriteFile(dir + "pelksearchprefs.conf", "Version 2\n");
  out_.clear();
  EXPECT_TRUE(Ends([&] { pelk_init_searchprefs(&prefs); }));
}

}  // namespace
}  // namespace ks::gateway::testing
