// Module records and the module database: the record bytes against
// vectors, the file as db_dump185 sees it, the reading order, and a file
// that is not a module database left untouched.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/db185/db185.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/memory.h"
#include "tests/support/directory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vectors.h"

namespace {

using ks::testing::Bytes;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// Checks the record codec, the built-in modules and the database file. Codec tests compare encoded
// bytes and decoded fields with a vector file, using small helpers that build modules and compare
// settings. Database tests give each case a temporary directory, point the shared database name at
// a file there and clear it afterwards. They store through the module functions, then read the
// file back independently with db_dump185, so contents and order are not judged by the code under
// test alone.
std::vector<SECMODSlotSettings> ParseSlots(const std::string& text) {
  std::vector<SECMODSlotSettings> out;
  std::istringstream in(text);
  std::string entry;
  while (in >> entry) {
    SECMODSlotSettings s{};
    unsigned long id = 0, flags = 0;
    long askpw = 0, timeout = 0;
    EXPECT_EQ(std::sscanf(entry.c_str(), "%lu:%lx:%ld:%ld", &id, &flags, &askpw, &timeout), 4) << entry;
    s.slotID = static_cast<uint32_t>(id);
    s.defaultFlags = static_cast<uint32_t>(flags);
    s.askpw = static_cast<int32_t>(askpw);
    s.timeout = static_cast<int32_t>(timeout);
    out.push_back(s);
  }
  return out;
}

// A module with the given fields and saved settings (its own arena).
SECMODModule* MakeModule(const std::string& name, const std::string& lib, bool internal, bool fips,
                         const std::vector<SECMODSlotSettings>& slots, uint32_t c0 = 0, uint32_t c1 = 0) {
  SECMODModule* m = SECMOD_NewModule();
  EXPECT_NE(m, nullptr);
  m->commonName = PORT_ArenaStrdup(m->arena, name.c_str());
  if (!lib.empty()) m->dllName = PORT_ArenaStrdup(m->arena, lib.c_str());
  m->internal = internal;
  m->isFIPS = fips;
  m->ssl[0] = c0;
  m->ssl[1] = c1;
  if (!slots.empty()) {
    // This memory is not zeroed, but the copy below fills every entry. With no slots, slotInfo
    // stays null and the count 0.
    m->slotInfo = static_cast<SECMODSlotSettings*>(PORT_ArenaAlloc(m->arena, slots.size() * sizeof slots[0]));
    std::copy(slots.begin(), slots.end(), m->slotInfo);
    m->slotInfoCount = static_cast<int>(slots.size());
  }
  return m;
}

// Copies the record into a value and frees the encoder's buffer, so tests have nothing to release.
// If encoding fails, the expectation is recorded and the result is empty.
Bytes Encode(const SECMODModule* m) {
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_TRUE(SECMOD_EncodeModuleRecord(m, &data, &len));
  Bytes out(data, data + len);
  PORT_Free(data);
  return out;
}

std::vector<SECMODSlotSettings> Settings(const SECMODModule* m) {
  return std::vector<SECMODSlotSettings>(m->slotInfo, m->slotInfo + m->slotInfoCount);
}

void ExpectSettings(const std::vector<SECMODSlotSettings>& got, const std::vector<SECMODSlotSettings>& want) {
  // A size mismatch leaves this helper before the loop can index past the shorter vector; the
  // calling test still goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].slotID, want[i].slotID) << i;
    EXPECT_EQ(got[i].defaultFlags, want[i].defaultFlags) << i;
    EXPECT_EQ(got[i].askpw, want[i].askpw) << i;
    EXPECT_EQ(got[i].timeout, want[i].timeout) << i;
  }
}

