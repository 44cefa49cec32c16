/*
 * Builds and refreshes the configuration directory's tree of domain, host, administration group,
 * product and server instance over LDAP. createSIE works from the top down, because an entry can
 * only be inserted below an existing parent, and each level's DN is built from the one above.
 * Several installers may run at once, so an insert answered with LDAP_ALREADY_EXISTS leads to a
 * new read or a merge, and shared attributes grow by single added values. Nothing is kept between
 * calls: state lives in the directory and in the callers' LdapEntry working copies, which reach
 * the directory only when written.
 */
#include "setup/registration.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "setup/internal.h"
#include "setup/ldapconn.h"
#include "setup/ldapentry.h"
#include "setup/ldif.h"
#include "setup/nvpair.h"
#include "setup/removal.h"
#include "setup/setupdefs.h"
#include "setup/setuputil.h"
#include "setup/sysinfo.h"

using ks::setup::DupText;
using ks::setup::EqualIgnoreCase;

namespace {

// Sleeps fall only between checks, so five checks mean four sleeps, at most 20 seconds of sleeping
// for one entry.
constexpr int kWaitChecks = 5;
constexpr unsigned kWaitSeconds = 5;
// This text is part of the administration server's DN and is also compared with the product name
// in CreateGroup, so a change to it moves where entries are looked for.
constexpr char kAdminServerProduct[] = "Kestrane Administration Server";
constexpr char kGlobalPrefsDescription[] = "Default branch for Kestrane Server Family Global Preferences";
// The Global Preferences rule registration wrote before it kept the user
// directory's bind password from anonymous readers.
constexpr char kOldGlobalPrefsAci[] =
    "(targetattr=*)(version 3.0; acl \"Enable anonymous access\"; allow(read,search) userdn=\"ldap:///anyone\";)";
// Attributes registration adds to and never replaces on an existing entry.
const char* const kShared[] = {"uniquemember", "aci", nullptr};

// A heap text owned for the length of a call.
struct Text {
  // Owned and possibly null. Callers that must tell a missing text from an empty one test p, since
  // str() gives "" for both.
  char* p = nullptr;
  explicit Text(char* text) : p(text) {}
  ~Text() { ksSetupFree(p); }
  // A copy would free the same text twice.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  std::string str() const { return p != nullptr ? p : ""; }
};

// The child comes first: Join("cn=a", "ou=b") gives the DN of cn=a below ou=b.
std::string Join(const std::string& a, const std::string& b) { return a + LDAP_PATHSEP + b; }

// A template with its "%s" replaced by arg (no other conversion is read,
// so a DN cannot act as a format).
std::string Fill(const char* templ, const std::string& arg) {
  std::string out = templ;
  const std::size_t p = out.find("%s");
  // Only the first "%s" is replaced, and a "%s" inside arg stays as it is. A template without one
  // comes back unchanged.
  if (p != std::string::npos) out.replace(p, 2, arg);
  return out;
}

// The answer can be out of date at once when another installer is running, so inserts that follow
// this check still have to handle LDAP_ALREADY_EXISTS.
bool Exists(Ldap* ldap, const std::string& dn) {
  LdapEntry e(ldap);
  return e.exists(dn.c_str()) != 0;
}

// Adds one value to an entry in the directory; 20 counts as success.
int AddValue(Ldap* ldap, const std::string& dn, const char* name, const std::string& value) {
  LdapEntry e(ldap);
  return e.addValue(dn.c_str(), name, value.c_str()).code();
}

// The first value of an attribute, or "".
std::string First(const LdapEntry& e, const char* name) {
  // getAttribute hands over a heap text, which Text frees once it has been copied. A missing
  // attribute and an empty one look alike here.
  Text v(e.getAttribute(name));
  return v.str();
}

// List attributes and single-valued names are counted separately, and one of either kind is
// enough.
bool HasAttributes(const LdapEntry* e) { return e->attributes().numList() > 0 || e->attributes().numName() > 0; }

// "web1.example.com" gives "web1"; a name without a dot is returned whole.
std::string ShortHost(const char* host) {
  std::string h = host;
  const std::size_t dot = h.find('.');
  return dot == std::string::npos ? h : h.substr(0, dot);
}

// A DN as the server returned it, written the way registration writes DNs
// (", " between RDNs), so that ACI texts naming it are the same each time.
std::string OwnForm(const char* dn) {
  // The 0 keeps the attribute types, so "cn=a,ou=b" becomes "cn=a, ou=b". A DN that cannot be
  // split is returned as it came.
  char** rdns = ldap_explode_dn(dn, 0);
  if (rdns == nullptr) return dn;
  std::string out;
  for (int i = 0; rdns[i] != nullptr; ++i) out += (i > 0 ? LDAP_PATHSEP : "") + std::string(rdns[i]);
  ldap_value_free(rdns);
  return out;
}

// The group of serverRoot below the host: its DN, or "" when none.
std::string FindGroup(Ldap* ldap, const std::string& hostDN, const char* serverRoot) {
  Text filter(configRootGroupFilter(serverRoot));
  LdapEntry group(ldap);
  // One level is enough because groups lie directly below their host. A failed search also counts
  // as no group; createSIE then calls CreateGroup, which compares the server root of each taken
  // name it can read.
  if (group.retrieve(filter.p, LDAP_SCOPE_ONELEVEL, hostDN.c_str()).code() != 0) return {};
  return OwnForm(group.entryDN());
}

// Creates the administration group of serverRoot below the host (or finds
// the one another installer made at the same moment). Its DN in *groupDN.
int CreateGroup(Ldap* ldap, const std::string& hostDN, const char* serverRoot, const std::string& domainDN,
                const std::string& product, bool version4, const std::string& shortHost, std::string* groupDN) {
  // Names are tried in turn; a directory that keeps answering 68 for
  // entries this connection cannot read ends the search.
  constexpr int kMaxGroups = 1000;
  // The first try uses the plain default name, later ones add " (2)", " (3)" and so on. A name
  // held by another server root's group leads to the next number; one held by this root ends the
  // search with success.
  for (int number = 1; number <= kMaxGroups; ++number) {
    std::string name = DEFAULT_ADMIN_GROUP;
    if (number > 1) {
      char suffix[32];
      std::snprintf(suffix, sizeof suffix, " (%d)", number);
      name += suffix;
    }
    const std::string dn = Join("cn=" + name, hostDN);
    if (Exists(ldap, dn)) {
      // A group of this root made since the search (a concurrent installer).
      LdapEntry found(ldap);
      // An entry that cannot be read is treated like another root's group, since its owner cannot
      // be confirmed.
      if (found.retrieve(dn.c_str()).code() == 0 && First(found, "ksConfigRoot") == serverRoot) {
        *groupDN = dn;
        return 0;
      }
      continue;
    }
    // createSIE builds this same DN again from the group's DN, so both places must change
    // together. The entry itself need not exist yet.
    const std::string adminSIE = Join("cn=vevad-izav-" + shortHost, Join(std::string("cn=") + kAdminServerProduct, dn));
    LdapEntry group(ldap);
    group.addAttribute("objectclass", DEFAULT_ADMIN_GROUP_OBJECT);
    group.addAttribute("objectclass", GROUP_OBJECT_CLASS);
    group.addAttribute("objectclass", DEFAULT_USER_DIRINFO_OBJECT);
    group.setAttribute("ksAdminGroupName", name.c_str());
    group.setAttribute("ksConfigRoot", serverRoot);
    group.setAttribute("ksDirectoryInfoRef",
                       Join(DEFAULT_USER_DIRINFO_RDN, Join(DEFAULT_GLOBAL_PREFS_RDN, domainDN)).c_str());
    group.setAttribute("ksAdminSIEDN", adminSIE.c_str());
    // Outside version 4 the rule names the group itself. On version 4 it names the administration
    // server's instance, and no rule is added when the product being registered is the
    // administration server.
    if (!version4) {
      group.addAttribute("aci", Fill(DEFAULT_ADMINGRP_ACI, dn).c_str());
    } else if (!EqualIgnoreCase(product.c_str(), kAdminServerProduct)) {
      group.addAttribute("aci", Fill(DEFAULT_ADMINGRP4_ACI, adminSIE).c_str());
    }
    const int rc = group.insert(dn.c_str()).code();
    if (rc == LDAP_ALREADY_EXISTS) {
      // Made by another installer since the check: it is ours only when it
      // holds this server root.
      LdapEntry found(ldap);
      if (found.retrieve(dn.c_str()).code() == 0 && First(found, "ksConfigRoot") == serverRoot) {
        *groupDN = dn;
        return 0;
      }
      continue;
    }
    // Only a taken name is a reason to try another number; any other code goes straight to the
    // caller.
    if (rc != 0) return rc;
    *groupDN = dn;
    return 0;
  }
  // Every number was tried without success, and *groupDN has not been set.
  return LDAP_ALREADY_EXISTS;
}

}  // namespace

