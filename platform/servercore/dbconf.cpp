/*
 * Parses the database map into linked lists of heap records and writes single directives back out.
 * dbconf_read_config_file hands each line to parse_line, which appends a database to the list or a
 * property to a database already in it, so the order of lines matters. The default-database and
 * name readers parse the whole file the same way, keep what they return and free the rest. Records
 * and strings come from malloc or calloc and belong to the caller on success, to be released with
 * the matching dbconf_free function.
 */
#include "platform/servercore/dbconf.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/ascii.h"

namespace {

// Copies the terminating NUL too. Null when memory runs out, which new_db and add_prop check.
char* dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Moves p past the word it returns, so repeated calls walk the line. At the end of the line the
// word is empty and p stays on the NUL.
std::string next_word(const char*& p) {
  while (ks::base::IsBlank(*p)) ++p;
  const char* s = p;
  while (*p && !ks::base::IsBlank(*p)) ++p;
  return std::string(s, p);
}

DBConfDBInfo_t* new_db(const std::string& name, const std::string& url) {
  // Zeroed memory lets dbconf_free_dbinfo release a half-built record: free ignores the null
  // strings and the property list is empty.
  auto* db = static_cast<DBConfDBInfo_t*>(std::calloc(1, sizeof(DBConfDBInfo_t)));
  if (!db) return nullptr;
  db->dbname = dup(name);
  db->url = dup(url);
  if (!db->dbname || !db->url) {
    dbconf_free_dbinfo(db);
    return nullptr;
  }
  return db;
}

// Appends at the tail, which keeps properties in file order for writing them back. The node is
// linked only once both strings exist, so a failure leaves the list as it was.
bool add_prop(DBConfDBInfo_t* db, const std::string& prop, const std::string& val) {
  auto* pv = static_cast<DBPropVal_t*>(std::calloc(1, sizeof(DBPropVal_t)));
  if (!pv) return false;
  pv->prop = dup(prop);
  pv->val = dup(val);
  if (!pv->prop || !pv->val) {
    std::free(pv->prop);
    std::free(pv->val);
    std::free(pv);
    return false;
  }
  if (db->lastprop) {
    db->lastprop->next = pv;
  } else {
    db->firstprop = pv;
  }
  db->lastprop = pv;
  return true;
}

void free_props(DBPropVal_t* pv) {
  while (pv) {
    DBPropVal_t* next = pv->next;
    if (pv->val) explicit_bzero(pv->val, std::strlen(pv->val));  // may be a password
    std::free(pv->prop);
    std::free(pv->val);
    std::free(pv);
    pv = next;
  }
}

// Adds one line to info and returns a DBCONF code. After an error info still holds the earlier
// lines; the caller frees it.
int parse_line(DBConfInfo_t* info, const char* line) {
  const char* p = line;
  while (ks::base::IsBlank(*p)) ++p;
  // A '#' opens a comment only as the first non-blank character; later in a line it is data.
  if (*p == '\0' || *p == '#') return DBCONF_SUCCESS;
  const char* q = p;
  std::string first = next_word(q);
  if (first == "directory") {
    std::string name = next_word(q);
    std::string url = next_word(q);
    while (ks::base::IsBlank(*q)) ++q;
    // Only blanks may follow the URL, so neither a name nor a URL can contain one.
    if (name.empty() || url.empty() || *q) return DBCONF_ERR_SYNTAX;
    DBConfDBInfo_t* db = new_db(name, url);
    if (!db) return DBCONF_ERR_OUT_OF_MEMORY;
    if (info->lastdb) {
      info->lastdb->next = db;
    } else {
      info->firstdb = db;
    }
    info->lastdb = db;
    return DBCONF_SUCCESS;
  }
  size_t colon = first.find(':');
  // Splits at the first colon and needs text on both sides: "d:" and ":x" are errors, while
  // "a:b:c" is property "b:c" of database "a".
  if (colon == std::string::npos || colon == 0 || colon + 1 == first.size()) return DBCONF_ERR_SYNTAX;
  std::string dbname = first.substr(0, colon);
  std::string prop = first.substr(colon + 1);
  bool encoded = false;
  // Here "encoded" is a keyword and the next word names the property: "d:encoded bindpw eA==" sets
  // bindpw to "x".
  if (prop == "encoded") {
    encoded = true;
    prop = next_word(q);
    if (prop.empty()) return DBCONF_ERR_SYNTAX;
  }
  while (ks::base::IsBlank(*q)) ++q;
  // Blanks at the end are dropped below, so a value that must keep them has to use the encoded
  // form.
  std::string value(q);
  while (!value.empty() && ks::base::IsBlank(value.back())) value.pop_back();
  if (encoded) {
    std::string raw;
    // A decoded NUL is refused because values are kept as C strings and would be cut short there.
    if (!ks::core::base64_decode(value, &raw) || raw.find('\0') != std::string::npos) {
      return DBCONF_ERR_BAD_VALUE;
    }
    value.swap(raw);
    // After the swap raw holds the base64 text, which reveals the value as well as the decoded
    // bytes do.
    explicit_bzero(raw.data(), raw.size());
  }
  // Names are compared with case here, and the first database of that name receives the property.
  DBConfDBInfo_t* db = info->firstdb;
  while (db && std::strcmp(db->dbname, dbname.c_str()) != 0) db = db->next;
  if (!db) return DBCONF_ERR_UNDECLARED;
  bool ok = add_prop(db, prop, value);
  explicit_bzero(value.data(), value.size());
  return ok ? DBCONF_SUCCESS : DBCONF_ERR_OUT_OF_MEMORY;
}

}  // namespace