TEST(ModuleRecord, Vectors) {
  ks::testing::VectorFile file(std::string(KS_TESTDATA_DIR) + "/module_records.txt");
  const size_t blocks = file.ForEach([](const ks::testing::VectorBlock& b) {
    const Bytes record = b.Data("Record");
    SECMODModule* decoded = SECMOD_DecodeModuleRecord(record.data(), record.size());
    // A block marked Reject holds a record the decoder must refuse, and its other fields are not
    // looked at.
    if (b.Has("Reject")) {
      EXPECT_EQ(b.Number("Reject"), 1);
      EXPECT_EQ(decoded, nullptr);
      if (decoded != nullptr) SECMOD_DestroyModule(decoded);
      return;
    }
    const std::string name = b.Text("Name");
    const std::string lib = b.Text("Library");
    // Text values are quoted in the file. Dropping the first and last characters turns a bare pair
    // of quotes into an empty string.
    const std::string unquotedName = name.substr(1, name.size() - 2);
    const std::string unquotedLib = lib.substr(1, lib.size() - 2);
    const bool internal = b.Number("Internal") != 0, fips = b.Number("FIPS") != 0;
    const auto c0 = static_cast<uint32_t>(b.Number("Cipher0")), c1 = static_cast<uint32_t>(b.Number("Cipher1"));
    const std::string slotsText = b.Text("Slots");
    const auto slots = ParseSlots(slotsText.substr(1, slotsText.size() - 2));
    // Not every record can be reproduced byte for byte: the encoder always writes version 0.4, so
    // one carrying an older version can only be checked by decoding.
    if (b.Number("Encode") != 0) {
      SECMODModule* m = MakeModule(unquotedName, unquotedLib, internal, fips, slots, c0, c1);
      EXPECT_EQ(ks::testing::ToHex(Encode(m)), ks::testing::ToHex(record));
      SECMOD_DestroyModule(m);
    }
    ASSERT_NE(decoded, nullptr);
    EXPECT_STREQ(decoded->commonName, unquotedName.c_str());
    // A zero library length must come back as a null pointer, not as an empty string.
    if (unquotedLib.empty()) {
      EXPECT_EQ(decoded->dllName, nullptr);
    } else {
      EXPECT_STREQ(decoded->dllName, unquotedLib.c_str());
    }
    EXPECT_EQ(decoded->internal != 0, internal);
    EXPECT_EQ(decoded->isFIPS != 0, fips);
    EXPECT_EQ(decoded->ssl[0], c0);
    EXPECT_EQ(decoded->ssl[1], c1);
    EXPECT_FALSE(decoded->loaded);
    EXPECT_EQ(decoded->moduleID, 0u);
    ExpectSettings(Settings(decoded), slots);
    SECMOD_DestroyModule(decoded);
  });
  // Fixing the count keeps the test from passing when blocks are lost or the file yields none.
  EXPECT_EQ(blocks, 14u);
}

// The built-in modules carry their own copies of their settings.
TEST(ModuleRecord, BuiltInModules) {
  SECMODModule* a = SECMOD_NewInternal();
  SECMODModule* b = SECMOD_NewInternal();
  SECMODModule* f = SECMOD_GetFIPSInternal();
  ASSERT_TRUE(a && b && f);
  EXPECT_STREQ(a->commonName, "Kestrane Internal PKCS #11 Module");
  EXPECT_STREQ(f->commonName, "Kestrane Internal FIPS PKCS #11 Module");
  EXPECT_TRUE(a->internal && !a->isFIPS && f->internal && f->isFIPS);
  ExpectSettings(Settings(a), {{1, 0x8000071F, -1, 30}});
  ExpectSettings(Settings(f), {{3, 0x8000071F, -1, 30}});
  EXPECT_NE(a->slotInfo, b->slotInfo);
  // Writing through one module and reading the other shows that the settings are not shared.
  a->slotInfo[0].askpw = 0;
  EXPECT_EQ(b->slotInfo[0].askpw, -1);
  SECMODModule* dup = SECMOD_DupModule(a);
  EXPECT_STREQ(dup->commonName, a->commonName);
  // A duplicate carries the names only, so the settings and the internal mark are gone.
  EXPECT_EQ(dup->slotInfoCount, 0);
  EXPECT_FALSE(dup->internal);
  for (SECMODModule* m : {a, b, f, dup}) SECMOD_DestroyModule(m);
}

