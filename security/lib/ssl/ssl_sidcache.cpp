// The server session-ID cache: fixed-slot files shared across fork().
#include "security/lib/ssl/ssl_sidcache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/hash/hmac.h"
#include "security/lib/hash/random.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

// ------------------------------------------------------------ slot layout
// Offsets in a 128-byte session slot; integers in host byte order.
constexpr size_t kVersion = 0;        // 2 bytes
constexpr size_t kValid = 2;          // 1 byte
constexpr size_t kKindOrIDLen = 3;    // SSL 2.0 cipher kind / SSL 3.0 ID length
constexpr size_t kSessionID = 4;      // 16 (SSL 2.0) or 32 (SSL 3.0) bytes
constexpr size_t kTimeOff = 124;      // 4 bytes
constexpr size_t kAddrOff = 120;      // 4 bytes
// SSL 2.0
constexpr size_t k2MasterKey = 20;    // up to 64 bytes, masked
constexpr size_t k2CipherArg = 84;    // up to 32 bytes
constexpr size_t k2MasterKeyLen = 116;
constexpr size_t k2KeyBits = 117;
constexpr size_t k2SecretKeyBits = 118;
constexpr size_t k2CipherArgLen = 119;
constexpr size_t k2MaxMasterKey = 64;
constexpr size_t k2MaxCipherArg = 32;
// SSL 3.0
constexpr size_t k3Suite = 36;
constexpr size_t k3Compression = 38;
constexpr size_t k3MasterSecret = 40; // 48 bytes
constexpr size_t k3ModuleID = 88;
constexpr size_t k3SlotID = 92;
constexpr size_t k3WrapMech = 96;
constexpr size_t k3KeyRefPid = 100;   // storing process
constexpr size_t k3KeyRefIndex = 104; // entry of that process's key table
constexpr size_t k3KeyRefStamp = 108; // the entry's stamp when stored
constexpr size_t k3Series = 112;
constexpr size_t k3WrapIndex = 114;
constexpr size_t k3CertIndex = 116;
constexpr size_t k3HasFortezza = 118;
constexpr size_t k3Resumable = 119;
constexpr uint16_t kNoCert = 0xFFFF;
// Certificate slot.
constexpr size_t kCertLen = 0;
constexpr size_t kCertIDLen = 2;
constexpr size_t kCertID = 4;
constexpr size_t kCertDER = 36;

using Slot = std::array<unsigned char, SID_CACHE_ENTRY_SIZE>;

template <typename T>
T Get(const unsigned char* p, size_t off) {
  T v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}
template <typename T>
void Put(unsigned char* p, size_t off, T v) {
  std::memcpy(p + off, &v, sizeof v);
}

// ------------------------------------------------------------ process state
std::mutex cacheLock;                     // serialises every use in this process
int sidFd = -1;                           // the session file
int certFd = -1;                          // the certificate file
unsigned int numEntries = SID_DEFAULT_ENTRIES;
unsigned int numCertEntries = 0;
unsigned char cacheKey[32];               // masks SSL 2.0 master keys; memory only

// Token key references of SSL 3.0 sessions stored by this process, by
// session slot. A slot names (pid, slot index, stamp); only the process
// with that pid and an entry of that stamp can restore the keys.
struct KeyRefs {
  pid_t owner;
  uint32_t stamp;
  PK11SymKey* clientWriteKey;
  PK11SymKey* serverWriteKey;
  PK11SymKey* tek;
};
std::map<uint32_t, KeyRefs> keyTable;

// A new reference, or null for none: a card session whose bulk cipher
// takes its keys from the master secret holds the TEK alone.
PK11SymKey* ReferenceKey(PK11SymKey* key) { return key != nullptr ? PK11_ReferenceSymKey(key) : nullptr; }
uint32_t nextStamp = 1;

void Report(const char* op, long rv) {
  syslog(LOG_ALERT, "SSL: %s error with session-id cache, pid=%d, rv=%d, error='%m'", op, static_cast<int>(getpid()),
         static_cast<int>(rv));
}

