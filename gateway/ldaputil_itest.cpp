// The gateway's LDAP utilities against private slapd instances: the
// version-probing bind (a server that refuses v2 binds is the oracle), user
// ids to DNs, existence tests with the server's matched DN, and the
// administrator's identity read from a credential block on a pipe as the
// administration server writes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gateway/context.h"
#include "gateway/escape.h"
#include "gateway/pelk.h"
#include "gateway/testpeers.h"
#include "platform/adminutil/identity.h"
#include "tests/support/directory.h"

namespace {

using ks::testing::Directory;

Directory* g_dir = nullptr;     // allows v2 binds; two entries share a uid
Directory* g_strict = nullptr;  // refuses v2 binds
Directory* g_second = nullptr;  // a referral of g_dir points here
std::string g_tmp;

// Runs the LDAP utilities against three servers that are started once for the whole suite. Each
// test gets a fresh configuration, captured page output and its own list of sessions to close.
class GatewayLdap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_tmp = ks::testing::MakeTempDir("pelk-ldap");
    std::string base = ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif";
    // The referral's target: a server holding no user the tests look up.
    std::string bare = g_tmp + "/bare.ldif";
    std::ofstream(bare) << "dn: @SUFFIX@\nobjectClass: top\nobjectClass: organization\no: KestraneRoot\n\n"
                           "dn: ou=Elsewhere, @SUFFIX@\nobjectClass: top\nobjectClass: organizationalUnit\n"
                           "ou: Elsewhere\n";
    // Started first because its port has to be written into the referral entry that the main
    // server loads.
    g_second = Directory::Start({bare}).release();
    std::string extra = g_tmp + "/extra.ldif";
    // Two entries with different DNs share one uid, which gives the user id lookup an ambiguous
    // case. The last entry is the referral to the second server.
    std::ofstream(extra) << "dn: uid=twin, ou=People, @SUFFIX@\n"
                            "objectClass: top\nobjectClass: person\nobjectClass: inetOrgPerson\n"
                            "uid: twin\ncn: Twin One\nsn: One\n\n"
                            "dn: cn=Twin Two, ou=People, @SUFFIX@\n"
                            "objectClass: top\nobjectClass: person\nobjectClass: inetOrgPerson\n"
                            "uid: twin\ncn: Twin Two\nsn: Two\n\n"
                            "dn: ou=Elsewhere, @SUFFIX@\n"
                            "objectClass: referral\nobjectClass: extensibleObject\nou: Elsewhere\n"
                            "ref: ldap://127.0.0.1:" + std::to_string(g_second ? g_second->port : 1) +
                                "/ou=Elsewhere,o=KestraneRoot\n";
    g_dir = Directory::Start({base, extra}).release();
    g_strict = Directory::Start({"--no-bind-v2", base}).release();
  }
  // The servers were released from their smart pointers, so they are deleted here, before the
  // directory holding their LDIF files is removed.
  static void TearDownTestSuite() {
    delete g_dir;
    delete g_strict;
    delete g_second;
    g_dir = g_strict = g_second = nullptr;
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(g_tmp));
  }
  void SetUp() override {
    // A server that did not start leaves a null pointer. It is caught here, so a test fails with a
    // clear cause instead of crashing.
    ASSERT_NE(g_dir, nullptr);
    ASSERT_NE(g_strict, nullptr);
    ASSERT_NE(g_second, nullptr);
    ks::gateway::Reset();
    ks::gateway::CaptureForTest(&out_);
    conf_ = pelkconfig{};
    // The configuration borrows these strings from the server object, which outlives every test in
    // the suite.
    conf_.gc_ldapsearchbase = const_cast<char*>(g_dir->suffix.c_str());
    conf_.gc_binddn = const_cast<char*>(g_dir->root_dn.c_str());
    conf_.gc_bindpw = const_cast<char*>(g_dir->root_password.c_str());
    gc = &conf_;
  }
  // Sessions are closed first, then gc is cleared because it points into this fixture. The
  // administrator's credentials are forgotten so that the next test reads its own pipe.
  void TearDown() override {
    for (LDAP* ld : sessions_) ldap_unbind(ld);
    gc = nullptr;
    ks::gateway::Reset();
    ks::adminutil::ForgetCredentials();
    ::unsetenv("PASSWORD_PIPE");
  }
  // ldap_init does not connect yet, so a dead server would show up at the first operation and not
  // here. The session is recorded for TearDown, and callers must not unbind it.
  LDAP* Open(const Directory* d) {
    LDAP* ld = ldap_init(d->host.c_str(), d->port);
    if (ld) sessions_.push_back(ld);
    return ld;
  }
  pelkconfig conf_{};
  std::string out_;
  std::vector<LDAP*> sessions_;
};

