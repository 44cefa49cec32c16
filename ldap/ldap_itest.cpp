// The LDAP client against a real OpenLDAP slapd (the shared fixture, or a
// private instance for tests that stop or pause the server). Changes are
// made below a subtree of each test's own and checked with ldapsearch.
#include "ldap/ldap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "ldap/test_lock_order.h"
#include "ldap/test_pause.h"
#include "tests/support/directory.h"

namespace {

using ks::testing::Directory;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// Exercises the ldap_* client calls from outside: a test opens a session with Connect or
// RootSession, makes requests, and judges them by return code, by the messages it walks, or by
// what ldapsearch and the server log show. Connect sends nothing itself; the first request on the
// session opens the connection, so options must be set before it. Sessions end in ldap_unbind, and
// results are freed separately. LdapSearchTest shares one tree of five people between its tests,
// while the last test swaps the socket calls for counting hooks.
LDAP* Connect(const Directory& d, int version = 3) {
  LDAP* ld = ldap_init(d.host.c_str(), d.port);
  EXPECT_NE(ld, nullptr);
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  return ld;
}

// The bind is checked with EXPECT, so the session is returned even if it failed and later updates
// then fail with codes of their own. The caller ends it with ldap_unbind.
LDAP* RootSession(const Directory& d) {
  LDAP* ld = Connect(d);
  EXPECT_EQ(ldap_simple_bind_s(ld, d.root_dn.c_str(), d.root_password.c_str()), LDAP_SUCCESS);
  return ld;
}

std::string UniqueName(const std::string& what) {
  // Seeded once per process, so calls within the same second take successive numbers instead of
  // repeating one. The process id in the name keeps test programs that run side by side apart.
  static std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
  return what + "-" + std::to_string(getpid()) + "-" + std::to_string(rng() % 1000000);
}

// Base and filter are quoted for the shell here, but extra is appended as it stands so that it can
// hold several words; the caller must make it fit for the shell.
std::string LdapSearch(const Directory& d, const std::string& base, const std::string& filter,
                       const std::string& extra = "") {
  // Without line wrapping a long DN stays on one line, which the callers' substring checks rely
  // on. Error output is merged in, so a failed check that prints the text also shows why
  // ldapsearch failed.
  return RunCommand("ldapsearch -LLL -x -o ldif-wrap=no -H " + d.uri + " -D " + ShellQuote(d.root_dn) + " -w " +
                    ShellQuote(d.root_password) + " -b " + ShellQuote(base) + " " + ShellQuote(filter) + " " + extra +
                    " 2>&1");
}

// Adds an entry with text values; returns the result code.
int Add(LDAP* ld, const std::string& dn, std::vector<std::pair<std::string, std::vector<std::string>>> attrs) {
  // The C call takes pointers to pointers: ptrs points into mods, and mods into vals and attrs.
  // mods and vals get their full size here and are not resized, so those addresses hold until
  // ldap_add_s returns. With {"uid", {"amy"}} the entry has mod_type "uid" and mod_values {"amy",
  // null}.
  std::vector<LDAPMod> mods(attrs.size());
  std::vector<std::vector<char*>> vals(attrs.size());
  std::vector<LDAPMod*> ptrs;
  for (size_t i = 0; i < attrs.size(); ++i) {
    // attrs is passed by value, so data() gives the writable char* the structure wants without
    // touching the caller's strings.
    for (auto& v : attrs[i].second) vals[i].push_back(v.data());
    vals[i].push_back(nullptr);
    mods[i].mod_op = LDAP_MOD_ADD;
    mods[i].mod_type = attrs[i].first.data();
    mods[i].mod_values = vals[i].data();
    ptrs.push_back(&mods[i]);
  }
  // The list has no length argument; this null ends it, as the null in each value list does.
  ptrs.push_back(nullptr);
  return ldap_add_s(ld, dn.c_str(), ptrs.data());
}

// A subtree of the test's own below the fixture's suffix, removed afterwards.
class Subtree {
 public:
  // Creates the container entry over a short root session of its own, so a test can bind its
  // session as it likes. A failed add is recorded but does not stop construction.
  explicit Subtree(const Directory& d) : d_(d) {
    name_ = UniqueName("itest");
    dn_ = "ou=" + name_ + "," + d.suffix;
    LDAP* ld = RootSession(d);
    EXPECT_EQ(Add(ld, dn_, {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {name_}}}), LDAP_SUCCESS);
    ldap_unbind(ld);
  }
  // The delete is recursive because a server refuses to remove an entry that has children. It runs
  // as a separate command, so it does not depend on the state of the test's sessions.
  ~Subtree() {
    RunCommand("ldapdelete -x -r -H " + d_.uri + " -D " + ShellQuote(d_.root_dn) + " -w " +
               ShellQuote(d_.root_password) + " " + ShellQuote(dn_) + " 2>&1");
  }
  const std::string& dn() const { return dn_; }

 private:
  // Held by reference for the destructor, so the directory must outlive the subtree.
  const Directory& d_;
  std::string name_, dn_;
};