void ReleaseKeyRefs(uint32_t index) {
  auto it = keyTable.find(index);
  if (it == keyTable.end()) return;
  // An entry inherited across fork() belongs to the parent's token objects.
  if (it->second.owner == getpid()) {
    PK11_FreeSymKey(it->second.clientWriteKey);
    PK11_FreeSymKey(it->second.serverWriteKey);
    PK11_FreeSymKey(it->second.tek);
  }
  keyTable.erase(it);
}

// The keystream that masks an SSL 2.0 master key: HMAC-SHA1 under the cache
// key over (block counter, session ID, creation time), block by block.
bool MaskMasterKey(unsigned char* key, size_t len, const unsigned char* sessionID, uint32_t time) {
  HMACContext* cx = HMAC_Create(OIDTAG_SHA1, cacheKey, sizeof cacheKey);
  if (cx == nullptr) return false;
  unsigned char block[20];
  for (size_t done = 0, counter = 0; done < len; ++counter) {
    const unsigned char c = static_cast<unsigned char>(counter);
    unsigned char t[4];
    std::memcpy(t, &time, sizeof t);
    HMAC_Begin(cx);
    HMAC_Update(cx, &c, 1);
    HMAC_Update(cx, sessionID, SSL2_SESSIONID_BYTES);
    HMAC_Update(cx, t, sizeof t);
    unsigned int outLen = 0;
    HMAC_Finish(cx, block, &outLen, sizeof block);
    for (size_t i = 0; i < outLen && done < len; ++i) key[done++] ^= block[i];
  }
  explicit_bzero(block, sizeof block);
  HMAC_Destroy(cx);
  return true;
}

// The slot of (address, session ID): the address XOR the first three bytes
// and the last one, modulo the number of slots.
uint32_t SlotIndex(uint32_t addr, const unsigned char* id, unsigned int len) {
  auto byte = [&](unsigned int i) -> uint32_t { return i < len ? id[i] : 0; };
  const uint32_t key = addr ^ (byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | (len > 0 ? id[len - 1] : 0u));
  return key % numEntries;
}

off_t SlotOffset(uint32_t index) { return static_cast<off_t>(index) * SID_CACHE_ENTRY_SIZE; }

bool ReadSlot(uint32_t index, Slot& slot) {
  const ssize_t rv = pread(sidFd, slot.data(), slot.size(), SlotOffset(index));
  if (rv != static_cast<ssize_t>(slot.size())) {
    Report("read", rv);
    return false;
  }
  return true;
}

bool WriteSlot(uint32_t index, const Slot& slot, const char* op) {
  const ssize_t rv = pwrite(sidFd, slot.data(), slot.size(), SlotOffset(index));
  if (rv != static_cast<ssize_t>(slot.size())) {
    Report(op, rv);
    return false;
  }
  return true;
}

// Empties a slot (zeroed whole) and forgets its key references.
void EmptySlot(uint32_t index, const char* op) {
  Slot zero{};
  WriteSlot(index, zero, op);
  ReleaseKeyRefs(index);
}

// Whether the slot's lengths and indices fit their fields: a slot torn by
// another process's write or a damaged file is never used.
bool SlotIsSane(const Slot& s) {
  const uint16_t version = Get<uint16_t>(s.data(), kVersion);
  if (version == SSL_LIBRARY_VERSION_2) {
    return s[k2MasterKeyLen] <= k2MaxMasterKey && s[k2CipherArgLen] <= k2MaxCipherArg;
  }
  if (version == SSL_LIBRARY_VERSION_3_0) {
    const uint16_t cert = Get<uint16_t>(s.data(), k3CertIndex);
    return s[kKindOrIDLen] >= 1 && s[kKindOrIDLen] <= SSL3_SESSIONID_BYTES &&
           (cert == kNoCert || cert < numCertEntries);
  }
  return false;
}

enum class Found { kNo, kYes, kBad };

