// Reading one entry for display, LDAP URLs followed from a page, and the
// location chooser of the entry-creation forms.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gateway/context.h"
#include "gateway/escape.h"
#include "gateway/pelk.h"
#include "gateway/pelk_display.h"
#include "gateway/pelk_ldap.h"

namespace {

// Owns a search result. Entries from ldap_first_entry and ldap_next_entry point into it, so they
// are valid only while this object lives. ldap_search_s is given the address of the member, so a
// result that arrives with an error code is released too.
struct Message {
  LDAPMessage* m = nullptr;
  ~Message() {
    if (m) ldap_msgfree(m);
  }
};

// Owns a null-terminated string array from ldap_get_values or ldap_explode_dn. A null pointer
// stands for no values or a DN that could not be parsed. Do not copy it: two copies would free the
// same array.
struct Values {
  char** v;
  explicit Values(char** p) : v(p) {}
  ~Values() {
    if (v) ldap_value_free(v);
  }
  size_t Count() const {
    size_t n = 0;
    while (v && v[n]) ++n;
    return n;
  }
};

// Owns a parsed URL. The host, base DN, filter and attribute list used below are borrowed from it,
// so it is declared before whatever uses them.
struct UrlDesc {
  LDAPURLDesc* d = nullptr;
  ~UrlDesc() {
    if (d) ldap_free_urldesc(d);
  }
};

// A session this code opened itself: unbound when done, whichever way.
struct OwnSession {
  // Address of the caller's session pointer. It stays null when the session was passed in, and the
  // destructor then leaves that session open.
  LDAP** cell = nullptr;
  ~OwnSession() {
    // The cell is set before the session is opened, so it may still hold null here. After the
    // unbind the pointer is cleared so that the caller cannot go on with a closed session.
    if (cell && *cell) {
      ldap_unbind(*cell);
      *cell = nullptr;
    }
  }
};

// Output callback for ldap_entry2html. The text comes as a pointer and a length, hence the
// string_view instead of a C string.
int WriteOut(void*, char* p, int len) {
  if (len < 0) return -1;
  ks::gateway::Write(std::string_view(p, static_cast<size_t>(len)));
  return len;
}

std::string Escaped(const char* s) { return ks::gateway::HtmlEscape(s ? s : ""); }

// Null is encoded as an empty string. The encoder's result is allocated, so it is held for free()
// while it is copied, and a null result also becomes an empty string.
std::string UrlEscaped(const char* s) {
  std::unique_ptr<char, decltype(&std::free)> e(pelk_strdup_escaped(s ? s : ""), &std::free);
  return e ? std::string(e.get()) : std::string();
}

// The entry written in the plain form: every attribute, values escaped.
void WriteEntry(LDAP* ld, LDAPMessage* entry) {
  // The body-only option leaves the page's start and end to the caller, so this can run once for a
  // single entry or repeatedly for a list.
  int rc = ldap_entry2html(ld, nullptr, entry, nullptr, nullptr, nullptr, WriteOut, nullptr, "\n", 0,
                           LDAP_DISP_OPT_HTMLBODYONLY, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) {
    // pelk_ldap_error reads the code from the session, so the converter's return code has to be
    // stored there first.
    ldap_set_lderrno(ld, rc, nullptr, nullptr);
    pelk_ldap_error(ld, PELK_EXIT);
  }
}

// Turns a nonzero result of ldap_url_parse into a gateway error number. Results without a case of
// their own share 17.
int UrlParseError(int rc) {
  switch (rc) {
    case 2:
      return 15;
    case 3:
      return 16;
    case 4:
      return 3;
    default:
      return 17;
  }
}

}  // namespace

