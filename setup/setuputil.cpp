/*
 * Gives installers text, LDAP and ".inf" helpers behind plain C signatures. Strings handed out are
 * allocated with DupText and belong to the caller, who releases them through ksSetupFree. The
 * domain and URL functions only transform text, while the two validity checks open a connection
 * for the length of one call. The ".inf" functions load the file anew each time, and reading and
 * writing pick the section in the same way.
 */
#include "setup/setuputil.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "ldap/ldap.h"
#include "ldap/timed_bind.h"
#include "platform/base/percent.h"
#include "setup/internal.h"
#include "setup/ldapapi.h"
#include "setup/ldapconn.h"
#include "setup/nvpair.h"
#include "setup/registration.h"
#include "setup/setupdefs.h"

using ks::setup::DupText;

void ksSetupFree(void* pointer) { ks::setup::FreeText(static_cast<char*>(pointer)); }

// An "=" or "," marks the input as a DN already, and it is copied unchanged, so applying the
// function to its own result is harmless.
char* formAdminDomainDN(const char* domain) {
  if (domain == nullptr) return nullptr;
  if (std::strchr(domain, '=') != nullptr || std::strchr(domain, ',') != nullptr) return DupText(domain);
  const std::string dn = std::string("ou=") + domain + LDAP_PATHSEP + DEFAULT_ROOT_DN;
  return DupText(dn.c_str());
}

namespace {

// The limit of each step of IsValidLdapServer.
constexpr int kServerCheckSeconds = 10;

bool IsBlank(char c) { return ks::setup::IsAsciiSpace(c); }

// The word after "directory default" on a dbswitch.conf line, or "".
std::string DefaultDirectoryWord(const std::string& line) {
  // The read position that both helpers below move on. It never passes the end of the line, which
  // compare() requires; on a line that is too short the keyword simply does not match.
  std::size_t p = 0;
  auto skip = [&] {
    while (p < line.size() && IsBlank(line[p])) ++p;
  };
  auto keyword = [&](const char* word) {
    skip();
    const std::size_t n = std::strlen(word);
    if (line.compare(p, n, word) != 0) return false;
    p += n;
    return true;
  };
  if (!keyword("directory") || !keyword("default")) return {};
  skip();
  const std::size_t start = p;
  while (p < line.size() && !IsBlank(line[p])) ++p;
  return line.substr(start, p - start);
}

// Percent-encodes what would change the meaning of a URL's DN part.
std::string EncodeUrlDN(const char* dn) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char* p = dn; *p != '\0'; ++p) {
    // Unsigned, because a byte such as 0xC3 would be negative where char is signed, and kHex would
    // be indexed below zero. 0xC3 gives "%C3", a blank "%20".
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '?' || c == '#' || c == '"' || c == '<' || c == '>') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "General" stands for the file's top level, reported through top with a null result. Null with
// top false means there is no such section. Otherwise the caller owns the object.
NVPair* SectionFor(NVPair& file, const char* section, bool* top) {
  *top = ks::setup::EqualIgnoreCase(section, "General");
  return *top ? nullptr : file.getSection(section);
}

}  // namespace

void unescape_ldap_basedn(char* text) {
  ks::base::PercentDecodeInPlace(text, {false, ks::base::PercentBad::kKeep, ks::base::PercentNul::kKeep});
}