TEST_F(GatewayLdap, VersionProbe) {
  // slapd lists supportedLDAPVersion 3 in its root entry.
  EXPECT_EQ(pelk_probe_version(Open(g_dir), 2), 3);
  // For a bind that fails the expected version is 0, the value set before the call, because
  // gc_ldapversion is written only after success.
  struct Case {
    int international;
    const Directory* dir;
    int rc, version;
  } cases[] = {
      {1, g_strict, LDAP_SUCCESS, 3},
      {0, g_strict, LDAP_PROTOCOL_ERROR, 0},  // a v2 bind, which this server refuses
      {0, g_dir, LDAP_SUCCESS, 2},
      {1, g_dir, LDAP_SUCCESS, 3},
  };
  for (const auto& c : cases) {
    // Starts each case with a new context, since a version settled by an earlier bind would stop
    // the next probe. gc is pointed at the configuration again afterwards.
    ks::gateway::Reset();
    ks::gateway::CaptureForTest(&out_);
    conf_.gc_international = c.international;
    conf_.gc_ldapversion = 0;
    // With a server configured and SSL off, pelk_bind_probe reads the root entry on a session of
    // its own and leaves this one unconnected until the bind.
    conf_.gc_ldapserver = const_cast<char*>(c.dir->host.c_str());
    conf_.gc_ldapport = c.dir->port;
    gc = &conf_;
    LDAP* ld = Open(c.dir);
    EXPECT_EQ(pelk_bind_probe(ld, c.dir->admin_dn.c_str(), c.dir->admin_password.c_str()), c.rc)
        << c.international << " " << c.dir->port;
    EXPECT_EQ(conf_.gc_ldapversion, c.version);
    int version = -1;
    ldap_get_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (c.international) {
      // The option is checked on the session that was bound, which shows that the probed version
      // reached it and not just the separate probe session.
      EXPECT_EQ(version, 3);
    } else {
      EXPECT_NE(version, 3);  // option 17 left as it was
    }
  }
}

TEST_F(GatewayLdap, UserIdToDn) {
  // Covers one match, no match, two matches, filter characters that must be taken literally, and
  // lengths outside the accepted range. "*" would match many entries if it were not escaped, but
  // here it finds none.
  struct Case {
    std::string uid;
    std::string dn;  // "" none
    int msg;         // error text, 0 none
  } cases[] = {
      {"jdoe", "uid=jdoe, ou=People, " + g_dir->suffix, 0},
      {"nobody", "", 264},
      {"twin", "", 265},
      {"*)(uid=*", "", 264},
      {"*", "", 264},
      {std::string(81, 'a'), "", 263},
      {"", "", 263},
  };
  for (const auto& c : cases) {
    LDAP* ld = Open(g_dir);
    // Starts at -1 so that the check for 0 below proves the function cleared it.
    int lderr = -1;
    const char* text = nullptr;
    char* dn = pelk_uid2dn(ld, c.uid.c_str(), g_dir->suffix.c_str(), &lderr, &text);
    if (c.dn.empty()) {
      EXPECT_EQ(dn, nullptr) << c.uid;
    } else {
      ASSERT_NE(dn, nullptr) << c.uid << " " << lderr;
      // Compared as DNs, because the server may return different spacing.
      EXPECT_TRUE(pelk_dn_cmp(dn, c.dn.c_str())) << dn;
    }
    std::free(dn);
    // Even the lookups that find nothing leave the LDAP code at 0; their reason is in the text
    // alone.
    EXPECT_EQ(lderr, 0) << c.uid;
    if (c.msg) {
      EXPECT_STREQ(text, pelk_msg(c.msg)) << c.uid;
    } else {
      EXPECT_EQ(text, nullptr);
    }
  }
  // A configured bind that fails is handed back.
  conf_.gc_bindpw = const_cast<char*>("wrong");
  int lderr = 0;
  const char* text = nullptr;
  EXPECT_EQ(pelk_uid2dn(Open(g_dir), "jdoe", g_dir->suffix.c_str(), &lderr, &text), nullptr);
  EXPECT_EQ(lderr, LDAP_INVALID_CREDENTIALS);
}

