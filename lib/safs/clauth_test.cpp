// Client-certificate authentication on a prepared connection record: the
// error texts, the method filter, "get-client-cert" and the registration of
// a certificate from Basic credentials in the local user database. The test
// PKI's certificates (made with the OpenSSL command line) stand for what the
// SSL layer would have left in the record.
#include "lib/safs/clauth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/safs/auth.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/ksadb.h"
#include "platform/servercore/ldapu.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/printable.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"
#include "tests/support/ssl_identity.h"

namespace {

using ks::testing::ReadFile;

// The last five rows pin the fallback: a code without a text yields an empty string, not a null
// pointer, since EXPECT_STREQ tells the two apart. The sign counts as well: -8192 is "I/O Error",
// while 8192 has no text.
TEST(ClientAuthTables, SecurityErrorTexts) {
  struct Row {
    int code;
    const char* text;
  } rows[] = {
      {-8192, "I/O Error"},
      {-8191, "Library Failure"},
      {-8190, "Bad data was received"},
      {-8186, "Certificate contains invalid encryption or signature algorithm"},
      {-8184, "Certificate contains an invalid time value"},
      {-8183, "Certificate is improperly DER encoded"},
      {-8182, "Certificate has invalid signature"},
      {-8181, "Certificate has expired"},
      {-8180, "Certificate has been revoked"},
      {-8179, "Certificate is signed by an unknown issuer"},
      {-8178, "Invalid public key in certificate."},
      {-8174, "Problem using certificate or key database"},
      {-8173, "Out of Memory"},
      {-8172, "Certificate is signed by an untrusted issuer"},
      {-12288, "Client required high grade encryption"},
      {-12287, "Client unable to provide high grade encryption"},
      {-12286, "Unable to agree with client on an acceptable cypher"},
      {-12285, "The server is unable to find its own certificate or key"},
      {-12284, "Client's certificate is bad"},
      {-12282, "Protocol error."},
      {-12281, "Protocol error."},
      {-12280, "Unsupported certificate type"},
      {-12279, "Unsupported SSL version"},
      {-12277, "The public key in the server's own certificate does not match its private key"},
      // Codes without a text.
      {-8187, ""},
      {-12283, ""},
      {-12199, ""},
      {0, ""},
      {8192, ""},
  };
  for (const Row& r : rows) EXPECT_STREQ(mapSecError(r.code), r.text) << r.code;
}

// Benign is not the same as successful: LDAPU_SUCCESS is expected to give false, so the function
// cannot stand in for a success check. The result is compared with zero first, so any non-zero
// return counts as benign.
TEST(ClientAuthTables, BenignLdapCodes) {
  struct Row {
    int code;
    bool benign;
  } rows[] = {{LDAPU_FAILED, true},          {LDAPU_ERR_NO_USER, true}, {LDAPU_ERR_CERT_MISMATCH, true},
              {32, true},                    {LDAPU_SUCCESS, false},    {1, false},
              {49, false},                   {81, false},               {33, false}};
  for (const Row& r : rows) EXPECT_EQ(ldapu_benign_error(r.code) != 0, r.benign) << r.code;
}

// A connection record holding a client certificate of the test PKI, a
// local user database with alice and bob, and the error log.
class ClientAuthRecord : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the user database and the error log are shared by its tests.
  // A certificate registered by one test is still registered in the next; a test that needs an
  // unmapped certificate has to make its own database.
  static void SetUpTestSuite() {
    std::string error;
    pki_ = new std::string(ks::testing::SharedTestPki(&error));
    ASSERT_FALSE(pki_->empty()) << error;
    dir_ = new std::string(ks::testing::MakeTempDir("clauth"));
    // A null return is success here. The log goes to a file in the temporary directory, which
    // Log() reads back.
    ASSERT_EQ(ereport_init((*dir_ + "/errors").c_str(), nullptr, nullptr, nullptr), nullptr);
    db_ = new std::string(*dir_ + "/users.db");
    KSErr_s err{};
    void* db = nullptr;
    ASSERT_EQ(ksadbOpen(&err, db_->c_str(), KSADB_OPEN_CREATE, &db), 0);
    // The colon inside alice's password is deliberate: "alice:wonder:land" is accepted only if the
    // credentials are split at the first colon, and "alice:wonder" then becomes a wrong password.
    ASSERT_EQ(ksadbAddUser(&err, db, "alice", "wonder:land"), 0);
    ASSERT_EQ(ksadbAddUser(&err, db, "bob", "builder"), 0);
    // bob has a certificate of his own already.
    std::string other = ReadFile(*pki_ + "/localhost.der");
    // The structure only points at the bytes of `other`, which therefore has to stay alive until
    // the put below has returned.
    KsadbCert c{reinterpret_cast<const unsigned char*>(other.data()), static_cast<unsigned>(other.size())};
    // This mapping is what later makes bob's correct password end in 403 instead of a second
    // registration.
    ASSERT_EQ(ksadbPutUserByCert(&err, db, &c, "bob"), 0);
    ksadbClose(db, 0);
    kserrDispose(&err);
  }
  static void TearDownTestSuite() {
    // The log is shut down before the directory that holds its file is removed.
    ereport_terminate();
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(*dir_));
    delete dir_;
    delete db_;
    delete pki_;
  }
  void SetUp() override {
    // The whole structure is copied, so a test may change any setting in it and TearDown puts
    // everything back, even when an assertion ended the test early.
    saved_ = conf_globals;
    conf_globals.security = 1;
    conf_globals.ssl3 = 1;
    sn_ = session_create(nullptr, nullptr);
    ASSERT_NE(sn_, nullptr);
    NewRequest();
  }
  void TearDown() override {
    for (pblock* pb : blocks_) pblock_free(pb);
    request_free(rq_);
    session_free(sn_);
    conf_globals = saved_;
  }
  // Replaces the request but keeps the session, so a certificate or user held in sn_->clauth
  // carries over from one request to the next, as on a kept-open connection. Pointers found in the
  // old request's blocks are dead after this call.
  void NewRequest(const char* method = "GET") {
    if (rq_) request_free(rq_);
    rq_ = request_create();
    pblock_nvinsert("method", method, rq_->reqpb);
  }
  // Puts the PKI certificate `name` into the connection record.
  void GiveCert(const std::string& name) {
    std::string der = ReadFile(*pki_ + "/" + name + ".der");
    // The item borrows the buffer of `der`, a local string. PR_TRUE asks the decoder for its own
    // copy of the DER, without which the certificate would point into freed memory once this
    // method returns.
    SECItem item{0, reinterpret_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    CERTCertificate* cert = CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr);
    ASSERT_NE(cert, nullptr);
    // The release callback goes in together with the certificate, and the test does not destroy
    // the certificate itself afterwards. The callback takes a void pointer, hence the cast back.
    clauth_set_cert(sn_->clauth, cert, [](void* c) { CERT_DestroyCertificate(static_cast<CERTCertificate*>(c)); });
  }
  // Names and values alternate in the list, so its length must be even: the loop steps by two and
  // reads it[1] each time. The block is kept in blocks_ and freed in TearDown, so callers must not
  // free it.
  pblock* Params(std::initializer_list<const char*> kv) {
    pblock* pb = pblock_create(4);
    for (auto it = kv.begin(); it != kv.end(); it += 2) pblock_nvinsert(it[0], it[1], pb);
    blocks_.push_back(pb);
    return pb;
  }
  // A missing variable and an empty one both come back as "", and the value is copied, so it
  // outlives the request.
  std::string Var(const char* name) {
    const char* v = pblock_findval(name, rq_->vars);
    return v ? v : "";
  }
  static std::string Log() { return ReadFile(*dir_ + "/errors"); }
  // The credentials are encoded exactly as given, with or without a colon, which lets a test send
  // a user name alone. The encoder's buffer is released with PORT_Free, the counterpart of the NSS
  // allocator, not with free or delete.
  static std::string Basic(const std::string& credentials) {
    char* b64 = BTOA_DataToAscii(reinterpret_cast<const unsigned char*>(credentials.data()),
                                 static_cast<unsigned>(credentials.size()));
    std::string out = std::string("Basic ") + b64;
    PORT_Free(b64);
    return out;
  }

  static std::string* pki_;
  static std::string* dir_;
  static std::string* db_;
  conf_global_vars_s saved_{};
  Session* sn_ = nullptr;
  Request* rq_ = nullptr;
  std::vector<pblock*> blocks_;
};
std::string* ClientAuthRecord::pki_ = nullptr;
std::string* ClientAuthRecord::dir_ = nullptr;
std::string* ClientAuthRecord::db_ = nullptr;

