// The private-key database: the built-in token's private keys, each
// encrypted under a key derived from the token password, in a Berkeley DB
// 1.85 hash file (version 3; version-2 files are upgraded).
//
// File records (keys are raw bytes without NUL):
//   "Version"        one byte, 3
//   "global-salt"    the salt of the password item (16 random bytes, or what
//                    an upgraded file held)
//   "password-check" a key record (below) without nickname whose payload is
//                    [L][L bytes of the algorithm's OID][the check text
//                    "password-check" encrypted under the password item]
//   public value     the key record of that key: the RSA modulus or the DSA
//                    public value in its signed form (00 in front when the
//                    top bit is set)
// Key record, version 3: [3][salt length S][nickname length N, its NUL
// counted][S salt bytes][N nickname bytes][payload: the DER
// EncryptedPrivateKeyInfo of the PKCS #8 PrivateKeyInfo of the key].
// The nickname is the key's label on the token. What else the token keeps
// of a key (SECKEYTokenAttributes: its identifier, its limits, its subject)
// travels as attributes of its PrivateKeyInfo, so inside the encryption;
// records without them read as always, and readers that do not know them
// pass them over.
// Version 2 (read only, while upgrading): [2][S][S salt bytes][payload],
// keyed by the nickname with its NUL.
//
// Password item: SHA-1(global salt || password), 20 bytes; 20 zero bytes for
// a null password. Key encryption: the PBE form of the default algorithm
// (iteration count 1, a fresh 8-byte salt kept in the record too), or, for
// old data, the RC4 form (key MD5(record salt || password item)).
//
// Nothing here ever destroys a database: an existing file that does not
// open, has no "Version" or another version is refused (SECERR_BAD_DATABASE)
// and left untouched. Files are created from a complete new file moved into
// place.
//
// Files across processes (the server, the CGIs it starts, outside tools
// over the token module): a file is never written where it stands. Every
// change (a key stored, deleted or given a new nickname, identifier, flags
// or subject, the password set or changed, an upgrade) is made on a copy
// beside the file (or, for a password change and an upgrade, on a complete
// new file), which is synced, flushed to disk and renamed over the file,
// under an exclusive flock on the directory of the file the path names
// (links followed) that every writer honours. A writer killed at any
// instant, or a failure at any step, leaves the file as it was or as the
// change made it, never between; every writer removes the copies killed
// writers left once it holds the lock. The directory must be writable by
// every process that changes the database: one that may not make its new
// file there is refused with SECERR_READ_ONLY and an error text that names
// the directory (PR_GetErrorText), as is one that could not give the new
// file what the file's owner and group need to open it. A handle reads
// through a view of the file opened read-only, which no writer of this
// system changes under it, so reads take no lock; before each operation it
// looks at the file its view reads (one fstat: a replaced file has lost its
// name, one another program cut or wrote in place has another size or
// time; a stat of the path once a second besides) and opens the file the
// path names when the one it reads has changed. Inside a call scope
// (ks::db185::CallScope: a PKCS #11 call of the built-in token, a call of
// the certificate library) only the first operation looks; the others read
// the view as that look left it. Nothing maps the file, so
// a file cut where it stands faults nobody: lookups read on from the view
// or fail until the file is whole again.
//
// Threads: every operation on a handle runs under that handle's lock, so one
// handle may be shared. Password callbacks are called outside the lock; the
// traversal callback runs on a copy of the records, outside the lock, and
// may call back into the database.
//
// Errors: database errors SECERR_BAD_DATABASE (a header the format does not
// allow, a record of a size the file cannot hold); a change the process may
// not make (the directory, the owner) SECERR_READ_ONLY; memory
// SECERR_NO_MEMORY; a wrong password -1 from the check and
// SECERR_BAD_PASSWORD when a key fails to decode after decryption.
#ifndef SECURITY_LIB_KEY_KEY_DATABASE_H
#define SECURITY_LIB_KEY_KEY_DATABASE_H

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db185/db185.h"
#include "platform/db185/shared_file.h"
#include "platform/runtime/sync.h"
#include "security/lib/crypto/lowkey.h"
#include "security/lib/pkcs11/pkcs11_types.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oidtag.h"
#include "security/lib/util/types.h"

