// The encoding registry and its text files.
#include "i18n/converters/registry.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "i18n/converters/algorithmic.h"
#include "i18n/converters/detect.h"
#include "i18n/converters/encconv.h"
#include "i18n/converters/internal.h"
#include "i18n/converters/linker.h"

using ks::nls::CopyName;
using ks::nls::EqualNoCase;
using ks::nls::kStaticLibraryName;
using ks::nls::kUCS2;

namespace ks::nls {
namespace {
// This starts at 1 and goes up by one whenever an entry is added to a table or a table is
// destroyed. Code that remembers a number from RegistryGeneration can compare it later to learn
// whether the registry has changed since.
std::atomic<std::uint64_t> gGeneration{1};
}
std::uint64_t RegistryGeneration() { return gGeneration.load(std::memory_order_acquire); }
void RegistryChanged() { gGeneration.fetch_add(1, std::memory_order_acq_rel); }
}  // namespace ks::nls

// ---------------------------------------------------------------------------
// TRegistry

TRegistry::TRegistry(unsigned bucketCount)
    : fBucketCount(bucketCount), fBuckets(new std::atomic<NLS_RegistryEntryNode*>[bucketCount]) {
  for (unsigned i = 0; i < bucketCount; ++i) fBuckets[i].store(nullptr, std::memory_order_relaxed);
}

TRegistry::~TRegistry() {
  // The generation moves on before the first entry is deleted, so that a pointer kept from this
  // table can already be recognised as stale. No lock is taken here, so no other thread may still
  // be looking up names when the table is destroyed.
  ks::nls::RegistryChanged();
  for (unsigned i = 0; i < fBucketCount; ++i) {
    NLS_RegistryEntryNode* n = fBuckets[i].load(std::memory_order_relaxed);
    while (n) {
      NLS_RegistryEntryNode* next = n->next;
      delete n->entry;
      delete n;
      n = next;
    }
  }
}

// Adds up the bytes with ASCII letters folded to upper case, so names that differ only in case
// share a hash, as EqualNoCase needs. "ab" and "AB" both give 65 + 66 = 131. Order does not count,
// so "ba" collides with them and the names themselves must still be compared. A null key hashes to
// 0, the same as an empty one.
std::uint32_t TRegistry::Hash(const char* key) {
  std::uint32_t h = 0;
  if (!key) return 0;
  for (; *key; ++key) {
    unsigned char c = static_cast<unsigned char>(*key);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    h += c;
  }
  return h;
}

bool TRegistry::addEntry(TRegistryEntry* entry) {
  if (!entry) return false;
  std::uint32_t h1 = Hash(entry->FirstKey());
  // The factor 3 makes the order of the two keys count, so a converter and its reverse usually
  // land in different buckets. With hashes 65 and 66 and 91 buckets, one direction gives 263 % 91
  // = 81 and the other 261 % 91 = 79. lookup must use the same formula, or entries could no longer
  // be found.
  unsigned b = (h1 + 3 * Hash(entry->SecondKey())) % fBucketCount;
  auto* node = new (std::nothrow) NLS_RegistryEntryNode{nullptr, entry, h1};
  if (!node) {
    // The table owns the entry from the moment of the call, so a caller that gets false back must
    // not delete it again.
    delete entry;
    return false;
  }
  // A failed exchange reloads head with the current chain start, and the loop links the node to
  // that before trying again. The release order pairs with the acquire load in lookup, so a reader
  // that sees the node also sees its finished entry. Equal keys are not checked for: both entries
  // stay and both are counted, but the newer one is nearer the head and is found first.
  NLS_RegistryEntryNode* head = fBuckets[b].load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!fBuckets[b].compare_exchange_weak(head, node, std::memory_order_release,
                                              std::memory_order_relaxed));
  fCount.fetch_add(1, std::memory_order_relaxed);
  ks::nls::RegistryChanged();
  return true;
}

TRegistryEntry* TRegistry::lookup(const char* key1, const char* key2) const {
  if (!key1) return nullptr;
  std::uint32_t h1 = Hash(key1);
  unsigned b = (h1 + 3 * Hash(key2)) % fBucketCount;
  // The first match wins, which is the entry added last. With key2 null only the first key is
  // compared, but the bucket is then computed with 0 for the second hash, so such a lookup suits
  // tables whose entries have one key.
  for (NLS_RegistryEntryNode* n = fBuckets[b].load(std::memory_order_acquire); n; n = n->next) {
    if (n->firstKeyHash != h1 || !EqualNoCase(n->entry->FirstKey(), key1)) continue;
    if (key2) {
      const char* second = n->entry->SecondKey();
      if (!second || !EqualNoCase(second, key2)) continue;
    }
    return n->entry;
  }
  return nullptr;
}

