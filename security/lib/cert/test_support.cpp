/*
 * Gives the certificate tests their tools: hex and fixture readers, Unicode conversion through
 * iconv, a small DER certificate reader, and a consistency check of certificate database files.
 * The check runs db_dump185 through a shell, turns its output into hex records, sorts these by the
 * type byte of their key and then compares the certificate, nickname and subject records with each
 * other. Two pieces of state last for the whole process: the conversion hooks, set during static
 * initialization, and the replacement root table, which a mutex guards. A test that changes either
 * one changes it for later tests too.
 */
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
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/oid.h"

namespace ks::cert::testing {

// Spaces and newlines are dropped before pairing, so a pair may be split across them: "0a 1 b"
// gives 0x0a, 0x1b. A last digit without a partner is ignored, and std::stoul throws when a pair
// does not start with a hex digit.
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

// Digits come out in lower case, high half first (0x3f gives "3f"). RecordKindsDisagree compares
// this text directly with keys from the dump, so the case matters.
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

// A file that cannot be opened gives empty bytes, not an error.
Bytes Fixture(const std::string& name) {
  std::ifstream in(FixturePath(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Converts the whole input or fails; *outLen is set only on success, though a failed call may
// already have written part of out.
bool Convert(const char* to, const char* from, const unsigned char* in, size_t inLen, unsigned char* out,
             size_t outCap, size_t* outLen) {
  // iconv_open takes the target encoding first, then the source.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* src = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
  char* dst = reinterpret_cast<char*>(out);
  size_t left = inLen, room = outCap;
  const size_t rv = iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  // iconv returns -1 for an invalid or cut-off sequence and also when the output buffer is full,
  // so a result that does not fit is a failure, never a shortened text.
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
  // Optional in the encoding, so it stays empty when the certificate leaves it out.
  SECItem critical;
  SECItem value;
};
struct Tbs {
  SECItem version, serial, signature, issuer, validity, subject, spki;
  // A null-terminated array made by the decoder; null when the certificate has no extensions.
  Extension** extensions;
};
const SEC_ASN1Template kExtensionTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(Extension)},
    {ASN1T_OBJECT_ID, offsetof(Extension, id)},
    {ASN1T_OPTIONAL | ASN1T_BOOLEAN, offsetof(Extension, critical)},
    {ASN1T_OCTET_STRING, offsetof(Extension, value)},
    {0}};
const SEC_ASN1Template kExtensionsTemplate[] = {{ASN1T_SEQUENCE_OF, 0, kExtensionTemplate, 0}};
// Fields of type ANY keep their complete encoding, tag and length included, so the subject can be
// compared or decoded again as a whole name.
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
// The inline entry decodes the TBS into the same Tbs struct, at offset 0. The skip entry then
// passes over the algorithm and signature, for which the struct has no room.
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
  // Each character takes four bytes in UCS-4 and at most four in UTF-8, so twice the input is
  // ample: 3 characters are 12 bytes and get 28 bytes of room. The extra 4 keep the buffer
  // non-empty for empty input.
  std::string out(ucs4.size() * 2 + 4, '\0');
  size_t n = 0;
  if (!Convert("UTF-8", "UCS-4BE", ucs4.data(), ucs4.size(), reinterpret_cast<unsigned char*>(out.data()),
               out.size(), &n))
    return {};
  out.resize(n);
  return out;
}

bool ReadCert(PLArenaPool* pool, const Bytes& der, CertParts* out) {
  // Zeroed first, so that absent optional fields read as empty and the extension loop ends at once
  // on a null array.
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

// The encoded item lives in the local pool, so its bytes are copied out before the pool is freed
// on return.
Bytes Encode(const void* src, const SEC_ASN1Template* t) {
  Pool pool = NewPool();
  SECItem* item = SEC_ASN1EncodeItem(pool.get(), nullptr, src, t);
  if (item == nullptr) return {};
  return BytesOf(*item);
}

// Only standard output is collected. The status is -1 when the command cannot be started or does
// not exit normally; otherwise it is the exit code.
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

// Lines up to HEADER=END are skipped; after that, key and value lines alternate until DATA=END. A
// failed dump gives an empty map, even if some output was read.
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

namespace {

// Gives 0 past the end instead of failing, so callers must still check the sizes. A certificate
// body of 4 bytes reads both lengths as 0 and is then refused because it is not 10 bytes long.
unsigned Be16At(const Bytes& b, size_t at) { return at + 2 <= b.size() ? (b[at] << 8 | b[at + 1]) : 0; }

// A text field with its NUL, as the record holds it ("" when absent).
std::string TextAt(const Bytes& b, size_t at, size_t len) {
  // The length counts the closing NUL, so 1 means an empty text and "abc" is stored with length 4;
  // the last byte is left out of the result.
  if (len < 2 || at + len > b.size()) return "";
  return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len - 1));
}

struct SubjectRecord {
  std::string nickname;
  std::vector<std::string> keys;  // hex certificate keys
};

}  // namespace

