// The permanent certificate database: one Berkeley DB 1.85 hash file
// (conventionally "cert7.db") holding every trusted CA, every server and
// user certificate and every revocation list of an installation, and the
// database handle that pairs it with an in-memory temporary database.
//
// File format (every integer big-endian; lengths are 16-bit unsigned; a
// text length counts its NUL; a length of 0 means absent). A key is the
// record kind byte followed by:
//   0 version          "Version" and NUL
//   1 certificate      the certificate key (serial bytes, then DER issuer)
//   2 nickname         the nickname and its NUL
//   3 subject          the DER subject name
//   4 revocation list  the DER issuer name of the list
//   5 compromised keys nothing (there is one such list)
//   6 S/MIME profile   the lower-cased e-mail address and its NUL
//   7 content version  "ContentVersion" and NUL
// A value is [record version 7][kind][flags] and a body:
//   certificate     [SSL trust:2][e-mail trust:2][object-signing trust:2]
//                   [C:2][N:2][C bytes DER][N bytes nickname; N = 1 for none]
//   nickname        [S:2][S bytes DER subject]
//   subject         [n:2][N:2][E:2][nickname][e-mail][n key lengths:2 each]
//                   [n key-ID lengths:2 each][the keys][the key IDs]
//                   in list order, newest certificate first
//   revocation      [L:2][U:2][L bytes DER list][U bytes URL]
//   S/MIME profile  [S:2][O:2][D:2][subject][options][date]; options and
//                   date both present or both absent
//   version         empty (the record version byte is the file version)
//   content version one byte
// Older files (read only to upgrade them): version 6 and 5 keep the header
// (version byte 6 or 5) but a certificate body has three one-byte trust
// words ([S][E][O][C:2][N:2]...) and a version-6 subject body lacks the N
// and E fields; version-4 values have no header at all.
//
// Safety of the administrators' data: an existing file is never re-created
// or truncated. A file that cannot be opened as a hash file, has no
// readable version record, or holds another version is refused with
// SECERR_BAD_DATABASE and left as it was. A new file is made (mode 0600)
// and filled under another name beside it, and linked into place only when
// complete: a failed upgrade leaves no file. A failed compound
// change (adding a certificate) puts back every record it wrote or replaced.
// A length that does not fit its 16-bit field is refused on write
// (SECERR_INVALID_ARGS), never cut short; every decoder checks each length
// against the bytes present, and a damaged record gives SECERR_BAD_DATABASE.
//
// Several processes (the server, the CGIs it starts, outside tools over the
// token module) use one file, and no file is ever written where it stands.
// Every change as a whole (a record written or deleted; adding or deleting
// a certificate with its nickname and subject records, a trust change, a
// nickname, an S/MIME profile, a revocation list added or replaced, the
// root list and content version) runs under an exclusive flock on the file
// (a writer waits for it however many others come first) and is made on a
// copy of the file beside it (unique name, the file's owner, group and mode
// as ks::db185::NewFile gives them), which is synced, flushed to disk and
// renamed over the file when the change is complete; a symbolic link is
// followed to the file it names. A writer killed at any instant, or a
// failure at any step, leaves the file as it was or as the change made it,
// and the copies killed writers left are removed by the next writer once
// it holds the lock. The directory must be writable by every process that
// changes the database: a change it may not make there, or one whose new
// file could not keep what the file's owner and group need to open it, is
// refused with SECERR_READ_ONLY and an error text that names the directory
// or the file (PR_GetErrorText). Readers take no lock: a handle reads a
// view of the file opened read-only, which no writer of this system
// changes under it, and at the outermost entry of its monitor looks at the
// view's file with one fstat; when it lost its name (another process's
// change) or another program wrote or cut it in place, the handle looks at
// the path and opens the file it names (once it is whole again) and brings
// its store's copies up to it. That look is made once per call of the
// library: a public function that reaches the file more than once (a
// verification, a chain, an import, a listing, the token's look-ups) holds
// a ks::db185::CallScope for the call, in which every later entry of the
// monitor reads the view as the first look left it; so a change another
// process finished is seen at the next call. Nothing maps the file: one cut where it
// stands faults nobody. A process that may no longer open the file (a
// server that has since taken another user) reads on through the view it
// has. A missing file is built under another name and linked into place
// under an exclusive flock on its directory, which opens that find no file
// wait for. A file whose header the format does not allow is refused before
// the 1.85 library reads it, and a record of a size its file cannot hold
// (a damaged page) is refused as damaged (SECERR_BAD_DATABASE).
//
// Locks, outermost first: the handle's monitor (re-entrant; around every
// compound operation), the file's flock (changes only), the certificate
// trust lock, and
// the process-wide database lock (made once; held only around one call into
// a hash file). A thread never uses two handles of one file at once.
#ifndef SECURITY_LIB_CERT_CERTDB_H
#define SECURITY_LIB_CERT_CERTDB_H