// The first call has no node and goes straight to the bucket scan; later calls step along the
// chain before moving to the next non-empty bucket. At the end fBucket equals the bucket count and
// fNode is null, so further calls keep returning null. Entries added during the walk may be
// missed, since new nodes go in front of the ones already passed.
TRegistryEntry* TRegistryEnumeration::next() {
  if (fStarted && fNode) fNode = fNode->next;
  fStarted = true;
  while (!fNode) {
    if (fBucket >= fTable->bucketCount()) return nullptr;
    fNode = fTable->head(fBucket++);
  }
  return fNode->entry;
}

// ---------------------------------------------------------------------------
// Entries

TEncodingEntry::TEncodingEntry(const char* from, const char* to, const char* library,
                               const char* entryPoint, const char* detector) {
  bool ok = CopyName(fTo, to);
  // CopyName stands before "&& ok" so that short-circuiting cannot skip it: each field is copied
  // even after an earlier one has failed, and ok remembers the failure.
  ok = CopyName(fFrom, from) && ok;
  ok = CopyName(fLibrary, library) && ok;
  ok = CopyName(fEntryPoint, entryPoint) && ok;
  ok = CopyName(fDetector, detector) && ok;
  fValid = ok;
}

TAliasEntry::TAliasEntry(const char* alias, const char* canonical) {
  bool ok = CopyName(fAlias, alias);
  fValid = CopyName(fCanonical, canonical) && ok;
}

// ---------------------------------------------------------------------------
// Compiled-in rows and aliases

const NLS_StaticConverterEntry TEncodingRegistry::fStaticEntryList[] = {
    {"ISO_8859-1:1987", kUCS2, "NewLatin1ToUnicodeEncodingConverter", NEWLATIN1TOUNICODEENCODINGCONVERTER},
    {kUCS2, "ISO_8859-1:1987", "NewUnicodeToLatin1EncodingConverter", NEWUNICODETOLATIN1ENCODINGCONVERTER},
    {"x-mac-roman", kUCS2, "NewMacRomanToUnicodeEncodingConverter", NEWMACROMANTOUNICODEENCODINGCONVERTER},
    {kUCS2, "x-mac-roman", "NewUnicodeToMacRomanEncodingConverter", NEWUNICODETOMACROMANENCODINGCONVERTER},
    {"ISO-10646-UCS-4", kUCS2, "NewUCS4ToUnicodeEncodingConverter", NEWUCS4TOUNICODEENCODINGCONVERTER},
    {kUCS2, "ISO-10646-UCS-4", "NewUnicodeToUCS4EncodingConverter", NEWUNICODETOUCS4ENCODINGCONVERTER},
    {"ESCAPED_UNICODE", kUCS2, "NewEUCSToUnicodeEncodingConverter", NEWEUCSTOUNICODEENCODINGCONVERTER},
    {kUCS2, "ESCAPED_UNICODE", "NewUnicodeToEUCSEncodingConverter", NEWUNICODETOEUCSENCODINGCONVERTER},
    {"UTF-8", kUCS2, "NewUTF8ToUnicodeEncodingConverter", NEWUTF8TOUNICODEENCODINGCONVERTER},
    {kUCS2, "UTF-8", "NewUnicodeToUTF8EncodingConverter", NEWUNICODETOUTF8ENCODINGCONVERTER},
    {"UNICODE-1-1-UTF-7", kUCS2, "NewUTF7ToUnicodeEncodingConverter", NEWUTF7TOUNICODEENCODINGCONVERTER},
    {kUCS2, "UNICODE-1-1-UTF-7", "NewUnicodeToUTF7EncodingConverter", NEWUNICODETOUTF7ENCODINGCONVERTER},
    {"IMAP-MODIFIED-UTF-7", kUCS2, "NewModifiedUTF7ToUnicodeEncodingConverter",
     NEWMODIFIEDUTF7TOUNICODEENCODINGCONVERTER},
    {kUCS2, "IMAP-MODIFIED-UTF-7", "NewUnicodeToModifiedUTF7EncodingConverter",
     NEWUNICODETOMODIFIEDUTF7ENCODINGCONVERTER},
};
const unsigned TEncodingRegistry::fStaticEntryListLength =
    sizeof(fStaticEntryList) / sizeof(fStaticEntryList[0]);