// Only the first line of dbswitch.conf counts. Without a "directory default" word there, the id
// and the domain stay null too, even if their files exist.
void getDefaultLdapInfo(const char* serverRoot, char** url, char** adminId, char** adminDomain) {
  if (url != nullptr) *url = nullptr;
  if (adminId != nullptr) *adminId = nullptr;
  if (adminDomain != nullptr) *adminDomain = nullptr;
  if (serverRoot == nullptr) return;
  const std::string root = serverRoot;
  std::string line;
  {
    std::ifstream in(root + "/" + DEFAULT_LDAPSWITCH);
    if (!in || !std::getline(in, line)) return;
  }
  if (line.size() > 511) line.resize(511);
  const std::string word = DefaultDirectoryWord(line);
  if (word.empty()) return;
  if (url != nullptr && ldap_is_ldap_url(word.c_str())) {
    *url = DupText(word.c_str());
    unescape_ldap_basedn(*url);
  }
  if (adminId != nullptr) {
    NVPair ldapConf((root + "/shared/config/ldap.conf").c_str());
    // ldap.info is read only if ldap.conf gave nothing at all; a filled ldap.conf without "admnm"
    // leaves the id null.
    if (ldapConf.isEmpty()) ldapConf.read((root + "/ldap.info").c_str());
    if (const char* id = ldapConf.get("admnm")) *adminId = DupText(id);
  }
  if (adminDomain != nullptr) {
    NVPair ds;
    ds.setFormat(2);
    ds.read((root + "/shared/config/ds.conf").c_str());
    if (const char* domain = ds.get("AdminDomain")) *adminDomain = stripAdminDomainDN(domain);
  }
}

char* formConfigLdapURL(const char* url) {
  if (url == nullptr) return nullptr;
  const char* slashes = std::strstr(url, "//");
  if (slashes == nullptr) return DupText("");
  const char* hostStart = slashes + 2;
  const char* path = std::strchr(hostStart, '/');
  const std::size_t hostLength = path != nullptr ? static_cast<std::size_t>(path - hostStart) : std::strlen(hostStart);
  if (hostLength == 0) return DupText("");
  const std::string out = std::string(url, static_cast<std::size_t>(hostStart - url) + hostLength) + "/" + DEFAULT_ROOT_DN;
  return DupText(out.c_str());
}

char* stripConfigLdapURL(const char* url) {
  if (url == nullptr) return nullptr;
  const char* slashes = std::strstr(url, "//");
  if (slashes == nullptr) return DupText("");
  const char* path = std::strchr(slashes + 2, '/');
  if (path != nullptr) return DupText(url, static_cast<std::size_t>(path - url) + 1);
  return DupText((std::string(url) + "/").c_str());
}

int IsValidLdapServer(const char* host, int port, const char* baseDN, const char* bindDN, const char* bindPassword) {
  if (host == nullptr) return 0;
  LDAP* ld = ldap_init(host, port);
  if (ld == nullptr) return 0;
  // This option counts in milliseconds, while the bind and the search below take the same limit in
  // seconds.
  int connectMs = kServerCheckSeconds * 1000;
  ldap_set_option(ld, LDAP_OPT_KS_CONNECT_TIMEOUT, &connectMs);
  int rc = ks::ldap::SimpleBindWithTimeout(ld, bindDN, bindPassword, kServerCheckSeconds);
  if (rc == LDAP_SUCCESS) {
    timeval tv{kServerCheckSeconds, 0};
    LDAPMessage* res = nullptr;
    rc = ldap_search_st(ld, baseDN != nullptr ? baseDN : "", LDAP_SCOPE_BASE, OBJECT_CLASS_FILTER, nullptr, 0, &tv,
                        &res);
    // Freed by pointer and not by rc, since a search that fails can still hand back a result.
    if (res != nullptr) ldap_msgfree(res);
  }
  ldap_unbind(ld);
  return rc == LDAP_SUCCESS ? 1 : 0;
}

int IsValidLdapUser(const char* host, int port, const char* baseDN, char** user, const char* password,
                    int replaceUser) {
  if (host == nullptr || user == nullptr || *user == nullptr) return 0;
  const std::string url =
      std::string("ldap://") + host + ":" + std::to_string(port) + "/" + EncodeUrlDN(baseDN != nullptr ? baseDN : "");
  LdapError error;
  Ldap ldap(error, url.c_str(), *user, password);
  if (error.code() != 0 || ldap.userDN() == nullptr) return 0;
  if (replaceUser) {
    char* dn = DupText(ldap.userDN());
    // The new DN is copied first. The old text is freed with ksSetupFree, so with replaceUser set
    // *user must come from this library's allocator.
    ksSetupFree(*user);
    *user = dn;
  }
  return 1;
}

