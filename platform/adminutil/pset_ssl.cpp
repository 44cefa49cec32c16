// Property sets and server lists made from a server's connection data, as
// the administration server and its programs open them at start-up.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap/timed_bind.h"
#include "platform/adminutil/admconf.h"
#include "platform/adminutil/admldap.h"
#include "platform/adminutil/admldap_internal.h"
#include "platform/adminutil/pset.h"
#include "platform/adminutil/pset_internal.h"

using namespace ks::adminutil;

namespace {

// The parent of the installed-server entry of the connection data: the text
// after its first ',', blanks skipped; empty when there is none.
std::string IsieParent(AdmldapInfo* info) {
  // A null info yields the same empty text as an entry without a comma, so callers need no check
  // of their own.
  if (!info || !info->isie_dn) return "";
  std::size_t comma = info->isie_dn->find(',');
  if (comma == std::string::npos) return "";
  // For "cn=a, ou=b" the comma is at 4, so b starts at 5, moves past the blank to 6 and the result
  // is "ou=b". If nothing but blanks follow, b ends at size(), where substr still gives an empty
  // text.
  std::size_t b = comma + 1;
  while (b < info->isie_dn->size() && info->isie_dn->at(b) == ' ') ++b;
  return info->isie_dn->substr(b);
}

// A temporary set over the parent entry, bound as the server's own entry.
psetHandle ParentSet(AdmldapInfo* info, const std::string& parent) {
  // An empty parent also stands for a null info, so this return has to stay ahead of the reads of
  // info below.
  if (parent.empty()) return nullptr;
  std::string host = info->host.value_or("localhost");
  int port = LdapPortOrDefault(info->port, info->secure);
  int err = 0;
  // No cache file is passed, and err is dropped: callers learn of a failure only from the null
  // handle.
  return psetRealCreateSSL(host.c_str(), port, info->secure, parent.c_str(),
                           info->sie_dn ? info->sie_dn->c_str() : nullptr,
                           info->sie_password ? info->sie_password->c_str() : nullptr, nullptr, &err);
}

}  // namespace

// Opens a connection, binds within the time limit and hands the result to psetFullCreate. A
// definite refusal by the server ends the call, while other bind failures, or no connection at
// all, leave ld null so that the set is built with the cache file alone.
psetHandle psetRealCreateSSL(const char* host, int port, int secure, const char* dn, const char* binddn,
                             const char* bindpw, const char* cachefile, int* error) {
  auto fail = [&](int code) -> psetHandle {
    if (error) *error = code;
    return nullptr;
  };
  // Arguments are checked before any connection is opened; ports 0 and 65536 are both refused.
  if (!host || !*host || port < 1 || port > 65535 || !dn || !*dn) return fail(PSET_ILLEGAL_ARGUMENT);
  LDAP* ld = nullptr;
  if (secure) {
    // Never fall back to a connection in the clear.
    SecureLdapOpener open = GetSecureLdapOpener();
    if (!open) return fail(PSET_SSL_NOT_AVAILABLE);
    ld = open(host, port);
  } else {
    ld = ldap_init(host, port);
  }
  bool bound = false;
  if (ld) {
    // The bind request carries the protocol version, so the option has to be set before the bind.
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // The connect option gets the limit multiplied by 1000, the bind gets it as it is: a
    // PsetTimeout() of 5 gives 5000 here.
    int connect_ms = PsetTimeout() * 1000;
    ldap_set_option(ld, LDAP_OPT_KS_CONNECT_TIMEOUT, &connect_ms);
    int rc = ks::ldap::SimpleBindWithTimeout(ld, binddn, bindpw, PsetTimeout());
    int code = PsetErrorFromLdap(rc);
    // The server has answered in these two cases, so cached data must not hide a missing entry or
    // refused access.
    if (code == PSET_ENTRY_NOT_EXIST || code == PSET_ACCESS_FAIL) {
      ldap_unbind(ld);
      return fail(code);
    }
    if (rc == LDAP_SUCCESS) {
      bound = true;
    } else {
      // Any other failure: go on from the cache file alone.
      ldap_unbind(ld);
      // Without this, psetFullCreate would receive a handle that has just been released.
      ld = nullptr;
    }
  }
  psetHandle set = psetFullCreate(ld, dn, cachefile, bound ? 1 : 0, error);
  if (!set) return nullptr;
  psetSetLDAPReferalInfo(set, binddn, bindpw);
  return set;
}

