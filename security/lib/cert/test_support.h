// What the certificate tests share: pools, hex, fixtures, the iconv-based
// UCS-4 and UCS-2 hooks and a small certificate reader that pulls the
// subject and the extensions out of an OpenSSL-made certificate.
#ifndef SECURITY_LIB_CERT_TEST_SUPPORT_H
#define SECURITY_LIB_CERT_TEST_SUPPORT_H

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "security/lib/cert/builtin_roots.h"
#include "security/lib/cert/name.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/types.h"

namespace ks::cert::testing {

using Bytes = std::vector<unsigned char>;

struct PoolDeleter {
  void operator()(PLArenaPool* p) const { PORT_FreeArena(p, PR_FALSE); }
};
using Pool = std::unique_ptr<PLArenaPool, PoolDeleter>;
inline Pool NewPool() { return Pool(PORT_NewArena(2048)); }

struct NameDeleter {
  void operator()(CERTName* n) const { CERT_DestroyName(n); }
};
using NamePtr = std::unique_ptr<CERTName, NameDeleter>;

struct HeapDeleter {
  void operator()(void* p) const { PORT_Free(p); }
};
using Text = std::unique_ptr<char, HeapDeleter>;

Bytes Hex(const std::string& hex);
std::string ToHex(const unsigned char* p, size_t n);
inline std::string ToHex(const SECItem& item) { return ToHex(item.data, item.len); }
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
inline SECItem ItemOf(const Bytes& b) {
  return SECItem{0, const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}
inline Bytes BytesOf(const SECItem& item) { return Bytes(item.data, item.data + item.len); }

// A fixture of testdata/.
Bytes Fixture(const std::string& name);
std::string FixturePath(const std::string& name);

// Installs the UCS-4BE <-> UTF-8 hook built on glibc iconv (for the life of
// the process), or removes it; the same for the UCS-2BE <-> UTF-8 hook.
// Both are in place when a test starts.
void InstallUcs4Hook();
void RemoveUcs4Hook();
void InstallUcs2Hook();
void RemoveUcs2Hook();
// The same conversions straight through iconv, for comparisons.
std::string Ucs4ToUtf8(const Bytes& ucs4);

// The parts of a certificate the tests need, as DER (their data point into
// the certificate bytes given).
struct CertParts {
  SECItem subject{};
  SECItem subjectAltName{};   // extnValue contents, empty when absent
  SECItem nameConstraints{};
};
bool ReadCert(PLArenaPool* pool, const Bytes& der, CertParts* out);

// Encodes a record and returns the bytes (empty on failure).
Bytes Encode(const void* src, const SEC_ASN1Template* t);

// Runs a shell command; its standard output (status in *status).
std::string Run(const std::string& command, int* status = nullptr);

// Every record of a Berkeley DB 1.85 file as db_dump185 prints it: hex key
// -> hex value (empty when the file cannot be dumped).
std::map<std::string, std::string> DumpDb(const std::string& path);

// What disagrees among the certificate, nickname and subject records of a
// certificate database file, as db_dump185 reads them: each certificate
// listed once, by the subject record of its own subject; each listed key
// stored; a certificate's nickname, when it has one, that of its subject's record; each
// nickname record naming a subject whose record carries that nickname, and
// each nickname of a subject record having its nickname record. One line
// per disagreement; empty when all agree (or, with a line saying so, when
// the file cannot be dumped).
std::vector<std::string> RecordKindsDisagree(const std::string& path);

// The root list new databases are seeded and updated from: test binaries
// start with an empty one; UseRootTable puts a table of the test's in place
// (it must outlive its use), UseProductRootTable the product's.
void UseRootTable(std::span<const BuiltinRootEntry> table);
void UseProductRootTable();

}  // namespace ks::cert::testing

#endif  // SECURITY_LIB_CERT_TEST_SUPPORT_H