// The rows fix three outcomes: 0 when the method matches or no pattern is given, -2 when it does
// not match, and -1 when the pattern cannot be parsed, as with the unclosed "(GET". The lower-case
// "post" passing "(GET|POST)" shows that case is ignored.
TEST_F(ClientAuthRecord, MethodFilter) {
  GiveCert("client");
  struct Row {
    const char* method;   // the request's
    const char* pattern;  // "method" parameter, or null
    const char* fn;       // "fn" parameter, or null
    int result;
  } rows[] = {
      {"GET", nullptr, nullptr, 0},   {"post", "(GET|POST)", "t-get", 0}, {"PUT", "(GET|POST)", "t-get", -2},
      {"GET", "(GET", "t-get", -1},   {"GET", "[", nullptr, -1},
  };
  for (const Row& r : rows) {
    NewRequest(r.method);
    pblock* pb = Params({});
    if (r.pattern) pblock_nvinsert("method", r.pattern, pb);
    if (r.fn) pblock_nvinsert("fn", r.fn, pb);
    EXPECT_EQ(CA_getcert(pb, sn_, rq_), r.result) << r.method << " " << (r.pattern ? r.pattern : "-");
    // cert2user has the same filter in front of it.
    if (r.result != 0) {
      // Only the rejected rows are repeated here. With a passing filter cert2user would go on to
      // the user mapping, for which this block carries no "userdb".
      EXPECT_EQ(CA_cert2user(pb, sn_, rq_), r.result) << r.method;
    }
  }
  std::string log = Log();
  // The message starts with the "fn" parameter, and with "unknown function" when the block has
  // none, as in the "[" row.
  EXPECT_NE(log.find("t-get: invalid pattern in \"method\" argument."), std::string::npos) << log;
  EXPECT_NE(log.find("unknown function: invalid pattern in \"method\" argument."), std::string::npos) << log;
}

