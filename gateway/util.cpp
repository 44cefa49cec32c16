// Gateway utilities: program URLs, the help button, template and language
// lists.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/context.h"
#include "gateway/escape.h"
#include "gateway/pelk.h"
#include "platform/servercore/admgw.h"

using ks::gateway::Ctx;
using ks::gateway::HtmlEscape;
using ks::gateway::Write;

namespace {

// The index is the program number that pelk_getvp takes, so the order must stay fixed. Slots 0 and
// 8 are empty, and the length must match the 12 used there.
const char* const kPrograms[12] = {"",       "dosearch",     "browse", "search", "csearch", "auth",
                                   "edit.cgi", "domodify.cgi", "",       "dnedit", "rename",  "avaedit"};

}  // namespace

const char* pelk_getvp(int n) {
  auto& urls = Ctx().program_urls;
  if (urls.empty()) {
    const char* server = std::getenv("SERVER_URL");
    std::string path;
    if (gc && gc->gc_admserv) path = gc->gc_userserv ? "bin/user/admin/bin/" : "bin/admin/admin/bin/";
    std::string prefix = gc && gc->gc_urlpfxmain ? gc->gc_urlpfxmain : "";
    urls.assign(12, std::string());
    for (int i = 1; i < 12; ++i) {
      if (i == 8) continue;
      urls[static_cast<size_t>(i)] = std::string(server ? server : "") + "/" + path + prefix + kPrograms[i];
    }
  }
  // Checked before indexing. These numbers give "" rather than null, so callers can append to the
  // result directly.
  if (n < 1 || n > 11 || n == 8) return "";
  return urls[static_cast<size_t>(n)].c_str();
}

// Writes nothing for a null or empty topic. In administration mode the button runs the script made
// for the topic; otherwise it opens a window on a URL that carries the topic as its query.
void pelk_emit_helpbutton(const char* topic) {
  if (!topic || !*topic) return;
  if (gc && gc->gc_admserv) {
    char* script = helpJavaScriptForTopic(topic);
    if (!script) return;
    // The script sits in a double-quoted attribute, so it is HTML-escaped as a whole. The browser
    // undoes that before running it.
    Write("<INPUT TYPE=\"button\" VALUE=\"" + HtmlEscape(pelk_msg(181)) + "\" onClick=\"" + HtmlEscape(script) +
          "\">");
    std::free(script);
    return;
  }
  // pelk_getvp(8) is "", so the URL is only "?" and the topic. The topic is escaped for the URL
  // first, then for the script string, then for the attribute, the reverse of the order in which
  // the browser decodes them.
  std::string url = std::string(pelk_getvp(8)) + "?" + ks::gateway::UrlEscape(topic);
  Write("<INPUT TYPE=\"button\" VALUE=\"" + HtmlEscape(pelk_msg(182)) + "\" onClick=\"var hwin=window.open('" +
        HtmlEscape(ks::gateway::JsEscape(url)) +
        "', 'infowin_pelk', 'resizable=1,width=400,height=500')\">\n");
}

// Appends at the end of the list. That order matters, because pelk_oc2template returns the first
// template that fits.
void pelk_addtemplate(pelktemplate** list, const char* name, int count, char** classes) {
  if (!list) return;
  auto& c = Ctx();
  auto* t = c.Make<pelktemplate>();
  t->pt_name = c.Keep(name ? name : "");
  // With a count of 0 the classes array is never read and may be null. Such a template fits any
  // entry.
  if (count < 0) count = 0;
  // The extra slot holds the null that pelk_oc2template stops at.
  t->pt_objclasses = c.Make<char*>(static_cast<size_t>(count) + 1);
  for (int i = 0; i < count; ++i) t->pt_objclasses[i] = c.Keep(classes[i] ? classes[i] : "");
  t->pt_objclasses[count] = nullptr;
  t->pt_next = nullptr;
  // p points at the link to fill, first the list head and then each pt_next, so an empty list
  // needs no special case.
  pelktemplate** p = list;
  while (*p) p = &(*p)->pt_next;
  *p = t;
}

// Compares without regard to case and returns the record in the list itself, not a copy. Records
// without a tag are passed over.
pelklanguage* pelk_tag2lang(pelklanguage* list, const char* tag) {
  if (!tag) return nullptr;
  for (pelklanguage* l = list; l; l = l->pl_next) {
    if (l->pl_tag && strcasecmp(l->pl_tag, tag) == 0) return l;
  }
  return nullptr;
}