// Gathers host, port, entry name and credentials from the server's configuration directory, then
// leaves the connecting to psetRealCreateSSL. The entry of the set is the server's own, whoever
// binds.
psetHandle psetCreateSSL(const char* serverid, const char* configdir, const char* binddn, const char* bindpw,
                         int* error) {
  auto fail = [&](int code) -> psetHandle {
    if (error) *error = code;
    return nullptr;
  };
  if (!serverid || !*serverid) return fail(PSET_ILLEGAL_ARGUMENT);
  const char* root = std::getenv("HALCYTE_ROOT");
  std::string dir;
  // An explicit directory wins over the environment; with neither there is nothing to read and the
  // call fails.
  if (configdir && *configdir) {
    dir = configdir;
  } else if (root && *root) {
    dir = ServerConfigDir(root, serverid);
  } else {
    return fail(PSET_ILLEGAL_ARGUMENT);
  }
  int err = 0;
  AdmldapInfo* info = admldapBuildInfo(dir.c_str(), &err);
  if (!info) return fail(PSET_LOCAL_OPEN_FAIL);
  std::string host = info->host.value_or("");
  int port = info->port;
  bool secure = info->secure;
  // A server without directory data of its own uses the administration
  // server's.
  if (!EqualsIgnoreCase(serverid, kAdminServerId) && host.empty() && root && *root) {
    std::string admdir = ServerConfigDir(root);
    if (AdmldapInfo* adm = admldapBuildInfo(admdir.c_str(), &err)) {
      host = adm->host.value_or("");
      port = adm->port;
      destroyAdmldap(adm);
    }
  }
  if (error) *error = PSET_OP_OK;
  // The default comes this late because the test above takes an empty host to mean that the server
  // has no directory data.
  if (host.empty()) host = "localhost";
  port = LdapPortOrDefault(port, secure);
  std::string dn = info->sie_dn.value_or("");
  std::string bdn, bpw;
  // A caller's name never goes with the stored password: name and password come either both from
  // the caller or both from info.
  if (binddn) {
    bdn = binddn;
    bpw = bindpw ? bindpw : "";
  } else {
    bdn = dn;
    bpw = info->sie_password.value_or("");
  }
  // Everything needed later has been copied into local strings by now, so info can go.
  destroyAdmldap(info);
  std::string cache = LocalCacheFile(dir);
  // A caller's name without a password is passed on with a null password, not an empty one; an
  // empty name becomes null too.
  psetHandle set = psetRealCreateSSL(host.c_str(), port, secure ? 1 : 0, dn.c_str(), bdn.empty() ? nullptr : bdn.c_str(),
                                     bindpw || !binddn ? bpw.c_str() : nullptr, cache.c_str(), error);
  // bpw is wiped only after the call that reads it through c_str().
  Wipe(bpw);
  return set;
}

char** getServerDNListSSL(AdmldapInfo* info) {
  std::string parent = IsieParent(info);
  psetHandle set = ParentSet(info, parent);
  if (!set) return nullptr;
  char** list = retrieveSIEs(set, parent.c_str());
  // The set lives only for this one lookup, while the list goes on to the caller, so the list must
  // not depend on the set.
  psetDelete(set);
  return list;
}

// Takes the same path as getServerDNListSSL but returns attribute records instead of plain names.
AttributeList getInstalledServerDNListSSL(AdmldapInfo* info) {
  std::string parent = IsieParent(info);
  psetHandle set = ParentSet(info, parent);
  if (!set) return nullptr;
  AttributeList list = retrieveISIEs(set, parent.c_str());
  psetDelete(set);
  return list;
}

namespace ks::adminutil {

std::string LocalCacheFile(const std::string& configdir) { return configdir + "/local.conf"; }

}  // namespace ks::adminutil
