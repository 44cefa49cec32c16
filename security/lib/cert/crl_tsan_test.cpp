// Revocation lists shared by threads, as the server's session threads share
// them when they check client certificates: eight threads decode, look up,
// keep and release the same lists and check certificates against them while
// another imports newer lists of the same issuer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/calendar.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/crl.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/cert/test_verifier.h"
#include "security/lib/util/item.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::cert::testing::Bytes;
using ks::cert::testing::ItemOf;

// Gives the bytes of the first PEM block carrying the label. A file without such a block yields an
// empty value, which the test asserts against right after each call.
Bytes Der(const std::string& name, const char* label = "CERTIFICATE") {
  auto blocks = ks::testing::ReadPemBlocks(ks::cert::testing::FixturePath(name + ".pem"), label);
  return blocks.empty() ? Bytes{} : Bytes(blocks[0].begin(), blocks[0].end());
}

TEST(CrlThreads, LookupsAndReleasesWhileNewerListsArrive) {
  // Declared first and so destroyed last: the verifier and the directory outlive all database use
  // below.
  ks::cert::testing::VerifierScope verifier;
  ks::testing::TempDir dir;
  std::string path = dir.File("cert7.db");
  CERTCertDBHandle h{};
  ASSERT_EQ(CERT_OpenCertDBFilename(&h, path.data(), PR_FALSE), SEC_SUCCESS);
  std::vector<Bytes> certs;
  for (const char* n : {"crl_ca", "crl_leaf_revoked", "crl_leaf_good"}) {
    certs.push_back(Der(n));
    ASSERT_FALSE(certs.back().empty()) << n;
  }
  SECItem caItem = ItemOf(certs[0]);
  CERTCertificate* ca = CERT_NewTempCertificate(&h, &caItem, nullptr, PR_FALSE, PR_TRUE);
  ASSERT_NE(ca, nullptr);
  CERTCertTrust trust{TRUST_VALID_CA, 0, 0};
  ASSERT_EQ(CERT_AddTempCertToPerm(ca, nullptr, &trust), SEC_SUCCESS);
  SECItem revokedItem = ItemOf(certs[1]);
  SECItem goodItem = ItemOf(certs[2]);
  CERTCertificate* revoked = CERT_NewTempCertificate(&h, &revokedItem, nullptr, PR_FALSE, PR_TRUE);
  CERTCertificate* good = CERT_NewTempCertificate(&h, &goodItem, nullptr, PR_FALSE, PR_TRUE);
  ASSERT_TRUE(revoked != nullptr && good != nullptr);
  // The order matters: lists[0] is stored before the threads start, the writer imports lists[1]
  // and lists[2] in turn, and the closing check expects lists[2] to be the stored one.
  std::vector<Bytes> lists;
  for (const char* n : {"crl_v1", "crl_v2", "crl_v2_newer"}) {
    lists.push_back(Der(n, "X509 CRL"));
    ASSERT_FALSE(lists.back().empty()) << n;
  }
  SECItem first = ItemOf(lists[0]);
  // A list has to be stored before the readers start, because they count a lookup that finds
  // nothing as an error.
  CERTSignedCrl* initial = CERT_ImportCRL(&h, &first, nullptr, SEC_CRL_TYPE, nullptr);
  ASSERT_NE(initial, nullptr);
  SEC_DestroyCrl(initial);

  // Threads count failures here and the main thread judges them after the joins; a failed ASSERT
  // inside a thread would only leave its lambda.
  std::atomic<int> errors{0};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    // The loop variable is captured by value since it changes while threads are starting. The rest
    // may go by reference because the threads are joined before those locals end.
    readers.emplace_back([&, t] {
      ++started;
      for (int i = 0; i < 150; ++i) {
        // Spreads the lists over the threads: thread 3 in round 4 takes index 7 % 3 = 1 while
        // thread 4 takes 8 % 3 = 2.
        SECItem item = ItemOf(lists[(t + i) % lists.size()]);
        CERTSignedCrl* decoded = CERT_DecodeDERCrl(nullptr, &item, SEC_CRL_TYPE);
        CERTSignedCrl* a = SEC_FindCrlByName(&h, &ca->derSubject, SEC_CRL_TYPE);
        // The list passed here may not be imported yet, or may have been replaced already; the
        // lookup has to give a list in both cases.
        CERTSignedCrl* b = SEC_FindCrlByDERCert(&h, &item, SEC_CRL_TYPE);
        if (decoded == nullptr || a == nullptr || b == nullptr) ++errors;
        // Every list of the issuer lists the revoked leaf, none the other.
        if (SEC_CheckCRL(&h, revoked, ca, PR_Now(), nullptr) != -1) ++errors;
        if (SEC_CheckCRL(&h, good, ca, PR_Now(), nullptr) != 0) ++errors;
        // This list was found before the two checks, so the writer may have replaced it since; its
        // entries must still be there while the reference is held.
        if (a != nullptr && a->crl.entries == nullptr) ++errors;
        SEC_DestroyCrl(b);
        SEC_DestroyCrl(a);
        SEC_DestroyCrl(decoded);
      }
    });
  }
  // Newer lists replace the stored one while the readers hold it, then the
  // newest one's record is rewritten again and again with other URLs.
  std::thread writer([&] {
    while (started.load() < 8) std::this_thread::yield();
    // Starts at 1 because lists[0] was imported before the threads began.
    for (size_t i = 1; i < lists.size(); ++i) {
      SECItem item = ItemOf(lists[i]);
      CERTSignedCrl* crl = CERT_ImportCRL(&h, &item, nullptr, SEC_CRL_TYPE, nullptr);
      if (crl == nullptr) ++errors;
      SEC_DestroyCrl(crl);
      std::this_thread::yield();
    }
    // Even rounds pass no URL and odd rounds pass one. Each round looks the list up afresh and
    // releases that reference.
    for (int i = 0; i < 40; ++i) {
      CERTSignedCrl* crl = SEC_FindCrlByName(&h, &ca->derSubject, SEC_CRL_TYPE);
      if (crl == nullptr || SEC_CrlReplaceUrl(crl, i % 2 ? "http://a.example.com/" : nullptr) != SEC_SUCCESS) {
        ++errors;
      }
      SEC_DestroyCrl(crl);
    }
  });
  // The writer waits only for the readers to start and the readers never wait for the writer, so
  // the joins cannot block each other.
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(errors.load(), 0);
  CERTSignedCrl* last = SEC_FindCrlByName(&h, &ca->derSubject, SEC_CRL_TYPE);
  ASSERT_NE(last, nullptr);
  SECItem newest = ItemOf(lists[2]);
  CERTSignedCrl* decodedNewest = CERT_DecodeDERCrl(nullptr, &newest, SEC_CRL_TYPE);
  // Equal update times show that the list left in the database is the last one imported.
  EXPECT_EQ(SECITEM_CompareItem(&last->crl.lastUpdate, &decodedNewest->crl.lastUpdate), 0);
  SEC_DestroyCrl(decodedNewest);
  SEC_DestroyCrl(last);
  // The certificates are released only after the joins, as the threads use them up to their last
  // round, and before the database is closed.
  CERT_DestroyCertificate(good);
  CERT_DestroyCertificate(revoked);
  CERT_DestroyCertificate(ca);
  CERT_CloseCertDB(&h);
}

}  // namespace