char* configRootGroupFilter(const char* serverRoot) {
  if (serverRoot == nullptr) return nullptr;
  // For /opt/ks(1) the value part reads /opt/ks\281\29, so the brackets of the path cannot close
  // the filter early.
  const std::string filter =
      "(&(objectclass=ksAdminGroup)(ksConfigRoot=" + ks::setup::EscapeFilterValue(serverRoot) + "))";
  return DupText(filter.c_str());
}

int waitForEntry(Ldap* ldap, const char* dn, const char* attribute, const char* value) {
  if (ldap == nullptr || dn == nullptr) return 1;
  for (int check = 1;; ++check) {
    // A fresh entry for each round makes every check start without values from the round before.
    LdapEntry e(ldap);
    // With either of the two missing there is no value to compare, so existence alone decides.
    if (attribute == nullptr || value == nullptr) {
      if (e.exists(dn)) return 1;
    } else if (e.retrieve(dn).code() == 0 && e.checkAttribute(attribute, value)) {
      return 1;
    }
    // Tested before the sleep, so the last failed check returns without a further delay.
    if (check == kWaitChecks) return 0;
    ksSetupSleep(kWaitSeconds);
  }
}

int createACIForConfigEntry(LdapEntry* entry, const char* groupDN) {
  if (entry == nullptr || groupDN == nullptr || entry->connection() == nullptr) return kLdapErrMissingArgument;
  // Only the working copy changes; the rule takes effect when the caller writes the entry.
  entry->addAttribute("aci", Fill(DEFAULT_SIE_CONFIG_ACI, groupDN).c_str());
  return 0;
}

