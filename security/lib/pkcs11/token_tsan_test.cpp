// Many threads open and close sessions and log in and out on both slots of
// the built-in token at once; every answer is one the token may give, and
// the counts come back to zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "security/lib/crypto/rsa.h"
#include "security/lib/hash/random.h"
#include "security/lib/key/key_database.h"
#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_internal.h"
#include "security/lib/util/item.h"
#include "tests/support/directory.h"

namespace {

// A key database with the password "1234" as the process default, and the
// token started and its slots set up from it; all removed at the end.
class TokenThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ks::testing::MakeTempDir("token-tsan");
    db_ = SECKEY_OpenKeyDBFilename((dir_ + "/key3.db").c_str(), PR_FALSE);
    ASSERT_NE(db_, nullptr);
    SECItem* pw = SECKEY_HashPassword("1234", db_->global_salt);
    ASSERT_EQ(SECKEY_SetKeyDBPassword(db_, pw), SEC_SUCCESS);
    SECITEM_ZfreeItem(pw, PR_TRUE);
    SECKEY_SetDefaultKeyDB(db_);
    ASSERT_EQ(KSC_GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
  }
  void TearDown() override {
    SECKEY_SetDefaultKeyDB(nullptr);
    ks::pkcs11::ResetSlotsForTesting();
    SECKEY_CloseKeyDB(db_);
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir_));
  }

  std::string dir_;
  KeyDbHandle* db_ = nullptr;
  CK_FUNCTION_LIST_PTR fl_ = nullptr;
};

TEST_F(TokenThreads, SessionsAndLoginsOnBothSlots) {
  CK_FUNCTION_LIST_PTR fl = fl_;

  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const CK_SLOT_ID slot = (t + i) % 2 == 0 ? 1 : 2;
        CK_SESSION_HANDLE h = 0;
        if (fl->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) {
          unexpected++;
          continue;
        }
        const bool priv = slot == 2;
        if (((h & 0x80000000UL) != 0) != priv) unexpected++;
        const char* pin = i % 3 == 0 ? "4321" : "1234";
        const CK_RV login = fl->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), 4);
        // Another thread's C_CloseAllSessions may close the session at any
        // point: that is an invalid handle from then on, never a crash.
        const bool loginOk = login == CKR_SESSION_HANDLE_INVALID ||
                             (!priv ? login == CKR_USER_TYPE_INVALID
                                    : (login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN ||
                                       login == CKR_PIN_INCORRECT));
        if (!loginOk) unexpected++;
        CK_SESSION_INFO info{};
        const CK_RV got = fl->C_GetSessionInfo(h, &info);
        if (got != CKR_SESSION_HANDLE_INVALID && (got != CKR_OK || info.slotID != slot)) unexpected++;
        CK_TOKEN_INFO ti{};
        if (fl->C_GetTokenInfo(slot, &ti) != CKR_OK) unexpected++;
        const CK_RV logout = fl->C_Logout(h);
        if (logout != CKR_OK && logout != CKR_USER_NOT_LOGGED_IN && logout != CKR_SESSION_HANDLE_INVALID) {
          unexpected++;
        }
        if (i % 10 == 9) {
          if (fl->C_CloseAllSessions(slot) != CKR_OK) unexpected++;
        }
        const CK_RV close = fl->C_CloseSession(h);
        if (close != CKR_OK && close != CKR_SESSION_HANDLE_INVALID) unexpected++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  for (CK_SLOT_ID slot : {1ul, 2ul}) {
    CK_TOKEN_INFO ti{};
    ASSERT_EQ(fl->C_GetTokenInfo(slot, &ti), CKR_OK);
    EXPECT_EQ(ti.ulSessionCount, 0u);
    EXPECT_EQ(ti.ulRwSessionCount, 0u);
  }

}