// Look-up steps shared by look-up and remove: read the slot, drop it when
// expired or damaged, and compare address and ID.
Found FindSlot(uint32_t addr, const unsigned char* id, unsigned int len, uint32_t index, Slot& slot) {
  if (!ReadSlot(index, slot)) return Found::kNo;
  if (slot[kValid] == 0) return Found::kNo;
  if (!SlotIsSane(slot)) return Found::kBad;
  const uint16_t version = Get<uint16_t>(slot.data(), kVersion);
  const PRUint32 timeout = version == SSL_LIBRARY_VERSION_2 ? ssl_sid_timeout.load() : ssl3_sid_timeout.load();
  const uint32_t time = Get<uint32_t>(slot.data(), kTimeOff);
  if (time + timeout < ssl_Time()) {
    EmptySlot(index, "timeout-write");
    return Found::kNo;
  }
  const unsigned int slotLen = version == SSL_LIBRARY_VERSION_2 ? SSL2_SESSIONID_BYTES : slot[kKindOrIDLen];
  if (Get<uint32_t>(slot.data(), kAddrOff) != addr || slotLen != len ||
      std::memcmp(slot.data() + kSessionID, id, len) != 0) {
    return Found::kNo;
  }
  return Found::kYes;
}

// The client certificate of an SSL 3.0 slot as a new temporary certificate,
// or null when its slot no longer holds this session's.
CERTCertificate* RestoreCert(uint16_t certIndex, const unsigned char* id, unsigned int len) {
  std::array<unsigned char, SID_CERT_ENTRY_SIZE> c;
  const ssize_t rv = pread(certFd, c.data(), c.size(), static_cast<off_t>(certIndex) * SID_CERT_ENTRY_SIZE);
  if (rv != static_cast<ssize_t>(c.size())) {
    Report("read", rv);
    return nullptr;
  }
  const uint16_t certLen = Get<uint16_t>(c.data(), kCertLen);
  const uint16_t idLen = Get<uint16_t>(c.data(), kCertIDLen);
  if (certLen == 0 || certLen > SID_CERT_MAX_LENGTH || idLen != len || std::memcmp(c.data() + kCertID, id, len) != 0) {
    return nullptr;
  }
  CERTCertDBHandle* db = CERT_GetDefaultCertDB();
  if (db == nullptr) return nullptr;
  SECItem der{0, c.data() + kCertDER, certLen};
  return CERT_NewTempCertificate(db, &der, nullptr, PR_FALSE, PR_TRUE);
}