// Version of the files this code writes.
inline constexpr int SECKEY_DB_VERSION = 3;
// The check text, encrypted into the password-check record (fixed for good:
// existing files are checked against it).
inline constexpr char SECKEY_PW_CHECK_STRING[] = "password-check";
inline constexpr unsigned SECKEY_PW_CHECK_LEN = 14;

struct KeyDbHandle {
  DB* keydb;              // the open version-3 file
  DB* updatedb;           // the version-2 file while an upgrade runs, else null
  SECItem* global_salt;   // heap item, or null when the file has none
  int version;            // SECKEY_DB_VERSION
  PRBool updating;        // set while every key is re-encrypted under the same password
  // Beyond the records of the file:
  PRLock* lock;           // serialises every operation on the handle
  std::string filename;   // the version-3 file
  bool readOnly;          // opened read-only: no writes, no upgrade
  // The file the view reads: the path names another file after every
  // change, and the file replaced loses its name.
  ks::db185::FileWatch watch;
  // The views the handle has had: 1 once open, one more for each change it
  // made or saw (SECKEY_KeyDBGeneration). Counted under the handle's lock,
  // read without it.
  std::atomic<unsigned long long> generation;
};

// An in-memory key record: the fields of the file record, values in `arena`.
struct KeyDbRecord {
  PLArenaPool* arena;
  char* nickname;   // NUL-terminated, "" when the record has none
  SECItem salt;
  SECItem derPK;    // the payload
};

// What a key record carries for the built-in token beside the key: PKCS #8
// attributes of the key's PrivateKeyInfo, inside the encryption. The
// record's layout stays as it is; a record without them reads as always,
// and a reader that does not know them passes them over (OpenSSL reads the
// PrivateKeyInfo too).
struct SECKEYTokenAttributes {
  // The key's token identifier (CKA_ID) when it is not the default one, as
  // the PKCS #9 localKeyID attribute (an OCTET STRING). Empty: none.
  std::vector<unsigned char> id;
  // The key's limits as the token made it: boolean PKCS #11 attributes
  // (type, value) in the order given, as the attribute of type
  // SECKEY_TOKEN_FLAGS_OID holding SEQUENCE OF SEQUENCE { type INTEGER,
  // value BOOLEAN }. Which types are recorded, and which a reader takes,
  // is the token's choice. No value: the record says nothing of them (it
  // was written before they were kept, or by a writer that does not keep
  // them).
  std::optional<std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>>> flags;
  // The key's subject (CKA_SUBJECT: the DER name it was given, kept as
  // given) as the attribute of type SECKEY_TOKEN_SUBJECT_OID holding one
  // OCTET STRING. Empty: none.
  std::vector<unsigned char> subject;
};
// The type of the flags attribute, DER contents octets: the UUID OID
// 2.25.86815048728765619163280444957765392070 (ITU-T X.667, no registry).
inline constexpr unsigned char SECKEY_TOKEN_FLAGS_OID[] = {0x69, 0x81, 0x82, 0xcf, 0xfc, 0x97, 0xda,
                                                           0xce, 0xca, 0xaa, 0xb3, 0x9b, 0xb5, 0xf2,
                                                           0x8f, 0x8c, 0xa9, 0xcf, 0xad, 0x46};
// The type of the subject attribute: the UUID OID
// 2.25.115461074528737993518337415413361578794.
inline constexpr unsigned char SECKEY_TOKEN_SUBJECT_OID[] = {0x69, 0x81, 0xad, 0xdc, 0xff, 0x9f, 0x8a,
                                                             0xc1, 0xc2, 0x99, 0x9f, 0x86, 0x83, 0x86,
                                                             0xc6, 0xc9, 0xf9, 0x82, 0xa6, 0x2a};

// (argument, handle) -> a heap password item (SECITEM_DupItem form) the
// caller zero-frees; null makes the operation fail.
using SECKEYGetPasswordKey = SECItem* (*)(void* arg, KeyDbHandle* handle);
// (argument, version) -> a heap name (PORT_Alloc) for the file of that
// version (3 current, 2 to upgrade from), or null. The open frees it.
using SECKEYDBNameCallback = char* (*)(void* arg, int dbVersion);
// (key, value, argument) -> 0 to go on; anything else stops the walk.
using SECKEYTraverseKeysFunc = SECStatus (*)(DBT* key, DBT* data, void* pdata);

