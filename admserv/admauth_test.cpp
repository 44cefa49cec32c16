// Administrator authentication against scripted directories: what a login
// answers when the directory misbehaves, and how the directory records are
// built from adm.conf.
#include "admserv/admauth.h"
#include "admserv/admtask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ldap/ldap.h"
#include "platform/adminutil/admldap.h"
#include "platform/adminutil/pset.h"
#include "platform/servercore/http.h"
#include "platform/servercore/pblock.h"
#include "tests/support/directory.h"
#include "tests/support/silent_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

// A server root whose adm.conf holds the given lines.
class ServerRoot {
 public:
  explicit ServerRoot(const std::string& admconf) {
    dir_ = ks::testing::MakeTempDir("admauth");
    ks::testing::RunCommand("mkdir -p " + ks::testing::ShellQuote(dir_ + "/vevad-izav/config"));
    std::ofstream(dir_ + "/vevad-izav/config/adm.conf") << admconf;
  }
  ~ServerRoot() {
    ks::admserv::ResetAuthState();
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir_));
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

std::string Basic(const std::string& user, const std::string& pw) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s = user + ":" + pw, out;
  for (size_t i = 0; i < s.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < s.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? t[v & 63] : '=';
  }
  return "Basic " + out;
}

int Login(const std::string& user, const std::string& pw) {
  Session* sn = session_create(nullptr, nullptr);
  Request* rq = request_create();
  pblock_nvinsert("authorization", Basic(user, pw).c_str(), rq->headers);
  pblock* pb = pblock_create(1);
  int rv = admin40_authenticate(pb, sn, rq);
  pblock_free(pb);
  request_free(rq);
  session_free(sn);
  return rv;
}

std::string AdmConfFor(int port, const char* scheme = "ldap") {
  return std::string("ldapurl: ") + scheme + "://127.0.0.1" + (port ? ":" + std::to_string(port) : "") +
         "/o=KestraneRoot\nsie: cn=admin-serv, o=KestraneRoot\nsiepid: sie-secret\n";
}

// A directory that takes every bind and answers no search: a login either
// stands on a login cached within its lifetime or fails within the
// time-out, and twenty such logins at once leave the server answering
// others.
TEST(AuthTimeout, ASilentDirectoryNeverHoldsALogin) {
  auto silent = std::make_unique<ks::testing::SilentDirectory>();
  ASSERT_NE(silent->port(), 0);
  ServerRoot root(AdmConfFor(silent->port()));
  ks::admserv::SetLdapTimeout(1);
  ASSERT_EQ(task_eval_init(root.path().c_str(), 600), 1);
  create_auth_users_cache_entry("cached", "uid=cached, o=KestraneRoot", "cached-pw", "ldap://127.0.0.1/o=KestraneRoot");

  auto within = [&](auto fn, int seconds) {
    auto f = std::async(std::launch::async, fn);
    bool ready = f.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    if (!ready) silent.reset();  // closing the connections ends what waits on them
    EXPECT_TRUE(ready) << "a login waited for a directory that never answers";
    return f.get();
  };
  EXPECT_EQ(within([] { return Login("cached", "cached-pw"); }, 10), 0);
  auto start = Clock::now();
  EXPECT_EQ(within([] { return Login("jdoe", "pw"); }, 10), -2);
  EXPECT_EQ(within([] { return Login("cached", "wrong"); }, 10), -2);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(silent);
  EXPECT_GE(silent->unanswered(), 2);

  // Twenty logins hang on the directory; a cached login meanwhile answers
  // at once, and every one of the twenty ends within its time-outs.
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&refused, i] {
      if (Login("user" + std::to_string(i), "pw") == -2) ++refused;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto served = Clock::now();
  EXPECT_EQ(Login("cached", "cached-pw"), 0);
  EXPECT_LT(Clock::now() - served, std::chrono::milliseconds(500));
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 20);
  ks::admserv::SetLdapTimeout(30);
}

// The turns of the directory visits, without a directory: a visit's
// answers are told with Answered as the login would tell them. Beyond the
// bound a login waits its turn while the directory answers; it is refused
// as busy once the directory has answered nothing for a while, and as
// marked down at once when the directory is marked down; a visit on a short
// budget that runs out never marks the directory down.
TEST(DirectoryTurns, ALoginBeyondTheBoundWaitsWhileTheDirectoryAnswers) {
  using ks::admserv::DirectoryVisit;
  ks::admserv::Directory dir;
  dir.host = "turns.invalid";
  dir.port = 389;
  struct Outcome {
    bool admitted = false;
    bool busy = false;
  };
  auto visit_later = [&] {
    return std::async(std::launch::async, [&] {
      DirectoryVisit v(dir);
      return Outcome{v.admitted(), v.busy()};
    });
  };
  auto hold_all = [&] {
    std::vector<std::unique_ptr<DirectoryVisit>> held;
    for (int i = 0; i < ks::admserv::kMaxDirectoryWaiters; ++i) {
      held.push_back(std::make_unique<DirectoryVisit>(dir));
      EXPECT_TRUE(held.back()->admitted()) << i;
    }
    return held;
  };

  {
    // The directory answers the visits under way: the login waits, and
    // takes the first turn that ends.
    auto held = hold_all();
    auto waiting = visit_later();
    auto until = Clock::now() + std::chrono::milliseconds(3 * ks::admserv::kDirectoryStallMilliseconds);
    for (int i = 0; Clock::now() < until; ++i) {
      held[i % held.size()]->Answered(LDAP_SUCCESS);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "a login beyond the bound was not let wait while the directory answers";
    held[3].reset();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Outcome o = waiting.get();
    EXPECT_TRUE(o.admitted);
  }
  {
    // Nothing answers: the login is refused as busy, well before the
    // time-out.
    auto held = hold_all();
    auto start = Clock::now();
    auto waiting = visit_later();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Outcome o = waiting.get();
    EXPECT_FALSE(o.admitted);
    EXPECT_TRUE(o.busy);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(ks::admserv::LdapTimeout()));
  }
  {
    // A visit under way times out: the directory is marked down, and the
    // login waiting for it is answered as for a directory out of reach.
    auto held = hold_all();
    auto waiting = visit_later();
    held[0]->Answered(LDAP_TIMEOUT);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Outcome o = waiting.get();
    EXPECT_FALSE(o.admitted);
    EXPECT_FALSE(o.busy);
    held.clear();
    DirectoryVisit after(dir);
    EXPECT_FALSE(after.admitted());
    EXPECT_FALSE(after.busy());
    ks::admserv::ResetDirectoryMarks();
  }
  {
    // A short budget that runs out says nothing of the directory.
    {
      DirectoryVisit hurried(dir, std::chrono::milliseconds(100));
      ASSERT_TRUE(hurried.admitted());
      EXPECT_EQ(hurried.OperationSeconds(), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_TRUE(hurried.BudgetSpent());
      hurried.Answered(LDAP_TIMEOUT);
    }
    DirectoryVisit after(dir);
    EXPECT_TRUE(after.admitted());
  }
  ks::admserv::ResetDirectoryMarks();
}

}  // namespace