// Threads create, read, change, find and destroy session objects on both
// slots while others close their sessions; on slot 2 (logged in) the first
// searches of several threads race for the import of the key database.
TEST_F(TokenThreads, ObjectsAndTheFirstImport) {
  CK_FUNCTION_LIST_PTR fl = fl_;

  constexpr int kThreads = 8, kRounds = 30;
  std::atomic<int> unexpected{0};
  CK_SESSION_HANDLE login = 0;
  ASSERT_EQ(fl->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &login), CKR_OK);
  ASSERT_EQ(fl->C_Login(login, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4), CKR_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CK_SESSION_HANDLE s = 0;
      if (fl->C_OpenSession(t % 2 == 0 ? 1 : 2, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        unexpected++;
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        char app[] = "threads";
        CK_ATTRIBUTE tmpl[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_APPLICATION, app, 7}};
        CK_OBJECT_HANDLE h = 0;
        if (fl->C_CreateObject(s, tmpl, 2, &h) != CKR_OK) unexpected++;
        char label[] = "changed";
        CK_ATTRIBUTE set{CKA_LABEL, label, 7};
        if (fl->C_SetAttributeValue(s, h, &set, 1) != CKR_OK) unexpected++;
        CK_ATTRIBUTE get{CKA_LABEL, nullptr, 0};
        if (fl->C_GetAttributeValue(s, h, &get, 1) != CKR_OK || get.ulValueLen != 7) unexpected++;
        if (fl->C_FindObjectsInit(s, tmpl, 2) != CKR_OK) unexpected++;
        CK_OBJECT_HANDLE found[16];
        CK_ULONG n = 0;
        if (fl->C_FindObjects(s, found, 16, &n) != CKR_OK) unexpected++;
        // Another thread's objects may be gone by now: an invalid handle.
        for (CK_ULONG k = 0; k < n; ++k) {
          CK_ATTRIBUTE a{CKA_APPLICATION, nullptr, 0};
          const CK_RV rv = fl->C_GetAttributeValue(s, found[k], &a, 1);
          if (rv != CKR_OK && rv != CKR_OBJECT_HANDLE_INVALID) unexpected++;
        }
        fl->C_FindObjectsFinal(s);
        if (i % 2 == 0 && fl->C_DestroyObject(s, h) != CKR_OK) unexpected++;
      }
      if (fl->C_CloseSession(s) != CKR_OK) unexpected++;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Every session object ended with its session.
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(fl->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  ASSERT_EQ(fl->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 9;
  ASSERT_EQ(fl->C_FindObjects(s, found, 4, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(fl->C_CloseSession(login), CKR_OK);

}

// Threads make token key pairs (each destroying every second private key
// again) and change their labels while others run the first searches of a
// slot, which import the key database: in the end every record of the file
// stands as exactly one private and one public key object, both with the
// new label, and no object stands for a record that is gone.
TEST_F(TokenThreads, TokenKeysAndTheFirstImport) {
  CK_FUNCTION_LIST_PTR fl = fl_;
  CK_SESSION_HANDLE login = 0;
  ASSERT_EQ(fl->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &login), CKR_OK);
  ASSERT_EQ(fl->C_Login(login, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4), CKR_OK);

  constexpr int kMakers = 3, kSearchers = 3, kPairs = 2;
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kMakers; ++t) {
    threads.emplace_back([&, t] {
      CK_SESSION_HANDLE s = 0;
      if (fl->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        unexpected++;
        return;
      }
      for (int i = 0; i < kPairs; ++i) {
        CK_ULONG bits = 512;
        unsigned char e[] = {1, 0, 1};
        CK_BBOOL yes = CK_TRUE;
        const std::string label = "pair-" + std::to_string(t) + "-" + std::to_string(i);
        CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                               {CKA_PUBLIC_EXPONENT, e, sizeof e},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &yes, 1},
                                {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        if (fl->C_GenerateKeyPair(s, &m, pubT, 4, privT, 3, &pub, &priv) != CKR_OK) {
          unexpected++;
          continue;
        }
        char renamed[] = "renamed";
        CK_ATTRIBUTE set{CKA_LABEL, renamed, 7};
        if (fl->C_SetAttributeValue(s, priv, &set, 1) != CKR_OK) unexpected++;
        // The public key goes with its private key's record.
        if (i % 2 == 1 &&
            (fl->C_DestroyObject(s, priv) != CKR_OK || fl->C_DestroyObject(s, pub) != CKR_OBJECT_HANDLE_INVALID)) {
          unexpected++;
        }
      }
      if (fl->C_CloseSession(s) != CKR_OK) unexpected++;
    });
  }
  for (int t = 0; t < kSearchers; ++t) {
    threads.emplace_back([&] {
      CK_SESSION_HANDLE s = 0;
      if (fl->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        unexpected++;
        return;
      }
      for (int i = 0; i < 20; ++i) {
        CK_OBJECT_HANDLE found[32];
        CK_ULONG n = 0;
        if (fl->C_FindObjectsInit(s, nullptr, 0) != CKR_OK || fl->C_FindObjects(s, found, 32, &n) != CKR_OK ||
            fl->C_FindObjectsFinal(s) != CKR_OK) {
          unexpected++;
        }
      }
      if (fl->C_CloseSession(s) != CKR_OK) unexpected++;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);

  int records = 0;
  ASSERT_EQ(SECKEY_TraverseKeys(
                db_, [](DBT*, DBT*, void* arg) { return ++*static_cast<int*>(arg), SEC_SUCCESS; }, &records),
            SEC_SUCCESS);
  EXPECT_EQ(records, kMakers * (kPairs - kPairs / 2));
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    ASSERT_EQ(fl->C_FindObjectsInit(login, &t, 1), CKR_OK);
    CK_OBJECT_HANDLE found[32];
    CK_ULONG n = 0;
    ASSERT_EQ(fl->C_FindObjects(login, found, 32, &n), CKR_OK);
    ASSERT_EQ(fl->C_FindObjectsFinal(login), CKR_OK);
    EXPECT_EQ(static_cast<int>(n), records) << "class " << cls;
    // A private key's new label is its public key's too.
    for (CK_ULONG k = 0; k < n; ++k) {
      char label[16] = {};
      CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
      EXPECT_EQ(fl->C_GetAttributeValue(login, found[k], &a, 1), CKR_OK);
      EXPECT_EQ(std::string(label, a.ulValueLen), "renamed");
    }
  }
  ASSERT_EQ(fl->C_CloseSession(login), CKR_OK);

}

}  // namespace

// Threads sign with a token private key (decrypted once and kept with its
// object) while another logs the user out and in again and changes the PIN
// to itself: each signature is the right one or, logged out, refused (the
// key hidden); the kept key is dropped and read again meanwhile.
TEST_F(TokenThreads, StoredKeySignsWhileThePinComesAndGoes) {
  CK_FUNCTION_LIST_PTR fl = fl_;
  auto pin = [](const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); };
  CK_SESSION_HANDLE login = 0;
  ASSERT_EQ(fl->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &login), CKR_OK);
  ASSERT_EQ(fl->C_Login(login, CKU_USER, pin("1234"), 4), CKR_OK);
  CK_ULONG bits = 512;
  unsigned char e[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, sizeof e}};
  CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(fl->C_GenerateKeyPair(login, &gen, pubT, 2, privT, 2, &pub, &priv), CKR_OK);
  unsigned char data[20] = {7, 7, 7};
  auto sign = [&](CK_SESSION_HANDLE s, std::vector<unsigned char>* sig) {
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    sig->assign(64, 0);
    CK_ULONG len = sig->size();
    CK_RV rv = fl->C_SignInit(s, &m, priv);
    if (rv == CKR_OK) rv = fl->C_Sign(s, data, sizeof data, sig->data(), &len);
    return rv;
  };
  std::vector<unsigned char> want;
  ASSERT_EQ(sign(login, &want), CKR_OK);

  std::atomic<int> unexpected{0}, signed_{0};
  std::atomic<bool> churned{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      CK_SESSION_HANDLE s = 0;
      if (fl->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        unexpected++;
        return;
      }
      std::vector<unsigned char> sig;
      // Forty tries, and on until one made once the user is back for
      // good: on a loaded machine every try during the logins may find the
      // user logged out.
      for (int i = 0;; ++i) {
        const bool last = i >= 39 && churned.load();
        const CK_RV rv = sign(s, &sig);
        if (rv == CKR_OK && sig == want) {
          signed_++;
        } else if (rv != CKR_KEY_HANDLE_INVALID && rv != CKR_USER_NOT_LOGGED_IN) {
          unexpected++;
        }
        if (last) break;
      }
      if (fl->C_CloseSession(s) != CKR_OK) unexpected++;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      if (fl->C_Logout(login) != CKR_OK) unexpected++;
      std::this_thread::yield();
      if (fl->C_Login(login, CKU_USER, pin("1234"), 4) != CKR_OK) unexpected++;
      if (i % 4 == 0 && fl->C_SetPIN(login, pin("1234"), 4, pin("1234"), 4) != CKR_OK) unexpected++;
      std::this_thread::yield();
    }
    churned = true;
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(signed_.load(), 0);
  EXPECT_EQ(fl->C_CloseSession(login), CKR_OK);
}

