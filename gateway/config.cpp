// Gateway start-up: the configuration record from defaults, the CGI
// environment, dbswitch.conf and pelk.conf; character set and languages;
// the posted form and the request method.
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/config_internal.h"
#include "gateway/context.h"
#include "gateway/error_internal.h"
#include "gateway/escape.h"
#include "gateway/pelk.h"
#include "ldap/ldap.h"
#include "platform/servercore/admgw.h"
#include "platform/servercore/dbconf.h"
#include "platform/servercore/strdb.h"

using ks::gateway::Ctx;

namespace {

constexpr const char* kProductToken = "Kestrane-Administrator";
constexpr const char* kDefaultLocationUrl =
    "ldap:///?o,ou?sub?(|(objectclass=organization)(objectclass=organizationalunit))";
// The limit counts the directive name too: SplitWords accepts 100 words and fails on the 101st.
// ReadFile quotes the same constant in its message, so the two stay in step.
constexpr int kMaxWords = 100;
// Nesting of "include" lines; deeper nesting is a configuration error
// (a file that includes itself would otherwise never end).
constexpr int kMaxIncludeDepth = 16;

char* Keep(const std::string& s) { return Ctx().Keep(s); }

const char* Env(const char* name) { return std::getenv(name); }

// A null text simply fails the test, so the result of Env can be passed in directly without a
// check for an unset variable.
bool StartsWithNoCase(const char* text, const char* prefix) {
  return text && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Reading state of one pelk_read_config.
struct Loader {
  pelkconfig* gc;
  std::string errors;            // collected configuration errors (HTML)
  // Set by "location-suffix" and applied by Line to the "location" lines that come after it, so
  // the order of lines in the file matters. A later "location-suffix" replaces it without touching
  // locations already stored.
  std::string location_suffix;
  // Grows while the files are read, in line order. "newtype" stores positions in this list, so
  // entries must not be reordered or removed before pelk_read_config copies them into
  // gc_locations.
  std::vector<pelklocation> locations;
  // Number of files open in ReadFile at this moment, pelk.conf included.
  int depth = 0;

  // Records a configuration error: where, what, "<BR>\n".
  void Record(const std::string& path, int line, const std::string& what) {
    // Recording does not stop the program. The count is what ReadFile and ReadDbSwitch test later,
    // so that several mistakes can be shown together.
    ++gc->gc_configerr;
    std::string where = line ? ks::gateway::MsgFormat(173, path.c_str(), std::to_string(line).c_str())
                             : ks::gateway::MsgFormat(172, path.c_str());
    // The path and the quoted words come from configuration text, so both parts are escaped before
    // the literal "<BR>" is added. Anything appended to errors must already be HTML.
    errors += ks::gateway::HtmlEscape(where) + ks::gateway::HtmlEscape(what) + "<BR>\n";
    gc->gc_configerrstr = Keep(errors);
  }
  // Ends the program with the collected list, which is handed over as ready HTML. The closing
  // pelk_exit keeps the [[noreturn]] promise even if the reporting call comes back.
  [[noreturn]] void Fail(int code) {
    ks::gateway::ReportError(code, &errors, PELK_EXIT, 0);
    pelk_exit();
  }
  // For a single fatal cause, given as plain text rather than HTML. The errors collected so far
  // are not part of this report.
  [[noreturn]] void Fail(int code, const std::string& plain_extra) {
    pelk_error(code, plain_extra.c_str(), PELK_EXIT, 0);
    pelk_exit();
  }

  void ReadFile(const std::string& path);
  void Line(const std::string& path, int lineno, const std::vector<std::string>& w);
  void UseUrl(const std::string& url, const std::string& path, int lineno, int msg_notldap, int msg_nodn,
              int msg_memory);
};

// Splits an LDAP URL into the server, port, SSL and search base fields of the configuration. The
// three message numbers let "baseurl" and dbswitch.conf report the same parser results in their
// own words. Codes 1 and 2 are recorded and reading goes on, while 4, out of memory, ends the
// program at once.
void Loader::UseUrl(const std::string& url, const std::string& path, int lineno, int msg_notldap, int msg_nodn,
                    int msg_memory) {
  LDAPURLDesc* lud = nullptr;
  int rc = ldap_url_parse(url.c_str(), &lud);
  if (rc == 0 && lud) {
    // An empty host becomes a null server name, so later code has one form of "no host" to test
    // for.
    gc->gc_ldapserver = lud->lud_host && *lud->lud_host ? Keep(lud->lud_host) : nullptr;
    gc->gc_ldapssl = (lud->lud_options & LDAP_URL_OPT_SECURE) ? 1 : 0;
    // A URL without a port keeps the scheme's standard port.
    gc->gc_ldapport = lud->lud_port ? lud->lud_port : (gc->gc_ldapssl ? 636 : 389);
    gc->gc_ldapsearchbase = Keep(lud->lud_dn ? lud->lud_dn : "");
    ldap_free_urldesc(lud);
    return;
  }
  ldap_free_urldesc(lud);
  if (rc == 1) {
    Record(path, lineno, pelk_msg(msg_notldap));
  } else if (rc == 2) {
    Record(path, lineno, pelk_msg(msg_nodn));
  } else if (rc == 4) {
    Fail(PELK_ERR_NOMEMORY, pelk_msg(msg_memory));
  }
}

// Appends the default language ("en") to an empty list.
void DefaultLanguages(pelkconfig* c) {
  pelk_setup_default_laguage_popup();
  c->gc_defaultlangtag = Keep("en");
}

// Carries out one directive. The caller guarantees at least one word, so w[0] exists; n counts the
// directive name as well, which makes "n < 2" mean "no argument". Names are compared without
// regard to case. Directives that begin with the admin test are skipped silently under the
// administration server, even when malformed, because that server takes its directory settings
// from dbswitch.conf.
void Loader::Line(const std::string& path, int lineno, const std::vector<std::string>& w) {
  const std::string& key = w[0];
  size_t n = w.size();
  auto is = [&](const char* k) { return strcasecmp(key.c_str(), k) == 0; };
  // Returns nothing, so "return wrong(...)" both records the error and leaves Line. The rest of
  // the file is still read.
  auto wrong = [&](int msg) { Record(path, lineno, ks::gateway::MsgFormat(msg, key.c_str())); };
  bool admin = gc->gc_admserv != 0;
  auto& c = Ctx();

  if (is("requireauth")) {
    if (!admin) gc->gc_requireauth = 1;
  } else if (is("authlifetime")) {
    if (admin) return;
    if (n < 2) return wrong(131);
    gc->gc_authlifetime = std::atoi(w[1].c_str());
  } else if (is("dirmgr")) {
    if (admin) return;
    if (n < 2) return wrong(132);
    gc->gc_rootdn = Keep(w[1]);
  } else if (is("baseurl")) {
    if (admin) return;
    if (n < 2) return wrong(133);
    gc->gc_baseurl = Keep(w[1]);
    UseUrl(w[1], path, lineno, 136, 134, 135);
  } else if (is("template")) {
    if (n < 3) return wrong(138);
    std::vector<char*> classes;
    for (size_t i = 2; i < n; ++i) classes.push_back(const_cast<char*>(w[i].c_str()));
    pelk_addtemplate(&gc->gc_templates, w[1].c_str(), static_cast<int>(classes.size()), classes.data());
  } else if (is("sslrequired")) {
    if (admin) return;
    if (n < 2) return wrong(139);
    if (strcasecmp(w[1].c_str(), "never") == 0) {
      gc->gc_sslrequired = 0;
    } else if (strcasecmp(w[1].c_str(), "whenauthenticated") == 0) {
      gc->gc_sslrequired = 1;
    } else if (strcasecmp(w[1].c_str(), "always") == 0) {
      gc->gc_sslrequired = 2;
    } else {
      // An unknown keyword leaves the earlier setting in place, but the recorded error still ends
      // the program when the file has been read.
      Record(path, lineno, ks::gateway::MsgFormat(140, w[1].c_str()));
    }
  } else if (is("securitypath")) {
    if (admin) return;
    if (n < 2) return wrong(141);
    gc->gc_securitypath = Keep(w[1]);
  } else if (is("location-suffix")) {
    if (admin) return;
    if (n < 2) return wrong(142);
    location_suffix = w[1];
  } else if (is("location")) {
    if (n < 4) return wrong(143);
    // A trailing "#" marks a complete DN and is removed; otherwise the current suffix is added.
    // With the suffix "o=example", "ou=People" becomes "ou=People, o=example", an empty DN becomes
    // "o=example", and "o=other#" becomes "o=other".
    std::string dn = w[3];
    if (!dn.empty() && dn.back() == '#') {
      dn.pop_back();
    } else if (!location_suffix.empty()) {
      dn = dn.empty() ? location_suffix : dn + ", " + location_suffix;
    }
    locations.push_back({Keep(w[1]), Keep(w[2]), Keep(dn)});
  } else if (is("locationurl")) {
    if (n < 2) return wrong(283);
    gc->gc_locationurl = Keep(w[1]);
  } else if (is("newtype")) {
    if (admin) return;
    if (n < 3) return wrong(144);
    auto* t = c.Make<pelknewtype>();
    // Only the first two texts are required. With n == 3 the third one is null, so readers of
    // pn_text[2] must allow for that.
    for (size_t i = 0; i < 3; ++i) t->pn_text[i] = i + 1 < n ? Keep(w[i + 1]) : nullptr;
    std::vector<int> idx;
    // Words from the fifth on name locations, which are turned into positions in the locations
    // list. If "sales" and "eng" were defined in that order, "eng sales" is stored as 1, 0. Only
    // locations read so far can be found, so a "location" line must stand before the "newtype"
    // that uses it.
    for (size_t i = 4; i < n; ++i) {
      int found = -1;
      for (size_t j = 0; j < locations.size() && found < 0; ++j) {
        if (strcasecmp(locations[j].pl_name, w[i].c_str()) == 0) found = static_cast<int>(j);
      }
      if (found < 0) {
        Record(path, lineno, ks::gateway::MsgFormat(145, w[i].c_str()));
      } else {
        idx.push_back(found);
      }
    }
    // One element more than needed, so the request is never for zero elements. pn_loccount, not
    // the array, tells how many entries are valid.
    t->pn_locations = c.Make<int>(idx.size() + 1);
    for (size_t i = 0; i < idx.size(); ++i) t->pn_locations[i] = idx[i];
    t->pn_loccount = static_cast<int>(idx.size());
    // Walks to the null link at the end, which keeps the types in the order of the file.
    pelknewtype** p = &gc->gc_newtypes;
    while (*p) p = &(*p)->pn_next;
    *p = t;
  } else if (is("tmplset")) {
    if (n != 4 && n != 5) return wrong(146);
    // Searches and finds the insertion point in one pass: p stops either at the link to the set of
    // that name or at the null link at the end. Lines that repeat a name therefore add views to
    // one set, and a new name is appended last.
    pelktmplset** p = &gc->gc_tmplsets;
    while (*p && strcasecmp((*p)->pt_name, w[1].c_str()) != 0) p = &(*p)->pt_next;
    if (!*p) {
      *p = c.Make<pelktmplset>();
      (*p)->pt_name = Keep(w[1]);
    }
    auto* v = c.Make<pelktmplsetview>();
    v->pv_label = Keep(w[2]);
    v->pv_template = Keep(w[3]);
    v->pv_urlpattern = n == 5 ? Keep(w[4]) : nullptr;
    pelktmplsetview** vp = &(*p)->pt_views;
    while (*vp) vp = &(*vp)->pv_next;
    *vp = v;
    ++(*p)->pt_viewcount;
  } else if (is("attrvset")) {
    if (n != 5) return wrong(147);
    pelkattrvset** p = &gc->gc_attrvsets;
    while (*p && strcasecmp((*p)->pa_name, w[1].c_str()) != 0) p = &(*p)->pa_next;
    if (!*p) {
      *p = c.Make<pelkattrvset>();
      (*p)->pa_name = Keep(w[1]);
    }
    pelkattrvset* s = *p;
    // Builds a longer copy of one list with the new value at index pa_count. With pa_count 1,
    // three slots are requested, 0 and 1 are filled and one is spare. The old array is not freed
    // here.
    auto grow = [&](char** old, const std::string& add) {
      char** a = c.Make<char*>(static_cast<size_t>(s->pa_count) + 2);
      for (int i = 0; i < s->pa_count; ++i) a[i] = old[i];
      a[s->pa_count] = Keep(add);
      return a;
    };
    s->pa_values = grow(s->pa_values, w[2]);
    s->pa_prefixes = grow(s->pa_prefixes, w[3]);
    s->pa_suffixes = grow(s->pa_suffixes, w[4]);
    // Raised only after all three lists have grown, since grow reads the old count. Index i thus
    // refers to the same line in values, prefixes and suffixes.
    ++s->pa_count;
  } else if (is("includeset")) {
    if (n != 3) return wrong(267);
    pelkincludeset** p = &gc->gc_includesets;
    while (*p && strcasecmp((*p)->pi_name, w[1].c_str()) != 0) p = &(*p)->pi_next;
    if (!*p) {
      *p = c.Make<pelkincludeset>();
      (*p)->pi_name = Keep(w[1]);
    }
    pelkincludeset* s = *p;
    char** a = c.Make<char*>(static_cast<size_t>(s->pi_count) + 2);
    for (int i = 0; i < s->pi_count; ++i) a[i] = s->pi_filenames[i];
    // The count goes up as the new name is stored, so the copy loop above must run first, while
    // pi_count still gives the length of the old list.
    a[s->pi_count++] = Keep(w[2]);
    s->pi_filenames = a;
  } else if (is("charset")) {
    if (n < 2) return wrong(148);
    gc->gc_charset = Keep(w[1]);
  } else if (is("include")) {
    if (n < 2) return wrong(152);
    // pelk.conf itself runs at depth 1, so up to 16 files can be open at once and the "include"
    // found in the sixteenth is refused. The refusal is recorded like any other error, and the
    // check at the end of that file then ends the program.
    if (depth >= kMaxIncludeDepth) return wrong(152);
    // Recursion: the included file is processed completely before the next line of this one, and
    // it shares the suffix, the locations and the error list with it.
    ReadFile(w[1]);
  } else if (is("language")) {
    if (n != 4 && n != 5) return wrong(146);
    // Language lines count only after an "international" line has switched the feature on; those
    // placed before it are dropped without an error.
    if (!gc->gc_international) return;
    pelklanguage* l = pelk_tag2lang(gc->gc_languages, w[1].c_str());
    // A tag that is already listed is updated in place and keeps its position; only a new one is
    // appended.
    if (!l) {
      l = c.Make<pelklanguage>();
      pelklanguage** p = &gc->gc_languages;
      while (*p) p = &(*p)->pl_next;
      *p = l;
    }
    l->pl_tag = Keep(w[1]);
    l->pl_name = Keep(w[2]);
    l->pl_type = std::atoi(w[3].c_str());
    l->pl_listed = 1;
    // The last language line with a "Y" wins. Indexing an empty word is allowed here, as
    // std::string yields a null character at its end, which reads as "no".
    if (n == 5 && (w[4][0] == 'Y' || w[4][0] == 'y')) gc->gc_defaultlangtag = l->pl_tag;
  } else if (is("international")) {
    if (n != 2) return wrong(146);
    if (w[1][0] == 'Y' || w[1][0] == 'y') {
      gc->gc_international = 1;
    } else {
      gc->gc_international = 0;
      if (gc->gc_languages) DefaultLanguages(gc);
    }
  } else {
    Record(path, lineno, ks::gateway::MsgFormat(153, key.c_str()));
  }
}

// Reads one configuration file from start to end and returns only if no error has been recorded so
// far. Failures to open the file and lines with too many words end the program immediately;
// mistakes in single directives are gathered first.
void Loader::ReadFile(const std::string& path) {
  // Only regular files: a device or a pipe named by "include" would hold
  // the program forever.
  FILE* f = std::fopen(path.c_str(), "re");
  struct stat st;
  if (f && (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode))) {
    std::fclose(f);
    f = nullptr;
  }
  if (!f) Fail(PELK_ERR_CONFIG, ks::gateway::MsgFormat(130, path.c_str()));
  ++depth;
  ks::gateway::LineReader reader(f);
  std::string line;
  int lineno = 0;
  while (reader.Next(&line, &lineno)) {
    // The test is on the joined line, so indented lines that follow a "#" line belong to the
    // comment and are skipped with it.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> words;
    if (!ks::gateway::SplitWords(line, &words)) {
      std::fclose(f);
      std::string extra = ks::gateway::MsgFormat(174, std::to_string(kMaxWords).c_str());
      Fail(PELK_ERR_TOOMANYWORDS, extra);
    }
    // A line of blanks alone yields no words. It has to be dropped here because Line reads w[0]
    // unchecked.
    if (words.empty()) continue;
    Line(path, lineno, words);
  }
  std::fclose(f);
  --depth;
  // The count covers the whole run, not just this file. An error in an included file therefore
  // ends the program before the including file continues, and later mistakes in that outer file
  // are not listed.
  if (gc->gc_configerr) Fail(PELK_ERR_CONFIG);
}

// The default entry of the administration server's dbswitch.conf.
void ReadDbSwitch(Loader& ld) {
  pelkconfig* c = ld.gc;
  const char* dir = get_userdb_dir();
  std::string path = std::string(dir ? dir : "") + "/dbswitch.conf";
  DBConfDBInfo_t* info = nullptr;
  int rc = dbconf_read_default_dbinfo(path.c_str(), &info);
  if (rc != 0) ld.Fail(PELK_ERR_CONFIG, ks::gateway::DbconfErrorText(rc, path));
  // The bind password is wiped before the entry is released, on every path.
  struct Release {
    DBConfDBInfo_t* info;
    ~Release() {
      if (!info) return;
      for (DBPropVal_t* p = info->firstprop; p; p = p->next) {
        if (p->val) std::memset(p->val, 0, std::strlen(p->val));
      }
      dbconf_free_dbinfo(info);
    }
  } release{info};
  if (!info) ld.Fail(PELK_ERR_DBSWITCH, pelk_msg(160));
  if (!info->dbname || strcasecmp(info->dbname, "default") != 0) {
    ld.Fail(PELK_ERR_DBSWITCH, info->dbname ? info->dbname : "");
  }
  std::string url = info->url ? info->url : "";
  c->gc_baseurl = Keep(url);
  if (StartsWithNoCase(url.c_str(), "ldapdb://")) {
    std::string rest = url.substr(9);
    size_t last = rest.rfind('/');
    if (rest.empty() || rest[0] != '/' || last == 0 || last == std::string::npos) {
      ld.Record(path, 0, pelk_msg(162));
    } else {
      c->gc_localdbconf = Keep(rest.substr(0, last));
      c->gc_ldapsearchbase = Keep(ks::gateway::FormUnescape(rest.substr(last + 1)));
      c->gc_ldapserver = nullptr;
      c->gc_ldapport = -1;
      c->gc_ldapssl = 0;
    }
  } else {
    // The environment may replace the URL of a server entry. gc_baseurl is set again so that it
    // agrees with the server fields parsed from the new URL.
    if (const char* auth = Env("AuthenticationLdapURL"); auth) {
      url = auth;
      c->gc_baseurl = Keep(url);
    }
    ld.UseUrl(url, path, 0, 165, 163, 164);
  }
  // A local database is opened, not bound to: its directive needs no
  // credentials (and is written without them).
  bool local = StartsWithNoCase(url.c_str(), "ldapdb://");
  const char* binddn = dbconf_find_prop(info, "binddn");
  if ((!binddn || !*binddn) && !local) ld.Fail(PELK_ERR_DBSWITCH, pelk_msg(167));
  c->gc_binddn = Keep(binddn ? binddn : "");
  const char* bindpw = dbconf_find_prop(info, "bindpw");
  if ((!bindpw || !*bindpw) && !local) ld.Fail(PELK_ERR_DBSWITCH, pelk_msg(168));
  c->gc_bindpw = Keep(bindpw ? bindpw : "");
  // URL errors were only recorded above; they take effect here, before pelk.conf is opened. A
  // missing bind name or password is reported ahead of them.
  if (c->gc_configerr) ld.Fail(PELK_ERR_CONFIG);
  if (!c->gc_baseurl || !*c->gc_baseurl) ld.Fail(PELK_ERR_CONFIG, pelk_msg(169));
}

// UTF-8 or UNICODE-1-1-UTF-8 among the comma-separated elements.
bool AcceptsUtf8(const char* accept) {
  std::string all = accept;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    // The last element ends at the end of the text. The next pos is then size + 1, which is what
    // ends the loop.
    if (comma == std::string::npos) comma = all.size();
    std::string e = all.substr(pos, comma - pos);
    size_t b = 0;
    while (b < e.size() && std::isspace(static_cast<unsigned char>(e[b]))) ++b;
    e.erase(0, b);
    if (strcasecmp(e.c_str(), "UTF-8") == 0 || strcasecmp(e.c_str(), "UNICODE-1-1-UTF-8") == 0) return true;
    pos = comma + 1;
  }
  return false;
}