// Picks a template first, because the template decides which attributes are fetched and how they
// are shown. With no template name the entry is read with its user attributes and written in the
// plain form. A request for the authentication form ends before any directory access.
void pelk_read_entry(LDAP* ld, char* dn, char** ocvals, const char* tmplname, int options) {
  if (options & PELK_DISP_AUTHFORM) {
    pelk_emit_auth_form(dn);
    return;
  }
  // A null DN becomes the empty DN, which in a base search names the server's root entry.
  const char* target = dn ? dn : "";
  // The template: the caller's, the posted "displaytemplate", or the first
  // configured one whose object classes the entry has.
  std::string tmpl = tmplname ? tmplname : "";
  if (tmpl.empty()) {
    std::unique_ptr<char, decltype(&std::free)> posted(pelk_get_cgi_var("displaytemplate", 0), &std::free);
    if (posted) tmpl = posted.get();
  }
  // The object classes matter only for matching a template, so this extra search is skipped when
  // none are configured.
  if (tmpl.empty() && gc && gc->gc_templates) {
    // Declared outside the inner block because ocvals may point into it until pelk_oc2template has
    // run. After this block ocvals must not be used.
    Values read(nullptr);
    Message oc;
    if (!ocvals) {
      char* attrs[] = {const_cast<char*>("objectClass"), nullptr};
      int rc = ldap_search_s(ld, target, LDAP_SCOPE_BASE, "objectClass=*", attrs, 0, &oc.m);
      LDAPMessage* e = rc == LDAP_SUCCESS ? ldap_first_entry(ld, oc.m) : nullptr;
      if (!e) {
        // A search can succeed and still return no entry. The session then holds a success code,
        // so "no such object" is set for the error page to report.
        if (rc == LDAP_SUCCESS) ldap_set_lderrno(ld, LDAP_NO_SUCH_OBJECT, nullptr, nullptr);
        pelk_ldap_error(ld, PELK_EXIT);
        return;
      }
      read.v = ldap_get_values(ld, e, "objectClass");
      ocvals = read.v;
    }
    // No matching template leaves the name empty, which selects the plain form below.
    if (pelktemplate* t = ocvals ? pelk_oc2template(ocvals) : nullptr) tmpl = t->pt_name ? t->pt_name : "";
  }
  pelktmplinfo* ti = nullptr;
  if (!tmpl.empty()) {
    ti = pelk_display_init(PELK_KIND_DISPLAY, tmpl.c_str(), options);
  } else {
    // The page title is the friendly form of the DN, or the DN itself when the conversion fails.
    std::unique_ptr<char, decltype(&std::free)> ufn(ldap_dn2ufn(target), &std::free);
    pelk_html_begin(ufn ? ufn.get() : target, 1);
    pelk_printf("<FONT SIZE=\"+1\">\n%s\n</FONT>\n", pelk_msg(262));
  }
  Message res;
  // A template limits the search to its own attributes; a null list asks for the user attributes.
  int rc = ldap_search_s(ld, target, LDAP_SCOPE_BASE, "objectClass=*", ti ? ti->pt_attrs : nullptr, 0, &res.m);
  LDAPMessage* entry = rc == LDAP_SUCCESS ? ldap_first_entry(ld, res.m) : nullptr;
  if (!entry) {
    if (rc == LDAP_SUCCESS) ldap_set_lderrno(ld, LDAP_NO_SUCH_OBJECT, nullptr, nullptr);
    pelk_ldap_error(ld, PELK_EXIT);
    return;
  }
  if (ti) {
    pelk_display_entry(ti, ld, entry, target);
    pelk_display_done(ti);
    return;
  }
  WriteEntry(ld, entry);
  pelk_html_end();
}

