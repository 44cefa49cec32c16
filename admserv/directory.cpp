// The directory sessions and binds (see directory.h).
#include "admserv/directory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "admserv/server.h"
#include "ldap/ldap.h"
#include "ldap/timed_bind.h"
#include "lib/libadmsslutil/ssl_init.h"
#include "lib/safs/auth.h"
#include "platform/adminutil/admconf.h"
#include "platform/adminutil/admldap.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/wait_hook.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/util.h"

namespace {

constexpr char kOidPasswordExpired[] = "2.16.840.1.113730.3.4.4";
constexpr char kOidPasswordExpiring[] = "2.16.840.1.113730.3.4.5";
// Stands for an empty password so that a bind with a DN is never an
// anonymous one; no administrator's password is a single control character.
constexpr char kEmptyPasswordStandIn[] = "\x01";

std::atomic<int> g_ldap_timeout{30};
std::atomic<ks::admserv::SecureLdapOpener> g_secure_opener{nullptr};
char* dup_or_null(const char* s) { return s ? system_strdup(s) : nullptr; }

// The credentials a session follows referrals with.
struct RebindCreds {
  char* dn;
  char* pw;
};

int admin40_ldap_rebind_proc(LDAP*, char** dnp, char** pwp, int* method, int freeit, void* arg) {
  // The record serves every referral of the session: nothing to release
  // per call; it goes with the session (closeLDAPConnection).
  if (!freeit) {
    auto* c = static_cast<RebindCreds*>(arg);
    *dnp = c ? c->dn : nullptr;
    *pwp = c ? c->pw : nullptr;
    *method = LDAP_AUTH_SIMPLE;
  }
  return 0;
}

void release_rebind(LDAP* ld) {
  LDAP_REBINDPROC_CALLBACK fn = nullptr;
  void* arg = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_REBIND_FN, &fn) != LDAP_SUCCESS || fn != admin40_ldap_rebind_proc) return;
  ldap_get_option(ld, LDAP_OPT_REBIND_ARG, &arg);
  ldap_set_rebind_proc(ld, nullptr, nullptr);
  if (auto* c = static_cast<RebindCreds*>(arg)) {
    std::free(c->dn);
    ks::safs::FreeSecret(c->pw);
    delete c;
  }
}

}  // namespace