// With live slots the record holds one entry per slot with non-zero
// default flags, taken from the slots; with none of them, no entry.
TEST(ModuleRecord, LiveSlotsGiveTheEntries) {
  // The saved entry for slot 1 is a decoy: it must not show up in the record while live slots are
  // attached.
  SECMODModule* m = MakeModule("Live", "/lib/live.so", false, false, {{1, 0x1, 0, 0}});
  PK11SlotInfo* slots[3];
  // The zero in the middle drops slot 11, leaving slots 10 and 12. The last slot also carries
  // askPassword -1 and timeout 5 * 2 = 10 through the round trip.
  const uint32_t flags[3] = {0x100, 0, 0x80000010};
  for (int i = 0; i < 3; ++i) {
    slots[i] = PK11_NewSlotInfo();
    slots[i]->slotID = 10 + i;
    slots[i]->defaultFlags = flags[i];
    slots[i]->askPassword = i == 2 ? -1 : 1;
    slots[i]->pwTimeout = 5 * i;
  }
  m->slots = slots;
  m->slotCount = 3;
  const Bytes record = Encode(m);
  SECMODModule* back = SECMOD_DecodeModuleRecord(record.data(), record.size());
  ASSERT_NE(back, nullptr);
  ExpectSettings(Settings(back), {{10, 0x100, 1, 0}, {12, 0x80000010, -1, 10}});
  SECMOD_DestroyModule(back);

  slots[0]->defaultFlags = slots[2]->defaultFlags = 0;
  const Bytes empty = Encode(m);
  // 22 fixed bytes, 4 for "Live" and 12 for "/lib/live.so" make 38, with no room for entries. The
  // last two bytes are the entry count, which must be zero.
  EXPECT_EQ(empty.size(), 22u + 4 + 12);
  EXPECT_EQ(empty[empty.size() - 1], 0);
  EXPECT_EQ(empty[empty.size() - 2], 0);
  // The array is on this test's stack and its slots were never counted through a load, so they are
  // detached first. SECMOD_DestroyModule then takes its path for a module without slots, and the
  // loop frees the slots separately.
  m->slots = nullptr;
  m->slotCount = 0;
  for (PK11SlotInfo* s : slots) PK11_FreeSlot(s);
  SECMOD_DestroyModule(m);
}

class ModuleDbTest : public ::testing::Test {
 protected:
  // This only sets the name; the file appears with the first change that opens it.
  void SetUp() override { SECMOD_InitDB(Path().c_str()); }
  void TearDown() override { SECMOD_InitDB(nullptr); }
  std::string Path() const { return dir_.File("secmod.db"); }

  // The file's records as db_dump185 prints them (key text -> value bytes),
  // in the file's order.
  std::vector<std::pair<std::string, Bytes>> Dump() {
    int status = -1;
    const std::string out = RunCommand("db_dump185 " + ShellQuote(Path()), &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    const size_t data = out.find("HEADER=END\n");
    EXPECT_NE(data, std::string::npos) << out;
    if (data == std::string::npos) return {};
    // Skips the 11 characters of the header's closing line, so reading starts at the first data
    // line.
    std::istringstream in(out.substr(data + 11));
    std::string line;
    while (std::getline(in, line) && line != "DATA=END") {
      // Strips the leading blanks. For a line of blanks only, the search finds nothing and the
      // minimum turns that into the line's length, giving an empty string rather than an
      // exception.
      lines.push_back(line.substr(std::min(line.find_first_not_of(' '), line.size())));
    }
    std::vector<std::pair<std::string, Bytes>> records;
    // Lines alternate between key and value, so they are taken in pairs; an odd line at the end is
    // ignored.
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
      const Bytes key = ks::testing::FromHex(lines[i]);
      records.emplace_back(std::string(key.begin(), key.end()), ks::testing::FromHex(lines[i + 1]));
    }
    return records;
  }

  ks::testing::TempDir dir_;
};

TEST_F(ModuleDbTest, StoreReadAndDelete) {
  const char* names[] = {"A", "B", "C"};
  std::map<std::string, Bytes> expected;
  for (const char* name : names) {
    SECMODModule* m =
        MakeModule(name, std::string("/lib/") + name + ".so", false, false, {{1, 0x111, 1, 20}}, 0x5, 0x6);
    ASSERT_EQ(SECMOD_AddPermDB(m), SEC_SUCCESS);
    // Encoding does not change the module, so a second encoding gives the bytes that the store
    // should have written.
    expected[name] = Encode(m);
    SECMOD_DestroyModule(m);
  }
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  // A newly created file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file holds exactly the records, keyed by the names; reading gives
  // them in the reverse of the file's order.
  const auto dump = Dump();
  ASSERT_EQ(dump.size(), 3u);
  for (const auto& [key, value] : dump) EXPECT_EQ(ks::testing::ToHex(value), ks::testing::ToHex(expected[key])) << key;
  std::vector<std::string> read;
  SECMODModuleListElement* chain = SECMOD_ReadPermDB();
  for (SECMODModuleListElement* e = chain; e != nullptr; e = e->next) read.push_back(e->module->commonName);
  SECMOD_DestroyModuleList(chain);
  ASSERT_EQ(read.size(), 3u);
  // With three records, read[0] must match dump[2] and read[2] must match dump[0].
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(read[i], dump[2 - i].first);

  // Replacing a record keeps one record per name.
  SECMODModule* again = MakeModule("B", "/lib/other.so", false, false, {});
  // Only the name forms the key, so this replaces the earlier B although library and slots differ.
  ASSERT_EQ(SECMOD_AddPermDB(again), SEC_SUCCESS);
  EXPECT_EQ(Dump().size(), 3u);
  ASSERT_EQ(SECMOD_DeletePermDB(again), SEC_SUCCESS);
  // The record is already gone, and deleting an absent name has to be reported as a failure.
  EXPECT_EQ(SECMOD_DeletePermDB(again), SEC_FAILURE);
  SECMOD_DestroyModule(again);
  const auto left = Dump();
  ASSERT_EQ(left.size(), 2u);
  for (const auto& r : left) EXPECT_NE(r.first, "B");
}

