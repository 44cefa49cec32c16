/*
 * Hashes and checks passwords through crypt_r. pw_enc turns 16 random bytes into a salt setting
 * and hashes under it; pw_cmp hashes the clear text again under the stored text's own setting and
 * compares the results. Each call owns its CryptArea, so threads share no state.
 */
#include "platform/servercore/pwenc.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Zeroes the work area before it is released: it held the clear password.
struct CryptArea {
  struct crypt_data data;
  CryptArea() { std::memset(&data, 0, sizeof data); }
  ~CryptArea() { explicit_bzero(&data, sizeof data); }
};

bool random_bytes(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

char* pw_enc(const char* clear) {
  if (!clear) return nullptr;
  static const char kAlphabet[] =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char raw[16];
  if (!random_bytes(raw, sizeof raw)) return nullptr;
  char setting[4 + sizeof raw + 2] = "$6$";
  // 64 divides 256, so the modulo favours no character; byte 200 gives index 8, '6'.
  for (size_t i = 0; i < sizeof raw; ++i) setting[3 + i] = kAlphabet[raw[i] % 64];
  setting[3 + sizeof raw] = '$';
  setting[4 + sizeof raw] = '\0';
  auto area = std::make_unique<CryptArea>();
  const char* hash = crypt_r(clear, setting, &area->data);
  if (!hash || hash[0] == '*') return nullptr;
  // The hash lies inside area, which is wiped on return, so the caller needs a copy.
  return strdup(hash);
}

int pw_cmp(const char* clear, const char* encoded) {
  if (!clear || !encoded || !*encoded) return 1;
  auto area = std::make_unique<CryptArea>();
  // The stored hash doubles as the setting: crypt reads scheme and salt from its start.
  const char* hash = crypt_r(clear, encoded, &area->data);
  // crypt answers a text starting with '*' for a setting it cannot use.
  if (!hash || hash[0] == '*') return 1;
  size_t a = std::strlen(hash), b = std::strlen(encoded);
  if (a != b) return 1;
  unsigned char diff = 0;
  // No early exit, so the loop's time does not depend on where the first difference lies.
  for (size_t i = 0; i < a; ++i) diff |= static_cast<unsigned char>(hash[i] ^ encoded[i]);
  return diff != 0;
}