namespace ks::core {

std::string base64_encode(const std::string& in) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended, which would set high bits and
    // index outside kTable.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  // One or two bytes are left over. For "hello" the loop turns "hel" into "aGVs", and "lo" becomes
  // "bG8=" here.
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += i + 1 < in.size() ? kTable[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Empty text decodes to an empty string. On false, out may hold the groups decoded before the bad
// one.
bool base64_decode(const std::string& in, std::string* out) {
  auto val = ks::base::Base64DigitValue;
  out->clear();
  if (in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + static_cast<size_t>(k)];
      // Padding counts only in the last two places of the final group. It stands as a zero digit,
      // and pad decides below how many bytes come out.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return false;  // data after padding
      v[k] = val(c);
      if (v[k] < 0) return false;
    }
    unsigned w = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                 (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    *out += static_cast<char>(w >> 16);
    if (pad < 2) *out += static_cast<char>((w >> 8) & 0xff);
    if (pad < 1) *out += static_cast<char>(w & 0xff);
  }
  return true;
}

}  // namespace ks::core

int dbconf_read_config_file(const char* file, DBConfInfo_t** conf_info) {
  if (!file || !conf_info) return DBCONF_ERR_CANT_OPEN;
  *conf_info = nullptr;
  // The "e" flag closes the file on exec, so a program started meanwhile does not inherit it.
  FILE* f = std::fopen(file, "re");
  if (!f) return DBCONF_ERR_CANT_OPEN;
  auto* info = static_cast<DBConfInfo_t*>(std::calloc(1, sizeof(DBConfInfo_t)));
  if (!info) {
    std::fclose(f);
    return DBCONF_ERR_OUT_OF_MEMORY;
  }
  int rv = DBCONF_SUCCESS;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  errno = 0;
  while ((n = ::getline(&line, &cap, f)) >= 0) {
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    // parse_line would stop at an embedded NUL and silently ignore the rest of the line.
    if (std::memchr(line, '\0', static_cast<size_t>(n)) != nullptr) {
      rv = DBCONF_ERR_SYNTAX;
      break;
    }
    rv = parse_line(info, line);
    if (rv != DBCONF_SUCCESS) break;
  }
  // getline returns -1 at the end of the file and on a read error alike; ferror tells them apart.
  if (rv == DBCONF_SUCCESS && std::ferror(f)) rv = DBCONF_ERR_READ;
  if (line) {
    // The whole capacity is wiped, since getline reuses the buffer and a short line leaves the
    // tail of a longer one behind.
    explicit_bzero(line, cap);
    std::free(line);
  }
  std::fclose(f);
  if (rv != DBCONF_SUCCESS) {
    dbconf_free_confinfo(info);
    return rv;
  }
  *conf_info = info;
  return DBCONF_SUCCESS;
}