// Works in two passes: the first parses every record into maps keyed by hex text, the second
// compares the maps. A damaged record is reported and left out of them, so it can cause further
// lines about records that refer to it.
std::vector<std::string> RecordKindsDisagree(const std::string& path) {
  const auto records = DumpDb(path);
  if (records.empty()) return {"the file cannot be dumped: " + path};
  std::vector<std::string> problems;
  std::map<std::string, std::string> certs;        // hex key -> nickname
  std::map<std::string, std::string> certSubject;  // hex key -> hex subject
  std::map<std::string, std::string> nicknames;    // nickname -> hex subject
  std::map<std::string, SubjectRecord> subjects;   // hex subject -> record
  for (const auto& [hexKey, hexValue] : records) {
    const Bytes key = Hex(hexKey), value = Hex(hexValue);
    if (key.empty() || value.size() < 3) continue;
    // Drops the type byte, two hex digits, which leaves the bare certificate key or subject that
    // the other records refer to.
    const std::string rest = hexKey.substr(2);
    // The first three bytes of a value are skipped; all offsets below count from after them.
    const Bytes body(value.begin() + 3, value.end());
    switch (key[0]) {
      case DB_ENTRY_TYPE_CERT: {
        // The two lengths are followed by the certificate at offset 10 and then the nickname. With
        // c = 600 and n = 5 the body must be exactly 615 bytes and the nickname starts at 610.
        const size_t c = Be16At(body, 6), n = Be16At(body, 8);
        if (body.size() != 10 + c + n) {
          problems.push_back("certificate record " + rest + " is damaged");
          continue;
        }
        Bytes der(body.begin() + 10, body.begin() + 10 + static_cast<long>(c));
        SECItem item = ItemOf(der);
        CERTCertificate* cert = CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr);
        if (cert == nullptr) {
          problems.push_back("certificate record " + rest + " holds no certificate");
          continue;
        }
        // A misfiled certificate is still entered under the key it was found by, since that is the
        // key the subject lists are checked against.
        if (ToHex(cert->certKey) != rest) problems.push_back("certificate record " + rest + " is filed under another key");
        certs[rest] = TextAt(body, 10 + c, n);
        certSubject[rest] = ToHex(cert->derSubject);
        CERT_DestroyCertificate(cert);
        break;
      }
      case DB_ENTRY_TYPE_NICKNAME: {
        const size_t len = Be16At(body, 0);
        const std::string nickname = TextAt(key, 1, key.size() - 1);
        if (body.size() != 2 + len) {
          problems.push_back("nickname record \"" + nickname + "\" is damaged");
          continue;
        }
        nicknames[nickname] = ToHex(body.data() + 2, len);
        break;
      }
      case DB_ENTRY_TYPE_SUBJECT: {
        // After the 6-byte head and two texts come two tables of n 16-bit numbers, then the keys
        // themselves. With n = 2, nl = 5 and el = 0, the key lengths are at 11 and 13, the second
        // table at 15 is passed over, and the first key starts at 19.
        const size_t n = Be16At(body, 0), nl = Be16At(body, 2), el = Be16At(body, 4);
        size_t at = 6 + nl + el;
        if (body.size() < at + 4 * n) {
          problems.push_back("subject record " + rest + " is damaged");
          continue;
        }
        SubjectRecord r{TextAt(body, 6, nl), {}};
        size_t data = at + 4 * n;
        for (size_t i = 0; i < n; ++i) {
          const size_t kl = Be16At(body, at + 2 * i);
          // A key that would run past the end stops the loop; the shortfall against n is reported
          // below, and the keys read so far are still checked.
          if (data + kl > body.size()) break;
          r.keys.push_back(ToHex(body.data() + data, kl));
          data += kl;
        }
        if (r.keys.size() != n || r.keys.empty()) problems.push_back("subject record " + rest + " lists no readable keys");
        subjects[rest] = r;
        break;
      }
      default:
        break;
    }
  }
  std::map<std::string, int> listed;
  for (const auto& [subject, r] : subjects) {
    for (const std::string& k : r.keys) {
      // Counted before the checks, so a key listed twice by one subject counts twice as well.
      ++listed[k];
      if (certs.count(k) == 0) problems.push_back("subject record " + subject + " lists " + k + ", which is not stored");
      else if (certSubject[k] != subject) problems.push_back("subject record " + subject + " lists " + k + " of another subject");
    }
    if (!r.nickname.empty() && nicknames.count(r.nickname) == 0) {
      problems.push_back("subject nickname \"" + r.nickname + "\" has no nickname record");
    }
  }
  for (const auto& [k, nickname] : certs) {
    // Indexing gives 0 for a certificate that no subject lists, so missing and repeated listings
    // both end up here.
    if (listed[k] != 1) {
      problems.push_back("certificate " + k + " is listed by " + std::to_string(listed[k]) + " subject records");
    }
    // A certificate without a record for its own subject is passed over here, because the listing
    // checks above already report it.
    auto s = subjects.find(certSubject[k]);
    if (s != subjects.end() && !nickname.empty() && s->second.nickname != nickname) {
      problems.push_back("certificate " + k + " is named \"" + nickname + "\", its subject \"" + s->second.nickname + "\"");
    }
  }
  for (const auto& [nickname, subject] : nicknames) {
    auto s = subjects.find(subject);
    if (s == subjects.end()) {
      problems.push_back("nickname \"" + nickname + "\" names a subject without a record");
    } else if (s->second.nickname != nickname) {
      problems.push_back("nickname \"" + nickname + "\" names a subject named \"" + s->second.nickname + "\"");
    }
  }
  return problems;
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
// True means *table now holds the replacement, which may be empty; false leaves *table untouched.
// The lock covers the span, not the entries it points to.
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
  // Lets go of the test's table, so nothing here points to it once the test frees it.
  g_rootTable = {};
}
}  // namespace ks::cert::testing
