// The editor program: query string, identity, connection, and the add or
// edit form of one entry.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gateway/context.h"
#include "gateway/escape.h"
#include "gateway/pelk.h"
#include "gateway/pelk_edit.h"
#include "ldap/libraries/libssldap/ldapssl.h"
#include "lib/libadmsslutil/ssl_init.h"
#include "platform/adminutil/admldap.h"
#include "platform/adminutil/identity.h"
#include "platform/adminutil/pset.h"

namespace {

char* Dup(const std::string& s) { return pelk_ch_strdup(s.c_str()); }

// Gateway error 53: the administrator's identity is not known.
constexpr int kNoIdentity = 53;
constexpr int kNoAdmInfo = 51;
constexpr int kNoDirectoryUrl = 52;
constexpr int kBadUrl = 18;
constexpr int kNoTemplate = 4;  // also: no name for the new entry

// The process's state: kept here, so it stays reachable whichever way the
// program ends.
struct EditState {
  pelkeditquery query{};
  char* admin_dn = nullptr;   // bound as (the credential pipe's)
  char* admin_pw = nullptr;   // its password (wiped at the end)
  char* shown_dn = nullptr;   // the entry the page is about
  char* url = nullptr;
  LDAP* ld = nullptr;
  AdmldapInfo* info = nullptr;  // the administration connection information
  bool admin_ssl = false;       // ADMSSL_Init opened the installation's databases
  bool client_ssl = false;      // the gateway's client SSL start-up did
};
EditState g_state;

std::string Decoded(const char* text) {
  std::string s = text;
  pelk_form_unescape(s.data());
  return s.c_str();
}

void SetOnce(char** cell, const std::string& value) {
  std::free(*cell);
  *cell = Dup(value);
}

void ButtonBar(int close_msg, const char* topic) {
  pelk_output("<FORM>\n<CENTER><TABLE border=2 width=\"100%\"><TR>\n");
  pelk_output("<TD WIDTH=\"50%\" ALIGN=\"center\">\n");
  pelk_printf("<INPUT TYPE=\"button\" VALUE=\"%s\" onClick=\"parent.close()\">",
              ks::gateway::HtmlEscape(pelk_msg(close_msg)).c_str());
  pelk_output("<TD WIDTH=\"50%\" ALIGN=\"center\">\n");
  pelk_emit_helpbutton(topic);
  pelk_output("\n</TABLE></CENTER></FORM>\n");
}

// The page for an add request whose entry exists already.
void EntryExistsPage(const char* dn) {
  pelk_html_begin(pelk_msg(88), 1);
  pelk_output(pelk_msg(89));
  std::unique_ptr<char, decltype(&std::free)> prefix(pelk_build_urlprefix(pelk_getvp(PELK_PROG_DOSEARCH)), &std::free);
  std::string text = dn;
  if (char** vals = pelk_rdn_values(dn)) {
    if (vals[0]) {
      const char* eq = std::strchr(vals[0], '=');
      text = eq ? eq + 1 : vals[0];
    }
    ldap_value_free(vals);
  }
  pelk_html_href(prefix.get(), dn, text.c_str(), nullptr, pelk_msg(90));
  pelk_output(pelk_msg(91));
  ButtonBar(186, "ENTRYEXISTS");
  pelk_html_end();
}

// The page for an add request whose parent entry does not exist.
void NoParentPage(const char* dn) {
  pelk_html_begin(pelk_msg(92), 1);
  std::string escaped = ks::gateway::HtmlEscape(dn);
  std::unique_ptr<char, decltype(&std::free)> line(pelk_msgfmt(93, escaped.c_str()), &std::free);
  pelk_output(line.get());
  pelk_output("\n");
  std::unique_ptr<char, decltype(&std::free)> parent(pelk_dn_parent(dn), &std::free);
  if (parent && *parent) {
    std::string ep = ks::gateway::HtmlEscape(parent.get());
    std::unique_ptr<char, decltype(&std::free)> why(pelk_msgfmt(95, ep.c_str()), &std::free);
    pelk_output(why.get());
  } else {
    pelk_output(pelk_msg(94));
  }
  pelk_output("\n");
  ButtonBar(187, "ADD_NOPARENT");
  pelk_html_end();
}

int WriteOut(void*, char* p, int len) {
  if (len <= 0) return len == 0 ? 0 : -1;
  ks::gateway::Write(std::string_view(p, static_cast<size_t>(len)));
  return len;
}

// The session to the directory URL; errors end the program. A secure URL
// goes through the administration programs' SSL start-up over the
// installation's certificate database (adm.conf's certDBFile) and gets a
// session whose every connection runs over SSL, the directory's certificate
// checked against that database and the host name of the URL; a failure
// is an error page, never a session in the clear.
void EndSsl();

LDAP* Connect(const char* url, const std::string& configdir) {
  char* host = nullptr;
  int port = 0, secure = 0;
  if (pelk_edit_parse_url(url, &host, &port, &secure) != 0) pelk_error(kBadUrl, url, PELK_EXIT, 0);
  LDAP* ld = nullptr;
  if (secure) {
    // ADMSSL_Init opens nothing when neither adm.conf's directory nor the
    // user directory is a secure one; the certificate database of the
    // configuration (CertDBFile) is used then.
    if (ADMSSL_Init(g_state.info, configdir.c_str()) != 0) {
      pelk_error(PELK_ERR_SSLINIT, ks::gateway::SecurityErrorText(pelk_msg(276)).c_str(), PELK_EXIT, 0);
    }
    g_state.admin_ssl = ks::adminutil::GetSecureLdapOpener() != nullptr;
    if (!g_state.admin_ssl) {
      ks::gateway::StartClientSsl();
      g_state.client_ssl = true;
    }
    std::atexit(EndSsl);
    ld = ldapssl_init(host, port, 1);
  } else {
    ld = ldap_init(host, port);
  }
  std::free(host);
  if (!ld) pelk_ldap_error(nullptr, PELK_EXIT);
  return ld;
}

// Whether dn is the base DN of the directory URL or of the configuration:
// a base entry has no parent to match, so it may be added as it is.
bool IsBaseDn(const char* dn, const char* url) {
  if (gc && gc->gc_ldapsearchbase && *gc->gc_ldapsearchbase && pelk_dn_cmp(dn, gc->gc_ldapsearchbase)) return true;
  const char* slash = url ? std::strchr(std::strstr(url, "://") ? std::strstr(url, "://") + 3 : url, '/') : nullptr;
  if (!slash) return false;
  std::string base = slash + 1;
  base = base.substr(0, base.find('?'));
  pelk_form_unescape(base.data());
  base = base.c_str();
  return !base.empty() && pelk_dn_cmp(dn, base.c_str());
}

// The end of the SSL start-up: registered with atexit once it ran, so that
// it runs before the start-up's own static state goes. A session still
// open (an error page ended the program) goes first: its connections hold
// certificates of the databases closed here.
void EndSsl() {
  if (g_state.ld) {
    ldap_unbind(g_state.ld);
    g_state.ld = nullptr;
  }
  if (g_state.admin_ssl) ks::admsslutil::ShutdownSsl();
  if (g_state.client_ssl) ks::ssldap::ResetClientInit();
  g_state.admin_ssl = g_state.client_ssl = false;
}

void Finish() {
  if (g_state.admin_pw) {
    explicit_bzero(g_state.admin_pw, std::strlen(g_state.admin_pw));
  }

  if (g_state.info) {
    destroyAdmldap(g_state.info);
    g_state.info = nullptr;
  }
}

}  // namespace