// The left name is what callers may write in any letter case, the right one what
// NormalizeEncodingName returns. A canonical name need not have a compiled-in converter: "euc-jp"
// resolves here although no row of fStaticEntryList handles its target.
const char* const TEncodingRegistry::fStaticAliasList[][2] = {
    {"us-ascii", "ISO_8859-1:1987"},
    {"ansi_x3.4-1968", "ISO_8859-1:1987"},
    {"iso-ir-6", "ISO_8859-1:1987"},
    {"ansi_x3.4-1986", "ISO_8859-1:1987"},
    {"iso_646.irv:1991", "ISO_8859-1:1987"},
    {"ascii", "ISO_8859-1:1987"},
    {"iso646-us", "ISO_8859-1:1987"},
    {"us", "ISO_8859-1:1987"},
    {"ibm367", "ISO_8859-1:1987"},
    {"cp367", "ISO_8859-1:1987"},
    {"csascii", "ISO_8859-1:1987"},
    {"latin1", "ISO_8859-1:1987"},
    {"iso-ir-100", "ISO_8859-1:1987"},
    {"l1", "ISO_8859-1:1987"},
    {"ibm819", "ISO_8859-1:1987"},
    {"cp819", "ISO_8859-1:1987"},
    {"ISO-8859-1-Windows-3.0-Latin-1", "ISO_8859-1:1987"},
    {"ISO-8859-1-Windows-3.1-Latin-1", "ISO_8859-1:1987"},
    {"iso_8859-1", "ISO_8859-1:1987"},
    {"iso-8859-1", "ISO_8859-1:1987"},
    {"UTF_8", "UTF-8"},
    {"UNICODE-1-1-UTF-8", "UTF-8"},
    {"UTF_7", "UNICODE-1-1-UTF-7"},
    {"UTF-7", "UNICODE-1-1-UTF-7"},
    {"csUnicode11UTF7", "UNICODE-1-1-UTF-7"},
    {"IMAP-UTF-7", "IMAP-MODIFIED-UTF-7"},
    {"IMAP_UTF_7", "IMAP-MODIFIED-UTF-7"},
    {"ISO-10646-UCS-4", "ISO-10646-UCS-4"},
    {"ESCAPED_UNICODE", "ESCAPED_UNICODE"},
    {"ISO-10646-UCS-2", "ISO-10646-UCS-2"},
    {"csUnicode11", "ISO-10646-UCS-2"},
    {"ISO-10646-UCS-BASIC", "ISO-10646-UCS-2"},
    {"csUnicodeASCII", "ISO-10646-UCS-2"},
    {"ISO-10646-Unicode-Latin1", "ISO-10646-UCS-2"},
    {"csUnicodeLatin1", "ISO-10646-UCS-2"},
    {"ISO-10646", "ISO-10646-UCS-2"},
    {"ISO-10646-J-1", "ISO-10646-UCS-2"},
    {"euc-jp", "Extended_UNIX_Code_Packed_Format_for_Japanese"},
    {"euc_jp", "Extended_UNIX_Code_Packed_Format_for_Japanese"},
};
const unsigned TEncodingRegistry::fStaticAliasListLength =
    sizeof(fStaticAliasList) / sizeof(fStaticAliasList[0]);

// ---------------------------------------------------------------------------
// TEncodingRegistry

TEncodingRegistry::TEncodingRegistry() {
  NLSMutex guard;
  // When construction fails part way, the object still exists with some of its pointers null and
  // the reason in fStatus. That is why the lookup methods test these pointers before using them.
  fEncodings.reset(new (std::nothrow) TRegistry(91));
  fAliases.reset(new (std::nothrow) TRegistry(91));
  fJavaToName.reset(new (std::nothrow) TRegistry(91));
  fNameToJava.reset(new (std::nothrow) TRegistry(91));
  if (!fEncodings || !fAliases || !fJavaToName || !fNameToJava) {
    KS_NLS_REPORT();
    fStatus = NLS_NO_MEMORY;
    return;
  }
  fLinker.reset(new (std::nothrow) TDLLLinker(fStaticEntryList, fStaticEntryListLength,
                                              EncodingConverter::getDataDirectory()));
  if (!fLinker || fLinker->GetStatus() != NLS_SUCCESS) {
    KS_NLS_REPORT();
    fStatus = NLS_NO_MEMORY;
    return;
  }
  // Each row adds one encoding entry and a self-alias for both of its names, 14 entries and 28
  // aliases in all. kStaticLibraryName in the library field is what FindFactory later hands to the
  // linker for these rows.
  for (const NLS_StaticConverterEntry& row : fStaticEntryList) {
    if (!AddEncoding(row.from, row.to, kStaticLibraryName, row.entryPoint, "#", true)) {
      fStatus = NLS_NO_MEMORY;
      return;
    }
  }
  for (const auto& alias : fStaticAliasList) {
    if (!AddAlias(fAliases.get(), alias[0], alias[1])) {
      fStatus = NLS_NO_MEMORY;
      return;
    }
  }
  fStatus = NLS_SUCCESS;
}

