// The client start-up: database names, which files it opens, once per
// process, a clean retry after a failure, the strength of the advanced
// form, the export policy and the opener it installs.
#include "ldap/libraries/libssldap/ldapssl.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/adminutil/pset.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/util/memory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vectors.h"

namespace {

using ks::testing::TempDir;
using ks::testing::VectorBlock;
using ks::testing::VectorFile;

// A null result becomes "(null)", so a table row can tell it from an empty name. The text is
// copied before PORT_Free gives back the buffer, which the name functions took from PORT_Alloc.
std::string Take(char* s) {
  std::string r = s ? s : "(null)";
  PORT_Free(s);
  return r;
}

TEST(LdapSslDbNames, Table) {
  size_t n = VectorFile(std::string(KS_TESTDATA_DIR) + "/db_names.txt").ForEach([](const VectorBlock& b) {
    std::string fn = b.Text("Function");
    std::string dir_text = b.Text("Dir");
    // "(null)" in the table stands for a null pointer. Otherwise dir points into dir_text, which
    // has to outlive the calls below. ModuleDbNameFor takes a string, so it gets dir_text itself.
    const char* dir = dir_text == "(null)" ? nullptr : dir_text.c_str();
    std::string got;
    if (fn == "GetDBName") {
      got = Take(GetDBName(b.Text("File").c_str(), dir));
    } else if (fn == "buildDBName") {
      got = Take(buildDBName(dir, b.Text("File").c_str()));
    } else if (fn == "GetCertDBName") {
      got = Take(GetCertDBName(const_cast<char*>(dir), static_cast<int>(b.Number("Version"))));
    } else if (fn == "ModuleDbNameFor") {
      got = ks::ssldap::ModuleDbNameFor(dir_text);
    } else {
      ADD_FAILURE() << "unknown function " << fn;
    }
    EXPECT_EQ(got, b.Text("Result"));
  });
  // The exact count keeps a cut-down or empty vector file from passing unnoticed; it must change
  // along with the number of blocks.
  EXPECT_EQ(n, 17u);
}

// Makes an empty version-7 certificate database at `path`.
void MakeCertDb(const std::string& path) {
  CERTCertDBHandle h{};
  std::string p = path;
  // PR_FALSE asks for a writable open, which creates the file, whereas the start-up opens with
  // PR_TRUE and needs the file to exist. A failed ASSERT leaves only this helper, and the calling
  // test runs on.
  ASSERT_EQ(CERT_OpenCertDBFilename(&h, p.data(), PR_FALSE), SEC_SUCCESS) << path;
  CERT_CloseCertDB(&h);
}

// The start-up state and the strength belong to the process, so each test must put both back.
// ResetClientInit does nothing when no start-up succeeded, and it does not touch the strength,
// hence the second call.
class LdapSslClientInit : public ::testing::Test {
 protected:
  void TearDown() override {
    ks::ssldap::ResetClientInit();
    set_ssl_strength(LDAPSSL_AUTH_CNCHECK);
  }
};

TEST_F(LdapSslClientInit, OpensTheDatabasesOfThePathOnce) {
  TempDir dir;
  MakeCertDb(dir.File("cert7.db"));
  EXPECT_EQ(ks::adminutil::GetSecureLdapOpener(), nullptr);
  ASSERT_EQ(ldapssl_client_init(dir.path().c_str(), nullptr), 0);
  EXPECT_EQ(ks::ssldap::OpenedCertDbName(), dir.File("cert7.db"));
  // No module path was given, so the name comes from the certificate database: what follows its
  // last slash is replaced by secmod.db.
  EXPECT_EQ(ks::ssldap::OpenedModuleDbName(), dir.File("secmod.db"));
  EXPECT_NE(CERT_GetDefaultCertDB(), nullptr);
  EXPECT_EQ(ks::adminutil::GetSecureLdapOpener(), ks::ssldap::OpenSecureLdap);

  // Later calls open nothing, whatever they name.
  TempDir other;
  MakeCertDb(other.File("cert7.db"));
  CERTCertDBHandle* before = CERT_GetDefaultCertDB();
  EXPECT_EQ(ldapssl_client_init(other.path().c_str(), nullptr), 0);
  EXPECT_EQ(ldapssl_clientauth_init(other.path().c_str(), nullptr, 1, other.path().c_str(), nullptr), 0);
  // This call asks for strength 1, but Init returns 0 at its first check, before it reaches
  // set_ssl_strength, so the strength checked below is unchanged.
  EXPECT_EQ(ldapssl_advclientauth_init(other.path().c_str(), nullptr, 0, nullptr, nullptr, 0, nullptr, 1), 0);
  EXPECT_EQ(CERT_GetDefaultCertDB(), before);
  EXPECT_EQ(ks::ssldap::OpenedCertDbName(), dir.File("cert7.db"));
  EXPECT_EQ(get_ssl_strength(), LDAPSSL_AUTH_CNCHECK);

  ks::ssldap::ResetClientInit();
  EXPECT_EQ(CERT_GetDefaultCertDB(), nullptr);
  EXPECT_EQ(ks::adminutil::GetSecureLdapOpener(), nullptr);
}

TEST_F(LdapSslClientInit, WhichCertificateDatabaseIsOpened) {
  struct Case {
    const char* what;
    const char* make;   // the file made in the directory
    const char* path;   // relative to the directory ("" = the directory)
    const char* want;   // the file opened
  };
  // In the second case opening cert7.db fails, and because the path is a directory Init tries
  // cert5.db next. In the third the path ends in ".db" and is used as it stands, with no second
  // try.
  const Case cases[] = {
      {"a directory with cert7.db", "cert7.db", "", "cert7.db"},
      {"a directory with only cert5.db falls back to it", "cert5.db", "", "cert5.db"},
      {"the file itself", "mine.db", "/mine.db", "mine.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeCertDb(dir.File(c.make));
    std::string path = dir.path() + c.path;
    ASSERT_EQ(ldapssl_client_init(path.c_str(), nullptr), 0);
    EXPECT_EQ(ks::ssldap::OpenedCertDbName(), dir.File(c.want));
    EXPECT_EQ(ks::ssldap::OpenedModuleDbName(), dir.File("secmod.db"));
    // Without this the next round's call would return 0 at once and still report this round's
    // names.
    ks::ssldap::ResetClientInit();
  }
}

TEST_F(LdapSslClientInit, AFailureLeavesNothingOpenAndARetryStartsClean) {
  TempDir dir;
  // No database yet: the security error comes back and nothing stays open.
  int rv = ldapssl_client_init(dir.path().c_str(), nullptr);
  EXPECT_LT(rv, 0);
  EXPECT_EQ(CERT_GetDefaultCertDB(), nullptr);
  EXPECT_EQ(ks::adminutil::GetSecureLdapOpener(), nullptr);
  // Init works on a local State and copies it to the shared one only on success, so a failed
  // attempt leaves the names empty.
  EXPECT_EQ(ks::ssldap::OpenedCertDbName(), "");

  // A key database that cannot be opened fails after the certificate
  // database was: that one is closed again.
  MakeCertDb(dir.File("cert7.db"));
  // "nokeys" does not end in ".db", so it counts as a directory and the name tried is
  // nokeys/key3.db, which does not exist.
  rv = ldapssl_clientauth_init(dir.path().c_str(), nullptr, 1, dir.File("nokeys").c_str(), nullptr);
  EXPECT_LT(rv, 0);
  EXPECT_EQ(CERT_GetDefaultCertDB(), nullptr);
  EXPECT_EQ(SECKEY_GetDefaultKeyDB(), nullptr);

  // The advanced form reports -1.
  TempDir empty;
  EXPECT_EQ(ldapssl_advclientauth_init(empty.path().c_str(), nullptr, 0, nullptr, nullptr, 0, nullptr, 2), -1);
  EXPECT_EQ(CERT_GetDefaultCertDB(), nullptr);

  // The retry succeeds, with a handle area of the caller's.
  CERTCertDBHandle area{};
  // Init clears the area and uses it as the handle; closing later shuts the database but does not
  // free the area. TearDown would run after this local is gone, so the test resets by itself.
  ASSERT_EQ(ldapssl_client_init(dir.path().c_str(), &area), 0);
  EXPECT_EQ(CERT_GetDefaultCertDB(), &area);
  ks::ssldap::ResetClientInit();  // while the area is still there
}

TEST_F(LdapSslClientInit, TheAdvancedFormSetsAValidStrengthAndItsModuleDatabase) {
  struct Case {
    int before, asked, want;
  };
  // 5 and -1 are refused by set_ssl_strength and the earlier value stays: {1, 5, 1} starts at 1
  // and ends at 1. Init ignores that refusal and still returns 0.
  const Case cases[] = {{1, 2, 2}, {2, 1, 1}, {2, 0, 0}, {1, 5, 1}, {2, -1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    TempDir dir;
    MakeCertDb(dir.File("cert7.db"));
    ASSERT_EQ(set_ssl_strength(c.before), 0);
    // The module path counts only in the advanced form with needsecmoddb set. "modules" lacks
    // ".db", so a slash and secmod.db are added to it.
    ASSERT_EQ(ldapssl_advclientauth_init(dir.path().c_str(), nullptr, 0, nullptr, nullptr, 1,
                                         dir.File("modules").c_str(), c.asked),
              0);
    EXPECT_EQ(get_ssl_strength(), c.want);
    EXPECT_EQ(ks::ssldap::OpenedCertDbName(), dir.File("cert7.db"));
    EXPECT_EQ(ks::ssldap::OpenedModuleDbName(), dir.File("modules/secmod.db"));
    ks::ssldap::ResetClientInit();
  }
}

TEST_F(LdapSslClientInit, ClientAuthWithAnUnknownCertificateIsRefused) {
  TempDir dir;
  MakeCertDb(dir.File("cert7.db"));
  ASSERT_EQ(ldapssl_clientauth_init(dir.path().c_str(), nullptr, 0, nullptr, nullptr), 0);
  LDAP* ld = ldapssl_init("localhost", 0, 1);
  ASSERT_NE(ld, nullptr);
  // The parameters are pointers to non-const char, so these are arrays and not literals.
  char key[] = "Server-Key", pw[] = "password1", cert[] = "no such certificate";
  EXPECT_EQ(ldapssl_enable_clientauth(ld, key, pw, cert), -1);
  char* text = nullptr;
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, &text), LDAP_PARAM_ERROR);
  EXPECT_STREQ(text, "unable to find certificate");
  // The session keeps its plain ssl-enable hook.
  LDAPIOFunctions io{};
  ldap_get_option(ld, LDAP_OPT_IO_FN_PTRS, &io);
  EXPECT_EQ(io.io_ssl_enable, sslenable);
  ldap_unbind(ld);
}

std::vector<std::pair<long, int>> g_policies;
// Index of the call that Record refuses; -1 matches no size, so nothing is refused.
int fail_at = -1;
int Record(long which, int policy) {
  // The test comes before the push, so a refused call is not recorded.
  if (static_cast<int>(g_policies.size()) == fail_at) return -1;
  g_policies.push_back({which, policy});
  return 0;
}

TEST(LdapSslPolicy, RestrictedOrAllAllowedInTableOrder) {
  // 1 is allowed and 2 restricted. The vectors are compared element by element, so reordering the
  // policy table breaks this test too.
  const std::vector<std::pair<long, int>> restricted = {
      {0xFF01, 2}, {0xFF02, 1}, {0xFF03, 2}, {0xFF04, 1}, {0xFF05, 2}, {0xFF06, 2}, {0xFF07, 2}, {0x0001, 1},
      {0x0003, 1}, {0x0004, 2}, {0x0006, 1}, {0x0009, 2}, {0x000A, 2}, {0x001C, 1}, {0x001D, 2}, {0x001E, 2}};
  g_policies.clear();
  fail_at = -1;
  EXPECT_EQ(ks::ssldap::InstallPolicyWith(PR_FALSE, Record), 0);
  EXPECT_EQ(g_policies, restricted);
  g_policies.clear();
  EXPECT_EQ(ks::ssldap::InstallPolicyWith(PR_TRUE, Record), 0);
  // An ASSERT, because the loop below indexes g_policies by the size of the other vector.
  ASSERT_EQ(g_policies.size(), restricted.size());
  for (size_t i = 0; i < restricted.size(); ++i) {
    EXPECT_EQ(g_policies[i].first, restricted[i].first);
    EXPECT_EQ(g_policies[i].second, 1);
  }
  // The first refusal ends the walk.
  g_policies.clear();
  // The rows 0xFF01, 0xFF02 and 0xFF03 are recorded, then 0xFF04 finds three entries and is
  // refused, which leaves a size of 3.
  fail_at = 3;
  EXPECT_EQ(ks::ssldap::InstallPolicyWith(PR_FALSE, Record), -1);
  EXPECT_EQ(g_policies.size(), 3u);
  // The real table is accepted by the engine.
  EXPECT_EQ(local_SSLPLCY_Install(PR_FALSE), 0);
}

}  // namespace