// Opens the version-3 file named by the callback, read-only or read-write.
// A missing file is created by read-write opens only (from the version-2
// file when the callback names one that can be upgraded, else empty with a
// new global salt). A version-2 file under the version-3 name whose
// version-2 name is the same file is upgraded in place. Null on failure with
// SECERR_BAD_DATABASE (SECERR_NO_MEMORY when the handle cannot be had).
KeyDbHandle* SECKEY_OpenKeyDB(PRBool readOnly, SECKEYDBNameCallback namecb, void* cbarg);
// The same with one name for both versions.
KeyDbHandle* SECKEY_OpenKeyDBFilename(const char* dbname, PRBool readOnly);
// Closes the file and frees the handle; clears the process default when it
// is this handle. Null accepted.
void SECKEY_CloseKeyDB(KeyDbHandle* handle);
// The number of times this handle's view of its file has changed (its own
// writes and other processes' changes), after bringing the view up to the
// file as it is now. Equal values: the records are as they were. When
// nothing changed, one fstat of the view's file (none after the first look
// of a call scope) and a read of the counter, without the handle's lock
// (once a second, or when the file changed, the lock and a stat). 0 for a
// null handle.
unsigned long long SECKEY_KeyDBGeneration(KeyDbHandle* handle);

namespace ks::seckey {
// A change's new file (ks::db185::NewFile) that failed, as the key and the
// certificate databases report it: SECERR_READ_ONLY when this process may
// not make a file in the database's directory, or cannot give the new file
// what others need to open it (nothing is wrong with the database, which
// stays as it was), with a text that names the directory or the file and
// what it needs (PR_GetErrorText); SECERR_BAD_DATABASE otherwise. Always
// SEC_FAILURE.
SECStatus FailNewFile(const ks::db185::NewFile& file);
}  // namespace ks::seckey

// The process default database (the built-in token's) and key-encryption
// algorithm (OID tag; PKCS #12 PBE with SHA-1 and triple DES at start).
void SECKEY_SetDefaultKeyDB(KeyDbHandle* handle);
KeyDbHandle* SECKEY_GetDefaultKeyDB();
void SECKEY_SetDefaultKeyDBAlg(SECOidTag alg);
SECOidTag SECKEY_GetDefaultKeyDBAlg();

// The password item of a password text (null: 20 zero bytes) under a global
// salt (null or empty: SHA-1 of the text alone): a heap item of 20 bytes.
SECItem* SECKEY_HashPassword(const char* pw, const SECItem* salt);

// 0 when the password-check record exists, else -1 (also for null).
SECStatus SECKEY_HasKeyDBPassword(KeyDbHandle* handle);
// What the file as it is now says of its password. Only a file read whole
// that holds neither a password-check record nor any key record (nothing
// but "Version" and "global-salt") is a database without a password: one
// that holds keys, or cannot be read whole, is never taken for a new one.
enum SECKEYDBPasswordState {
  SECKEY_DB_PASSWORD_SET,      // the password-check record is there
  SECKEY_DB_PASSWORD_NONE,     // a new database: no password, no key
  SECKEY_DB_PASSWORD_UNKNOWN,  // keys without a password-check record, a
                               // file that does not read whole, or no handle
};
SECKEYDBPasswordState SECKEY_GetKeyDBPasswordState(KeyDbHandle* handle);
// Sets the first password of a new database: the state is decided, and
// the password-check record written, under the writers' lock, so two
// processes never both set one. -1 when the database is not new (*found,
// when given, tells what it is: SECKEY_DB_PASSWORD_NONE means the write
// itself failed) or cannot be written.
SECStatus SECKEY_InitKeyDBPassword(KeyDbHandle* handle, const SECItem* pwitem, SECKEYDBPasswordState* found);
// Writes the password-check record for the password item (default
// algorithm, or the given one), overwriting, and syncs.
SECStatus SECKEY_SetKeyDBPassword(KeyDbHandle* handle, const SECItem* pwitem);
SECStatus SECKEY_SetKeyDBPasswordAlg(KeyDbHandle* handle, const SECItem* pwitem, SECOidTag algorithm);
// 0 when the password item opens the check record. After a success, a
// read-write handle re-encrypts the file under the default algorithm when
// the check record is in an old form (records of an upgraded version-2 file
// move to their public-value keys then).
SECStatus SECKEY_CheckKeyDBPassword(KeyDbHandle* handle, const SECItem* pwitem);
// Re-encrypts every key and the check record under the new password item
// (default algorithm, or the given one) into a complete new file that
// replaces the old one. The old password must pass the check and every key
// must decrypt, else -1 and nothing changes.
SECStatus SECKEY_ChangeKeyDBPassword(KeyDbHandle* handle, const SECItem* oldpwitem, const SECItem* newpwitem);
SECStatus SECKEY_ChangeKeyDBPasswordAlg(KeyDbHandle* handle, const SECItem* oldpwitem, const SECItem* newpwitem,
                                        SECOidTag algorithm);