#include <cstdint>

#include "platform/db185/db185.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/types.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/types.h"

namespace ks::db185 {
class RecordWalk;
}

// ------------------------------------------------------------------ trust
// Trust flags, the same bits in each of the three words.
inline constexpr unsigned int TRUST_VALID_PEER = 1;
inline constexpr unsigned int TRUST_TRUSTED_PEER = 2;
inline constexpr unsigned int TRUST_SEND_WARNING = 4;
inline constexpr unsigned int TRUST_VALID_CA = 8;
inline constexpr unsigned int TRUST_TRUSTED_CA = 16;
inline constexpr unsigned int TRUST_BUILTIN_CA = 32;
inline constexpr unsigned int TRUST_USER = 64;
inline constexpr unsigned int TRUST_TRUSTED_CLIENT_CA = 128;
inline constexpr unsigned int TRUST_FLAG_I = 256;
inline constexpr unsigned int TRUST_STEP_UP_CA = 512;
inline constexpr unsigned int TRUST_PROTECTED_OBJECT_SIGNING_CA = 1024;

// The trust of a permanent certificate. Stored as 16-bit words: a word
// above 0xFFFF cannot be written (SECERR_INVALID_ARGS).
struct CERTCertTrust {
  uint32_t sslFlags;
  uint32_t emailFlags;
  uint32_t objectSigningFlags;
};

// ------------------------------------------------------------------ records
inline constexpr int CERT_DB_FILE_VERSION = 7;
// The content version of this release's built-in root list.
inline constexpr int CERT_DB_CONTENT_VERSION = 7;

enum DBEntryType : int32_t {
  DB_ENTRY_TYPE_VERSION = 0,
  DB_ENTRY_TYPE_CERT = 1,
  DB_ENTRY_TYPE_NICKNAME = 2,
  DB_ENTRY_TYPE_SUBJECT = 3,
  DB_ENTRY_TYPE_REVOCATION = 4,
  DB_ENTRY_TYPE_KEY_REVOCATION = 5,
  DB_ENTRY_TYPE_SMIME_PROFILE = 6,
  DB_ENTRY_TYPE_CONTENT_VERSION = 7,
};

// First member of every decoded record; the record and its fields live in
// `arena` (2048-byte chunks), which DestroyDBEntry frees.
struct DBEntryCommon {
  DBEntryType type;
  uint32_t version;  // record version (7 for every record written)
  uint32_t flags;    // the flags byte: written as given (0), kept on read
  PLArenaPool* arena;
};

struct DBCertEntry {
  DBEntryCommon common;
  CERTCertTrust trust;
  SECItem derCert;
  char* nickname;  // null when the certificate has none
};

struct DBNicknameEntry {
  DBEntryCommon common;
  char* nickname;
  SECItem subjectName;  // DER
};

struct DBSubjectEntry {
  DBEntryCommon common;
  SECItem derSubject;
  uint32_t ncerts;
  char* nickname;      // null when none
  char* emailAddr;     // null when none
  SECItem* certKeys;   // ncerts keys, newest certificate first
  SECItem* keyIDs;     // ncerts key identifiers, the same order
};

struct DBCrlEntry {
  DBEntryCommon common;  // kind 4 (revocation list) or 5 (compromised keys)
  SECItem derCrl;
  char* url;             // null when none
};

struct DBSMimeEntry {
  DBEntryCommon common;
  char* emailAddr;       // heap copy (PORT_Free'd by DestroyDBEntry)
  SECItem subjectName;   // DER
  SECItem smimeOptions;  // empty when none
  SECItem optionsDate;   // UTCTime encoding; empty when none
};