SSLSessionID* RestoreSession(uint32_t index, const Slot& s) {
  const uint16_t version = Get<uint16_t>(s.data(), kVersion);
  SSLSessionID* sid = ssl_NewSID(version);
  if (sid == nullptr) return nullptr;
  sid->time = Get<uint32_t>(s.data(), kTimeOff);
  sid->addr = Get<uint32_t>(s.data(), kAddrOff);
  sid->cached = sid_in_server_cache;
  bool ok = true;
  if (version == SSL_LIBRARY_VERSION_2) {
    auto& v2 = sid->u.ssl2;
    std::memcpy(v2.sessionID, s.data() + kSessionID, SSL2_SESSIONID_BYTES);
    v2.cipherType = s[kKindOrIDLen];
    v2.keyBits = s[k2KeyBits];
    v2.secretKeyBits = s[k2SecretKeyBits];
    const SECItem key{0, const_cast<unsigned char*>(s.data() + k2MasterKey), s[k2MasterKeyLen]};
    const SECItem arg{0, const_cast<unsigned char*>(s.data() + k2CipherArg), s[k2CipherArgLen]};
    ok = SECITEM_CopyItem(nullptr, &v2.masterKey, &key) == SEC_SUCCESS &&
         SECITEM_CopyItem(nullptr, &v2.cipherArg, &arg) == SEC_SUCCESS &&
         MaskMasterKey(v2.masterKey.data, v2.masterKey.len, v2.sessionID, sid->time);
  } else {
    auto& v3 = sid->u.ssl3;
    v3.sessionIDLength = s[kKindOrIDLen];
    std::memcpy(v3.sessionID, s.data() + kSessionID, v3.sessionIDLength);
    v3.cipherSuite = Get<uint16_t>(s.data(), k3Suite);
    v3.compression = static_cast<uint8_t>(Get<uint16_t>(s.data(), k3Compression));
    std::memcpy(v3.wrappedMasterSecret, s.data() + k3MasterSecret, SSL3_MASTER_SECRET_LENGTH);
    v3.wrappedMasterSecretLen = SSL3_MASTER_SECRET_LENGTH;
    v3.masterModuleID = Get<uint32_t>(s.data(), k3ModuleID);
    v3.masterSlotID = Get<uint32_t>(s.data(), k3SlotID);
    v3.masterWrapMech = Get<uint32_t>(s.data(), k3WrapMech);
    v3.masterWrapSeries = Get<uint16_t>(s.data(), k3Series);
    v3.masterWrapIndex = Get<uint16_t>(s.data(), k3WrapIndex);
    v3.resumable = s[k3Resumable] != 0 ? PR_TRUE : PR_FALSE;
    if (s[k3HasFortezza] != 0) {
      // Only the storing process holds these keys; elsewhere the session
      // cannot be resumed.
      auto it = keyTable.find(Get<uint32_t>(s.data(), k3KeyRefIndex));
      if (Get<int32_t>(s.data(), k3KeyRefPid) != getpid() || it == keyTable.end() || it->first != index ||
          it->second.owner != getpid() || it->second.stamp != Get<uint32_t>(s.data(), k3KeyRefStamp)) {
        ssl_DestroySID(sid);
        return nullptr;
      }
      v3.hasFortezza = PR_TRUE;
      v3.clientWriteKey = ReferenceKey(it->second.clientWriteKey);
      v3.serverWriteKey = ReferenceKey(it->second.serverWriteKey);
      v3.tek = ReferenceKey(it->second.tek);
    }
    const uint16_t certIndex = Get<uint16_t>(s.data(), k3CertIndex);
    if (certIndex != kNoCert) {
      sid->peerCert = RestoreCert(certIndex, v3.sessionID, v3.sessionIDLength);
      ok = sid->peerCert != nullptr;
    }
  }
  if (!ok) {
    ssl_DestroySID(sid);
    EmptySlot(index, "timeout-write");
    return nullptr;
  }
  return sid;
}