// A non-empty extra_desc is stored both as the description and as uidNumber, so it must be the
// text of a whole number: "10" gives description 10 and uidNumber 10. Left empty, the entry is a
// plain person without the number.
int AddPerson(LDAP* ld, const std::string& parent, const std::string& uid, const std::string& cn,
              const std::string& extra_desc = "") {
  std::vector<std::pair<std::string, std::vector<std::string>>> attrs = {
      {"objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"}},
      {"uid", {uid}},
      {"cn", {cn}},
      {"sn", {"Tester"}},
  };
  // The object class list must stay first in attrs, since the extra class is added by index. That
  // class is needed for the entry to carry uidNumber, gidNumber and homeDirectory.
  if (!extra_desc.empty()) {
    // A number with an ordering rule, for the >= and <= filters.
    attrs[0].second.push_back("posixAccount");
    attrs.push_back({"description", {extra_desc}});
    attrs.push_back({"uidNumber", {extra_desc}});
    attrs.push_back({"gidNumber", {"100"}});
    attrs.push_back({"homeDirectory", {"/home/" + uid}});
  }
  return Add(ld, "uid=" + uid + "," + parent, attrs);
}

// Collects into a set, so callers compare without depending on the order in which the server sends
// entries. The result chain still belongs to the caller.
std::set<std::string> DNs(LDAP* ld, LDAPMessage* res) {
  std::set<std::string> out;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    out.insert(dn);
    ldap_memfree(dn);
  }
  return out;
}

// Several binds run one after another on the same session, so it also shows that a refused bind
// leaves the session usable for the next one.
TEST(LdapBind, AnonymousSimpleV2V3AndWrongPassword) {
  const Directory& d = Directory::Shared();
  for (int version : {2, 3}) {
    LDAP* ld = Connect(d, version);
    // A null name and password make an anonymous bind.
    EXPECT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str()), LDAP_SUCCESS) << version;
    EXPECT_EQ(ldap_simple_bind_s(ld, d.admin_dn.c_str(), "wrong"), LDAP_INVALID_CREDENTIALS);
    // The failure is kept in the session as well as returned, and must be read before another call
    // replaces it.
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(ldap_bind_s(ld, d.admin_dn.c_str(), "x", 0xa3), LDAP_AUTH_UNKNOWN);
    // The asynchronous form with ldap_result, as the server uses it.
    int id = ldap_simple_bind(ld, ("uid=jdoe, ou=People, " + d.suffix).c_str(), d.user_password.c_str());
    ASSERT_GT(id, 0);
    LDAPMessage* res = nullptr;
    // The null time-out waits without limit, and the 1 asks for the whole answer at once.
    EXPECT_EQ(ldap_result(ld, id, 1, nullptr, &res), LDAP_RES_BIND);
    // The last argument makes this call free res, so no ldap_msgfree follows.
    EXPECT_EQ(ldap_result2error(ld, res, 1), LDAP_SUCCESS);
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
  }
  std::string log = d.Log();
  // Method 128 is how the server logs a simple bind. The DN is written out here as it appears in
  // the log, so it has to change together with the fixture's administrator.
  EXPECT_NE(log.find("BIND dn=\"uid=admin,ou=Administrators,ou=TopologyManagement,o=KestraneRoot\" method=128"),
            std::string::npos);
}

TEST(LdapBind, NoReconnectSkipsRepeatedBindAndUnreachableServerFails) {
  const Directory& d = Directory::Shared();
  LDAP* ld = Connect(d);
  ldap_set_option(ld, LDAP_OPT_KS_RECONNECT, LDAP_OPT_OFF);
  // Before any connection a non-bind request cannot reopen the connection.
  LDAPMessage* res = nullptr;
  // The session has made no request yet, so there is no connection and this search would have to
  // open one.
  EXPECT_EQ(ldap_search_s(ld, d.suffix.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
            LDAP_SERVER_DOWN);
  ldap_msgfree(res);
  // A bind may open the connection even with reconnecting off, which sets it apart from the search
  // above. Repeating it with the same name and password must succeed too.
  EXPECT_EQ(ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str()), LDAP_SUCCESS);
  EXPECT_EQ(ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str()), LDAP_SUCCESS);
  ldap_unbind(ld);

  // Nothing listens on port 1 of the loopback.
  LDAP* dead = ldap_init("127.0.0.1", 1);
  // ldap_init succeeds for an unreachable server because it does not connect; the failure appears
  // at the first request.
  EXPECT_EQ(ldap_simple_bind_s(dead, nullptr, nullptr), LDAP_CONNECT_ERROR);
  ldap_unbind(dead);
  // A name that does not resolve (through the lookup hook, so that no
  // resolver is asked): error 91 and the system error "host unreachable".
  LDAP* nohost = ldap_init("no-such-host", 389);
  // A lambda without captures converts to the plain function pointer the table needs. It reports
  // failure both through err and by returning null.
  LDAPDNSFunctions dns{[](const char*, hostent*, char*, int, int* err, void*) -> hostent* {
                         *err = 1;
                         return nullptr;
                       },
                       256, nullptr};
  ldap_set_option(nohost, LDAP_OPT_KS_DNS_FN_PTRS, &dns);
  EXPECT_EQ(ldap_simple_bind_s(nohost, nullptr, nullptr), LDAP_CONNECT_ERROR);
  // errno has to be read straight after the bind, before another system call can overwrite it.
  EXPECT_EQ(errno, EHOSTUNREACH);
  ldap_unbind(nohost);
  // A host list: the first word fails, the second answers.
  std::string list = "127.0.0.1:1 127.0.0.1:" + std::to_string(d.port);
  LDAP* two = ldap_init(list.c_str(), 389);
  EXPECT_EQ(ldap_simple_bind_s(two, nullptr, nullptr), LDAP_SUCCESS);
  ldap_unbind(two);
  // Unlike ldap_init, ldap_open connects at once, so the failure shows as a null session.
  EXPECT_EQ(ldap_open("127.0.0.1", 1), nullptr);
}