void pelk_setup_default_laguage_popup() {
  if (!gc) return;
  // The old records stay in the context's storage until the process ends;
  // only the list forgets them.
  auto& c = Ctx();
  auto* d = c.Make<pelklanguage>();
  d->pl_tag = c.Keep("en");
  d->pl_name = c.Keep("Default");
  d->pl_type = 1;
  d->pl_listed = 1;
  d->pl_next = nullptr;
  // The current language may point into the list being replaced, so it is cleared together with
  // it.
  gc->gc_languages = d;
  gc->gc_currentlang = nullptr;
}

namespace {

// The result is a new heap string that the caller must free.
char* NewText(const std::string& s) { return pelk_ch_strdup(s.c_str()); }

// Layers of escaping for a button written into a single-quoted script
// string: attribute text, then the script string around the whole.
std::string Outer(const std::string& html) { return ks::gateway::JsEscape(html); }

// Returns def when the argument is absent. An argument given with an empty value stays empty.
std::string ArgValue(int argc, char** argv, const char* name, const char* def) {
  const char* v = get_arg_by_name(name, argc, argv);
  return v ? v : def;
}

// Refuses a tag followed by further options: "cn;lang-fr;x" would give "fr;x".
bool LangTagAllowed(std::string_view tag) { return !tag.empty() && tag.find(';') == std::string_view::npos; }

// The tag an entry asks for: its preferredlanguage, or the subtype of its
// first "lang-" attribute type other than "en", or "en".
std::string EntryLanguage(LDAP* ld, LDAPMessage* entry) {
  if (char** v = ldap_get_values(ld, entry, "preferredlanguage")) {
    // The value is copied before the array that holds it is freed. An empty value falls through to
    // the attribute scan.
    std::string tag = v[0] ? v[0] : "";
    ldap_value_free(v);
    if (!tag.empty()) return tag;
  }
  std::string found;
  BerElement* ber = nullptr;
  // The scan runs to the end even after a tag is found, because each returned name must be freed.
  for (char* a = ldap_first_attribute(ld, entry, &ber); a; a = ldap_next_attribute(ld, entry, ber)) {
    if (found.empty()) {
      std::string_view type = a;
      size_t at = type.find("lang-");
      if (at != std::string_view::npos) {
        // Skips the five characters of "lang-": in "cn;lang-fr" the match is at 3 and the tag
        // starts at 8, giving "fr".
        std::string_view tag = type.substr(at + 5);
        if (LangTagAllowed(tag) && strcasecmp(std::string(tag).c_str(), "en") != 0) found = tag;
      }
    }
    ldap_memfree(a);
  }
  // The 0 keeps the underlying buffer, which belongs to the entry.
  if (ber) ldap_ber_free(ber, 0);
  return found.empty() ? "en" : found;
}

}  // namespace

// Like pelk_emit_helpbutton, but the finished HTML is escaped once more so that it can stand
// inside a script string. In administration mode the button only shows a fixed message, and the
// topic is not used.
void pelk_emit_helpbutton_qe(const char* topic) {
  if (!topic || !*topic) return;
  std::string html;
  if (gc && gc->gc_admserv) {
    html = "<INPUT TYPE=\"button\" VALUE=\"" + HtmlEscape(pelk_msg(183)) + "\" onClick=\"alert('" +
           HtmlEscape(ks::gateway::JsEscape(pelk_msg(184))) + "');\">";
  } else {
    std::string url = std::string(pelk_getvp(8)) + "?" + ks::gateway::UrlEscape(topic);
    html = "<INPUT TYPE=\"button\" VALUE=\"" + HtmlEscape(pelk_msg(185)) + "\" onClick=\"var hwin=window.open('" +
           HtmlEscape(ks::gateway::JsEscape(url)) + "', 'infowin_pelk', 'resizable=1,width=400,height=500')\">";
  }
  Write(Outer(html));
}

void pelk_emit_homebutton() {
  Write("<INPUT TYPE=\"button\" VALUE=\"" + HtmlEscape(pelk_msg(179)) + "\" onClick=\"top.location.href='/dshtml/'\">");
}

void pelk_emit_homebutton_qe() {
  Write(Outer("<INPUT TYPE=\"button\" VALUE=\"" + HtmlEscape(pelk_msg(180)) +
              "\" onClick=\"top.location.href='/dshtml/'\">"));
}

char* pelk_build_urlprefix(const char* url) {
  std::string s = std::string(url ? url : "") + "/" + (gc && gc->gc_ldapserver ? gc->gc_ldapserver : "");
  if (gc && gc->gc_ldapport != 0 && gc->gc_ldapport != 389) s += ":" + std::to_string(gc->gc_ldapport);
  return NewText(s);
}

