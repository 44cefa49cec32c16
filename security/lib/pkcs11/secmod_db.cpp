// Module records, their reference counting, the module-database record
// codec and the database file itself.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/db185/db185.h"
#include "platform/db185/shared_file.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

// Keeps module records in memory and in a hash database file keyed by module name. A module lives
// in one arena, with a lock guarding its counts of references and slots, and is freed when both
// have run out. Storing a module encodes it into a flat big-endian record; reading checks and
// decodes each record into a fresh module and links it into a list the caller owns. The database
// name is shared under its own mutex and must be set before reads or changes can work. Each
// operation opens and closes the file itself.
constexpr unsigned long kModuleArenaChunk = 512;
constexpr size_t kSlotEntrySize = 32;
constexpr unsigned char kMajorVersion = 0;
constexpr unsigned char kMinorVersion = 4;
constexpr uint16_t kNameOffset = 16;

// ------------------------------------------------------------- records

SECMODModule* NewInternalVariant(const char* name, bool fips, uint32_t slotID) {
  SECMODModule* module = SECMOD_NewModule();
  if (module == nullptr) return nullptr;
  module->commonName = PORT_ArenaStrdup(module->arena, name);
  auto* setting = static_cast<SECMODSlotSettings*>(PORT_ArenaZAlloc(module->arena, sizeof(SECMODSlotSettings)));
  // Both allocations come from the module's arena, so destroying the module frees whichever one
  // succeeded.
  if (module->commonName == nullptr || setting == nullptr) {
    SECMOD_DestroyModule(module);
    return nullptr;
  }
  module->internal = PR_TRUE;
  module->isFIPS = fips ? PR_TRUE : PR_FALSE;
  *setting = SECMODSlotSettings{slotID, SECMOD_INTERNAL_FLAGS, -1, 30};
  module->slotInfo = setting;
  module->slotInfoCount = 1;
  return module;
}

// ------------------------------------------------------------- codec

void Put16(std::vector<unsigned char>& out, uint32_t v) {
  // High byte first. Bits above the low sixteen are dropped, so callers check the range
  // beforehand: 0x1234 goes out as 12 34.
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}
void Put32(std::vector<unsigned char>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}
uint32_t Get16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t Get32(const unsigned char* p) {
  // Each byte is widened to unsigned 32 bits before its shift; left to promote to int, a top byte
  // of 0x80 or more would not fit after moving up 24 bits.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// ------------------------------------------------------------- database

std::mutex dbNameLock;
std::string dbName;  // empty: no database

// Returns a copy made under the lock, so a caller can keep using the name while SECMOD_InitDB sets
// another.
std::string DbName() {
  std::lock_guard<std::mutex> hold(dbNameLock);
  return dbName;
}

// Opens the database for reading, or for changes. An existing file is
// never re-created: only a missing one is made, exclusively and private.
DB* OpenDB(bool readOnly) {
  const std::string name = DbName();
  if (name.empty()) return nullptr;
  if (readOnly) return dbopen(name.c_str(), O_RDONLY, 0600, DB_HASH, nullptr);
  DB* db = dbopen(name.c_str(), O_RDWR, 0600, DB_HASH, nullptr);
  if (db != nullptr) return db;
  struct stat st {};
  // Only a file that is really absent leads on to creation. If stat succeeds, or fails for another
  // reason, the failed open stands.
  if (stat(name.c_str(), &st) == 0 || errno != ENOENT) return nullptr;
  // O_EXCL makes this fail if another process created the file after the stat.
  db = dbopen(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, DB_HASH, nullptr);
  if (db == nullptr) return nullptr;
  if (db->sync(db, 0) != 0) {
    db->close(db);
    return nullptr;
  }
  return db;
}

// The key is the name's bytes without the terminating zero, or empty for a nameless module. It
// borrows the module's string, so the module must outlive the key.
DBT KeyOf(const SECMODModule* module) {
  const char* name = module->commonName != nullptr ? module->commonName : "";
  return DBT{const_cast<char*>(name), std::strlen(name)};
}

}  // namespace