// Settles the character set after all files are read, so a "charset" directive can take precedence
// over a client that accepts UTF-8. The raw two-byte no-break space replaces "&nbsp;" only where
// UTF-8 is chosen here; a configured charset keeps the entity.
void ChooseCharset(pelkconfig* c) {
  static const char kNbspUtf8[] = "\xC2\xA0";
  if (const char* accept = Env("HTTP_ACCEPT_CHARSET"); accept && AcceptsUtf8(accept)) {
    // This replaces a ClientLanguage value taken from the environment earlier, because
    // pelk_read_config calls this function last.
    if (const char* lang = Env("HTTP_ACCEPT_LANGUAGE")) c->gc_ClientLanguage = Keep(lang);
    if (!c->gc_charset) {
      c->gc_charset = Keep("UTF-8");
      c->gc_nbsp = Keep(kNbspUtf8);
    }
    return;
  }
  const char* agent = Env("HTTP_USER_AGENT");
  if (!agent) {
    c->gc_charset = Keep("us-ascii");
    return;
  }
  if (!c->gc_charset) {
    // The offset 8 is the length of "Brindle/", so atoi reads the major version: "Brindle/4.7"
    // gives 4 and qualifies.
    if (const char* b = std::strstr(agent, "Brindle/"); b && std::atoi(b + 8) >= 4) {
      c->gc_charset = Keep("UTF-8");
      c->gc_nbsp = Keep(kNbspUtf8);
    }
  }
}