// The steps build on one another: alice is added, changed, renamed to alicia, moved and deleted. A
// step the rest depends on uses ASSERT, so that one failure does not set off a string of
// misleading ones.
TEST(LdapUpdate, AddModifyRenameDeleteCheckedWithLdapsearch) {
  const Directory& d = Directory::Shared();
  Subtree t(d);
  LDAP* ld = RootSession(d);
  ASSERT_EQ(AddPerson(ld, t.dn(), "alice", "Alice Example"), LDAP_SUCCESS);
  EXPECT_EQ(AddPerson(ld, t.dn(), "alice", "Alice Example"), LDAP_ALREADY_EXISTS);
  std::string out = LdapSearch(d, t.dn(), "(uid=alice)");
  EXPECT_NE(out.find("cn: Alice Example"), std::string::npos) << out;

  // Replace with a berval value, add a text value, delete a whole attribute.
  berval v{1, const_cast<char*>("x")};
  berval* bvals[] = {&v, nullptr};
  // Values sit in a union, and LDAP_MOD_BVALUES says which member to read. Without the flag the
  // bervals would be taken for text pointers.
  LDAPMod replace{LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, const_cast<char*>("description"), {}};
  replace.mod_bvalues = bvals;
  char* mails[] = {const_cast<char*>("alice@example.com"), nullptr};
  LDAPMod add{LDAP_MOD_ADD, const_cast<char*>("mail"), {}};
  add.mod_values = mails;
  LDAPMod* mods[] = {&replace, &add, nullptr};
  std::string dn = "uid=alice," + t.dn();
  ASSERT_EQ(ldap_modify_s(ld, dn.c_str(), mods), LDAP_SUCCESS);
  out = LdapSearch(d, t.dn(), "(uid=alice)");
  EXPECT_NE(out.find("description: x"), std::string::npos) << out;
  EXPECT_NE(out.find("mail: alice@example.com"), std::string::npos) << out;
  // No values are given, which with LDAP_MOD_DELETE means the whole attribute and not particular
  // values of it.
  LDAPMod del{LDAP_MOD_DELETE, const_cast<char*>("mail"), {}};
  LDAPMod* dels[] = {&del, nullptr};
  ASSERT_EQ(ldap_modify_s(ld, dn.c_str(), dels), LDAP_SUCCESS);
  EXPECT_EQ(LdapSearch(d, t.dn(), "(uid=alice)").find("mail:"), std::string::npos);
  // An empty list of changes is refused as a bad parameter, not treated as a change that succeeds.
  LDAPMod* none[] = {nullptr};
  EXPECT_EQ(ldap_modify_s(ld, dn.c_str(), none), LDAP_PARAM_ERROR);

  // Rename within the parent, then move under a new superior.
  ASSERT_EQ(ldap_modrdn2_s(ld, dn.c_str(), "uid=alicia", 1), LDAP_SUCCESS);
  EXPECT_NE(LdapSearch(d, t.dn(), "(uid=alicia)").find("dn: uid=alicia,"), std::string::npos);
  EXPECT_EQ(LdapSearch(d, t.dn(), "(uid=alice)").find("dn:"), std::string::npos);
  std::string sub = "ou=moved," + t.dn();
  ASSERT_EQ(Add(ld, sub, {{"objectClass", {"organizationalUnit"}}, {"ou", {"moved"}}}), LDAP_SUCCESS);
  // The new name equals the old one, so the new parent is the sole change.
  ASSERT_EQ(ldap_rename_s(ld, ("uid=alicia," + t.dn()).c_str(), "uid=alicia", sub.c_str(), 1, nullptr, nullptr),
            LDAP_SUCCESS);
  out = LdapSearch(d, t.dn(), "(uid=alicia)", "dn");
  EXPECT_NE(out.find("dn: uid=alicia,ou=moved,"), std::string::npos) << out;

  // Version 2 cannot move entries.
  LDAP* v2 = Connect(d, 2);
  int id = 0;
  // The names need not exist: the asynchronous call returns the refusal itself, leaving no message
  // id to wait for.
  EXPECT_EQ(ldap_rename(v2, "uid=a,o=x", "uid=b", "o=y", 1, nullptr, nullptr, &id), LDAP_NOT_SUPPORTED);
  ldap_unbind(v2);

  // Delete: a non-leaf fails, then the leaf and the container go.
  EXPECT_EQ(ldap_delete_s(ld, sub.c_str()), LDAP_NOT_ALLOWED_ON_NONLEAF);
  EXPECT_EQ(ldap_delete_s(ld, ("uid=alicia," + sub).c_str()), LDAP_SUCCESS);
  EXPECT_EQ(ldap_delete_s(ld, sub.c_str()), LDAP_SUCCESS);
  EXPECT_EQ(LdapSearch(d, t.dn(), "(uid=alicia)").find("dn:"), std::string::npos);
  ldap_unbind(ld);
}

// No bind is made, so the compare itself opens the connection and runs as anonymous. The answer
// comes as a result code: true and false are both different from LDAP_SUCCESS, and a missing entry
// is a third outcome, not false.
TEST(LdapCompare, TrueFalseAndMissing) {
  const Directory& d = Directory::Shared();
  LDAP* ld = Connect(d);
  std::string jdoe = "uid=jdoe,ou=People," + d.suffix;
  EXPECT_EQ(ldap_compare_s(ld, jdoe.c_str(), "sn", "Doe"), LDAP_COMPARE_TRUE);
  EXPECT_EQ(ldap_compare_s(ld, jdoe.c_str(), "sn", "Roe"), LDAP_COMPARE_FALSE);
  EXPECT_EQ(ldap_compare_s(ld, ("uid=nobody,ou=People," + d.suffix).c_str(), "sn", "Doe"), LDAP_NO_SUCH_OBJECT);
  ldap_unbind(ld);
}

