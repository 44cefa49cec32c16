// Server session-cache slots of any bytes: the first 128 input bytes become
// the one session slot, the rest the certificate slot it names; the slot is
// then looked up by its own address and ID at its own time, so damaged
// lengths, versions and certificate indices are all reached.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/runtime/calendar.h"
#include "security/lib/ssl/ssl_sidcache.h"

namespace {

int CacheFile(const char* prefix) {
  const std::string path = "/proc/self/fd/";
  for (int fd = 3; fd < 1024; ++fd) {
    char target[512];
    const ssize_t n = readlink((path + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strstr(target, prefix) != nullptr) return fd;
  }
  return -1;
}

struct Cache {
  int sessions = -1;
  int certs = -1;
  Cache() {
    char dir[] = "/tmp/ks_sidcache_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    const std::string cache = std::string(dir) + "/cache";
    if (SSL_ConfigServerSessionIDCache(1, 0, 0, cache.c_str()) != 0) abort();
    rmdir(cache.c_str());
    rmdir(dir);
    sessions = CacheFile("/.sslsidc.");
    certs = CacheFile("/.sslcertc.");
    if (sessions < 0 || certs < 0) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Cache cache;
  if (size < SID_CACHE_ENTRY_SIZE) return 0;
  std::vector<unsigned char> slot(data, data + SID_CACHE_ENTRY_SIZE);
  if (pwrite(cache.sessions, slot.data(), slot.size(), 0) != static_cast<ssize_t>(slot.size())) abort();
  std::vector<unsigned char> cert(SID_CERT_ENTRY_SIZE, 0);
  std::memcpy(cert.data(), data + SID_CACHE_ENTRY_SIZE, std::min<size_t>(size - SID_CACHE_ENTRY_SIZE, cert.size()));
  uint16_t certIndex = 0;
  std::memcpy(&certIndex, slot.data() + 116, sizeof certIndex);
  if (certIndex < ssl_ServerSIDCertEntries()) {
    if (pwrite(cache.certs, cert.data(), cert.size(), static_cast<off_t>(certIndex) * SID_CERT_ENTRY_SIZE) < 0) abort();
  }
  uint32_t addr = 0;
  uint32_t time = 0;
  std::memcpy(&addr, slot.data() + 120, sizeof addr);
  std::memcpy(&time, slot.data() + 124, sizeof time);
  PR_SetNowForTesting(static_cast<PRTime>(time) * 1000000 + 1);
  const unsigned int idLen = slot[0] == 2 ? SSL2_SESSIONID_BYTES : (slot[3] % (SSL3_SESSIONID_BYTES + 1));
  if (idLen > 0) ssl_FreeSID(ssl_ServerLookupSID(addr, slot.data() + 4, idLen));
  PR_SetNowForTesting(0);
  return 0;
}
