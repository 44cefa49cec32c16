// The built-in PKCS #11 token: a software token that holds every key of the
// administration server. It is reached only through its function table:
// callers take the table from KSC_GetFunctionList and call every entry
// through it; nothing outside the token calls a KSC_ function by name.
//
// Slots (static, set up once per process by the first C_Initialize):
//   1  generic crypto services: no login, read-only sessions, every
//      mechanism;
//   2  the key and certificate token: login against the private-key
//      database (security/lib/key/key_database.h) that is the process
//      default when C_Initialize first runs; the key-pair, Diffie-Hellman
//      and password-based mechanisms;
//   3  the FIPS view of slot 2's databases, opened only once the FIPS mode
//      has set it up (until then CKR_SLOT_ID_INVALID).
// C_GetSlotList names slots 1 and 2. The FIPS mode is a second function
// table over the same token (FC_GetFunctionList below) that names slot 3
// alone.
//
// Session handles carry their slot: the counter value bare on slot 1, with
// 0x80000000 on slot 2, with 0x40000000 on slot 3; the first session of a
// slot gets counter value 1.
//
// PINs are at most 255 bytes. A PIN is copied into a 256-byte buffer,
// hashed with the database's global salt (SECKEY_HashPassword) and wiped;
// the token keeps only the 20-byte hash of the logged-in user's PIN, zeroed
// when it is replaced or cleared. The PIN itself is checked by the
// database's password check (a decryption under the hash), never by a
// compare of PINs. Nothing is logged.
//
// C_Finalize leaves slots, sessions and objects in place; a later
// C_Initialize keeps them. Entry points may be called from any thread.
// Notify callbacks are stored with their session and never called.
#ifndef SECURITY_LIB_PKCS11_TOKEN_H
#define SECURITY_LIB_PKCS11_TOKEN_H

#include "security/lib/pkcs11/pkcs11_types.h"

extern "C" {

// Stores the address of the token's function table in *ppFunctionList
// (CKR_ARGUMENTS_BAD for null); CKR_OK.
CK_RV KSC_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

// Stores the address of the FIPS mode's function table in *ppFunctionList
// (CKR_ARGUMENTS_BAD for null); CKR_OK. That table offers slot 3 only, over
// the process default key database:
//   - its C_Initialize starts the token and slot 3 and runs the power-up
//     self test of the algorithms (security/lib/crypto/fips.h); a failed
//     start or self test enters the fatal state, in which every entry point
//     that does cryptography or touches sessions, keys or objects answers
//     CKR_DEVICE_ERROR until a later C_Initialize gets past its start;
//   - operations on keys and objects need the user's login on slot 3
//     (CKR_USER_NOT_LOGGED_IN before it); digests, random numbers, the
//     mechanism list and sessions do not;
//   - the user never logs in with an empty PIN, and no PIN is ever set to
//     the empty one (CKR_PIN_INCORRECT, CKR_PIN_LEN_RANGE); the security
//     officer's empty-PIN login on a database without a password serves
//     only to set the first user PIN; a database whose password is the
//     empty one gets a real PIN through C_SetPIN with the empty old PIN,
//     without a login;
//   - the user's login ends with C_Logout, with the close of slot 3's last
//     session and with C_CloseAllSessions; a repeated C_Login runs the self
//     test again and answers CKR_USER_ALREADY_LOGGED_IN;
//   - private and secret keys are never created from clear values
//     (C_CreateObject: CKR_ATTRIBUTE_VALUE_INVALID; no CKA_CLASS:
//     CKR_TEMPLATE_INCOMPLETE), and no key is made with CKA_SENSITIVE false
//     (generation, unwrapping, derivation: CKR_ATTRIBUTE_VALUE_INVALID);
//     every entry of a template is tested, not only the first of its type.
CK_RV FC_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

// The FIPS mode's slot descriptions (slot 3, and the private-key view kept
// for callers that ask for it), to be called before C_Initialize. Each text
// replaces its default only when it is non-null and exactly 65 characters
// long, of which the first 64 are used. PK11_ConfigurePKCS11 calls it with
// its last two texts.
void PK11_ConfigureFIPS(const char* slotdes, const char* pslotdes);

// The token's texts, to be called before C_Initialize. Each of the first
// four texts (manufacturer, library description, token labels of slots 1
// and 2) replaces its default only when it is non-null and exactly 33
// characters long, of which the first 32 are used; each slot description
// (slots 1 and 2) only when exactly 65 long (64 used). The FIPS slot
// descriptions are passed to PK11_ConfigureFIPS. A minimum PIN length from 0 to 255
// replaces the stored one (0 at start); when the result is 0 and a password
// is required it becomes 1. The minimum is reported in the token
// information of slot 2.
void PK11_ConfigurePKCS11(const char* man, const char* libdes, const char* tokdes, const char* ptokdes,
                          const char* slotdes, const char* pslotdes, const char* fslotdes, const char* fpslotdes,
                          int minPwd, int pwRequired);

}  // extern "C"

namespace ks::pkcs11 {

// Lets go of what the token read from the process's key and certificate
// databases, for a program about to close them (its certificate objects
// hold references into the certificate database): every session of every
// slot is closed with its objects, the key and certificate objects read from
// the databases are dropped, and every slot is logged out. The next use
// reads the default databases in anew. No other thread may use the token
// meanwhile. CKR_CRYPTOKI_NOT_INITIALIZED (nothing done) when the token
// never started.
CK_RV ReleaseDatabaseObjects();

}  // namespace ks::pkcs11

#endif  // SECURITY_LIB_PKCS11_TOKEN_H