// The selected language is the current one, else the one the entry asks for, else the default tag.
// Choosing by entry also sets gc_currentlang, which later calls and the LanguageType condition
// then see.
void pelk_emit_language_popup(LDAP* ld, LDAPMessage* entry, int argc, char** argv) {
  std::string name = ArgValue(argc, argv, "name", "base");
  // Without a list the form still gets the field, with an empty value.
  if (!gc || !gc->gc_languages) {
    Write("<INPUT TYPE=\"hidden\" NAME=\"" + HtmlEscape(name) + "\" VALUE=\"\">");
    return;
  }
  std::string selected;
  if (gc->gc_currentlang) {
    selected = gc->gc_currentlang->pl_tag ? gc->gc_currentlang->pl_tag : "";
  } else if (entry) {
    selected = EntryLanguage(ld, entry);
    // Becomes null when the entry's language is not in the list, and then no option is marked.
    gc->gc_currentlang = pelk_tag2lang(gc->gc_languages, selected.c_str());
  } else {
    selected = gc->gc_defaultlangtag ? gc->gc_defaultlangtag : "";
  }
  // The name is escaped, but prefix, onchange and suffix are written as they stand, so they must
  // already be valid HTML.
  std::string out = ArgValue(argc, argv, "prefix", "") + "\n<SELECT NAME=\"" + HtmlEscape(name) + "\" ONCHANGE=\"" +
                    ArgValue(argc, argv, "onchange", "") + "\">\n";
  bool chosen = false;
  for (const pelklanguage* l = gc->gc_languages; l; l = l->pl_next) {
    const char* tag = l->pl_tag ? l->pl_tag : "";
    out += "<OPTION ";
    // Only the first matching option is marked, even if a tag occurs twice.
    if (!chosen && strcasecmp(tag, selected.c_str()) == 0) {
      out += "SELECTED ";
      chosen = true;
    }
    out += "VALUE=\"" + HtmlEscape(tag) + "\">" + HtmlEscape(l->pl_name ? l->pl_name : "") + "\n";
  }
  out += "</SELECT>\n" + ArgValue(argc, argv, "suffix", "") + "\n";
  Write(out);
}

// Writes a form with one hidden field per language, named by its tag and holding its type number.
// Without a list it writes nothing, not even prefix and suffix.
void pelk_emit_language_tables(int argc, char** argv) {
  if (!gc || !gc->gc_languages) return;
  std::string out = ArgValue(argc, argv, "prefix", "") + "\n<FORM NAME=\"" +
                    HtmlEscape(ArgValue(argc, argv, "name", "base")) + "\">\n";
  for (const pelklanguage* l = gc->gc_languages; l; l = l->pl_next) {
    out += "<INPUT TYPE=HIDDEN NAME=\"" + HtmlEscape(l->pl_tag ? l->pl_tag : "") + "\" VALUE=\"" +
           std::to_string(l->pl_type) + "\">\n";
  }
  out += "</FORM>\n" + ArgValue(argc, argv, "suffix", "") + "\n";
  Write(out);
}

void pelk_free_language_popup() {
  if (!gc) return;
  gc->gc_languages = nullptr;
  gc->gc_currentlang = nullptr;
}

// Returns the first template whose classes all occur in the given list, ignoring case, order and
// extra classes. A template without classes fits everything, so those added after it are never
// reached.
pelktemplate* pelk_oc2template(char** classes) {
  if (!gc) return nullptr;
  for (pelktemplate* t = gc->gc_templates; t; t = t->pt_next) {
    bool all = true;
    for (char** tc = t->pt_objclasses; tc && *tc && all; ++tc) {
      bool has = false;
      for (char** ec = classes; ec && *ec && !has; ++ec) has = strcasecmp(*tc, *ec) == 0;
      all = has;
    }
    if (all) return t;
  }
  return nullptr;
}

void pelk_init_searchprefs(ldap_searchobj** prefs) {
  std::unique_ptr<char, decltype(&std::free)> path(pelk_file2path(gc ? gc->gc_configdir : nullptr,
                                                                  "pelksearchprefs.conf"),
                                                   &std::free);
  // A file that cannot be loaded is reported with PELK_EXIT.
  if (ldap_init_searchprefs(path.get(), prefs) != 0) pelk_error(PELK_ERR_CONFIG, path.get(), PELK_EXIT, 0);
}