// The module sits inside its own arena, so freeing the arena frees the record and its strings
// together. The caller receives one reference, to be given back through SECMOD_DestroyModule.
SECMODModule* SECMOD_NewModule() {
  PLArenaPool* arena = PORT_NewArena(kModuleArenaChunk);
  if (arena == nullptr) return nullptr;
  auto* module = static_cast<SECMODModule*>(PORT_ArenaZAlloc(arena, sizeof(SECMODModule)));
  if (module == nullptr) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  module->arena = arena;
  module->refLock = PR_NewLock();
  if (module->refLock == nullptr) {
    PORT_SetError(SECERR_NO_MEMORY);
    // SECMOD_DestroyModule cannot serve here, because it takes refLock, which does not exist yet.
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  module->refCount = 1;
  return module;
}

SECMODModule* SECMOD_NewInternal() { return NewInternalVariant(SECMOD_INT_NAME, false, 1); }

SECMODModule* SECMOD_GetFIPSInternal() { return NewInternalVariant(SECMOD_FIPS_NAME, true, 3); }

// Copies only the library and common names. The internal and FIPS marks, cipher words, settings
// and slots stay behind.
SECMODModule* SECMOD_DupModule(SECMODModule* old) {
  SECMODModule* module = SECMOD_NewModule();
  if (module == nullptr) return nullptr;
  bool ok = true;
  if (old->dllName != nullptr) ok = (module->dllName = PORT_ArenaStrdup(module->arena, old->dllName)) != nullptr;
  if (ok && old->commonName != nullptr) {
    ok = (module->commonName = PORT_ArenaStrdup(module->arena, old->commonName)) != nullptr;
  }
  if (!ok) {
    SECMOD_DestroyModule(module);
    return nullptr;
  }
  return module;
}

SECMODModule* SECMOD_ReferenceModule(SECMODModule* module) {
  PR_Lock(module->refLock);
  ++module->refCount;
  PR_Unlock(module->refLock);
  return module;
}

void SECMOD_DestroyModule(SECMODModule* module) {
  PR_Lock(module->refLock);
  // Decided under the lock, so of two threads releasing a count of 2, one leaves 1 and returns and
  // the other leaves 0 and goes on.
  const bool last = --module->refCount == 0;
  PR_Unlock(module->refLock);
  if (!last) return;
  if (module->slotCount == 0) {
    SECMOD_SlotDestroyModule(module, PR_FALSE);
    return;
  }
  // The slots hold the module; it goes with the last of them. Copy the
  // array first: the last release frees the arena it lives in.
  std::vector<PK11SlotInfo*> slots(module->slots, module->slots + module->slotCount);
  for (PK11SlotInfo* slot : slots) {
    PK11_ClearSlotList(slot);
    PK11_FreeSlot(slot);
  }
}

// With fromSlot true, a slot is giving up its claim, and the module is freed only if that was the
// last slot and refCount is already zero. With false, the last reference has gone and there are no
// slots to count.
void SECMOD_SlotDestroyModule(SECMODModule* module, PRBool fromSlot) {
  if (fromSlot) {
    PR_Lock(module->refLock);
    const bool last = --module->slotCount == 0;
    const bool referenced = module->refCount > 0;
    PR_Unlock(module->refLock);
    // A module still referenced outlives its slots (it is then freed by
    // its last SECMOD_DestroyModule with no slots left).
    if (!last || referenced) return;
  }
  // Unloading uses the function table and library handle stored in the module, so it must come
  // before the arena is released.
  if (module->loaded) SECMOD_UnloadModule(module);
  PR_DestroyLock(module->refLock);
  PORT_FreeArena(module->arena, PR_FALSE);
}

SECMODModuleListElement* SECMOD_NewModuleListElement() {
  return static_cast<SECMODModuleListElement*>(PORT_ZAlloc(sizeof(SECMODModuleListElement)));
}

SECMODModuleListElement* SECMOD_DestroyModuleListElement(SECMODModuleListElement* element) {
  // Read before the element is freed, so that a caller can destroy a list while walking it.
  SECMODModuleListElement* next = element->next;
  if (element->module != nullptr) SECMOD_DestroyModule(element->module);
  PORT_Free(element);
  return next;
}

void SECMOD_DestroyModuleList(SECMODModuleListElement* list) {
  while (list != nullptr) list = SECMOD_DestroyModuleListElement(list);
}

// Writes a 16-byte header, the length-prefixed name and library, a 16-bit entry count and then
// 32-byte entries. Name "A" with library "/lib/A.so" and one entry puts the count at 20 + 1 + 9 =
// 30 and gives 64 bytes in all. On success the caller owns the buffer and frees it with PORT_Free;
// on failure the outputs are not set.
bool SECMOD_EncodeModuleRecord(const SECMODModule* module, unsigned char** data, size_t* len) {
  const size_t n = module->commonName != nullptr ? std::strlen(module->commonName) : 0;
  const size_t m = module->dllName != nullptr ? std::strlen(module->dllName) : 0;
  // The slot offset is a 16-bit field too: lengths of 40000 and 30000 each fit their own fields,
  // but would put the entry count at 70020.
  if (n > 0xffff || m > 0xffff || 20 + n + m > 0xffff) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return false;
  }
  std::vector<SECMODSlotSettings> entries;
  // Live slots take precedence over saved settings, even when all of them are skipped for having
  // no default flags.
  if (module->slotCount > 0 && module->slots != nullptr) {
    for (int i = 0; i < module->slotCount; ++i) {
      const PK11SlotInfo* slot = module->slots[i];
      if (slot->defaultFlags == 0) continue;
      entries.push_back({static_cast<uint32_t>(slot->slotID), slot->defaultFlags, slot->askPassword,
                         slot->pwTimeout});
    }
  } else {
    for (int i = 0; i < module->slotInfoCount; ++i) entries.push_back(module->slotInfo[i]);
  }
  if (entries.size() > 0xffff) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return false;
  }
  std::vector<unsigned char> out;
  out.reserve(22 + n + m + kSlotEntrySize * entries.size());
  out.push_back(kMajorVersion);
  out.push_back(kMinorVersion);
  Put16(out, kNameOffset);
  Put16(out, static_cast<uint32_t>(20 + n + m));
  out.push_back(module->internal ? 1 : 0);
  out.push_back(module->isFIPS ? 1 : 0);
  Put32(out, module->ssl[0]);
  Put32(out, module->ssl[1]);
  Put16(out, static_cast<uint32_t>(n));
  out.insert(out.end(), module->commonName, module->commonName + n);
  Put16(out, static_cast<uint32_t>(m));
  if (m > 0) out.insert(out.end(), module->dllName, module->dllName + m);
  Put16(out, static_cast<uint32_t>(entries.size()));
  for (const SECMODSlotSettings& e : entries) {
    Put32(out, e.slotID);
    Put32(out, e.defaultFlags);
    Put32(out, static_cast<uint32_t>(e.timeout));
    out.push_back(static_cast<unsigned char>(e.askpw));
    // The fields fill 4 + 4 + 4 + 1 = 13 bytes; 19 zero bytes complete the entry.
    out.insert(out.end(), kSlotEntrySize - 13, 0);
  }
  auto* buf = static_cast<unsigned char*>(PORT_Alloc(out.size()));
  if (buf == nullptr) return false;
  std::memcpy(buf, out.data(), out.size());
  *data = buf;
  *len = out.size();
  return true;
}

