// Entry display: the context of one page of entries, and the attribute
// renderer behind "DS_ATTRIBUTE", which writes one attribute of the entry
// being shown as text and links (display pages) or as the form fields the
// gateway's modify program reads (edit and add pages).
//
// Field names are an interface: their prefix ("replace_", "add_", with
// "mls_", "unique_", "en_", "lang_" or "phonetic_") tells the modify program
// what to do with the posted values, and a "changed_<attr>" field set to
// "true" by the page's script tells it which attributes the user touched.
//
// Every directory value written is escaped for where it stands
// (gateway/pelk_html.h). With the option "quoted" the whole output of an
// attribute is one single-quoted script string: everything between the
// quotes is escaped for the string, so its value is the markup the
// unquoted form would write (without line ends after the fields).
#ifndef GATEWAY_PELK_DISPLAY_H
#define GATEWAY_PELK_DISPLAY_H

#include <cstdio>

#include "gateway/pelk_syntax.h"
#include "gateway/pelk_template.h"
#include "ldap/ldap.h"

// Display options (bits of the caller's options).
constexpr int PELK_DISP_LIST = 1;         // list even a single search result
constexpr int PELK_DISP_EDITING = 4;      // the page is a form
constexpr int PELK_DISP_ADDING = 8;       // the form is for a new entry (with 4)
constexpr int PELK_DISP_EDITLINKS = 16;   // DN values link to the editor
constexpr int PELK_DISP_DNLIST = 32;      // search results: the DN-list script
constexpr int PELK_DISP_NODESC = 64;      // search description without message 223

// Display kinds.
constexpr int PELK_KIND_LIST = 1;
constexpr int PELK_KIND_DISPLAY = 2;
constexpr int PELK_KIND_EDIT = 3;
constexpr int PELK_KIND_ADD = 4;

// The context of one page of entries (one per page).
struct pelktmplinfo {
  char* pt_name;              // template name (owned)
  int pt_kind;                // PELK_KIND_*
  int pt_options;             // display options as the caller gave them
  char** pt_attrs;            // requested attributes, null-terminated, "objectClass" first (owned)
  int* pt_attrflags;          // one per requested attribute; 1 = its "changed_" field is written
  char* pt_sortattrs[2];      // sort attributes (owned), or null
  int pt_sortcount;           // DS_SORTENTRIES read (at most 2)
  int pt_searchcount;         // entries the search found
  char* pt_searchdesc;        // search description (owned)
  char* pt_searcherror;       // search error text (owned), or null
  LDAP* pt_ld;                // session of the entry being written, or null
  LDAPMessage* pt_entry;      // entry being written; null for the add form
  char* pt_dn;                // its DN (owned), or null
  char** pt_rdnvals;          // add form: the "type=value" parts of the new DN's first RDN, values unquoted
  std::FILE* pt_file;         // the open template file
  pelksavelines* pt_headerlines;  // header lines, until written
  pelksavelines* pt_entrylines;   // entry lines, replayed for every entry
};

// Set by the gateway's DN-editing program (outside this library): the
// attribute and its description that "DS_DNATTR" and "DS_DNDESC" write.
extern char* pelk_dnattr;
extern char* pelk_dndesc;

// Opens the template for a kind of page (PELK_KIND_*) and reads its header
// and entry part; the choice of file: with option 8 outside add pages
// "add-<name>.html", then with option 4 outside edit pages
// "edit-<name>.html", then the kind's own ("list-", "edit-", "add-" or
// "display-"). No template at all is gateway error 11 and ends the
// program. The context is the caller's until pelk_display_done.
pelktmplinfo* pelk_display_init(int kind, const char* name, int options);
// Writes one entry through the template's entry part (the header first,
// before the first entry). dn null: the entry's own, or "dn=unknown"
// without an entry; no entry outside add pages is gateway error 4.
void pelk_display_entry(pelktmplinfo* tmplinfo, LDAP* ld, LDAPMessage* entry, const char* dn);
// Writes the header when still pending and the rest of the template, then
// frees the context. A posted "completion_javascript" is never run.
void pelk_display_done(pelktmplinfo* tmplinfo);
// The count replaces the old one when 0 or more; a given description or
// error text replaces the old one.
void pelk_set_searchinfo(pelktmplinfo* tmplinfo, int count, const char* description, const char* error);
// A whole search result page: one entry (without option 1) as its entry
// page, more sorted by the template's sort attributes (by DN without),
// with option 32 the DN-list script. Frees the result.
void pelk_display_results(pelktmplinfo* tmplinfo, LDAP* ld, int rc, LDAPMessage* result, int options);
// Searches of the search programs, each writing a result page through the
// list template (the posted "listtemplate", else the search object's type
// name). pelk_smart_search tries the filters the filter configuration
// gives for the search object's tag and the value, in order, until one
// fails or finds entries (no filter at all is gateway error 10); a result
// of a "~=" filter is always a list. pelk_complex_search describes the
// search by the attribute's label, the match's prompt and the value, and
// searches with the match's filter pattern (pelk_pattern_search).
void pelk_smart_search(LDAP* ld, ldap_searchobj* so, LDAPFiltDesc* lfdp, const char* base, const char* value,
                       int options);
void pelk_complex_search(LDAP* ld, ldap_searchobj* so, ldap_searchattr* sa, ldap_searchmatch* sm, const char* base,
                         int scope, const char* value, int options);
void pelk_pattern_search(LDAP* ld, ldap_searchobj* so, ldap_searchattr* sa, ldap_searchmatch* sm, const char* base,
                         int scope, const char* value, const char* description, int options);

