// Java's PKCS #11 provider (SunPKCS11, Java 17) over the built-in token's
// module with a certificate database (libks_token_cert_module.so), as a
// Java program stores and uses a key: tests/pkcs11/java/TokenKeyStore.java,
// one JVM per step. Skipped without the Java 17 JDK.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/pkcs11/module_process.h"
#include "tests/support/directory.h"
#include "tests/support/java_peer.h"

namespace {

using ks::testing::RunCommand;
using ks::testing::ShellQuote;

class TokenJavaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    java_ = ks::testing::Java17Home();
    if (java_.empty()) GTEST_SKIP() << "no Java 17 JDK (package openjdk-17-jdk-headless)";
    java_ += "/bin/java";
    dir_ = ks::testing::MakeTempDir("token-java");
    dbdir_ = dir_ + "/db";
    ASSERT_EQ(mkdir(dbdir_.c_str(), 0700), 0);
    // A key database with the user's PIN 1234 (the certificate database is
    // made beside it by the module).
    ASSERT_TRUE(ks::tokentest::MakeKeyDbWithPin(dbdir_ + "/test-key3.db", "1234"));
    config_ = dir_ + "/sunpkcs11.cfg";
    std::ofstream(config_) << "name = KsToken\nlibrary = " << KS_TOKEN_CERT_MODULE << "\nslot = 2\n";
  }
  void TearDown() override {
    if (!dir_.empty()) RunCommand("rm -rf " + ShellQuote(dir_));
  }

  // One JVM running TokenKeyStore with the arguments (after the mode, the
  // configuration and the PIN); its output and status. The module is built
  // with the sanitizers in the test build: their runtime is preloaded, and
  // leaves the JVM its own signal handlers.
  std::string RunJava(const std::string& mode, const std::string& args, int* status) {
    const std::string env = ks::tokentest::ModuleEnv(
        dbdir_, "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1");
    return RunCommand("cd " + ShellQuote(dir_) + " && env " + env + " " + ShellQuote(java_) +
                          " -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -XX:-UsePerfData " +
                          ShellQuote(std::string(KS_SOURCE_DIR) + "/tests/pkcs11/java/TokenKeyStore.java") + " " +
                          mode + " " + ShellQuote(config_) + " 1234 " + args + " 2>&1",
                      status);
  }

  std::string java_, dir_, dbdir_, config_;
};

// Java's own KeyPairGenerator makes a session pair on the token, its
// SHA1withRSA signs a self-signed certificate with the session key, and
// KeyStore.setKeyEntry copies the key to the token and stores the
// certificate; a new JVM finds the entry and signs with the stored key.
// Before, the signature was refused ("RSA key must be at most 256 bits":
// the token gave RSA sizes in bytes) and the copy CKR_ATTRIBUTE_VALUE_INVALID
// (the session key read public, and so did its token copy).
TEST_F(TokenJavaTest, KeyPairMadeByJavaIsStoredAndSignsInTheNextJvm) {
  for (int bits : {1024, 2048}) {
    SCOPED_TRACE(bits);
    const std::string alias = "java-key-" + std::to_string(bits);
    int status = -1;
    std::string out = RunJava("store", ShellQuote(alias) + " " + std::to_string(bits), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("stored " + alias + " " + std::to_string(bits)), std::string::npos) << out;
    out = RunJava("sign", ShellQuote(alias), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("signed " + alias + " verified"), std::string::npos) << out;
  }
}

}  // namespace