// Encrypts an RSA or DSA key under the callback's password item and stores
// it under its public value with the nickname (at most 254 bytes; null for
// none), then syncs. An existing record under that key makes it fail with
// SECERR_ALREADY_IN_DATABASE.
SECStatus SECKEY_StoreKeyByPublicKey(KeyDbHandle* handle, SECKEYLowPrivateKey* privkey, SECItem* pubKeyData,
                                     char* nickname, SECKEYGetPasswordKey f, void* arg);
// The same with the key's identifier (null or empty for none) carried in
// the record.
SECStatus SECKEY_StoreKeyByPublicKeyWithID(KeyDbHandle* handle, SECKEYLowPrivateKey* privkey, SECItem* pubKeyData,
                                           const char* nickname, const SECItem* keyID, SECKEYGetPasswordKey f,
                                           void* arg);
// The same with what the token keeps of the key (null: nothing).
SECStatus SECKEY_StoreKeyWithAttributes(KeyDbHandle* handle, SECKEYLowPrivateKey* privkey, SECItem* pubKeyData,
                                        const char* nickname, const SECKEYTokenAttributes* attrs,
                                        SECKEYGetPasswordKey f, void* arg);
// The record under the public value gets a new nickname (null or "" for
// none); its encrypted key stays as it is, so no password is needed. Synced;
// SECERR_BAD_DATABASE when there is no such record or the file fails.
SECStatus SECKEY_SetKeyNickname(KeyDbHandle* handle, SECItem* pubKeyData, const char* nickname);
// The key under the public value is decrypted with the callback's password
// item and encrypted again with the new identifier (null or empty for none),
// keeping its nickname and its flags. Synced; -1 (SECERR_BAD_PASSWORD when
// the key does not decrypt) and the record unchanged on failure.
SECStatus SECKEY_SetKeyID(KeyDbHandle* handle, SECItem* pubKeyData, const SECItem* keyID, SECKEYGetPasswordKey f,
                          void* arg);
// The same for the key's flags (SECKEYTokenAttributes::flags; no value:
// none), keeping its nickname and its identifier.
SECStatus SECKEY_SetKeyFlags(KeyDbHandle* handle, SECItem* pubKeyData,
                             const std::optional<std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>>>& flags,
                             SECKEYGetPasswordKey f, void* arg);
// The same for the key's subject (SECKEYTokenAttributes::subject; empty:
// none), keeping everything else the record carries.
SECStatus SECKEY_SetKeySubject(KeyDbHandle* handle, SECItem* pubKeyData, const std::vector<unsigned char>& subject,
                               SECKEYGetPasswordKey f, void* arg);
// The key stored under the public value, decrypted with the callback's
// password item (or the given one): a new record in its own pool, or null
// (SECERR_BAD_DATABASE when absent or malformed, SECERR_BAD_PASSWORD when
// the decrypted data do not decode).
SECKEYLowPrivateKey* SECKEY_FindKeyByPublicKey(KeyDbHandle* handle, SECItem* modulus, SECKEYGetPasswordKey f,
                                               void* arg);