TEST_F(GatewayLdap, ExistenceAndMatchedDn) {
  LDAP* ld = Open(g_dir);
  // An anonymous bind is enough here, as the entries are readable without a login.
  ASSERT_EQ(pelk_bind_probe(ld, nullptr, nullptr), LDAP_SUCCESS);
  std::string people = "ou=People, " + g_dir->suffix;
  // A deliberately invalid pointer: the call has to replace it with null, even though the entry
  // exists and there is no matched DN to return.
  char* matched = reinterpret_cast<char*>(1);
  EXPECT_EQ(pelk_ldap_entry_exists(ld, ("uid=jdoe, " + people).c_str(), &matched, PELK_INLINE), 1);
  EXPECT_EQ(matched, nullptr);
  // Two levels are missing, so the server's matched DN must be ou=People, which is neither the
  // entry nor its immediate parent.
  EXPECT_EQ(pelk_ldap_entry_exists(ld, ("cn=missing, cn=deeper, " + people).c_str(), &matched, PELK_INLINE), 0);
  ASSERT_NE(matched, nullptr);
  EXPECT_TRUE(pelk_dn_cmp(matched, people.c_str())) << matched;
  std::free(matched);
  EXPECT_EQ(pelk_ldap_parent_exists(ld, people.c_str(), PELK_INLINE), 1);
  // Neither the entry that was found nor the one that was missing may have written anything to the
  // page.
  EXPECT_EQ(out_, "");
  // A bad DN is an error page with the server's complaint.
  EXPECT_EQ(pelk_ldap_entry_exists(ld, "not a dn", nullptr, PELK_INLINE), 0);
  EXPECT_NE(out_.find(ks::gateway::HtmlEscape(pelk_errmsg(8))), std::string::npos) << out_;
}

