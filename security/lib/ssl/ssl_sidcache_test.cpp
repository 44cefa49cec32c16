// The server session-ID cache: geometry, round trips through the real
// files, expiry on the test clock, sharing with a forked child, and the
// hazards of a cache of secrets on disk.
#include "security/lib/ssl/ssl_sidcache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/runtime/calendar.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::TempDir;

// Drives the session-ID cache through its public calls and checks both what a look-up returns and
// what lies in the two cache files. The files have no name once made, so the helpers find them
// through the process's open descriptors and read or damage slots through those same descriptors.
// The fixture freezes the clock at kStart, builds sessions with recognisable contents and resets
// the cache after each test, because its files, key and time-outs are process-wide. Tests that
// need a second process fork after configuring and get the child's findings back through its exit
// status.
constexpr PRTime kSecond = 1000000;
constexpr PRTime kStart = 1'800'000'000LL * kSecond;
constexpr uint32_t kClient = 0x0a00000a;

// The descriptors of this process whose file name starts with `prefix`
// (".sslsidc." or ".sslcertc."), with what procfs says they point at.
std::vector<std::pair<int, std::string>> CacheDescriptors(const std::string& prefix) {
  // The directory stream's own descriptor is listed too, but its target does not match. The "."
  // and ".." entries are not links, so readlink fails on them and they are skipped. readlink adds
  // no terminator, hence the string built from n. Searching for "/" plus the prefix still matches
  // an unlinked file, whose target procfs extends with " (deleted)".
  std::vector<std::pair<int, std::string>> found;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<size_t>(n));
    if (t.find("/" + prefix) != std::string::npos) found.emplace_back(std::atoi(e->d_name), t);
  }
  closedir(d);
  return found;
}

int CacheFd(const std::string& prefix) {
  // Gives -1 for no match and also for several, so a leaked second descriptor shows up as a failed
  // fstat or read in the caller instead of a look at an arbitrary file.
  const auto fds = CacheDescriptors(prefix);
  return fds.size() == 1 ? fds[0].first : -1;
}

std::vector<unsigned char> FileBytes(int fd) {
  // With a descriptor of -1 the zeroed st stands, the buffer is empty and pread returns -1 rather
  // than 0, so the expectation fails here. That matters because AllZero accepts an empty vector.
  // pread leaves the offset of the cache's own descriptor where it was.
  struct stat st {};
  fstat(fd, &st);
  std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

bool AllZero(const std::vector<unsigned char>& b) {
  return std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; });
}

std::vector<unsigned char> CertDer(const std::string& name) {
  auto blocks = ks::testing::ReadPemBlocks(std::string(KS_TESTDATA_DIR) + "/" + name);
  // An EXPECT, since ASSERT cannot be used in a function that returns a value. The test therefore
  // goes on, and the return below must cope with an empty list.
  EXPECT_EQ(blocks.size(), 1u) << name;
  return blocks.empty() ? std::vector<unsigned char>{} : blocks[0];
}

class ServerCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static TempDir* moduleDir = new TempDir;
    ASSERT_EQ(SECMOD_init(moduleDir->File("secmod.db").c_str()), SEC_SUCCESS);
  }
  static void TearDownTestSuite() { SECMOD_Shutdown(); }

  void SetUp() override {
    // The clock is set before any session is built, so ages in the tests are exact whole seconds
    // counted from kStart.
    PR_SetNowForTesting(kStart);
    cacheDir_ = dir_.File("cache");
    // A named, non-const string, because the open call is given a writable character pointer.
    std::string db = dir_.File("cert7.db");
    ASSERT_EQ(CERT_OpenCertDBFilename(&certdb_, db.data(), PR_FALSE), SEC_SUCCESS);
    CERT_SetDefaultCertDB(&certdb_);
  }
  void TearDown() override {
    // Without this reset the next test would keep these files and their geometry, since a second
    // configuration in one process changes only the time-outs.
    ssl_ResetServerSIDCacheForTesting();
    CERT_CloseCertDB(&certdb_);
    PR_SetNowForTesting(0);
  }
  int Configure(int entries = 0, PRUint32 t2 = 0, PRUint32 t3 = 0) {
    return SSL_ConfigServerSessionIDCache(entries, t2, t3, cacheDir_.c_str());
  }
  // Counts from kStart, not from the last call: At(100) then At(101) moves one second, and At(0)
  // goes back to the start.
  static void At(PRTime seconds) { PR_SetNowForTesting(kStart + seconds * kSecond); }

  // Builds a session that has not been stored yet; the caller frees it. keyBits and secretKeyBits
  // differ (128 and 40), so a slot that mixed them up would not pass the round trip. The casts
  // only satisfy SECItem's non-const pointer: both items are copied to the heap, so the session
  // does not depend on the caller's vector.
  static SSLSessionID* V2Session(unsigned char idByte, const std::vector<unsigned char>& masterKey) {
    SSLSessionID* sid = ssl_NewSID(SSL_LIBRARY_VERSION_2);
    sid->addr = kClient;
    std::memset(sid->u.ssl2.sessionID, idByte, SSL2_SESSIONID_BYTES);
    sid->u.ssl2.cipherType = 2;
    sid->u.ssl2.keyBits = 128;
    sid->u.ssl2.secretKeyBits = 40;
    SECItem key{0, const_cast<unsigned char*>(masterKey.data()), static_cast<unsigned int>(masterKey.size())};
    SECITEM_CopyItem(nullptr, &sid->u.ssl2.masterKey, &key);
    static const unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SECItem arg{0, const_cast<unsigned char*>(iv), sizeof iv};
    SECITEM_CopyItem(nullptr, &sid->u.ssl2.cipherArg, &arg);
    return sid;
  }
  // An idLen of 0 makes a session without an ID, which the cache must ignore. The wrapped secret
  // is the bytes 1 to 48 and the token fields each get a different number, so a shifted or swapped
  // field is noticed on the way back.
  SSLSessionID* V3Session(unsigned char idByte, uint8_t idLen, const std::string& certFile = "") {
    SSLSessionID* sid = ssl_NewSID(SSL_LIBRARY_VERSION_3_0);
    sid->addr = kClient;
    auto& v3 = sid->u.ssl3;
    v3.sessionIDLength = idLen;
    std::memset(v3.sessionID, idByte, idLen);
    v3.cipherSuite = 0x000A;
    v3.compression = 0;
    for (unsigned i = 0; i < SSL3_MASTER_SECRET_LENGTH; ++i) v3.wrappedMasterSecret[i] = static_cast<unsigned char>(i + 1);
    v3.wrappedMasterSecretLen = SSL3_MASTER_SECRET_LENGTH;
    v3.masterModuleID = 7;
    v3.masterSlotID = 3;
    v3.masterWrapMech = 0x121;
    v3.masterWrapSeries = 9;
    v3.masterWrapIndex = 2;
    if (!certFile.empty()) {
      std::vector<unsigned char> der = CertDer(certFile);
      SECItem item{0, der.data(), static_cast<unsigned int>(der.size())};
      // The last argument asks for a copy of the DER bytes, which is needed because der goes out
      // of scope at the end of this block. The PR_FALSE before it keeps the certificate temporary.
      sid->peerCert = CERT_NewTempCertificate(&certdb_, &item, nullptr, PR_FALSE, PR_TRUE);
      EXPECT_NE(sid->peerCert, nullptr);
    }
    return sid;
  }
  // Goes through the installed procedure pointer, so it also checks the installation. The pointer
  // is null until a configuration succeeds, so call Configure first. `like` only supplies the
  // address and ID; a hit is a separate session that the caller must free.
  static SSLSessionID* Lookup(const SSLSessionID* like) {
    const bool v2 = like->version == SSL_LIBRARY_VERSION_2;
    return ssl_sid_lookup.load()(like->addr, v2 ? like->u.ssl2.sessionID : like->u.ssl3.sessionID,
                                 v2 ? SSL2_SESSIONID_BYTES : like->u.ssl3.sessionIDLength);
  }

  TempDir dir_;
  // Only a name after SetUp; the directory is made by the first successful Configure, unless a
  // test creates it beforehand.
  std::string cacheDir_;
  CERTCertDBHandle certdb_{};
};

