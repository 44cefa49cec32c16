/*
 * Deletes server instances and products from the configuration tree, and creates, finds and reads
 * the user-directory entries in it. Removal climbs the tree: removeSIE checks and deletes an
 * instance, then on request passes the parent DN to removeISIE, which deletes the product and the
 * ancestors this leaves empty. The look-ups clear their outputs, find an entry, follow references
 * through resolveDirectoryInfo where needed, and copy the attributes out. The sleep function is
 * the one state shared between calls.
 */
#include "setup/removal.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "setup/internal.h"
#include "setup/ldapconn.h"
#include "setup/ldapentry.h"
#include "setup/registration.h"
#include "setup/setupdefs.h"
#include "setup/setuputil.h"

using ks::setup::DupText;
using ks::setup::EqualIgnoreCase;

namespace {

// The waiting routines check this often, this many seconds apart.
constexpr int kWaitChecks = 5;
// Five checks have four pauses between them, so one wait sleeps for at most 4 * 5 = 20 seconds.
constexpr unsigned kWaitSeconds = 5;
// removeSIE's answer for an instance entry that does not exist (the code
// the library also gives a referral while authenticating).
constexpr int kNoSuchInstance = kLdapErrReferral;

void DefaultSleep(unsigned seconds) {
  // sleep returns early with the seconds left when a signal arrives, so it is called again until
  // the full time has passed.
  unsigned left = seconds;
  while (left > 0) left = ::sleep(left);
}

// Never null, since ksSetupSetSleep puts DefaultSleep in for null; ksSetupSleep calls it without a
// check. Atomic, so it can be exchanged while another thread waits.
std::atomic<ksSetupSleepFn> g_sleep{DefaultSleep};

// A heap text owned for the length of a call.
struct Text {
  // Freed by the destructor on whichever path the function returns. Copying is deleted because two
  // owners would free the same text twice.
  char* p = nullptr;
  explicit Text(char* text) : p(text) {}
  ~Text() { ksSetupFree(p); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
};

// Puts a in front of b, so the child RDN comes first and the parent DN second. Neither may be
// null.
std::string Join(const char* a, const char* b) { return std::string(a) + LDAP_PATHSEP + b; }

// "cn=UserDirectory, ou=Global Preferences, <domain DN>".
std::string GlobalUserDirectoryDN(const char* domain) {
  Text domainDN(formAdminDomainDN(domain));
  return Join(DEFAULT_USER_DIRINFO_RDN, Join(DEFAULT_GLOBAL_PREFS_RDN, domainDN.p).c_str());
}

// The parent of a DN: the text after its first comma that is not escaped
// by a backslash, without the blanks after that comma; null when none.
const char* ParentDN(const char* dn) {
  // For "cn=a\, b, cn=Group" the backslash makes the loop step over the first comma, and the
  // result is "cn=Group". It points into dn and is valid only as long as dn is.
  for (const char* p = dn; *p != '\0'; ++p) {
    if (*p == '\\' && p[1] != '\0') {
      ++p;
    } else if (*p == ',') {
      ++p;
      while (*p == ' ') ++p;
      return p;
    }
  }
  return nullptr;
}

// Called before any look-up, so a caller finds null outputs and not old pointers when the look-up
// fails.
void ClearOuts(char** url, char** bindDN, char** bindPassword) {
  if (url != nullptr) *url = nullptr;
  if (bindDN != nullptr) *bindDN = nullptr;
  if (bindPassword != nullptr) *bindPassword = nullptr;
}

// Copies what the information entry holds into the outputs that are asked
// for; an attribute the entry lacks leaves its output null.
void CopyOuts(const LdapEntry& entry, char** url, char** bindDN, char** bindPassword) {
  if (url != nullptr) *url = entry.getAttribute("ksDirectoryURL");
  if (bindDN != nullptr) *bindDN = entry.getAttribute("ksBindDN");
  if (bindPassword != nullptr) *bindPassword = entry.getAttribute("ksBindPassword");
}

}  // namespace

ksSetupSleepFn ksSetupSetSleep(ksSetupSleepFn fn) {
  return g_sleep.exchange(fn != nullptr ? fn : DefaultSleep);
}

void ksSetupSleep(unsigned seconds) { g_sleep.load()(seconds); }

int waitForEntryRemoval(Ldap* ldap, const char* dn) {
  if (dn == nullptr) return 1;
  LdapEntry entry(ldap);
  for (int check = 1;; ++check) {
    if (!entry.exists(dn)) return 1;
    // Tested before the pause, so the last check returns at once instead of sleeping for nothing.
    if (check == kWaitChecks) return 0;
    ksSetupSleep(kWaitSeconds);
  }
}

int removeSIE(Ldap* ldap, const char* sieDN, int alsoISIE) {
  if (ldap == nullptr || sieDN == nullptr) return kLdapErrMissingArgument;
  {
    LdapEntry sie(ldap);
    const LdapError found = sie.retrieve(sieDN);
    // A missing instance gets its own code, so a caller can tell it from the 153 that removeISIE
    // may return for the product.
    if (found.code() == kLdapErrNotFound) return kNoSuchInstance;
    if (found.code() != 0) return found.code();
    // A wrong DN (an administration domain, a host) would otherwise have
    // its whole subtree deleted, and with the flag the entries above it.
    if (!sie.checkAttribute("objectclass", "kestraneServer")) return kLdapErrNotServerInstance;
  }
  LdapEntry work(ldap);
  const LdapError dropped = work.dropAll(sieDN);
  if (dropped.code() != 0) return dropped.code();
  // Points into sieDN and is worked out after the delete, so kLdapErrNoParent means that the
  // instance itself is already gone.
  const char* isieDN = ParentDN(sieDN);
  if (isieDN == nullptr) return kLdapErrNoParent;
  return alsoISIE ? removeISIE(ldap, isieDN) : 0;
}

int removeISIE(Ldap* ldap, const char* isieDN) {
  if (ldap == nullptr || isieDN == nullptr) return kLdapErrMissingArgument;
  {
    LdapEntry isie(ldap);
    const LdapError read = isie.retrieve(isieDN);
    if (read.code() != 0) return read.code();
  }
  // The 0 keeps the attribute types ("cn=x", not "x"), which are needed to build DNs from the
  // parts again. The array must be freed, so the loop leaves by break and not by return.
  char** rdns = ldap_explode_dn(isieDN, 0);
  if (rdns == nullptr) return LDAP_INVALID_DN_SYNTAX;
  int result = 0;
  // Round i handles the DN made of parts i to the end. For "cn=P, cn=Server Group, cn=h1, ou=d,
  // o=KestraneRoot" these are the product, group, host and domain; round 4 reaches the root and
  // stops.
  for (int i = 0; rdns[i] != nullptr; ++i) {
    std::string dn = rdns[i];
    for (int j = i + 1; rdns[j] != nullptr; ++j) dn = Join(dn.c_str(), rdns[j]);
    if (EqualIgnoreCase(dn.c_str(), DEFAULT_ROOT_DN)) break;
    LdapEntry work(ldap);
    // Looks one level down: not found means the entry has no children and can be deleted by
    // itself.
    const LdapError children = work.retrieve(OBJECT_CLASS_FILTER, LDAP_SCOPE_ONELEVEL, dn.c_str());
    LdapError deleted;
    if (children.code() == kLdapErrNotFound) {
      deleted = work.drop(dn.c_str());
    } else if (children.code() == 0 && i == 0) {
      // Only the product, in round 0, may go together with its children; an ancestor that has some
      // belongs to other installations too.
      deleted = work.dropAll(dn.c_str());
    } else {
      break;  // an ancestor that still holds entries stays, with those above it
    }
    if (deleted.code() != 0) {
      result = deleted.code();
      break;
    }
    // The next round counts the children of the parent. An entry still visible there would make
    // the parent look occupied and end the walk too early.
    waitForEntryRemoval(ldap, dn.c_str());
  }
  ldap_value_free(rdns);
  return result;
}

int addGlobalUserDirectory(Ldap* ldap, const char* domain, const char* url, const char* bindDN,
                           const char* bindPassword) {
  if (ldap == nullptr || domain == nullptr || url == nullptr) return kLdapErrMissingArgument;
  const std::string dn = GlobalUserDirectoryDN(domain);
  LdapEntry entry(ldap);
  // Makes a repeated call harmless: a directory already set for the domain is not overwritten, and
  // the result is still 0.
  if (entry.exists(dn.c_str())) return 0;
  LdapEntry fresh(ldap);
  fresh.addAttribute("objectclass", "top");
  fresh.addAttribute("objectclass", DEFAULT_USER_DIRINFO_OBJECT);
  fresh.setAttribute("cn", DEFAULT_USER_DIRINFO);
  fresh.setAttribute("ksDirectoryURL", url);
  if (bindDN != nullptr) {
    fresh.setAttribute("ksBindDN", bindDN);
    if (bindPassword != nullptr) fresh.setAttribute("ksBindPassword", bindPassword);
  }
  return fresh.insert(dn.c_str()).code();
}

int getGlobalUserDirectory(Ldap* ldap, const char* domain, char** url, char** bindDN, char** bindPassword) {
  if (ldap == nullptr || domain == nullptr || url == nullptr) return kLdapErrMissingArgument;
  ClearOuts(url, bindDN, bindPassword);
  const std::string dn = GlobalUserDirectoryDN(domain);
  LdapEntry entry(ldap);
  const LdapError read = entry.retrieve(dn.c_str());
  if (read.code() != 0) return read.code();
  CopyOuts(entry, url, bindDN, bindPassword);
  return 0;
}

int resolveDirectoryInfo(LdapEntry* entry, const char* dn) {
  if (entry == nullptr || dn == nullptr) return kLdapErrMissingArgument;
  constexpr int kTries = 3;
  std::string target = dn;
  int code = 0;
  // If dn holds a reference to B and B has the URL, round 0 reads dn, round 1 reads B and returns
  // 0. The limit also ends a circle of references.
  for (int attempt = 0; attempt < kTries; ++attempt) {
    code = entry->retrieve(target.c_str()).code();
    if (code != 0) continue;  // the same DN is read again
    if (entry->attributes().numListItems("ksDirectoryURL") > 0) return 0;
    Text ref(entry->getAttribute("ksDirectoryInfoRef"));
    if (ref.p == nullptr) return kLdapErrNotFound;
    // Copied into the string because ref frees its text at the end of this round.
    target = ref.p;
  }
  return code;
}

int getUserDirectory(Ldap* ldap, const char* sieDN, char** url, char** bindDN, char** bindPassword) {
  if (ldap == nullptr || sieDN == nullptr || url == nullptr) return kLdapErrMissingArgument;
  ClearOuts(url, bindDN, bindPassword);
  LdapEntry entry(ldap);
  const int code = resolveDirectoryInfo(&entry, Join("cn=configuration", sieDN).c_str());
  if (code == 0) CopyOuts(entry, url, bindDN, bindPassword);
  return code;
}

int getLocalUserDirectory(Ldap* ldap, const char* domain, const char* host, const char* serverRoot,
                          char** url, char** bindDN, char** bindPassword) {
  if (ldap == nullptr || domain == nullptr || host == nullptr || serverRoot == nullptr || url == nullptr) {
    return kLdapErrMissingArgument;
  }
  ClearOuts(url, bindDN, bindPassword);
  Text domainDN(formAdminDomainDN(domain));
  const std::string hostDN = Join((std::string("cn=") + host).c_str(), domainDN.p);
  Text filter(configRootGroupFilter(serverRoot));
  LdapEntry group(ldap);
  // The group's name depends on the order of installation, so it is searched by server root below
  // the host.
  const LdapError found = group.retrieve(filter.p, LDAP_SCOPE_SUBTREE, hostDN.c_str());
  if (found.code() != 0) return found.code();
  LdapEntry entry(ldap);
  // Starts at the group entry itself, so a URL stored directly on the group would be taken before
  // any reference.
  const int code = resolveDirectoryInfo(&entry, group.entryDN());
  if (code == 0) CopyOuts(entry, url, bindDN, bindPassword);
  return code;
}
