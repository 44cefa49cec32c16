// Threads digest and sign on slot 3 of the token's FIPS mode while another
// logs the user in and out: digests never need the login, a signature is
// made or refused by the gate, and nothing enters the fatal state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_internal.h"
#include "security/lib/util/item.h"
#include "tests/support/directory.h"
#include "tests/support/vectors.h"

namespace {

// Drives slot 3 through the FIPS table from seven threads at once: three digest, three sign, and
// one logs the user out and in. The main thread first sets up the key database, the login and an
// RSA key pair, and the workers then share that login state and the private key's handle. Workers
// record results in atomic counters, which the main thread checks after joining them. The teardown
// runs only after the join, since the workers use the test's locals by reference.
CK_UTF8CHAR_PTR Pin(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

TEST(FipsTokenThreads, DigestsAndSignaturesWhileTheUserLogsInAndOut) {
  const std::string dir = ks::testing::MakeTempDir("fips-tsan");
  const std::string path = dir + "/key3.db";
  KeyDbHandle* db = SECKEY_OpenKeyDBFilename(path.c_str(), PR_FALSE);
  ASSERT_NE(db, nullptr);
  SECItem* pw = SECKEY_HashPassword("1234", db->global_salt);
  ASSERT_EQ(SECKEY_SetKeyDBPassword(db, pw), SEC_SUCCESS);
  SECITEM_ZfreeItem(pw, PR_TRUE);
  // The password is set before the database becomes the default, so the token starts over a
  // database that already has one.
  SECKEY_SetDefaultKeyDB(db);

  CK_FUNCTION_LIST_PTR fl = nullptr;
  ASSERT_EQ(FC_GetFunctionList(&fl), CKR_OK);
  ASSERT_EQ(fl->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);

  // The signing key, a session key pair kept by a session that stays open
  // (so no worker's session is ever the slot's last).
  CK_SESSION_HANDLE keeper = 0;
  ASSERT_EQ(fl->C_OpenSession(3, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &keeper), CKR_OK);
  // Login state belongs to the token, not to one session, so this login also covers the signers'
  // sessions until the login thread's first logout.
  ASSERT_EQ(fl->C_Login(keeper, CKU_USER, Pin("1234"), 4), CKR_OK);
  CK_ULONG bits = 512;
  CK_BYTE e[] = {1, 0, 1};
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, sizeof e}};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(fl->C_GenerateKeyPair(keeper, &gen, pubT, 2, nullptr, 0, &pub, &priv), CKR_OK);

  const ks::testing::Bytes abcSha1 = ks::testing::FromHex("a9993e364706816aba3e25717850c26c9cd0d89d");
  // This makes 3 * 25 = 75 digests, 75 signing attempts and 40 logout and login rounds.
  constexpr int kDigesters = 3, kSigners = 3, kRounds = 25, kLogins = 40;
  std::atomic<int> unexpected{0}, signatures{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kDigesters; ++t) {
    threads.emplace_back([&] {
      CK_SESSION_HANDLE s = 0;
      if (fl->C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        unexpected++;
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
        CK_BYTE in[] = {'a', 'b', 'c'}, out[20];
        // Set again each round because C_Digest overwrites it with the length written.
        CK_ULONG len = sizeof out;
        if (fl->C_DigestInit(s, &sha1) != CKR_OK || fl->C_Digest(s, in, 3, out, &len) != CKR_OK ||
            ks::testing::Bytes(out, out + len) != abcSha1) {
          unexpected++;
        }
      }
      if (fl->C_CloseSession(s) != CKR_OK) unexpected++;
    });
  }
  for (int t = 0; t < kSigners; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // A session per signature: one the gate stopped half-way is closed
        // with its operation.
        CK_SESSION_HANDLE s = 0;
        if (fl->C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
          unexpected++;
          // This attempt counts as neither signed nor refused, so the total checked at the end
          // falls short as well.
          continue;
        }
        CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
        // A 512-bit modulus gives a 64-byte signature, so sig fits exactly; the signed length
        // leaves out the string's closing zero.
        CK_BYTE msg[] = "signed while logins come and go", sig[64];
        CK_ULONG len = sizeof sig;
        CK_RV rv = fl->C_SignInit(s, &m, priv);
        // The logout can fall between the two calls, so a refusal may come from either one; rv
        // keeps the first failure.
        if (rv == CKR_OK) rv = fl->C_Sign(s, msg, sizeof msg - 1, sig, &len);
        if (rv == CKR_OK && len == 64) {
          signatures++;
        } else if (rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_KEY_HANDLE_INVALID) {
          // Logged out at that moment (the key is private, so not found then either).
          refused++;
        } else {
          unexpected++;
        }
        if (fl->C_CloseSession(s) != CKR_OK) unexpected++;
      }
    });
  }
  threads.emplace_back([&] {
    CK_SESSION_HANDLE s = 0;
    if (fl->C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
      unexpected++;
      return;
    }
    for (int i = 0; i < kLogins; ++i) {
      const CK_RV logout = fl->C_Logout(s);
      if (logout != CKR_OK && logout != CKR_USER_NOT_LOGGED_IN) unexpected++;
      std::this_thread::yield();
      // Rounds 4, 9, ... 39 use the wrong PIN, 8 of the 40. The logout of the round after such a
      // login finds nobody logged in, which is why that result is accepted above. Both PINs have
      // four characters, so the length is fixed.
      const CK_RV login = fl->C_Login(s, CKU_USER, Pin(i % 5 == 4 ? "4321" : "1234"), 4);
      if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN && login != CKR_PIN_INCORRECT) unexpected++;
      CK_SESSION_INFO info{};
      if (fl->C_GetSessionInfo(s, &info) != CKR_OK) unexpected++;
    }
    if (fl->C_CloseSession(s) != CKR_OK) unexpected++;
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  // How the 75 attempts split depends on scheduling, so only their sum is checked.
  EXPECT_EQ(signatures.load() + refused.load(), kSigners * kRounds);
  CK_ULONG n = 0;
  EXPECT_EQ(fl->C_GetMechanismList(3, nullptr, &n), CKR_OK) << "no fatal state";

  // The default is cleared before the database is closed, so it never names a closed handle.
  SECKEY_SetDefaultKeyDB(nullptr);
  ks::pkcs11::ResetSlotsForTesting();
  SECKEY_CloseKeyDB(db);
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir));
}

}  // namespace