TEncodingRegistry::~TEncodingRegistry() {
  fEncodings.reset();
  fAliases.reset();
  fJavaToName.reset();
  fNameToJava.reset();
  fLinker.reset();
  fDirectory.reset();
}

// Returns false only when memory runs out. A row with an overlong name is dropped but still
// answers true, so that one bad record does not stop the loading of the rest. Callers that add
// after start-up hold fWriteLock, so this method must not take it itself.
bool TEncodingRegistry::AddEncoding(const char* from, const char* to, const char* library,
                                    const char* entryPoint, const char* detector,
                                    bool toSelfAlias) {
  auto* e = new (std::nothrow) TEncodingEntry(from, to, library, entryPoint, detector);
  if (!e) {
    KS_NLS_REPORT();
    return false;
  }
  if (!e->valid()) {  // a name over 63 characters: not registered
    KS_NLS_REPORT();
    delete e;
    return true;
  }
  // addEntry has already deleted the entry when it fails, so there is nothing to free here.
  if (!fEncodings->addEntry(e)) {
    KS_NLS_REPORT();
    return false;
  }
  // The self-alias gives later lookups of this name the spelling used in the row. Being the newest
  // entry, it also hides an older alias of the same name: a row whose source is "latin1" would
  // make "latin1" canonical in place of "ISO_8859-1:1987".
  if (!AddAlias(fAliases.get(), from, from)) return false;
  if (toSelfAlias && !AddAlias(fAliases.get(), to, to)) return false;
  return true;
}

// Follows the same contract as AddEncoding: true for a name that is too long and was left out,
// false only for lack of memory. The table may be any of the three that hold TAliasEntry objects.
bool TEncodingRegistry::AddAlias(TRegistry* table, const char* alias, const char* canonical) {
  auto* a = new (std::nothrow) TAliasEntry(alias, canonical);
  if (!a) {
    KS_NLS_REPORT();
    return false;
  }
  if (!a->valid()) {
    KS_NLS_REPORT();
    delete a;
    return true;
  }
  if (!table->addEntry(a)) {
    KS_NLS_REPORT();
    return false;
  }
  return true;
}

std::int32_t TEncodingRegistry::Initialize(const char* directory) {
  if (!directory) {
    KS_NLS_REPORT();
    return NLS_PARAM_ERROR;
  }
  NLSMutex guard;
  // NLSMutex comes before fWriteLock, as in NormalizeEncodingName; keep that order, so that two
  // threads cannot each wait for the lock the other holds. fWriteLock is not recursive, so the
  // file readers called below must not call NormalizeEncodingName, which would lock it again for
  // an unknown name.
  std::lock_guard<std::mutex> lock(fWriteLock);
  std::size_t n = std::strlen(directory);
  fDirectory.reset(new (std::nothrow) char[n + 1]);
  if (!fDirectory) {
    KS_NLS_REPORT();
    fStatus = NLS_NO_MEMORY;
    return NLS_NO_MEMORY;
  }
  std::memcpy(fDirectory.get(), directory, n + 1);
  std::int32_t status = NLS_SUCCESS;
  using Reader = std::int32_t (TEncodingRegistry::*)(std::FILE*);
  // The order decides which alias wins. aliasreg.txt is read after encreg.txt has added its
  // self-aliases, so an alias row for the same name ends up nearer the head of the chain and takes
  // effect.
  const std::pair<const char*, Reader> files[] = {
      {"encreg.txt", &TEncodingRegistry::ReadEncodingRegistry},
      {"aliasreg.txt", &TEncodingRegistry::ReadAliasRegistry},
      {"javareg.txt", &TEncodingRegistry::ReadJavaAliasRegistry},
  };
  for (const auto& [name, reader] : files) {
    // No separator is inserted, so the directory must end in one: "/d/" gives "/d/encreg.txt",
    // while "/d" would give "/dencreg.txt".
    std::string path = std::string(directory) + name;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) break;  // a missing file ends the reading; it is no error
    status = (this->*reader)(f);
    std::fclose(f);
    // The readers fail only when memory runs out. Records added before that remain in the tables,
    // since nothing is rolled back.
    if (status != NLS_SUCCESS) break;
  }
  fStatus = status;
  return status;
}