// A posted colour list the BODY element may carry: BGCOLOR, TEXT, LINK,
// VLINK and ALINK assignments of "#" and six hexadecimal digits or a colour
// name of letters, optionally in double quotes, separated by blanks.
bool ValidColors(const std::string& text) {
  size_t i = 0;
  bool any = false;
  auto skip = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  skip();
  while (i < text.size()) {
    size_t eq = text.find('=', i);
    if (eq == std::string::npos) return false;
    // Everything up to "=" is the name, so a blank before the equals sign makes the name unknown
    // and the text invalid.
    std::string name = text.substr(i, eq - i);
    bool known = false;
    for (const char* k : {"BGCOLOR", "TEXT", "LINK", "VLINK", "ALINK"}) {
      if (strcasecmp(name.c_str(), k) == 0) known = true;
    }
    if (!known) return false;
    i = eq + 1;
    bool quoted = i < text.size() && text[i] == '"';
    if (quoted) ++i;
    size_t start = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '#')) ++i;
    std::string value = text.substr(start, i - start);
    if (quoted) {
      if (i >= text.size() || text[i] != '"') return false;
      ++i;
    }
    bool ok = false;
    // Exactly "#" and six digits. A shorter form such as "#FFF" falls to the next branch and fails
    // there, since "#" is not a letter.
    if (value.size() == 7 && value[0] == '#') {
      ok = true;
      for (size_t k = 1; k < 7; ++k) ok = ok && std::isxdigit(static_cast<unsigned char>(value[k]));
    } else if (!value.empty() && value.size() <= 32) {
      ok = true;
      for (char ch : value) ok = ok && std::isalpha(static_cast<unsigned char>(ch));
    }
    if (!ok) return false;
    any = true;
    // A value must be followed by a blank or the end of the text; without this, two assignments
    // could run together after a closing quote.
    if (i < text.size() && text[i] != ' ' && text[i] != '\t') return false;
    skip();
  }
  // False for empty or blank text, which then leaves the default colours in use.
  return any;
}

}  // namespace

