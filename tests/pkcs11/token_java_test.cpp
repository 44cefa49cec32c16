// Java's PKCS #11 provider (SunPKCS11, Java 17) over the built-in token's
// module with a certificate database (libks_token_cert_module.so), as a
// Java program stores and uses a key: tests/pkcs11/java/TokenKeyStore.java,
// one JVM per step. Skipped without the Java 17 JDK.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

  // The command of one JVM running TokenKeyStore with the arguments (after
  // the mode, the configuration and the PIN), run in the test's directory.
  // The module is built with the sanitizers in the test build: their
  // runtime is preloaded, and leaves the JVM its own signal handlers.
  std::string JavaCommand(const std::string& mode, const std::string& args) const {
    return "env " + Env() + " " + ShellQuote(java_) + " -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -XX:-UsePerfData " +
           ShellQuote(std::string(KS_SOURCE_DIR) + "/tests/pkcs11/java/TokenKeyStore.java") + " " + mode + " " +
           ShellQuote(config_) + " 1234 " + args;
  }
  // The command of one keytool process on the token's KeyStore (PIN 1234)
  // with the arguments.
  std::string KeytoolCommand(const std::string& args) const {
    const std::string keytool = java_.substr(0, java_.size() - std::string("java").size()) + "keytool";
    return "env " + Env() + " " + ShellQuote(keytool) +
           " -J-XX:TieredStopAtLevel=1 -J-XX:+UseSerialGC -J-XX:-UsePerfData -keystore NONE"
           " -storetype PKCS11 -addprovider SunPKCS11 -providerArg " + ShellQuote(config_) + " -storepass 1234 " + args;
  }
  std::string Env() const {
    return ks::tokentest::ModuleEnv(
        dbdir_, "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1");
  }
  // Either, run once; its output and status.
  std::string RunJava(const std::string& mode, const std::string& args, int* status) {
    return RunCommand("cd " + ShellQuote(dir_) + " && " + JavaCommand(mode, args) + " 2>&1", status);
  }
  std::string RunKeytool(const std::string& args, int* status) {
    return RunCommand("cd " + ShellQuote(dir_) + " && " + KeytoolCommand(args) + " 2>&1", status);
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

// keytool, one process per step, renaming and replacing entries: each flow
// ends as it does on SoftHSM2 given the same commands (every step answers
// 0, and the alias signs in a new JVM with the key of the certificate it
// shows; SoftHSM2's outcome is written here, not run, which would double
// the JVMs), and loses nothing the user did not delete. The flows share
// one token; each uses aliases and subjects of its own.
//
// keytool -changealias destroys the entry's certificate, stores it again
// with the new alias as its CKA_LABEL and CKA_ID, and then gives the key
// that CKA_ID: the token binds the certificate to its key whatever
// identifier it is given (it refused it, CKR_ATTRIBUTE_VALUE_INVALID, and
// the certificate was gone from the database, the key pair alone left).
// keytool -delete destroys an entry's private key first and then looks for
// its certificate by the key's identifier, which the token shows beside the
// key only: the certificate stays in the database, and its name gives way
// to a new certificate (it kept it, which no client saw any more, and a
// certificate of another subject under that alias was refused: a rename
// onto it ended with the renamed entry's certificate deleted and its key
// hidden, neither alias listed; genkeypair under it left a key no alias
// showed; an import over a live alias lost both entries).
TEST_F(TokenJavaTest, EntriesRenamedAndReplacedLoseNothing) {
  int status = -1;
  std::string out = RunCommand("cd " + ShellQuote(dir_) + R"( && for e in P12-Entry:p12e Imported:pa; do
  openssl req -x509 -newkey rsa:1024 -nodes -keyout e.key -subj /CN=${e%:*} -days 30 -out e.pem 2>&1 &&
  openssl pkcs12 -export -inkey e.key -in e.pem -name ${e#*:} -passout pass:p12pass -out ${e#*:}.p12 2>&1 || exit 1
done)",
                               &status);
  ASSERT_EQ(status, 0) << out;
  const std::string pair = "-genkeypair -keyalg RSA -keysize 1024 -alias ";
  auto import = [](const std::string& p12) {
    return "-importkeystore -noprompt -srckeystore " + p12 +
           " -srcstoretype PKCS12 -srcstorepass p12pass -destkeystore NONE -deststoretype PKCS11 -deststorepass 1234";
  };
  const struct {
    const char* what;
    std::vector<std::string> steps;  // keytool's arguments, one process each
    const char* alias;               // the entry that signs at the end
    const char* subject;             // its certificate's
  } flows[] = {
      {"an entry imported from PKCS #12, renamed", {import("p12e.p12"), "-changealias -alias p12e -destalias p12renamed"},
       "p12renamed", "CN=P12-Entry"},
      {"an entry renamed onto the alias of a deleted one",
       {pair + "y -dname CN=y", pair + "z -dname CN=z", "-delete -alias z", "-changealias -alias y -destalias z"},
       "z", "CN=y"},
      {"an alias made again, of another subject, after its entry was deleted",
       {pair + "x -dname CN=x-one", "-delete -alias x", pair + "x -dname CN=x-two"}, "x", "CN=x-two"},
      {"a PKCS #12 entry imported over a live alias", {pair + "pa -dname CN=Live", import("pa.p12")}, "pa",
       "CN=Imported"},
  };
  std::string signers;
  for (const auto& f : flows) {
    for (const std::string& step : f.steps) {
      out = RunKeytool(step, &status);
      EXPECT_EQ(status, 0) << f.what << ": keytool " << step << "\n" << out;
    }
    signers += std::string(" ") + f.alias;
  }
  out = RunJava("sign", signers, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("aliases p12renamed,pa,x,z\n"), std::string::npos) << out;
  for (const auto& f : flows) {
    EXPECT_NE(out.find(std::string("signed ") + f.alias + " verified " + f.subject + "\n"), std::string::npos)
        << f.what << "\n" << out;
  }
}

// What a Java KeyStore on the token meets by design, each refused with the
// token's reason and nothing stored: key pairs of sizes the token does not
// compute with (keytool makes a 3072-bit RSA pair, and by default a
// 2048-bit DSA pair, in software and stores it: the RSA pair was stored with
// CKR_OK, and then every signature with it failed), and a secret key (the
// key database keeps private keys only).
TEST_F(TokenJavaTest, KeysTheTokenCannotKeepAreRefused) {
  const struct {
    const char* what;
    const char* args;
    const char* reason;
  } refused[] = {
      // keytool's -debug prints the cause under its own message ("Cannot
      // convert to PKCS11 keys" for the secret key).
      {"a 3072-bit RSA pair", "-debug -genkeypair -alias big -keyalg RSA -keysize 3072 -dname CN=Big",
       "CKR_KEY_SIZE_RANGE"},
      // keytool's default DSA size: a 2048-bit prime with a 256-bit subprime
      // (it was CKR_TEMPLATE_INCOMPLETE, the public value the token asked
      // for, at every size).
      {"a 2048-bit DSA pair", "-debug -genkeypair -alias bigdsa -keyalg DSA -dname CN=BigDsa", "CKR_KEY_SIZE_RANGE"},
      {"a secret key", "-debug -genseckey -alias secret -keyalg AES -keysize 128", "CKR_ATTRIBUTE_VALUE_INVALID"},
  };
  for (const auto& r : refused) {
    int status = -1;
    const std::string out = RunKeytool(r.args, &status);
    EXPECT_NE(status, 0) << r.what << "\n" << out;
    EXPECT_NE(out.find(r.reason), std::string::npos) << r.what << "\n" << out;
  }
  int status = -1;
  const std::string out = RunKeytool("-list", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("contains 0 entries"), std::string::npos) << out;
  EXPECT_EQ(ks::keydbtest::Dump(dbdir_ + "/test-key3.db").size(), 3u) << "Version, global-salt, password-check";
}

// keytool makes a DSA pair in software and stores the private key as p, q,
// g and x, without the public value this token files the key under (no
// standard client sends the token's own attribute for it): the token
// derives it, and the entry signs through the token in the next JVM. It was
// refused with CKR_TEMPLATE_INCOMPLETE at every size.
TEST_F(TokenJavaTest, DsaEntryMadeByKeytoolIsStoredAndSigns) {
  int status = -1;
  std::string out = RunKeytool("-genkeypair -alias dsa -keyalg DSA -keysize 1024 -dname CN=Dsa-Entry", &status);
  ASSERT_EQ(status, 0) << out;
  out = RunJava("sign", "dsa", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("signed dsa verified"), std::string::npos) << out;
}

// A JVM that keeps its KeyStore open, as a server does, sees what other
// processes (keytool, one process per call) store and delete when it loads
// its KeyStore again (the provider searches the token anew in its kept
// sessions). Before, the token showed the files as they were at its first
// search after login: the entry stored later never appeared, and the one
// deleted stayed.
TEST_F(TokenJavaTest, KeptKeyStoreSeesOtherProcessesChanges) {
  int status = -1;
  std::string out = RunCommand("cd " + ShellQuote(dir_) +
                                   " && openssl req -x509 -newkey rsa:1024 -nodes -keyout w.key -subj /CN=Watched"
                                   " -days 30 -out w.pem 2>&1 && openssl pkcs12 -export -inkey w.key -in w.pem"
                                   " -name watched -passout pass:p12pass -out w.p12 2>&1",
                               &status);
  ASSERT_EQ(status, 0) << out;
  // The kept JVM reads its commands from a FIFO; each "list" is answered by
  // one line "aliases ..." before the next step runs.
  const std::string script = R"sh(
set -u
cd "$1"
mkfifo commands
)sh" + JavaCommand("watch", "-") + R"sh( < commands > watch.out 2>&1 &
jvm=$!
exec 3> commands
ask() {
  echo list >&3
  for _ in $(seq 1200); do
    [ "$(grep -c '^aliases' watch.out)" -ge "$1" ] && return 0
    kill -0 "$jvm" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
ask 1 || echo "no first listing"
)sh" + KeytoolCommand("-importkeystore -srckeystore w.p12 -srcstoretype PKCS12 -srcstorepass p12pass"
                    " -destkeystore NONE -deststoretype PKCS11 -deststorepass 1234") + R"sh( > import.out 2>&1 ||
  { echo "import failed"; cat import.out; }
ask 2 || echo "no second listing"
)sh" + KeytoolCommand("-delete -alias watched") + R"sh( > delete.out 2>&1 || { echo "delete failed"; cat delete.out; }
ask 3 || echo "no third listing"
exec 3>&-
wait "$jvm" || echo "the kept JVM failed"
cat watch.out
)sh";
  out = RunCommand("bash -c " + ShellQuote(script) + " watch " + ShellQuote(dir_) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<std::string> listings;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("aliases", 0) == 0) listings.push_back(line);
  }
  EXPECT_EQ(listings, (std::vector<std::string>{"aliases ", "aliases watched", "aliases "})) << out;
}

}  // namespace