// Fills a slot from a session; false when the session cannot be stored
// (the slot is then written empty).
bool FillSlot(const SSLSessionID* sid, uint32_t index, Slot& s) {
  s.fill(0);
  Put<uint16_t>(s.data(), kVersion, sid->version);
  Put<uint32_t>(s.data(), kAddrOff, sid->addr);
  Put<uint32_t>(s.data(), kTimeOff, sid->time);
  if (sid->version == SSL_LIBRARY_VERSION_2) {
    const auto& v2 = sid->u.ssl2;
    if (v2.masterKey.len > k2MaxMasterKey || v2.cipherArg.len > k2MaxCipherArg) {
      s.fill(0);
      return false;
    }
    s[kKindOrIDLen] = static_cast<unsigned char>(v2.cipherType);
    std::memcpy(s.data() + kSessionID, v2.sessionID, SSL2_SESSIONID_BYTES);
    if (v2.masterKey.len > 0) std::memcpy(s.data() + k2MasterKey, v2.masterKey.data, v2.masterKey.len);
    if (v2.cipherArg.len > 0) std::memcpy(s.data() + k2CipherArg, v2.cipherArg.data, v2.cipherArg.len);
    if (!MaskMasterKey(s.data() + k2MasterKey, v2.masterKey.len, v2.sessionID, sid->time)) {
      s.fill(0);
      return false;
    }
    s[k2MasterKeyLen] = static_cast<unsigned char>(v2.masterKey.len);
    s[k2KeyBits] = static_cast<unsigned char>(v2.keyBits);
    s[k2SecretKeyBits] = static_cast<unsigned char>(v2.secretKeyBits);
    s[k2CipherArgLen] = static_cast<unsigned char>(v2.cipherArg.len);
  } else {
    const auto& v3 = sid->u.ssl3;
    s[kKindOrIDLen] = v3.sessionIDLength;
    std::memcpy(s.data() + kSessionID, v3.sessionID, v3.sessionIDLength);
    Put<uint16_t>(s.data(), k3Suite, v3.cipherSuite);
    Put<uint16_t>(s.data(), k3Compression, v3.compression);
    std::memcpy(s.data() + k3MasterSecret, v3.wrappedMasterSecret, SSL3_MASTER_SECRET_LENGTH);
    Put<uint32_t>(s.data(), k3ModuleID, v3.masterModuleID);
    Put<uint32_t>(s.data(), k3SlotID, static_cast<uint32_t>(v3.masterSlotID));
    Put<uint32_t>(s.data(), k3WrapMech, static_cast<uint32_t>(v3.masterWrapMech));
    Put<uint16_t>(s.data(), k3Series, v3.masterWrapSeries);
    Put<uint16_t>(s.data(), k3WrapIndex, v3.masterWrapIndex);
    Put<uint16_t>(s.data(), k3CertIndex, sid->peerCert != nullptr ? static_cast<uint16_t>(index % numCertEntries) : kNoCert);
    s[k3Resumable] = v3.resumable ? 1 : 0;
    if (v3.hasFortezza) {
      const uint32_t stamp = nextStamp++;
      keyTable[index] = KeyRefs{getpid(), stamp, ReferenceKey(v3.clientWriteKey), ReferenceKey(v3.serverWriteKey),
                                ReferenceKey(v3.tek)};
      s[k3HasFortezza] = 1;
      Put<int32_t>(s.data(), k3KeyRefPid, getpid());
      Put<uint32_t>(s.data(), k3KeyRefIndex, index);
      Put<uint32_t>(s.data(), k3KeyRefStamp, stamp);
    }
  }
  s[kValid] = 1;
  return true;
}

// Writes the session's client certificate with its ID; false when the
// write failed.
bool WriteCert(const SSLSessionID* sid, uint16_t certIndex) {
  std::array<unsigned char, SID_CERT_ENTRY_SIZE> c{};
  const SECItem& der = sid->peerCert->derCert;
  Put<uint16_t>(c.data(), kCertLen, static_cast<uint16_t>(der.len));
  Put<uint16_t>(c.data(), kCertIDLen, sid->u.ssl3.sessionIDLength);
  std::memcpy(c.data() + kCertID, sid->u.ssl3.sessionID, sid->u.ssl3.sessionIDLength);
  std::memcpy(c.data() + kCertDER, der.data, der.len);
  const ssize_t rv = pwrite(certFd, c.data(), c.size(), static_cast<off_t>(certIndex) * SID_CERT_ENTRY_SIZE);
  if (rv != static_cast<ssize_t>(c.size())) {
    Report("cert-write", rv);
    return false;
  }
  return true;
}

// ------------------------------------------------------------ configuration

void CloseFiles() {
  if (sidFd >= 0) close(sidFd);
  if (certFd >= 0) close(certFd);
  sidFd = certFd = -1;
}

// The cache directory, opened without following a final symbolic link and
// checked to be private; a missing one is made 0700. -1 on refusal.
int OpenCacheDirectory(const char* directory) {
  if (mkdir(directory, 0700) != 0 && errno != EEXIST) {
    Report("create", -1);
    return -1;
  }
  const int dfd = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    Report("create", -1);
    return -1;
  }
  struct stat st {};
  if (fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EPERM;
    Report("create", -1);
    close(dfd);
    return -1;
  }
  return dfd;
}