namespace ks::gateway {

LineReader::LineReader(std::FILE* f) : f_(f) {}

// Frees only the getline buffer. The stream belongs to the caller, and ReadFile closes it.
LineReader::~LineReader() { std::free(buf_); }

// Reads one line as it stands in the file, without its line ending, whether "\n" or "\r\n".
// getline reuses and enlarges buf_, so the text is copied out before the next call. End of file
// and a read error both return false.
bool LineReader::ReadPhysical(std::string* out) {
  ssize_t n = ::getline(&buf_, &cap_, f_);
  if (n < 0) return false;
  ++count_;
  while (n > 0 && (buf_[n - 1] == '\n' || buf_[n - 1] == '\r')) --n;
  out->assign(buf_, static_cast<size_t>(n));
  return true;
}

// Returns a logical line: a physical line plus the following ones that begin with a blank or tab.
// The end shows only once the next line has been read, so that line is kept in pending_ for the
// next call. The number reported is that of the first physical line.
bool LineReader::Next(std::string* line, int* lineno) {
  if (!have_pending_) {
    if (!ReadPhysical(&pending_)) return false;
    pending_line_ = count_;
  }
  have_pending_ = false;
  *line = std::move(pending_);
  *lineno = pending_line_;
  std::string next;
  while (ReadPhysical(&next)) {
    if (!next.empty() && (next[0] == ' ' || next[0] == '\t')) {
      *line += next;
    } else {
      pending_ = std::move(next);
      pending_line_ = count_;
      have_pending_ = true;
      break;
    }
  }
  return true;
}

// Splits at blanks outside double quotes. Quotes may open and close inside a word and are removed,
// and a backslash takes the next character literally, inside quotes too: a"b c"d gives the one
// word ab cd. Returns false only when there are too many words.
bool SplitWords(const std::string& line, std::vector<std::string>* words) {
  words->clear();
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) {
        if (words->size() == static_cast<size_t>(kMaxWords)) return false;
        words->push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is emptied explicitly before the
        // next word is built.
        word.clear();
        in_word = false;
      }
      continue;
    }
    // Set before the character is examined, so that a pair of quotes with nothing between them
    // still counts as an empty word.
    in_word = true;
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\') {
      if (i + 1 < line.size()) word += line[++i];
    } else {
      word += c;
    }
  }
  if (in_word) {
    if (words->size() == static_cast<size_t>(kMaxWords)) return false;
    words->push_back(std::move(word));
  }
  return true;
}

