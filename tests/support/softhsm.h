// A private SoftHSM2 installation for one test: its own configuration
// (SOFTHSM2_CONF) and token directory in a temporary directory, tokens made
// with softhsm2-util, and an OpenSSL configuration that activates the
// legacy and default providers (SoftHSM2's DES needs the legacy one).
//
// Facts the tests rely on: SoftHSM2 always reports one more slot with an
// uninitialised token; with the legacy provider active a process must
// finalise SoftHSM2 (SECMOD_UnloadModule, or SECMOD_Shutdown) before it
// exits. The OpenSSL configuration counts only in a process whose libcrypto
// has read none yet (it reads one at its first use): a binary that also
// uses the OpenSSL oracle loads the providers in its SoftHSM2 set-ups
// (oracle::LoadLegacyProvider).
//
// Tests skip (GTEST_SKIP in the caller, when Available() is false) on a
// machine without SoftHSM2.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/directory.h"

namespace ks::testing {

class SoftHsm {
 public:
  // The module library, or "" when SoftHSM2 is not installed.
  static std::string ModulePath() {
    for (const char* path : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"}) {
      struct stat st {};
      if (stat(path, &st) == 0) return path;
    }
    return "";
  }
  static bool Available() {
    return !ModulePath().empty() && !RunCommand("command -v softhsm2-util 2>/dev/null").empty();
  }

  SoftHsm() : dir_(MakeTempDir("softhsm")) {
    mkdir((dir_ + "/tokens").c_str(), 0700);
    WriteConfig(false);
    std::ofstream ossl(dir_ + "/openssl.cnf");
    ossl << "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
            "[provider_sect]\ndefault = default_sect\nlegacy = legacy_sect\n"
            "[default_sect]\nactivate = 1\n[legacy_sect]\nactivate = 1\n";
    setenv("SOFTHSM2_CONF", Config().c_str(), 1);
    setenv("OPENSSL_CONF", (dir_ + "/openssl.cnf").c_str(), 1);
  }
  ~SoftHsm() {
    unsetenv("SOFTHSM2_CONF");
    unsetenv("OPENSSL_CONF");
    RunCommand("rm -rf " + ShellQuote(dir_));
  }
  SoftHsm(const SoftHsm&) = delete;
  SoftHsm& operator=(const SoftHsm&) = delete;

  const std::string& dir() const { return dir_; }
  std::string Config() const { return dir_ + "/softhsm2.conf"; }

  // Rewrites the configuration; `removable` is its slots.removable.
  void WriteConfig(bool removable) const {
    std::ofstream conf(Config());
    conf << "directories.tokendir = " << dir_ << "/tokens/\nobjectstore.backend = file\nlog.level = ERROR\n"
         << "slots.removable = " << (removable ? "true" : "false") << "\nslots.mechanisms = ALL\n"
         << "library.reset_on_fork = false\n";
  }

  // Initialises a token in the first free slot; true on success.
  bool InitToken(const std::string& label, const std::string& pin, const std::string& soPin) const {
    int status = -1;
    RunCommand(Env() + " softhsm2-util --init-token --free --label " + ShellQuote(label) + " --pin " +
                   ShellQuote(pin) + " --so-pin " + ShellQuote(soPin) + " >/dev/null 2>&1",
               &status);
    return status == 0;
  }

  // softhsm2-util --show-slots for this installation.
  std::string ShowSlots() const { return RunCommand(Env() + " softhsm2-util --show-slots 2>&1"); }

 private:
  std::string Env() const {
    return "SOFTHSM2_CONF=" + ShellQuote(Config()) + " OPENSSL_CONF=" + ShellQuote(dir_ + "/openssl.cnf");
  }

  std::string dir_;
};

}  // namespace ks::testing