namespace {

// The returned character has already been taken from the stream, so the caller must treat it as
// the first one of the next field.
int SkipSpace(std::FILE* f) {
  int c = std::getc(f);
  while (c != EOF && std::isspace(static_cast<unsigned char>(c))) c = std::getc(f);
  return c;
}

// Reads one record of n white-space separated fields (records may span
// lines; a record beginning with "/" is a comment to the end of its line).
int ReadRecord(std::FILE* f, char* const* fields, int n) {
  // Returns 1 for a complete record, 0 at the end of the file and -1 for a record with an unusable
  // field. "/" is tested only where a record starts; in a later field it is an ordinary character.
  int c;
  for (;;) {
    c = SkipSpace(f);
    if (c == EOF) return 0;
    if (c != '/') break;
    while (c != EOF && c != '\n') c = std::getc(f);
  }
  bool bad = false;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      // Line ends count as plain white space, so a row that lacks a field takes the first word of
      // the next line as its own, and the records after it shift accordingly.
      c = SkipSpace(f);
      if (c == EOF) return 0;  // a record cut short by the end of the file
    }
    // len counts the whole field while only the first 63 characters are stored. For a field of 64
    // characters the terminator goes to index 63, len is 64 and the record is bad. Reading on to
    // the end of the field, and through the remaining fields, lets the next record start at the
    // right place.
    std::size_t len = 0;
    while (c != EOF && !std::isspace(static_cast<unsigned char>(c))) {
      if (len < 63) fields[i][len] = static_cast<char>(c);
      ++len;
      c = std::getc(f);
    }
    fields[i][len < 63 ? len : 63] = '\0';
    // The strlen test catches a zero byte inside a field: "a", zero, "b" has len 3 but a string
    // length of 1, and would otherwise be registered as plain "a".
    if (len > 63 || std::strlen(fields[i]) != (len < 63 ? len : 63)) bad = true;
  }
  return bad ? -1 : 1;
}

}  // namespace

int TEncodingRegistry::ReadOneEncodingLine(std::FILE* file, char* from, char* to, char* library,
                                           char* entryPoint, char* detector) {
  // The array order is the column order of encreg.txt.
  char* const fields[] = {from, to, library, entryPoint, detector};
  return ReadRecord(file, fields, 5);
}

int TEncodingRegistry::ReadOneAliasLine(std::FILE* file, char* alias, char* canonical) {
  char* const fields[] = {alias, canonical};
  return ReadRecord(file, fields, 2);
}

std::int32_t TEncodingRegistry::ReadEncodingRegistry(std::FILE* file) {
  char from[64], to[64], library[64], entry[64], detector[64];
  for (;;) {
    int r = ReadOneEncodingLine(file, from, to, library, entry, detector);
    if (r == 0) return NLS_SUCCESS;
    if (r < 0) {
      KS_NLS_REPORT();  // a field over 63 characters: the record is skipped
      continue;
    }
    // Only the source name gets a self-alias here. A target name that occurs nowhere else becomes
    // known when NormalizeEncodingName first meets it.
    if (!AddEncoding(from, to, library, entry, detector, false)) return NLS_NO_MEMORY;
  }
}

std::int32_t TEncodingRegistry::ReadAliasRegistry(std::FILE* file) {
  char alias[64], canonical[64];
  for (;;) {
    int r = ReadOneAliasLine(file, alias, canonical);
    if (r == 0) return NLS_SUCCESS;
    if (r < 0) {
      KS_NLS_REPORT();
      continue;
    }
    if (!AddAlias(fAliases.get(), alias, canonical)) return NLS_NO_MEMORY;
  }
}

