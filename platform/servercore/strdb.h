// The string database and the current languages.
//
// User-visible texts are numbered entries under a library key ("admserv",
// "pelk", "httpdaemon", ...). The database is a directory holding one UTF-8
// text file per library key and language, named "<libkey>_<language>.txt",
// of "number=text" lines ('#' starts a comment line; in a text "\n", "\t"
// and "\\" stand for a line feed, a tab and a backslash). The directory is
// "<dir>/<dbname>", or "<dir>/property/<dbname>" when the first does not
// exist, for the dir and dbname given to XP_InitStringDatabase.
//
// A lookup tries the languages of the language text (an Accept-Language
// list: tags in order of preference, each also without its region), then
// "en", then answers the fixed text "[<libkey> <number>]". Texts of the
// library "httpdaemon" are always taken in "en".
//
// The current languages are per thread. Each is what SetLanguage set on the
// thread, else the environment variable ClientLanguage, AdminLanguage or
// DefaultLanguage (as the server passes them to its CGI programs), else the
// default language, which is "en" unless DefaultLanguage says otherwise.
// The server sets the client language of a session thread from the
// request's Accept-Language header for each request.
#ifndef PLATFORM_SERVERCORE_STRDB_H
#define PLATFORM_SERVERCORE_STRDB_H

#include <string>
#include <vector>

// 0 when the database directory exists, -1 when it does not (lookups then
// give the fixed texts).
int XP_InitStringDatabase(const char* dir, const char* dbname);
// The text; never null. The storage lives as long as the process.
const char* XP_GetStringFromDatabase(const char* libkey, const char* lang, int n);

constexpr int LANG_CLIENT = 0;
constexpr int LANG_ADMIN = 1;
constexpr int LANG_DEFAULT = 2;

// Current languages of the calling thread (never null; valid until the
// thread's next SetLanguage of the same kind).
const char* GetClientLanguage();
const char* GetAdminLanguage();
const char* GetDefaultLanguage();
// Sets (or, with null, unsets) one of the calling thread's languages:
// 0 client, 1 administration, 2 default.
void SetLanguage(int type, const char* lang);

// pattern holds "$$LANGDIR"; writes into out the pattern with it replaced by
// the first language of lang (an Accept-Language list) for which that path
// exists. out has room for strlen(pattern) + 1 bytes. 0 when found, -1 not.
int GetFileForLanguage(const char* pattern, const char* lang, char* out);
// For a file path dir/name, the variant dir/<language>/name for the first
// language of the client language list that has one (a new text), or null.
char* lang_acceptlang_file(const char* path);

namespace ks::core {
// The language tags of an Accept-Language text in order of preference, each
// lower-cased and followed by its primary tag when it has a region; tags
// that are not plain letters, digits and '-' (at most 16) are dropped.
std::vector<std::string> language_candidates(const char* accept_language);
}  // namespace ks::core

#endif
