// Start-up of a gateway program and its configuration record.
//
// pelk_init opens the string database, handles the command line, builds the
// configuration record (gc) from built-in defaults, the CGI environment, the
// administration server's dbswitch.conf and the gateway's pelk.conf, chooses
// the character set and the languages, reads a posted form and refuses
// request methods the program does not accept. Every failure is a gateway
// error page followed by the end of the program (exit status 0).
//
// The record is filled once; after start-up only the current language, the
// LDAP version (first successful bind) and, for the length of a search by
// URL, host and port change.
#ifndef GATEWAY_PELK_CONFIG_H
#define GATEWAY_PELK_CONFIG_H

// A template: which object classes it is for.
struct pelktemplate {
  char* pt_name;
  char** pt_objclasses;  // null-terminated; none or empty matches every entry
  pelktemplate* pt_next;
};

// A place where entries can be added.
struct pelklocation {
  char* pl_name;
  char* pl_label;
  char* pl_dn;
};

// A kind of entry that can be created, and where.
struct pelknewtype {
  char* pn_text[3];    // words 2 to 4 of the "newtype" line (the third may be null)
  int* pn_locations;   // indexes into gc->gc_locations
  int pn_loccount;
  pelknewtype* pn_next;
};

// One view of a template set.
struct pelktmplsetview {
  char* pv_label;
  char* pv_template;
  char* pv_urlpattern;  // null when the line has none
  pelktmplsetview* pv_next;
};

struct pelktmplset {
  char* pt_name;
  pelktmplsetview* pt_views;
  int pt_viewcount;
  pelktmplset* pt_next;
};

// A set of attribute values, each with the texts written before and after it.
struct pelkattrvset {
  char* pa_name;
  int pa_count;
  char** pa_values;
  char** pa_prefixes;
  char** pa_suffixes;
  pelkattrvset* pa_next;
};

// A named list of files that templates include.
struct pelkincludeset {
  char* pi_name;
  int pi_count;
  char** pi_filenames;
  pelkincludeset* pi_next;
};

// A language the pages can be shown in.
struct pelklanguage {
  char* pl_tag;    // language tag, for example "en" or "de"
  char* pl_name;   // display name
  int pl_type;     // configured type number
  int pl_listed;   // 1 for "language" lines, 0 for "#language" lines
  pelklanguage* pl_next;
};

// The configuration of the running gateway program (one per process).
struct pelkconfig {
  int gc_ldapversion;        // LDAP version in use; 0 until the first successful bind
  int gc_admserv;            // runs under the administration server
  int gc_userserv;           // administration mode and SERVER_NAMES begins with "user"
  char* gc_baseurl;          // LDAP URL of the directory
  char* gc_ldapserver;       // LDAP host; null for a local database
  int gc_ldapport;           // LDAP port; -1 for a local database
  char* gc_ldapsearchbase;   // base DN of the URL ("" when it has none)
  char* gc_rootdn;           // manager DN ("dirmgr")
  int gc_ldapssl;            // the base URL asks for SSL
  char* gc_securitypath;     // certificate database for SSL connections
  int gc_configerr;          // configuration errors found so far
  char* gc_configdir;        // where pelk.conf and its friends lie (ends in "/")
  char* gc_tmpldir;          // where the HTML templates lie (ends in "/")
  char* gc_gwnametrans;      // URL path of the gateway's static HTML
  char* gc_urlpfxmain;       // URL path placed before the gateway program names
  char* gc_configerrstr;     // every configuration error so far, each ended by "<BR>\n"
  char* gc_localdbconf;      // local database path, when the directory is one
  char* gc_binddn;           // "binddn" of the dbswitch.conf entry
  char* gc_bindpw;           // "bindpw" of the dbswitch.conf entry
  char* gc_charset;          // HTTP character set of the pages, or null
  char* gc_nbsp;             // written for an attribute without values
  char* gc_ClientLanguage;   // language list of the client
  char* gc_AdminLanguage;
  char* gc_DefaultLanguage;
  int gc_international;      // "international Y"
  pelklanguage* gc_currentlang;  // or null
  pelklanguage* gc_languages;    // in configuration order
  char* gc_defaultlangtag;
  pelktemplate* gc_templates;
  pelknewtype* gc_newtypes;
  pelklocation* gc_locations;
  int gc_loccount;
  char* gc_locationurl;      // LDAP URL whose entries are offered as locations
  pelktmplset* gc_tmplsets;
  pelkattrvset* gc_attrvsets;
  pelkincludeset* gc_includesets;
  int gc_sslrequired;        // 0 never, 1 when authenticated, 2 always
  int gc_authlifetime;       // seconds
  int gc_requireauth;
  int gc_program;            // running program (pelk_getvp numbers; 99 another, 0 none)
};

// The configuration record of the process (set by pelk_init).
extern pelkconfig* gc;

// Request methods.
constexpr int PELK_METHOD_GET = 1;   // GET or HEAD
constexpr int PELK_METHOD_POST = 2;

// The gateway's version string, printed by "-v".
inline constexpr const char* PELK_VERSION = "Kestrane-Directory-Gateway/Kestrane-Administrator/4.0";

// Start-up; returns the request method (1 or 2). methods is the mask of
// the methods the caller accepts. Ends the program on every failure, after
// "-v" and after any other option.
int pelk_init(int argc, char** argv, int methods);

// Builds the configuration record (pelk_init stores it in gc).
pelkconfig* pelk_read_config();

#endif  // GATEWAY_PELK_CONFIG_H