struct DBVersionEntry {
  DBEntryCommon common;
};

struct DBContentVersionEntry {
  DBEntryCommon common;
  unsigned char contentVersion;
};

// ------------------------------------------------------------------ handle
namespace ks::cert {
struct PermFile;
}

struct CERTCertDBHandle {
  DB* permCertDB;      // this process's view of the permanent file (read-only
                       // between writes), or null when closed
  DB* tempCertDB;      // the in-memory temporary database
  PRMonitor* dbMon;    // serialises compound operations; re-entrant
  // Beyond the records: what the handle knows of its permanent file, which
  // other processes may write (null for an in-memory database, and while a
  // new file is being filled). Set and cleared under the monitor, and read
  // without it (atomically) by CERT_CertDBGeneration.
  ks::cert::PermFile* permFile;
  // The views of the permanent records the handle has had: one more for
  // each change it made or saw (CERT_CertDBGeneration). Counted under the
  // monitor and read without it, both atomically (std::atomic_ref).
  unsigned long long generation;
};

// (argument, file version) -> heap text (PORT_Alloc) naming that version's
// file, or null. Versions 6, 5 and 4 are asked only when creating a file.
using CERTDBNameCallback = char* (*)(void* arg, int dbVersion);
// Called with each permanent certificate and its record key (without the
// kind byte); a non-zero result stops the walk.
using CERTPermCertCallback = SECStatus (*)(CERTCertificate* cert, SECItem* key, void* arg);
// Called with each record of a kind: the whole value, the key without its
// kind byte, the kind.
using PermCertCallback = SECStatus (*)(const SECItem* data, const SECItem* key, DBEntryType type, void* arg);

// ------------------------------------------------------------ hash wrappers
// Each holds the process-wide database lock around one call of the hash
// method and returns that call's result (0, 1 for absent or end, -1). Get
// and Seq give -1 (errno EINVAL) for a record its file cannot hold (a
// damaged page: ks::db185::RecordFits). A walk of every record goes through
// certdb_Walk, one step of a ks::db185::RecordWalk under the lock, which
// also refuses a walk past what the file holds.
void certdb_InitDBLock();
int certdb_Get(DB* db, DBT* key, DBT* data, unsigned flags);
int certdb_Put(DB* db, DBT* key, DBT* data, unsigned flags);
int certdb_Del(DB* db, DBT* key, unsigned flags);
int certdb_Seq(DB* db, DBT* key, DBT* data, unsigned flags);
int certdb_Walk(ks::db185::RecordWalk* walk, DBT* key, DBT* data);
int certdb_Sync(DB* db, unsigned flags);
int certdb_Close(DB* db);

// ------------------------------------------------------------ generic records
// Stores [version][kind][flags] + body under the key (its first byte set to
// the kind), replacing, as one change (or as part of the change of the
// write scope it runs in); -1 with SECERR_BAD_DATABASE.
SECStatus WriteDBEntry(CERTCertDBHandle* handle, DBEntryCommon* entry, SECItem* dbkey, SECItem* dbentry);
// Fetches the record of entry->type under the key (first byte set here).
// Absent, shorter than 3 bytes, a version byte other than 7 or another kind
// -> SECERR_BAD_DATABASE. Fills version and flags; the body is copied into
// the pool (an empty body leaves `dbentry` empty).
SECStatus ReadDBEntry(CERTCertDBHandle* handle, DBEntryCommon* entry, SECItem* dbkey, SECItem* dbentry,
                      PLArenaPool* arena);
// Deletes the record (first key byte set to the kind), the same way;
// SECERR_BAD_DATABASE when there is none.
SECStatus DeleteDBEntry(CERTCertDBHandle* handle, DBEntryType type, SECItem* dbkey);
// Frees any record of the kinds above (null accepted).
void DestroyDBEntry(DBEntryCommon* entry);