// Parses the URL, opens a session if none was passed in, then shows one entry or a list. On return
// the result is freed first, then a session opened here is unbound, and the URL description goes
// last.
void pelk_ldapurl_search(LDAP* ld, const char* url, int options) {
  UrlDesc lud;
  int prc = ldap_url_parse(url, &lud.d);
  if (prc != 0) {
    pelk_error(UrlParseError(prc), url, PELK_EXIT, 0);
    return;
  }
  OwnSession own;
  if (!ld) {
    // The configured directory is swapped for the URL's for the session's
    // opening. Only the configured directory gets this request's
    // credentials: a server a link names is bound anonymously.
    char* host = gc->gc_ldapserver;
    int port = gc->gc_ldapport;
    bool elsewhere = false;
    if (lud.d->lud_host) {
      int uport = lud.d->lud_port
                      ? lud.d->lud_port
                      : ((lud.d->lud_options & LDAP_URL_OPT_SECURE) ? LDAPS_PORT : LDAP_PORT);
      elsewhere = !host || strcasecmp(host, lud.d->lud_host) != 0 || port != uport;
      gc->gc_ldapserver = lud.d->lud_host;
      gc->gc_ldapport = uport;
    } else if (lud.d->lud_port) {
      elsewhere = port != lud.d->lud_port;
      gc->gc_ldapport = lud.d->lud_port;
    }
    // Runs at the end of this block, before the URL description is freed. Otherwise gc_ldapserver
    // would keep pointing at the URL's host string.
    struct Restore {
      char* host;
      int port;
      ~Restore() {
        gc->gc_ldapserver = host;
        gc->gc_ldapport = port;
      }
    } restore{host, port};
    own.cell = &ld;
    pelk_init_ldap(&ld, nullptr, elsewhere ? 1 : 0);
  }
  const char* base = lud.d->lud_dn ? lud.d->lud_dn : "";
  // Base scope with the match-everything filter can only mean one entry, so it gets the entry page
  // with its templates. The comparison is exact: a different filter goes to the list page, even
  // with base scope.
  if (lud.d->lud_scope == LDAP_SCOPE_BASE && std::strcmp(lud.d->lud_filter, "(objectClass=*)") == 0) {
    pelk_read_entry(ld, const_cast<char*>(base), nullptr, nullptr, options);
    return;
  }
  Message res;
  int rc = ldap_search_s(ld, base, lud.d->lud_scope, lud.d->lud_filter, lud.d->lud_attrs, 0, &res.m);
  // These three codes can come with some entries, so the page is still written, with a warning
  // above them.
  if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED && rc != LDAP_TIMELIMIT_EXCEEDED &&
      rc != LDAP_PARTIAL_RESULTS) {
    pelk_ldap_error(ld, PELK_EXIT);
    return;
  }
  // The list page in its plain form: the URL, then every entry.
  pelk_html_begin(url, 1);
  if (rc != LDAP_SUCCESS) {
    std::unique_ptr<char, decltype(&std::free)> warn(pelk_ldaperr2string(rc), &std::free);
    pelk_printf("<P>%s\n", Escaped(warn.get()).c_str());
  }
  for (LDAPMessage* e = ldap_first_entry(ld, res.m); e; e = ldap_next_entry(ld, e)) WriteEntry(ld, e);
  pelk_html_end();
}

// With hidden set, only the VALUE attribute is written, finishing an INPUT tag the caller has
// begun. Otherwise the text shown is the label if given, the root name for an empty DN, or the
// DN's values without those it shares with the base.
void pelk_emit_location_option(const char* dn, const char* label, char** basecomps, int hidden,
                               const char* rootname) {
  std::string out;
  if (!hidden) out = "<OPTION";
  out += " VALUE=\"" + UrlEscaped(dn) + "\">";
  if (!hidden) {
    if (label) {
      out += Escaped(label);
    } else if (!dn || !*dn) {
      out += rootname ? rootname : pelk_msg(266);
    } else {
      // The second argument drops the attribute types, so "ou=People,o=x" gives "People" and "x".
      Values comps(ldap_explode_dn(dn, 1));
      if (!comps.v) {
        out += Escaped(dn);
      } else {
        size_t n = comps.Count();
        size_t nb = 0;
        while (basecomps && basecomps[nb]) ++nb;
        size_t keep = n;
        // Shared components are dropped from the right. With the base "TopologyManagement,
        // KestraneRoot", the four parts "admin, Administrators, TopologyManagement, KestraneRoot"
        // shrink to "admin, Administrators". The base itself is not longer than the base, so it
        // keeps its full name. Because n exceeds nb, at least one part remains.
        if (n > nb) {
          while (nb > 0 && strcasecmp(comps.v[keep - 1], basecomps[nb - 1]) == 0) {
            --keep;
            --nb;
          }
        }
        for (size_t i = 0; i < keep; ++i) {
          if (i) out += ", ";
          out += Escaped(comps.v[i]);
        }
      }
    }
  }
  out += "\n";
  ks::gateway::Write(out);
}