int createGlobalPreferences(Ldap* ldap, const char* domain) {
  if (ldap == nullptr || domain == nullptr) return kLdapErrMissingArgument;
  // createSIE and setupInstallFramework pass a full DN as domain, so this relies on
  // formAdminDomainDN taking a DN as well as a bare name.
  Text domainDN(formAdminDomainDN(domain));
  const std::string dn = Join(DEFAULT_GLOBAL_PREFS_RDN, domainDN.str());
  LdapEntry existing(ldap);
  if (existing.retrieve(dn.c_str()).code() != 0) {
    LdapEntry prefs(ldap);
    prefs.addAttribute("objectclass", DEFAULT_GLOBAL_PREFS_OBJECT);
    prefs.setAttribute("ou", DEFAULT_GLOBAL_PREFS);
    prefs.setAttribute("aci", DEFAULT_GLOBAL_PREFS_ACI);
    prefs.setAttribute("description", kGlobalPrefsDescription);
    const int inserted = prefs.insert(dn.c_str()).code();
    // 68: another installer made it at the same moment; complete it below.
    if (inserted != LDAP_ALREADY_EXISTS) return inserted;
    // The rules compared further down come from existing, so the other installer's entry has to be
    // read first. If that fails, the caller gets the insert's code, 68.
    if (existing.retrieve(dn.c_str()).code() != 0) return inserted;
  }
  // The new rule goes in before the old one is taken out, so a failure here leaves the entry with
  // the rules it had.
  int rc = AddValue(ldap, dn, "aci", DEFAULT_GLOBAL_PREFS_ACI);
  if (rc != 0) return rc;
  // Only our own earlier rule goes; an administrator's rules stay.
  char** acis = existing.getAttributes("aci");
  bool oldRule = false;
  // The whole text must match; a rule that an administrator has edited, even slightly, is kept.
  for (char** a = acis; a != nullptr && *a != nullptr; ++a) oldRule = oldRule || std::string(*a) == kOldGlobalPrefsAci;
  LdapEntry::freeAttributes(acis);
  if (oldRule) {
    // Naming the value matters: an LDAP delete without values would remove the whole attribute,
    // with the administrators' rules in it.
    char* values[] = {const_cast<char*>(kOldGlobalPrefsAci), nullptr};
    LDAPMod mod{LDAP_MOD_DELETE, const_cast<char*>("aci"), {nullptr}};
    mod.mod_values = values;
    LDAPMod* mods[] = {&mod, nullptr};
    rc = ldap_modify_s(ldap->handle(), dn.c_str(), mods);
    // Another installer may have removed the old rule since it was read, which is the wanted state
    // anyway.
    if (rc == LDAP_NO_SUCH_ATTRIBUTE) rc = 0;
    if (rc != 0) return rc;
  }
  char* description[] = {const_cast<char*>(kGlobalPrefsDescription), nullptr};
  // A replace also creates the attribute when the entry has none, so no check is needed first.
  LDAPMod mod{LDAP_MOD_REPLACE, const_cast<char*>("description"), {nullptr}};
  mod.mod_values = description;
  LDAPMod* mods[] = {&mod, nullptr};
  return ldap_modify_s(ldap->handle(), dn.c_str(), mods);
}

