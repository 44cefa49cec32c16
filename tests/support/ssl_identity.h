// SSL identities for tests and fixture programs: the test PKI that
// tests/ssl/make_pki.sh makes with the OpenSSL command line, and our
// security library's certificate, key and module databases filled from it.
//
// A process has one set of default databases (the certificate database,
// the key database behind the built-in token, the module list), so at most
// one SslDatabases is open at a time. While it is open it also owns the
// process's password callback (PK11_SetPasswordFunc), which answers the
// built-in token's login with the key database password.
//
// Nothing here uses GoogleTest: programs (ks_ssl_mkdb) link it too. Errors
// come back as text for the caller to show.
#pragma once

#include <memory>
#include <string>

#include "security/lib/cert/certdb.h"
#include "security/lib/key/key_database.h"
#include "security/lib/key/key_records.h"

namespace ks::testing {

// ---------------------------------------------------------------- test PKI

// Runs tests/ssl/make_pki.sh into `dir` (see that script for the files it
// writes). False with its output in *error when it fails.
bool MakeTestPki(const std::string& dir, std::string* error);

// The test PKI of the ssl_pki CTest fixture ($KS_TESTENV/pki) when it holds
// what the current script makes; else one made once per process in a
// private directory under /tmp, removed when the process ends normally.
// Empty when it could not be made (*error, when given, says why). Tests
// that use it should say FIXTURES ssl_pki, which saves each its own.
const std::string& SharedTestPki(std::string* error = nullptr);

// --------------------------------------------------------------- identity

// A certificate with its private key, as SSL_ConfigSecureServer and a
// client-certificate hook want them. Owns one reference to each.
class SslIdentity {
 public:
  SslIdentity() = default;
  SslIdentity(CERTCertificate* cert, SECKEYPrivateKey* key) : cert_(cert), key_(key) {}
  ~SslIdentity();
  SslIdentity(SslIdentity&& other) noexcept;
  SslIdentity& operator=(SslIdentity&& other) noexcept;
  SslIdentity(const SslIdentity&) = delete;
  SslIdentity& operator=(const SslIdentity&) = delete;

  explicit operator bool() const { return cert_ != nullptr && key_ != nullptr; }
  CERTCertificate* cert() const { return cert_; }
  SECKEYPrivateKey* key() const { return key_; }

 private:
  CERTCertificate* cert_ = nullptr;
  SECKEYPrivateKey* key_ = nullptr;
};

// ---------------------------------------------------------------- databases

// Where the three database files are.
struct SslDatabasePaths {
  std::string cert_db;    // the certificate database (version 7)
  std::string key_db;     // the key database (version 3)
  std::string secmod_db;  // the module database

  // "<dir>/cert7.db", "<dir>/key3.db", "<dir>/secmod.db"; with a prefix,
  // "<dir>/<prefix>-cert7.db" and "<dir>/<prefix>-key3.db" as the
  // administration server names the files of its "alias" directory.
  static SslDatabasePaths In(const std::string& dir, const std::string& prefix = "");
};

class SslDatabases {
 public:
  // Opens the databases read-write, creating the files that are missing,
  // makes them the process defaults and starts the module list over them.
  // A key database without a password gets `password` (which may be
  // empty); one that has a password must have this one. The built-in key
  // token is logged in afterwards. Null with *error on failure, nothing
  // left open.
  static std::unique_ptr<SslDatabases> Open(const SslDatabasePaths& paths, const std::string& password,
                                            std::string* error);
  // Lets go of what holds certificates of the databases (the client
  // session cache, the built-in token's objects), ends the module list,
  // closes both databases and removes the defaults and the password
  // callback.
  ~SslDatabases();
  SslDatabases(const SslDatabases&) = delete;
  SslDatabases& operator=(const SslDatabases&) = delete;

  // Stores the first certificate of a PEM file as a permanent CA trusted
  // for SSL: to issue servers' certificates and clients' certificates
  // ("CT,,"), under the nickname (empty: the certificate's common name). A
  // certificate already stored keeps its nickname and gets that trust.
  bool TrustCa(const std::string& pem_path, const std::string& nickname, std::string* error);

  // Stores an unencrypted PKCS #8 key (PEM "PRIVATE KEY") on the built-in
  // key token and the first certificate of the PEM file beside it under the
  // nickname, as a user certificate. The certificate must be the key's.
  bool ImportIdentity(const std::string& nickname, const std::string& cert_pem, const std::string& key_pem,
                      std::string* error);

  // The certificate stored under the nickname and its private key; empty
  // with *error when either is missing.
  SslIdentity Find(const std::string& nickname, std::string* error) const;

  CERTCertDBHandle* cert_db() { return &cert_db_; }
  KeyDbHandle* key_db() { return key_db_; }

 private:
  SslDatabases() = default;

  CERTCertDBHandle cert_db_{};
  bool cert_db_open_ = false;
  KeyDbHandle* key_db_ = nullptr;
  bool token_started_ = false;
  bool modules_started_ = false;
};

}  // namespace ks::testing