int dbconf_read_default_dbinfo(const char* file, DBConfDBInfo_t** db_info) {
  if (!db_info) return DBCONF_ERR_CANT_OPEN;
  *db_info = nullptr;
  DBConfInfo_t* info = nullptr;
  int rv = dbconf_read_config_file(file, &info);
  if (rv != DBCONF_SUCCESS) return rv;
  DBConfDBInfo_t* chosen = info->firstdb;
  for (DBConfDBInfo_t* db = info->firstdb; db; db = db->next) {
    if (strcasecmp(db->dbname, "default") == 0) {
      chosen = db;
      break;
    }
  }
  if (chosen) {
    // Detach the chosen record from the list before freeing the rest.
    DBConfDBInfo_t** link = &info->firstdb;
    while (*link != chosen) link = &(*link)->next;
    *link = chosen->next;
    // The caller gets a single record. info->lastdb may still point to it, but
    // dbconf_free_confinfo walks from firstdb only.
    chosen->next = nullptr;
  }
  dbconf_free_confinfo(info);
  *db_info = chosen;
  return DBCONF_SUCCESS;
}

int dbconf_get_dbnames(const char* file, char*** names, int* count) {
  if (!names) return DBCONF_ERR_CANT_OPEN;
  *names = nullptr;
  if (count) *count = 0;
  DBConfInfo_t* info = nullptr;
  int rv = dbconf_read_config_file(file, &info);
  if (rv != DBCONF_SUCCESS) return rv;
  int n = 0;
  for (DBConfDBInfo_t* db = info->firstdb; db; db = db->next) ++n;
  // The extra zeroed slot is the terminating null that dbconf_free_dbnames stops at.
  auto** list = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  if (!list) {
    dbconf_free_confinfo(info);
    return DBCONF_ERR_OUT_OF_MEMORY;
  }
  int i = 0;
  for (DBConfDBInfo_t* db = info->firstdb; db; db = db->next) list[i++] = dup(db->dbname);
  dbconf_free_confinfo(info);
  *names = list;
  if (count) *count = n;
  return DBCONF_SUCCESS;
}

int dbconf_free_dbnames(char** names) {
  if (!names) return 0;
  for (char** p = names; *p; ++p) std::free(*p);
  std::free(names);
  return 0;
}

// Frees this record alone and not the ones after it, so a list walk must read next first.
void dbconf_free_dbinfo(DBConfDBInfo_t* db) {
  if (!db) return;
  std::free(db->dbname);
  std::free(db->url);
  free_props(db->firstprop);
  std::free(db);
}

void dbconf_free_confinfo(DBConfInfo_t* info) {
  if (!info) return;
  DBConfDBInfo_t* db = info->firstdb;
  while (db) {
    DBConfDBInfo_t* next = db->next;
    dbconf_free_dbinfo(db);
    db = next;
  }
  std::free(info);
}

// Case is ignored and the first match wins. The pointer belongs to the record and dies with it.
const char* dbconf_find_prop(const DBConfDBInfo_t* db, const char* prop) {
  if (!db || !prop) return nullptr;
  for (DBPropVal_t* pv = db->firstprop; pv; pv = pv->next) {
    if (strcasecmp(pv->prop, prop) == 0) return pv->val;
  }
  return nullptr;
}

int dbconf_output_db_directive(FILE* fp, const char* dbname, const char* url) {
  if (!fp || !dbname || !url) return DBCONF_ERR_WRITE;
  return std::fprintf(fp, "directory %s %s\n", dbname, url) < 0 ? DBCONF_ERR_WRITE : DBCONF_SUCCESS;
}

int dbconf_output_propval(FILE* fp, const char* dbname, const char* prop, const char* val,
                          int encoded) {
  if (!fp || !dbname || !prop) return DBCONF_ERR_WRITE;
  if (!val) val = "";
  int r;
  if (encoded) {
    // The encoded text is wiped after writing because anyone can decode it.
    std::string enc = ks::core::base64_encode(val);
    r = std::fprintf(fp, "%s:encoded %s %s\n", dbname, prop, enc.c_str());
    explicit_bzero(enc.data(), enc.size());
  } else {
    r = std::fprintf(fp, "%s:%s %s\n", dbname, prop, val);
  }
  return r < 0 ? DBCONF_ERR_WRITE : DBCONF_SUCCESS;
}
