// Security modules: the PKCS #11 libraries a process uses (the built-in
// token as the internal module or its FIPS variant, and external libraries
// loaded by file name), the module database that remembers them, and the
// process-wide module list with its reader/writer lock.
//
// Module database. A Berkeley DB 1.85 hash file (by convention
// "secmod.db"), one record per module keyed by the module's common name
// (its bytes, no terminating zero). A record is big-endian, unaligned:
//
//   0  1  major version (0)          1  1  minor version (4)
//   2  2  offset of the name block   4  2  offset of the slot block
//   6  1  internal (1/0)             7  1  FIPS (1/0)
//   8  4  first cipher-flag word    12  4  second cipher-flag word
//  16  2  n, then n bytes of common name
//  18+n  2  m, then m bytes of library file name (0 for internal modules)
//  20+n+m 2  k, then k slot entries of 32 bytes: slot ID (4), default
//            flags (4), time-out (4), askpw (1, 0xFF for -1), 19 zeros.
//
// The record is 22 + n + m + 32k bytes. Records of version 0.3 and older of
// an internal module get SECMOD_INTERNAL_FLAGS added to every slot entry
// except slot 2's. The decoder bounds every offset and length by the
// record's length and rejects a record that does not hold them.
//
// Each database call opens the file and closes it again. An existing file
// that will not open is never replaced: reading gives nothing and changes
// give -1; only a missing file is created (exclusively, mode 0600). The file
// names libraries that the process loads, so it must be writable by its
// owner only.
//
// Module list. SECMOD_init builds it once per process: the internal module
// first (wherever the database holds its record; one is made and stored when
// the database holds none) and loaded first, then the external modules of
// the database in the order it reads them (the reverse of the file's), each
// loaded in turn; a module that fails to load stays listed. Modules added
// later go to the end; the internal module that replaces the other variant
// goes to the front, so the internal module always leads the list. Readers
// of the list hold the list lock for reading; changes hold it for writing
// only while relinking; loading and database updates happen outside it.
//
// Loading. The internal module takes the built-in token's function table;
// an external module's library is opened by its file name and its
// "C_GetFunctionList" called. C_Initialize first gets the runtime's locks
// (flags: no threads of its own, OS locking allowed) and the module counts
// as thread-safe; a module that refuses them gets a second C_Initialize with
// no arguments and is not thread-safe. A library that fails both starts
// after making locks through the callbacks (SoftHSM2 without a readable
// configuration does) has those locks destroyed once it is unloaded from the
// process. It must report Cryptoki 2.x (2.0 marks it not thread-safe). Its
// slots are made by the client layer (security/lib/pkcs11/client.h) and get
// the saved settings of the record; a slot disabled while loading, or by
// the saved or given flags, joins no default slot list.
#ifndef SECURITY_LIB_PKCS11_MODULES_H
#define SECURITY_LIB_PKCS11_MODULES_H

#include <cstddef>
#include <cstdint>

#include "platform/runtime/arena.h"
#include "platform/runtime/library.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/types.h"
#include "security/lib/pkcs11/pkcs11_types.h"
#include "security/lib/util/types.h"

struct PK11SlotInfo;

// The default-mechanism flags of the internal module's crypto slot: RSA,
// DSA, RC2, RC4, DES, SHA-1, MD5, MD2 and the random-number generator.
inline constexpr uint32_t SECMOD_INTERNAL_FLAGS = 0x8000071F;
// Default-flag bits of the slot settings beside the mechanism bits.
inline constexpr uint32_t SECMOD_FRIENDLY_FLAG = 0x10000000;   // certificates readable without login
inline constexpr uint32_t SECMOD_OWN_PW_FLAG = 0x20000000;     // the slot has its own password policy
inline constexpr uint32_t SECMOD_DISABLED_FLAG = 0x40000000;   // the user disabled the slot
inline constexpr uint32_t SECMOD_RANDOM_FLAG = 0x80000000;     // random-number generator
// The same bit as the module administration interfaces speak it.
inline constexpr uint32_t SECMOD_PUBLIC_RANDOM_FLAG = 0x08000000;

// Common names of the two internal modules.
inline constexpr const char* SECMOD_INT_NAME = "Kestrane Internal PKCS #11 Module";
inline constexpr const char* SECMOD_FIPS_NAME = "Kestrane Internal FIPS PKCS #11 Module";