TEST_F(ClientAuthRecord, GetClientCertPublishesTheDerAsBase64) {
  GiveCert("client");
  ASSERT_EQ(CA_getcert(Params({"dorequest", "1"}), sn_, rq_), 0);
  int status = 0;
  std::string want = ks::testing::RunCommand(
      "openssl base64 -in " + ks::testing::ShellQuote(*pki_ + "/client.der"), &status);
  ASSERT_EQ(status, 0);
  while (!want.empty() && want.back() == '\n') want.pop_back();
  // Only carriage returns and the command's final newline are dropped before the comparison. The
  // inner newlines stay, so the published value must break its lines at the same columns as the
  // openssl command does.
  std::string got = Var("auth-cert");
  got.erase(std::remove(got.begin(), got.end(), '\r'), got.end());
  EXPECT_EQ(got, want);
  // Zero means that no status was set: a successful call leaves the response to the later steps.
  EXPECT_EQ(rq_->status_num, 0);
}

TEST_F(ClientAuthRecord, WithoutCertificate) {
  // No SSL layer on this connection: asking for a certificate cannot start.
  struct Row {
    int security;
    const char* require;
    int result;
    int status;
    const char* logged;
  } rows[] = {
      {1, "0", -2, 0, "Unable to get certificate. Client is not using SSL v3."},
      {1, nullptr, -1, 403, "Unable to get certificate. Client is not using SSL v3."},
      {0, "0", -2, 0, "get-client-cert requires that security and SSL3 be enabled."},
      {0, "1", -1, 403, "get-client-cert requires that security and SSL3 be enabled."},
  };
  // An absent "require" behaves like "1": the request is refused with -1 and 403. Only "0" turns
  // the same failure into -2 with no status set. The reason is logged in both cases, and
  // "auth-cert" stays unset.
  for (const Row& r : rows) {
    conf_globals.security = r.security;
    NewRequest();
    pblock* pb = Params({"dorequest", "1"});
    if (r.require) pblock_nvinsert("require", r.require, pb);
    EXPECT_EQ(CA_getcert(pb, sn_, rq_), r.result) << r.logged;
    EXPECT_EQ(rq_->status_num, r.status) << r.logged;
    EXPECT_NE(Log().find(r.logged), std::string::npos) << r.logged;
    EXPECT_EQ(Var("auth-cert"), "");
  }
  // The last rows switched security off, so it is turned on again before the check of the user
  // lookup.
  conf_globals.security = 1;
  NewRequest();
  EXPECT_EQ(CA_GetUserID(Params({"userdb", db_->c_str()}), sn_, rq_), -1);
  EXPECT_EQ(rq_->status_num, 403);
  EXPECT_NE(Log().find("no client certificate available"), std::string::npos);
}

