// The small interface of the Berkeley DB 1.85 library that the certificate,
// key and module databases (and the OID index) use: dbopen() and the hash
// access method. The system links the real 1.85 library (Debian's
// libdb1-compat), so these records keep that library's layout exactly.
#ifndef PLATFORM_DB185_DB185_H
#define PLATFORM_DB185_DB185_H

#include <cstddef>
#include <cstdint>
#include <fcntl.h>

extern "C" {

// A key or a value: a pointer and a byte count.
struct DBT {
  void* data;
  size_t size;
};

enum DBTYPE { DB_BTREE, DB_HASH, DB_RECNO };

// Flags of the access-method calls.
enum : unsigned {
  R_CURSOR = 1,       // del, put, seq
  R_FIRST = 3,        // seq: first record
  R_IAFTER = 4,       // put (recno)
  R_IBEFORE = 5,      // put (recno)
  R_LAST = 6,         // seq (btree, recno)
  R_NEXT = 7,         // seq: next record
  R_NOOVERWRITE = 8,  // put: fail (return 1) if the key exists
  R_PREV = 9,         // seq (btree, recno)
  R_SETCURSOR = 10,   // put (btree)
  R_RECNOSYNC = 11,   // sync (recno)
};

// An open database. Every call returns 0 on success, -1 on error (errno
// set); get, del and seq return 1 when the key is not there (or at the end),
// put with R_NOOVERWRITE returns 1 when the key exists.
struct DB {
  DBTYPE type;
  int (*close)(DB* db);
  int (*del)(const DB* db, const DBT* key, unsigned flags);
  int (*get)(const DB* db, const DBT* key, DBT* data, unsigned flags);
  int (*put)(const DB* db, DBT* key, const DBT* data, unsigned flags);
  int (*seq)(const DB* db, DBT* key, DBT* data, unsigned flags);
  int (*sync)(const DB* db, unsigned flags);
  void* internal;
  int (*fd)(const DB* db);
};

// Parameters of the hash access method; zero fields take the library's
// defaults.
struct HASHINFO {
  unsigned bsize;      // bucket size
  unsigned ffactor;    // fill factor
  unsigned nelem;      // expected number of elements
  unsigned cachesize;  // bytes to cache
  uint32_t (*hash)(const void* key, size_t len);
  int lorder;          // byte order of the file (0: host)
};

// Opens (or creates, with O_CREAT) the database in file; a null file name
// gives a database held in memory only.
DB* dbopen(const char* file, int flags, int mode, DBTYPE type, const void* openinfo);

}  // extern "C"

#endif  // PLATFORM_DB185_DB185_H