// Saved settings of one slot, kept in the module's database record.
struct SECMODSlotSettings {
  uint32_t slotID;        // the slot's Cryptoki slot ID
  uint32_t defaultFlags;  // default-mechanism and policy bits (above)
  int32_t askpw;          // 0 ask once, 1 ask after the time-out, -1 ask every time
  int32_t timeout;        // idle time-out in minutes
};

// One security module. Everything it points to (names, slot array, saved
// settings) lives in its arena, freed with the module.
struct SECMODModule {
  PLArenaPool* arena;                // the module's pool
  PRBool internal;                   // the built-in token
  PRBool loaded;                     // loaded by SECMOD_LoadModule
  PRBool isFIPS;                     // the FIPS variant of the internal module
  char* dllName;                     // library file name, or null (internal modules)
  char* commonName;                  // name in lists and the database key
  PRLibrary* library;                // handle of the loaded library, or null
  CK_FUNCTION_LIST_PTR functionList; // the module's Cryptoki table while loaded
  PRLock* refLock;                   // guards refCount and slotCount
  int refCount;                      // references held (1 at creation)
  PK11SlotInfo** slots;              // one reference per slot of the loaded module
  int slotCount;                     // slots still holding the module
  SECMODSlotSettings* slotInfo;      // saved settings, applied when the slots are made
  int slotInfoCount;                 // saved settings count (0 once applied)
  uint32_t moduleID;                 // process-wide ID given at load, 0 while unloaded
  PRBool isThreadSafe;               // its functions may be called from several threads
  uint32_t ssl[2];                   // cipher flags: the first is matched by SECMOD_IsModulePresent
};

// An element of a module list; it owns one reference to its module.
struct SECMODModuleListElement {
  SECMODModuleListElement* next;
  SECMODModule* module;
};

// The reader/writer lock of the module list. Readers are not held back by
// a waiting writer; a writer waits until no reader and no writer is in.
struct SECMODListLock {
  PRLock* mutex;
  PRCondVar* condition;
  int state;   // 1 readers present, 2 writer present, 4 writer waiting
  int count;   // readers present
};

// ---------------------------------------------------------------- records

// A new zeroed module with its arena, reference lock and count 1; null
// (nothing left allocated) when out of memory.
SECMODModule* SECMOD_NewModule();
// The internal module with its built-in name and setting {slot 1,
// SECMOD_INTERNAL_FLAGS, askpw -1, time-out 30}; the FIPS variant uses slot
// 3. Null when out of memory.
SECMODModule* SECMOD_NewInternal();
SECMODModule* SECMOD_GetFIPSInternal();
// A new unloaded module with copies of the library file name and common
// name only.
SECMODModule* SECMOD_DupModule(SECMODModule* old);
SECMODModule* SECMOD_ReferenceModule(SECMODModule* module);
// Drops one reference. The last one releases the module's slots (they
// leave the default slot lists) and the module goes with its last slot; the
// caller must not touch the module afterwards.
void SECMOD_DestroyModule(SECMODModule* module);
// A slot of the module is freed (fromSlot true): the module goes when that
// was its last slot. With false the module goes at once. A loaded module is
// unloaded first.
void SECMOD_SlotDestroyModule(SECMODModule* module, PRBool fromSlot);

SECMODModuleListElement* SECMOD_NewModuleListElement();
// Drops the element's module reference, frees it and returns the next one.
SECMODModuleListElement* SECMOD_DestroyModuleListElement(SECMODModuleListElement* element);
void SECMOD_DestroyModuleList(SECMODModuleListElement* list);

// ---------------------------------------------------------------- database

// Remembers a copy of the database file name for every later call.
void SECMOD_InitDB(const char* dbname);
// One element per readable record, in the reverse of the file's order. A
// record that does not decode ends the reading; what was read is returned.
SECMODModuleListElement* SECMOD_ReadPermDB();
// Stores (replaces) the module's record; -1 on any failure.
SECStatus SECMOD_AddPermDB(SECMODModule* module);
// Removes the module's record; -1 on any failure.
SECStatus SECMOD_DeletePermDB(SECMODModule* module);

// The record codec, for the database and the fuzzer. Encoding gives false
// only when out of memory. Decoding gives a new unloaded module, or null
// for a record that does not hold its offsets and lengths.
bool SECMOD_EncodeModuleRecord(const SECMODModule* module, unsigned char** data, size_t* len);
SECMODModule* SECMOD_DecodeModuleRecord(const unsigned char* data, size_t len);