// The order of the steps matters. The failing rows must run while the client certificate is still
// unregistered; the successful call then maps it to alice in the shared database, where the
// mapping stays.
TEST_F(ClientAuthRecord, RegistrationFromBasicCredentials) {
  // Without a certificate there is nothing to register.
  EXPECT_EQ(CA_cert2user(Params({"makefrombasic", "1", "userdb", db_->c_str()}), sn_, rq_), -1);
  EXPECT_EQ(rq_->status_num, 403);
  EXPECT_NE(Log().find(" client certificate missing (name: unknown in database " + *db_ + ")"), std::string::npos);

  GiveCert("client");
  const std::string missing = *dir_ + "/absent.db";
  // The logged name is "unknown" as long as no user and password could be split from the header:
  // "alice" alone logs "unknown", while "nobody:x" logs "nobody" although there is no such user.
  struct Row {
    const char* authorization;  // null: no header
    std::string credentials;    // Base64-encoded after "Basic " when set
    std::string userdb;
    int status;
    const char* reason;  // null: no failure line
    const char* name;
  } rows[] = {
      {nullptr, "", *db_, 401, nullptr, nullptr},
      {"   ", "", *db_, 401, "empty HTTP authorization header", "unknown"},
      {"Digest username=alice", "", *db_, 401, "missing user name", "unknown"},
      {"Basic !!!", "", *db_, 401, "missing user name", "unknown"},
      {nullptr, "alice", *db_, 401, "missing password", "unknown"},
      {nullptr, "nobody:x", *db_, 401, "user not found", "nobody"},
      {nullptr, "alice:wonder", *db_, 401, "invalid password for user", "alice"},
      {nullptr, "alice:wonder:land", missing, 500, "error opening authentication database", "alice"},
      {nullptr, "bob:builder", *db_, 403, "user already has a registered certificate", "bob"},
  };
  for (const Row& r : rows) {
    NewRequest();
    // A literal header wins over encoded credentials. With neither, as in the first row, the
    // string is empty and no header is inserted at all.
    std::string header = r.authorization ? r.authorization : (r.credentials.empty() ? "" : Basic(r.credentials));
    if (!header.empty() || r.authorization) pblock_nvinsert("authorization", header.c_str(), rq_->headers);
    EXPECT_EQ(CA_GetUserID(Params({"userdb", r.userdb.c_str(), "realm", "users"}), sn_, rq_), -1) << header;
    EXPECT_EQ(rq_->status_num, r.status) << header;
    const char* www = pblock_findval("www-authenticate", rq_->srvhdrs);
    // The challenge with the realm belongs to 401 alone. The 500 and 403 rows expect no such
    // header, because asking for other credentials would not cure an unopened database or an
    // existing registration.
    EXPECT_EQ(www ? std::string(www) : "", r.status == 401 ? "Basic realm=\"users\"" : "") << header;
    if (r.reason) {
      std::string line = std::string(" ") + r.reason + " (name: " + r.name + " in database " + r.userdb + ")";
      EXPECT_NE(Log().find(line), std::string::npos) << line;
    }
    EXPECT_EQ(Var("auth-user"), "") << header;
  }
  // The one substring covers both the wrong password "wonder" and the right one "wonder:land".
  EXPECT_EQ(Log().find("wonder"), std::string::npos) << "a password in the error log";
  // A database that could not be opened is not created by the attempt.
  EXPECT_TRUE(ReadFile(missing).empty());

  // The right credentials register the certificate.
  NewRequest();
  pblock_nvinsert("authorization", Basic("alice:wonder:land").c_str(), rq_->headers);
  ASSERT_EQ(CA_GetUserID(Params({"userdb", db_->c_str(), "realm", "users"}), sn_, rq_), 0);
  EXPECT_EQ(Var("auth-type"), "ssl");
  EXPECT_EQ(Var("auth-user"), "alice");
  EXPECT_EQ(Var("auth-db"), *db_);
  EXPECT_NE(Log().find("registered client certificate for user alice in database " + *db_), std::string::npos);

  // From now on the certificate alone names alice, in cert2user too.
  clauth_set_user(sn_->clauth, nullptr);
  // The record's user has just been cleared and the new request starts with empty variables, so
  // "alice" below has to come from looking the certificate up in the database.
  NewRequest();
  ASSERT_EQ(CA_cert2user(Params({"userdb", db_->c_str()}), sn_, rq_), 0);
  EXPECT_EQ(Var("auth-user"), "alice");
  // The lookup also puts the user back into the connection record, not just into the request's
  // variables.
  ASSERT_NE(sn_->clauth->user, nullptr);
  EXPECT_STREQ(sn_->clauth->user->name, "alice");
}