namespace ks::admserv {

void SetSecureLdapOpener(SecureLdapOpener opener) { g_secure_opener.store(opener); }
void SetLdapTimeout(int seconds) { g_ldap_timeout.store(seconds > 0 ? seconds : 30); }
int LdapTimeout() { return g_ldap_timeout.load(); }

bool Unreachable(int rc) { return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT; }

namespace {

using SteadyClock = std::chrono::steady_clock;

// What the visits know of one directory.
struct DirectoryMark {
  time_t down_until = 0;  // 0: not marked down
  bool probing = false;   // a login was admitted after the interval
  int under_way = 0;      // visits of this directory that hold a turn
  // The last answer, or the admission of a visit when none was under way:
  // what the visits under way have waited for an answer since.
  SteadyClock::time_point progress;
};

// A login waiting for one of the kMaxDirectoryWaiters turns; it lives in
// the waiting thread's frame and is in g_queue while it waits.
struct TurnWaiter {
  const std::string* key;
  bool granted = false;  // given a turn (counted, taken out of g_queue)
  ks::base::CondVar woken;
};

ks::base::Mutex g_marks_lock;
std::map<std::string, DirectoryMark> g_marks GUARDED_BY(g_marks_lock);
int g_turns_taken GUARDED_BY(g_marks_lock) = 0;  // over all directories
std::deque<TurnWaiter*> g_queue GUARDED_BY(g_marks_lock);  // first come, first served

// Takes a turn for a visit of the directory (a slot is free).
void TakeTurn(DirectoryMark& m) REQUIRES(g_marks_lock) {
  ++g_turns_taken;
  if (m.under_way++ == 0) m.progress = SteadyClock::now();
}

// Hands the free turns to the first waiters.
void GrantTurns() REQUIRES(g_marks_lock) {
  while (g_turns_taken < kMaxDirectoryWaiters && !g_queue.empty()) {
    TurnWaiter* w = g_queue.front();
    g_queue.pop_front();
    TakeTurn(g_marks[*w->key]);
    w->granted = true;
    w->woken.NotifyOne();
  }
}

// A directory that holds turns but has answered nothing for a while.
bool Stalled(const DirectoryMark& m, SteadyClock::time_point now) REQUIRES(g_marks_lock) {
  return m.under_way > 0 && now - m.progress >= std::chrono::milliseconds(kDirectoryStallMilliseconds);
}

}  // namespace

DirectoryVisit::DirectoryVisit(const LdapServerInfo& server, std::chrono::milliseconds budget)
    : key_(server.host + ":" + std::to_string(server.port)) {
  auto now = SteadyClock::now();
  hurried_ = budget > std::chrono::milliseconds::zero() && budget < std::chrono::seconds(LdapTimeout());
  deadline_ = now + (hurried_ ? budget : std::chrono::milliseconds(std::chrono::seconds(LdapTimeout())));
  ks::base::MutexLock g(g_marks_lock);
  DirectoryMark& m = g_marks[key_];
  if (m.down_until != 0) {
    if (hurried_ || ::time(nullptr) < m.down_until || m.probing) return;
    m.probing = true;
    probe_ = true;
  }
  if (g_turns_taken < kMaxDirectoryWaiters && g_queue.empty()) {
    TakeTurn(m);
    counted_ = admitted_ = true;
    return;
  }
  // Wait for a turn while the directory answers, at most until the deadline.
  ks::base::BeforeWait();
  TurnWaiter self{&key_};
  g_queue.push_back(&self);
  for (;;) {
    if (self.granted) {
      counted_ = admitted_ = true;
      return;
    }
    DirectoryMark& mark = g_marks[key_];
    now = SteadyClock::now();
    bool marked = !probe_ && mark.down_until != 0;
    if (marked || now >= deadline_ || Stalled(mark, now)) {
      g_queue.erase(std::find(g_queue.begin(), g_queue.end(), &self));
      // Refused as busy unless the directory is marked down (a probe
      // that found no turn leaves the mark as it was).
      busy_ = mark.down_until == 0;
      if (probe_) {
        mark.probing = false;
        probe_ = false;
      }
      return;
    }
    auto until = deadline_;
    if (mark.under_way > 0) {
      until = std::min(until, mark.progress + std::chrono::milliseconds(kDirectoryStallMilliseconds));
    }
    self.woken.WaitUntil(g_marks_lock, until);
  }
}

DirectoryVisit::~DirectoryVisit() {
  ks::base::MutexLock g(g_marks_lock);
  DirectoryMark& m = g_marks[key_];
  if (counted_) {
    --g_turns_taken;
    --m.under_way;
    GrantTurns();
  }
  if (probe_) m.probing = false;
}

int DirectoryVisit::OperationSeconds() const {
  if (!hurried_) return LdapTimeout();
  auto left = std::chrono::ceil<std::chrono::seconds>(deadline_ - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 1, LdapTimeout()));
}

int DirectoryVisit::ConnectMilliseconds() const {
  if (!hurried_) return LdapTimeout() * 1000;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 1, LdapTimeout() * 1000));
}

bool DirectoryVisit::BudgetSpent() const { return hurried_ && SteadyClock::now() >= deadline_; }

