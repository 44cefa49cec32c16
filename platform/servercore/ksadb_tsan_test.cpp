// Readers of the local user database while a writer adds users: every
// reader sees whole records, and the users the writer has closed on.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/servercore/ksadb.h"
#include "platform/servercore/pwenc.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(KsadbConcurrency, ReadersAlwaysSeeWholeRecordsWhileAWriterAddsUsers) {
  ks::testing::TempDir dir;
  const std::string path = dir.File("users.db");
  {
    // user0 is in the file before any thread starts, so readers, which open without
    // KSADB_OPEN_CREATE, find a database, and the count starts at 1, which keeps the modulo in the
    // reader from dividing by zero.
    KSErr_s err{};
    void* db = nullptr;
    ASSERT_EQ(ksadbOpen(&err, path.c_str(), KSADB_OPEN_CREATE, &db), 0);
    ASSERT_EQ(ksadbAddUser(&err, db, "user0", "pw0"), 0);
    ksadbClose(db, 0);
    kserrDispose(&err);
  }
  constexpr int kUsers = 40;
  std::atomic<int> written{1};  // users 0 .. written-1 are in the file
  // Threads count their failures here, because an ASSERT inside a lambda would leave just that
  // lambda and not the test.
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 1; i < kUsers; ++i) {
      KSErr_s err{};
      void* db = nullptr;
      if (ksadbOpen(&err, path.c_str(), KSADB_OPEN_CREATE, &db) != 0 ||
          ksadbAddUser(&err, db, ("user" + std::to_string(i)).c_str(), ("pw" + std::to_string(i)).c_str()) != 0) {
        ++failures;
      }
      ksadbClose(db, 0);
      kserrDispose(&err);
      // Published after the close, so a reader that loads i + 1 opens a file the writer has
      // finished with for user i.
      written.store(i + 1);
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 30; ++round) {
        // Loaded before the open: users added in between are extra and do no harm, while a count
        // loaded afterwards could include a user missing from the opened view.
        int known = written.load();
        KSErr_s err{};
        void* db = nullptr;
        if (ksadbOpen(&err, path.c_str(), 0, &db) != 0) {
          ++failures;
          kserrDispose(&err);
          continue;
        }
        // Spreads the lookups over the known users: round 3 of thread 2 with 10 known gives 23 %
        // 10, so user3 must match pw3.
        int i = (round * 7 + t) % known;
        void* obj = nullptr;
        std::string name = "user" + std::to_string(i);
        if (ksadbFindByName(&err, db, name.c_str(), KSADB_KIND_USER, &obj) != 0) {
          ++failures;
        } else {
          auto* u = static_cast<UserObj_s*>(obj);
          if (pw_cmp(("pw" + std::to_string(i)).c_str(), u->password) != 0) ++failures;
          userFree(u);
        }
        ksadbClose(db, 0);
        kserrDispose(&err);
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