TEST_F(ServerCacheTest, GeometryAndClamps) {
  struct Case {
    int entries;
    PRUint32 t2, t3;
    unsigned slots, certSlots;
    PRUint32 wantT2, wantT3;
  };
  // The expected certificate slots match the session file's size divided by 4096: 10000 * 128 /
  // 4096 gives 312 and 40000 gives 1250, while 1000 gives 31 and is raised to 125. The time-outs
  // cover both ends of each range, for example 1 becoming 5 and 500 becoming 100.
  const Case cases[] = {
      {0, 0, 0, 10000, 312, 100, 86400},
      {1000, 1, 200000, 1000, 125, 5, 86400},   // the certificate floor, not 31
      {1000, 500, 1, 1000, 125, 100, 5},
      {40000, 60, 3600, 40000, 1250, 60, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    ASSERT_EQ(Configure(c.entries, c.t2, c.t3), 0);
    EXPECT_EQ(ssl_ServerSIDCacheEntries(), c.slots);
    EXPECT_EQ(ssl_ServerSIDCertEntries(), c.certSlots);
    EXPECT_EQ(ssl_sid_timeout.load(), c.wantT2);
    EXPECT_EQ(ssl3_sid_timeout.load(), c.wantT3);
    struct stat s {}, t {};
    ASSERT_EQ(fstat(CacheFd(".sslsidc."), &s), 0);
    ASSERT_EQ(fstat(CacheFd(".sslcertc."), &t), 0);
    EXPECT_EQ(s.st_size, static_cast<off_t>(c.slots) * 128);
    EXPECT_EQ(t.st_size, static_cast<off_t>(c.certSlots) * 4096);
    EXPECT_TRUE(AllZero(FileBytes(CacheFd(".sslsidc."))));
    EXPECT_EQ(ssl_sid_cache.load(), &ssl_ServerCacheSID);
    // A later call keeps the files and their geometry; it may change the
    // time-outs.
    ASSERT_EQ(Configure(50, 30, 0), 0);
    // The 50 entries asked for above are ignored, while the 30 seconds take effect.
    EXPECT_EQ(ssl_ServerSIDCacheEntries(), c.slots);
    EXPECT_EQ(ssl_sid_timeout.load(), 30u);
    EXPECT_EQ(CacheDescriptors(".sslsidc.").size(), 1u);
    // Needed inside the loop: otherwise the second row would still see the 10000 slots of the
    // first.
    ssl_ResetServerSIDCacheForTesting();
  }
  EXPECT_EQ(SSL_ConfigMPServerSIDCache(-1, 0, 0, cacheDir_.c_str()), -1);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
}

TEST_F(ServerCacheTest, RoundTrips) {
  ASSERT_EQ(Configure(), 0);
  const std::vector<unsigned char> key = {0xde, 0xad, 0xbe, 0xef, 0x10, 0x32, 0x54, 0x76,
                                          0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67};
  SSLSessionID* v2 = V2Session(0x5a, key);
  ssl_ServerCacheSID(v2);
  EXPECT_EQ(v2->cached, sid_in_server_cache);
  SSLSessionID* got = Lookup(v2);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->version, SSL_LIBRARY_VERSION_2);
  EXPECT_EQ(got->cached, sid_in_server_cache);
  EXPECT_EQ(got->references, 1);
  EXPECT_EQ(got->addr, kClient);
  EXPECT_EQ(got->time, v2->time);
  EXPECT_EQ(got->u.ssl2.cipherType, 2);
  EXPECT_EQ(got->u.ssl2.keyBits, 128);
  EXPECT_EQ(got->u.ssl2.secretKeyBits, 40);
  EXPECT_EQ(std::vector<unsigned char>(got->u.ssl2.masterKey.data, got->u.ssl2.masterKey.data + got->u.ssl2.masterKey.len), key);
  ASSERT_EQ(got->u.ssl2.cipherArg.len, 8u);
  EXPECT_EQ(got->u.ssl2.cipherArg.data[7], 8);
  // The key's bytes are not in the file, in the clear or in part.
  const auto file = FileBytes(CacheFd(".sslsidc."));
  // Looks for the first six key bytes only; a full copy of the key would contain them as well.
  EXPECT_EQ(std::search(file.begin(), file.end(), key.begin(), key.begin() + 6), file.end());
  ssl_FreeSID(got);

  // Another address or ID misses.
  EXPECT_EQ(ssl_ServerLookupSID(kClient + 1, v2->u.ssl2.sessionID, SSL2_SESSIONID_BYTES), nullptr);
  // The right address and the right leading bytes, but an ID one byte short, so the length has to
  // take part in the match.
  EXPECT_EQ(ssl_ServerLookupSID(kClient, v2->u.ssl2.sessionID, 15), nullptr);

  struct Case {
    std::string cert;
    bool restored;
  };
  // The last two rows sit on either side of SID_CERT_MAX_LENGTH. A 4096-byte slot leaves 36 bytes
  // beside a 4060-byte certificate: the 4 bytes before the ID, then up to 32 bytes of ID.
  const Case cases[] = {{"", true}, {"client.pem", true}, {"client_4060.pem", true}, {"client_4061.pem", false}};
  unsigned char idByte = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    // Each row gets its own ID, 0x11 upwards, so a session left by an earlier row cannot answer
    // for this one.
    SSLSessionID* v3 = V3Session(++idByte, 32, c.cert);
    ssl_ServerCacheSID(v3);
    // Holds for the oversized certificate too: the mark says the session was handed to the cache,
    // not that a look-up will find it.
    EXPECT_EQ(v3->cached, sid_in_server_cache);
    SSLSessionID* back = Lookup(v3);
    if (!c.restored) {
      EXPECT_EQ(back, nullptr);
      ssl_FreeSID(v3);
      continue;
    }
    ASSERT_NE(back, nullptr);
    const auto& a = v3->u.ssl3;
    const auto& b = back->u.ssl3;
    EXPECT_EQ(b.sessionIDLength, 32);
    EXPECT_EQ(std::memcmp(b.sessionID, a.sessionID, 32), 0);
    EXPECT_EQ(b.cipherSuite, 0x000A);
    EXPECT_EQ(std::memcmp(b.wrappedMasterSecret, a.wrappedMasterSecret, 48), 0);
    EXPECT_EQ(b.wrappedMasterSecretLen, 48u);
    EXPECT_EQ(b.masterModuleID, 7u);
    EXPECT_EQ(b.masterSlotID, 3u);
    EXPECT_EQ(b.masterWrapMech, 0x121u);
    EXPECT_EQ(b.masterWrapSeries, 9);
    EXPECT_EQ(b.masterWrapIndex, 2);
    EXPECT_TRUE(b.resumable);
    EXPECT_FALSE(b.hasFortezza);
    if (c.cert.empty()) {
      EXPECT_EQ(back->peerCert, nullptr);
    } else {
      ASSERT_NE(back->peerCert, nullptr);
      EXPECT_EQ(SECITEM_CompareItem(&back->peerCert->derCert, &v3->peerCert->derCert), 0);
      // The restored certificate must stay temporary; resuming a session must not add it to the
      // permanent database.
      EXPECT_FALSE(back->peerCert->isperm);
    }
    ssl_FreeSID(back);
    ssl_FreeSID(v3);
  }

  // An SSL 3.0 session without ID, and a session already stored, are left.
  SSLSessionID* noID = V3Session(0x77, 0);
  ssl_ServerCacheSID(noID);
  EXPECT_EQ(noID->cached, sid_never_cached);
  ssl_FreeSID(noID);
  ssl_FreeSID(v2);
}