// The tree is built once for the suite and the tests just read it. A test that added or changed
// people here would upset the counts and sets the others expect.
class LdapSearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const Directory& d = Directory::Shared();
    tree_ = new Subtree(d);
    LDAP* ld = RootSession(d);
    // The columns are uid, cn and the number AddPerson stores. The numbers rise in steps of ten in
    // the order of the names, so a bound such as 40 splits the five cleanly.
    const char* names[][3] = {{"amy", "Amy Adams", "10"},   {"bob", "Bob Brown", "20"}, {"carl", "Carl Cox", "30"},
                              {"dana", "Dana Dee", "40"},   {"ed", "Ed Eve", "50"}};
    for (auto& n : names) EXPECT_EQ(AddPerson(ld, tree_->dn(), n[0], n[1], n[2]), LDAP_SUCCESS);
    ldap_unbind(ld);
  }
  static void TearDownTestSuite() {
    // Deleting the object is what removes the entries from the server, through its destructor.
    delete tree_;
    tree_ = nullptr;
  }
  // Runs one search on a fresh, unbound session and returns the uids found. A failed search and
  // one without matches can both give an empty set, so a caller that cares must look at rc.
  std::set<std::string> Find(const std::string& filter, int* rc = nullptr) {
    const Directory& d = Directory::Shared();
    LDAP* ld = Connect(d);
    LDAPMessage* res = nullptr;
    int r = ldap_search_s(ld, tree_->dn().c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0, &res);
    if (rc) *rc = r;
    std::set<std::string> uids;
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
      // The subtree scope includes the container, which has no uid; when a filter matches it, v is
      // null and it is left out.
      char** v = ldap_get_values(ld, e, "uid");
      if (v) uids.insert(v[0]);
      ldap_value_free(v);
    }
    ldap_msgfree(res);
    ldap_unbind(ld);
    return uids;
  }
  // A pointer, because the tree can be made only once the server is there and must be removed when
  // the suite ends, not at program exit.
  static Subtree* tree_;
};
Subtree* LdapSearchTest::tree_ = nullptr;

TEST_F(LdapSearchTest, EveryFilterKind) {
  using S = std::set<std::string>;
  struct Case {
    const char* filter;
    S expect;
  } cases[] = {
      {"(uid=amy)", {"amy"}},
      {"uid=bob", {"bob"}},
      {"(cn=*Co*)", {"carl"}},
      {"(cn=D*e)", {"dana"}},
      {"(cn=*ve)", {"ed"}},
      {"(uidNumber>=40)", {"dana", "ed"}},
      {"(uidNumber<=20)", {"amy", "bob"}},
      {"(cn~=Amy Adams)", {"amy"}},
      {"(&(objectClass=person)(|(uid=amy)(uid=ed)))", {"amy", "ed"}},
      {"(&(sn=Tester)(!(uid=amy))(!(uid=bob)))", {"carl", "dana", "ed"}},
      {"(uid:caseExactMatch:=carl)", {"carl"}},
      {"(uid:dn:2.5.13.2:=dana)", {"dana"}},
      {"(mail=*)", {}},
      {"(uid=\\61my)", {"amy"}},
  };
  for (const Case& c : cases) {
    // Starts at a value that is not success, so a code that was never set cannot pass.
    int rc = -1;
    EXPECT_EQ(Find(c.filter, &rc), c.expect) << c.filter;
    EXPECT_EQ(rc, LDAP_SUCCESS) << c.filter;
  }
  int rc = 0;
  // One closing parenthesis too many. rc starts at 0, the success code, so the check holds only if
  // the error is really reported.
  Find("(cn=x))", &rc);
  EXPECT_EQ(rc, LDAP_FILTER_ERROR);
}

// Two top-level filters, or a negation of two, are refused before anything
// is sent: the second must never reach the server as the attribute list of
// the first, nor be dropped from the negation by the server.
TEST_F(LdapSearchTest, TwoFiltersAreRefusedAndNothingIsSent) {
  const Directory& d = Directory::Shared();
  // The log is shared with other tests, so a unique name is needed to tell these filters from
  // searches made elsewhere.
  const std::string probe = UniqueName("twofilters");
  const std::string filters[] = {"(uid=" + probe + ")(uid=bob)", "(uid=" + probe + ") uid=bob",
                                 "(uid=" + probe + ") (uid=bob)",
                                 // A negation of two filters: the server would
                                 // drop the second and answer for every entry
                                 // but the first's.
                                 "(!(uid=" + probe + ")(uid=bob))"};
  for (const std::string& f : filters) {
    int rc = 0;
    // An empty set alone would prove little, since the probe matches nobody; the error code and
    // the log check below carry the test.
    EXPECT_EQ(Find(f, &rc), std::set<std::string>{}) << f;
    EXPECT_EQ(rc, LDAP_FILTER_ERROR) << f;
  }
  // A marker search after them: once it is logged, any search the refused
  // calls had sent would be logged before it.
  const std::string marker = "(uid=" + probe + "-marker)";
  int rc = -1;
  EXPECT_EQ(Find(marker, &rc), std::set<std::string>{});
  EXPECT_EQ(rc, LDAP_SUCCESS);
  std::string log;
  // The log may lag behind the answer, so it is polled 50 times at 100 ms, about five seconds at
  // most.
  for (int i = 0; i < 50; ++i) {
    log = d.Log();
    if (log.find("filter=\"" + marker + "\"") != std::string::npos) break;
    usleep(100000);
  }
  ASSERT_NE(log.find("filter=\"" + marker + "\""), std::string::npos);
  // The first check catches the first filter sent alone. The second, with its extra parenthesis,
  // catches it inside another, such as (!(uid=probe)) after the second was dropped. The marker
  // matches neither, because "-marker" follows the probe name.
  EXPECT_EQ(log.find("filter=\"(uid=" + probe + ")\""), std::string::npos) << log;
  EXPECT_EQ(log.find("(uid=" + probe + "))"), std::string::npos) << log;
}