std::int32_t TEncodingRegistry::ReadJavaAliasRegistry(std::FILE* file) {
  char java[64], name[64];
  for (;;) {
    int r = ReadOneAliasLine(file, java, name);
    if (r == 0) return NLS_SUCCESS;
    if (r < 0) {
      KS_NLS_REPORT();
      continue;
    }
    // Each row fills both directions. If two rows name the same encoding, "A X" and then "B X",
    // both A and B lead to X, but X leads back to B, the row read last.
    if (!AddAlias(fJavaToName.get(), java, name) || !AddAlias(fNameToJava.get(), name, java))
      return NLS_NO_MEMORY;
  }
}

// Known names are answered without a lock. An unknown name is entered as its own canonical name,
// so its first spelling is returned from then on and the table grows by one entry. The pointer
// refers to the entry and stays valid until the registry is destroyed, even if a newer alias later
// hides that entry.
const char* TEncodingRegistry::NormalizeEncodingName(const char* name) {
  if (!name) return "";
  if (!fAliases) return "";
  if (auto* a = static_cast<TAliasEntry*>(fAliases->lookup(name, nullptr))) return a->fCanonical;
  NLSMutex guard;
  std::lock_guard<std::mutex> lock(fWriteLock);
  // The second lookup is needed because another thread may have added the name between the first
  // lookup and the locking; without it the same name could be entered twice with different
  // spellings.
  if (auto* a = static_cast<TAliasEntry*>(fAliases->lookup(name, nullptr))) return a->fCanonical;
  auto* a = new (std::nothrow) TAliasEntry(name, name);
  if (!a || !a->valid()) {
    KS_NLS_REPORT();  // out of memory, or a name no registry field can hold
    delete a;
    return "";
  }
  if (!fAliases->addEntry(a)) {
    KS_NLS_REPORT();
    return "";
  }
  return a->fCanonical;
}

// The names are compared without regard to case but aliases are not resolved, so callers normalise
// them first. The cast holds because only AddEncoding puts entries into fEncodings.
const TEncodingEntry* TEncodingRegistry::FindEntry(const char* from, const char* to) const {
  if (!fEncodings) return nullptr;
  return static_cast<const TEncodingEntry*>(fEncodings->lookup(from, to));
}

// Finds direct converters only; a pair that needs a detour through UCS-2 ends with
// NLS_CONVERTER_NOT_FOUND. Normalising also enters unknown names into the alias table, even when
// no converter is found.
TEncodingConverter* TEncodingRegistry::CreateEncodingConverter(const char* from, const char* to) {
  const char* f = NormalizeEncodingName(from);
  const char* t = NormalizeEncodingName(to);
  const TEncodingEntry* e = FindEntry(f, t);
  if (!e) {
    fStatus = NLS_CONVERTER_NOT_FOUND;
    return nullptr;
  }
  return CreateEncodingConverter(e);
}

TEncodingConverter* TEncodingRegistry::CreateEncodingConverter(const TEncodingEntry* entry) {
  NLS_ConverterFactory factory = FindFactory(entry);
  return factory ? factory() : nullptr;
}

NLS_ConverterFactory TEncodingRegistry::FindFactory(const TEncodingEntry* entry) {
  if (!entry || !fLinker) {
    KS_NLS_REPORT();
    fStatus = NLS_CONVERTER_NOT_FOUND;
    return nullptr;
  }
  void* address = fLinker->NLS_FindSymbolInLibrary(entry->fLibrary, entry->fEntryPoint);
  if (!address) {
    KS_NLS_REPORT();
    fStatus = fLinker->GetStatus();
    return nullptr;
  }
  // The linker returns plain addresses, so nothing checks the type: the entry point named in the
  // row must be a function with the NLS_ConverterFactory signature.
  return reinterpret_cast<NLS_ConverterFactory>(address);
}

TEncodingDetector* TEncodingRegistry::CreateEncodingDetector(const char* name) {
  const TEncodingEntry* e = FindEntry(name, "");
  if (!e) {
    KS_NLS_REPORT();
    return nullptr;
  }
  // "#" in the detector column means that the row has no detector, as in all compiled-in rows.
  // That is no error, so fStatus is left alone.
  if (std::strcmp(e->fDetector, "#") == 0) return nullptr;
  void* address = fLinker->NLS_FindSymbolInLibrary(e->fLibrary, e->fDetector);
  if (!address) {
    fStatus = fLinker->GetStatus();
    return nullptr;
  }
  return reinterpret_cast<NLS_DetectorFactory>(address)();
}