// ------------------------------------------------------------ certificates
DBCertEntry* NewDBCertEntry(const SECItem* derCert, const char* nickname, const CERTCertTrust* trust, int flags);
SECStatus EncodeDBCertEntry(const DBCertEntry* entry, PLArenaPool* arena, SECItem* dbitem);
SECStatus EncodeDBCertKey(const SECItem* certKey, PLArenaPool* arena, SECItem* dbkey);
// Unpacks a body of entry->common.version (7: 16-bit trust words; 4, 5, 6:
// one byte each) into the record.
SECStatus DecodeDBCertEntry(DBCertEntry* entry, const SECItem* dbentry);
// A version-4 value (no header) as a version-7 record; null on failure.
DBCertEntry* DecodeV4DBCertEntry(const unsigned char* buf, int len);
DBCertEntry* ReadDBCertEntry(CERTCertDBHandle* handle, const SECItem* certKey);
SECStatus WriteDBCertEntry(CERTCertDBHandle* handle, DBCertEntry* entry);
SECStatus DeleteDBCertEntry(CERTCertDBHandle* handle, const SECItem* certKey);

// ------------------------------------------------------------ nicknames
DBNicknameEntry* NewDBNicknameEntry(const char* nickname, const SECItem* subjectName, unsigned flags);
SECStatus EncodeDBNicknameEntry(const DBNicknameEntry* entry, PLArenaPool* arena, SECItem* dbitem);
SECStatus EncodeDBNicknameKey(const char* nickname, PLArenaPool* arena, SECItem* dbkey);
SECStatus DecodeDBNicknameEntry(DBNicknameEntry* entry, const SECItem* dbentry);
DBNicknameEntry* ReadDBNicknameEntry(CERTCertDBHandle* handle, const char* nickname);
SECStatus WriteDBNicknameEntry(CERTCertDBHandle* handle, DBNicknameEntry* entry);
// A null nickname succeeds at once.
SECStatus DeleteDBNicknameEntry(CERTCertDBHandle* handle, const char* nickname);

// ------------------------------------------------------------ subjects
DBSubjectEntry* NewDBSubjectEntry(const SECItem* derSubject, const SECItem* certKey, const SECItem* keyID,
                                  const char* nickname, const char* emailAddr, unsigned flags);
SECStatus EncodeDBSubjectEntry(const DBSubjectEntry* entry, PLArenaPool* arena, SECItem* dbitem);
SECStatus EncodeDBSubjectKey(const SECItem* derSubject, PLArenaPool* arena, SECItem* dbkey);
SECStatus DecodeDBSubjectEntry(DBSubjectEntry* entry, const SECItem* dbentry);
DBSubjectEntry* ReadDBSubjectEntry(CERTCertDBHandle* handle, const SECItem* derSubject);
// Replaces the subject's record with this one (the old record is never
// deleted before the new one is in place).
SECStatus WriteDBSubjectEntry(CERTCertDBHandle* handle, DBSubjectEntry* entry);
SECStatus DeleteDBSubjectEntry(CERTCertDBHandle* handle, const SECItem* derSubject);

// ------------------------------------------------------------ revocation lists
// type: DB_ENTRY_TYPE_REVOCATION or DB_ENTRY_TYPE_KEY_REVOCATION.
DBCrlEntry* NewDBCrlEntry(const SECItem* derCrl, const char* url, DBEntryType type, int flags);
SECStatus EncodeDBCrlEntry(const DBCrlEntry* entry, PLArenaPool* arena, SECItem* dbitem);
// The kind byte followed by the data (nothing after it for kind 5).
SECStatus EncodeDBGenericKey(const SECItem* certKey, PLArenaPool* arena, SECItem* dbkey, DBEntryType entryType);
SECStatus DecodeDBCrlEntry(DBCrlEntry* entry, const SECItem* dbentry);
DBCrlEntry* ReadDBCrlEntry(CERTCertDBHandle* handle, const SECItem* certKey, DBEntryType crlType);
// Keyed by the list's DER issuer (CERT_KeyFromDERCrl); a compromised-key
// list always replaces the one stored, whatever its issuer.
SECStatus WriteDBCrlEntry(CERTCertDBHandle* handle, DBCrlEntry* entry);
SECStatus DeleteDBCrlEntry(CERTCertDBHandle* handle, const SECItem* certKey, DBEntryType crlType);
// The DER issuer name of a DER signed revocation list, in the pool.
SECStatus CERT_KeyFromDERCrl(PLArenaPool* arena, const SECItem* derCrl, SECItem* key);