void pelk_edit_parse_query(const char* query, const char* path_info, pelkeditquery* q) {
  *q = pelkeditquery{};
  q->pq_options = PELK_DISP_EDITING;
  std::string qs = query ? query : "";
  size_t amp = qs.find('&');
  std::string first = qs.substr(0, amp);
  if (!first.empty()) q->pq_template = Dup(first);
  // The pieces from the last to the second, so that the leftmost of a
  // repeated key is the one that stays.
  std::vector<std::string> pieces;
  while (amp != std::string::npos) {
    size_t next = qs.find('&', amp + 1);
    pieces.push_back(qs.substr(amp + 1, next == std::string::npos ? std::string::npos : next - amp - 1));
    amp = next;
  }
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    const std::string& p = *it;
    auto key = [&](const char* k) { return strncasecmp(p.c_str(), k, std::strlen(k)) == 0; };
    if (strcasecmp(p.c_str(), "add") == 0) {
      q->pq_options |= PELK_DISP_ADDING;
    } else if (key("dn=")) {
      SetOnce(&q->pq_dn, Decoded(p.c_str() + 3));
    } else if (key("info=")) {
      SetOnce(&q->pq_info, Decoded(p.c_str() + 5));
    } else if (key("dnattr=")) {
      SetOnce(&q->pq_dnattr, Decoded(p.c_str() + 7));
    } else if (key("dndesc=")) {
      SetOnce(&q->pq_dndesc, Decoded(p.c_str() + 7));
    } else if (key("reauth")) {
      q->pq_reauth = 1;
    } else if (key("lang=")) {
      SetOnce(&q->pq_lang, p.substr(5));
    }
  }
  if (!q->pq_dn && path_info && *path_info) {
    q->pq_dn = Dup(path_info[0] == '/' ? path_info + 1 : path_info);
  }
}