TEST_F(LdapSearchTest, AttributesTypesOnlySizeLimitAndChains) {
  const Directory& d = Directory::Shared();
  LDAP* ld = Connect(d);
  const char* attrs[] = {"cn", "description", nullptr};
  LDAPMessage* res = nullptr;
  // One level below the container leaves the container itself out, so amy is the single match.
  ASSERT_EQ(ldap_search_s(ld, tree_->dn().c_str(), LDAP_SCOPE_ONELEVEL, "(uid=amy)", const_cast<char**>(attrs), 0, &res),
            LDAP_SUCCESS);
  LDAPMessage* e = ldap_first_entry(ld, res);
  ASSERT_NE(e, nullptr);
  std::vector<std::string> seen;
  BerElement* ber = nullptr;
  // ber keeps the position between calls. Each name is a separate allocation, copied into seen
  // before it is freed.
  for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
    seen.push_back(a);
    ldap_memfree(a);
  }
  // The 0 leaves the underlying buffer alone, since it belongs to the message, which is still read
  // below.
  ldap_ber_free(ber, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"cn", "description"}));
  // Attribute names compare without regard to case, so "CN" finds the values sent as "cn".
  char** cn = ldap_get_values(ld, e, "CN");
  ASSERT_NE(cn, nullptr);
  EXPECT_STREQ(cn[0], "Amy Adams");
  EXPECT_EQ(ldap_count_values(cn), 1);
  ldap_value_free(cn);
  // uid was not among the requested attributes, so the entry has none. The null comes with
  // LDAP_DECODING_ERROR in the session.
  EXPECT_EQ(ldap_get_values(ld, e, "uid"), nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_DECODING_ERROR);
  ldap_msgfree(res);

  // Types only: attribute names without values.
  ASSERT_EQ(ldap_search_s(ld, tree_->dn().c_str(), LDAP_SCOPE_ONELEVEL, "(uid=amy)", const_cast<char**>(attrs), 1, &res),
            LDAP_SUCCESS);
  e = ldap_first_entry(ld, res);
  berval** none = ldap_get_values_len(ld, e, "cn");
  EXPECT_EQ(ldap_count_values_len(none), 0);
  ldap_value_free_len(none);
  ldap_msgfree(res);

  // Size limit 2 of 5: partial results with code 4.
  int two = 2;
  // The limit stays with the session, hence the reset to 0, meaning no limit, before the searches
  // below that expect five entries.
  ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &two);
  // Although the call fails, res holds the entries that came before the limit and must still be
  // freed.
  EXPECT_EQ(ldap_search_s(ld, tree_->dn().c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=person)", nullptr, 0, &res),
            LDAP_SIZELIMIT_EXCEEDED);
  EXPECT_EQ(ldap_count_entries(ld, res), 2);
  ldap_msgfree(res);
  int zero = 0;
  ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &zero);

  // One by one: entries then the result.
  int id = ldap_search(ld, tree_->dn().c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=person)", nullptr, 0);
  ASSERT_GT(id, 0);
  int entries = 0;
  for (;;) {
    LDAPMessage* m = nullptr;
    // With 0 as the third argument each call hands over one message, so the loop sees five entries
    // and then the result. The ASSERT on type ends the test on an error or time-out instead of
    // looping on.
    int type = ldap_result(ld, id, 0, nullptr, &m);
    ASSERT_GT(type, 0);
    if (type == LDAP_MSG_ENTRY) {
      ++entries;
      ldap_msgfree(m);
      continue;
    }
    EXPECT_EQ(type, LDAP_MSG_RESULT);
    ldap_msgfree(m);
    break;
  }
  EXPECT_EQ(entries, 5);

  // Two searches in flight: waiting for the second queues the first.
  int a = ldap_search(ld, tree_->dn().c_str(), LDAP_SCOPE_ONELEVEL, "(uid=amy)", nullptr, 0);
  int b = ldap_search(ld, tree_->dn().c_str(), LDAP_SCOPE_ONELEVEL, "(uid=bob)", nullptr, 0);
  LDAPMessage* rb = nullptr;
  ASSERT_EQ(ldap_result(ld, b, 1, nullptr, &rb), LDAP_MSG_RESULT);
  // The chain for b is one entry plus the final result, which makes two messages. Its type is
  // reported as that of the final result.
  EXPECT_EQ(ldap_count_messages(ld, rb), 2);
  EXPECT_EQ(ldap_msgid(rb), b);
  ldap_msgfree(rb);
  LDAPMessage* ra = nullptr;
  // A zero time-out allows no waiting, so a's answer has to be at hand already.
  timeval zero_tv{0, 0};
  ASSERT_EQ(ldap_result(ld, a, 1, &zero_tv, &ra), LDAP_MSG_RESULT);
  EXPECT_EQ(DNs(ld, ra), std::set<std::string>{"uid=amy," + tree_->dn()});
  ldap_msgfree(ra);
  // Nothing outstanding: a zero time-out polls once and times out.
  EXPECT_EQ(ldap_result(ld, LDAP_MSGID_ANY, 1, &zero_tv, &ra), 0);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_TIMEOUT);
  // An id that was never issued is an error, -1, and not the 0 of a time-out, so a caller can tell
  // a wrong id from a slow server.
  EXPECT_EQ(ldap_result(ld, 9999, 1, &zero_tv, &ra), -1);
  char* text = nullptr;
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, &text), LDAP_PARAM_ERROR);
  EXPECT_STREQ(text, "unknown message id");
  ldap_unbind(ld);
}