// ------------------------------------------------------------- module list

// Builds the module list once per process (later calls do nothing); 0, or
// -1 when the list could not be made.
SECStatus SECMOD_init(const char* dbname);
// Ends the module list: every module is unloaded and released, the default
// slot lists emptied, and a later SECMOD_init builds it afresh. For the end
// of a process (some external modules must be finalised before exit) and
// for tests; no other thread may use the list meanwhile.
void SECMOD_Shutdown();

SECMODModule* SECMOD_GetInternalModule();
SECMODModuleListElement* SECMOD_GetDefaultModuleList();
SECMODListLock* SECMOD_GetDefaultModuleListLock();

// New references (SECMOD_DestroyModule), or null; under the read lock.
SECMODModule* SECMOD_FindModule(const char* name);
SECMODModule* SECMOD_FindModuleByID(uint32_t id);
// New slot references (PK11_FreeSlot), or null.
PK11SlotInfo* SECMOD_LookupSlot(uint32_t moduleID, CK_SLOT_ID slotID);
// The first slot whose token name (token present) or slot name (none)
// equals name.
PK11SlotInfo* SECMOD_FindSlot(SECMODModule* module, const char* name);

// Loads the module and appends it to the list and the database: 0; -2 when
// a module of that common name is listed; the load's -1; -1 without memory.
// The list takes the caller's reference on success.
SECStatus SECMOD_AddModule(SECMODModule* newModule);
// Adds an external module by library file name with the default-mechanism
// flags (public form) applied to its slots and stored: 0 or -1 (-2 when the
// name is listed). A library that loads but cannot be stored stays listed.
// Disabled slots keep the flags for the record but join no list.
SECStatus SECMOD_AddNewModule(const char* moduleName, const char* dllPath, unsigned long defaultMechanismFlags,
                              unsigned long cipherEnableFlags);
// Unlists and forgets an external module: 0, or -1 with *type 1 (the
// internal module) or 2 (its FIPS variant), or 0 when not found.
SECStatus SECMOD_DeleteModule(const char* name, int* type);
// Replaces the named internal module by its other variant (internal <->
// FIPS), in the list and the database: 0 or -1.
SECStatus SECMOD_DeleteInternalModule(const char* name);

// Inserts newElement after `after` (null: at the front) under the write
// lock when one is given.
void SECMOD_AddList(SECMODModuleListElement* after, SECMODModuleListElement* newElement, SECMODListLock* lock);
// Unlinks element, which *parent points to, and clears its next.
void SECMOD_RemoveList(SECMODModuleListElement** parent, SECMODModuleListElement* element);

SECStatus SECMOD_LoadModule(SECMODModule* module);
SECStatus SECMOD_UnloadModule(SECMODModule* module);

// The module's Cryptoki information: -1 without a function table or when
// C_GetInfo fails.
SECStatus PK11_GetModInfo(SECMODModule* module, CK_INFO* info);
// The internal module's FIPS flag (0 without one).
PRBool PK11_IsFIPS();

// Default-mechanism flags between the public form (random generator at
// 0x08000000) and the stored form (0x80000000); cipher flags pass.
unsigned long SECMOD_PubMechFlagstoInternal(unsigned long publicFlags);
unsigned long SECMOD_InternaltoPubMechFlags(unsigned long internalFlags);
unsigned long SECMOD_PubCipherFlagstoInternal(unsigned long publicFlags);
unsigned long SECMOD_InternaltoPubCipherFlags(unsigned long internalFlags);
// 1 when a listed module's first cipher word shares a bit with the flags.
PRBool SECMOD_IsModulePresent(unsigned long publicCipherFlags);

SECMODListLock* SECMOD_NewListLock();
void SECMOD_DestroyListLock(SECMODListLock* lock);
void SECMOD_GetReadLock(SECMODListLock* lock);
void SECMOD_ReleaseReadLock(SECMODListLock* lock);
void SECMOD_GetWriteLock(SECMODListLock* lock);
void SECMOD_ReleaseWriteLock(SECMODListLock* lock);

// The built-in token's function table for the internal module (fips: its
// FIPS variant).
CK_FUNCTION_LIST_PTR InternalFunctionTable(bool fips);

#endif  // SECURITY_LIB_PKCS11_MODULES_H