TEST_F(ServerCacheTest, ExpiryReplacementAndRemoval) {
  ASSERT_EQ(Configure(1), 0);  // one slot: every session maps to it
  SSLSessionID* first = V2Session(0x01, std::vector<unsigned char>(16, 0xaa));
  ssl_ServerCacheSID(first);
  At(100);
  // The limit is inclusive: with the default of 100 seconds, age 100 still hits and age 101
  // misses.
  SSLSessionID* got = Lookup(first);
  EXPECT_NE(got, nullptr);
  ssl_FreeSID(got);
  At(101);
  EXPECT_EQ(Lookup(first), nullptr);
  // An expired session is erased by the look-up that finds it, not merely skipped, so its secrets
  // do not linger in the file.
  EXPECT_TRUE(AllZero(FileBytes(CacheFd(".sslsidc."))));

  At(0);
  // The session is still marked as stored, and the cache would ignore it. Marking it invalid lets
  // it be stored again, and with the clock back at kStart its age is zero.
  first->cached = sid_invalid_cache;
  ssl_ServerCacheSID(first);
  SSLSessionID* second = V3Session(0x02, 20);
  ssl_ServerCacheSID(second);
  // The second session has overwritten the only slot. The hit just below also shows that this miss
  // did not empty a slot belonging to someone else.
  EXPECT_EQ(Lookup(first), nullptr);
  got = Lookup(second);
  ASSERT_NE(got, nullptr);
  ssl_FreeSID(got);
  // The SSL 3.0 time-out applies to SSL 3.0 slots.
  At(86400);
  // Age 86400 equals the SSL 3.0 limit, so it still hits; under the SSL 2.0 limit of 100 it would
  // have expired long before.
  got = Lookup(second);
  EXPECT_NE(got, nullptr);
  ssl_FreeSID(got);

  ssl_ServerUncacheSID(second);
  EXPECT_EQ(second->cached, sid_invalid_cache);
  EXPECT_EQ(Lookup(second), nullptr);
  EXPECT_TRUE(AllZero(FileBytes(CacheFd(".sslsidc."))));
  ssl_FreeSID(first);
  ssl_FreeSID(second);
}