SECMODModule* SECMOD_DecodeModuleRecord(const unsigned char* data, size_t len) {
  // The fixed header is read without further checks, so all 16 bytes of it must be there.
  if (data == nullptr || len < 16) return nullptr;
  const size_t nameOff = Get16(data + 2);
  const size_t slotOff = Get16(data + 4);
  if (nameOff + 2 > len) return nullptr;
  const size_t n = Get16(data + nameOff);
  // The last 2 covers the library length that follows the name, which is read next. These sums
  // cannot wrap, as each part comes from a 16-bit field.
  if (nameOff + 2 + n + 2 > len) return nullptr;
  const unsigned char* name = data + nameOff + 2;
  const size_t m = Get16(name + n);
  if (nameOff + 4 + n + m > len) return nullptr;
  const unsigned char* lib = name + n + 2;
  if (slotOff + 2 > len) return nullptr;
  const size_t k = Get16(data + slotOff);
  if (slotOff + 2 + kSlotEntrySize * k > len) return nullptr;

  // Allocated only after every length has been checked, so the early returns have nothing to
  // release and later failures are allocation failures.
  SECMODModule* module = SECMOD_NewModule();
  if (module == nullptr) return nullptr;
  auto fail = [module]() -> SECMODModule* {
    SECMOD_DestroyModule(module);
    return nullptr;
  };
  module->internal = data[6] != 0 ? PR_TRUE : PR_FALSE;
  module->isFIPS = data[7] != 0 ? PR_TRUE : PR_FALSE;
  module->ssl[0] = Get32(data + 8);
  module->ssl[1] = Get32(data + 12);
  // Strings in the record have no terminator, hence the extra byte. An empty name becomes "",
  // while an empty library leaves dllName null.
  auto* common = static_cast<char*>(PORT_ArenaAlloc(module->arena, n + 1));
  if (common == nullptr) return fail();
  std::memcpy(common, name, n);
  common[n] = '\0';
  module->commonName = common;
  if (m > 0) {
    auto* dll = static_cast<char*>(PORT_ArenaAlloc(module->arena, m + 1));
    if (dll == nullptr) return fail();
    std::memcpy(dll, lib, m);
    dll[m] = '\0';
    module->dllName = dll;
  }
  if (k > 0) {
    auto* settings =
        static_cast<SECMODSlotSettings*>(PORT_ArenaZAlloc(module->arena, k * sizeof(SECMODSlotSettings)));
    if (settings == nullptr) return fail();
    // Internal records up to version 0.3 get the internal default flags added to every slot except
    // slot 2; version 0.4 records keep theirs as stored.
    const bool older = data[0] == 0 && data[1] <= 3 && module->internal;
    for (size_t i = 0; i < k; ++i) {
      const unsigned char* e = data + slotOff + 2 + kSlotEntrySize * i;
      SECMODSlotSettings& s = settings[i];
      s.slotID = Get32(e);
      s.defaultFlags = Get32(e + 4);
      s.timeout = static_cast<int32_t>(Get32(e + 8));
      // The encoder keeps only the low byte, so -1 is stored as 0xFF and restored here; other
      // bytes read as 0 to 254.
      s.askpw = e[12] == 0xFF ? -1 : e[12];
      if (older && s.slotID != 2) s.defaultFlags |= SECMOD_INTERNAL_FLAGS;
    }
    module->slotInfo = settings;
    module->slotInfoCount = static_cast<int>(k);
  }
  return module;
}

