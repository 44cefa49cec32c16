#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "security/lib/util/asn1.h"
#include "security/lib/util/asn1_test_templates.h"
#include "security/lib/util/item.h"
#include "security/lib/util/oid.h"
#include "tests/support/pem.h"

namespace {

using namespace ks::sec::testing;

// Threads making their first lookups together all find what they look for.
TEST(OidThreads, ConcurrentFirstLookups) {
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        const auto tag = static_cast<SECOidTag>(1 + (t * 37 + i) % (OIDTAG_TOTAL - 1));
        const SECOidEntry* row = SECOID_FindOIDByTag(tag);
        if (SECOID_FindOIDTag(&row->oid) != tag) wrong.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

struct PoolDeleter {
  void operator()(PLArenaPool* p) const { PORT_FreeArena(p, PR_FALSE); }
};

// What one decoded certificate says about the OID table: how many of its
// OIDs (algorithms, name attributes, extensions) are known, and whether each
// known one led back to an entry with the same bytes.
struct Tally {
  long known = 0;
  long unknown = 0;
  long wrong = 0;
};

void Look(const SECItem& oid, Tally* tally) {
  const SECOidEntry* e = SECOID_FindOID(&oid);
  if (e == nullptr) {
    ++tally->unknown;
    return;
  }
  ++tally->known;
  if (SECITEM_CompareItem(&e->oid, &oid) != 0 || SECOID_FindOIDByTag(e->tag) != e) ++tally->wrong;
}

void LookName(const Name& name, Tally* tally) {
  for (Rdn** rdn = name.rdns; rdn != nullptr && *rdn != nullptr; ++rdn) {
    for (Ava** ava = (*rdn)->avas; ava != nullptr && *ava != nullptr; ++ava) Look((*ava)->type, tally);
  }
}

// Decodes a certificate with the ASN.1 decoder and looks up its OIDs.
bool DecodeAndLook(const std::vector<uint8_t>& der, Tally* tally) {
  std::unique_ptr<PLArenaPool, PoolDeleter> pool(PORT_NewArena(2048));
  Certificate cert = {};
  if (SEC_ASN1Decode(pool.get(), &cert, kCertificateTemplate, reinterpret_cast<const char*>(der.data()),
                     static_cast<long>(der.size())) != SEC_SUCCESS)
    return false;
  Look(cert.signatureAlgorithm.algorithm, tally);
  Look(cert.tbs.signature.algorithm, tally);
  LookName(cert.tbs.issuer, tally);
  LookName(cert.tbs.subject, tally);
  if (cert.tbs.publicKey != nullptr) Look(cert.tbs.publicKey->algorithm.algorithm, tally);
  for (Extension** ext = cert.tbs.extensions; ext != nullptr && *ext != nullptr; ++ext) {
    Look((*ext)->id, tally);
    (void)SECOID_KnownCertExtenOID(&(*ext)->id);
  }
  return true;
}

// Eight threads decode the system's certificate authorities in parallel and
// look up every OID in them, while another thread adds entries; every
// thread sees the same answers as a single thread did before.
TEST(OidThreads, ParallelCertificateDecoding) {
  const std::vector<std::vector<uint8_t>> certs = ks::testing::SystemCaCertificates();
  ASSERT_GT(certs.size(), 50u) << "Debian's ca-certificates bundle is missing";

  Tally alone;
  for (const auto& der : certs) ASSERT_TRUE(DecodeAndLook(der, &alone));
  ASSERT_GT(alone.known, 1000);
  ASSERT_GT(alone.unknown, 0);  // SHA-256 and later OIDs are not in the table
  EXPECT_EQ(alone.wrong, 0);

  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::atomic<int> finished{0};
  std::atomic<int> addFailures{0};
  std::vector<Tally> tallies(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Each thread starts at its own place in the bundle.
      for (size_t i = 0; i < certs.size(); ++i) {
        if (!DecodeAndLook(certs[(i + t * certs.size() / kThreads) % certs.size()], &tallies[t])) ++failures[t];
      }
      finished.fetch_add(1);
    });
  }
  // Entries added while the decoders run, under OIDs no certificate uses.
  std::thread adder([&] {
    while (!go.load()) std::this_thread::yield();
    for (unsigned char i = 0; i < 40; ++i) {
      unsigned char bytes[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0xfe, 0x19, 0x7f, i};  // 1.3.6.1.4.1.32537.127.i
      SECItem oid = {0, bytes, sizeof bytes};
      const std::string name = "Added " + std::to_string(i);
      if (SECOID_AddEntry(&oid, name.c_str(), SEC_OID_NO_MECHANISM) != SEC_SUCCESS) addFailures.fetch_add(1);
      const SECOidEntry* e = SECOID_FindOID(&oid);
      if (e == nullptr || SECOID_FindOIDByTag(e->tag) != e) addFailures.fetch_add(1);
      if (finished.load() == kThreads) break;
    }
  });
  go.store(true);
  for (auto& th : threads) th.join();
  adder.join();
  EXPECT_EQ(addFailures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << t;
    EXPECT_EQ(tallies[t].known, alone.known) << t;
    EXPECT_EQ(tallies[t].unknown, alone.unknown) << t;
    EXPECT_EQ(tallies[t].wrong, 0) << t;
  }
}

}  // namespace
