// The local user database: users with passwords, and the client
// certificates registered to them.
//
// The database is one Berkeley DB 1.85 hash file (platform/db185/db185.h);
// the name the server functions pass ("userdb") is the file's path. The
// file holds two kinds of record, told apart by the first byte of the key:
//
//   key 'U' + user name            value: user record
//   key 'C' + certificate DER      value: certificate record
//
// A user record is
//   u8  format (1)
//   u32 length + bytes    the password, as pw_enc made it
//   u32 length + bytes    the real name ("" when none)
//   i32                   uid
//   i32                   flags
//   u32 length + bytes    the DER of the user's certificate (0 bytes: none)
// and a certificate record is
//   u8  format (1)
//   u32 length + bytes    the user's name
// with every integer big-endian. Texts hold no NUL byte; a record with
// bytes left over, a length past its end or another format is damaged.
//
// Opening with flags 0 reads (a shared flock on the file for as long as it
// is open); KSADB_OPEN_CREATE writes and creates the file, mode 0600 (an
// exclusive flock, and the file synced before it is closed). Readers and a
// writer therefore never see each other's records half-written.
//
// Every function that can fail returns 0, or -1 with the reason added to
// the error frame (damaged records included: never a crash or a match).
#ifndef PLATFORM_SERVERCORE_KSADB_H
#define PLATFORM_SERVERCORE_KSADB_H

#include <cstddef>
#include <optional>
#include <string>

#include "platform/servercore/acl.h"

// A user of the local database (ksadbFindByName, kind KSADB_KIND_USER).
struct UserObj_s {
  char* name;
  char* password;   // encoded (pw_enc); zeroed by userFree
  char* real_name;  // or null
  int uid;
  int flags;
};

// A client certificate as the server core sees it: its whole DER encoding.
struct KsadbCert {
  const unsigned char* der;
  unsigned int len;
};

constexpr int KSADB_KIND_USER = 2;
constexpr int KSADB_OPEN_CREATE = 1;       // ksadbOpen: write, creating the file
constexpr int KSADB_ERR_CERT_TAKEN = -7;   // the certificate or the user already has another partner

// No set-up is needed; 0.
int ksadbCertInitialize(int a, int b);
// Opens the database file dbname: 0 with *db, or -1 with *db null.
int ksadbOpen(KSErr_s* errp, const char* dbname, int flags, void** db);
// Closes it (a writer's file synced first); null is ignored.
void ksadbClose(void* db, int flags);
// The user of that name: 0 with *obj (a UserObj_s*, released with
// userFree), or -1 (no such user, a damaged record, kind not 2).
int ksadbFindByName(KSErr_s* errp, void* db, const char* name, int kind, void** obj);
// The name of the user the certificate (a KsadbCert*) is registered to:
// 0 with *user (released with free), or -1.
int ksadbGetUserByCert(KSErr_s* errp, void* db, void* cert, char** user);
// Registers the certificate (a KsadbCert*) to an existing user: 0 (also
// when that pair is registered already), KSADB_ERR_CERT_TAKEN when the
// certificate belongs to another user or the user has another certificate,
// or -1.
int ksadbPutUserByCert(KSErr_s* errp, void* db, void* cert, const char* user);
// Adds a user, or gives an existing one a new password (the rest of its
// record kept): stores pw_enc(clear_password). 0 or -1.
int ksadbAddUser(KSErr_s* errp, void* db, const char* name, const char* clear_password);
// Removes a user and its certificate record. 0, or -1 (no such user too).
int ksadbRemoveUser(KSErr_s* errp, void* db, const char* name);
// Releases a user object (its password zeroed first); null is ignored.
void userFree(UserObj_s* user);

namespace ks::servercore {

// A user record taken apart (see the layout above).
struct KsadbUserRecord {
  std::string password, real_name;
  int uid = 0;
  int flags = 0;
  std::string cert_der;  // empty: no certificate
};

// The record's bytes; Decode* give nothing for damaged bytes.
std::string EncodeUserRecord(const KsadbUserRecord& user);
std::optional<KsadbUserRecord> DecodeUserRecord(const void* data, std::size_t size);
std::string EncodeCertRecord(const std::string& user);
std::optional<std::string> DecodeCertRecord(const void* data, std::size_t size);

}  // namespace ks::servercore

#endif
