// Tests of a test binary run again in a child process: with environment
// words of their own, or in a process whose libcrypto read its
// configuration before any test ran.
//
// libcrypto reads its configuration once per process, at its first use.
// SoftHSM2 runs on the libcrypto of the test's process and needs the legacy
// provider for DES (its self-check at login fails without it); the
// configuration of tests/support/softhsm.h activates that provider only
// when nothing used libcrypto before. A binary whose SoftHSM2 tests share
// the process with tests of the OpenSSL oracle runs them once more in a
// child where the oracle was used first (KS_PKCS11_LIBCRYPTO_FIRST), to show
// that each of them sets up what it needs whatever ran before it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "security/lib/crypto/openssl_oracle.h"
#include "tests/support/directory.h"

namespace ks::secmodtest {

// Runs the tests `filter` names of this binary in a child process with the
// environment words given (NAME=value, quoted); its output, its status in
// *status.
inline std::string RunChild(const std::string& env, const std::string& filter, int* status) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "readlink /proc/self/exe failed";
  self[n] = '\0';
  return ks::testing::RunCommand(env + " " + ks::testing::ShellQuote(self) +
                                     " --gtest_filter=" + ks::testing::ShellQuote(filter) + " 2>&1",
                                 status);
}

// With KS_PKCS11_LIBCRYPTO_FIRST set, the oracle is used once before the
// first test: libcrypto reads its configuration (OPENSSL_CONF) then.
class LibcryptoFirstEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("KS_PKCS11_LIBCRYPTO_FIRST") != nullptr) oracle::HmacSha1({1}, {2});
  }
};
inline ::testing::Environment* const kLibcryptoFirst =
    ::testing::AddGlobalTestEnvironment(new LibcryptoFirstEnvironment);

// Runs the tests `filter` names in a child whose libcrypto read a
// configuration without the legacy provider before any test; expects them
// all to pass, and each of `mustPass` (test names or suite prefixes such as
// "ClientTest.") to be among those that passed.
inline void ExpectPassAfterLibcryptoFirst(const std::string& filter, std::initializer_list<const char*> mustPass) {
  int status = -1;
  const std::string out = RunChild("KS_PKCS11_LIBCRYPTO_FIRST=1 OPENSSL_CONF=/dev/null", filter, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("[  FAILED  ]"), std::string::npos) << out;
  for (const char* name : mustPass) {
    EXPECT_NE(out.find(std::string("[       OK ] ") + name), std::string::npos) << name << "\n" << out;
  }
}

}  // namespace ks::secmodtest