void DirectoryVisit::Answered(int ldap_result) {
  if (!admitted_) return;
  bool timed_out = ldap_result == LDAP_TIMEOUT;
  // A short budget that ran out says nothing of the directory.
  if (timed_out && hurried_) return;
  bool was_down;
  {
    ks::base::MutexLock g(g_marks_lock);
    DirectoryMark& m = g_marks[key_];
    was_down = m.down_until != 0;
    if (timed_out) {
      m.down_until = ::time(nullptr) + kDirectoryDownSeconds;
      m.probing = false;
      // Logins waiting for a turn to visit it are answered at once.
      for (TurnWaiter* w : g_queue) {
        if (*w->key == key_) w->woken.NotifyOne();
      }
    } else {
      m.progress = SteadyClock::now();
      if (was_down) {
        m.down_until = 0;
        m.probing = false;
      }
    }
    probe_ = false;
  }
  if (timed_out && !was_down) {
    ereport(DEGREE_FAILURE,
            "the directory at %s did not answer in time: logins that need it are answered at once while it is "
            "marked down (%d seconds at a time)",
            key_.c_str(), kDirectoryDownSeconds);
  } else if (!timed_out && was_down) {
    ereport(DEGREE_INFO, "the directory at %s answers again", key_.c_str());
  }
}

void ResetDirectoryMarks() {
  ks::base::MutexLock g(g_marks_lock);
  // Visits under way keep their turns; only what is known of the
  // directories goes.
  for (auto& [key, m] : g_marks) {
    m.down_until = 0;
    m.probing = false;
  }
}

void LdapMessageFree::operator()(LDAPMessage* res) const { ldap_msgfree(res); }

bool LoadRegistryServer(const char* server_root, std::string* why) {
  if (!server_root) {
    *why = "NULL ksRoot";
    return false;
  }
  const std::string config_dir = ks::adminutil::ServerConfigDir(server_root);
  std::shared_ptr<const AdminServer> held = Server();
  if (held->adm_conf && held->config_dir == config_dir) {
    UpdateServer([](AdminServer& s, const void*) { s.user_directory_in_use = false; }, nullptr);
  } else {
    std::string reason;
    if (!LoadAdmConf(config_dir, &reason)) {
      *why = "unable to create AdmldapInfo (" + reason + ")";
      return false;
    }
  }
  // A new reading starts with every directory presumed up.
  ResetDirectoryMarks();
  return true;
}

void ResetDirectories() {
  ResetDirectoryMarks();
  ResetServer();
}

}  // namespace ks::admserv

LDAP* openLDAPConnection(const LdapServerInfo* server) {
  if (!server || server->host.empty()) return nullptr;
  LDAP* ld = nullptr;
  if (server->secure) {
    // Never fall back to a connection in the clear.
    ks::admserv::SecureLdapOpener open = g_secure_opener.load();
    ld = open ? open(server->host.c_str(), server->port) : nullptr;
    if (!ld) {
      ereport(DEGREE_FAILURE, "openLDAPConnection(): ldapssl_init failed\n");
      return nullptr;
    }
  } else {
    ld = ldap_init(server->host.c_str(), server->port);
    if (!ld) {
      ereport(DEGREE_FAILURE, "openLDAPConnection(): ldap_init failed\n");
      return nullptr;
    }
  }
  int zero = 0;
  if (ldap_set_option(ld, LDAP_OPT_RESERVED_0F, &zero) != LDAP_SUCCESS) {
    ereport(DEGREE_FAILURE, "openLDAPConnection(): ldap_set_option failed\n");
    ldap_unbind(ld);
    return nullptr;
  }
  int connect_ms = ks::admserv::LdapTimeout() * 1000;
  ldap_set_option(ld, LDAP_OPT_KS_CONNECT_TIMEOUT, &connect_ms);
  return ld;
}

int closeLDAPConnection(LDAP* ld) {
  if (!ld) return LDAP_PARAM_ERROR;
  release_rebind(ld);
  return ldap_unbind_s(ld);
}

void setLDAPRebindProc(LDAP* ld, const char* dn, const char* pw) {
  if (!ld) return;
  release_rebind(ld);
  auto* c = new RebindCreds{dup_or_null(dn), dup_or_null(pw)};
  ldap_set_rebind_proc(ld, admin40_ldap_rebind_proc, c);
}

