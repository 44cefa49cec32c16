// What the tests of the token's FIPS mode share: a fixture that drives the
// FIPS table over a real key database in a temporary directory, and a way to
// make the self test fail for a while.
#ifndef SECURITY_LIB_PKCS11_FIPS_TOKEN_TEST_UTIL_H
#define SECURITY_LIB_PKCS11_FIPS_TOKEN_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "security/lib/crypto/fips.h"
#include "security/lib/crypto/internal.h"
#include "security/lib/key/key_database.h"
#include "security/lib/key/key_database_test_util.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_internal.h"
#include "tests/support/directory.h"

namespace ks::fipstest {

inline CK_UTF8CHAR_PTR Pin(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

// The key database behind slot 3: none at all, one without a password, one
// whose password is the empty one, one with the password "1234".
enum class Db { kNone, kNoPassword, kEmptyPassword, kPassword };

// While it lives, one byte of a known answer of the self test (SHA-1's by
// default) is changed, so every power-up self test fails with
// CKR_DEVICE_ERROR.
class FailingSelfTest {
 public:
  using Field = std::vector<unsigned char> ks::crypto::fips::KnownAnswers::*;
  explicit FailingSelfTest(Field field = &ks::crypto::fips::KnownAnswers::sha1) : field_(field) { Flip(); }
  ~FailingSelfTest() { Flip(); }
  FailingSelfTest(const FailingSelfTest&) = delete;
  FailingSelfTest& operator=(const FailingSelfTest&) = delete;

 private:
  void Flip() {
    auto& v = ks::crypto::fips::Answers().*field_;
    v[v.size() / 2] ^= 0x10;
  }
  Field field_;
};

class FipsTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(FC_GetFunctionList(&fc_), CKR_OK);
    ASSERT_EQ(KSC_GetFunctionList(&ksc_), CKR_OK);
    dir_ = ks::testing::MakeTempDir("fips-token");
    path_ = dir_ + "/key3.db";
    UseDb(Db::kPassword);
  }
  void TearDown() override {
    ks::pkcs11::ResetSlotsForTesting();
    SECKEY_SetDefaultKeyDB(nullptr);
    db_.reset();
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir_));
  }

  // Makes a fresh key database of the given state the default and starts
  // the FIPS table over it, as a new process would.
  void UseDb(Db state) {
    ks::pkcs11::ResetSlotsForTesting();
    SECKEY_SetDefaultKeyDB(nullptr);
    db_.reset();
    if (state != Db::kNone) {
      std::remove(path_.c_str());
      db_.reset(SECKEY_OpenKeyDBFilename(path_.c_str(), PR_FALSE));
      ASSERT_NE(db_, nullptr);
      if (state != Db::kNoPassword) {
        ks::keydbtest::Item pw = HashFor(state == Db::kEmptyPassword ? "" : "1234");
        ASSERT_EQ(SECKEY_SetKeyDBPassword(db_.get(), pw.get()), SEC_SUCCESS);
      }
      SECKEY_SetDefaultKeyDB(db_.get());
    }
    // The first start of the process sets slot 3 up from this database; a
    // later one finds it set up, and the reset decides its login again.
    ASSERT_EQ(fc_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
  }

  ks::keydbtest::Item HashFor(const char* pin) {
    return ks::keydbtest::Item(SECKEY_HashPassword(pin, db_->global_salt));
  }
  // Whether the database's password is now `pin`.
  bool PasswordIs(const char* pin) {
    ks::keydbtest::Item pw = HashFor(pin);
    return SECKEY_CheckKeyDBPassword(db_.get(), pw.get()) == SEC_SUCCESS;
  }

  CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(fc_->C_OpenSession(3, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE who, const char* pin) {
    return fc_->C_Login(h, who, Pin(pin), std::strlen(pin));
  }
  CK_STATE State(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(fc_->C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  }
  // Whether the login gate lets an object search through on the session.
  CK_RV Search(CK_SESSION_HANDLE h) {
    const CK_RV rv = fc_->C_FindObjectsInit(h, nullptr, 0);
    if (rv == CKR_OK) {
      EXPECT_EQ(fc_->C_FindObjectsFinal(h), CKR_OK);
    }
    return rv;
  }
  // Enters the fatal state through a failing self test at C_Initialize.
  void EnterFatalState() {
    FailingSelfTest failing;
    ASSERT_EQ(fc_->C_Initialize(nullptr), CKR_DEVICE_ERROR);
  }

  CK_FUNCTION_LIST_PTR fc_ = nullptr;   // the FIPS table
  CK_FUNCTION_LIST_PTR ksc_ = nullptr;  // the token's own table, for comparison
  std::string dir_, path_;
  ks::keydbtest::Handle db_;
};

}  // namespace ks::fipstest

#endif  // SECURITY_LIB_PKCS11_FIPS_TOKEN_TEST_UTIL_H