std::string DbconfErrorText(int rc, const std::string& path) {
  int msg = 0;
  switch (rc) {
    case DBCONF_ERR_CANT_OPEN: msg = 125; break;
    case DBCONF_ERR_READ:
    case DBCONF_ERR_BAD_VALUE: msg = 126; break;
    case DBCONF_ERR_SYNTAX: msg = 127; break;
    case DBCONF_ERR_UNDECLARED: msg = 129; break;
    case DBCONF_ERR_OUT_OF_MEMORY: msg = 128; break;
    default: break;
  }
  // A code without a message yields an empty text, so the caller's error page shows just the
  // general error.
  return msg ? MsgFormat(msg, path.c_str()) : std::string();
}

}  // namespace ks::gateway

// Builds the configuration in layers: built-in defaults, then the administration server's values,
// dbswitch.conf, pelk.conf and last the environment's languages. The order decides which source
// wins. Configuration errors end the program inside the readers, so a returned record has passed
// their checks.
pelkconfig* pelk_read_config() {
  auto& ctx = Ctx();
  auto* c = ctx.Make<pelkconfig>();
  ctx.config = c;
  gc = c;  // the program URLs (computed while reading) look at the mode
  c->gc_ldapport = 389;
  c->gc_configdir = Keep("../config/");
  c->gc_tmpldir = Keep("../config/");
  c->gc_gwnametrans = Keep("/dshtml/");
  c->gc_urlpfxmain = Keep("/ds/");
  c->gc_configerrstr = Keep("");
  c->gc_binddn = Keep("");
  c->gc_bindpw = Keep("");
  c->gc_nbsp = Keep("&nbsp;");
  c->gc_ClientLanguage = Keep("");
  c->gc_AdminLanguage = Keep("");
  c->gc_DefaultLanguage = Keep("");
  c->gc_locationurl = Keep(kDefaultLocationUrl);
  c->gc_authlifetime = 3600;

  if (StartsWithNoCase(Env("SERVER_SOFTWARE"), kProductToken)) {
    c->gc_admserv = 1;
    c->gc_configdir = Keep("../../../../vevad-izav/config/");
    c->gc_tmpldir = Keep("../html/");
    c->gc_gwnametrans = Keep("");
    c->gc_urlpfxmain = Keep("");
    const char* names = Env("SERVER_NAMES");
    if (names && std::strlen(names) >= 4 && strncmp(names, "user", 4) == 0) c->gc_userserv = 1;
  }

  if (const char* script = Env("SCRIPT_NAME")) {
    c->gc_program = 99;
    size_t len = std::strlen(script);
    // SCRIPT_NAME is a path: it is compared with the path of each program's
    // URL (the URL without SERVER_URL, repeated slashes taken as one).
    const char* server = Env("SERVER_URL");
    size_t skip = server ? std::strlen(server) : 0;
    for (int i = 1; i <= 7; ++i) {
      std::string path;
      for (const char* p = pelk_getvp(i) + skip; *p; ++p) {
        if (*p != '/' || path.empty() || path.back() != '/') path += *p;
      }
      if (std::strncmp(script, path.c_str(), len) == 0) {
        c->gc_program = i;
        break;
      }
    }
  }

  Loader ld{c};
  if (c->gc_admserv) ReadDbSwitch(ld);
  ld.ReadFile(std::string(c->gc_configdir) + "pelk.conf");
  // Copied once, after all files are read, in unchanged order; the positions stored in
  // pn_locations are valid for gc_locations for that reason.
  c->gc_locations = ctx.Make<pelklocation>(ld.locations.size() + 1);
  for (size_t i = 0; i < ld.locations.size(); ++i) c->gc_locations[i] = ld.locations[i];
  c->gc_loccount = static_cast<int>(ld.locations.size());
  if (!c->gc_languages) {
    DefaultLanguages(c);
    c->gc_international = 0;
  }

  // A default is needed only when SSL is in use and no "securitypath" was given, so this must
  // follow the reading of both files.
  if (c->gc_ldapssl && !c->gc_securitypath) {
    if (c->gc_admserv) {
      char* v = get_ksadm_var("CertDBFile", 1);
      if (v) {
        const char* s = v;
        while (*s == ' ' || *s == '\t') ++s;
        std::string p = s;
        // Appends ".db" unless the name already ends in it, in either case: "cert" becomes
        // "cert.db", while "cert.DB" stays.
        bool db = p.size() >= 4 && strcasecmp(p.c_str() + p.size() - 3, ".db") == 0;
        c->gc_securitypath = Keep(db ? p : p + ".db");
        std::free(v);
      }
    } else {
      c->gc_securitypath = Keep("../ssl");
    }
  }

  if (const char* v = Env("DefaultLanguage")) c->gc_DefaultLanguage = Keep(v);
  if (const char* v = Env("AdminLanguage")) c->gc_AdminLanguage = Keep(v);
  if (const char* v = Env("ClientLanguage")) c->gc_ClientLanguage = Keep(v);
  ChooseCharset(c);
  return c;
}