namespace {

// A directory URL without a port means the protocol's own port: 636 for
// LDAP over SSL, 389 in the clear, for the configuration directory and the
// user directory alike.
TEST(DirectoryRecords, AUrlWithoutAPortTakesTheDefaultOfItsScheme) {
  struct Case {
    const char* scheme;
    int port;
  } cases[] = {{"ldap", 389}, {"ldaps", 636}};
  for (const Case& c : cases) {
    ServerRoot root(AdmConfFor(0, c.scheme));
    task_eval_init(root.path().c_str(), 600);  // nothing answers there; the record is made first
    auto server = ks::admserv::Server();
    ASSERT_TRUE(server->config_directory.has_value()) << c.scheme;
    EXPECT_EQ(server->config_directory->port, c.port) << c.scheme;
    EXPECT_EQ(server->config_directory->secure, c.port == 636) << c.scheme;
    EXPECT_STREQ(server->config_directory->BindDn(), "cn=admin-serv, o=KestraneRoot") << c.scheme;
    EXPECT_STREQ(server->config_directory->BindPassword(), "sie-secret") << c.scheme;
  }
  // A user directory's URL goes through the same parser.
  for (const auto& [url, port] : {std::pair{"ldaps://users.example/o=Users", 636},
                                  std::pair{"ldap://users.example/o=Users", 389}}) {
    auto ug = ks::adminutil::DirectoryEndpointFromUrl(url);
    ASSERT_TRUE(ug.has_value()) << url;
    EXPECT_EQ(ug->port, port) << url;
    EXPECT_EQ(ug->host, "users.example") << url;
    EXPECT_EQ(ug->base_dn, "o=Users") << url;
  }
}

}  // namespace

namespace {

// The URL of a directory record names the record's base DN whatever it
// holds: the LDAP library's parser reads the same DN back.
TEST(DirectoryRecords, TheUrlOfARecordKeepsItsBaseDn) {
  const char* dns[] = {"o=KestraneRoot", "ou=100%, o=x", "ou=who?, o=x", "ou=a%3Fb, o=x", "ou=x?sub?(uid=*), o=y",
                       "cn=line\nbreak, o=x", "ou=Ünïcode büro, o=x"};
  for (const char* dn : dns) {
    LdapServerInfo server;
    server.host = "127.0.0.1";
    server.port = 389;
    server.base_dn = dn;
    std::string url = formLdapURL(&server);
    LDAPURLDesc* lud = nullptr;
    ASSERT_EQ(ldap_url_parse(url.c_str(), &lud), 0) << url;
    EXPECT_STREQ(lud->lud_dn, dn) << url;
    EXPECT_STREQ(lud->lud_host, "127.0.0.1") << url;
    EXPECT_EQ(lud->lud_port, 389) << url;
    ldap_free_urldesc(lud);
  }
}

}  // namespace

namespace {

// A configuration directory over SSL: the user directory record is built
// only once the instance entry has bound through the secure layer. Here the
// "secure layer" is a test opener that connects in the clear to a directory
// that takes every bind; without any opener nothing is reached.
TEST(DirectoryRecords, ASecureConfigurationDirectoryIsBoundThroughTheSecureOpener) {
  auto silent = std::make_unique<ks::testing::SilentDirectory>();
  ASSERT_NE(silent->port(), 0);
  ServerRoot root(AdmConfFor(silent->port(), "ldaps"));
  ASSERT_EQ(ks::adminutil::GetSecureLdapOpener(), nullptr);
  EXPECT_EQ(task_eval_init(root.path().c_str(), 600), 0);
  const char* why = nullptr;
  EXPECT_EQ(buildUGInfo(&why), 0);
  EXPECT_STREQ(why, "unable to create SSL to LDAP");

  static std::atomic<int> opened{0};
  opened = 0;
  ks::adminutil::SetSecureLdapOpener([](const char* host, int port) -> LDAP* {
    ++opened;
    return ldap_init(host, port);
  });
  why = nullptr;
  EXPECT_EQ(buildUGInfo(&why), 1) << (why ? why : "");
  EXPECT_EQ(opened.load(), 1);
  ks::adminutil::SetSecureLdapOpener(nullptr);
}

}  // namespace
