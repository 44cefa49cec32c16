// ks_ssl_mkdb: writes our certificate and key databases from PEM files, for
// test fixtures (a server root's "alias" directory, a client's databases).
//
//   ks_ssl_mkdb DIR [--prefix NAME] --password FILE
//               [--ca PEM]... [--cert NICKNAME PEM KEY]...
//
// DIR gets cert7.db, key3.db and secmod.db (with --prefix, NAME-cert7.db and
// NAME-key3.db, as the administration server names the files of its
// "alias" directory). The key database password is the first line of FILE.
// Each --ca certificate is stored as a CA trusted for SSL servers and
// clients ("CT,,"), under its common name; each --cert stores the
// certificate of PEM under NICKNAME as a user certificate, beside the
// unencrypted PKCS #8 key of KEY. Existing databases are added to (they
// must have the same password); running the same command twice changes
// nothing. Exit status 0, or 1 with a message on standard error.
#include <string.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ssl_identity.h"

namespace {

struct Identity {
  std::string nickname, cert, key;
};

int Usage(const char* why) {
  std::fprintf(stderr, "ks_ssl_mkdb: %s\n", why);
  std::fprintf(stderr,
               "usage: ks_ssl_mkdb DIR [--prefix NAME] --password FILE [--ca PEM]... "
               "[--cert NICKNAME PEM KEY]...\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return Usage("the directory comes first");
  const std::string dir = argv[1];
  std::string prefix, password_file;
  std::vector<std::string> cas;
  std::vector<Identity> identities;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto need = [&](int n) { return i + n < argc; };
    if (a == "--prefix" && need(1)) {
      prefix = argv[++i];
    } else if (a == "--password" && need(1)) {
      password_file = argv[++i];
    } else if (a == "--ca" && need(1)) {
      cas.push_back(argv[++i]);
    } else if (a == "--cert" && need(3)) {
      identities.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
      i += 3;
    } else {
      return Usage(("unknown option or missing value: " + a).c_str());
    }
  }
  if (password_file.empty()) return Usage("--password FILE is needed");

  std::string password;
  {
    std::ifstream in(password_file);
    if (!in) return Usage(("cannot read " + password_file).c_str());
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }

  std::string error;
  bool ok = true;
  {
    auto dbs = ks::testing::SslDatabases::Open(ks::testing::SslDatabasePaths::In(dir, prefix), password, &error);
    explicit_bzero(password.data(), password.size());
    if (dbs == nullptr) {
      std::fprintf(stderr, "ks_ssl_mkdb: %s\n", error.c_str());
      return 1;
    }
    for (const std::string& ca : cas) {
      if (!dbs->TrustCa(ca, "", &error)) {
        std::fprintf(stderr, "ks_ssl_mkdb: %s\n", error.c_str());
        ok = false;
      }
    }
    for (const Identity& id : identities) {
      if (!dbs->ImportIdentity(id.nickname, id.cert, id.key, &error)) {
        std::fprintf(stderr, "ks_ssl_mkdb: %s\n", error.c_str());
        ok = false;
      }
    }
  }
  return ok ? 0 : 1;
}
