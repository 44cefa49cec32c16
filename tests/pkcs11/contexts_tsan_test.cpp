// Contexts under several threads: threads run contexts of their own and
// clone contexts all of them share, on the built-in token (own sessions)
// and on the fake module's one-session token (the shared default session),
// while other threads create and destroy contexts on the same slots and
// one logs the internal slot out (which closes the sessions it keeps).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/oidtag.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Finish(PK11Context* cx) {
  Bytes out(20);
  unsigned len = 0;
  if (PK11_DigestFinal(cx, out.data(), &len, 20) != SEC_SUCCESS) return {};
  out.resize(len);
  return out;
}

bool Feed(PK11Context* cx, const Bytes& data) {
  return PK11_DigestOp(cx, data.data(), static_cast<unsigned>(data.size())) == SEC_SUCCESS;
}

TEST(ContextThreads, OwnAndSharedContexts) {
  ks::testing::TempDir dir;
  ASSERT_EQ(SECMOD_init(dir.File("secmod.db").c_str()), SEC_SUCCESS);
  const std::string fakeDb = dir.path() + "/fakedb";
  ASSERT_EQ(mkdir(fakeDb.c_str(), 0700), 0);
  std::ofstream(dir.File("fake.conf")) << "dbdir " << fakeDb << "\nsessions 1\n";
  setenv("KS_FAKE_MODULE_CONF", dir.File("fake.conf").c_str(), 1);
  ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
  SECMODModule* fake = SECMOD_FindModule("Fake");
  ASSERT_NE(fake, nullptr);
  PK11SlotInfo* shared = PK11_ReferenceSlot(fake->slots[0]);
  SECMOD_DestroyModule(fake);
  PK11SlotInfo* internal = PK11_GetInternalSlot();
  ASSERT_NE(internal, nullptr);

  Bytes head(300), tail(700);
  for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<unsigned char>(i * 7);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<unsigned char>(i * 13 + 1);
  Bytes all = head;
  all.insert(all.end(), tail.begin(), tail.end());
  Bytes want(20);
  ASSERT_EQ(PK11_HashBuf(OIDTAG_SHA1, want.data(), all.data(), static_cast<int32_t>(all.size())), SEC_SUCCESS);

  // Contexts every thread clones: one with its own session, one on the
  // shared session, each fed the head.
  PK11Context* bases[2] = {pk11_CreateNewContextInSlot(CKM_SHA_1, internal, CKA_DIGEST, nullptr, nullptr),
                           pk11_CreateNewContextInSlot(CKM_SHA_1, shared, CKA_DIGEST, nullptr, nullptr)};
  ASSERT_NE(bases[0], nullptr);
  ASSERT_NE(bases[1], nullptr);
  ASSERT_TRUE(bases[0]->ownSession);
  ASSERT_FALSE(bases[1]->ownSession);
  for (PK11Context* b : bases) ASSERT_TRUE(Feed(b, head));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      PK11SlotInfo* slot = t % 2 == 0 ? internal : shared;
      for (int i = 0; i < 15; ++i) {
        if (t < 6) {
          // A context of its own, fed in two parts, and a clone of a
          // shared one finished with the same tail.
          PK11Context* own = pk11_CreateNewContextInSlot(CKM_SHA_1, slot, CKA_DIGEST, nullptr, nullptr);
          PK11Context* clone = PK11_CloneContext(bases[t % 2]);
          if (own == nullptr || clone == nullptr) {
            ++failures;
          } else {
            if (!Feed(own, head) || !Feed(clone, tail) || !Feed(own, tail)) ++failures;
            if (Finish(own) != want || Finish(clone) != want) ++failures;
          }
          PK11_DestroyContext(clone, PR_TRUE);
          PK11_DestroyContext(own, PR_TRUE);
        } else {
          // Contexts made and dropped on the same slots.
          PK11Context* md5 = pk11_CreateNewContextInSlot(CKM_MD5, slot, CKA_DIGEST, nullptr, nullptr);
          if (md5 == nullptr) ++failures;
          PK11_DestroyContext(md5, PR_TRUE);
          unsigned char keyBytes[8] = {1, 2, 4, 7, 8, 11, 13, 14};
          SECItem key{0, keyBytes, 8};
          PK11Context* des = PK11_CreateContextByRawKey(internal, CKM_DES_ECB, 0, CKA_ENCRYPT, &key, nullptr, nullptr);
          if (des == nullptr) {
            ++failures;
          } else {
            unsigned char out[16];
            int len = 0;
            if (PK11_CipherOp(des, out, &len, 16, keyBytes, 8) != SEC_SUCCESS || len != 8) ++failures;
          }
          PK11_DestroyContext(des, PR_TRUE);
        }
      }
    });
  }
  // Logouts empty the sessions the internal slot keeps while the threads
  // take and give them back.
  threads.emplace_back([&] {
    for (int i = 0; i < 30; ++i) {
      PK11_Logout(internal);
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  for (PK11Context* b : bases) {
    EXPECT_TRUE(Feed(b, tail));
    EXPECT_EQ(Finish(b), want);
    PK11_DestroyContext(b, PR_TRUE);
  }
  PK11_FreeSlot(internal);
  PK11_FreeSlot(shared);
  SECMOD_Shutdown();
  unsetenv("KS_FAKE_MODULE_CONF");
}

}  // namespace