void pelk_edit_free_query(pelkeditquery* q) {
  for (char* p : {q->pq_template, q->pq_dn, q->pq_lang, q->pq_info, q->pq_dnattr, q->pq_dndesc}) std::free(p);
  *q = pelkeditquery{};
}

int pelk_edit_parse_url(const char* url, char** host, int* port, int* secure) {
  *host = nullptr;
  *port = 0;
  *secure = 0;
  if (!url) return -1;
  const char* p = std::strstr(url, "ldap://");
  if (p) {
    p += 7;
  } else if ((p = std::strstr(url, "ldaps://"))) {
    p += 8;
    *secure = 1;
  } else {
    return -1;
  }
  const char* colon = std::strchr(p, ':');
  if (!colon) return -1;
  const char* slash = std::strchr(colon + 1, '/');
  if (!slash) return -1;
  std::string digits(colon + 1, slash);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  int n = std::atoi(digits.c_str());
  if (n < 1 || n > 65535) return -1;
  *host = Dup(std::string(p, colon));
  *port = n;
  return 0;
}

int ldap_rebind_proc(LDAP* ld, char** dnp, char** passwdp, int* authmethodp, int freeit, void* arg) {
  return pelk_rebind_proc(ld, dnp, passwdp, authmethodp, freeit, arg);
}