// Makes, unlinks and zero-fills one cache file of `size` bytes; the
// descriptor or -1.
int MakeCacheFile(int dfd, const char* prefix, size_t size) {
  char name[64];
  std::snprintf(name, sizeof name, "%s.%d", prefix, static_cast<int>(getpid()));
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dfd, name, kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A stale file of a dead process that had our PID, in our own directory:
    // removed once. A name that cannot be cleared fails at once.
    if (unlinkat(dfd, name, 0) == 0) fd = openat(dfd, name, kFlags, 0600);
  }
  if (fd < 0) {
    Report("create", fd);
    return -1;
  }
  if (const int rv = unlinkat(dfd, name, 0); rv != 0) {
    Report("unlink", rv);
    close(fd);
    return -1;
  }
  static const unsigned char zeros[16384] = {};
  for (size_t off = 0; off < size;) {
    const size_t n = std::min(sizeof zeros, size - off);
    const ssize_t rv = pwrite(fd, zeros, n, static_cast<off_t>(off));
    if (rv != static_cast<ssize_t>(n)) {
      if (rv >= 0) errno = ENOSPC;
      Report("zero-write", rv);
      close(fd);
      return -1;
    }
    off += n;
  }
  return fd;
}

int Configure(int maxCacheEntries, PRUint32 timeout, PRUint32 ssl3_timeout, const char* directory) {
  // 128-byte slots addressed in 32 bits.
  constexpr int kMaxEntries = 0x1FFFFFF;
  if (directory == nullptr || maxCacheEntries < 0 || maxCacheEntries > kMaxEntries) {
    PORT_SetError(SECERR_INVALID_ARGS);
    errno = EINVAL;
    Report("create", -1);
    return -1;
  }
  std::lock_guard<std::mutex> hold(cacheLock);
  if (sidFd < 0 || certFd < 0) {
    CloseFiles();
    unsigned int entries = maxCacheEntries != 0 ? static_cast<unsigned int>(maxCacheEntries) : SID_DEFAULT_ENTRIES;
    const unsigned int certEntries =
        std::max(static_cast<uint32_t>(entries * SID_CACHE_ENTRY_SIZE) / SID_CERT_ENTRY_SIZE, SID_MIN_CERT_ENTRIES);
    const int dfd = OpenCacheDirectory(directory);
    if (dfd < 0) {
      PORT_SetError(SECERR_IO);
      return -1;
    }
    if (RNG_GenerateGlobalRandomBytes(cacheKey, sizeof cacheKey) != SEC_SUCCESS) {
      close(dfd);
      return -1;
    }
    sidFd = MakeCacheFile(dfd, ".sslsidc", static_cast<size_t>(entries) * SID_CACHE_ENTRY_SIZE);
    if (sidFd >= 0) certFd = MakeCacheFile(dfd, ".sslcertc", static_cast<size_t>(certEntries) * SID_CERT_ENTRY_SIZE);
    close(dfd);
    if (sidFd < 0 || certFd < 0) {
      CloseFiles();
      PORT_SetError(SECERR_IO);
      return -1;
    }
    numEntries = entries;
    numCertEntries = certEntries;
    keyTable.clear();
  }
  // A failed configuration leaves the time-outs as they were.
  if (timeout != 0) ssl_sid_timeout = std::clamp<PRUint32>(timeout, 5, 100);
  if (ssl3_timeout != 0) ssl3_sid_timeout = std::clamp<PRUint32>(ssl3_timeout, 5, 86400);
  ssl_sid_lookup = ssl_ServerLookupSID;
  ssl_sid_cache = ssl_ServerCacheSID;
  ssl_sid_uncache = ssl_ServerUncacheSID;
  return 0;
}

}  // namespace

int SSL_ConfigServerSessionIDCache(int maxCacheEntries, PRUint32 timeout, PRUint32 ssl3_timeout, const char* directory) {
  return Configure(maxCacheEntries, timeout, ssl3_timeout, directory);
}

int SSL_ConfigMPServerSIDCache(int maxCacheEntries, PRUint32 timeout, PRUint32 ssl3_timeout, const char* directory) {
  return Configure(maxCacheEntries, timeout, ssl3_timeout, directory);
}

