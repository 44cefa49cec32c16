// Small services of the gateway: program URLs, buttons, the language
// chooser, template and language lists, the conditions every page knows,
// the authentication cookie of the request and a few text functions.
//
// Everything written into a page follows the escaping rule of
// gateway/pelk_html.h: tags, names and values in attributes are escaped for
// HTML, script strings for the script and then for the attribute. The
// arguments "prefix", "suffix" and "onchange" come from the administrator's
// templates and are written as they stand.
#ifndef GATEWAY_PELK_UTIL_H
#define GATEWAY_PELK_UTIL_H

#include "gateway/pelk_config.h"
#include "ldap/ldap.h"

// Gateway program numbers.
constexpr int PELK_PROG_DOSEARCH = 1;
constexpr int PELK_PROG_AUTH = 5;
constexpr int PELK_PROG_EDIT = 6;
constexpr int PELK_PROG_DOMODIFY = 7;

// URL of gateway program n (1 to 11); "" for 8 and numbers outside. The
// URLs are computed on the first call and kept.
const char* pelk_getvp(int n);
// Writes the help button for a topic (nothing without one). Under the
// administration server its onClick is the server's help script for the
// topic; elsewhere it opens the topic in a help window.
void pelk_emit_helpbutton(const char* topic);
// The same button as text for a single-quoted script string (for pages
// that write buttons from script).
void pelk_emit_helpbutton_qe(const char* topic);
// The home button (to "/dshtml/"), plain and for a single-quoted script
// string.
void pelk_emit_homebutton();
void pelk_emit_homebutton_qe();

// New text (free()): the program URL, "/", the configured LDAP host (empty
// when none) and ":port" when the port is neither 0 nor 389.
char* pelk_build_urlprefix(const char* url);

// The language chooser. Arguments (name=value): "name" (default "base"),
// "prefix", "suffix", "onchange". The selected language is the current
// one; else, with an entry (ld and entry), its "preferredlanguage" or the
// tag of its first "lang-" subtype other than "en", or "en" (the current
// language then becomes the configured language of that tag, if any); else
// the configured default. Without a language list, a hidden empty field.
void pelk_emit_language_popup(LDAP* ld, LDAPMessage* entry, int argc, char** argv);
// A form of hidden fields, one per language, holding its type. Arguments
// "name" (default "base"), "prefix", "suffix". Nothing without a list.
void pelk_emit_language_tables(int argc, char** argv);
// Drops the language list (and the current language).
void pelk_free_language_popup();
// Appends a template {name, the count object classes} to *list.
void pelk_addtemplate(pelktemplate** list, const char* name, int count, char** classes);
// The first configured template all of whose object classes the entry has
// (case ignored; a template without classes matches every entry); null
// when none. classes is null-terminated.
pelktemplate* pelk_oc2template(char** classes);
// The language with that tag (case ignored), or null.
pelklanguage* pelk_tag2lang(pelklanguage* list, const char* tag);
// Reads the search preferences "pelksearchprefs.conf" of the configuration
// directory (localised); a failure is gateway error 6 and ends the program.
void pelk_init_searchprefs(ldap_searchobj** prefs);

// The conditions every page knows (argv[0], case ignored): "AdminServer",
// "DirectoryIsLocalDB", "PostedFormValue" name [value], "LanguageType" [n],
// "LdapVersion" op n (op one of < <= = > >=; before the first bind the
// version is unknown and only n 0 is true). Any other condition is false.
int pelk_simple_cond_is_true(int argc, char** argv);

// The name of the gateway's authentication cookie.
inline constexpr const char* PELK_AUTH_COOKIE = "tgnmvonrmx";
// The value of a cookie that stands for "logged out".
inline constexpr const char* PELK_UNAUTHENTICATED = "[unauthenticated]";
// A new copy ("tgnmvonrmx=value", free()) of the gateway's cookie in
// HTTP_COOKIE, or null. The name counts only at the start of a cookie.
char* pelk_get_auth_cookie();
// Splits "tgnmvonrmx=random:DN" at the last ':' into new texts (the DN
// URL-decoded); "[unauthenticated]" gives that text and no DN. 0, or -1
// (no ':', or not the gateway's cookie) with both null.
int pelk_parse_cookie(const char* cookie, char** random, char** dn);

// Trims white space at both ends in place; *text moves past the leading.
void pelk_remove_leading_and_trailing_spaces(char** text);
// A new copy (free()) quoted for a POSIX shell as one word. No gateway code
// builds a command line from request or directory data.
char* pelk_escape_for_shell(const char* text);
// A new text (free()): path when absolute, else directory "/" path; "" for
// a null path.
char* pelk_fully_qualified_path(const char* path, const char* directory);
// Replaces the language list by the single default language ("en",
// "Default", type 1).
void pelk_setup_default_laguage_popup();

#endif  // GATEWAY_PELK_UTIL_H
