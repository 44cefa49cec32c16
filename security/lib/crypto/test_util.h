// Helpers shared by the test files of this directory: key records built
// from big-endian numbers, items as byte vectors, a private temporary
// directory.
#ifndef SECURITY_LIB_CRYPTO_TEST_UTIL_H
#define SECURITY_LIB_CRYPTO_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "security/lib/crypto/lowkey.h"
#include "security/lib/util/memory.h"

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

// Keeps hex digits and drops everything else, so spaces and colons may separate bytes. An odd last
// digit is lost: "12 34 5" gives 12 34. A "0x" prefix would leave its 0 behind and shift the
// pairs.
inline Bytes Hex(const std::string& h) {
  Bytes b;
  std::string digits;
  for (char c : h) {
    // isxdigit is undefined for negative values, which a plain char can hold.
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  // Written as i + 1 < size because size() - 1 would wrap on an empty string.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return b;
}

inline Bytes ItemBytes(const SECItem& item) {
  // An empty item never has its data pointer read, so it may be null.
  return item.len ? Bytes(item.data, item.data + item.len) : Bytes{};
}

inline Bytes StripZeros(Bytes b) {
  // A value of zeros only becomes empty, and 00 00 01 becomes 01.
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
}

inline void SetItem(PLArenaPool* arena, SECItem* item, const Bytes& value) {
  item->type = 0;
  item->len = static_cast<unsigned>(value.size());
  // The extra byte, not counted in len, keeps the request above zero for an empty value. The copy
  // belongs to the pool, so value need not outlive the call.
  item->data = static_cast<unsigned char*>(PORT_ArenaAlloc(arena, value.size() + 1));
  if (!value.empty()) std::memcpy(item->data, value.data(), value.size());
}

// An RSA private record from its eight numbers (modulus first, PKCS #1
// order after it), in a pool of its own.
inline SECKEYLowPrivateKey* RsaPrivate(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p,
                                       const Bytes& q, const Bytes& dp, const Bytes& dq, const Bytes& qinv) {
  PLArenaPool* arena = PORT_NewArena(2048);
  auto* key = static_cast<SECKEYLowPrivateKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYLowPrivateKey)));
  // The record lies inside the pool it points to, so freeing the arena releases the record and its
  // items together. The numbers are stored as given, with no check that they fit each other.
  key->arena = arena;
  key->keyType = rsaKey;
  SECKEYLowRSAPrivateKey& r = key->u.rsa;
  SetItem(arena, &r.modulus, n);
  SetItem(arena, &r.version, Bytes{0});
  SetItem(arena, &r.publicExponent, e);
  SetItem(arena, &r.privateExponent, d);
  SetItem(arena, &r.prime1, p);
  SetItem(arena, &r.prime2, q);
  SetItem(arena, &r.exponent1, dp);
  SetItem(arena, &r.exponent2, dq);
  SetItem(arena, &r.coefficient, qinv);
  return key;
}

inline SECKEYLowPublicKey* RsaPublic(const Bytes& n, const Bytes& e) {
  PLArenaPool* arena = PORT_NewArena(2048);
  auto* key = static_cast<SECKEYLowPublicKey*>(PORT_ArenaZAlloc(arena, sizeof(SECKEYLowPublicKey)));
  key->arena = arena;
  key->keyType = rsaKey;
  SetItem(arena, &key->u.rsa.modulus, n);
  SetItem(arena, &key->u.rsa.publicExponent, e);
  return key;
}

inline void FreeKey(SECKEYLowPrivateKey* key) {
  // The pool is zeroed on release because it holds private numbers; the public overload below
  // skips that.
  if (key) PORT_FreeArena(key->arena, PR_TRUE);
}
inline void FreeKey(SECKEYLowPublicKey* key) {
  if (key) PORT_FreeArena(key->arena, PR_FALSE);
}

// The "name = hex" lines of a file in testdata/ ('#' starts a comment).
inline std::map<std::string, Bytes> ReadValues(const std::string& file) {
  std::map<std::string, Bytes> out;
  std::ifstream in(std::string(KS_TESTDATA_DIR) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    // A comment is recognised only at the first character. After a value it would not be, and Hex
    // would take hex digits from its text.
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // A repeated name keeps its last value. "n = 01 02" is stored under "n" as 01 02; spaces
    // before a name would stay part of it.
    out[name] = Hex(line.substr(eq + 1));
  }
  return out;
}

// A temporary directory removed with its files at the end of the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ks-crypto-XXXXXX";
    char* d = mkdtemp(tmpl);
    path_ = d ? d : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const Bytes& data) const {
    // Binary mode keeps the bytes unchanged; a file already there is replaced.
    std::ofstream f(File(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  Bytes Read(const std::string& name) const {
    // A file that cannot be opened reads as an empty vector, the same as an empty file.
    std::ifstream f(File(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }

 private:
  std::string path_;
};

}  // namespace crypto_test

#endif  // SECURITY_LIB_CRYPTO_TEST_UTIL_H
