// What the key database tests share: keys from PKCS #8 fixtures, password
// items and callbacks, files and the db_dump185 reader.
#ifndef SECURITY_LIB_KEY_KEY_DATABASE_TEST_UTIL_H
#define SECURITY_LIB_KEY_KEY_DATABASE_TEST_UTIL_H

#include <sys/stat.h>

#include <cctype>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/key/key_records.h"
#include "security/lib/util/item.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace ks::keydbtest {

using Bytes = std::vector<unsigned char>;

inline Bytes ItemBytes(const SECItem& item) { return item.len ? Bytes(item.data, item.data + item.len) : Bytes{}; }
inline SECItem AsItem(const Bytes& b) {
  return SECItem{0, const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

inline std::string Fixture(const std::string& name) { return std::string(KS_TESTDATA_DIR) + "/" + name; }

inline Bytes ReadBytes(const std::string& path) {
  const std::string s = ks::testing::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

struct LowKeyDeleter {
  void operator()(SECKEYLowPrivateKey* k) const { SECKEY_LowDestroyPrivateKey(k); }
};
using LowKey = std::unique_ptr<SECKEYLowPrivateKey, LowKeyDeleter>;

struct ItemDeleter {
  void operator()(SECItem* i) const { SECITEM_ZfreeItem(i, PR_TRUE); }
};
using Item = std::unique_ptr<SECItem, ItemDeleter>;

struct HandleCloser {
  void operator()(KeyDbHandle* h) const { SECKEY_CloseKeyDB(h); }
};
using Handle = std::unique_ptr<KeyDbHandle, HandleCloser>;

// The numbers of an `openssl pkey -text` dump by label ("modulus",
// "prime1", "priv", "P", ...), each as the dump prints it (with 00 in front
// when the top bit is set); an inline decimal value as its bytes.
inline std::map<std::string, Bytes> OpensslNumbers(const std::string& derFile) {
  const std::string text = ks::testing::RunCommand("openssl pkey -inform DER -in " +
                                                   ks::testing::ShellQuote(derFile) + " -text -noout");
  std::map<std::string, Bytes> out;
  std::istringstream in(text);
  std::string line, label;
  while (std::getline(in, line)) {
    if (line.rfind("    ", 0) == 0) {
      for (size_t i = 4; i + 1 < line.size(); ++i) {
        if (std::isxdigit(static_cast<unsigned char>(line[i])) && std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
          out[label].push_back(static_cast<unsigned char>(std::stoi(line.substr(i, 2), nullptr, 16)));
          ++i;
        }
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    label = line.substr(0, colon);
    std::string rest = line.substr(colon + 1);
    while (!rest.empty() && rest.front() == ' ') rest.erase(rest.begin());
    if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) {
      Bytes b;
      for (unsigned long long v = std::stoull(rest); v != 0; v >>= 8) b.insert(b.begin(), static_cast<unsigned char>(v));
      out[label] = b;
    }
  }
  return out;
}

// The numbers of a key in the order of OpensslLabels.
inline std::vector<std::string> OpensslLabels(KeyType type) {
  if (type == rsaKey) {
    return {"modulus", "publicExponent", "privateExponent", "prime1", "prime2", "exponent1", "exponent2", "coefficient"};
  }
  return {"P", "Q", "G", "pub", "priv"};
}

inline std::vector<Bytes> OpensslKeyNumbers(const std::string& derFile, KeyType type) {
  std::map<std::string, Bytes> dump = OpensslNumbers(derFile);
  std::vector<Bytes> out;
  for (const std::string& l : OpensslLabels(type)) out.push_back(dump[l]);
  return out;
}

// A key from the DER PKCS #8 PrivateKeyInfo in a file. A DSA file in the
// usual PKCS #8 form holds only x; the numbers then come from the openssl
// dump of the file.
inline LowKey LoadKey(const std::string& path) {
  const Bytes der = ReadBytes(path);
  SECItem item = AsItem(der);
  LowKey key(seckey_DecodePrivateKeyInfo(&item));
  if (key != nullptr) return key;
  std::map<std::string, Bytes> dump = OpensslNumbers(path);
  if (dump["priv"].empty() || dump["pub"].empty()) return nullptr;
  PLArenaPool* pool = PORT_NewArena(2048);
  auto* k = static_cast<SECKEYLowPrivateKey*>(PORT_ArenaZAlloc(pool, sizeof(SECKEYLowPrivateKey)));
  k->arena = pool;
  k->keyType = dsaKey;
  k->u.dsa.params.arena = pool;
  auto set = [&](SECItem* to, const Bytes& b) {
    SECItem from = AsItem(b);
    SECITEM_CopyItem(pool, to, &from);
  };
  set(&k->u.dsa.params.prime, dump["P"]);
  set(&k->u.dsa.params.subPrime, dump["Q"]);
  set(&k->u.dsa.params.base, dump["G"]);
  set(&k->u.dsa.publicValue, dump["pub"]);
  set(&k->u.dsa.privateValue, dump["priv"]);
  return LowKey(k);
}

// The public value the database files a key under.
inline Bytes PublicValue(const SECKEYLowPrivateKey* k) {
  return ItemBytes(k->keyType == rsaKey ? k->u.rsa.modulus : k->u.dsa.publicValue);
}

// Every number of a key, for comparing keys.
inline std::vector<Bytes> Numbers(const SECKEYLowPrivateKey* k) {
  if (k->keyType == rsaKey) {
    const auto& r = k->u.rsa;
    return {ItemBytes(r.modulus),  ItemBytes(r.publicExponent), ItemBytes(r.privateExponent),
            ItemBytes(r.prime1),   ItemBytes(r.prime2),         ItemBytes(r.exponent1),
            ItemBytes(r.exponent2), ItemBytes(r.coefficient)};
  }
  const auto& d = k->u.dsa;
  return {ItemBytes(d.params.prime), ItemBytes(d.params.subPrime), ItemBytes(d.params.base),
          ItemBytes(d.publicValue), ItemBytes(d.privateValue)};
}

// The password callback of the tests: a copy of the item given as argument.
inline SECItem* CopyPassword(void* arg, KeyDbHandle*) { return SECITEM_DupItem(static_cast<SECItem*>(arg)); }

// The records of a file as db_dump185 prints them.
inline std::map<Bytes, Bytes> Dump(const std::string& path, int* status = nullptr) {
  int st = -1;
  const std::string out = ks::testing::RunCommand("db_dump185 " + ks::testing::ShellQuote(path) + " 2>&1", &st);
  if (status != nullptr) *status = st;
  std::map<Bytes, Bytes> records;
  std::istringstream in(out);
  std::string line;
  bool data = false;
  std::vector<Bytes> items;
  while (std::getline(in, line)) {
    if (line == "HEADER=END") {
      data = true;
      continue;
    }
    if (!data || line == "DATA=END") continue;
    size_t start = 0;
    while (start < line.size() && line[start] == ' ') ++start;
    Bytes b;
    for (size_t i = start; i + 1 < line.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    items.push_back(b);
  }
  for (size_t i = 0; i + 1 < items.size(); i += 2) records[items[i]] = items[i + 1];
  return records;
}

inline Bytes Text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

}  // namespace ks::keydbtest

#endif  // SECURITY_LIB_KEY_KEY_DATABASE_TEST_UTIL_H