// argv[0] names the condition and the rest are its operands. Unknown names and missing required
// operands count as false.
int pelk_simple_cond_is_true(int argc, char** argv) {
  if (argc < 1 || !argv || !argv[0]) return 0;
  const char* cond = argv[0];
  auto is = [cond](const char* name) { return strcasecmp(cond, name) == 0; };
  if (is("AdminServer")) return gc && gc->gc_admserv ? 1 : 0;
  if (is("DirectoryIsLocalDB")) return gc && gc->gc_localdbconf ? 1 : 0;
  if (is("PostedFormValue")) {
    if (argc < 2) return 0;
    std::unique_ptr<char, decltype(&std::free)> v(pelk_get_cgi_var(argv[1], 0), &std::free);
    // An empty posted value counts as not posted.
    if (!v || !*v) return 0;
    return argc < 3 || strcasecmp(v.get(), argv[2]) == 0 ? 1 : 0;
  }
  if (is("LanguageType")) {
    int n = argc >= 2 ? std::atoi(argv[1]) : 0;
    const pelklanguage* l = gc ? gc->gc_currentlang : nullptr;
    // Having no current language counts as type 0, so the condition without an operand is then
    // true.
    return l ? (n == l->pl_type) : (n == 0);
  }
  if (is("LdapVersion")) {
    if (argc < 3) return 0;
    std::string_view op = argv[1];
    int n = std::atoi(argv[2]);
    int v = gc ? gc->gc_ldapversion : 0;
    if (op != "<" && op != "<=" && op != "=" && op != ">" && op != ">=") return 0;
    // With version 0 each operator holds only for the operand 0: "< 3" is false although 0 is less
    // than 3. The operator was checked first, so an unknown one is false here too.
    if (v == 0) return n == 0;
    if (op == "<") return v < n;
    if (op == "<=") return v <= n;
    if (op == "=") return v == n;
    if (op == ">") return v > n;
    return v >= n;
  }
  return 0;
}

char* pelk_get_auth_cookie() {
  const char* header = std::getenv("HTTP_COOKIE");
  if (!header) return nullptr;
  const std::string_view all = header;
  // The "=" is part of the match, so a longer cookie name that begins the same way is not taken.
  const std::string name = std::string(PELK_AUTH_COOKIE) + "=";
  size_t pos = 0;
  while (pos < all.size()) {
    // One cookie: from pos to the next ';'.
    size_t end = all.find(';', pos);
    if (end == std::string_view::npos) end = all.size();
    std::string_view cookie = all.substr(pos, end - pos);
    while (!cookie.empty() && (cookie.front() == ' ' || cookie.front() == '\t')) cookie.remove_prefix(1);
    // Returns the first match as name and value together, the form pelk_parse_cookie expects. The
    // caller frees it.
    if (cookie.substr(0, name.size()) == name) return NewText(std::string(cookie));
    pos = end + 1;
  }
  return nullptr;
}

// Returns 0 with new strings that the caller frees, or -1. Outputs are cleared first, so after a
// failure they are null.
int pelk_parse_cookie(const char* cookie, char** random, char** dn) {
  if (random) *random = nullptr;
  if (dn) *dn = nullptr;
  if (!cookie || !random || !dn) return -1;
  std::string_view c = cookie;
  std::string_view name = PELK_AUTH_COOKIE;
  if (c.substr(0, name.size()) != name) return -1;
  c.remove_prefix(name.size());
  if (!c.empty() && c.front() == '=') c.remove_prefix(1);
  // Here the call succeeds with dn still null, so callers must test dn as well as the result.
  if (c == PELK_UNAUTHENTICATED) {
    *random = NewText(std::string(c));
    return 0;
  }
  // The last colon separates the parts: "abc:cn=a:b,o=x" gives "abc:cn=a" and "b,o=x". A colon
  // encoded in the second part does not count, because unescaping comes afterwards.
  size_t colon = c.rfind(':');
  if (colon == std::string_view::npos) return -1;
  *random = NewText(std::string(c.substr(0, colon)));
  *dn = NewText(ks::gateway::FormUnescape(c.substr(colon + 1)));
  return 0;
}

// Works in place: it moves *text past leading space and overwrites trailing space with zeros. The
// buffer must be writable, and the caller needs its original pointer to free it.
void pelk_remove_leading_and_trailing_spaces(char** text) {
  if (!text || !*text) return;
  char* s = *text;
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (*s && space(*s)) ++s;
  size_t n = std::strlen(s);
  while (n > 0 && space(s[n - 1])) s[--n] = '\0';
  *text = s;
}

char* pelk_escape_for_shell(const char* text) {
  if (!text) return nullptr;
  // Leaves room for three bytes per input byte, as when a newline is put between quotes, plus the
  // final zero.
  auto* out = static_cast<char*>(pelk_ch_malloc(3 * std::strlen(text) + 1));
  escape_for_shell(text, out);
  return out;
}

// An absolute path is returned unchanged and a null one as "". "rel/p" under "/d" gives
// "/d/rel/p". The result is always a new string to free.
char* pelk_fully_qualified_path(const char* path, const char* directory) {
  if (!path) return NewText("");
  if (path[0] == '/') return NewText(path);
  return NewText(std::string(directory ? directory : "") + "/" + path);
}