// What the external cache's add hook saw: the DN and the attribute types of
// each received entry.
struct CacheAdds {
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
};
// The hook receives no context of its own, so it finds its target through this global. While it is
// null, the hook ignores its calls.
CacheAdds* g_cache_adds = nullptr;

// Records just the calls with msgid -1 and the entry tag; others return 0 without a trace. DN and
// types are copied into strings, so they can be compared after the search has returned.
int RecordCacheAdd(LDAP*, int msgid, unsigned long tag, const char* dn, LDAPMod** mods) {
  if (msgid != -1 || tag != LDAP_MSG_ENTRY || !g_cache_adds) return 0;
  std::vector<std::string> types;
  for (int i = 0; mods && mods[i]; ++i) types.push_back(mods[i]->mod_type);
  g_cache_adds->entries.emplace_back(dn, types);
  return 0;
}

TEST_F(LdapSearchTest, EveryEntryReachesTheCacheAddHookEvenWithoutAttributes) {
  const Directory& d = Directory::Shared();
  CacheAdds adds;
  g_cache_adds = &adds;
  LDAP* ld = Connect(d);
  // The empty braces null every other hook, leaving cache_add as the single one installed.
  LDAPCacheFunctions fns{};
  fns.cache_add = RecordCacheAdd;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CACHE_FN_PTRS, &fns), 0);
  int on = 1;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CACHE_ENABLE, &on), 0);
  // "1.1" asks for no attributes: the entry arrives with an empty list.
  const char* none[] = {"1.1", nullptr};
  const char* some[] = {"uid", "cn", nullptr};
  for (const char** attrs : {none, some}) {
    // Cleared for each round, so a size of 1 below means one call for this search.
    adds.entries.clear();
    LDAPMessage* res = nullptr;
    ASSERT_EQ(ldap_search_s(ld, tree_->dn().c_str(), LDAP_SCOPE_ONELEVEL, "(uid=amy)", const_cast<char**>(attrs), 0,
                            &res),
              LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld, res), 1);
    ldap_msgfree(res);
    ASSERT_EQ(adds.entries.size(), 1u) << attrs[0];
    EXPECT_EQ(adds.entries[0].first, "uid=amy," + tree_->dn());
    // The client adds "cachedtime" after the attributes received. With "1.1" it is therefore the
    // whole list, and with uid and cn it comes third.
    std::vector<std::string> expect = attrs == none ? std::vector<std::string>{"cachedtime"}
                                                    : std::vector<std::string>{"uid", "cn", "cachedtime"};
    EXPECT_EQ(adds.entries[0].second, expect);
  }
  ldap_unbind(ld);
  g_cache_adds = nullptr;
}

TEST_F(LdapSearchTest, AbandonOfAQueuedResultSendsNothing) {
  const Directory& d = Directory::Shared();
  LDAP* ld = Connect(d);
  int a = ldap_search(ld, tree_->dn().c_str(), LDAP_SCOPE_ONELEVEL, "(uid=amy)", nullptr, 0);
  // The server has sent a's whole answer before it sees b, so waiting for
  // b reads a's answer first and queues it.
  usleep(200000);
  int b = ldap_search(ld, tree_->dn().c_str(), LDAP_SCOPE_ONELEVEL, "(uid=bob)", nullptr, 0);
  LDAPMessage* rb = nullptr;
  ASSERT_EQ(ldap_result(ld, b, 1, nullptr, &rb), LDAP_MSG_RESULT);
  ldap_msgfree(rb);
  // Abandoning succeeds although the answer is already complete: the queued messages are dropped,
  // which is why the delete after it finds nothing.
  EXPECT_EQ(ldap_abandon(ld, a), 0);
  EXPECT_EQ(ldap_msgdelete(ld, a), -1);  // already gone
  ldap_unbind(ld);
  std::string log = d.Log();
  // The newline ends the number, so that id 1 does not match a logged "ABANDON msg=12".
  EXPECT_EQ(log.find("ABANDON msg=" + std::to_string(a) + "\n"), std::string::npos);
}