// Common start of a gateway program. methods is a bit mask of the request methods the caller
// handles; the one in use is returned, and any other request ends in an error page.
int pelk_init(int argc, char** argv, int methods) {
  ADM_Init();
  XP_InitStringDatabase("../../../admin", "ks-admin");

  for (int i = 1; i < argc && argv && argv[i]; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--") == 0) break;
    // Options are handled before the configuration is read, so "-v" works without one. Any other
    // option ends the program silently; a lone "-" is passed over and "--" stops the scan.
    if (a[0] == '-' && a[1]) {
      if (a[1] == 'v') ks::gateway::Write(std::string(PELK_VERSION) + "\n");
      pelk_exit();
    }
  }

  gc = pelk_read_config();
  // Unset languages are stored as empty strings, and this turns them into null for SetLanguage.
  auto lang = [](const char* v) { return v && *v ? v : nullptr; };
  SetLanguage(LANG_CLIENT, lang(gc->gc_ClientLanguage));
  SetLanguage(LANG_ADMIN, lang(gc->gc_AdminLanguage));
  SetLanguage(LANG_DEFAULT, lang(gc->gc_DefaultLanguage));

  int method = 0;
  // Holds an error back until the body colours are set, since the error page is written only at
  // the end.
  int pending = 0;
  const char* rm = Env("REQUEST_METHOD");
  // HEAD is treated as GET, so callers need to know only two methods.
  if (rm && (strcasecmp(rm, "GET") == 0 || strcasecmp(rm, "HEAD") == 0)) {
    method = PELK_METHOD_GET;
  } else if (rm && strcasecmp(rm, "POST") == 0) {
    method = PELK_METHOD_POST;
    if ((methods & PELK_METHOD_POST) == 0) {
      pending = PELK_ERR_METHOD;  // the body of a refused request is not read
    } else if (pelk_post_begin(stdin) != 0) {
      pending = PELK_ERR_POSTDATA;
    } else if (!gc->gc_admserv) {
      // Another directory server may be chosen outside the administration
      // server only; such a session binds only with credentials posted in
      // the same request.
      if (char* port = pelk_get_cgi_var("ldapport", 0)) {
        gc->gc_ldapport = std::atoi(port);
        std::free(port);
      }
      if (char* host = pelk_get_cgi_var("ldapserver", 0)) {
        gc->gc_ldapserver = Keep(host);
        std::free(host);
      }
    }
  }
  // Covers a missing or unknown REQUEST_METHOD, which leaves method at 0, as well as a known one
  // the caller does not handle.
  if (method == 0 || (method & methods) == 0) pending = PELK_ERR_METHOD;

  auto& ctx = Ctx();
  ctx.body_colors = PELK_DEFAULT_COLORS;
  // Form variables are looked up only when the body was read successfully; otherwise the default
  // colours stay.
  if (method == PELK_METHOD_POST && !pending) {
    if (char* colors = pelk_get_cgi_var("colors", 0)) {
      if (ValidColors(colors)) ctx.body_colors = colors;
      std::free(colors);
    }
  }
  // Points into ctx.body_colors, so it must be set after the last assignment to that string and
  // again if the string ever changes.
  pelk_html_body_colors = ctx.body_colors.c_str();

  if (pending) pelk_error(pending, nullptr, PELK_EXIT, 0);
  return method;
}
