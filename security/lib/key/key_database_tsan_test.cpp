// One key database handle shared by threads, as the server's SSL threads
// share the token's: readers find and decrypt keys while a writer stores and
// deletes another.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/key/key_database_test_util.h"
#include "security/lib/util/errors.h"

namespace {

using namespace ks::keydbtest;

// Runs once per record visited and counts through arg. Each reader passes the address of its own
// local int, so the increment needs no lock.
SECStatus CountKeys(DBT*, DBT*, void* arg) {
  ++*static_cast<int*>(arg);
  return SEC_SUCCESS;
}

// The main thread sets the password and stores the RSA key before any thread starts, so a reader
// that misses that key has found a real failure. The threads only add to an atomic counter, which
// is checked after all joins.
TEST(KeyDbThreads, ReadersAndAWriterShareOneHandle) {
  const std::string dir = ks::testing::MakeTempDir("keydb-tsan");
  const std::string path = dir + "/key3.db";
  LowKey rsa = LoadKey(Fixture("rsa1024.p8.der"));
  LowKey dsa = LoadKey(Fixture("dsa1024.p8.der"));
  ASSERT_NE(rsa, nullptr);
  ASSERT_NE(dsa, nullptr);
  Handle h(SECKEY_OpenKeyDBFilename(path.c_str(), PR_FALSE));
  ASSERT_NE(h, nullptr);
  Item pw(SECKEY_HashPassword("threads", h->global_salt));
  ASSERT_EQ(SECKEY_SetKeyDBPassword(h.get(), pw.get()), SEC_SUCCESS);
  Bytes rsaPub = PublicValue(rsa.get());
  Bytes dsaPub = PublicValue(dsa.get());
  SECItem rsaItem = AsItem(rsaPub);
  SECItem dsaItem = AsItem(dsaPub);
  ASSERT_EQ(SECKEY_StoreKeyByPublicKey(h.get(), rsa.get(), &rsaItem, const_cast<char*>("rsa"), CopyPassword, pw.get()),
            SEC_SUCCESS);
  const std::vector<Bytes> rsaNumbers = Numbers(rsa.get());

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      // A per-call copy of the item header keeps threads from sharing one; the bytes it points to
      // are still shared.
      SECItem item = dsaItem;
      if (SECKEY_StoreKeyByPublicKey(h.get(), dsa.get(), &item, const_cast<char*>("dsa"), CopyPassword, pw.get()) !=
              SEC_SUCCESS ||
          SECKEY_DeleteKey(h.get(), &item) != SEC_SUCCESS) {
        ++failures;
      }
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      // At least 25 rounds, and more until the writer finishes, so reads overlap every store and
      // delete.
      for (int i = 0; i < 25 || !done; ++i) {
        SECItem item = rsaItem;
        LowKey k(SECKEY_FindKeyByPublicKey(h.get(), &item, CopyPassword, pw.get()));
        if (k == nullptr || Numbers(k.get()) != rsaNumbers) ++failures;
        int count = 0;
        // The RSA key is always there and the DSA key only between its store and delete, hence 1
        // or 2.
        if (SECKEY_TraverseKeys(h.get(), CountKeys, &count) != SEC_SUCCESS || count < 1 || count > 2) ++failures;
        if (SECKEY_CheckKeyDBPassword(h.get(), pw.get()) != SEC_SUCCESS) ++failures;
      }
    });
  }
  writer.join();
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  // Closes the database before its directory is removed; otherwise the handle would close at scope
  // end, after the removal.
  h.reset();
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir));
}

}  // namespace