TEST(LdapResultCodes, MatchedDnAndTextArrive) {
  const Directory& d = Directory::Shared();
  LDAP* ld = Connect(d);
  LDAPMessage* res = nullptr;
  // The parent exists and the last step does not, so the server can name ou=People as the part it
  // matched.
  std::string base = "ou=missing,ou=People," + d.suffix;
  EXPECT_EQ(ldap_search_s(ld, base.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res), LDAP_NO_SUCH_OBJECT);
  int code = -1;
  char* matched = nullptr;
  char* text = nullptr;
  // The final 1 frees res. The matched DN and text are the caller's and are released with
  // ldap_memfree below.
  EXPECT_EQ(ldap_parse_result(ld, res, &code, &matched, &text, nullptr, nullptr, 1), LDAP_SUCCESS);
  EXPECT_EQ(code, LDAP_NO_SUCH_OBJECT);
  EXPECT_STREQ(matched, ("ou=People," + d.suffix).c_str());
  ldap_memfree(matched);
  ldap_memfree(text);
  char* m2 = nullptr;
  // The session keeps the matched DN too, even after the result it came from has been freed.
  EXPECT_EQ(ldap_get_lderrno(ld, &m2, nullptr), LDAP_NO_SUCH_OBJECT);
  EXPECT_STREQ(m2, ("ou=People," + d.suffix).c_str());
  // A text from the server: an add of an entry without its required attribute.
  LDAP* root = RootSession(d);
  Subtree t(d);
  // The person class requires sn, which is left out here; the server's text is expected to name
  // it.
  EXPECT_EQ(Add(root, "cn=bad," + t.dn(), {{"objectClass", {"person"}}, {"cn", {"bad"}}}), LDAP_OBJECT_CLASS_VIOLATION);
  char* why = nullptr;
  ldap_get_lderrno(root, nullptr, &why);
  ASSERT_NE(why, nullptr);
  EXPECT_NE(std::string(why).find("sn"), std::string::npos) << why;
  ldap_unbind(root);
  ldap_unbind(ld);
}

TEST(LdapSession, AbandonAndUnbindAppearInTheStatsLog) {
  const Directory& d = Directory::Shared();
  LDAP* ld = Connect(d);
  ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
  // Searches the whole suffix and is abandoned without reading anything, so responses may still be
  // on their way when the next ldap_result runs.
  int id = ldap_search(ld, d.suffix.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
  ASSERT_GT(id, 0);
  EXPECT_EQ(ldap_abandon(ld, id), 0);
  // Later responses for the abandoned id are dropped.
  LDAPMessage* res = nullptr;
  // Waits 300 ms for a message under any id. The expected 0 means that time ran out and nothing of
  // the search was handed over.
  timeval tv{0, 300000};
  EXPECT_EQ(ldap_result(ld, LDAP_MSGID_ANY, 1, &tv, &res), 0);
  int desc = -1;
  ldap_get_option(ld, LDAP_OPT_DESC, &desc);
  ASSERT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
  std::string abandon = "ABANDON msg=" + std::to_string(id);
  std::string log;
  // The server logs after the client has sent, so both lines are awaited, for up to about five
  // seconds.
  for (int i = 0; i < 50; ++i) {
    log = d.Log();
    if (log.find(abandon) != std::string::npos && log.find("UNBIND") != std::string::npos) break;
    usleep(100000);
  }
  EXPECT_NE(log.find(abandon), std::string::npos);
  EXPECT_NE(log.find("UNBIND"), std::string::npos);
  // An unbind of a session that never connected sends nothing and frees all.
  LDAP* idle = ldap_init(d.host.c_str(), d.port);
  EXPECT_EQ(ldap_unbind(idle), LDAP_SUCCESS);
}

TEST(LdapSession, SearchTimeOutAgainstASilentServerAbandons) {
  // A private server, because pausing the shared one would stall the tests that use it.
  auto d = Directory::Start();
  ASSERT_NE(d, nullptr);
  LDAP* ld = Connect(*d);
  // Binding first separates connecting from searching, so the time-out measured below is that of
  // the search. It also takes message id 1, which makes the search number 2 in the log check at
  // the end.
  ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
  d->Pause();
  timeval tv{1, 0};
  LDAPMessage* res = nullptr;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ldap_search_st(ld, d->suffix.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &tv, &res),
            LDAP_TIMEOUT);
  auto took = std::chrono::steady_clock::now() - start;
  // The limit is one second; the lower bound leaves 100 ms for timer inaccuracy and the upper one
  // leaves room for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  ldap_msgfree(res);
  // The server must run again before the log is read, since while paused it cannot take in the
  // abandon request and log it.
  d->Resume();
  ldap_unbind(ld);
  const std::string log = ks::ldaptest::LogOnceItHolds(*d, "ABANDON");
  EXPECT_NE(log.find("ABANDON msg=2"), std::string::npos) << log;
}

