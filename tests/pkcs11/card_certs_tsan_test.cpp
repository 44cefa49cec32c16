// The slot certificate caches under threads: two card slots of the fake
// module whose caches are rebuilt (a listing of every token's certificates,
// a re-read, an emptying) while other threads match KEA certificates
// between them and use what they were given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "security/lib/cert/certdb.h"
#include "security/lib/cert/token_certs.h"
#include "security/lib/pkcs11/modules.h"
#include "tests/pkcs11/card_certs.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::cardtest::CardCert;
using ks::cardtest::CardKeaPublic;
using ks::testing::Bytes;

constexpr const char* kPin = "1234";

char* GivePin(PK11SlotInfo*, PRBool retry, void*) {
  if (retry) return nullptr;
  char* copy = static_cast<char*>(PORT_Alloc(std::strlen(kPin) + 1));
  std::strcpy(copy, kPin);
  return copy;
}

// The lines of a user's certificate and KEA key on a slot.
void PlaceUser(ks::testing::TempDir& dir, std::ofstream& conf, CK_SLOT_ID slot, const std::string& name,
               const std::string& idHex, unsigned char seed, unsigned serial) {
  Bytes x(20);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<unsigned char>(seed + 31 * i);
  x[0] |= 0x80;
  CardCert cert;
  cert.subject = name;
  cert.serial = serial;
  cert.keaPublic = CardKeaPublic(x);
  const std::string file = dir.File(idHex + ".der");
  ks::cardtest::WriteFile(file, ks::cardtest::MakeCardCert(cert));
  conf << ks::cardtest::CardCertLine(slot, idHex, file, name) << "\n"
       << ks::cardtest::CardKeyLine(slot, idHex, x) << "\n";
}

TEST(CardCertThreads, CachesRebuiltWhileMatched) {
  ks::testing::TempDir dir;
  const std::string fakeDb = dir.path() + "/fakedb";
  ASSERT_EQ(mkdir(fakeDb.c_str(), 0700), 0);
  {
    std::ofstream conf(dir.File("fake.conf"));
    conf << "dbdir " << fakeDb << "\ncard\nhide 1\nlabels Card Slot A|Card Slot B\n";
    PlaceUser(dir, conf, 1, "Card One", "0a01", 0x21, 1);
    PlaceUser(dir, conf, 1, "Card Three", "0a02", 0x35, 3);
    PlaceUser(dir, conf, 2, "Card Two", "0b01", 0x63, 2);
  }
  setenv("KS_FAKE_MODULE_CONF", dir.File("fake.conf").c_str(), 1);
  CERTCertDBHandle certdb{};
  std::string db = dir.File("cert7.db");
  ASSERT_EQ(CERT_OpenCertDBFilename(&certdb, db.data(), PR_FALSE), SEC_SUCCESS);
  CERT_SetDefaultCertDB(&certdb);
  ASSERT_EQ(SECMOD_init(dir.File("secmod.db").c_str()), SEC_SUCCESS);
  ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
  PK11_SetPasswordFunc(GivePin);
  SECMODModule* fake = SECMOD_FindModule("Fake");
  ASSERT_NE(fake, nullptr);
  ASSERT_EQ(fake->slotCount, 2);
  PK11SlotInfo* a = PK11_ReferenceSlot(fake->slots[0]);
  PK11SlotInfo* b = PK11_ReferenceSlot(fake->slots[1]);
  SECMOD_DestroyModule(fake);
  if (PK11_NeedUserInit(b)) {
    ASSERT_EQ(PK11_InitPin(b, "", kPin), SEC_SUCCESS);
    PK11_Logout(b);
  }
  ASSERT_EQ(PK11_Authenticate(b, PR_TRUE, nullptr), SEC_SUCCESS);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Rebuilders: every token's listing, a re-read of one slot, an emptying
  // followed by a re-read.
  threads.emplace_back([&] {
    for (int i = 0; i < 15; ++i) {
      auto visit = [](CERTCertificate* cert, SECItem*, void*) -> SECStatus {
        return cert->nickname != nullptr ? SEC_SUCCESS : SEC_FAILURE;
      };
      if (PK11_TraverseSlotCerts(visit, nullptr, nullptr) != SEC_SUCCESS) ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 15; ++i) {
      PK11_FreeSlotCerts(i % 2 == 0 ? a : b);
      PK11_ReadSlotCerts(i % 2 == 0 ? b : a);
    }
  });
  // Matchers: the pair between the two slots, in both directions (missed
  // while a cache is empty), each certificate given whole.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        CERTCertificate* c1 = nullptr;
        CERTCertificate* c2 = nullptr;
        if (PK11_GetKEAMatchedCerts(t == 0 ? a : b, t == 0 ? b : a, &c1, &c2) == SEC_SUCCESS) {
          if (c1 == nullptr || c2 == nullptr || c1->nickname == nullptr || c2->nickname == nullptr ||
              SECKEY_KEAParamCompare(c1, c2) != 0) {
            ++failures;
          }
          CERT_DestroyCertificate(c1);
          CERT_DestroyCertificate(c2);
        } else if (c1 != nullptr || c2 != nullptr) {
          ++failures;
        }
        if (CERTCertificate* best = PK11_FindBestKEAMatch(nullptr, nullptr)) {
          CERT_DestroyCertificate(best);
          ++failures;  // no peer, no match
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  // Quiet again: the caches are whole and the pair is found.
  PK11_ReadSlotCerts(a);
  PK11_ReadSlotCerts(b);
  CERTCertificate* c1 = nullptr;
  CERTCertificate* c2 = nullptr;
  ASSERT_EQ(PK11_GetKEAMatchedCerts(a, b, &c1, &c2), SEC_SUCCESS) << PORT_GetError();
  EXPECT_STREQ(c2->nickname, "Card Slot B:Card Two");
  CERT_DestroyCertificate(c1);
  CERT_DestroyCertificate(c2);

  PK11_FreeSlot(a);
  PK11_FreeSlot(b);
  PK11_SetPasswordFunc(nullptr);
  SECMOD_Shutdown();
  CERT_SetDefaultCertDB(nullptr);
  CERT_CloseCertDB(&certdb);
  unsetenv("KS_FAKE_MODULE_CONF");
}

}  // namespace