int admin40_ldap_auth_userdn_password(LDAP* ld, const char* dn, const char* pw, int* expire, int timeout_seconds) {
  if (expire) *expire = -1;
  if (!pw || !*pw) pw = kEmptyPasswordStandIn;
  setLDAPRebindProc(ld, dn, pw);
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // No answer in time (LDAP_TIMEOUT): the directory counts as unreachable.
  // A request that could not be sent is the session's error (a directory
  // that is down is LDAP_SERVER_DOWN or LDAP_CONNECT_ERROR).
  LDAPMessage* res = nullptr;
  int seconds = timeout_seconds > 0 ? timeout_seconds : ks::admserv::LdapTimeout();
  int rc = ks::ldap::SimpleBindWithTimeout(ld, dn, pw, seconds, &res);
  if (rc != LDAP_SUCCESS) {
    if (res) ldap_msgfree(res);
    return rc;
  }
  LDAPControl** ctrls = nullptr;
  rc = ldap_parse_result(ld, res, nullptr, nullptr, nullptr, nullptr, &ctrls, 0);
  if (rc != LDAP_SUCCESS) {
    ldap_msgfree(res);
    return rc;
  }
  rc = ldap_result2error(ld, res, 0);
  if (rc == LDAP_SUCCESS && ctrls && expire) {
    for (LDAPControl** c = ctrls; *c; ++c) {
      if (!(*c)->ldctl_oid) continue;
      if (std::strcmp((*c)->ldctl_oid, kOidPasswordExpired) == 0) {
        *expire = 0;
      } else if (std::strcmp((*c)->ldctl_oid, kOidPasswordExpiring) == 0 && (*c)->ldctl_value.bv_val &&
                 (*c)->ldctl_value.bv_len > 0) {
        std::string v((*c)->ldctl_value.bv_val, (*c)->ldctl_value.bv_len);
        *expire = std::atoi(v.c_str());
      }
    }
  }
  if (ctrls) ldap_controls_free(ctrls);
  ldap_msgfree(res);
  return rc;
}

int admin40_ldap_auth_server(LDAP* ld, const LdapServerInfo* server, int timeout_seconds) {
  if (!server->BindDn() && !server->BindPassword()) return 0;
  int expire;
  return admin40_ldap_auth_userdn_password(ld, server->BindDn(), server->BindPassword(), &expire, timeout_seconds);
}

std::string formLdapURL(const LdapServerInfo* server) { return ks::adminutil::FormatLdapUrl(*server); }

int buildUGInfo(const char** errtext) {
  std::shared_ptr<const ks::admserv::AdminServer> server = ks::admserv::Server();
  if (server->user_directory_in_use) return 1;
  auto fail = [&](const char* text) {
    if (errtext) *errtext = text;
    return 0;
  };
  // From adm.conf as the start-up read it: a request never reads the file.
  if (!server->adm_conf) return fail("NULL ks root");
  const ks::adminutil::AdmConf& conf = *server->adm_conf;
  if (server->config_directory && server->config_directory->secure) {
    // A configuration directory over SSL must be reachable and accept the
    // instance entry through the secure layer (never in the clear).
    int err = 0;
    std::unique_ptr<AdmldapInfo, void (*)(AdmldapInfo*)> info(
        ks::adminutil::BuildAdmldapInfo(conf, server->config_dir, &err), destroyAdmldap);
    if (!info) return fail("unable to create AdmldapInfo");
    if (!admldapBuildInfoSSL(info.get(), &err)) return fail("unable to create SSL to LDAP");
  }
  if (!server->user_directory) return fail("unable to set User/Group baseDN");
  if (server->user_directory->base_dn.empty()) return fail("unable to extract User/Group LDAP info");
  // Put in use only in the reading it was checked in: a reading that
  // replaced the record meanwhile is checked anew.
  ks::admserv::UpdateServer(
      [](ks::admserv::AdminServer& s, const void* arg) {
        if (s.adm_conf == *static_cast<const std::shared_ptr<const ks::adminutil::AdmConf>*>(arg)) {
          s.user_directory_in_use = true;
        }
      },
      &server->adm_conf);
  return 1;
}