// A record that does not decode ends the reading; what came before it in
// the file's order is returned.
TEST_F(ModuleDbTest, BadRecordEndsTheReading) {
  for (const char* name : {"A", "B", "C", "D"}) {
    SECMODModule* m = MakeModule(name, "/lib/x.so", false, false, {});
    ASSERT_EQ(SECMOD_AddPermDB(m), SEC_SUCCESS);
    SECMOD_DestroyModule(m);
  }
  // Corrupt one record: its name block points past its end.
  const auto before = Dump();
  ASSERT_EQ(before.size(), 4u);
  // The third record in file order is chosen so that good records lie on both sides of it.
  const std::string bad = before[2].first;
  DB* db = dbopen(Path().c_str(), O_RDWR, 0600, DB_HASH, nullptr);
  ASSERT_NE(db, nullptr);
  // Six bytes are also fewer than the 16 the decoder demands, so the record is refused before its
  // offsets are used.
  unsigned char garbage[] = {0, 4, 0, 0xff, 0, 0x15};
  DBT key{const_cast<char*>(bad.data()), bad.size()};
  DBT value{garbage, sizeof garbage};
  ASSERT_EQ(db->put(db, &key, &value, 0), 0);
  // The handle is closed before the dump, so that the change is in the file when the other program
  // opens it.
  db->close(db);

  // The file is dumped again because the replacement may have moved the record; the expectation
  // has to follow the order as it now stands.
  const auto order = Dump();
  std::vector<std::string> want;
  for (const auto& r : order) {
    if (r.first == bad) break;
    // Inserting at the front reverses the order, as reading does. If the dump gives A, C and then
    // the bad record, the list must be C, A.
    want.insert(want.begin(), r.first);
  }
  std::vector<std::string> read;
  SECMODModuleListElement* chain = SECMOD_ReadPermDB();
  for (SECMODModuleListElement* e = chain; e != nullptr; e = e->next) read.push_back(e->module->commonName);
  SECMOD_DestroyModuleList(chain);
  EXPECT_EQ(read, want);
}

// A file that is not a module database is never replaced: changes fail
// and the bytes stay as they were. No database name: nothing is read and
// changes fail.
TEST_F(ModuleDbTest, NeverDestroysAFile) {
  // These bytes do not form a hash database, so opening fails although the file exists, which is
  // the case where creation must not be tried.
  const std::vector<uint8_t> garbage(3000, 0x5a);
  dir_.Write("secmod.db", garbage);
  SECMODModule* m = MakeModule("A", "/lib/a.so", false, false, {});
  EXPECT_EQ(SECMOD_AddPermDB(m), SEC_FAILURE);
  EXPECT_EQ(SECMOD_DeletePermDB(m), SEC_FAILURE);
  EXPECT_EQ(SECMOD_ReadPermDB(), nullptr);
  // Compared after both changes and the read, so a write by any of the three would show.
  EXPECT_EQ(dir_.Read("secmod.db"), garbage);

  // With the name cleared there is no path to open, so the calls below fail without touching the
  // file.
  SECMOD_InitDB(nullptr);
  EXPECT_EQ(SECMOD_AddPermDB(m), SEC_FAILURE);
  EXPECT_EQ(SECMOD_ReadPermDB(), nullptr);
  SECMOD_DestroyModule(m);
}

}  // namespace