// ------------------------------------------------------------ S/MIME profiles
// Options and date are used only together (either null: neither is kept).
DBSMimeEntry* NewDBSMimeEntry(const char* emailAddr, const SECItem* subjectName, const SECItem* smimeOptions,
                              const SECItem* optionsDate, unsigned flags);
SECStatus EncodeDBSMimeEntry(const DBSMimeEntry* entry, PLArenaPool* arena, SECItem* dbitem);
SECStatus EncodeDBSMimeKey(const char* emailAddr, PLArenaPool* arena, SECItem* dbkey);
SECStatus DecodeDBSMimeEntry(DBSMimeEntry* entry, const SECItem* dbentry, const char* emailAddr);
DBSMimeEntry* ReadDBSMimeEntry(CERTCertDBHandle* handle, const char* emailAddr);
SECStatus WriteDBSMimeEntry(CERTCertDBHandle* handle, DBSMimeEntry* entry);
SECStatus DeleteDBSMimeEntry(CERTCertDBHandle* handle, const char* emailAddr);

// ------------------------------------------------------------ versions
DBVersionEntry* NewDBVersionEntry(unsigned flags);
// Null when the file has no readable version record.
DBVersionEntry* ReadDBVersionEntry(CERTCertDBHandle* handle);
SECStatus WriteDBVersionEntry(CERTCertDBHandle* handle, DBVersionEntry* entry);
DBContentVersionEntry* NewDBContentVersionEntry(unsigned flags);
// Null when absent or damaged (a body other than one byte: SECERR_BAD_DATABASE).
DBContentVersionEntry* ReadDBContentVersionEntry(CERTCertDBHandle* handle);
SECStatus WriteDBContentVersionEntry(CERTCertDBHandle* handle, DBContentVersionEntry* entry);
SECStatus DeleteDBContentVersionEntry(CERTCertDBHandle* handle);

// ------------------------------------------------------------ the database
// Opens the handle (allocated by the caller): the global lock, a monitor,
// the in-memory temporary database, then the permanent file. Failure: -1
// with SECERR_BAD_DATABASE and nothing left open.
SECStatus CERT_OpenCertDB(CERTCertDBHandle* handle, PRBool readOnly, CERTDBNameCallback namecb, void* cbarg);
// The same with one file name for every version.
SECStatus CERT_OpenCertDBFilename(CERTCertDBHandle* handle, char* certdbname, PRBool readOnly);
// Opens the version-7 file named by the callback. A missing file: read-only
// -> SECERR_BAD_DATABASE; read-write -> made (mode 0600) with its version
// record, filled from the version-6, 5 or 4 file the callback names (the
// first that opens), else with the built-in roots, given its content
// version and linked into place. An open that finds the file missing while
// another process makes it waits for it. An existing file that is not a
// version-7 certificate database is refused (SECERR_BAD_DATABASE) and left
// untouched.
SECStatus SEC_OpenPermCertDB(CERTCertDBHandle* handle, PRBool readOnly, CERTDBNameCallback namecb, void* cbarg);
// Closes the permanent file only (null handle or closed file accepted).
void CERT_ClosePermCertDB(CERTCertDBHandle* handle);
// Closes both databases and the monitor of a handle that is no longer used
// (and clears the default when it is this handle).
void CERT_CloseCertDB(CERTCertDBHandle* handle);
void CERT_SetDefaultCertDB(CERTCertDBHandle* handle);
CERTCertDBHandle* CERT_GetDefaultCertDB();
// Enter and leave the handle's monitor. The outermost entry follows the
// file (one fstat, once per call of the library; see above).
void CERT_LockDB(CERTCertDBHandle* handle);
void CERT_UnlockDB(CERTCertDBHandle* handle);
// The number of times this handle's view of its file has changed (its own
// writes and other processes' changes), after bringing the view up to the
// file as it is now. Equal values: the records are as they were. When
// nothing changed, one fstat of the view's file (none after the first look
// of a call scope) and a read of the counter, without the monitor (once a
// second, or when the file changed, the monitor and a stat). 0 for a null
// handle.
unsigned long long CERT_CertDBGeneration(CERTCertDBHandle* handle);

// The upgrades of older files into the (new, empty) file of the handle;
// the old file is only read.
SECStatus UpdateV6DB(CERTCertDBHandle* handle, DB* updatedb);
SECStatus UpdateV5DB(CERTCertDBHandle* handle, DB* updatedb);
SECStatus UpdateV4DB(CERTCertDBHandle* handle, DB* updatedb);