int insertLdifEntries(Ldap* ldap, const char* baseDN, const char* ldifPath, const char* classSuffix) {
  if (ldap == nullptr || ldifPath == nullptr) return kLdapErrMissingArgument;
  // Without this test an unreadable file would end like an empty one: the loop below would not run
  // and the result would be 0.
  std::FILE* probe = std::fopen(ldifPath, "r");
  if (probe == nullptr) return kLdapErrMissingArgument;
  std::fclose(probe);
  LdifEntry ldif;
  int result = 0;
  for (int rc = ldif.read(ldifPath); rc == 0; rc = ldif.nextEntry()) {
    // The reader may hold "dn" as a list item or as a single name, so both places are asked.
    const char* own = ldif.getListItem("dn", 0);
    if (own == nullptr) own = ldif.get("dn");
    std::string dn;
    if (own != nullptr && *own != '\0' && baseDN != nullptr && *baseDN != '\0') {
      dn = Join(own, baseDN);
    } else if (own != nullptr && *own != '\0') {
      dn = own;
    } else if (baseDN != nullptr && *baseDN != '\0') {
      dn = baseDN;
    } else {
      // With neither a DN of its own nor a base there is nowhere to write the entry. The loop
      // still moves on to the next one.
      continue;
    }
    LdapEntry entry(ldap);
    // The reader keeps list attributes and single names apart, so two passes are needed to copy
    // the whole entry.
    for (int i = 0; i < ldif.numList(); ++i) {
      const std::string name = ldif.list(i);
      // The DN says where the entry goes and is not one of its attributes.
      if (EqualIgnoreCase(name.c_str(), "dn")) continue;
      const bool className = EqualIgnoreCase(name.c_str(), "ksClassname");
      for (int j = 0; j < ldif.numListItems(name.c_str()); ++j) {
        std::string value = ldif.getListItem(name.c_str(), j);
        // With the suffix "admin", a class "a.b.Task" is stored as "a.b.Task@admin". The same is
        // done for single names below.
        if (className && classSuffix != nullptr) value += std::string("@") + classSuffix;
        entry.addAttribute(name.c_str(), value.c_str());
      }
    }
    for (int i = 0; i < ldif.numName(); ++i) {
      const char* name = ldif.name(i);
      if (name == nullptr || EqualIgnoreCase(name, "dn")) continue;
      std::string value = ldif.get(name);
      if (EqualIgnoreCase(name, "ksClassname") && classSuffix != nullptr) value += std::string("@") + classSuffix;
      entry.addAttribute(name, value.c_str());
    }
    result = Exists(ldap, dn) ? entry.update(dn.c_str()).code() : entry.insert(dn.c_str()).code();
  }
  return result;
}

int checkAdminDomain(Ldap* ldap, const char* domain) {
  if (ldap == nullptr) return kLdapErrMissingArgument;
  // The root is tested before the domain argument, so a missing root is reported even when domain
  // is null.
  if (!Exists(ldap, DEFAULT_ROOT_DN)) return kLdapErrNoConfigRoot;
  if (domain == nullptr) return kLdapErrMissingArgument;
  Text dn(formAdminDomainDN(domain));
  LdapEntry e(ldap);
  return e.retrieve(dn.p).code();
}