SECKEYLowPrivateKey* SECKEY_DecryptKey(SECItem* key, SECItem* pwitem, KeyDbHandle* handle);
// Deletes the record under the key and syncs; SECERR_BAD_DATABASE when it
// is absent or the file fails.
SECStatus SECKEY_DeleteKey(KeyDbHandle* handle, SECItem* pubkey);
// Calls f for every key record (never "Version", "global-salt" or
// "password-check"): 0 at the end, the first nonzero result of f, or -1.
SECStatus SECKEY_TraverseKeys(KeyDbHandle* handle, SECKEYTraverseKeysFunc f, void* udata);

// The bytes of the record filed under the key (a heap item the caller
// zero-frees), as the handle's view of the file holds it after being
// brought up to the file, and in *generation (when not null) the count of
// that view (SECKEY_KeyDBGeneration); null with SECERR_BAD_DATABASE when
// there is no such record.
SECItem* SECKEY_ReadKeyRecord(KeyDbHandle* handle, const SECItem* pubKeyData, unsigned long long* generation);

// The upgrade from version 2: pass 1 imports the open version-2 file
// (updatedb) into the version-3 file; pass 2 re-encrypts every key under the
// same password item with the default algorithm, keyed by public value.
SECStatus SECKEY_UpdateKeyDBPass1(KeyDbHandle* handle);
SECStatus SECKEY_UpdateKeyDBPass2(KeyDbHandle* handle, const SECItem* pwitem);

// ------------------------------------------------------ record forms
// The key-record forms of the file, for readers of files (and their tests).
// A record of version 3 (or 2) from a file value: null on a malformed value
// (SECERR_BAD_DATABASE); nothing is read past the value. Free it with
// seckey_DestroyKeyDbRecord.
KeyDbRecord* seckey_DecodeKeyDbRecord(const DBT* value, int version);
// The version-3 file value of a record: heap bytes (PORT_Free) in *out, or
// -1 when the salt or nickname is too long (SECERR_INVALID_ARGS).
SECStatus seckey_EncodeKeyDbRecord(const KeyDbRecord* record, DBT* out);
void seckey_DestroyKeyDbRecord(KeyDbRecord* record);
// Decrypts a record's payload under a password item into a key: null with
// SECERR_BAD_DATABASE when the payload is malformed, SECERR_BAD_PASSWORD
// when the decrypted data do not decode as a key.
SECKEYLowPrivateKey* seckey_DecryptKeyDbRecord(const KeyDbRecord* record, const SECItem* pwitem);
// The same, with the record's key identifier in *keyID: a heap item
// (SECITEM_ZfreeItem) or null when the record carries none (null keyID:
// not wanted).
SECKEYLowPrivateKey* seckey_DecryptKeyDbRecordWithID(const KeyDbRecord* record, const SECItem* pwitem,
                                                     SECItem** keyID);
// The same, with everything the record carries for the token in *attrs
// (null: not wanted).
SECKEYLowPrivateKey* seckey_DecryptKeyDbRecordWithAttributes(const KeyDbRecord* record, const SECItem* pwitem,
                                                             SECKEYTokenAttributes* attrs);
// The DER PKCS #8 PrivateKeyInfo of an RSA or DSA key (heap item), and back;
// the WithID forms write and read the localKeyID attribute (null or empty:
// none written; *keyID null when none is read), the WithAttributes forms
// every attribute of SECKEYTokenAttributes (null: none written, not
// wanted). Attributes of other types are passed over; one of these types
// whose value does not decode fails the decoding (SECERR_BAD_DER) where it
// is wanted.
SECItem* seckey_EncodePrivateKeyInfo(const SECKEYLowPrivateKey* key);
SECItem* seckey_EncodePrivateKeyInfoWithID(const SECKEYLowPrivateKey* key, const SECItem* keyID);
SECItem* seckey_EncodePrivateKeyInfoWithAttributes(const SECKEYLowPrivateKey* key, const SECKEYTokenAttributes* attrs);
SECKEYLowPrivateKey* seckey_DecodePrivateKeyInfo(const SECItem* der);
SECKEYLowPrivateKey* seckey_DecodePrivateKeyInfoWithID(const SECItem* der, SECItem** keyID);
SECKEYLowPrivateKey* seckey_DecodePrivateKeyInfoWithAttributes(const SECItem* der, SECKEYTokenAttributes* attrs);

#endif  // SECURITY_LIB_KEY_KEY_DATABASE_H