// Writes the certificate, nickname and subject records of a certificate
// and gives back the new certificate record, or null. A certificate whose
// key is already stored is refused (SECERR_INVALID_ARGS: nothing stored is
// replaced). Without an in-memory subject list, the certificate joins the
// subject record in the file, newest first, or gets one of its own; a
// subject that has a nickname keeps it. Any failure puts back every record
// the add wrote or replaced.
DBCertEntry* AddCertToPermDB(CERTCertDBHandle* handle, CERTCertificate* cert, const char* nickname,
                             const CERTCertTrust* trust);
// True when the certificate's key is in the temporary or the permanent
// database, or cannot be computed.
PRBool SEC_CertDBKeyConflict(const SECItem* derCert, CERTCertDBHandle* handle);
// True when a nickname record names another subject.
PRBool SEC_CertNicknameConflict(const char* nickname, const SECItem* derSubject, CERTCertDBHandle* handle);

// Finders of permanent certificate records (null when absent).
DBCertEntry* SEC_FindPermCertByKey(CERTCertDBHandle* handle, const SECItem* certKey);
// The first (newest) certificate of the subject's record.
DBCertEntry* SEC_FindPermCertByName(CERTCertDBHandle* handle, const SECItem* derSubject);
DBCertEntry* SEC_FindPermCertByNickname(CERTCertDBHandle* handle, const char* nickname);

// Calls cb for every record of the kind; the first non-zero result stops
// the walk and is returned. -1 when the file cannot be read or is empty.
SECStatus SEC_TraverseDBEntries(CERTCertDBHandle* handle, DBEntryType type, PermCertCallback callback,
                                void* udata);
// Under the monitor, calls cb with a freshly decoded certificate (not in
// the temporary store) for each certificate record, with its record, trust
// and handle attached; the certificate is released after the call (a
// callback that keeps it takes a reference). Records that do not decode
// are passed over.
SECStatus SEC_TraversePermCerts(CERTCertDBHandle* handle, CERTPermCertCallback certfunc, void* udata);
// The certificate of a certificate record, from the record's whole value
// as the file keeps it (a value SEC_TraverseDBEntries hands out): decoded
// afresh with the record, its trust and nickname and the handle attached,
// as SEC_TraversePermCerts hands them out (a new reference, not in the
// temporary store). Null when the value is no certificate record or does
// not decode, and with userOnly for a record without TRUST_USER in any of
// its trust words (its certificate is then not decoded).
CERTCertificate* SEC_DecodePermCertRecord(CERTCertDBHandle* handle, const SECItem* value, PRBool userOnly);
// Number of certificate records; of certificates listed for a subject (-1
// when it has no record); of certificates of a nickname's subject (0 when
// unknown).
int CERT_NumPermCerts(CERTCertDBHandle* handle);
int CERT_NumPermCertsForSubject(CERTCertDBHandle* handle, const SECItem* derSubject);
int CERT_NumPermCertsForNickname(CERTCertDBHandle* handle, const char* nickname);
// The count of the certificate's subject record; 0 when there is none.
int CERT_NumPermCertsForCertSubject(CERTCertificate* cert);

// Under the monitor and the trust lock, sets the certificate's trust words
// and rewrites its record as the file holds it (what another process
// changed in it stays). -1 when it has no trust record, the file no longer
// holds the record, or the write fails (the certificate then keeps its old
// trust).
SECStatus CERT_ChangeCertTrust(CERTCertDBHandle* handle, CERTCertificate* cert, const CERTCertTrust* trust);
// The stored content version; 0 when absent.
int CERT_GetDBContentVersion(CERTCertDBHandle* handle);
// Stores this release's content version (7) whatever is passed.
void CERT_SetDBContentVersion(int version, CERTCertDBHandle* handle);

// The built-in roots: every root into a new database, and the changes of
// this release's list into an existing one, which then records this
// release's content version (builtin_roots.h).
SECStatus CERT_InitCertDB(CERTCertDBHandle* handle);
SECStatus CERT_AddNewCerts(CERTCertDBHandle* handle);

#endif  // SECURITY_LIB_CERT_CERTDB_H