int isSubTreeWritable(Ldap* ldap, const char* dn) {
  if (ldap == nullptr || dn == nullptr) return kLdapErrMissingArgument;
  // Being able to read dn says nothing about the right to add below it, so a real insert is tried.
  const std::string probeDN = Join("cn=Delete Me", dn);
  // Each attempt fills a new entry, so the second insert does not depend on what the first left in
  // its working copy.
  auto insert = [&] {
    LdapEntry probe(ldap);
    probe.addAttribute("objectclass", "top");
    probe.addAttribute("objectclass", "ksResourceRef");
    probe.setAttribute("cn", "Delete Me");
    return probe.insert(probeDN.c_str()).code();
  };
  LdapEntry work(ldap);
  int rc = insert();
  if (rc == LDAP_ALREADY_EXISTS) {
    // Left from an earlier run: the answer must reflect this caller's
    // rights, so the insert is tried again once it is gone.
    work.drop(probeDN.c_str());
    // The deletion's own result is not needed: if the old probe is still there, this insert
    // returns 68 again and the caller sees it.
    rc = insert();
  }
  if (rc != 0) return rc;
  work.drop(probeDN.c_str());
  return 0;
}

int setupInstallFramework(Ldap* ldap, const char* domain) {
  if (ldap == nullptr) return kLdapErrMissingArgument;
  if (!Exists(ldap, DEFAULT_ROOT_DN)) return kLdapErrNoConfigRoot;
  LdapEntry found(ldap);
  LdapError read;
  if (domain == nullptr) {
    // Without a domain name, the entry this search finds stands in for the domain, and its DN is
    // used from here on.
    read = found.retrieve(DEFAULT_HW_CONTAINER_FILTER, LDAP_SCOPE_SUBTREE, DEFAULT_ROOT_DN);
  } else {
    Text dn(formAdminDomainDN(domain));
    read = found.retrieve(dn.p);
  }
  if (read.code() != 0) return kLdapErrNoAdminDomain;
  const std::string domainDN = found.entryDN();
  // Checked before anything lasting is written, so a refusal comes back with its own code and no
  // preferences are created.
  const int rc = isSubTreeWritable(ldap, domainDN.c_str());
  if (rc != 0) return rc;
  return createGlobalPreferences(ldap, domainDN.c_str());
}

char* guessAdminDomainName(const char* url, const char* user, const char* password) {
  LdapError error;
  Ldap ldap(error, url, user, password);
  if (error.code() != 0) return nullptr;
  LdapEntry domains(&ldap);
  if (domains.retrieve("(objectclass=ksAdminDomain)", LDAP_SCOPE_ONELEVEL, DEFAULT_ROOT_DN).code() != 0) return nullptr;
  // The 1 drops the attribute types, so "ou=Sales, o=Root" yields "Sales" as its first part.
  char** rdns = ldap_explode_dn(domains.entryDN(), 1);
  if (rdns == nullptr) return nullptr;
  // Copied before the array is freed, because rdns[0] belongs to it.
  char* name = rdns[0] != nullptr ? DupText(rdns[0]) : nullptr;
  ldap_value_free(rdns);
  return name;
}

