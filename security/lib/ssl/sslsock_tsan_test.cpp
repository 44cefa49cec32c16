// The layer's one-time set-up under threads: the first imports of a
// process may happen at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/socket.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/internal.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(LayerSetUpTest, ConcurrentFirstImportsShareOneIdentity) {
  constexpr int kThreads = 8;
  std::vector<PRFileDesc*> fds(kThreads * 2, nullptr);
  std::vector<PRDescIdentity> ids(kThreads, PR_INVALID_IO_LAYER);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      PRFileDesc* pair[2] = {nullptr, nullptr};
      if (PR_NewTCPSocketPair(pair) != PR_SUCCESS) return;
      fds[2 * i] = pair[0];
      fds[2 * i + 1] = pair[1];
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      if (SSL_ImportFD(nullptr, pair[0]) != pair[0]) return;
      ids[i] = PR_GetLayersIdentity(pair[0]);
      // Each socket works on its own at once.
      if (PR_Write(pair[0], "x", 1) != 1) ids[i] = PR_INVALID_IO_LAYER;
    });
  }
  // Lookups on a descriptor without the layer meanwhile find nothing.
  PRFileDesc* plain[2] = {nullptr, nullptr};
  ASSERT_EQ(PR_NewTCPSocketPair(plain), PR_SUCCESS);
  std::atomic<int> found{0};
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      if (ssl_FindSocket(plain[0]) != nullptr) found.fetch_add(1);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 0);
  PR_Close(plain[0]);
  PR_Close(plain[1]);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(ids[i], PR_INVALID_IO_LAYER) << i;
    EXPECT_EQ(ids[i], ids[0]);
    EXPECT_STREQ(PR_GetNameForIdentity(ids[i]), "SSL");
    EXPECT_NE(ssl_FindSocket(fds[2 * i]), nullptr);
    char c = 0;
    EXPECT_EQ(PR_Read(fds[2 * i + 1], &c, 1), 1);
  }
  for (PRFileDesc* fd : fds) {
    if (fd != nullptr) PR_Close(fd);
  }
}

// Two listeners configured at once: the process-wide CA-name list is built
// by one of them, and each gets its own chain, key copy and step-down pair.
TEST(LayerSetUpTest, TwoListenersConfiguredAtOnce) {
  ks::testing::TempDir dir;
  ASSERT_EQ(SECMOD_init(dir.File("secmod.db").c_str()), SEC_SUCCESS);
  CERTCertDBHandle db{};
  std::string path = dir.File("cert7.db");
  ASSERT_EQ(CERT_OpenCertDBFilename(&db, path.data(), PR_FALSE), SEC_SUCCESS);
  CERT_SetDefaultCertDB(&db);
  auto blocks = ks::testing::ReadPemBlocks(std::string(KS_SOURCE_DIR) + "/security/lib/cert/testdata/ch_leaf.pem");
  ASSERT_FALSE(blocks.empty());
  SECItem der{};
  der.data = blocks[0].data();
  der.len = static_cast<unsigned int>(blocks[0].size());
  CERTCertificate* cert = CERT_NewTempCertificate(&db, &der, nullptr, PR_FALSE, PR_TRUE);
  ASSERT_NE(cert, nullptr);
  SECKEYPublicKey* pub = nullptr;
  SECKEYPrivateKey* key = SECKEY_CreateRSAPrivateKey(512, &pub, nullptr);
  ASSERT_NE(key, nullptr);

  constexpr int kListeners = 2;
  PRFileDesc* fds[kListeners] = {};
  int results[kListeners] = {-2, -2};
  for (auto& fd : fds) {
    fd = PR_NewTCPSocket();
    ASSERT_EQ(SSL_ImportFD(nullptr, fd), fd);
    ASSERT_EQ(SSL_Enable(fd, SSL_OPT_SECURITY, 1), 0);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kListeners; ++i) {
    threads.emplace_back([&, i] { results[i] = SSL_ConfigSecureServer(fds[i], cert, key, SSL_KEA_RSA); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kListeners; ++i) {
    EXPECT_EQ(results[i], 0);
    sslSocket* ss = ssl_FindSocket(fds[i]);
    ASSERT_NE(ss, nullptr);
    EXPECT_NE(ss->serverCertChain[SSL_KEA_RSA], nullptr);
    EXPECT_NE(ss->stepDownKeyPair, nullptr);
  }
  EXPECT_NE(ssl_FindSocket(fds[0])->stepDownKeyPair, ssl_FindSocket(fds[1])->stepDownKeyPair);
  for (PRFileDesc* fd : fds) PR_Close(fd);
  CERT_DestroyCertificate(cert);
  SECKEY_DestroyPrivateKey(key);
  SECKEY_DestroyPublicKey(pub);
  CERT_CloseCertDB(&db);
  SECMOD_Shutdown();
}

}  // namespace
