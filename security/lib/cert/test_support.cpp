#include "security/lib/cert/test_support.h"

#include <iconv.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <sstream>

#include "security/lib/cert/builtin_roots.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/oid.h"

namespace ks::cert::testing {

Bytes Hex(const std::string& hex) {
  Bytes out;
  std::string digits;
  for (const char c : hex) {
    if (c != ' ' && c != '\n') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string FixturePath(const std::string& name) { return std::string(KS_TESTDATA_DIR) + "/" + name; }

Bytes Fixture(const std::string& name) {
  std::ifstream in(FixturePath(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

bool Convert(const char* to, const char* from, const unsigned char* in, size_t inLen, unsigned char* out,
             size_t outCap, size_t* outLen) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* src = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
  char* dst = reinterpret_cast<char*>(out);
  size_t left = inLen, room = outCap;
  const size_t rv = iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  if (rv == static_cast<size_t>(-1) || left != 0) return false;
  *outLen = outCap - room;
  return true;
}

// A conversion hook between UTF-8 and the given Unicode form, through iconv.
PRBool ConvertHook(const char* unicode, PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen,
                   unsigned char* outBuf, unsigned int maxOutBufLen, unsigned int* outBufLen) {
  size_t n = 0;
  const bool ok = toUnicode ? Convert(unicode, "UTF-8", inBuf, inBufLen, outBuf, maxOutBufLen, &n)
                            : Convert("UTF-8", unicode, inBuf, inBufLen, outBuf, maxOutBufLen, &n);
  if (!ok) return PR_FALSE;
  *outBufLen = static_cast<unsigned int>(n);
  return PR_TRUE;
}

PRBool IconvUcs2Hook(PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen, unsigned char* outBuf,
                     unsigned int maxOutBufLen, unsigned int* outBufLen) {
  return ConvertHook("UCS-2BE", toUnicode, inBuf, inBufLen, outBuf, maxOutBufLen, outBufLen);
}

PRBool IconvHook(PRBool toUnicode, unsigned char* inBuf, unsigned int inBufLen, unsigned char* outBuf,
                 unsigned int maxOutBufLen, unsigned int* outBufLen) {
  return ConvertHook("UCS-4BE", toUnicode, inBuf, inBufLen, outBuf, maxOutBufLen, outBufLen);
}

// Certificate ::= SEQUENCE { tbs, algorithm, signature }; of the TBS only
// the subject and the extensions are kept.
struct Extension {
  SECItem id;
  SECItem critical;
  SECItem value;
};
struct Tbs {
  SECItem version, serial, signature, issuer, validity, subject, spki;
  Extension** extensions;
};
const SEC_ASN1Template kExtensionTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Extension)},
    {ASN1T_OBJECT_ID, offsetof(Extension, id)},
    {ASN1T_OPTIONAL | ASN1T_BOOLEAN, offsetof(Extension, critical)},
    {ASN1T_OCTET_STRING, offsetof(Extension, value)},
    {0}};
const SEC_ASN1Template kExtensionsTemplate[] = {{ASN1T_SEQUENCE_OF, 0, kExtensionTemplate, 0}};
const SEC_ASN1Template kTbsTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Tbs)},
    {ASN1T_OPTIONAL | ASN1T_EXPLICIT | ASN1T_CONTEXT_SPECIFIC | ASN1T_CONSTRUCTED | 0, offsetof(Tbs, version),
     SEC_IntegerTemplate},
    {ASN1T_INTEGER, offsetof(Tbs, serial)},
    {ASN1T_ANY, offsetof(Tbs, signature)},
    {ASN1T_ANY, offsetof(Tbs, issuer)},
    {ASN1T_ANY, offsetof(Tbs, validity)},
    {ASN1T_ANY, offsetof(Tbs, subject)},
    {ASN1T_ANY, offsetof(Tbs, spki)},
    {ASN1T_OPTIONAL | ASN1T_EXPLICIT | ASN1T_CONTEXT_SPECIFIC | ASN1T_CONSTRUCTED | 3, offsetof(Tbs, extensions),
     kExtensionsTemplate},
    {0}};