TEST_F(GatewayLdap, AdministratorIdentityFromThePipe) {
  conf_.gc_admserv = 1;
  struct Case {
    // The first case supplies no usable DN, so the expected one comes from looking up "admin" in
    // the directory. The second must come back as written, although no such entry was created.
    std::string user_dn;  // as written in the block
    std::string want_dn;
  } cases[] = {
      {"KS-value-is-null", "uid=admin, ou=Administrators, ou=TopologyManagement, " + g_dir->suffix},
      {"uid=other, o=x", "uid=other, o=x"},
  };
  for (const auto& c : cases) {
    // Without this the second case could be answered from the block read in the first.
    ks::adminutil::ForgetCredentials();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string block = "User: admin\nPassword: " + g_dir->admin_password +
                        "\nAuthorization: Basic eA==\nUserDN: " + c.user_dn + "\n";
    // The block ends with a null byte, added separately because appending a string literal would
    // not include it.
    block.push_back('\0');
    // The whole block is written before anyone reads. It is small enough for the pipe's buffer, so
    // the write does not wait for a reader.
    ASSERT_EQ(::write(fds[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ::setenv("PASSWORD_PIPE", std::to_string(fds[0]).c_str(), 1);
    char *uid = nullptr, *dn = nullptr, *pw = nullptr;
    // All three outputs are requested, so this runs the name, DN and password steps together.
    ASSERT_EQ(pelk_get_adm_identity(Open(g_dir), &uid, &dn, &pw, PELK_INLINE), 0) << out_;
    EXPECT_STREQ(uid, "admin");
    ASSERT_NE(dn, nullptr);
    EXPECT_TRUE(pelk_dn_cmp(dn, c.want_dn.c_str())) << dn;
    EXPECT_EQ(pw, g_dir->admin_password);
    std::free(uid);
    std::free(dn);
    std::free(pw);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// The administrator's password reaches only the configured directory: a
// referral to another server is followed with an anonymous bind.
TEST_F(GatewayLdap, CredentialsStayWithTheConfiguredDirectory) {
  conf_.gc_admserv = 1;
  conf_.gc_ldapserver = const_cast<char*>(g_dir->host.c_str());
  conf_.gc_ldapport = g_dir->port;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string block = "User: admin\nPassword: " + g_dir->admin_password +
                      "\nAuthorization: Basic eA==\nUserDN: KS-value-is-null\n";
  block.push_back('\0');
  ASSERT_EQ(::write(fds[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
  ::setenv("PASSWORD_PIPE", std::to_string(fds[0]).c_str(), 1);
  // A null session makes pelk_init_ldap open one itself from the configured host and port.
  LDAP* ld = nullptr;
  // The result 1 means that a DN and a password were used and then stored in the context.
  ASSERT_EQ(pelk_init_ldap(&ld, nullptr, 0), 1) << out_;
  ASSERT_NE(ld, nullptr);
  // The session was not opened through Open, so it is added by hand for TearDown to close.
  sessions_.push_back(ld);
  const char* dn = nullptr;
  ASSERT_EQ(pelk_get_bind_credentials(&dn, nullptr), 1);
  EXPECT_TRUE(pelk_dn_cmp(dn, g_dir->admin_dn.c_str())) << dn;
  EXPECT_NE(g_dir->Log().find("BIND dn=\"uid=admin"), std::string::npos);

  // The log so far is measured first, so that only lines written during the search below are
  // examined.
  std::string before = g_second->Log();
  LDAPMessage* res = nullptr;
  // The result code is not checked: what matters is what the second server logged while the
  // referral was followed.
  ldap_search_s(ld, g_dir->suffix.c_str(), LDAP_SCOPE_SUBTREE, "(uid=jdoe)", nullptr, 0, &res);
  if (res) ldap_msgfree(res);
  std::string log = g_second->Log().substr(before.size());
  // The referral was followed...
  EXPECT_NE(log.find("SRCH"), std::string::npos) << log;
  // ...with nothing but anonymous binds.
  for (size_t at = log.find("BIND dn=\""); at != std::string::npos; at = log.find("BIND dn=\"", at + 1)) {
    // The text BIND dn="" is ten characters long, so the comparison holds only if the quoted DN
    // closes at once.
    EXPECT_EQ(log.substr(at, 10), "BIND dn=\"\"") << log.substr(at, 80);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// Outside the administration server a directory named in the request gets
// no password from the cookie database.
TEST_F(GatewayLdap, PostedServerGetsNoStoredPassword) {
  // gc_admserv stays 0 here, which sends pelk_init_ldap into the branch that looks at posted
  // fields and the cookie.
  conf_.gc_ldapserver = const_cast<char*>(g_second->host.c_str());
  conf_.gc_ldapport = g_second->port;
  ::setenv("HTTP_COOKIE", "tgnmvonrmx=0123456789abcdef0123456789abcdef:uid%3Dadmin", 1);
  ks::gateway::Ctx().posted = true;
  // The presence of the field is what counts: it keeps the cookie from being read at all. The
  // server actually contacted is the configured one.
  ks::gateway::Ctx().posted_vars = {"ldapserver=" + g_second->host};
  LDAP* ld = nullptr;
  // The result 2 means the bind succeeded without credentials, and the next check confirms that
  // none were stored.
  EXPECT_EQ(pelk_init_ldap(&ld, nullptr, 0), 2) << out_;
  if (ld) sessions_.push_back(ld);
  EXPECT_EQ(pelk_get_bind_credentials(nullptr, nullptr), 0);
  ::unsetenv("HTTP_COOKIE");
}

// Binds seen in a statistics log excerpt, as the DNs they named.
std::vector<std::string> BindDns(const std::string& log) {
  std::vector<std::string> dns;
  for (size_t at = log.find("BIND dn=\""); at != std::string::npos; at = log.find("BIND dn=\"", at + 1)) {
    // Skips the nine characters of BIND dn=" so that the substring starts at the DN and ends
    // before its closing quote. An anonymous bind gives an empty string.
    size_t from = at + 9;
    dns.push_back(log.substr(from, log.find('"', from) - from));
  }
  return dns;
}

// A URL followed from a page gets the administrator's password only when it
// names the configured directory; another server sees anonymous binds.
TEST_F(GatewayLdap, LdapUrlSearchBindsOnlyTheConfiguredDirectory) {
  conf_.gc_admserv = 1;
  conf_.gc_ldapserver = const_cast<char*>(g_dir->host.c_str());
  conf_.gc_ldapport = g_dir->port;
  // The block is written once and serves both administrator cases, so the credentials are not
  // forgotten between the cases.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string block = "User: admin\nPassword: " + g_dir->admin_password +
                      "\nAuthorization: Basic eA==\nUserDN: KS-value-is-null\n";
  block.push_back('\0');
  ASSERT_EQ(::write(fds[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
  ::setenv("PASSWORD_PIPE", std::to_string(fds[0]).c_str(), 1);
  auto url = [](const Directory* d, const std::string& rest) {
    return "ldap://" + d->host + ":" + std::to_string(d->port) + "/" + rest;
  };
  // For each server there is one URL that names a single entry and one that lists results, so both
  // the entry page and the list page are reached.
  struct Case {
    const Directory* dir;
    std::string url;
    bool admin_bind;
    std::string shown;
  } cases[] = {
      {g_second, url(g_second, "ou=Elsewhere," + g_second->suffix + "??base?(objectClass=*)"), false, "Elsewhere"},
      {g_second, url(g_second, g_second->suffix + "??sub?(ou=*)"), false, "Elsewhere"},
      {g_dir, url(g_dir, "uid=jdoe,ou=People," + g_dir->suffix + "??base?(objectClass=*)"), true, "jdoe"},
      {g_dir, url(g_dir, "ou=People," + g_dir->suffix + "??one?(uid=jdoe)"), true, "jdoe"},
  };
  for (const auto& c : cases) {
    // Drops credentials stored by the previous case; the configuration is then attached again for
    // the next search.
    ks::gateway::Reset();
    out_.clear();
    ks::gateway::CaptureForTest(&out_);
    gc = &conf_;
    std::string before = c.dir->Log();
    // The null session forces the function to open its own, which is what swaps the configured
    // server for the one in the URL.
    pelk_ldapurl_search(nullptr, c.url.c_str(), 0);
    EXPECT_NE(out_.find(c.shown), std::string::npos) << c.url << "\n" << out_;
    // Shows that the page was finished and not cut short by an error.
    EXPECT_NE(out_.find("</BODY></HTML>"), std::string::npos) << out_;
    // The configured directory is back in place.
    EXPECT_EQ(conf_.gc_ldapserver, g_dir->host.c_str());
    EXPECT_EQ(conf_.gc_ldapport, g_dir->port);
    // The server writes its log on its own time: wait for the unbind of
    // the session the search opened (and closed).
    std::string log;
    // Waits at most 100 times 50 milliseconds, about five seconds, and stops as soon as the unbind
    // appears.
    for (int i = 0; i < 100; ++i) {
      log = c.dir->Log().substr(before.size());
      if (log.find("UNBIND") != std::string::npos) break;
      ::usleep(50 * 1000);
    }
    EXPECT_NE(log.find("SRCH"), std::string::npos) << log;
    EXPECT_NE(log.find("UNBIND"), std::string::npos) << log;
    std::vector<std::string> binds = BindDns(log);
    // Without at least one bind the loop for the anonymous cases would pass without checking
    // anything.
    ASSERT_FALSE(binds.empty()) << log;
    if (c.admin_bind) {
      // The configured bind DN looks the user id up; the page is read as
      // the administrator.
      EXPECT_TRUE(pelk_dn_cmp(binds.back().c_str(), g_dir->admin_dn.c_str())) << binds.back();
    } else {
      for (const std::string& dn : binds) EXPECT_EQ(dn, "") << c.url;
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// The location chooser over the entries a location URL finds: the base DN
// first, the others sorted by DN and named relative to the base.
TEST_F(GatewayLdap, LocationChooserFromTheDirectory) {
  conf_.gc_ldapserver = const_cast<char*>(g_dir->host.c_str());
  conf_.gc_ldapport = g_dir->port;
  // The filter matches the base itself, the unit below it and the administrator's entry, so the
  // list must contain the base once and not twice.
  std::string locurl =
      "ldap://" + g_dir->host + ":" + std::to_string(g_dir->port) + "/ou=TopologyManagement," + g_dir->suffix +
      "??sub?(|(objectClass=organizationalUnit)(uid=admin))";
  conf_.gc_locationurl = const_cast<char*>(locurl.c_str());
  // Starts without a session, so the chooser has to open one and close it again.
  LDAP* ld = nullptr;
  pelk_emit_location_popup(&ld, 0, nullptr, PELK_INLINE);
  EXPECT_EQ(ld, nullptr);  // the session it opened is gone
  // The base shows its full name, while the entries below it lose the two parts they share with
  // it. The VALUE attributes always carry the complete DN. The blank lines come from the empty
  // prefix and suffix.
  EXPECT_EQ(out_,
            "\n<SELECT NAME=\"base\">\n"
            "<OPTION VALUE=\"ou%3DTopologyManagement%2Co%3DKestraneRoot\">TopologyManagement, KestraneRoot\n"
            "<OPTION VALUE=\"ou%3DAdministrators%2Cou%3DTopologyManagement%2Co%3DKestraneRoot\">"
            "Administrators\n"
            "<OPTION VALUE=\"uid%3Dadmin%2Cou%3DAdministrators%2Cou%3DTopologyManagement%2C"
            "o%3DKestraneRoot\">admin, Administrators\n"
            "</SELECT>\n\n");

  // A search the server refuses is the LDAP error page.
  out_.clear();
  // The base does not exist, so the search fails. The SELECT tag is written only after a
  // successful search, so none of it may appear.
  std::string bad = "ldap://" + g_dir->host + ":" + std::to_string(g_dir->port) + "/o=Nowhere??sub";
  conf_.gc_locationurl = const_cast<char*>(bad.c_str());
  pelk_emit_location_popup(&ld, 0, nullptr, PELK_INLINE);
  EXPECT_NE(out_.find(ks::gateway::HtmlEscape(pelk_errmsg(8))), std::string::npos) << out_;
  EXPECT_EQ(out_.find("<SELECT"), std::string::npos);
}

// The DN functions and the user-id filter agree with python3-ldap's DN
// parser and filter escape: each line carries our answer and the script
// checks it against the peer's.
TEST(GatewayDnPeers, AgreeWithPythonLdap) {
  const std::string python = ks::gateway::testing::PythonLdap();
  if (python.empty()) GTEST_SKIP() << "python3-ldap is not installed (tools/install-deps.sh installs it)";
  // Takes ownership of an allocated result, copies it and frees it. Null becomes the word NULL,
  // which the script can tell apart from an empty parent.
  auto take = [](char* s) {
    std::string out = s ? s : "NULL";
    std::free(s);
    return out;
  };
  std::string lines;
  // Differences in case and spacing that must not matter, next to DNs of unequal length, escaped
  // commas, inner double spaces and a component with two values.
  const std::pair<const char*, const char*> pairs[] = {
      {"uid=joe,ou=People,o=KestraneRoot", "UID=Joe, OU=people,  o=kestraneroot"},
      {"uid=joe,ou=People,o=KestraneRoot", "uid=joe,ou=People,o=KestraneRoot,c=US"},
      {"uid=joe,ou=People,o=KestraneRoot,c=US", "uid=joe,ou=People,o=KestraneRoot"},
      {"uid=joe,o=x", "uid=ann,o=x"},
      {"cn=A\\, B,o=x", "CN=a\\, b, O=X"},
      {"cn=A B,o=x", "cn=A  B,o=x"},
      {"cn=A+sn=B,o=x", "CN=a+SN=b, o=X"},
  };
  for (const auto& [a, b] : pairs) {
    lines += std::string("cmp\t") + a + "\t" + b + "\t" + std::to_string(pelk_dn_cmp(a, b)) + "\n";
    lines += std::string("isparent\t") + a + "\t" + b + "\t" + std::to_string(pelk_is_dnparent(a, b)) + "\n";
  }
  // Includes the empty DN on both sides: it is the parent of a DN with one component, but has no
  // parent itself.
  const std::pair<const char*, const char*> parents[] = {
      {"ou=People, o=KestraneRoot", "uid=joe,ou=people,o=kestraneroot"},
      {"o=KestraneRoot", "uid=joe,ou=People,o=KestraneRoot"},
      {"", "o=KestraneRoot"},
      {"o=KestraneRoot", ""},
  };
  for (const auto& [a, b] : parents) {
    lines += std::string("isparent\t") + a + "\t" + b + "\t" + std::to_string(pelk_is_dnparent(a, b)) + "\n";
  }
  // Covers escaped and quoted commas, escaped quotes, two values in one component, and blanks
  // before the separators.
  const char* dns[] = {
      "uid=joe, ou=People, o=KestraneRoot", "o=KestraneRoot", "cn=A\\, B, o=x", "cn=\"A, B\", ou=x, o=y",
      "cn=A+sn=B,o=x", "cn=Joe \\\"Q\\\" Public,o=x", "CN=Mixed Case , OU=Blanks ,O=x",
  };
  for (const char* dn : dns) {
    lines += std::string("parent\t") + dn + "\t" + take(pelk_dn_parent(dn)) + "\n";
    std::string values;
    char** v = pelk_rdn_values(dn);
    // The values are joined with the control character 0x1f, because commas and plus signs can
    // occur inside them.
    for (int i = 0; v && v[i]; ++i) values += (i ? "\x1f" : "") + std::string(v[i]);
    if (v) ldap_value_free(v);
    lines += std::string("rdn\t") + dn + "\t" + (v ? values : "NULL") + "\n";
  }
  // Checks the special characters alone and combined, plus a name whose bytes above ASCII must
  // pass through unchanged.
  for (const char* uid : {"joe", "*)(uid=*", "a\\b", "(x)", "J\xc3\xa9r\xc3\xb4me", "*"}) {
    lines += std::string("filter\t") + uid + "\t" + take(pelk_uid_filter(uid)) + "\n";
  }
  std::string tmp = ks::testing::MakeTempDir("pelk-dn");
  // Written in binary mode so the bytes reach the script as they are.
  std::ofstream(tmp + "/cases.tsv", std::ios::binary) << lines;
  std::ofstream(tmp + "/check.py") <<
      "import sys, ldap, ldap.dn, ldap.filter\n"
      "def norm(d):\n"
      "    return [[(a.lower(), v.lower()) for a, v, _ in rdn] for rdn in ldap.dn.str2dn(d)]\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    f = line.rstrip('\\n').split('\\t')\n"
      "    k = f[0]\n"
      "    if k == 'cmp':\n"
      "        want, got = int(norm(f[1]) == norm(f[2])), int(f[3])\n"
      "    elif k == 'isparent':\n"
      "        want, got = int(bool(f[2]) and norm(f[1]) == norm(f[2])[1:]), int(f[3])\n"
      "    elif k == 'parent':\n"
      "        want, got = norm(f[1])[1:], (None if f[2] == 'NULL' else norm(f[2]))\n"
      "    elif k == 'rdn':\n"
      "        want = ['%s=%s' % (a, v) for a, v, _ in ldap.dn.str2dn(f[1])[0]]\n"
      "        got = f[2].split('\\x1f')\n"
      "    else:\n"
      "        want, got = 'uid=' + ldap.filter.escape_filter_chars(f[1]), f[2]\n"
      "    print('ok' if want == got else 'MISMATCH %r: want %r, got %r' % (f, want, got))\n";
  // Starts as a failure value, so the check below passes only if the command reported success.
  int status = -1;
  std::string out = ks::testing::RunCommand(python + " " + ks::testing::ShellQuote(tmp + "/check.py") + " " +
                                                ks::testing::ShellQuote(tmp + "/cases.tsv") + " 2>&1",
                                            &status);
  // Removed before the assertions, since a failed ASSERT leaves the test at once and would leave
  // the directory behind.
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(tmp));
  ASSERT_EQ(status, 0) << out;
  size_t n = 0;
  for (size_t at = out.find("ok\n"); at != std::string::npos; at = out.find("ok\n", at + 1)) ++n;
  EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
  // One "ok" is expected for every line sent. A script that stopped early or skipped lines would
  // show no mismatch, but the counts would differ.
  size_t cases = 0;
  for (char c : lines) cases += c == '\n';
  EXPECT_EQ(n, cases) << out;
}

}  // namespace
