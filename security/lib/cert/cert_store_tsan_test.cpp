// One certificate database handle shared by threads, as the server's
// session threads share it when they verify client certificates: eight
// threads decode, look up, keep and release the same certificates while
// another makes certificates permanent and deletes them again.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/test_support.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::cert::testing::Bytes;
using ks::cert::testing::ItemOf;

Bytes Der(const std::string& name) {
  auto blocks = ks::testing::ReadPemBlocks(ks::cert::testing::FixturePath(name + ".pem"));
  return blocks.empty() ? Bytes{} : Bytes(blocks[0].begin(), blocks[0].end());
}

TEST(CertStoreThreads, LookupsAndReleasesWhilePermanentCertificatesChange) {
  ks::testing::TempDir dir;
  std::string path = dir.File("cert7.db");
  CERTCertDBHandle h{};
  ASSERT_EQ(CERT_OpenCertDBFilename(&h, path.data(), PR_FALSE), SEC_SUCCESS);
  std::vector<Bytes> ders;
  for (const char* n : {"db_user_old", "db_user_mid", "db_user_new", "db_other"}) {
    ders.push_back(Der(n));
    ASSERT_FALSE(ders.back().empty()) << n;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::atomic<int> writerErrors{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Bytes& der = ders[(t + i) % ders.size()];
        SECItem item = ItemOf(der);
        CERTCertificate* a = CERT_NewTempCertificate(&h, &item, nullptr, PR_FALSE, PR_TRUE);
        if (a == nullptr) {
          ++errors;
          continue;
        }
        // The writer only touches the first three; a record it deletes
        // leaves the store while readers still hold it.
        CERTCertificate* b = CERT_FindCertByDERCert(&h, &item);
        CERTCertificate* byName = CERT_FindCertByName(&h, &a->derSubject);
        // A record the writer deletes leaves the store while readers hold
        // it, so only db_other, which it never touches, is checked.
        if (&der == &ders[3] && (b != a || byName != a)) ++errors;
        CERTCertificate* next = CERT_NextSubjectCert(a);
        CERT_DestroyCertificate(next);
        CERT_DestroyCertificate(byName);
        CERT_DestroyCertificate(b);
        CERT_DestroyCertificate(a);
      }
    });
  }
  std::thread writer([&] {
    char nick[] = "Db User";
    CERTCertTrust trust{TRUST_VALID_PEER, 0, 0};
    for (int i = 0; !stop && i < 100; ++i) {
      SECItem item = ItemOf(ders[i % 3]);
      CERTCertificate* c = CERT_NewTempCertificate(&h, &item, nullptr, PR_FALSE, PR_TRUE);
      if (c == nullptr) {
        ++errors;
        continue;
      }
      if (!c->isperm && CERT_AddTempCertToPerm(c, nick, &trust) != SEC_SUCCESS) ++writerErrors;
      if (SEC_DeletePermCertificate(c) != SEC_SUCCESS) ++writerErrors;
      CERT_DestroyCertificate(c);
    }
  });
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(writerErrors.load(), 0);
  CERT_CloseCertDB(&h);
}

}  // namespace