int updateISIEVersionInfo(Ldap* ldap, LdapEntry* newIsie, const char* product, const char* host,
                          const char* serverRoot, const char* domain) {
  if (ldap == nullptr || newIsie == nullptr || product == nullptr || host == nullptr || serverRoot == nullptr ||
      domain == nullptr) {
    return kLdapErrMissingArgument;
  }
  if (!HasAttributes(newIsie)) return kLdapErrNoAttributes;
  Text domainDN(formAdminDomainDN(domain));
  // Tested separately so that a missing domain gives its own code; a missing host, group or
  // product gives the code of its read.
  if (!Exists(ldap, domainDN.str())) return kLdapErrNoAdminDomain;
  const std::string hostDN = Join(std::string("cn=") + host, domainDN.str());
  LdapEntry hostEntry(ldap);
  int rc = hostEntry.retrieve(hostDN.c_str()).code();
  if (rc != 0) return rc;
  Text filter(configRootGroupFilter(serverRoot));
  LdapEntry group(ldap);
  rc = group.retrieve(filter.p, LDAP_SCOPE_ONELEVEL, hostDN.c_str()).code();
  if (rc != 0) return rc;
  const std::string isieDN = Join(std::string("cn=") + product, group.entryDN());
  LdapEntry isie(ldap);
  // Loads the stored product first, so the attributes not named in the list below keep their
  // values when the copy is written back.
  rc = isie.retrieve(isieDN.c_str()).code();
  if (rc != 0) return rc;
  for (const char* name :
       {"ksVendor", "ksProductVersion", "ksBuildNumber", "ksRevisionNumber", "ksBuildSecurity", "ksLdapSchemaVersion"}) {
    Text value(newIsie->getAttribute(name));
    if (value.p != nullptr) {
      isie.setAttribute(name, value.p);
    } else {
      // A version attribute absent from the new copy is dropped, so a value from the earlier
      // product does not stay beside the new ones.
      isie.removeAttribute(name);
    }
  }
  char stamp[32];
  get_gmtime(stamp, sizeof stamp);
  isie.setAttribute("installationTimeStamp", stamp);
  return isie.replace(isieDN.c_str()).code();
}