SSLSessionID* ssl_ServerLookupSID(uint32_t addr, const unsigned char* sessionID, unsigned int sessionIDLen) {
  if (sessionID == nullptr || sessionIDLen == 0 || sessionIDLen > SSL3_SESSIONID_BYTES) return nullptr;
  std::lock_guard<std::mutex> hold(cacheLock);
  if (sidFd < 0) return nullptr;
  const uint32_t index = SlotIndex(addr, sessionID, sessionIDLen);
  Slot slot;
  switch (FindSlot(addr, sessionID, sessionIDLen, index, slot)) {
    case Found::kNo:
      return nullptr;
    case Found::kBad:
      EmptySlot(index, "timeout-write");
      return nullptr;
    case Found::kYes:
      break;
  }
  SSLSessionID* sid = RestoreSession(index, slot);
  explicit_bzero(slot.data(), slot.size());
  return sid;
}

void ssl_ServerCacheSID(SSLSessionID* sid) {
  if (sid == nullptr || (sid->cached != sid_never_cached && sid->cached != sid_invalid_cache)) return;
  const bool v2 = sid->version == SSL_LIBRARY_VERSION_2;
  if (!v2 && (sid->u.ssl3.sessionIDLength == 0 || sid->u.ssl3.sessionIDLength > SSL3_SESSIONID_BYTES)) return;
  std::lock_guard<std::mutex> hold(cacheLock);
  if (sidFd < 0) return;
  sid->time = ssl_Time();
  const unsigned char* id = v2 ? sid->u.ssl2.sessionID : sid->u.ssl3.sessionID;
  const unsigned int len = v2 ? SSL2_SESSIONID_BYTES : sid->u.ssl3.sessionIDLength;
  const uint32_t index = SlotIndex(sid->addr, id, len);
  ReleaseKeyRefs(index);  // whatever session the slot held is overwritten
  Slot slot;
  FillSlot(sid, index, slot);
  bool written = WriteSlot(index, slot, "update-write");
  if (written && !v2 && sid->peerCert != nullptr) {
    // A certificate too long for its slot is not kept; the session then
    // cannot be restored (its slot names a certificate slot that lacks it).
    if (sid->peerCert->derCert.len <= SID_CERT_MAX_LENGTH &&
        !WriteCert(sid, Get<uint16_t>(slot.data(), k3CertIndex))) {
      EmptySlot(index, "cert-write");
    }
  }
  explicit_bzero(slot.data(), slot.size());
  sid->cached = sid_in_server_cache;
}

void ssl_ServerUncacheSID(SSLSessionID* sid) {
  if (sid == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(cacheLock);
    const bool v2 = sid->version == SSL_LIBRARY_VERSION_2;
    const unsigned char* id = v2 ? sid->u.ssl2.sessionID : sid->u.ssl3.sessionID;
    const unsigned int len = v2 ? SSL2_SESSIONID_BYTES : sid->u.ssl3.sessionIDLength;
    if (sidFd >= 0 && len > 0 && len <= SSL3_SESSIONID_BYTES) {
      const uint32_t index = SlotIndex(sid->addr, id, len);
      Slot slot;
      const Found found = FindSlot(sid->addr, id, len, index, slot);
      if (found != Found::kNo) EmptySlot(index, "timeout-write");
      explicit_bzero(slot.data(), slot.size());
    }
  }
  sid->cached = sid_invalid_cache;
}

unsigned int ssl_ServerSIDCacheEntries() {
  std::lock_guard<std::mutex> hold(cacheLock);
  return numEntries;
}

unsigned int ssl_ServerSIDCertEntries() {
  std::lock_guard<std::mutex> hold(cacheLock);
  return numCertEntries;
}

void ssl_ResetServerSIDCacheForTesting() {
  std::lock_guard<std::mutex> hold(cacheLock);
  CloseFiles();
  while (!keyTable.empty()) ReleaseKeyRefs(keyTable.begin()->first);
  explicit_bzero(cacheKey, sizeof cacheKey);
  numEntries = SID_DEFAULT_ENTRIES;
  numCertEntries = 0;
  ssl_sid_timeout = SSL2_DEFAULT_SID_TIMEOUT;
  ssl3_sid_timeout = SSL3_DEFAULT_SID_TIMEOUT;
  ssl_sid_lookup = nullptr;
  ssl_sid_cache = nullptr;
  ssl_sid_uncache = nullptr;
}