int ParseLdapUrl(const char* url, char** host, int* port, char** baseDN) {
  if (host != nullptr) *host = nullptr;
  if (port != nullptr) *port = 0;
  if (baseDN != nullptr) *baseDN = nullptr;
  if (url == nullptr) return 0;
  const char* slashes = std::strstr(url, "//");
  if (slashes == nullptr) return 0;
  std::string text = url;
  if (std::strchr(slashes + 2, '/') == nullptr) text += '/';
  if (!ldap_is_ldap_url(text.c_str())) return 0;
  LDAPURLDesc* desc = nullptr;
  if (ldap_url_parse(text.c_str(), &desc) != 0 || desc == nullptr) {
    if (desc != nullptr) ldap_free_urldesc(desc);
    return 0;
  }
  if (desc->lud_host == nullptr || *desc->lud_host == '\0') {
    ldap_free_urldesc(desc);
    return 0;
  }
  if (host != nullptr) *host = DupText(desc->lud_host);
  if (port != nullptr) *port = desc->lud_port;
  if (baseDN != nullptr && desc->lud_dn != nullptr && *desc->lud_dn != '\0') *baseDN = DupText(desc->lud_dn);
  ldap_free_urldesc(desc);
  return 1;
}

// Takes the text between the first two separators: "ou=example.com, o=KestraneRoot" gives
// "example.com". With fewer than two, as in "example.com" or "a,b", the whole text is copied.
char* stripAdminDomainDN(const char* dn) {
  if (dn == nullptr) return nullptr;
  const char* first = std::strpbrk(dn, "=,");
  const char* second = first != nullptr ? std::strpbrk(first + 1, "=,") : nullptr;
  if (second == nullptr) return DupText(dn);
  return DupText(first + 1, static_cast<std::size_t>(second - first - 1));
}

int insertPluginLdifEntries(const char* url, const char* baseDN, const char* user, const char* password,
                            const char* ldifPath) {
  Ldap* ldap = nullptr;
  const int code = createLdap(&ldap, url, user, password, nullptr, nullptr);
  if (code != 0) return code;
  const int result = insertLdifEntries(ldap, baseDN, ldifPath, nullptr);
  destroyLdap(ldap);
  return result;
}

char* setupGetInfString(const char* section, const char* key, const char* defaultValue, const char* path) {
  if (section != nullptr && key != nullptr && path != nullptr) {
    NVPair file;
    file.setFormat(1);
    file.read(path);
    if (!file.isEmpty()) {
      bool top = false;
      std::unique_ptr<NVPair> view(SectionFor(file, section, &top));
      const NVPair* where = top ? &file : view.get();
      if (where != nullptr) {
        if (const char* value = where->get(key)) return DupText(value);
      }
    }
  }
  // Reached by a null argument, an empty file, an unknown section or an unknown key alike.
  // setupGetInfInt counts on a null default coming back as null.
  return DupText(defaultValue);
}

int setupGetInfInt(const char* section, const char* key, int defaultValue, const char* path) {
  char* text = setupGetInfString(section, key, nullptr, path);
  if (text == nullptr) return defaultValue;
  // The default covers only a value that is not found: "12abc" gives 12 and "abc" gives 0.
  const int value = static_cast<int>(std::strtol(text, nullptr, 10));
  ksSetupFree(text);
  return value;
}

int setupWriteInfString(const char* section, const char* key, const char* value, const char* path) {
  if (section == nullptr || key == nullptr || value == nullptr || path == nullptr) return 0;
  NVPair file;
  file.setFormat(1);
  file.read(path);
  bool top = false;
  std::unique_ptr<NVPair> view(SectionFor(file, section, &top));
  if (top) {
    file.set(key, value);
  } else if (view != nullptr) {
    view->set(key, value);
  } else if (file.isEmpty()) {
    // An empty file gets the section together with its first key. A file that has content but not
    // the section is refused below and not written.
    file.set(section, key, value);
  } else {
    return 0;
  }
  // The section object came from this file and is released before the file is written; keep this
  // order.
  view.reset();
  return file.write(path) == 0 ? 1 : 0;
}

int setupWriteInfInt(const char* section, const char* key, int value, const char* path) {
  // Enough for the longest 32-bit value, "-2147483648", which takes 11 characters and the
  // terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%d", value);
  return setupWriteInfString(section, key, text, path);
}