const SEC_ASN1Template kCertTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Tbs)}, {ASN1T_INLINE, 0, kTbsTemplate}, {ASN1T_SKIP_REST}, {0}};

}  // namespace

// Every test starts with the hook in place, as the production start-up does.
const bool kHookInstalled = (PORT_SetUCS4_UTF8ConversionFunction(IconvHook),
                             PORT_SetUCS2_UTF8ConversionFunction(IconvUcs2Hook), true);

void InstallUcs4Hook() { PORT_SetUCS4_UTF8ConversionFunction(IconvHook); }
void RemoveUcs4Hook() { PORT_SetUCS4_UTF8ConversionFunction(nullptr); }
void InstallUcs2Hook() { PORT_SetUCS2_UTF8ConversionFunction(IconvUcs2Hook); }
void RemoveUcs2Hook() { PORT_SetUCS2_UTF8ConversionFunction(nullptr); }

std::string Ucs4ToUtf8(const Bytes& ucs4) {
  std::string out(ucs4.size() * 2 + 4, '\0');
  size_t n = 0;
  if (!Convert("UTF-8", "UCS-4BE", ucs4.data(), ucs4.size(), reinterpret_cast<unsigned char*>(out.data()),
               out.size(), &n))
    return {};
  out.resize(n);
  return out;
}

bool ReadCert(PLArenaPool* pool, const Bytes& der, CertParts* out) {
  Tbs tbs{};
  const SECItem item = ItemOf(der);
  if (SEC_ASN1DecodeItem(pool, &tbs, kCertTemplate, &item) != SEC_SUCCESS) return false;
  out->subject = tbs.subject;
  for (Extension** e = tbs.extensions; e != nullptr && *e != nullptr; ++e) {
    const SECOidTag tag = SECOID_FindOIDTag(&(*e)->id);
    if (tag == OIDTAG_X509_SUBJECT_ALT_NAME) out->subjectAltName = (*e)->value;
    if (tag == OIDTAG_X509_NAME_CONSTRAINTS) out->nameConstraints = (*e)->value;
  }
  return true;
}

Bytes Encode(const void* src, const SEC_ASN1Template* t) {
  Pool pool = NewPool();
  SECItem* item = SEC_ASN1EncodeItem(pool.get(), nullptr, src, t);
  if (item == nullptr) return {};
  return BytesOf(*item);
}

std::string Run(const std::string& command, int* status) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int rc = pclose(f);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::map<std::string, std::string> DumpDb(const std::string& path) {
  int status = -1;
  const std::string out = Run("db_dump185 '" + path + "'", &status);
  std::map<std::string, std::string> records;
  if (status != 0) return records;
  std::istringstream in(out);
  std::string line, key;
  bool data = false, haveKey = false;
  while (std::getline(in, line)) {
    if (!data) {
      data = line == "HEADER=END";
      continue;
    }
    if (line == "DATA=END") break;
    while (!line.empty() && line.front() == ' ') line.erase(line.begin());
    if (!haveKey) {
      key = line;
    } else {
      records[key] = line;
    }
    haveKey = !haveKey;
  }
  return records;
}

}  // namespace ks::cert::testing

// ------------------------------------------------------------ root table seam
// Test binaries start with an empty root list, so that a new database holds
// only what a test puts in it; UseRootTable switches per test.
namespace {
std::mutex g_rootTableLock;
bool g_rootTableReplaced = true;
std::span<const BuiltinRootEntry> g_rootTable;
}  // namespace

namespace ks::cert {
bool TestRootTableOverride(std::span<const BuiltinRootEntry>* table) {
  std::lock_guard lock(g_rootTableLock);
  if (g_rootTableReplaced) *table = g_rootTable;
  return g_rootTableReplaced;
}
}  // namespace ks::cert

namespace ks::cert::testing {
void UseRootTable(std::span<const BuiltinRootEntry> table) {
  std::lock_guard lock(g_rootTableLock);
  g_rootTableReplaced = true;
  g_rootTable = table;
}
void UseProductRootTable() {
  std::lock_guard lock(g_rootTableLock);
  g_rootTableReplaced = false;
  g_rootTable = {};
}
}  // namespace ks::cert::testing
