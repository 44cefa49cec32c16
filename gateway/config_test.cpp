/*
 * Runs the configuration reader, the word splitter and pelk_init on made-up files, environments
 * and request bodies, and checks what comes out. A configuration case goes through Run, which
 * writes the file, sets the variables and lets Read turn the record into text with Dump; the
 * expected pieces are then looked for in that text. Failures show as an ended program and an error
 * page in out_. The context, the environment and standard input are shared by the whole process,
 * so a case begins with Reset and only then CaptureForTest, because Reset puts standard output and
 * the real exit back.
 */
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/config_internal.h"
#include "gateway/escape.h"
#include "gateway/testutil.h"

namespace ks::gateway::testing {
namespace {

// A null char* must not be streamed, so unset fields print as (null). The cases rely on this to
// tell an unset field from an empty one: "charset=(null)" against "nametrans= urlpfx=".
const char* S(const char* s) { return s ? s : "(null)"; }

// The record as text, one field a line.
std::string Dump(const pelkconfig* c) {
  std::ostringstream o;
  o << "admserv=" << c->gc_admserv << " userserv=" << c->gc_userserv << "\n";
  o << "baseurl=" << S(c->gc_baseurl) << "\nhost=" << S(c->gc_ldapserver) << " port=" << c->gc_ldapport
    << " base=" << S(c->gc_ldapsearchbase) << " ssl=" << c->gc_ldapssl << "\n";
  o << "localdb=" << S(c->gc_localdbconf) << " rootdn=" << S(c->gc_rootdn) << " secpath=" << S(c->gc_securitypath)
    << "\n";
  o << "binddn=" << S(c->gc_binddn) << "\n";
  o << "configdir=" << S(c->gc_configdir) << " tmpldir=" << S(c->gc_tmpldir) << " nametrans="
    << S(c->gc_gwnametrans) << " urlpfx=" << S(c->gc_urlpfxmain) << "\n";
  // The two bytes C2 A0 are the no-break space in UTF-8. They print as the word utf8 to keep the
  // expected texts readable; another value, such as &nbsp;, prints as it is.
  o << "charset=" << S(c->gc_charset) << " nbsp=" << (std::string(S(c->gc_nbsp)) == "\xC2\xA0" ? "utf8" : S(c->gc_nbsp))
    << " client=" << S(c->gc_ClientLanguage) << "\n";
  o << "international=" << c->gc_international << " deftag=" << S(c->gc_defaultlangtag) << " languages=";
  // Lists are printed in the order they are linked, so an expected text that spans several entries
  // also checks their order.
  for (pelklanguage* l = c->gc_languages; l; l = l->pl_next) o << l->pl_tag << ":" << l->pl_name << ":" << l->pl_type << ";";
  o << "\n";
  for (pelktemplate* t = c->gc_templates; t; t = t->pt_next) {
    o << "template " << t->pt_name << ":";
    // The object classes have no count; a null pointer ends the array.
    for (char** p = t->pt_objclasses; *p; ++p) o << " " << *p;
    o << "\n";
  }
  for (int i = 0; i < c->gc_loccount; ++i) {
    o << "location " << c->gc_locations[i].pl_name << "|" << c->gc_locations[i].pl_label << "|"
      << c->gc_locations[i].pl_dn << "\n";
  }
  for (pelknewtype* n = c->gc_newtypes; n; n = n->pn_next) {
    o << "newtype " << S(n->pn_text[0]) << "|" << S(n->pn_text[1]) << "|" << S(n->pn_text[2]) << " at";
    // These are indexes into gc_locations, not names. With l1 defined before l2, "newtype a b c l2
    // l1" prints "at 1 0".
    for (int i = 0; i < n->pn_loccount; ++i) o << " " << n->pn_locations[i];
    o << "\n";
  }
  for (pelktmplset* s = c->gc_tmplsets; s; s = s->pt_next) {
    o << "tmplset " << s->pt_name << " " << s->pt_viewcount << ":";
    // The URL pattern is optional. "tmplset people Full full" prints Full/full/(null), while a
    // fourth word such as /u?--value-- takes the place of (null).
    for (pelktmplsetview* v = s->pt_views; v; v = v->pv_next)
      o << " " << v->pv_label << "/" << v->pv_template << "/" << S(v->pv_urlpattern);
    o << "\n";
  }
  for (pelkattrvset* s = c->gc_attrvsets; s; s = s->pa_next) {
    o << "attrvset " << s->pa_name << ":";
    // Value, prefix and suffix sit in three parallel arrays under one count, so "attrvset v 1 <b>
    // </b>" prints 1/<b>/</b>.
    for (int i = 0; i < s->pa_count; ++i) o << " " << s->pa_values[i] << "/" << s->pa_prefixes[i] << "/" << s->pa_suffixes[i];
    o << "\n";
  }
  for (pelkincludeset* s = c->gc_includesets; s; s = s->pi_next) {
    o << "includeset " << s->pi_name << ":";
    for (int i = 0; i < s->pi_count; ++i) o << " " << s->pi_filenames[i];
    o << "\n";
  }
  o << "sslrequired=" << c->gc_sslrequired << " authlifetime=" << c->gc_authlifetime
    << " requireauth=" << c->gc_requireauth << " program=" << c->gc_program << "\n";
  return o.str();
}

// A case either succeeds or names an error. With an error the dump is empty, so expect has to stay
// empty too and the texts to look for go into page.
struct Case {
  const char* name;
  std::string conf;                          // pelk.conf
  std::map<std::string, std::string> env;    // CGI environment
  std::vector<std::string> expect;           // lines (or parts) of the dump
  int error = 0;                             // the gateway error that ends the program instead
  std::vector<std::string> page;             // texts the error page must hold
};

class ConfigTest : public GatewayTest {
 protected:
  // Reads the configuration; the dump, or "" when the program ended.
  std::string Read() {
    std::string dump;
    // Dump runs inside the intercepted call, so it is reached only when pelk_read_config returns;
    // otherwise the record would not exist.
    if (Ends([&] { dump = Dump(pelk_read_config()); })) return "";
    return dump;
  }
  void Run(const Case& c, const std::string& conf_path) {
    SCOPED_TRACE(c.name);
    Reset();
    out_.clear();
    CaptureForTest(&out_);
    WriteFile(conf_path, c.conf);
    // Set after Reset and just before the read, since the reader takes the server software, the
    // browser and the script name from the environment.
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    std::string dump = Read();
    // Removed before the checks, so that no variable of this case reaches the next one. They are
    // unset, not put back to an earlier value.
    for (const auto& [k, v] : c.env) ::unsetenv(k.c_str());
    if (c.error) {
      EXPECT_EQ(dump, "") << dump;
      // rfind with position 0 matches only at the very start, so this demands that the page begins
      // with its header and nothing comes before it.
      EXPECT_EQ(out_.rfind("Content-type: text/html", 0), 0u) << out_;
      EXPECT_NE(out_.find(pelk_errmsg(c.error)), std::string::npos) << out_;
    } else {
      // A configuration that reads well must write nothing at all.
      EXPECT_EQ(out_, "");
    }
    for (const std::string& p : c.page) EXPECT_NE(out_.find(p), std::string::npos) << p << "\n" << out_;
    // The pieces are searched for, not compared with the whole dump, so a case names only the
    // fields it is about. Lines joined by \n in one piece must follow each other directly.
    for (const std::string& e : c.expect) EXPECT_NE(dump.find(e), std::string::npos) << e << "\n" << dump;
  }
};

// A user agent without HTTP_ACCEPT_CHARSET leaves the character set unset. Without any user agent
// the set becomes us-ascii, as the "no user agent" case shows, so most cases pass this map.
const std::map<std::string, std::string> kBrowser = {{"HTTP_USER_AGENT", "Mozilla/5.0"}};

TEST_F(ConfigTest, StandaloneFile) {
  std::string long_class(3000, 'c');
  // "template t" is two words and the loop adds 98, which makes exactly the 100 that SplitWords
  // accepts. One more word makes 101 and must end in error 34.
  std::string words100 = "template t";
  for (int i = 0; i < 98; ++i) words100 += " w";
  std::string words101 = words100 + " w";
  // Written once, before the table, because the include case needs its path. The included lines
  // must take effect at the place of the include: its template comes before the one that follows.
  std::string include = root_ + "/other.conf";
  WriteFile(include, "template included top\ncharset iso-8859-1\n");
  // In the location case, ou=People takes the suffix and becomes "ou=People, o=x", a trailing # is
  // dropped and keeps the suffix away, an empty DN becomes the suffix alone, and an empty suffix
  // switches it off. In the language case, de comes before "international Y" and is lost, while
  // the second fr line replaces the name and type of the first but leaves fr the default. The case
  // with three bad lines expects all three messages on one page, so reading goes on after an
  // error.
  Case cases[] = {
      {"defaults", "", kBrowser,
       {"admserv=0 userserv=0\nbaseurl=(null)\nhost=(null) port=389",
        "configdir=../config/ tmpldir=../config/ nametrans=/dshtml/ urlpfx=/ds/",
        "charset=(null) nbsp=&nbsp;", "international=0 deftag=en languages=en:Default:1;",
        "sslrequired=0 authlifetime=3600 requireauth=0 program=0"}},
      {"locations and suffix",
       "location a A ou=People#\nlocation-suffix o=x\nlocation b B ou=People#\nlocation c C ou=People\n"
       "location d D \"\"\nlocation-suffix \"\"\nlocation e E ou=e\n",
       kBrowser,
       {"location a|A|ou=People\nlocation b|B|ou=People\nlocation c|C|ou=People, o=x\nlocation d|D|o=x\n"
        "location e|E|ou=e\n"}},
      {"requireauth alone", "requireauth\n", kBrowser, {"requireauth=1"}},
      {"keywords",
       "# a comment\n\nbaseurl \"ldaps://h.example:1636/o=a b\"\ndirmgr \"cn=Directory Manager\"\n"
       "authlifetime 60\nsslrequired WhenAuthenticated\ntemplate person person organizationalPerson\n"
       "location l1 L1 o=l1\nlocation l2 L2 o=l2\nnewtype a b c l2 l1\nnewtype x y\n"
       "tmplset people Full full\ntmplset people Short short /u?--value--\nattrvset v 1 <b> </b>\n"
       "attrvset v 2 \\\" \\\\\nincludeset hdr head.html\nincludeset hdr foot.html\nlocationurl ldap:///o=x\n",
       kBrowser,
       {"host=h.example port=1636 base=o=a b ssl=1", "rootdn=cn=Directory Manager secpath=../ssl",
        "template person: person organizationalPerson", "newtype a|b|c at 1 0\nnewtype x|y|(null) at\n",
        "tmplset people 2: Full/full/(null) Short/short//u?--value--", "attrvset v: 1/<b>/</b> 2/\"/\\",
        "includeset hdr: head.html foot.html", "sslrequired=1 authlifetime=60"}},
      {"continuation with a tab", "template person\tperson\n\torganizationalPerson\ncharset UTF-8\n", kBrowser,
       {"template person: person organizationalPerson\n", "charset=UTF-8"}},
      {"continuation keeps the next line", "template a\n a1\n\ta2\ntemplate b b1\n", kBrowser,
       {"template a: a1 a2\ntemplate b: b1\n"}},
      {"language before international",
       "language de Deutsch 2\ninternational Y\nlanguage fr Francais 3 y\nlanguage en English 1\n"
       "language fr French 4\n",
       kBrowser, {"international=1 deftag=fr languages=fr:French:4;en:English:1;"}},
      {"international off again", "international Y\nlanguage fr Francais 3 y\ninternational n\n", kBrowser,
       {"international=0 deftag=en languages=en:Default:1;"}},
      {"include", "include " + include + "\ntemplate after top\n", kBrowser,
       {"template included: top\ntemplate after: top\n", "charset=iso-8859-1"}},
      {"a line of 3000 characters", "template long " + long_class + "\n", kBrowser,
       {"template long: " + long_class + "\n"}},
      {"100 words", words100 + "\n", kBrowser, {"template t: w w"}},
      {"101 words", words101 + "\n", kBrowser, {}, 34, {"at most 100 words"}},
      {"tmplset with 3 words", "tmplset a b\n", kBrowser, {}, 6, {"line 1: tmplset has the wrong number"}},
      {"tmplset with 6 words", "\ntmplset a b c d e\n", kBrowser, {}, 6, {"line 2: tmplset has the wrong number"}},
      {"attrvset with 4 words", "attrvset a b c\n", kBrowser, {}, 6, {"attrvset needs"}},
      {"includeset with 2 words", "includeset a\n", kBrowser, {}, 6, {"includeset needs"}},
      {"unknown keyword and bad values", "colour red\nsslrequired sometimes\nbaseurl http://x/\n", kBrowser, {}, 6,
       {"The keyword &quot;colour&quot; is not known\\x3CBR>", "not &quot;sometimes&quot;\\x3CBR>",
        "line 3: The value of baseurl is not an LDAP URL\\x3CBR>"}},
      {"unknown location", "newtype a b c nowhere\n", kBrowser, {}, 6, {"not defined: nowhere"}},
      {"include of a missing file", "include /nonexistent/x.conf\n", kBrowser, {}, 6,
       {"/nonexistent/x.conf could not be opened"}},
      {"include of a device", "include /dev/zero\n", kBrowser, {}, 6, {"/dev/zero could not be opened"}},
      {"a file that includes itself", "include " + StandaloneConf() + "\n", kBrowser, {}, 6,
       {"nested at most 16 deep"}},
      {"no user agent", "charset UTF-8\n", {}, {"charset=us-ascii"}},
      {"accept-charset list", "",
       {{"HTTP_USER_AGENT", "x"}, {"HTTP_ACCEPT_CHARSET", "iso-8859-1, utf-8"}, {"HTTP_ACCEPT_LANGUAGE", "de, en"}},
       {"charset=UTF-8 nbsp=utf8 client=de, en"}},
      {"accept-charset with a weight", "", {{"HTTP_USER_AGENT", "x"}, {"HTTP_ACCEPT_CHARSET", "utf-8;q=0.5"}},
       {"charset=(null) nbsp=&nbsp; client="}},
      {"accept-charset keeps a configured set", "charset iso-8859-1\n",
       {{"HTTP_USER_AGENT", "x"}, {"HTTP_ACCEPT_CHARSET", "UNICODE-1-1-UTF-8"}}, {"charset=iso-8859-1 nbsp=&nbsp;"}},
      {"browser version 4", "", {{"HTTP_USER_AGENT", "Brindle/4.05 (X11)"}}, {"charset=UTF-8 nbsp=utf8"}},
      {"browser version 3", "", {{"HTTP_USER_AGENT", "Brindle/3.0"}}, {"charset=(null)"}},
      {"environment languages", "", {{"HTTP_USER_AGENT", "x"}, {"ClientLanguage", "fr"}}, {"client=fr"}},
      {"running program", "", {{"HTTP_USER_AGENT", "x"}, {"SCRIPT_NAME", "/ds/csea"}}, {"program=4"}},
      {"another program", "", {{"HTTP_USER_AGENT", "x"}, {"SCRIPT_NAME", "/cgi/other"}}, {"program=99"}},
      {"program behind a server URL", "",
       {{"HTTP_USER_AGENT", "x"}, {"SERVER_URL", "http://h:1"}, {"SCRIPT_NAME", "/ds/auth"}}, {"program=5"}},
  };
  // No case here sets SERVER_SOFTWARE, so the reader works standalone and reports admserv=0.
  for (const Case& c : cases) Run(c, StandaloneConf());
}

TEST_F(ConfigTest, AdministrationServer) {
  // These two pieces form a complete switch file: the directory with its bind DN, and the
  // password. Cases leave out or replace one piece to reach a particular error.
  const std::string ok = "directory default ldap://127.0.0.1:3890/o=KestraneRoot\ndefault:binddn cn=gw\n";
  const std::string pw = "default:bindpw secret\n";
  struct AdminCase {
    Case c;
    std::string dbswitch;  // "" leaves no file
  } cases[] = {
      {{"product token in lower case",
        "requireauth\nbaseurl ldap://ignored/o=x\nnewtype a b c\ntemplate t top\n",
        {{"SERVER_SOFTWARE", "kestrane-administrator/4.0"}, {"HTTP_USER_AGENT", "x"}, {"SERVER_NAMES", "user-1"},
         {"SERVER_URL", "http://127.0.0.1:8080"}, {"SCRIPT_NAME", "/bin/user/admin/bin/edit.cgi"}},
        {"admserv=1 userserv=1\nbaseurl=ldap://127.0.0.1:3890/o=KestraneRoot\nhost=127.0.0.1 port=3890 "
         "base=o=KestraneRoot ssl=0",
         "binddn=cn=gw", "configdir=../../../../vevad-izav/config/ tmpldir=../html/ nametrans= urlpfx=\n",
         "template t: top", "requireauth=0 program=6"}},
       ok + pw},
      {{"authentication URL replaces the entry's",
        "",
        {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"}, {"HTTP_USER_AGENT", "x"},
         {"AuthenticationLdapURL", "ldaps://dir.example:6360/o=Other%20Org"}},
        {"baseurl=ldaps://dir.example:6360/o=Other%20Org\nhost=dir.example port=6360 base=o=Other Org ssl=1",
         "secpath=(null)"}},
       ok + pw},
      {{"local database", "",
        {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"}, {"HTTP_USER_AGENT", "x"}},
        {"host=(null) port=-1 base=o=Local Org ssl=0\nlocaldb=/var/db/slapd"}},
       "directory default ldapdb:///var/db/slapd/o=Local%20Org\ndefault:binddn cn=gw\n" + pw},
      // As the library writes a local-database switch: no bind credentials.
      {{"local database without credentials", "",
        {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"}, {"HTTP_USER_AGENT", "x"}},
        {"host=(null) port=-1 base=o=New Root ssl=0\nlocaldb=/srv/db/slapd.conf", "binddn="}},
       "directory default ldapdb:///srv/db/slapd.conf/o%3DNew%20Root\n"},
      {{"broken local database URL", "", {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"}}, {}, 6,
        {"The local database URL of the default directory is not valid"}},
       "directory default ldapdb://nodir\ndefault:binddn cn=gw\n" + pw},
      {{"not an LDAP URL", "", {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"}}, {}, 6,
        {"is not an LDAP URL"}},
       "directory default http://x/\ndefault:binddn cn=gw\n" + pw},
      {{"without binddn", "", {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"}}, {}, 42, {"no bind DN"}},
       "directory default ldap://h/o=x\n" + pw},
      {{"without bindpw", "", {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"}}, {}, 42, {"no bind password"}},
       ok},
      {{"empty binddn", "", {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"}}, {}, 42, {"no bind DN"}},
       "directory default ldap://h/o=x\ndefault:binddn \n" + pw},
      {{"misnamed directive", "", {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"}}, {}, 42, {"(users&lt;1&gt;)"}},
       "directory users<1> ldap://h/o=x\nusers<1>:binddn cn=gw\n"},
      {{"no directive", "", {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"}}, {}, 42, {"no default directory"}},
       "# nothing\n"},
      {{"no file", "", {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"}}, {}, 6, {"could not be opened"}}, ""},
      {{"syntax error", "", {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"}}, {}, 6,
        {"has a line that is not understood"}},
       "directory default\n"},
      {{"undeclared directory", "", {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"}}, {}, 6,
        {"not declared before it"}},
       "other:binddn cn=x\n" + ok},
      {{"bad encoded value", "", {{"SERVER_SOFTWARE", "Kestrane-Administrator/4.0"}}, {}, 6, {"could not be read"}},
       ok + "default:encoded bindpw !!!\n"},
  };
  for (const AdminCase& a : cases) {
    ::setenv("HALCYTE_ROOT", root_.c_str(), 1);
    ::unlink(DbSwitch().c_str());
    // The file of the previous case has just been removed, so an empty text really leaves none and
    // the "no file" case cannot read old contents.
    if (!a.dbswitch.empty()) WriteFile(DbSwitch(), a.dbswitch);
    Run(a.c, AdminConf());
  }
}

// The decomposition agrees with OpenLDAP's ldapurl for the same URLs.
TEST_F(ConfigTest, UrlDecompositionAgreesWithLdapurl) {
  // The comparison needs the ldapurl tool; where the shell does not find it, the test is skipped
  // instead of failing.
  if (std::system("command -v ldapurl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ldapurl";
  // The list covers ports given and left out, an escaped comma inside a DN, an empty DN, and a URL
  // with attributes, scope and filter after the DN.
  const char* urls[] = {"ldap://h.example:3890/o=KestraneRoot", "ldaps://h.example/ou=a%2Cb,o=x",
                        "ldap://127.0.0.1/", "ldap://h:1/o=x?cn?sub?(cn=*)", "ldaps://10.0.0.1:636/c=US"};
  // Under the administration server AuthenticationLdapURL replaces the URL of the directory entry,
  // which lets each URL reach the decomposition without a new switch file.
  AdminMode();
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    Reset();
    out_.clear();
    CaptureForTest(&out_);
    ::setenv("AuthenticationLdapURL", url, 1);
    pelkconfig* c = nullptr;
    // An assertion and not an expectation: if the program ended, c is still null and the checks
    // below would dereference it.
    ASSERT_FALSE(Ends([&] { c = pelk_read_config(); })) << out_;
    std::map<std::string, std::string> ref;
    // The single quotes keep the shell from interpreting the ?, the parentheses and the * of the
    // URLs.
    FILE* p = ::popen(("ldapurl -H '" + std::string(url) + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      // Output lines have the form "name: value". Only the first ": " divides them, so later
      // colons stay in the value.
      size_t colon = l.find(": ");
      if (colon != std::string::npos) ref[l.substr(0, colon)] = l.substr(colon + 2);
    }
    ::pclose(p);
    // A name that ldapurl did not print reads as an empty string from the map. The field must then
    // be an empty text, since a null one would show as (null).
    EXPECT_EQ(S(c->gc_ldapserver), ref["host"]);
    EXPECT_EQ(std::to_string(c->gc_ldapport), ref["port"]);
    EXPECT_EQ(S(c->gc_ldapsearchbase), ref["dn"]);
    EXPECT_EQ(c->gc_ldapssl, ref["scheme"] == "ldaps" ? 1 : 0);
  }
}

// SplitWords is called directly and needs no context, so this is a plain test without the fixture.
TEST(ConfigWords, Splitting) {
  // Quotes may open in the middle of a word: b"c d"e is the one word "bc de". An empty pair of
  // quotes yields an empty word, and a quote left open runs to the end of the line without an
  // error.
  struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"a b\tc", {"a", "b", "c"}},
      {"  a   b  ", {"a", "b"}},
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"a b\"c d\"e", {"a", "bc de"}},
      {"a \\\"b \\\\c", {"a", "\"b", "\\c"}},
      {"a \"\" b", {"a", "", "b"}},
      {"a \"open", {"a", "open"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> w;
    EXPECT_TRUE(SplitWords(c.line, &w));
    EXPECT_EQ(w, c.words) << c.line;
  }
}


// Plays the web server for pelk_init: the request goes into the environment and the body onto file
// descriptor 0.
class InitTest : public GatewayTest {
 protected:
  // pelk_init with a request; the method, or -1 when the program ended.
  int Init(const char* method, const std::string& body = "", int mask = 1, std::vector<std::string> args = {}) {
    Reset();
    out_.clear();
    CaptureForTest(&out_);
    // A null method removes the variable, which is a different case from an empty method.
    if (method) {
      ::setenv("REQUEST_METHOD", method, 1);
    } else {
      ::unsetenv("REQUEST_METHOD");
    }
    ::setenv("HTTP_USER_AGENT", "x", 1);
    ::setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
    ::setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
    // A temporary file holds a body of any length with no second process to write it, and reading
    // past its end gives end of file.
    FILE* f = std::tmpfile();
    std::fwrite(body.data(), 1, body.size(), f);
    // The bytes must leave the stdio buffer and the offset must return to 0, because descriptor 0
    // is about to share this file and its offset.
    std::fflush(f);
    std::rewind(f);
    // Keeps the real standard input, so that it can be put back after the call.
    int saved = ::dup(0);
    ::dup2(::fileno(f), 0);
    // An end-of-file mark left on stdin by an earlier request would otherwise make the next read
    // stop at once.
    std::clearerr(stdin);
    // The program name takes place 0, so a given "-v" is seen as the first argument. This must
    // come before the pointers below are taken, as inserting moves the strings.
    args.insert(args.begin(), "probe");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // As for main, a null pointer follows the last argument and is not counted.
    argv.push_back(nullptr);
    // Stays -1 when the program ends inside the call, since the assignment is then never reached.
    int result = -1;
    Ends([&] { result = pelk_init(static_cast<int>(args.size()), argv.data(), mask); });
    ::dup2(saved, 0);
    ::close(saved);
    std::clearerr(stdin);
    std::fclose(f);
    return result;
  }
};

// "-v" prints the version and ends, an unknown option ends without output, and a plain word is
// ignored, so the GET request goes on and returns 1.
TEST_F(InitTest, CommandLine) {
  EXPECT_EQ(Init("GET", "", 1, {"-v"}), -1);
  EXPECT_EQ(out_, std::string(PELK_VERSION) + "\n");
  EXPECT_EQ(Init("GET", "", 1, {"-x"}), -1);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(Init("GET", "", 1, {"plain"}), 1);
}

TEST_F(InitTest, RequestMethods) {
  // The mask says which methods the program accepts: bit 1 admits GET and HEAD, bit 2 admits POST.
  // HEAD counts as GET and case does not matter, so "head" with mask 1 returns 1. POST needs mask
  // 3 or 2 and returns 2; GET with mask 2, PUT, and a missing method end with error 1.
  struct {
    const char* method;
    std::string body;
    int mask;
    int result;
    int error;
  } cases[] = {
      {"GET", "", 1, 1, 0},        {"head", "", 1, 1, 0},      {"POST", "a=1", 1, -1, 1},
      {"POST", "a=1", 3, 2, 0},    {"PUT", "", 3, -1, 1},      {nullptr, "", 3, -1, 1},
      {"GET", "", 2, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method ? c.method : "(unset)");
    EXPECT_EQ(Init(c.method, c.body, c.mask), c.result);
    if (c.error) {
      EXPECT_EQ(out_.rfind("Content-type: text/html", 0), 0u) << out_;
      EXPECT_NE(out_.find(pelk_errmsg(c.error)), std::string::npos) << out_;
    } else {
      // An accepted request has written nothing yet, not even a header.
      EXPECT_EQ(out_, "");
    }
  }
  // Unreadable form data.
  ::setenv("CONTENT_TYPE", "text/plain", 1);
  // Init would set the content type back to the form type, so this request is made by hand.
  Reset();
  CaptureForTest(&out_);
  ::setenv("REQUEST_METHOD", "POST", 1);
  char* argv[] = {const_cast<char*>("probe"), nullptr};
  EXPECT_TRUE(Ends([&] { pelk_init(1, argv, 3); }));
  EXPECT_NE(out_.find(pelk_errmsg(2)), std::string::npos) << out_;
}

TEST_F(InitTest, PostedServerAndColours) {
  // The form decoding turns %3D into =, %22 into a double quote, %23 into # and + into a blank,
  // which gives the colours expected below.
  EXPECT_EQ(Init("POST", "ldapserver=other.example&ldapport=1389&colors=BGCOLOR%3D%22%23FFFFFF%22+TEXT%3Dblack", 3), 2);
  EXPECT_STREQ(gc->gc_ldapserver, "other.example");
  EXPECT_EQ(gc->gc_ldapport, 1389);
  EXPECT_STREQ(pelk_html_body_colors, "BGCOLOR=\"#FFFFFF\" TEXT=black");
  // Each entry breaks the accepted form in one way: too few hex digits, an unknown attribute alone
  // or after a good one, a stray word, markup after the value, a hyphen in a colour name. One bad
  // part discards the whole text.
  const char* bad[] = {"BGCOLOR=\"#FFF\"", "onload=alert(1)", "BGCOLOR=red onload=x", "TEXT=\"red\" x",
                       "BGCOLOR=\"#FFFFFF\"><script>", "LINK=re-d"};
  for (const char* colors : bad) {
    // Escaping carries the text through the form decoding unchanged, so the colour check sees
    // exactly this value. The request still succeeds with 2; only the colours fall back to the
    // default.
    EXPECT_EQ(Init("POST", "colors=" + UrlEscape(colors), 3), 2) << colors;
    EXPECT_STREQ(pelk_html_body_colors, PELK_DEFAULT_COLORS) << colors;
  }
  // The administration server's directory is not chosen by the request.
  AdminMode();
  // The posted server is passed over, not refused: the call returns 2 and the configured host and
  // port stay.
  EXPECT_EQ(Init("POST", "ldapserver=evil.example&ldapport=1", 3), 2) << out_;
  EXPECT_STREQ(gc->gc_ldapserver, "127.0.0.1");
  EXPECT_EQ(gc->gc_ldapport, 3890);
}

}  // namespace
}  // namespace ks::gateway::testing