int pelk_edit_main(int argc, char** argv) {
  EditState& s = g_state;
  pelk_init(argc, argv, PELK_METHOD_GET);
  pelk_edit_parse_query(std::getenv("QUERY_STRING"), std::getenv("PATH_INFO"), &s.query);
  pelkeditquery& q = s.query;
  if (q.pq_info) pelk_last_op_info = q.pq_info;
  if (q.pq_dnattr) pelk_dnattr = q.pq_dnattr;
  if (q.pq_dndesc) pelk_dndesc = q.pq_dndesc;
  if (q.pq_reauth) {
    pelk_add_header("Status: 401 Unauthorized");
    pelk_add_header("WWW-authenticate: basic realm=\"Kestrane Administration\"");
  }
  if (q.pq_lang && gc) {
    gc->gc_currentlang = gc->gc_international ? pelk_tag2lang(gc->gc_languages, q.pq_lang) : gc->gc_languages;
  }

  const char* root = std::getenv("HALCYTE_ROOT");
  if (!root || !*root) {
    // Outside the administration server there is neither an identity nor a
    // directory URL.
    pelk_send_header();
    pelk_error(kNoDirectoryUrl, nullptr, PELK_EXIT, 0);
  }
  // Without a directory URL there is no directory to show; that is said
  // before anything about the identity. Inside the administration server
  // this is a login without a directory identity (the local superuser's),
  // not a broken configuration: the page says the editor needs a directory
  // login and answers 403.
  const char* url = std::getenv("AuthenticationLdapURL");
  if (!url || !*url) {
    pelk_add_header("Status: 403 Forbidden");
    pelk_send_header();
    pelk_error(kNoDirectoryUrl, pelk_msg(291), PELK_EXIT, 0);
  }
  s.url = Dup(url);
  int error = 0;
  char* dn = nullptr;
  if (ADM_GetUserDNString(&error, &dn) != 0 || !dn || !*dn) {
    pelk_send_header();
    pelk_error(kNoIdentity, nullptr, PELK_EXIT, 0);
  }
  s.admin_dn = Dup(dn);
  char* pw = nullptr;
  // Without a password the administrator cannot be bound as; an empty
  // password would make some servers bind anonymously instead.
  if (ADM_GetCurrentPassword(&error, &pw) != 0 || !pw || !*pw) {
    pelk_send_header();
    pelk_error(kNoIdentity, nullptr, PELK_EXIT, 0);
  }
  s.admin_pw = Dup(pw);
  std::atexit(Finish);
  std::string configdir = std::string(root) + "/vevad-izav/config";
  s.info = admldapBuildInfo(configdir.c_str(), &error);
  if (!s.info) {
    pelk_send_header();
    pelk_error(kNoAdmInfo, nullptr, PELK_EXIT, 0);
  }
  pelk_send_header();

  s.ld = Connect(s.url, configdir);
  pelk_init_ldap_woSSL(&s.ld, nullptr);
  int rc = ldap_simple_bind_s(s.ld, s.admin_dn, s.admin_pw);
  if (rc != LDAP_SUCCESS) pelk_ldap_error(s.ld, PELK_EXIT);
  pelk_set_bind_credentials(s.ld, s.admin_dn, s.admin_pw);
  ldap_set_rebind_proc(s.ld, ldap_rebind_proc, nullptr);

  if (q.pq_options & PELK_DISP_ADDING) {
    // A new entry needs its name: an empty one would ask about the root
    // entry and offer to add "nothing".
    if (!q.pq_dn || !*q.pq_dn) pelk_error(kNoTemplate, pelk_msg(290), PELK_EXIT, 0);
    const char* target = q.pq_dn;
    char* matched = nullptr;
    if (pelk_ldap_entry_exists(s.ld, target, &matched, PELK_EXIT)) {
      EntryExistsPage(target);
    } else if (!(pelk_is_dnparent(matched, target) || IsBaseDn(target, s.url))) {
      std::free(matched);
      NoParentPage(target);
    } else {
      std::free(matched);
      if (!q.pq_template) pelk_error(kNoTemplate, pelk_msg(188), PELK_EXIT, 0);
      pelktmplinfo* t = pelk_display_init(PELK_KIND_DISPLAY, q.pq_template, q.pq_options);
      pelk_display_entry(t, s.ld, nullptr, target);
      pelk_display_done(t);
    }
  } else {
    // The page is about the requested entry, else the administrator's own;
    // the session stays bound as the administrator either way.
    s.shown_dn = Dup(q.pq_dn && *q.pq_dn ? q.pq_dn : s.admin_dn);
    LDAPMessage* res = nullptr;
    if (q.pq_template) {
      pelktmplinfo* t = pelk_display_init(PELK_KIND_DISPLAY, q.pq_template, PELK_DISP_EDITING);
      rc = ldap_search_s(s.ld, s.shown_dn, LDAP_SCOPE_BASE, "objectClass=*", t->pt_attrs, 0, &res);
      if (rc != LDAP_SUCCESS) {
        if (res) ldap_msgfree(res);
        pelk_ldap_error(s.ld, PELK_EXIT);
      }
      if (!ldap_first_entry(s.ld, res)) {
        ldap_msgfree(res);
        pelk_ldap_error(s.ld, PELK_EXIT);
      }
      pelk_display_entry(t, s.ld, res, s.shown_dn);
      pelk_display_done(t);
      ldap_msgfree(res);
    } else {
      rc = ldap_search_s(s.ld, s.shown_dn, LDAP_SCOPE_BASE, "objectClass=*", nullptr, 0, &res);
      LDAPMessage* e = rc == LDAP_SUCCESS ? ldap_first_entry(s.ld, res) : nullptr;
      if (!e) {
        if (res) ldap_msgfree(res);
        pelk_ldap_error(s.ld, PELK_EXIT);
      }
      rc = ldap_entry2html(s.ld, nullptr, e, nullptr, nullptr, nullptr, WriteOut, nullptr, "\n", 0,
                           LDAP_DISP_OPT_HTMLBODYONLY, nullptr, nullptr);
      if (rc != LDAP_SUCCESS) {
        ldap_msgfree(res);
        ldap_set_lderrno(s.ld, rc, nullptr, nullptr);
        pelk_ldap_error(s.ld, PELK_EXIT);
      }
      pelk_html_end();
      ldap_msgfree(res);
    }
  }
  ldap_unbind(s.ld);
  s.ld = nullptr;
  return 0;
}