int createSIE(LdapEntry* sie, LdapEntry* isie, const char* host, const char* serverRoot, const char* domain) {
  if (sie == nullptr || isie == nullptr || host == nullptr || serverRoot == nullptr || domain == nullptr ||
      isie->connection() == nullptr || sie->connection() == nullptr) {
    return kLdapErrMissingArgument;
  }
  if (!HasAttributes(sie) || !HasAttributes(isie)) return kLdapErrNoAttributes;
  // These checks come before the first write, so a rejected entry leaves the directory as it was.
  if (!sie->checkAttribute("objectclass", "kestraneServer") || sie->attributes().numListItems("ksServerID") == 0) {
    return kLdapErrNotServerInstance;
  }
  Ldap* ldap = isie->connection();
  // A connection that reports no version is handled as not being version 4.
  const bool version4 = ldap->version() != nullptr && ldap->version()[0] == '4';

  if (isie->attributes().numListItems("objectclass") == 0) return kLdapErrNoAttributes;
  if (isie->attributes().numListItems("cn") == 0) {
    Text name(isie->getAttribute("ksProductName"));
    if (name.p == nullptr) return kLdapErrNoAttributes;
    // The product's entry is named by cn, so a copy without one takes it from ksProductName before
    // product is read below.
    isie->setAttribute("cn", name.p);
  }
  if (isie->attributes().numListItems("ksProductVersion") == 0) return kLdapErrNoAttributes;
  const std::string product = First(*isie, "cn");

  if (!Exists(ldap, DEFAULT_ROOT_DN)) return kLdapErrNoConfigRoot;

  // Domain and its Global Preferences.
  Text domainText(formAdminDomainDN(domain));
  const std::string domainDN = domainText.str();
  LdapEntry domainEntry(ldap);
  if (domainEntry.retrieve(domainDN.c_str()).code() != 0) return kLdapErrNoAdminDomain;
  if (createGlobalPreferences(ldap, domainDN.c_str()) != 0) return kLdapErrNoAdminDomain;
  const std::string containerAci = Fill(DEFAULT_HW_CONTAINER_ACI, First(domainEntry, "ou"));

  // Host.
  const std::string hostDN = Join(std::string("cn=") + host, domainDN);
  if (!Exists(ldap, hostDN)) {
    SysInfo info;
    LdapEntry hostEntry(ldap);
    hostEntry.addAttribute("objectclass", "ksHost");
    hostEntry.addAttribute("objectclass", GROUP_OBJECT_CLASS);
    hostEntry.setAttribute("cn", host);
    hostEntry.setAttribute("serverHostname", host);
    hostEntry.setAttribute("ksOsVersion", info.get("osVersion"));
    hostEntry.setAttribute("ksHardwarePlatform", info.get("hardwarePlatform"));
    if (!version4) hostEntry.setAttribute("aci", Fill(DEFAULT_HOST_ACI, hostDN).c_str());
    const int rc = hostEntry.insert(hostDN.c_str()).code();
    // 68 means that another installer added the host after the check; its entry serves just as
    // well.
    if (rc != 0 && rc != LDAP_ALREADY_EXISTS) return rc;
    // Done only when the host was missing at the check; a host found there leaves the domain's
    // rules alone.
    AddValue(ldap, domainDN, "aci", containerAci);
    waitForEntry(ldap, hostDN.c_str(), nullptr, nullptr);
  }

  // Administration group.
  const std::string shortHost = ShortHost(host);
  std::string groupDN = FindGroup(ldap, hostDN, serverRoot);
  if (groupDN.empty()) {
    const int rc = CreateGroup(ldap, hostDN, serverRoot, domainDN, product, version4, shortHost, &groupDN);
    if (rc != 0) return rc;
    waitForEntry(ldap, groupDN.c_str(), nullptr, nullptr);
  }
  // Outside the branches above, so a host or group that was already there is linked too. Adding
  // the member again is harmless because AddValue accepts an existing value.
  AddValue(ldap, hostDN, "uniquemember", groupDN);
  const std::string adminSIE =
      Join("cn=vevad-izav-" + shortHost, Join(std::string("cn=") + kAdminServerProduct, groupDN));

  // Installed product.
  const std::string isieDN = Join("cn=" + product, groupDN);
  // One stamp serves both product and instance, and the waits below look for exactly this text.
  char stamp[32];
  get_gmtime(stamp, sizeof stamp);
  isie->addAttribute("objectclass", GROUP_OBJECT_CLASS);
  isie->addAttribute("objectclass", "ksApplication");
  isie->setAttribute("installationTimeStamp", stamp);
  // Starting from 68 sends an entry that was already there and one that appears just before the
  // insert down the same path, the merge by replaceExcept.
  int rc = LDAP_ALREADY_EXISTS;
  if (!Exists(ldap, isieDN)) {
    if (!version4) isie->addAttribute("aci", Fill(DEFAULT_PRODUCT_ACI, isieDN).c_str());
    rc = isie->insert(isieDN.c_str()).code();
  }
  if (rc == LDAP_ALREADY_EXISTS) rc = isie->replaceExcept(isieDN.c_str(), kShared).code();
  if (rc != 0) return rc;
  AddValue(ldap, groupDN, "uniquemember", isieDN);
  // Waiting for the new stamp and not just the DN matters on a repeated registration, where the
  // old entry exists already.
  waitForEntry(ldap, isieDN.c_str(), "installationTimeStamp", stamp);

  // Server instance.
  sie->addAttribute("objectclass", GROUP_OBJECT_CLASS);
  sie->setAttribute("serverHostName", host);
  std::string name = First(*sie, "cn");
  // The instance's DN needs a cn; ksServerID can supply it because its presence was checked at the
  // start.
  if (name.empty()) {
    name = First(*sie, "ksServerID");
    sie->setAttribute("cn", name.c_str());
  }
  const std::string sieDN = Join("cn=" + name, isieDN);
  sie->addAttribute("aci", Fill(DEFAULT_SIE_ACI_1, sieDN).c_str());
  sie->addAttribute("aci", Fill(DEFAULT_SIE_ACI_2, sieDN).c_str());
  sie->addAttribute("uniquemember", sieDN.c_str());
  // The administration server's instance becomes a member beside the instance itself, named by its
  // DN whether or not that entry exists yet.
  sie->addAttribute("uniquemember", adminSIE.c_str());
  sie->setAttribute("installationTimeStamp", stamp);
  Ldap* sieLdap = sie->connection();
  rc = LDAP_ALREADY_EXISTS;
  if (!Exists(sieLdap, sieDN)) rc = sie->insert(sieDN.c_str()).code();
  if (rc == LDAP_ALREADY_EXISTS) rc = sie->replaceExcept(sieDN.c_str(), kShared).code();
  if (rc != 0) return rc;
  // The instance was written through its own connection but is looked for through the product's,
  // which then adds it to the product's members.
  waitForEntry(ldap, sieDN.c_str(), "installationTimeStamp", stamp);
  AddValue(ldap, isieDN, "uniquemember", sieDN);
  return 0;
}