TEST(LdapSession, ServerGoingAwayIsReported) {
  auto d = Directory::Start();
  ASSERT_NE(d, nullptr);
  LDAP* ld = Connect(*d);
  ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
  // Stopped after a successful bind, so the client holds a connection that then dies, unlike the
  // case of a server that was never reachable.
  d->Stop();
  LDAPMessage* res = nullptr;
  int rc = ldap_search_s(ld, "o=KestraneRoot", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
  EXPECT_EQ(rc, LDAP_SERVER_DOWN);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

}  // namespace

// I/O hooks as the secure layer installs them: small pseudo-descriptors of
// their own, every operation through the hooks, select over the hook.
namespace iohooks {

// Maps a pseudo-descriptor from 1 to 15 to the system's; -1 marks a free slot and slot 0 stays
// unused. Static storage starts as zeros, which would count as taken, so the test fills the table
// with -1 first.
int g_real[16];
// Indexed by the enumerators below. The counts add up over the whole test and are not reset
// between its sessions.
int g_calls[8];
enum { kRead, kWrite, kSelect, kSocket, kIoctl, kConnect, kClose, kSsl };

// A number outside the table gives -1, so the system call made with it fails instead of reaching
// some other descriptor.
int Real(int fd) { return fd > 0 && fd < 16 ? g_real[fd] : -1; }

// Hands out the lowest free slot. When the system refuses a socket the slot keeps -1 and so
// remains free; a full table is reported as -1 too.
int Socket(int domain, int type, int protocol) {
  ++g_calls[kSocket];
  for (int i = 1; i < 16; ++i) {
    if (g_real[i] < 0) {
      g_real[i] = socket(domain, type, protocol);
      return g_real[i] < 0 ? -1 : i;
    }
  }
  return -1;
}
int Connect(int fd, const sockaddr* sa, int len) {
  ++g_calls[kConnect];
  return connect(Real(fd), sa, static_cast<socklen_t>(len));
}
int Read(int fd, void* buf, int len) {
  ++g_calls[kRead];
  return static_cast<int>(read(Real(fd), buf, static_cast<size_t>(len)));
}
int Write(int fd, const void* buf, int len) {
  ++g_calls[kWrite];
  return static_cast<int>(write(Real(fd), buf, static_cast<size_t>(len)));
}
int Close(int fd) {
  ++g_calls[kClose];
  int rc = close(Real(fd));
  // The slot is freed whatever close returned, so the next Socket call can take it again.
  if (fd > 0 && fd < 16) g_real[fd] = -1;
  return rc;
}
// The client's sets hold pseudo-numbers that mean nothing to the system. If 1 stands for 17, bit 1
// becomes bit 17, select runs with 18 as its bound, and bit 1 stays set only if 17 was ready.
int Select(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* tv) {
  ++g_calls[kSelect];
  // Map our numbers to the real descriptors and back.
  fd_set rr, ww;
  FD_ZERO(&rr);
  FD_ZERO(&ww);
  int maxfd = -1;
  for (int i = 1; i < 16 && i < nfds; ++i) {
    if (r && FD_ISSET(i, r)) FD_SET(Real(i), &rr), maxfd = std::max(maxfd, Real(i));
    if (w && FD_ISSET(i, w)) FD_SET(Real(i), &ww), maxfd = std::max(maxfd, Real(i));
  }
  int n = select(maxfd + 1, &rr, &ww, nullptr, tv);
  // Bits are only ever cleared, so what is left is the part of the request that is ready. After a
  // time-out the system's sets are empty and the requested bits go. The mapping is one to one, so
  // the count n needs no change.
  for (int i = 1; i < 16 && i < nfds; ++i) {
    if (r && FD_ISSET(i, r) && !FD_ISSET(Real(i), &rr)) FD_CLR(i, r);
    if (w && FD_ISSET(i, w) && !FD_ISSET(Real(i), &ww)) FD_CLR(i, w);
  }
  (void)e;
  return n;
}
int SslEnable(int) {
  ++g_calls[kSsl];
  return -1;  // no secure layer here: a secure server cannot be reached
}

}  // namespace iohooks

TEST(LdapIoHooks, EveryOperationGoesThroughTheHooks) {
  using namespace iohooks;
  for (int& fd : g_real) fd = -1;
  const Directory& d = Directory::Shared();
  // The initialiser goes by position, in the same order as the enumerators; the ioctl slot is left
  // null.
  LDAPIOFunctions io{Read, Write, Select, Socket, nullptr, Connect, Close, SslEnable};
  LDAP* ld = ldap_init(d.host.c_str(), d.port);
  // Must come before the first request, because that is when the socket is made.
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_IO_FN_PTRS, &io), 0);
  int v3 = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  ASSERT_EQ(ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str()), LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_search_s(ld, d.suffix.c_str(), LDAP_SCOPE_SUBTREE, "(uid=jdoe)", nullptr, 0, &res), LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld, res), 1);
  ldap_msgfree(res);
  int desc = -1;
  ldap_get_option(ld, LDAP_OPT_DESC, &desc);
  // The socket took the first free slot, so the client reports 1.
  EXPECT_EQ(desc, 1);  // our pseudo-descriptor, not the system's
  ldap_unbind(ld);
  EXPECT_EQ(g_calls[kSocket], 1);
  EXPECT_EQ(g_calls[kConnect], 1);
  // Writes, reads and selects have lower bounds because their number depends on how the data is
  // split. Socket, connect and close happen once per connection and are exact.
  EXPECT_GE(g_calls[kWrite], 3);  // bind, search, unbind
  EXPECT_GE(g_calls[kRead], 1);
  EXPECT_GE(g_calls[kSelect], 1);
  EXPECT_EQ(g_calls[kClose], 1);
  EXPECT_EQ(g_calls[kSsl], 0);

  // A secure session: the ssl-enable hook refuses, the connection fails with
  // a local error and the socket is closed through the hook.
  LDAP* secure = ldap_init(d.host.c_str(), d.port);
  ldap_set_option(secure, LDAP_OPT_IO_FN_PTRS, &io);
  ldap_set_option(secure, LDAP_OPT_SSL, LDAP_OPT_ON);
  EXPECT_EQ(ldap_simple_bind_s(secure, nullptr, nullptr), LDAP_LOCAL_ERROR);
  EXPECT_EQ(g_calls[kSsl], 1);
  // The count carries on from the first session: one close there and one here. The failed
  // connection must therefore give its socket back before ldap_unbind is called.
  EXPECT_EQ(g_calls[kClose], 2);
  ldap_unbind(secure);
  // Without an ssl-enable hook a secure server is refused at once.
  LDAP* nohook = ldap_init(d.host.c_str(), d.port);
  // Just the secure option is set, with no I/O table at all.
  ldap_set_option(nohook, LDAP_OPT_SSL, LDAP_OPT_ON);
  EXPECT_EQ(ldap_simple_bind_s(nohook, nullptr, nullptr), LDAP_LOCAL_ERROR);
  ldap_unbind(nohook);
}
