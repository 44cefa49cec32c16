// Helpers for the administration CGI programs (the directory gateway).
#ifndef PLATFORM_SERVERCORE_ADMGW_H
#define PLATFORM_SERVERCORE_ADMGW_H

// Start-up of an administration program: reads nothing yet, answers 0.
int ADM_Init();

// Value of a setting of the administration server's local connection file
// "adm.conf" (read by ks::adminutil::AdmConf, the file's one reader: names
// compared without case, the last line of a name counts): the file in
// $ADMSERV_ROOT, else $HALCYTE_ROOT/vevad-izav/config. A new text with
// leading blanks removed (release with free), or null, also when the file
// cannot be read or holds a malformed line. flag is accepted for the
// callers' convention and has no effect.
char* get_ksadm_var(const char* name, int flag);

// The directory of the user-database map (dbswitch.conf):
// $HALCYTE_ROOT/shared/config, or null when HALCYTE_ROOT is not set. The
// text stays valid until the calling thread's next call.
const char* get_userdb_dir();

// A JavaScript statement that opens the help window for a topic (a new
// text), or null for an empty topic. The topic is escaped for a URL inside
// a single-quoted script string.
char* helpJavaScriptForTopic(const char* topic);

// Copies src into dst (room for 3 * strlen(src) + 1 bytes) so that a POSIX
// shell reads it as one literal word: every character other than letters,
// digits and "-_./:@%+=," is preceded by a backslash, and a line feed is
// written quoted ("'\n'").
void escape_for_shell(const char* src, char* dst);

#endif
