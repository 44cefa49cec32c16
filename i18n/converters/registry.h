// The encoding registry: which converters exist, which names are aliases of
// which canonical name, and how Java encoding names map to encoding names.
//
// Tables are chained hash tables keyed case-insensitively.  Entries are only
// ever added (at the head of a chain, published atomically) and removed when
// the table is destroyed, so lookups take no lock while another thread adds.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "i18n/converters/nlsenc.h"

class TDLLLinker;
class TEncodingDetector;

class TRegistryEntry {
 public:
  virtual ~TRegistryEntry() = default;
  virtual const char* FirstKey() const = 0;
  virtual const char* SecondKey() const { return nullptr; }
};

struct NLS_RegistryEntryNode {
  NLS_RegistryEntryNode* next;
  TRegistryEntry* entry;
  std::uint32_t firstKeyHash;  // compared before the names themselves
};

class TRegistry {
 public:
  explicit TRegistry(unsigned bucketCount = 91);
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  // Takes ownership of entry (deleted when the node cannot be allocated).
  bool addEntry(TRegistryEntry* entry);
  TRegistryEntry* lookup(const char* key1, const char* key2) const;
  unsigned count() const { return fCount.load(std::memory_order_relaxed); }
  unsigned bucketCount() const { return fBucketCount; }
  NLS_RegistryEntryNode* head(unsigned bucket) const {
    return fBuckets[bucket].load(std::memory_order_acquire);
  }

  static std::uint32_t Hash(const char* key);

 private:
  std::atomic<unsigned> fCount{0};
  unsigned fBucketCount;
  std::unique_ptr<std::atomic<NLS_RegistryEntryNode*>[]> fBuckets;
};

// Walks a table bucket by bucket, each chain from its head.
class TRegistryEnumeration {
 public:
  explicit TRegistryEnumeration(const TRegistry* table) : fTable(table) {}
  TRegistryEntry* next();

 private:
  unsigned fBucket = 0;
  NLS_RegistryEntryNode* fNode = nullptr;
  bool fStarted = false;
  const TRegistry* fTable;
};

class TEncodingEntry : public TRegistryEntry {
 public:
  // Names longer than 63 characters make a bad entry (valid() is false).
  TEncodingEntry(const char* from, const char* to, const char* library, const char* entryPoint,
                 const char* detector);
  const char* FirstKey() const override { return fFrom; }
  const char* SecondKey() const override { return fTo; }
  bool valid() const { return fValid; }

  char fTo[64];
  char fFrom[64];
  char fLibrary[64];
  char fEntryPoint[64];
  char fDetector[64];

 private:
  bool fValid;
};

class TAliasEntry : public TRegistryEntry {
 public:
  TAliasEntry(const char* alias, const char* canonical);
  const char* FirstKey() const override { return fAlias; }
  bool valid() const { return fValid; }

  char fAlias[64];
  char fCanonical[64];

 private:
  bool fValid;
};

class TEncodingRegistry {
 public:
  TEncodingRegistry();
  virtual ~TEncodingRegistry();
  TEncodingRegistry(const TEncodingRegistry&) = delete;
  TEncodingRegistry& operator=(const TEncodingRegistry&) = delete;

  // Reads encreg.txt, then aliasreg.txt, then javareg.txt from the
  // converter directory; a file that cannot be opened ends the reading.
  std::int32_t Initialize(const char* directory);
  std::int32_t ReadEncodingRegistry(std::FILE* file);
  std::int32_t ReadAliasRegistry(std::FILE* file);
  std::int32_t ReadJavaAliasRegistry(std::FILE* file);
  // Record readers: 1 with the fields in the caller's 64-byte buffers, 0 at
  // the end of the file, -1 for a record with a field over 63 characters
  // (skipped).
  static int ReadOneEncodingLine(std::FILE* file, char* from, char* to, char* library,
                                 char* entryPoint, char* detector);
  static int ReadOneAliasLine(std::FILE* file, char* alias, char* canonical);

  const char* NormalizeEncodingName(const char* name);
  TEncodingConverter* CreateEncodingConverter(const char* from, const char* to);
  TEncodingConverter* CreateEncodingConverter(const TEncodingEntry* entry);
  // The factory of an entry's converter (null when its library or entry
  // point cannot be found), as CreateEncodingConverter finds it.
  NLS_ConverterFactory FindFactory(const TEncodingEntry* entry);
  TEncodingDetector* CreateEncodingDetector(const char* name);
  // Looks up the converter entry of two canonical names.
  const TEncodingEntry* FindEntry(const char* from, const char* to) const;

  unsigned EnumerateEncodingConverters(const char* from, const char* to);
  unsigned ListEncodingConverters(const char* from, const char* to, const char** fromNames,
                                  const char** toNames, unsigned capacity, unsigned* count);
  std::int32_t RegisterStaticConverters(const NLS_StaticConverterEntry* list);

  const char* JavaToEncodingName(const char* javaName) const;
  const char* EncodingToJavaName(const char* name) const;

  unsigned EncodingCount() const { return fEncodings ? fEncodings->count() : 0; }
  unsigned AliasCount() const { return fAliases ? fAliases->count() : 0; }
  std::int32_t GetStatus() const { return fStatus.load(std::memory_order_relaxed); }
  TDLLLinker* Linker() const { return fLinker.get(); }
  const char* DataDirectory() const { return fDirectory.get(); }

  static const NLS_StaticConverterEntry fStaticEntryList[];
  static const unsigned fStaticEntryListLength;
  static const char* const fStaticAliasList[][2];
  static const unsigned fStaticAliasListLength;

 private:
  unsigned ApplyCompare(const char* from, const char* to, const char** fromNames,
                        const char** toNames, unsigned capacity);
  bool AddEncoding(const char* from, const char* to, const char* library, const char* entryPoint,
                   const char* detector, bool toSelfAlias);
  bool AddAlias(TRegistry* table, const char* alias, const char* canonical);

  std::unique_ptr<TRegistry> fEncodings;
  std::unique_ptr<TRegistry> fAliases;
  std::unique_ptr<TRegistry> fJavaToName;
  std::unique_ptr<TRegistry> fNameToJava;
  std::unique_ptr<TDLLLinker> fLinker;
  std::unique_ptr<char[]> fDirectory;
  std::atomic<std::int32_t> fStatus{NLS_NOT_INITIALIZED};
  std::mutex fWriteLock;  // serialises additions after start-up
};