unsigned TEncodingRegistry::ApplyCompare(const char* from, const char* to, const char** fromNames,
                                         const char** toNames, unsigned capacity) {
  unsigned count = 0;
  // A null name or one that begins with "*" matches everything; whatever follows the "*" is
  // ignored.
  auto any = [](const char* p) { return !p || p[0] == '*'; };
  // Two given names are normalised and looked up, which yields at most one match. In the walk
  // further down, a given name is compared as it stands, with no alias lookup, and rows with equal
  // names are each counted.
  if (!any(from) && !any(to)) {
    const TEncodingEntry* e = FindEntry(NormalizeEncodingName(from), NormalizeEncodingName(to));
    if (e) {
      if (fromNames && toNames && count < capacity) {
        fromNames[count] = e->fFrom;
        toNames[count] = e->fTo;
      }
      ++count;
    }
    return count;
  }
  if (!fEncodings) return 0;
  TRegistryEnumeration walk(fEncodings.get());
  while (TRegistryEntry* r = walk.next()) {
    auto* e = static_cast<TEncodingEntry*>(r);
    if (!any(from) && !EqualNoCase(from, e->fFrom)) continue;
    if (!any(to) && !EqualNoCase(to, e->fTo)) continue;
    // Counting goes on when the arrays are full or null, so the result is the total number of
    // matches. The stored pointers refer to the entries and last as long as the registry.
    if (fromNames && toNames && count < capacity) {
      fromNames[count] = e->fFrom;
      toNames[count] = e->fTo;
    }
    ++count;
  }
  return count;
}

unsigned TEncodingRegistry::EnumerateEncodingConverters(const char* from, const char* to) {
  unsigned n = ApplyCompare(from, to, nullptr, nullptr, 0);
  bool anyFrom = !from || from[0] == '*';
  bool anyTo = !to || to[0] == '*';
  // Without a direct row, two named encodings still count as one converter if they can be joined
  // through UCS-2. "UTF-8" to "ISO-10646-UCS-4" has no row, but UTF-8 to UCS-2 and UCS-2 to UCS-4
  // both exist, so the answer is 1.
  if (n == 0 && !anyFrom && !anyTo) {
    const char* f = NormalizeEncodingName(from);
    const char* t = NormalizeEncodingName(to);
    if (FindEntry(f, kUCS2) && FindEntry(kUCS2, t)) return 1;
  }
  return n;
}

unsigned TEncodingRegistry::ListEncodingConverters(const char* from, const char* to,
                                                   const char** fromNames, const char** toNames,
                                                   unsigned capacity, unsigned* count) {
  unsigned n = ApplyCompare(from, to, fromNames, toNames, capacity);
  // ApplyCompare reports all matches, so the number is cut to the capacity: 14 matches with room
  // for 3 give 3.
  unsigned stored = n < capacity ? n : capacity;
  if (count) *count = stored;
  return stored;
}

std::int32_t TEncodingRegistry::RegisterStaticConverters(const NLS_StaticConverterEntry* list) {
  if (!list) return NLS_SUCCESS;
  if (!fLinker || !fEncodings) return NLS_NO_MEMORY;
  std::lock_guard<std::mutex> lock(fWriteLock);
  // The linker gets the list before any row is published, because lookups take no lock and could
  // otherwise find a row whose entry point the linker has not yet been given.
  fLinker->RegisterStaticConverters(list);
  // The list has no length; a row with a null entryPoint must end it.
  for (const NLS_StaticConverterEntry* row = list; row->entryPoint; ++row) {
    if (!AddEncoding(row->from, row->to, kStaticLibraryName, row->entryPoint, "#", true)) {
      KS_NLS_REPORT();
      return NLS_NO_MEMORY;
    }
  }
  return NLS_SUCCESS;
}

// Unlike NormalizeEncodingName, an unknown name gives null and is not added to the table.
const char* TEncodingRegistry::JavaToEncodingName(const char* javaName) const {
  if (!fJavaToName) return nullptr;
  auto* a = static_cast<TAliasEntry*>(fJavaToName->lookup(javaName, nullptr));
  return a ? a->fCanonical : nullptr;
}

const char* TEncodingRegistry::EncodingToJavaName(const char* name) const {
  if (!fNameToJava) return nullptr;
  auto* a = static_cast<TAliasEntry*>(fNameToJava->lookup(name, nullptr));
  return a ? a->fCanonical : nullptr;
}