// The conditions of templates shown by the engine (arg is the context):
// "FoundEntries", "Adding", "Editing", "Displaying", "Bound",
// "BoundAsThisEntry", "AttributeHasValues" attr [n], "AttributeHasThisValue"
// attr syntax value, and those of every page.
int pelk_display_cond_is_true(int argc, char** argv, void* tmplinfo);

// Option bits of "DS_ATTRIBUTE" (its "options" argument).
constexpr unsigned long PELK_OPT_SORT = 0x1;
constexpr unsigned long PELK_OPT_NOLINK = 0x2;
constexpr unsigned long PELK_OPT_DNTAGS = 0x4;
constexpr unsigned long PELK_OPT_DATEONLY = 0x8;
constexpr unsigned long PELK_OPT_READONLY = 0x10;
constexpr unsigned long PELK_OPT_DNPICKER = 0x20;
constexpr unsigned long PELK_OPT_UNIQUE = 0x40;
constexpr unsigned long PELK_OPT_LANGTAG = 0x80;
constexpr unsigned long PELK_OPT_PHONETIC = 0x100;
constexpr unsigned long PELK_OPT_ENTAG = 0x200;
constexpr unsigned long PELK_OPT_EN = 0x400;
constexpr unsigned long PELK_OPT_LANG = 0x800;
constexpr unsigned long PELK_OPT_PHNTC = 0x1000;
constexpr unsigned long PELK_OPT_QUOTED = 0x2000;
constexpr unsigned long PELK_OPT_NOFALLBACK = 0x4000;
constexpr unsigned long PELK_OPT_LANGINFO = 0x8000;
// Set by the renderer: a form field may be written; on an add page; DN
// values link to the editor.
constexpr unsigned long PELK_OPT_EDITABLE = 0x10000000;
constexpr unsigned long PELK_OPT_ADDING = 0x20000000;
constexpr unsigned long PELK_OPT_EDITLINKS = 0x40000000;

// Field types ("type" argument).
constexpr int PELK_FIELD_HIDDEN = 0;
constexpr int PELK_FIELD_TEXT = 1;
constexpr int PELK_FIELD_TEXTAREA = 2;
constexpr int PELK_FIELD_RADIO = 3;
constexpr int PELK_FIELD_CHECKBOX = 4;
constexpr int PELK_FIELD_PASSWORD = 5;
// Names of the field types, by number.
extern const char* const pelk_field_types[6];

// Field flags of the field writers: an onFocus handler, an onChange
// handler, the compact form for a quoted script string (no line ends after
// the fields; the caller escapes the whole output for the string).
constexpr int PELK_FF_FOCUS = 1;
constexpr int PELK_FF_CHANGE = 2;
constexpr int PELK_FF_QUOTED = 0x2000;

// The record a syntax handler receives for one "DS_ATTRIBUTE" directive.
struct pelkattrinfo {
  const pelkattrhandler* pai_handler;  // the syntax's row
  const char* pai_attr;                // attribute type as the "attr" argument gives it
  int pai_argc;                        // the directive's arguments
  char** pai_argv;
  char** pai_values;                   // null-terminated, or null when none
  int pai_type;                        // field type (PELK_FIELD_*)
  unsigned long pai_options;           // PELK_OPT_* bits
  const char* pai_dn;                  // DN of the entry, or null
};

// Field name prefixes, by prefix index: edit pages and add pages; indexes
// 8 to 15 are the multi-line syntax's.
extern const char* const pelk_replace_prefixes[16];
extern const char* const pelk_add_prefixes[16];
// The prefix index of a record: 0 (1 with "unique") below LDAP version 3;
// otherwise by "unique" and the first of "lang", "en", "phntc".
int pelk_prefix_index(unsigned long options);
// The prefix of the generic fields of a record (the add table on add
// pages); mls adds 8 to the index.
const char* pelk_field_prefix(const pelkattrinfo* info, int mls);

// Executes one "DS_ATTRIBUTE" directive for the entry of the context (its
// session, entry and the RDN values of a new entry) with the given DN and
// display options. Problems with the arguments are written inline
// (messages 215 to 219) and the page goes on.
void pelk_display_attribute(pelktmplinfo* tmplinfo, const char* dn, int options, int argc, char** argv);

// Writes INPUT fields: pelk_numfields of them, named prefix + attr, then
// prefix + i + "_" + attr; the values escaped in VALUE while they last.
// Width from pelk_field_size. The "ntdomain" syntax (argument "syntax")
// shows each value up to its first ':'.
void pelk_emit_input_fields(int argc, char** argv, const char* attr, char** values, const char* prefix,
                            int fieldtype, int flags);
// Writes one TEXTAREA named prefix + attr holding every value, one a line.
void pelk_emit_textarea(int argc, char** argv, const char* attr, char** values, int count, const char* prefix,
                        int flags);
// Writes one radio button or check box (fieldtype) whose value is the
// argument "value" (default "TRUE"), checked when a value of the attribute
// equals it by the syntax's comparison, or when there are no values and it
// is empty.
void pelk_emit_toggle(const pelkattrinfo* info, const char* prefix, int fieldtype);
// Number of fields for count values: "numfields" "+N" or " N" adds N, ">N"
// or "N" is N; at least 1 and at least count.
int pelk_numfields(int argc, char** argv, int count);
// Width (*cols, from "cols" else "size") and rows (*rows, from "rows") of
// the fields for the values.
void pelk_field_size(int argc, char** argv, char** values, int count, int* rows, int* cols);

// The generic edit function of the syntaxes: toggles, input fields or a
// textarea by the record's field type (message 219 for any other).
void pelk_generic_edit(pelkattrinfo* info);

#endif  // GATEWAY_PELK_DISPLAY_H