// Uses a database of its own, because the shared one may already map this certificate to alice,
// depending on which tests ran before.
TEST_F(ClientAuthRecord, Cert2UserWithoutRegistration) {
  GiveCert("client");  // registered to nobody in a fresh database
  std::string fresh = *dir_ + "/fresh.db";
  {
    KSErr_s err{};
    void* db = nullptr;
    ASSERT_EQ(ksadbOpen(&err, fresh.c_str(), KSADB_OPEN_CREATE, &db), 0);
    ASSERT_EQ(ksadbAddUser(&err, db, "carol", "pw"), 0);
    ksadbClose(db, 0);
    kserrDispose(&err);
  }
  struct Row {
    const char* makefrombasic;
    const char* require;
    int result;
    int status;
  } rows[] = {{nullptr, nullptr, -1, 403}, {"0", "0", -2, 0}, {"1", nullptr, -1, 401}};
  // Without a mapping the default is a refusal with 403, and "require" set to "0" makes it -2 with
  // no status. With "makefrombasic" set to "1" the call falls through to the Basic credentials;
  // the request has none, hence 401.
  for (const Row& r : rows) {
    NewRequest();
    pblock* pb = Params({"userdb", fresh.c_str(), "realm", "r"});
    if (r.makefrombasic) pblock_nvinsert("makefrombasic", r.makefrombasic, pb);
    if (r.require) pblock_nvinsert("require", r.require, pb);
    EXPECT_EQ(CA_cert2user(pb, sn_, rq_), r.result);
    EXPECT_EQ(rq_->status_num, r.status);
  }
  EXPECT_NE(Log().find("Client certificate to user mapping unavailable"), std::string::npos);
}

}  // namespace