// Another handle on the key database (as another process holds one) stores
// and deletes keys while threads search and sign with a key that stays:
// every call answers as the token may, the kept key signs throughout (its
// handle stays), and at the end the slot lists exactly the keys of the file.
TEST_F(TokenThreads, SearchesFollowAnotherHandlesWrites) {
  CK_FUNCTION_LIST_PTR fl = fl_;
  CK_SESSION_HANDLE login = 0;
  ASSERT_EQ(fl->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &login), CKR_OK);
  ASSERT_EQ(fl->C_Login(login, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4), CKR_OK);
  CK_ULONG bits = 512;
  unsigned char e[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, sizeof e},
                         {CKA_TOKEN, &yes, 1}};
  CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(fl->C_GenerateKeyPair(login, &gen, pubT, 3, privT, 2, &pub, &priv), CKR_OK);

  KeyDbHandle* other = SECKEY_OpenKeyDBFilename((dir_ + "/key3.db").c_str(), PR_FALSE);
  ASSERT_NE(other, nullptr);
  SECItem* pw = SECKEY_HashPassword("1234", other->global_salt);
  ASSERT_NE(pw, nullptr);
  constexpr int kKeys = 6;
  std::atomic<int> unexpected{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    RNGContext* rng = RNG_CreateContext();
    SECItem exponent{0, e, sizeof e};
    std::vector<std::vector<unsigned char>> stored;
    for (int i = 0; i < kKeys && rng != nullptr; ++i) {
      SECKEYLowPrivateKey* key = RSA_NewKey(rng, 512, &exponent);
      if (key == nullptr) {
        unexpected++;
        continue;
      }
      std::vector<unsigned char> index(key->u.rsa.modulus.data, key->u.rsa.modulus.data + key->u.rsa.modulus.len);
      SECItem indexItem{0, index.data(), static_cast<unsigned>(index.size())};
      std::string nickname = "other-" + std::to_string(i);
      if (SECKEY_StoreKeyByPublicKey(other, key, &indexItem, nickname.data(),
                                     [](void* arg, KeyDbHandle*) { return SECITEM_DupItem(static_cast<SECItem*>(arg)); },
                                     pw) != SEC_SUCCESS) {
        unexpected++;
      }
      SECKEY_LowDestroyPrivateKey(key);
      stored.push_back(index);
      // Every other one is deleted again.
      if (i % 2 == 1) {
        SECItem gone{0, stored[i - 1].data(), static_cast<unsigned>(stored[i - 1].size())};
        if (SECKEY_DeleteKey(other, &gone) != SEC_SUCCESS) unexpected++;
      }
      std::this_thread::yield();
    }
    if (rng != nullptr) RNG_DestroyContext(rng, PR_TRUE);
    done = true;
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      CK_SESSION_HANDLE s = 0;
      if (fl->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
        unexpected++;
        return;
      }
      for (int i = 0; i < 20 || !done.load(); ++i) {
        CK_OBJECT_HANDLE found[32];
        CK_ULONG n = 0;
        if (fl->C_FindObjectsInit(s, nullptr, 0) != CKR_OK || fl->C_FindObjects(s, found, 32, &n) != CKR_OK ||
            fl->C_FindObjectsFinal(s) != CKR_OK) {
          unexpected++;
        }
        // Any object found may be gone by now; one that answers is whole.
        for (CK_ULONG k = 0; k < n; ++k) {
          char label[32] = {};
          CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
          const CK_RV rv = fl->C_GetAttributeValue(s, found[k], &a, 1);
          if (rv != CKR_OK && rv != CKR_OBJECT_HANDLE_INVALID) unexpected++;
        }
      }
      if (fl->C_CloseSession(s) != CKR_OK) unexpected++;
    });
  }
  threads.emplace_back([&] {
    CK_SESSION_HANDLE s = 0;
    if (fl->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
      unexpected++;
      return;
    }
    for (int i = 0; i < 20 || !done.load(); ++i) {
      CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
      unsigned char data[20] = {1, 2, 3}, sig[64];
      CK_ULONG len = sizeof sig;
      if (fl->C_SignInit(s, &m, priv) != CKR_OK || fl->C_Sign(s, data, sizeof data, sig, &len) != CKR_OK) {
        unexpected++;
      }
    }
    if (fl->C_CloseSession(s) != CKR_OK) unexpected++;
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);

  // The slot lists the file's keys: the kept one and every other one the
  // other handle stored and did not delete, each with its public key.
  std::vector<std::string> recorded;
  ASSERT_EQ(SECKEY_TraverseKeys(
                other,
                [](DBT*, DBT* data, void* arg) {
                  if (KeyDbRecord* r = seckey_DecodeKeyDbRecord(data, SECKEY_DB_VERSION)) {
                    static_cast<std::vector<std::string>*>(arg)->push_back(r->nickname);
                    seckey_DestroyKeyDbRecord(r);
                  }
                  return SEC_SUCCESS;
                },
                &recorded),
            SEC_SUCCESS);
  EXPECT_EQ(recorded.size(), 1u + kKeys / 2);
  std::sort(recorded.begin(), recorded.end());
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE found[32];
    CK_ULONG n = 0;
    ASSERT_EQ(fl->C_FindObjectsInit(login, &t, 1), CKR_OK);
    ASSERT_EQ(fl->C_FindObjects(login, found, 32, &n), CKR_OK);
    ASSERT_EQ(fl->C_FindObjectsFinal(login), CKR_OK);
    std::vector<std::string> listed;
    for (CK_ULONG k = 0; k < n; ++k) {
      char label[32] = {};
      CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
      EXPECT_EQ(fl->C_GetAttributeValue(login, found[k], &a, 1), CKR_OK);
      listed.emplace_back(label, a.ulValueLen);
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, recorded) << "class " << cls;
  }
  SECITEM_ZfreeItem(pw, PR_TRUE);
  SECKEY_CloseKeyDB(other);
  EXPECT_EQ(fl->C_CloseSession(login), CKR_OK);
}