void SECMOD_InitDB(const char* name) {
  std::lock_guard<std::mutex> hold(dbNameLock);
  dbName = name != nullptr ? name : "";
}

SECMODModuleListElement* SECMOD_ReadPermDB() {
  DB* db = OpenDB(true);
  if (db == nullptr) return nullptr;
  SECMODModuleListElement* chain = nullptr;
  DBT key{}, value{};
  // A damaged page (a record, or a walk, past what the file holds) ends
  // the list.
  ks::db185::RecordWalk walk(db);
  while (walk.Next(&key, &value) == 0) {
    SECMODModule* module = SECMOD_DecodeModuleRecord(static_cast<const unsigned char*>(value.data), value.size);
    if (module == nullptr) break;
    SECMODModuleListElement* element = SECMOD_NewModuleListElement();
    if (element == nullptr) {
      SECMOD_DestroyModule(module);
      break;
    }
    element->module = module;
    // Putting each module in front reverses the file's order: records A, B, C give the list C, B,
    // A.
    element->next = chain;
    chain = element;
  }
  db->close(db);
  return chain;
}

SECStatus SECMOD_AddPermDB(SECMODModule* module) {
  unsigned char* record = nullptr;
  size_t len = 0;
  // Encoding comes first, so a module that cannot be encoded fails before the file is opened or
  // created.
  if (!SECMOD_EncodeModuleRecord(module, &record, &len)) return SEC_FAILURE;
  DB* db = OpenDB(false);
  if (db == nullptr) {
    PORT_Free(record);
    PORT_SetError(SECERR_BAD_DATABASE);
    return SEC_FAILURE;
  }
  DBT key = KeyOf(module);
  const DBT value{record, len};
  SECStatus result = SEC_SUCCESS;
  // Flags of 0 let put replace a record with the same key. The sync is skipped if put fails, but
  // the close below still runs and its own failure counts too.
  if (db->put(db, &key, &value, 0) != 0 || db->sync(db, 0) != 0) result = SEC_FAILURE;
  if (db->close(db) != 0) result = SEC_FAILURE;
  PORT_Free(record);
  if (result != SEC_SUCCESS) PORT_SetError(SECERR_BAD_DATABASE);
  return result;
}

SECStatus SECMOD_DeletePermDB(SECMODModule* module) {
  DB* db = OpenDB(false);
  if (db == nullptr) {
    PORT_SetError(SECERR_BAD_DATABASE);
    return SEC_FAILURE;
  }
  const DBT key = KeyOf(module);
  SECStatus result = SEC_SUCCESS;
  // Deleting a key that is not there makes del return non-zero, so it is reported as a failure.
  if (db->del(db, &key, 0) != 0 || db->sync(db, 0) != 0) result = SEC_FAILURE;
  if (db->close(db) != 0) result = SEC_FAILURE;
  if (result != SEC_SUCCESS) PORT_SetError(SECERR_BAD_DATABASE);
  return result;
}