namespace {

int DnCaseCmp(const char* a, const char* b) { return strcasecmp(a, b); }

}  // namespace

// The choices come from the configured locations or, without those, from a search with the
// location URL. More than one choice gives a SELECT list; a single one becomes a hidden field, and
// then prefix and suffix are not written.
void pelk_emit_location_popup(LDAP** ld, int argc, char** argv, int errflags) {
  const char* name = get_arg_by_name("name", argc, argv);
  const char* prefix = get_arg_by_name("prefix", argc, argv);
  const char* suffix = get_arg_by_name("suffix", argc, argv);
  const char* rootname = get_arg_by_name("rootname", argc, argv);
  if (!name) name = "base";
  if (!prefix) prefix = "";
  if (!suffix) suffix = "";

  // The label is borrowed from the configuration. Null means the text is built from the DN.
  struct Choice {
    std::string dn;
    const char* label;
  };
  std::vector<Choice> choices;
  size_t count = 0;
  std::string base;
  UrlDesc lud;
  Message res;
  OwnSession own;
  if (gc->gc_loccount > 0 && gc->gc_locations) {
    base = gc->gc_ldapsearchbase ? gc->gc_ldapsearchbase : "";
    for (int i = 0; i < gc->gc_loccount; ++i) {
      const pelklocation& l = gc->gc_locations[i];
      choices.push_back({l.pl_dn ? l.pl_dn : "", l.pl_label});
    }
    count = choices.size();
  } else {
    if (!gc->gc_locationurl || ldap_url_parse(gc->gc_locationurl, &lud.d) != 0) {
      pelk_error(6, pelk_msg(284), errflags, 0);
      return;
    }
    // Only a session opened here is registered for unbinding; one passed in by the caller stays
    // open.
    if (!*ld) {
      own.cell = ld;
      pelk_init_ldap(ld, nullptr, 0);
    }
    base = lud.d->lud_dn ? lud.d->lud_dn : (gc->gc_ldapsearchbase ? gc->gc_ldapsearchbase : "");
    // Attribute values are not requested, since only the DNs are used.
    int rc = ldap_search_s(*ld, base.c_str(), lud.d->lud_scope, lud.d->lud_filter, lud.d->lud_attrs, 1, &res.m);
    if (rc != LDAP_SUCCESS || !res.m) {
      pelk_ldap_error(*ld, errflags);
      return;
    }
    // A null attribute sorts by DN. Sorting can put another entry at the head, so the address of
    // the result is passed.
    ldap_sort_entries(*ld, &res.m, nullptr, DnCaseCmp);
    choices.push_back({base, nullptr});
    bool base_listed = false;
    size_t entries = 0;
    for (LDAPMessage* e = ldap_first_entry(*ld, res.m); e; e = ldap_next_entry(*ld, e)) {
      std::unique_ptr<char, decltype(&std::free)> dn(ldap_get_dn(*ld, e), &std::free);
      if (!dn) {
        pelk_ldap_error(*ld, errflags);
        return;
      }
      ++entries;
      if (pelk_dn_cmp(dn.get(), base.c_str())) {
        base_listed = true;
        continue;
      }
      choices.push_back({dn.get(), nullptr});
    }
    // The base is offered even if the search did not find it. Three entries including the base
    // count as 3; one entry besides an unlisted base counts as 2; an empty result counts as 1 and
    // gives the hidden field.
    count = entries + ((base.empty() || !base_listed) ? 1 : 0);
  }

  // An empty base leaves this null, so nothing is cut from the names.
  Values basecomps(base.empty() ? nullptr : ldap_explode_dn(base.c_str(), 1));
  bool select = count > 1;
  if (select) {
    pelk_printf("%s\n<SELECT NAME=\"%s\">\n", prefix, name);
  } else {
    pelk_printf("<INPUT TYPE=\"hidden\" NAME=\"%s\" ", name);
  }
  for (const Choice& c : choices) {
    pelk_emit_location_option(c.dn.c_str(), c.label, basecomps.v, select ? 0 : 1, rootname);
    if (!select) break;  // a hidden field carries one value
  }
  if (select) pelk_printf("</SELECT>\n%s\n", suffix);
}