TEST_F(ServerCacheTest, DamagedSlotsMissAndAreEmptied) {
  // With one session slot, an offset within the slot is also the offset in the file.
  ASSERT_EQ(Configure(1), 0);
  const int fd = CacheFd(".sslsidc.");
  SSLSessionID* v3 = V3Session(0x42, 32, "client.pem");
  struct Case {
    const char* what;
    size_t offset;
    std::vector<unsigned char> bytes;
  };
  // Each row breaks one field: an ID length of 33 exceeds the 32-byte maximum, the index bytes
  // give a number far above the 125 certificate slots in either byte order, and the version is
  // neither SSL 2.0 nor SSL 3.0. A change to the slot layout must change these offsets too.
  const Case cases[] = {
      {"session-ID length", 3, {33}},
      {"certificate slot index", 116, {0xfe, 0xff}},
      {"unknown version", 0, {0x01, 0x03}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the mark makes the next call write the slot afresh, which also undoes the damage
    // from the previous row.
    v3->cached = sid_never_cached;
    ssl_ServerCacheSID(v3);
    ASSERT_EQ(pwrite(fd, c.bytes.data(), c.bytes.size(), static_cast<off_t>(c.offset)), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_EQ(Lookup(v3), nullptr);
  }
  // A certificate slot holding another session's certificate.
  v3->cached = sid_never_cached;
  ssl_ServerCacheSID(v3);
  const unsigned char other = 0x43;
  // Offset 4 is the first ID byte of the first certificate slot. Changing 0x42 to 0x43 makes the
  // certificate look like another session's while the session slot itself stays intact.
  ASSERT_EQ(pwrite(CacheFd(".sslcertc."), &other, 1, 4), 1);
  EXPECT_EQ(Lookup(v3), nullptr);
  EXPECT_TRUE(AllZero(FileBytes(fd)));
  ssl_FreeSID(v3);
}

TEST_F(ServerCacheTest, SharedWithAForkedChild) {
  ASSERT_EQ(Configure(), 0);
  SSLSessionID* parent = V3Session(0x61, 32, "client.pem");
  ssl_ServerCacheSID(parent);
  // Made before the fork so both processes know the ID. Only the child stores it; the parent's
  // copy just supplies the look-up key.
  SSLSessionID* child = V2Session(0x62, std::vector<unsigned char>(24, 0x99));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    SSLSessionID* got = Lookup(parent);
    if (got == nullptr || got->peerCert == nullptr) code |= 1;
    ssl_FreeSID(got);
    ssl_ServerCacheSID(child);
    // A failed expectation in the child would be lost with its memory, so the result travels in
    // the exit code. _exit also skips the fixture's clean-up, which belongs to the parent.
    _exit(code);
  }
  int status = 0;
  // Waiting first guarantees that the child's store is finished before the parent looks.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not find the parent's session";
  SSLSessionID* got = Lookup(child);
  ASSERT_NE(got, nullptr) << "the parent did not find the child's session";
  // Getting the 24 key bytes back shows that both processes unmask with the same key, which the
  // child inherited through the fork.
  EXPECT_EQ(got->u.ssl2.masterKey.len, 24u);
  EXPECT_EQ(got->u.ssl2.masterKey.data[23], 0x99);
  ssl_FreeSID(got);
  ssl_FreeSID(parent);
  ssl_FreeSID(child);
}

TEST_F(ServerCacheTest, TokenKeysStayInTheirProcess) {
  ASSERT_EQ(Configure(), 0);
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  ASSERT_NE(slot, nullptr);
  SSLSessionID* sid = V3Session(0x71, 32);
  auto& v3 = sid->u.ssl3;
  v3.hasFortezza = PR_TRUE;
  v3.clientWriteKey = PK11_CreateSymKey(slot, CKM_RC4, nullptr);
  v3.serverWriteKey = PK11_CreateSymKey(slot, CKM_RC4, nullptr);
  v3.tek = PK11_CreateSymKey(slot, CKM_RC4, nullptr);
  PK11_FreeSlot(slot);
  ssl_ServerCacheSID(sid);
  // No process address in the slot: the bytes at 100-111 are not any of
  // the key pointers.
  const auto file = FileBytes(CacheFd(".sslsidc."));
  for (PK11SymKey* k : {v3.clientWriteKey, v3.serverWriteKey, v3.tek}) {
    // Takes the address of the pointer variable, so the search is for the bytes of the pointer
    // itself and not for the key object's contents.
    const auto* p = reinterpret_cast<const unsigned char*>(&k);
    EXPECT_EQ(std::search(file.begin(), file.end(), p, p + sizeof k), file.end());
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SSLSessionID* got = Lookup(sid);
    _exit(got == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a forked child restored the parent's token keys";
  // Done after the child's miss, so it also shows that a process that cannot use the slot leaves
  // it for the one that can. The restored session refers to the very same key object, not a copy.
  SSLSessionID* got = Lookup(sid);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->u.ssl3.hasFortezza);
  EXPECT_EQ(got->u.ssl3.tek, v3.tek);
  ssl_FreeSID(got);
  ssl_FreeSID(sid);
}

TEST_F(ServerCacheTest, FilesArePrivateAndUnlinked) {
  ASSERT_EQ(Configure(), 0);
  for (const char* prefix : {".sslsidc.", ".sslcertc."}) {
    SCOPED_TRACE(prefix);
    const auto fds = CacheDescriptors(prefix);
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_NE(fds[0].second.find(" (deleted)"), std::string::npos) << fds[0].second;
    struct stat st {};
    ASSERT_EQ(fstat(fds[0].first, &st), 0);
    // The mask drops the file-type bits and keeps the permission, set-ID and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(fcntl(fds[0].first, F_GETFD) & FD_CLOEXEC, 0);
  }
  struct stat dir {};
  ASSERT_EQ(stat(cacheDir_.c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  // A program run after configuration holds no cache descriptor.
  FILE* p = popen("ls -l /proc/self/fd/", "r");
  ASSERT_NE(p, nullptr);
  std::string listing;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) listing.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  // Guards the next check: an empty or failed listing would also contain no ".ssl".
  EXPECT_NE(listing.find("->"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".ssl"), std::string::npos) << listing;
}

TEST_F(ServerCacheTest, DirectoriesRefused) {
  const std::string open = dir_.File("open");
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // A separate chmod, because the umask may strip the group and other bits from the mode given to
  // mkdir.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string groupw = dir_.File("groupw");
  ASSERT_EQ(mkdir(groupw.c_str(), 0700), 0);
  ASSERT_EQ(chmod(groupw.c_str(), 0770), 0);
  const std::string real = dir_.File("real");
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  const std::string link = dir_.File("link");
  // The target would be acceptable by itself, so the refusal can only come from the link.
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  struct Case {
    const char* what;
    const char* dir;
  };
  std::vector<Case> cases = {
      {"null", nullptr},
      {"world-writable", open.c_str()},
      {"group-writable", groupw.c_str()},
      {"symbolic link", link.c_str()},
      {"missing parent", "/nonexistent-parent/cache"},
      {"a file", "/etc/passwd"},
  };
  // Another user's directory: as root, one handed to another user.
  const std::string foreign = dir_.File("foreign");
  // Root owns /usr, so as root that directory would not count as foreign. The one made here keeps
  // mode 0700, leaving the owner as its only defect.
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's", foreign.c_str()});
  } else {
    cases.push_back({"another user's", "/usr"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both time-outs of 50 are in range and would be applied on success, so the unchanged 100 and
    // 86400 below show that a refused call alters nothing.
    EXPECT_EQ(SSL_ConfigServerSessionIDCache(0, 50, 50, c.dir), -1);
    EXPECT_EQ(ssl_sid_timeout.load(), 100u);
    EXPECT_EQ(ssl3_sid_timeout.load(), 86400u);
    EXPECT_EQ(ssl_sid_lookup.load(), nullptr);
    EXPECT_TRUE(CacheDescriptors(".sslsidc.").empty());
  }
  // Nothing was written where the link points.
  DIR* d = opendir(real.c_str());
  int entries = 0;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") ++entries;
  }
  closedir(d);
  EXPECT_EQ(entries, 0);
}

TEST_F(ServerCacheTest, StaleNames) {
  ASSERT_EQ(mkdir(cacheDir_.c_str(), 0700), 0);
  // Repeats the cache's own naming, prefix plus process ID; if that scheme changes, these names
  // must follow or the test no longer puts anything in the way.
  const std::string sidName = cacheDir_ + "/.sslsidc." + std::to_string(getpid());
  const std::string certName = cacheDir_ + "/.sslcertc." + std::to_string(getpid());
  // A stale file of an earlier process with our PID is replaced.
  FILE* f = std::fopen(sidName.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("stale", f);
  std::fclose(f);
  ASSERT_EQ(Configure(), 0);
  EXPECT_NE(access(sidName.c_str(), F_OK), 0);
  EXPECT_TRUE(AllZero(FileBytes(CacheFd(".sslsidc."))));
  ssl_ResetServerSIDCacheForTesting();

  // A name that cannot be cleared fails the configuration at once, and the
  // session file made before it is closed again.
  ASSERT_EQ(mkdir(certName.c_str(), 0700), 0);
  // A directory that is not empty can be removed by neither unlink nor rmdir, so the name stays
  // blocked even for root.
  ASSERT_EQ(mkdir((certName + "/keep").c_str(), 0700), 0);
  EXPECT_EQ(Configure(), -1);
  EXPECT_EQ(ssl_sid_lookup.load(), nullptr);
  EXPECT_TRUE(CacheDescriptors(".sslsidc.").empty());
  EXPECT_TRUE(CacheDescriptors(".sslcertc.").empty());
  // Inner directory first, since rmdir refuses one that still has contents.
  rmdir((certName + "/keep").c_str());
  rmdir(certName.c_str());
  // ...and a later call starts afresh.
  EXPECT_EQ(Configure(), 0);
}

TEST_F(ServerCacheTest, FullDiskFailsTheConfiguration) {
  // A file-size limit makes the zero-fill come up short, as a full disk
  // does; the child reports what configuration gave and what was left open.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exceeding the limit raises this signal, which by default kills the process; ignored, the
    // write fails with an error the cache can report.
    signal(SIGXFSZ, SIG_IGN);
    // The hard limit is lowered as well and an ordinary process cannot raise it again, hence the
    // child. The later Configure(100) fits: 100 * 128 is 12,800 bytes and the 125 certificate
    // slots take 512,000.
    struct rlimit limit {600000, 600000};  // below the default 1,280,000 bytes
    setrlimit(RLIMIT_FSIZE, &limit);
    // Each check has its own bit, so the exit status tells which ones failed; 6, for instance,
    // means the wrong error and something left behind.
    int code = 0;
    if (Configure() != -1) code |= 1;
    if (PORT_GetError() != SECERR_IO) code |= 2;
    if (!CacheDescriptors(".sslsidc.").empty() || ssl_sid_lookup.load() != nullptr) code |= 4;
    // Small enough to fit: the same process succeeds afterwards.
    if (Configure(100) != 0) code |= 8;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
