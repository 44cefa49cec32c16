// The database map "dbswitch.conf": which user directories exist and how to
// reach them.
//
// Format (one directive per line, blank lines and '#' comment lines
// ignored):
//
//   directory <name> <url>
//   <name>:<property> <value>
//   <name>:encoded <property> <base64 of the value>
//
// A "directory" line declares a database; property lines belong to a
// database declared before them. The value of a property runs to the end of
// the line (inner blanks kept). The "encoded" form carries values that may
// hold any byte; it is a transfer form, not protection: a file holding a
// bind password is written mode 0600 (system_fopen_secret). Reading and then
// writing every directive back with dbconf_output_db_directive and
// dbconf_output_propval (encoded for "bindpw") reproduces such a file
// without comments byte for byte.
#ifndef PLATFORM_SERVERCORE_DBCONF_H
#define PLATFORM_SERVERCORE_DBCONF_H

#include <cstdio>
#include <string>

struct DBPropVal_t {
  DBPropVal_t* next;
  char* prop;
  char* val;
};

struct DBConfDBInfo_t {
  char* dbname;
  char* url;
  DBPropVal_t* firstprop;
  DBPropVal_t* lastprop;
  DBConfDBInfo_t* next;
};

struct DBConfInfo_t {
  DBConfDBInfo_t* firstdb;
  DBConfDBInfo_t* lastdb;
};

// Result codes.
constexpr int DBCONF_SUCCESS = 0;
constexpr int DBCONF_ERR_OUT_OF_MEMORY = -110;
constexpr int DBCONF_ERR_CANT_OPEN = -141;     // the file cannot be opened
constexpr int DBCONF_ERR_READ = -142;          // a read error
constexpr int DBCONF_ERR_SYNTAX = -143;        // a "directory" line without name or URL, or an unknown line
constexpr int DBCONF_ERR_UNDECLARED = -145;    // a property of a database not declared before
constexpr int DBCONF_ERR_BAD_VALUE = -146;     // an encoded value that is not valid base64
constexpr int DBCONF_ERR_WRITE = -147;         // writing failed

// The whole file. *conf_info is set to a new record (free it with
// dbconf_free_confinfo) on success.
int dbconf_read_config_file(const char* file, DBConfInfo_t** conf_info);
// The default database: the one named "default" (case ignored), else the
// first one, else null. *db_info is a new record (dbconf_free_dbinfo).
int dbconf_read_default_dbinfo(const char* file, DBConfDBInfo_t** db_info);
// The names of every database, in file order; *names is a null-terminated
// array (dbconf_free_dbnames).
int dbconf_get_dbnames(const char* file, char*** names, int* count);
int dbconf_free_dbnames(char** names);
void dbconf_free_confinfo(DBConfInfo_t* conf_info);
void dbconf_free_dbinfo(DBConfDBInfo_t* db_info);
// Value of a property of one database, or null.
const char* dbconf_find_prop(const DBConfDBInfo_t* db_info, const char* prop);

// Writers: 0 or DBCONF_ERR_WRITE.
int dbconf_output_db_directive(FILE* fp, const char* dbname, const char* url);
int dbconf_output_propval(FILE* fp, const char* dbname, const char* prop, const char* val,
                          int encoded);

namespace ks::core {
std::string base64_encode(const std::string& in);
// false when the text is not valid base64.
bool base64_decode(const std::string& in, std::string* out);
}  // namespace ks::core

#endif
