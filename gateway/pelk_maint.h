// Functions of the gateway library that change files: the administration
// server's dbswitch.conf, the files of a local database, the DN-valued
// attributes of an LDIF file, and the gateway's language file.
//
// Every file is replaced in one step: the new content goes to a temporary
// file in the same directory ("dbswitch.tmp", "<file>.tmp",
// "pelk-language.conf_new"), which is written completely, flushed to disk,
// given the old file's mode (always 0600 for dbswitch.conf, which holds the
// bind password) and renamed over the old file. On any failure the old file
// stays as it was and the temporary file is removed.
#ifndef GATEWAY_PELK_MAINT_H
#define GATEWAY_PELK_MAINT_H

#include "gateway/pelk_config.h"

// Gateway error codes of this family.
constexpr int PELK_ERR_NOUSERDBDIR = 43;
constexpr int PELK_ERR_DBSWITCHWRITE = 44;

// The return value of pelk_set_lang.
constexpr int PELK_LANG_SAVED = 78;

// Writes the directive name (null: "default") of dbswitch.conf in the
// administration server's user-database directory from conf: replaced in
// place when the file has it (case ignored), appended otherwise; every
// other directive is kept as it was. A local database is written
// "ldapdb://<path>/<DN>" without bind properties; a server as
// "ldap[s]://host:port/<DN>" with "binddn" and the encoded "bindpw" when
// set. 0, or -1 after gateway error 43, 6 or 44 reported with errflags.
int pelk_update_dbswitch(const pelkconfig* conf, const char* name, int errflags);

// Removes the files of the local database: the directory named by the
// first "directory" line of the local database's configuration file
// (gc->gc_localdbconf). Files whose names begin with '.' stay; symbolic
// links are removed, never followed; no shell is involved. Writes message
// 155 (0) or 156 (-1: a removal failed, or the directory holds a
// subdirectory) with "<HR>"; -1 with message 154 when the configuration
// cannot be read; value unchanged when it names no directory.
int erase_db(int value);

// Rewrites an LDIF file so that the values of its DN-valued attributes end
// with ",<suffix>" (an empty value becomes the suffix). Failures are
// written into the page (messages 157, 158, 285, 159) and answer -1, the
// file unchanged; 0 on success.
int app_suffix(const char* path, const char* suffix);

// Reads the language file "pelk-language.conf" of the configuration
// directory into *list: "language tag name type [Y|N]" lines with the
// listed flag 1, "#language ..." lines with 0; a fifth word "Y" makes the
// tag the default. A missing file is gateway error 6 and ends the program.
void pelk_get_lang(pelklanguage** list);
// Rewrites the language file from the configuration: "international" and
// the default flags follow gc; a language line is enabled when its tag is
// in gc's language list and commented out ("#language") when not (a
// default commented out gives way to "en"). Returns PELK_LANG_SAVED;
// failures are gateway error 6 and end the program.
int pelk_set_lang();
// The language with that tag (case ignored), or null.
pelklanguage* find_lang(pelklanguage* list, const char* tag);

#endif  // GATEWAY_PELK_MAINT_H
