// Chain verification against OpenSSL-made chains
// (testdata/make_chain_fixtures.sh), with `openssl verify` as the oracle
// where the two models agree.
#include "security/lib/cert/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/runtime/calendar.h"
#include "security/lib/cert/builtin_roots.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/crl.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/cert/test_verifier.h"
#include "security/lib/cert/trust.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "tests/support/directory.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::cert::testing::Bytes;
using ks::cert::testing::FixturePath;
using ks::cert::testing::ItemOf;

using ks::cert::CertDeleter;
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;

Bytes Der(const std::string& name, const char* label = "CERTIFICATE") {
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".der") == 0) return ks::cert::testing::Fixture(name);
  auto blocks = ks::testing::ReadPemBlocks(FixturePath(name), label);
  return blocks.empty() ? Bytes{} : Bytes(blocks[0].begin(), blocks[0].end());
}

constexpr unsigned int kRootTrust = TRUST_VALID_CA | TRUST_TRUSTED_CA | TRUST_TRUSTED_CLIENT_CA;

class ChainVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string p = dir_.File("cert7.db");
    ASSERT_EQ(CERT_OpenCertDBFilename(&h_, p.data(), PR_FALSE), SEC_SUCCESS);
    AddPerm("ch_root.pem", CERTCertTrust{kRootTrust, kRootTrust, kRootTrust});
    Cert root = Temp("ch_root.pem");
    PRTime notBefore = 0, notAfter = 0;
    ASSERT_EQ(CERT_GetCertTimes(root.get(), &notBefore, &notAfter), SEC_SUCCESS);
    // Thirty days in: the one-day certificates have expired.
    t_ = notBefore + PRTime{30} * 86400 * 1000000;
  }
  void TearDown() override {
    held_.clear();
    CERT_CloseCertDB(&h_);
  }
  Cert Temp(const std::string& name) {
    Bytes der = Der(name);
    SECItem item = ItemOf(der);
    return Cert(CERT_NewTempCertificate(&h_, &item, nullptr, PR_FALSE, PR_TRUE));
  }
  // Enters intermediates for the life of the test.
  void Hold(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      held_.push_back(Temp(n));
      ASSERT_NE(held_.back(), nullptr) << n;
    }
  }
  void AddPerm(const std::string& name, CERTCertTrust trust, const char* nickname = nullptr) {
    Cert cert = Temp(name);
    ASSERT_NE(cert, nullptr) << name;
    ASSERT_EQ(CERT_AddTempCertToPerm(cert.get(), const_cast<char*>(nickname), &trust), SEC_SUCCESS) << name;
  }
  // Imports a revocation list (PEM) into the database.
  void ImportCrl(const std::string& name) {
    Bytes der = Der(name, "X509 CRL");
    SECItem item = ItemOf(der);
    CERTSignedCrl* crl = CERT_ImportCRL(&h_, &item, nullptr, SEC_CRL_TYPE, nullptr);
    ASSERT_NE(crl, nullptr) << name << " " << PORT_GetError();
    SEC_DestroyCrl(crl);
  }
  // 0 or the error code.
  int Verify(CERTCertificate* leaf, CERTCertUsage usage, CERTVerifyLog* log = nullptr) {
    PORT_SetError(0);
    return CERT_VerifyCert(&h_, leaf, PR_TRUE, usage, t_, nullptr, log) == SEC_SUCCESS ? 0 : PORT_GetError();
  }
  // Closes the database and opens a new, empty one in the file.
  void Reopen(const std::string& file) {
    held_.clear();
    CERT_CloseCertDB(&h_);
    h_ = CERTCertDBHandle{};
    std::string p = dir_.File(file);
    ASSERT_EQ(CERT_OpenCertDBFilename(&h_, p.data(), PR_FALSE), SEC_SUCCESS);
  }
  std::string AtTime() const { return std::to_string(t_ / 1000000); }
  // The root of make_constraint_fixtures.sh, trusted; verification one day
  // after its not-before.
  void TrustConstraintRoot() {
    AddPerm("nct_root.pem", CERTCertTrust{kRootTrust, kRootTrust, kRootTrust});
    Cert root = Temp("nct_root.pem");
    ASSERT_NE(root, nullptr);
    PRTime notBefore = 0, notAfter = 0;
    ASSERT_EQ(CERT_GetCertTimes(root.get(), &notBefore, &notAfter), SEC_SUCCESS);
    t_ = notBefore + PRTime{86400} * 1000000;
  }

  ks::cert::testing::VerifierScope verifier_;
  ks::testing::TempDir dir_;
  CERTCertDBHandle h_{};
  PRTime t_ = 0;
  std::vector<Cert> held_;
};

struct ChainCase {
  const char* leaf;
  std::vector<std::string> intermediates;
  CERTCertUsage usage;
  int error;              // 0: verifies
  const char* purpose;    // openssl verify -purpose, or null where it has no such model
  bool crl = false;       // import ch_int_crl.pem first
};

TEST_F(ChainVerify, AgreesWithOpenSslOnATableOfChains) {
  const std::vector<std::string> kInt{"ch_int.pem"};
  const ChainCase cases[] = {
      {"ch_leaf.pem", kInt, CERT_USAGE_SSL_SERVER, 0, "sslserver"},
      {"ch_leaf.pem", kInt, CERT_USAGE_SSL_CLIENT, 0, "sslclient"},
      {"ch_leaf_exp.pem", kInt, CERT_USAGE_SSL_SERVER, SECERR_EXPIRED_CERTIFICATE, "sslserver"},
      {"ch_leaf_intexp.pem", {"ch_int_exp.pem"}, CERT_USAGE_SSL_SERVER, SECERR_EXPIRED_ISSUER_CERTIFICATE,
       "sslserver"},
      {"ch_leaf_badsig.pem", kInt, CERT_USAGE_SSL_SERVER, SECERR_BAD_SIGNATURE, "sslserver"},
      {"ch_leaf_orphan.pem", {}, CERT_USAGE_SSL_SERVER, SECERR_UNKNOWN_ISSUER, "sslserver"},
      {"ch_leaf_noca.pem", {"ch_noca.pem"}, CERT_USAGE_SSL_SERVER, SECERR_CA_CERT_INVALID, "sslserver"},
      {"ch_leaf_p00.pem", {"ch_up0.pem", "ch_lo0a.pem"}, CERT_USAGE_SSL_SERVER, SECERR_PATH_LEN_CONSTRAINT_INVALID,
       "sslserver"},
      {"ch_leaf_p10.pem", {"ch_up1.pem", "ch_lo0b.pem"}, CERT_USAGE_SSL_SERVER, 0, "sslserver"},
      {"ch_leaf_nc_ok.pem", {"ch_nc.pem"}, CERT_USAGE_SSL_SERVER, 0, "sslserver"},
      {"ch_leaf_nc_bad.pem", {"ch_nc.pem"}, CERT_USAGE_SSL_SERVER, SECERR_CERT_NOT_IN_NAME_SPACE, "sslserver"},
      // A host named by the common name only is bound by DNS constraints too.
      {"ch_leaf_nc_cn.pem", {"ch_nc.pem"}, CERT_USAGE_SSL_SERVER, SECERR_CERT_NOT_IN_NAME_SPACE, "sslserver"},
      {"ch_leaf_rev.pem", kInt, CERT_USAGE_SSL_SERVER, SECERR_REVOKED_CERTIFICATE, "sslserver", true},
      {"ch_leaf.pem", kInt, CERT_USAGE_SSL_SERVER, 0, "sslserver", true},
      {"ch_leaf_self.pem", {"ch_self.pem"}, CERT_USAGE_SSL_SERVER, SECERR_UNTRUSTED_ISSUER, "sslserver"},
      // Exceptions: models OpenSSL does not share.
      // An SSL CA (usage 3) is a CA verified as such; OpenSSL has no purpose for it.
      {"ch_int.pem", {}, CERT_USAGE_SSL_CA, 0, nullptr},
      // A server certificate is no CA: key usage without certificate signing.
      {"ch_leaf.pem", kInt, CERT_USAGE_SSL_CA, SECERR_INADEQUATE_KEY_USAGE, nullptr},
  };
  bool imported = false;
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " usage " + std::to_string(c.usage));
    Hold(c.intermediates);
    if (c.crl && !imported) {
      ASSERT_NO_FATAL_FAILURE(ImportCrl("ch_int_crl.pem"));
      imported = true;
    }
    Cert leaf = Temp(c.leaf);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(c.error, Verify(leaf.get(), c.usage));
    leaf.reset();
    held_.clear();
    if (c.purpose == nullptr) continue;
    std::string cmd = "openssl verify -auth_level 0 -attime " + AtTime() + " -purpose " + c.purpose +
                      " -CAfile " + ks::testing::ShellQuote(FixturePath("ch_root.pem"));
    for (const auto& i : c.intermediates) cmd += " -untrusted " + ks::testing::ShellQuote(FixturePath(i));
    if (c.crl) cmd += " -crl_check -CRLfile " + ks::testing::ShellQuote(FixturePath("ch_int_crl.pem"));
    cmd += " " + ks::testing::ShellQuote(FixturePath(c.leaf)) + " >/dev/null 2>&1";
    int status = -1;
    ks::cert::testing::Run(cmd, &status);
    EXPECT_EQ(c.error == 0, status == 0) << cmd;
  }
}

// The three forms of a DNS, mail and URI constraint (and a mailbox), each as
// the only permitted and the only excluded subtree of a CA
// (make_constraint_fixtures.sh), over leaves naming hosts in and around
// x.example. Without "*" a constraint
// reads as RFC 5280 has it, as OpenSSL reads it; with "*" it is a pattern,
// which OpenSSL does not know (its verdicts are not compared there).
TEST_F(ChainVerify, NameConstraintFormsInBothDirections) {
  ASSERT_NO_FATAL_FAILURE(TrustConstraintRoot());
  struct Row {
    const char* type;
    const char* leaf;
    // The leaf's name lies under "x.example", ".x.example", "*.x.example",
    // and for mail the mailbox "user@x.example".
    bool exact, dot, star, box;
  };
  const Row rows[] = {
      // DNS: a name and every name below it; with a dot only those below.
      {"dns", "bare", true, false, false, false},
      {"dns", "sub", true, true, true, false},
      {"dns", "deep", true, true, true, false},
      {"dns", "case", true, true, true, false},
      {"dns", "sibling", false, false, false, false},  // evilx.example ends with the text, not with a label
      {"dns", "other", false, false, false, false},
      {"dns", "cn", true, true, true, false},  // the host named by a UTF8String common name only
      // Mail and URI hosts: a host itself; with a dot the hosts of its domain.
      {"mail", "bare", true, false, false, true},
      {"mail", "sub", false, true, true, false},
      {"mail", "deep", false, true, true, false},
      {"mail", "case", false, true, true, false},
      {"mail", "sibling", false, false, false, false},
      {"mail", "other", false, false, false, false},
      // No subjectAltName: the address of the subject's emailAddress
      // attribute is what the mail subtrees bind.
      {"mail", "subj_bare", true, false, false, true},
      {"mail", "subj_sub", false, true, true, false},
      {"mail", "subj_admin", true, false, false, false},  // another mailbox at the host
      {"mail", "subj_other", false, false, false, false},
      {"uri", "bare", true, false, false, false},
      {"uri", "sub", false, true, true, false},  // https, a port and a path around the host
      {"uri", "deep", false, true, true, false},
      {"uri", "case", false, true, true, false},
      {"uri", "sibling", false, false, false, false},
      {"uri", "other", false, false, false, false},
  };
  struct Form {
    const char* name;
    bool Row::*under;
    bool openssl;       // OpenSSL reads the constraint the same way
    const char* only;   // the one name type the form exists for, or null
  };
  const Form forms[] = {{"exact", &Row::exact, true, nullptr},
                        {"dot", &Row::dot, true, nullptr},
                        {"star", &Row::star, false, nullptr},
                        {"box", &Row::box, true, "mail"}};
  for (const Row& row : rows) {
    const std::string leafName = std::string("nct_") + row.type + "_" + row.leaf + ".pem";
    for (const Form& form : forms) {
      if (form.only != nullptr && std::string(form.only) != row.type) continue;
      for (const bool excluded : {false, true}) {
        const std::string caName =
            std::string("nct_ca_") + row.type + "_" + form.name + (excluded ? "_exclude.pem" : "_permit.pem");
        SCOPED_TRACE(leafName + " under " + caName);
        Hold({caName});
        Cert leaf = Temp(leafName);
        ASSERT_NE(leaf, nullptr);
        const bool under = row.*form.under;
        const bool verifies = under != excluded;
        EXPECT_EQ(verifies ? 0 : SECERR_CERT_NOT_IN_NAME_SPACE, Verify(leaf.get(), CERT_USAGE_SSL_SERVER));
        leaf.reset();
        held_.clear();
        if (!form.openssl) continue;
        const std::string cmd = "openssl verify -auth_level 0 -attime " + AtTime() + " -purpose sslserver -CAfile " +
                                ks::testing::ShellQuote(FixturePath("nct_root.pem")) + " -untrusted " +
                                ks::testing::ShellQuote(FixturePath(caName)) + " " +
                                ks::testing::ShellQuote(FixturePath(leafName)) + " >/dev/null 2>&1";
        int status = -1;
        ks::cert::testing::Run(cmd, &status);
        EXPECT_EQ(verifies, status == 0) << cmd;
      }
    }
  }
}

// The host a leaf names in its common name (make_constraint_fixtures.sh:
// no subjectAltName) is judged by its CA's DNS subtrees whenever the
// host-name check could match it: a dotless name is compared as a DNS name,
// one that cannot be read as a DNS name (not ASCII) lies outside every
// permitted subtree and inside every excluded one. A common name with a
// blank names no host: the host-name check matches nothing with it, and the
// DNS subtrees pass it over (a person's certificate under a CA that also
// permits hosts). So no row verifies a leaf for a host its CA's DNS
// subtrees keep out. OpenSSL passes over such common names; its verdicts are
// not compared here.
TEST_F(ChainVerify, DnsConstraintsJudgeEveryHostTheNameCheckMatches) {
  ASSERT_NO_FATAL_FAILURE(TrustConstraintRoot());
  struct Case {
    const char* leaf;
    const char* ca;
    const char* host;
    bool verifies;
    bool hostMatches;
  };
  const char* const utf8Host = "h\xc3\xb6.x.example";
  const Case cases[] = {
      {"nct_dns_cn_dotless", "nct_ca_dns_exact_permit", "intranet", false, true},
      {"nct_dns_cn_dotless", "nct_ca_dns_exact_exclude", "intranet", true, true},
      {"nct_dns_cn_dotless", "nct_ca_dns_intranet_permit", "INTRANET", true, true},
      {"nct_dns_cn_dotless", "nct_ca_dns_intranet_exclude", "intranet", false, true},
      {"nct_dns_cn_utf8", "nct_ca_dns_exact_permit", utf8Host, false, true},
      {"nct_dns_cn_utf8", "nct_ca_dns_exact_exclude", utf8Host, false, true},
      {"nct_dns_cn_utf8", "nct_ca_dns_intranet_exclude", utf8Host, false, true},
      // A CA without DNS subtrees does not judge host names.
      {"nct_dns_cn_utf8", "nct_ca_mail_exact_permit", utf8Host, true, true},
      {"nct_dns_cn_blank", "nct_ca_dns_exact_permit", "h.x.example ", true, false},
      {"nct_dns_cn_blank", "nct_ca_dns_exact_exclude", "h.x.example ", true, false},
      {"nct_dns_cn_blank", "nct_ca_dns_exact_exclude", "h.x.example", true, false},
      // A person's name is no host, under DNS subtrees of either kind.
      {"nct_mail_subj_sub", "nct_ca_dns_exact_permit", "Constraint leaf mail subj sub", true, false},
      {"nct_mail_subj_sub", "nct_ca_dns_exact_exclude", "constraint leaf mail subj sub", true, false},
      // A host name with a dot, as before.
      {"nct_dns_cn", "nct_ca_dns_exact_permit", "host.x.example", true, true},
      {"nct_dns_cn", "nct_ca_dns_exact_exclude", "host.x.example", false, true},
  };
  for (const Case& c : cases) {
    const std::string leafName = std::string(c.leaf) + ".pem";
    SCOPED_TRACE(leafName + " under " + c.ca + " for \"" + c.host + "\"");
    Hold({std::string(c.ca) + ".pem"});
    Cert leaf = Temp(leafName);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(c.verifies ? 0 : SECERR_CERT_NOT_IN_NAME_SPACE, Verify(leaf.get(), CERT_USAGE_SSL_SERVER));
    EXPECT_EQ(c.hostMatches ? SEC_SUCCESS : SEC_FAILURE, CERT_VerifyCertName(leaf.get(), c.host));
    leaf.reset();
    held_.clear();
  }
}

// One row of the constraint tables below: a leaf of make_constraint_fixtures.sh
// under one of its CAs, verified for a usage; with a host, the host-name
// check's verdict too. Where OpenSSL reads the names as we do, `openssl
// verify` with the usage's purpose must agree.
struct ConstraintRow {
  const char* leaf;
  const char* ca;
  CERTCertUsage usage;
  bool verifies;
  const char* host;  // null: no host-name check
  bool hostMatches;
  bool opensslAgrees;
};

const char* PurposeOf(CERTCertUsage usage) {
  switch (usage) {
    case CERT_USAGE_SSL_SERVER: return "sslserver";
    case CERT_USAGE_SSL_CLIENT: return "sslclient";
    case CERT_USAGE_EMAIL_SIGNER: return "smimesign";
    case CERT_USAGE_EMAIL_RECIPIENT: return "smimeencrypt";
    default: return nullptr;
  }
}

class ConstraintTable : public ChainVerify {
 protected:
  void Check(const std::vector<ConstraintRow>& rows) {
    ASSERT_NO_FATAL_FAILURE(TrustConstraintRoot());
    for (const ConstraintRow& r : rows) {
      const std::string leafName = std::string(r.leaf) + ".pem", caName = std::string(r.ca) + ".pem";
      SCOPED_TRACE(leafName + " under " + caName + " for usage " + std::to_string(r.usage) +
                   (r.host != nullptr ? std::string(" and host \"") + r.host + "\"" : std::string()));
      Hold({caName});
      Cert leaf = Temp(leafName);
      ASSERT_NE(leaf, nullptr);
      EXPECT_EQ(r.verifies ? 0 : SECERR_CERT_NOT_IN_NAME_SPACE, Verify(leaf.get(), r.usage));
      if (r.host != nullptr) {
        EXPECT_EQ(r.hostMatches ? SEC_SUCCESS : SEC_FAILURE, CERT_VerifyCertName(leaf.get(), r.host));
      }
      leaf.reset();
      held_.clear();
      if (!r.opensslAgrees) continue;
      const std::string cmd = "openssl verify -auth_level 0 -attime " + AtTime() + " -purpose " +
                              PurposeOf(r.usage) + " -CAfile " + ks::testing::ShellQuote(FixturePath("nct_root.pem")) +
                              " -untrusted " + ks::testing::ShellQuote(FixturePath(caName)) + " " +
                              ks::testing::ShellQuote(FixturePath(leafName)) + " >/dev/null 2>&1";
      int status = -1;
      ks::cert::testing::Run(cmd, &status);
      EXPECT_EQ(r.verifies, status == 0) << cmd;
    }
  }
};

constexpr CERTCertUsage kServer = CERT_USAGE_SSL_SERVER;

// A wildcard reference name ("*.x.example", in the common name, the
// server-name extension or a subjectAltName DNS name) lies in an excluded
// subtree when a host it matches does: one label in place of "*", as the
// host-name check reads it. OpenSSL compares the wildcard as plain text, so
// it lets such certificates past an excluded subtree one label below (rows
// marked false); it has no server-name extension either.
TEST_F(ConstraintTable, WildcardNamesMeetExcludedSubtreesByTheHostsTheyMatch) {
  Check({
      // The control: the host itself is refused.
      {"nct_dns_cn_bad", "nct_ca_dns_bad_exclude", kServer, false, "bad.x.example", true, true},
      {"nct_wild_cn", "nct_ca_dns_bad_exclude", kServer, false, "bad.x.example", true, false},
      {"nct_wild_case", "nct_ca_dns_bad_exclude", kServer, false, "BAD.x.example", true, false},
      {"nct_wild_ext", "nct_ca_dns_bad_exclude", kServer, false, "bad.x.example", true, false},
      // Our host-name check does not read subjectAltName; other clients do.
      {"nct_wild_san", "nct_ca_dns_bad_exclude", kServer, false, "bad.x.example", false, false},
      // A permitted parent does not let the excluded host through.
      {"nct_dns_cn", "nct_ca_dns_bad_parent", kServer, true, "host.x.example", true, true},
      {"nct_dns_cn_bad", "nct_ca_dns_bad_parent", kServer, false, "bad.x.example", true, true},
      {"nct_wild_cn", "nct_ca_dns_bad_parent", kServer, false, "bad.x.example", true, false},
      {"nct_wild_case", "nct_ca_dns_bad_parent", kServer, false, "bad.X.EXAMPLE", true, false},
      {"nct_wild_ext", "nct_ca_dns_bad_parent", kServer, false, "bad.x.example", true, false},
      {"nct_wild_san", "nct_ca_dns_bad_parent", kServer, false, nullptr, false, false},
      // The parent alone holds every host the wildcard matches.
      {"nct_wild_cn", "nct_ca_dns_exact_permit", kServer, true, "bad.x.example", true, true},
      {"nct_wild_san", "nct_ca_dns_exact_permit", kServer, true, nullptr, false, true},
      // "*" is one label: no host it matches lies below bad.x.example.
      {"nct_wild_cn", "nct_ca_dns_baddot_exclude", kServer, true, "a.bad.x.example", false, true},
      {"nct_wild_san", "nct_ca_dns_baddot_exclude", kServer, true, nullptr, false, true},
      // A client certificate's common name is no host (below), the
      // subjectAltName DNS name still is a name of the certificate.
      {"nct_wild_cn", "nct_ca_dns_bad_exclude", CERT_USAGE_SSL_CLIENT, true, nullptr, false, true},
      {"nct_wild_san", "nct_ca_dns_bad_exclude", CERT_USAGE_SSL_CLIENT, false, nullptr, false, false},
  });
}

// A person's common name (John, O'Brien, M\u00fcller) is matched as a host by
// nothing but the host-name check of a server certificate: under DNS
// subtrees it is judged for server use only, and a person's certificate
// verifies for SSL client and mail use. OpenSSL judges a common name only
// when it looks like a host name with a dot; our host-name check matches
// dotless names and those it cannot read as DNS names (rows marked false).
TEST_F(ConstraintTable, APersonsCommonNameIsJudgedAsAHostForServerUseOnly) {
  std::vector<ConstraintRow> rows;
  for (const char* person : {"nct_person_john", "nct_person_obrien", "nct_person_muller"}) {
    for (const char* ca : {"nct_ca_dns_exact_permit", "nct_ca_dns_exact_exclude"}) {
      for (const CERTCertUsage usage : {CERT_USAGE_SSL_CLIENT, CERT_USAGE_EMAIL_SIGNER, CERT_USAGE_EMAIL_RECIPIENT})
        rows.push_back({person, ca, usage, true, nullptr, false, true});
    }
  }
  const ConstraintRow serverRows[] = {
      {"nct_person_john", "nct_ca_dns_exact_permit", kServer, false, "JOHN", true, false},
      {"nct_person_john", "nct_ca_dns_exact_exclude", kServer, true, "john", true, true},
      // Names the DNS subtrees cannot read, inside every excluded one.
      {"nct_person_obrien", "nct_ca_dns_exact_permit", kServer, false, "o'brien", true, false},
      {"nct_person_obrien", "nct_ca_dns_exact_exclude", kServer, false, "o'brien", true, false},
      {"nct_person_muller", "nct_ca_dns_exact_permit", kServer, false, "m\xc3\xbcller", true, false},
      {"nct_person_muller", "nct_ca_dns_exact_exclude", kServer, false, "m\xc3\xbcller", true, false},
      // A CA without DNS subtrees judges no host.
      {"nct_person_obrien", "nct_ca_mail_exact_permit", kServer, true, nullptr, false, true},
  };
  rows.insert(rows.end(), std::begin(serverRows), std::end(serverRows));
  Check(rows);
}

// iPAddress subtrees hold the addresses of their family whose bits under
// the mask are the subtree's; an address of the other family lies outside
// them, and a subtree of another length than 8 or 32 bytes is an error
// (every address under it is refused), as OpenSSL has it.
TEST_F(ConstraintTable, IpAddressSubtreesCompareAddressAndMask) {
  const ConstraintRow rows[] = {
      {"nct_ip_v4_in", "nct_ca_ip_v4_permit", kServer, true, nullptr, false, true},
      {"nct_ip_v4_out", "nct_ca_ip_v4_permit", kServer, false, nullptr, false, true},
      {"nct_ip_v4_in", "nct_ca_ip_v4_exclude", kServer, false, nullptr, false, true},
      {"nct_ip_v4_out", "nct_ca_ip_v4_exclude", kServer, true, nullptr, false, true},
      {"nct_ip_v6_in", "nct_ca_ip_v6_permit", kServer, true, nullptr, false, true},
      {"nct_ip_v6_out", "nct_ca_ip_v6_permit", kServer, false, nullptr, false, true},
      {"nct_ip_v6_in", "nct_ca_ip_v6_exclude", kServer, false, nullptr, false, true},
      {"nct_ip_v6_out", "nct_ca_ip_v6_exclude", kServer, true, nullptr, false, true},
      {"nct_ip_v4_in", "nct_ca_ip_v6_permit", kServer, false, nullptr, false, true},
      {"nct_ip_v6_in", "nct_ca_ip_v4_exclude", kServer, true, nullptr, false, true},
      {"nct_ip_v4_in", "nct_ca_ip_bad_permit", kServer, false, nullptr, false, true},
      {"nct_ip_v4_in", "nct_ca_ip_bad_exclude", kServer, false, nullptr, false, true},
      {"nct_ip_v6_in", "nct_ca_ip_bad_exclude", CERT_USAGE_SSL_CLIENT, false, nullptr, false, true},
      // A certificate without addresses is not bound by them.
      {"nct_dns_sub", "nct_ca_ip_bad_permit", kServer, true, nullptr, false, true},
  };
  Check(std::vector<ConstraintRow>(std::begin(rows), std::end(rows)));
}

// A URI's host is read without its final dot, so "x.example." is x.example;
// a URI whose authority holds a backslash (browsers read "a\\@x.example" as
// the host a) cannot be read, and fails every URI subtree. OpenSSL compares
// "x.example." as text and reads the host after the backslash as
// "a\\@x.example" (rows marked false).
TEST_F(ConstraintTable, UriHostsWithAFinalDotOrABackslash) {
  const ConstraintRow rows[] = {
      {"nct_uri_final_dot", "nct_ca_uri_exact_permit", kServer, true, nullptr, false, false},
      {"nct_uri_final_dot", "nct_ca_uri_exact_exclude", kServer, false, nullptr, false, false},
      {"nct_uri_final_dot", "nct_ca_uri_dot_exclude", kServer, true, nullptr, false, true},
      {"nct_uri_final_dot", "nct_ca_uri_star_exclude", kServer, true, nullptr, false, false},  // a pattern
      {"nct_uri_backslash", "nct_ca_uri_exact_permit", kServer, false, nullptr, false, true},
      {"nct_uri_backslash", "nct_ca_uri_exact_exclude", kServer, false, nullptr, false, false},
      {"nct_uri_backslash", "nct_ca_uri_dot_exclude", kServer, false, nullptr, false, false},
      {"nct_uri_backslash", "nct_ca_uri_star_permit", kServer, false, nullptr, false, false},  // a pattern
      // A CA without URI subtrees does not read URIs.
      {"nct_uri_backslash", "nct_ca_dns_exact_permit", kServer, true, nullptr, false, true},
  };
  Check(std::vector<ConstraintRow>(std::begin(rows), std::end(rows)));
}

// Trust in a CA covers what it issues within its own name constraints,
// whoever else is trusted: a CA's constraints (make_constraint_fixtures.sh)
// refuse the same leaves whether the root above it is trusted, the CA too
// (as an administrator marks an intermediate he imports), or the CA alone.
// A root's own constraints (make_anchor_fixtures.sh) bind every certificate
// below it, and still do when the CA under it is trusted as well; a CA
// trusted alone answers for itself, whatever the untrusted root above it
// says. The host-name check accepts every leaf for its host: only the chain
// keeps them out. `openssl verify` agrees in each set-up: the root trusted
// with the CA untrusted, both trusted, and the CA alone (-partial_chain).
TEST_F(ChainVerify, TrustedCasKeepTheirNameConstraints) {
  enum Setup { kRootOnly, kRootAndCa, kCaAlone };
  const char* const setupNames[] = {"the root trusted", "the root and the CA trusted", "the CA trusted alone"};
  struct Row {
    const char* root;
    const char* ca;
    const char* leaf;
    const char* host;  // the leaf's host, or null when it names none
    bool verifies[3];  // per set-up
  };
  const Row rows[] = {
      {"nct_root", "nct_ca_dns_bad_exclude", "nct_dns_cn_bad", "bad.x.example", {false, false, false}},
      {"nct_root", "nct_ca_ip_v4_exclude", "nct_ip_v4_in", nullptr, {false, false, false}},
      {"nct_root", "nct_ca_dns_exact_permit", "nct_dns_other", nullptr, {false, false, false}},
      {"nct_root", "nct_ca_dns_exact_permit", "nct_dns_cn", "host.x.example", {true, true, true}},
      // The constraints are the root's.
      {"anc_root", "anc_ca", "anc_bad", "bad.x.example", {false, false, true}},
      {"anc_root", "anc_ca", "anc_other", "other.example", {false, false, true}},
      {"anc_root", "anc_ca", "anc_host", "host.x.example", {true, true, true}},
  };
  const CERTCertTrust trusted{kRootTrust, kRootTrust, kRootTrust};
  int n = 0;
  for (const Row& r : rows) {
    const std::string root = std::string(r.root) + ".pem", ca = std::string(r.ca) + ".pem",
                      leafName = std::string(r.leaf) + ".pem";
    const std::string bothFile = dir_.File(std::string(r.ca) + "_and_root.pem");
    int catStatus = -1;
    ks::cert::testing::Run("cat " + ks::testing::ShellQuote(FixturePath(root)) + " " +
                               ks::testing::ShellQuote(FixturePath(ca)) + " > " + ks::testing::ShellQuote(bothFile),
                           &catStatus);
    ASSERT_EQ(catStatus, 0);
    for (const Setup setup : {kRootOnly, kRootAndCa, kCaAlone}) {
      SCOPED_TRACE(leafName + " under " + ca + " with " + setupNames[setup]);
      // A database of its own: the CAs of one table share their subject.
      ASSERT_NO_FATAL_FAILURE(Reopen("trusted_ca_" + std::to_string(++n) + ".db"));
      // Trusted alone, the CA still has the root above it, untrusted, as
      // when a server sends its whole chain.
      if (setup != kCaAlone) {
        ASSERT_NO_FATAL_FAILURE(AddPerm(root, trusted));
      } else {
        ASSERT_NO_FATAL_FAILURE(Hold({root}));
      }
      if (setup != kRootOnly) {
        ASSERT_NO_FATAL_FAILURE(AddPerm(ca, trusted));
      } else {
        ASSERT_NO_FATAL_FAILURE(Hold({ca}));
      }
      {
        Cert caCert = Temp(ca);
        ASSERT_NE(caCert, nullptr);
        PRTime notBefore = 0, notAfter = 0;
        ASSERT_EQ(CERT_GetCertTimes(caCert.get(), &notBefore, &notAfter), SEC_SUCCESS);
        t_ = notBefore + PRTime{86400} * 1000000;
      }
      Cert leaf = Temp(leafName);
      ASSERT_NE(leaf, nullptr);
      const bool verifies = r.verifies[setup];
      EXPECT_EQ(verifies ? 0 : SECERR_CERT_NOT_IN_NAME_SPACE, Verify(leaf.get(), CERT_USAGE_SSL_SERVER));
      if (r.host != nullptr) {
        EXPECT_EQ(CERT_VerifyCertName(leaf.get(), r.host), SEC_SUCCESS);
      }
      leaf.reset();
      std::string cmd = "openssl verify -auth_level 0 -attime " + AtTime() + " -purpose sslserver ";
      switch (setup) {
        case kRootOnly:
          cmd += "-CAfile " + ks::testing::ShellQuote(FixturePath(root)) + " -untrusted " +
                 ks::testing::ShellQuote(FixturePath(ca));
          break;
        case kRootAndCa: cmd += "-CAfile " + ks::testing::ShellQuote(bothFile); break;
        case kCaAlone:
          cmd += "-partial_chain -CAfile " + ks::testing::ShellQuote(FixturePath(ca)) + " -untrusted " +
                 ks::testing::ShellQuote(FixturePath(root));
          break;
      }
      cmd += " " + ks::testing::ShellQuote(FixturePath(leafName)) + " >/dev/null 2>&1";
      int status = -1;
      ks::cert::testing::Run(cmd, &status);
      EXPECT_EQ(verifies, status == 0) << cmd;
    }
  }
}

// SHA-2 signatures (make_sha2_fixtures.sh) are refused as signatures of an
// algorithm this library does not do, not as bad ones, in the log too and at
// the depth of the certificate so signed.
TEST_F(ChainVerify, Sha2SignaturesAreAnUnsupportedAlgorithm) {
  AddPerm("sha2_root.pem", CERTCertTrust{kRootTrust, kRootTrust, kRootTrust});
  {
    Cert root = Temp("sha2_root.pem");
    PRTime notBefore = 0, notAfter = 0;
    ASSERT_EQ(CERT_GetCertTimes(root.get(), &notBefore, &notAfter), SEC_SUCCESS);
    t_ = notBefore + PRTime{86400} * 1000000;
  }
  struct Case {
    const char* leaf;
    std::vector<std::string> intermediates;
    unsigned int depth;  // of the certificate with the SHA-2 signature
  };
  const Case cases[] = {
      {"sha2_leaf.pem", {"sha2_int.pem"}, 1},  // SHA-1 leaf, SHA-256 intermediate
      {"sha2_leaf_384.pem", {}, 0},
      {"sha2_leaf_512.pem", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    Hold(c.intermediates);
    Cert leaf = Temp(c.leaf);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(SECERR_INVALID_ALGORITHM, Verify(leaf.get(), CERT_USAGE_SSL_SERVER));
    CERTVerifyLog log{PORT_NewArena(2048), 0, nullptr, nullptr};
    EXPECT_EQ(SECERR_INVALID_ALGORITHM, Verify(leaf.get(), CERT_USAGE_SSL_SERVER, &log));
    ASSERT_EQ(1u, log.count);
    EXPECT_EQ(SECERR_INVALID_ALGORITHM, log.head->error);
    EXPECT_EQ(c.depth, log.head->depth);
    CERT_ReleaseVerifyLog(&log);
    // Without signature checks the chain is sound.
    PORT_SetError(0);
    EXPECT_EQ(CERT_VerifyCert(&h_, leaf.get(), PR_FALSE, CERT_USAGE_SSL_SERVER, t_, nullptr, nullptr), SEC_SUCCESS)
        << PORT_GetError();
    leaf.reset();
    held_.clear();
  }
}

// A permanent certificate is a CA for the words its trust makes it a valid
// CA in, whatever its extensions; without such trust they decide.
TEST_F(ChainVerify, TrustMakesAPermanentCertificateACa) {
  Cert leaf = Temp("ch_leaf.pem");  // CA:FALSE, no certificate type
  ASSERT_NE(leaf, nullptr);
  unsigned int types = 99;
  EXPECT_FALSE(CERT_IsCACert(leaf.get(), &types));
  EXPECT_EQ(types, 99u);
  struct Case {
    CERTCertTrust trust;
    bool isCA;
    unsigned int types;
  };
  const Case cases[] = {
      {{TRUST_VALID_CA, 0, 0}, true, CERT_TYPE_SSL_CA},
      {{0, TRUST_VALID_CA | TRUST_TRUSTED_CA, 0}, true, CERT_TYPE_EMAIL_CA},
      {{TRUST_VALID_CA, 0, TRUST_VALID_CA}, true, CERT_TYPE_SSL_CA | CERT_TYPE_OBJECT_SIGNING_CA},
      {{TRUST_VALID_PEER | TRUST_TRUSTED_PEER, 0, 0}, false, 0},  // a trusted peer is no CA
  };
  bool stored = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    if (!stored) {
      CERTCertTrust trust = c.trust;
      ASSERT_EQ(CERT_AddTempCertToPerm(leaf.get(), const_cast<char*>("Trusted Leaf"), &trust), SEC_SUCCESS);
      stored = true;
    } else {
      ASSERT_EQ(CERT_ChangeCertTrust(&h_, leaf.get(), &c.trust), SEC_SUCCESS);
    }
    types = 0;
    EXPECT_EQ(CERT_IsCACert(leaf.get(), &types) != PR_FALSE, c.isCA);
    if (c.isCA) {
      EXPECT_EQ(types, c.types);
    }
  }
  // A CA by its extensions stays one with trust that names no CA word.
  AddPerm("ch_int.pem", CERTCertTrust{TRUST_VALID_PEER, 0, 0});
  Cert ca = Temp("ch_int.pem");
  types = 0;
  EXPECT_TRUE(CERT_IsCACert(ca.get(), &types));
  EXPECT_EQ(types, static_cast<unsigned int>(CERT_TYPE_SSL_CA | CERT_TYPE_EMAIL_CA));
}

// A root and leaves whose ends lie past 2049 (GeneralizedTime), and a list
// whose next update does too (make_time_fixtures.sh), verified in mid-2050
// and after the leaves' end in 2051, as OpenSSL verifies them.
TEST_F(ChainVerify, DatesPastTwoThousandFortyNine) {
  AddPerm("gt_root.pem", CERTCertTrust{kRootTrust, kRootTrust, kRootTrust});
  ASSERT_NO_FATAL_FAILURE(ImportCrl("gt_crl.pem"));
  constexpr PRTime kMid2050 = PRTime{2537654400} * 1000000;  // 2050-06-01
  constexpr PRTime kMid2051 = PRTime{2569190400} * 1000000;  // 2051-06-01
  struct Case {
    const char* leaf;
    PRTime at;
    int error;
  };
  const Case cases[] = {
      {"gt_leaf.pem", kMid2050, 0},
      {"gt_leaf_rev.pem", kMid2050, SECERR_REVOKED_CERTIFICATE},
      {"gt_leaf.pem", kMid2051, SECERR_EXPIRED_CERTIFICATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " at " + std::to_string(c.at / 1000000));
    t_ = c.at;
    Cert leaf = Temp(c.leaf);
    ASSERT_NE(leaf, nullptr) << PORT_GetError();
    EXPECT_EQ(c.error, Verify(leaf.get(), CERT_USAGE_SSL_SERVER));
    std::string cmd = "openssl verify -auth_level 0 -attime " + AtTime() + " -purpose sslserver -CAfile " +
                      ks::testing::ShellQuote(FixturePath("gt_root.pem")) + " -crl_check -CRLfile " +
                      ks::testing::ShellQuote(FixturePath("gt_crl.pem")) + " " +
                      ks::testing::ShellQuote(FixturePath(c.leaf)) + " >/dev/null 2>&1";
    int status = -1;
    ks::cert::testing::Run(cmd, &status);
    EXPECT_EQ(c.error == 0, status == 0) << cmd;
  }
}

TEST_F(ChainVerify, IssuerTrustDecidesPerUsage) {
  AddPerm("ch_int.pem", CERTCertTrust{0, 0, 0});
  Cert leaf = Temp("ch_leaf.pem");
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(0, Verify(leaf.get(), CERT_USAGE_SSL_CLIENT));
  // A root trusted for servers only does not vouch for a client.
  Cert root = Temp("ch_root.pem");
  CERTCertTrust serverOnly{TRUST_VALID_CA | TRUST_TRUSTED_CA, 0, 0};
  ASSERT_EQ(CERT_ChangeCertTrust(&h_, root.get(), &serverOnly), SEC_SUCCESS);
  EXPECT_EQ(0, Verify(leaf.get(), CERT_USAGE_SSL_SERVER));
  EXPECT_EQ(SECERR_UNTRUSTED_ISSUER, Verify(leaf.get(), CERT_USAGE_SSL_CLIENT));
  // Step-up needs the step-up trust bit and the approval bit in every
  // issuer's key usage; these issuers lack the latter.
  EXPECT_EQ(SECERR_INADEQUATE_KEY_USAGE, Verify(leaf.get(), CERT_USAGE_SSL_SERVER_STEP_UP));
  // An object signer without the object-signing type needs a
  // protected-object-signing CA.
  Cert issuer = Temp("ch_int.pem");
  CERTCertTrust objectSigning{0, 0, TRUST_VALID_CA | TRUST_TRUSTED_CA};
  ASSERT_EQ(CERT_ChangeCertTrust(&h_, issuer.get(), &objectSigning), SEC_SUCCESS);
  EXPECT_EQ(SECERR_INADEQUATE_CERT_TYPE, Verify(leaf.get(), CERT_USAGE_OBJECT_SIGNER));
  CERTCertTrust isProtected{0, 0, TRUST_VALID_CA | TRUST_TRUSTED_CA | TRUST_PROTECTED_OBJECT_SIGNING_CA};
  ASSERT_EQ(CERT_ChangeCertTrust(&h_, issuer.get(), &isProtected), SEC_SUCCESS);
  EXPECT_EQ(0, Verify(leaf.get(), CERT_USAGE_OBJECT_SIGNER));
  // Usages that are not verified by themselves are refused without a log.
  EXPECT_EQ(SECERR_INVALID_ARGS, Verify(leaf.get(), CERT_USAGE_USER_CERT_IMPORT));
  EXPECT_EQ(SECERR_INVALID_ARGS, Verify(leaf.get(), CERT_USAGE_PROTECTED_OBJECT_SIGNER));
}

TEST_F(ChainVerify, LeafTrustDecidesWithoutIssuer) {
  // The orphan's issuer is unknown: only its own trust can pass it.
  AddPerm("ch_leaf_orphan.pem", CERTCertTrust{TRUST_VALID_PEER | TRUST_TRUSTED_PEER, 0, 0});
  Cert leaf = Temp("ch_leaf_orphan.pem");
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(0, Verify(leaf.get(), CERT_USAGE_SSL_SERVER));
  EXPECT_EQ(0, Verify(leaf.get(), CERT_USAGE_SSL_CLIENT));
  EXPECT_EQ(SECERR_UNKNOWN_ISSUER, Verify(leaf.get(), CERT_USAGE_EMAIL_SIGNER));
  CERTCertTrust validOnly{TRUST_VALID_PEER, 0, 0};
  ASSERT_EQ(CERT_ChangeCertTrust(&h_, leaf.get(), &validOnly), SEC_SUCCESS);
  EXPECT_EQ(SECERR_UNTRUSTED_CERT, Verify(leaf.get(), CERT_USAGE_SSL_SERVER));
}

TEST_F(ChainVerify, LogRecordsEveryProblemAtItsDepth) {
  Hold({"ch_int_exp.pem"});
  Cert leaf = Temp("ch_leaf_intexp.pem");
  ASSERT_NE(leaf, nullptr);
  CERTVerifyLog log{PORT_NewArena(2048), 0, nullptr, nullptr};
  ASSERT_NE(log.arena, nullptr);
  // Logged problems do not end the walk: it goes on to the trusted root,
  // and the verification fails with the shallowest problem.
  EXPECT_EQ(SECERR_INADEQUATE_KEY_USAGE, Verify(leaf.get(), CERT_USAGE_SSL_CA, &log));
  std::vector<std::pair<long, unsigned int>> got;
  for (CERTVerifyLogNode* n = log.head; n != nullptr; n = n->next) got.emplace_back(n->error, n->depth);
  const std::vector<std::pair<long, unsigned int>> want{
      {SECERR_INADEQUATE_KEY_USAGE, 0},         // no certificate signing in the leaf
      {SECERR_INADEQUATE_CERT_TYPE, 0},         // not an SSL CA
      {SECERR_EXPIRED_ISSUER_CERTIFICATE, 1},   // the intermediate expired
  };
  EXPECT_EQ(want, got);
  EXPECT_EQ(want.size(), log.count);
  CERT_ReleaseVerifyLog(&log);

  // A bad signature is recorded at the leaf and the walk reaches the root.
  Hold({"ch_int.pem"});
  Cert bad = Temp("ch_leaf_badsig.pem");
  CERTVerifyLog log2{PORT_NewArena(2048), 0, nullptr, nullptr};
  EXPECT_EQ(SECERR_BAD_SIGNATURE, Verify(bad.get(), CERT_USAGE_SSL_SERVER, &log2));
  ASSERT_EQ(1u, log2.count);
  EXPECT_EQ(SECERR_BAD_SIGNATURE, log2.head->error);
  EXPECT_EQ(0u, log2.head->depth);
  EXPECT_TRUE(CERT_CompareCerts(log2.head->cert, bad.get()));
  CERT_ReleaseVerifyLog(&log2);

  // A clean verification adds nothing and passes with a log too (the
  // damaged copy shares the good one's key in the store: release it first).
  bad.reset();
  Cert good = Temp("ch_leaf.pem");
  CERTVerifyLog log3{PORT_NewArena(2048), 0, nullptr, nullptr};
  EXPECT_EQ(0, Verify(good.get(), CERT_USAGE_SSL_SERVER, &log3));
  EXPECT_EQ(0u, log3.count);
  CERT_ReleaseVerifyLog(&log3);
}

// A verify log changes neither the verdict nor the error: without one the
// first problem met ends the verification, with one every problem is
// recorded and the error is the shallowest node's; the checks meet a
// certificate's own problems before those of its issuer, so the two agree.
// Rows whose walk
// stops on a failure of its own (no issuer, an untrusted self-issued one, a
// name outside a CA's constraints) after a problem of the leaf; revoked
// leaves under a faulty issuer; object signers without the object-signing
// type, which only a protected-object-signing CA vouches for.
TEST_F(ChainVerify, ALogChangesNeitherTheVerdictNorTheError) {
  // What the database holds: trusted certificates, others entered for the
  // row, and a revocation list.
  struct Store {
    const char* name;
    std::vector<std::pair<std::string, CERTCertTrust>> trusted;
    std::vector<std::string> held;
    const char* crl;
  };
  const CERTCertTrust root{kRootTrust, kRootTrust, kRootTrust};
  const CERTCertTrust protectedSigning{0, 0, TRUST_VALID_CA | TRUST_TRUSTED_CA | TRUST_PROTECTED_OBJECT_SIGNING_CA};
  const Store chRoot{
      "ch_root", {{"ch_root.pem", root}}, {"ch_int.pem", "ch_int_exp.pem", "ch_self.pem", "ch_nc.pem"}, nullptr};
  const Store chRootList{"ch_root and ch_int's list", {{"ch_root.pem", root}}, {"ch_int.pem"}, "ch_int_crl.pem"};
  const Store chProtected{"ch_root and ch_int, a protected-object-signing CA",
                          {{"ch_root.pem", root}, {"ch_int.pem", protectedSigning}},
                          {},
                          nullptr};
  const Store ancRoot{"anc_root", {{"anc_root.pem", root}}, {"anc_ca.pem"}, nullptr};
  const Store ancCa{"anc_ca alone", {{"anc_ca.pem", root}}, {"anc_root.pem"}, nullptr};
  const Store rvRoot{"rv_root and rv_noca's list", {{"rv_root.pem", root}}, {"rv_noca.pem"}, "rv_noca_crl.pem"};
  // 30 days after the leaf's not-before (the one-day certificates have
  // expired), a day after its not-after, two days before its not-before.
  enum When { kInside, kAfterEnd, kBeforeStart };
  const char* const whenNames[] = {"inside", "after the end", "before the start"};
  struct Row {
    const char* leaf;
    const Store* store;
    When when;
    CERTCertUsage usage;
    int error;  // 0: verifies
  };
  constexpr CERTCertUsage kServer = CERT_USAGE_SSL_SERVER;
  constexpr CERTCertUsage kSigner = CERT_USAGE_OBJECT_SIGNER;
  const Row rows[] = {
      {"ch_leaf.pem", &chRoot, kInside, kServer, 0},
      {"ch_leaf.pem", &chRoot, kAfterEnd, kServer, SECERR_EXPIRED_CERTIFICATE},
      // Its issuers are not valid yet either.
      {"ch_leaf.pem", &chRoot, kBeforeStart, kServer, SECERR_EXPIRED_CERTIFICATE},
      {"ch_leaf_exp.pem", &chRoot, kInside, kServer, SECERR_EXPIRED_CERTIFICATE},
      {"ch_leaf_intexp.pem", &chRoot, kInside, kServer, SECERR_EXPIRED_ISSUER_CERTIFICATE},
      {"ch_leaf_badsig.pem", &chRoot, kAfterEnd, kServer, SECERR_EXPIRED_CERTIFICATE},
      // The walk stops on a failure of its own, after the leaf's expiry.
      {"ch_leaf_orphan.pem", &chRoot, kInside, kServer, SECERR_UNKNOWN_ISSUER},
      {"ch_leaf_orphan.pem", &chRoot, kAfterEnd, kServer, SECERR_EXPIRED_CERTIFICATE},
      {"ch_leaf_self.pem", &chRoot, kInside, kServer, SECERR_UNTRUSTED_ISSUER},
      {"ch_leaf_self.pem", &chRoot, kAfterEnd, kServer, SECERR_EXPIRED_CERTIFICATE},
      {"ch_leaf_nc_bad.pem", &chRoot, kInside, kServer, SECERR_CERT_NOT_IN_NAME_SPACE},
      {"ch_leaf_nc_bad.pem", &chRoot, kAfterEnd, kServer, SECERR_EXPIRED_CERTIFICATE},
      {"anc_other.pem", &ancRoot, kInside, kServer, SECERR_CERT_NOT_IN_NAME_SPACE},  // the trusted root's constraints
      {"anc_other.pem", &ancRoot, kAfterEnd, kServer, SECERR_EXPIRED_CERTIFICATE},
      {"anc_other.pem", &ancCa, kInside, kServer, 0},
      {"anc_other.pem", &ancCa, kAfterEnd, kServer, SECERR_EXPIRED_CERTIFICATE},
      // A certificate's own problems come before its issuer's.
      {"ch_leaf_rev.pem", &chRootList, kInside, kServer, SECERR_REVOKED_CERTIFICATE},
      {"ch_leaf_rev.pem", &chRootList, kAfterEnd, kServer, SECERR_EXPIRED_CERTIFICATE},  // the list has expired too
      {"rv_leaf.pem", &rvRoot, kInside, kServer, SECERR_REVOKED_CERTIFICATE},  // by an issuer that is no CA
      // Object signers without the object-signing type.
      {"ch_leaf.pem", &chProtected, kInside, kSigner, 0},
      {"ch_leaf.pem", &chRoot, kInside, kSigner, SECERR_INADEQUATE_CERT_TYPE},
      {"ch_leaf.pem", &chProtected, kAfterEnd, kSigner, SECERR_EXPIRED_CERTIFICATE},
      // With a log the walk goes past the bad signature to the protected CA.
      {"ch_leaf_badsig.pem", &chProtected, kInside, kSigner, SECERR_INADEQUATE_CERT_TYPE},
      // The walk's own problem at the leaf's depth.
      {"ch_leaf_orphan.pem", &chRoot, kInside, kSigner, SECERR_INADEQUATE_CERT_TYPE},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.leaf) + " usage " + std::to_string(r.usage) + " " + whenNames[r.when] + " trusting " +
                 r.store->name);
    ASSERT_NO_FATAL_FAILURE(Reopen("log_" + std::to_string(++n) + ".db"));
    for (const auto& [name, trust] : r.store->trusted) {
      ASSERT_NO_FATAL_FAILURE(AddPerm(name, trust));
    }
    ASSERT_NO_FATAL_FAILURE(Hold(r.store->held));
    if (r.store->crl != nullptr) {
      ASSERT_NO_FATAL_FAILURE(ImportCrl(r.store->crl));
    }
    Cert leaf = Temp(r.leaf);
    ASSERT_NE(leaf, nullptr);
    PRTime notBefore = 0, notAfter = 0;
    ASSERT_EQ(CERT_GetCertTimes(leaf.get(), &notBefore, &notAfter), SEC_SUCCESS);
    constexpr PRTime kDay = PRTime{86400} * 1000000;
    t_ = r.when == kInside ? notBefore + 30 * kDay : r.when == kAfterEnd ? notAfter + kDay : notBefore - 2 * kDay;
    EXPECT_EQ(r.error, Verify(leaf.get(), r.usage)) << "without a log";
    CERTVerifyLog log{PORT_NewArena(2048), 0, nullptr, nullptr};
    ASSERT_NE(log.arena, nullptr);
    EXPECT_EQ(r.error, Verify(leaf.get(), r.usage, &log)) << "with a log";
    if (r.error == 0) {
      EXPECT_EQ(0u, log.count);
    } else if (log.head == nullptr) {
      ADD_FAILURE() << "nothing logged";
    } else {
      EXPECT_EQ(r.error, log.head->error);
    }
    CERT_ReleaseVerifyLog(&log);
  }
}

TEST_F(ChainVerify, LogKeepsNodesSortedByDepth) {
  Cert a = Temp("ch_root.pem");
  CERTVerifyLog log{PORT_NewArena(2048), 0, nullptr, nullptr};
  AddToVerifyLog(&log, a.get(), 1, 2, 0);
  AddToVerifyLog(&log, a.get(), 2, 0, 0);
  AddToVerifyLog(&log, a.get(), 3, 1, 0);
  AddToVerifyLog(&log, a.get(), 4, 0, 0);
  AddToVerifyLog(&log, a.get(), 5, 2, 0);
  std::vector<long> order;
  for (CERTVerifyLogNode* n = log.head; n != nullptr; n = n->next) order.push_back(n->error);
  EXPECT_EQ((std::vector<long>{2, 4, 3, 1, 5}), order);
  std::vector<long> back;
  for (CERTVerifyLogNode* n = log.tail; n != nullptr; n = n->prev) back.push_back(n->error);
  EXPECT_EQ((std::vector<long>{5, 1, 3, 4, 2}), back);
  CERT_ReleaseVerifyLog(&log);
}

TEST_F(ChainVerify, RefusedKeyFailsUnderATrustedRoot) {
  AddPerm("ch_evil.pem", CERTCertTrust{kRootTrust, 0, 0});
  Cert evil = Temp("ch_evil.pem");
  ASSERT_NE(evil, nullptr);
  ASSERT_EQ(CERT_EVIL_CERT_KEY_LEN, evil->certKey.len);
  EXPECT_EQ(0, Verify(evil.get(), CERT_USAGE_SSL_CA));
  ASSERT_EQ(CERT_SetEvilCertKey(&evil->certKey), SEC_SUCCESS);
  EXPECT_EQ(SECERR_REVOKED_CERTIFICATE, Verify(evil.get(), CERT_USAGE_SSL_CA));
  EXPECT_EQ(SECERR_REVOKED_CERTIFICATE, Verify(evil.get(), CERT_USAGE_VERIFY_CA));
  ASSERT_EQ(CERT_SetEvilCertKey(nullptr), SEC_SUCCESS);
  EXPECT_EQ(0, Verify(evil.get(), CERT_USAGE_VERIFY_CA));
}

}  // namespace

namespace {

// The subjects of a certificate list, as OpenSSL's one-line text.
std::vector<std::string> Subjects(const CERTCertificateList* list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->len; ++i) {
    Cert c(CERT_DecodeDERCertificate(&list->certs[i], PR_TRUE, nullptr));
    out.push_back(c && c->subjectName ? c->subjectName : "(undecodable)");
  }
  return out;
}

std::string Subject(const std::string& fixture) {
  Bytes der = Der(fixture);
  SECItem item = ItemOf(der);
  Cert c(CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr));
  return c && c->subjectName ? c->subjectName : "(undecodable)";
}

TEST_F(ChainVerify, ChainFromCertIsTheChainOpenSslShows) {
  Hold({"ch_int.pem"});
  Cert leaf = Temp("ch_leaf.pem");
  CERTCertificateList* list = CERT_CertChainFromCert(&h_, leaf.get());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(3, list->len);
  EXPECT_EQ(0, SECITEM_CompareItem(&list->certs[0], &leaf->derCert));
  EXPECT_EQ((std::vector<std::string>{Subject("ch_leaf.pem"), Subject("ch_int.pem"), Subject("ch_root.pem")}),
            Subjects(list));
  CERT_DestroyCertificateList(list);
  // OpenSSL builds the same path: leaf, intermediate, root (depth lines).
  const std::string out = ks::cert::testing::Run(
      "openssl verify -auth_level 0 -attime " + AtTime() + " -show_chain -CAfile " +
      ks::testing::ShellQuote(FixturePath("ch_root.pem")) + " -untrusted " +
      ks::testing::ShellQuote(FixturePath("ch_int.pem")) + " " + ks::testing::ShellQuote(FixturePath("ch_leaf.pem")));
  EXPECT_NE(out.find("depth=0: O = Chain Test, CN = www.example.com"), std::string::npos) << out;
  EXPECT_NE(out.find("depth=1: O = Chain Test, CN = Chain Int"), std::string::npos) << out;
  EXPECT_NE(out.find("depth=2: O = Chain Test, CN = Chain Root"), std::string::npos) << out;
}

TEST_F(ChainVerify, ChainFromCertEndsOnACrossSignedCycle) {
  Hold({"ch_xa.pem", "ch_xb.pem"});
  Cert a = Temp("ch_xa.pem");
  CERTCertificateList* list = CERT_CertChainFromCert(&h_, a.get());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ((std::vector<std::string>{Subject("ch_xa.pem"), Subject("ch_xb.pem")}), Subjects(list));
  CERT_DestroyCertificateList(list);
  // A certificate whose issuer is unknown is a list of one.
  Cert orphan = Temp("ch_leaf_orphan.pem");
  list = CERT_CertChainFromCert(&h_, orphan.get());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(1, list->len);
  CERT_DestroyCertificateList(list);
}

TEST_F(ChainVerify, CaNicknames) {
  using ks::cert::testing::Text;
  Cert ca = Temp("ch_int.pem");
  Text name(CERT_MakeCANickname(ca.get()));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ("Chain Int - Chain Test", name.get());
  // A taken nickname gets a counter.
  AddPerm("ch_int.pem", CERTCertTrust{TRUST_VALID_CA, 0, 0}, "Chain Int - Chain Test");
  Cert other = Temp("ch_up0.pem");
  CERT_AddTempCertToPerm(other.get(), const_cast<char*>("Chain Upper 0 - Chain Test"), nullptr);
  Cert lower = Temp("ch_lo0a.pem");  // issued by "Chain Test" too
  Text lowerName(CERT_MakeCANickname(lower.get()));
  EXPECT_STREQ("Chain Lower 0a - Chain Test", lowerName.get());
  // The nickname a certificate carries wins and is made unique by
  // CERT_GetNickName only.
  Cert nick = Temp("ch_nick.pem");
  Text carried(CERT_MakeCANickname(nick.get()));
  EXPECT_STREQ("Nick CA", carried.get());
  Text unique(CERT_GetNickName(nick.get(), &h_, nullptr));
  EXPECT_STREQ("Nick CA", unique.get());
  AddPerm("ch_nick.pem", CERTCertTrust{TRUST_VALID_CA, 0, 0}, "Nick CA");
  Text second(CERT_GetNickName(nick.get(), &h_, nullptr));
  EXPECT_STREQ("Nick CA #1", second.get());
  EXPECT_EQ(nullptr, CERT_GetNickName(ca.get(), &h_, nullptr));
}

TEST_F(ChainVerify, ImportCaChainTakesOnlyValidCasIntoTheDefaultDatabase) {
  CERT_SetDefaultCertDB(&h_);
  std::vector<Bytes> ders{Der("ch_int.pem"), Der("ch_leaf.pem"), Der("ch_nick.pem"), Der("ch_root.pem")};
  std::vector<SECItem> items;
  for (auto& d : ders) items.push_back(ItemOf(d));
  ASSERT_EQ(SEC_SUCCESS, CERT_ImportCAChain(items.data(), static_cast<int>(items.size()),
                                            CERT_USAGE_USER_CERT_IMPORT));
  Cert ca(CERT_FindCertByNickname(&h_, const_cast<char*>("Chain Int - Chain Test")));
  ASSERT_NE(ca, nullptr);
  EXPECT_TRUE(ca->isperm);
  CERTCertTrust trust{};
  ASSERT_EQ(SEC_SUCCESS, CERT_GetCertTrust(ca.get(), &trust));
  // A CA without a type extension counts as an SSL and e-mail CA.
  EXPECT_EQ(TRUST_VALID_CA, trust.sslFlags);
  EXPECT_EQ(TRUST_VALID_CA, trust.emailFlags);
  EXPECT_EQ(0u, trust.objectSigningFlags);
  Cert nick(CERT_FindCertByNickname(&h_, const_cast<char*>("Nick CA")));
  EXPECT_NE(nick, nullptr);
  // The leaf is no CA: not imported. The root was there already: untouched.
  Cert leaf = Temp("ch_leaf.pem");
  EXPECT_FALSE(leaf->isperm);
  Cert root = Temp("ch_root.pem");
  ASSERT_EQ(SEC_SUCCESS, CERT_GetCertTrust(root.get(), &trust));
  EXPECT_EQ(kRootTrust, trust.sslFlags);
  // Bytes that are no certificate end the import.
  unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  SECItem bad{0, junk, sizeof junk};
  EXPECT_EQ(SEC_FAILURE, CERT_ImportCAChain(&bad, 1, CERT_USAGE_SSL_CA));
  CERT_SetDefaultCertDB(nullptr);
}

}  // namespace

namespace {

std::vector<std::string> Nicknames(CERTCertDBHandle* h, int what) {
  std::vector<std::string> out;
  CERTCertNicknames* list = CERT_GetCertNicknames(h, what, nullptr);
  if (list == nullptr) return {"(null)"};
  int total = 0;
  for (int i = 0; i < list->numnicknames; ++i) {
    out.emplace_back(list->nicknames[i]);
    total += static_cast<int>(out.back().size());
  }
  EXPECT_EQ(total, list->totallen);
  CERT_FreeNicknames(list);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ChainVerify, ImportByUsageNamesAndTrustsAndListsTheCertificates) {
  // A single CA keeps the nickname given.
  Bytes intDer = Der("ch_int.pem"), leafDer = Der("ch_leaf.pem"), nickDer = Der("ch_nick.pem");
  SECItem intItem = ItemOf(intDer), leafItem = ItemOf(leafDer), nickItem = ItemOf(nickDer);
  SECItem* one[] = {&intItem};
  CERTCertificate** certs = nullptr;
  ASSERT_EQ(SEC_SUCCESS, CERT_ImportCerts(&h_, CERT_USAGE_USER_CERT_IMPORT, 1, one, &certs, PR_TRUE, PR_FALSE,
                                          const_cast<char*>("My CA")));
  ASSERT_NE(certs, nullptr);
  EXPECT_STREQ("My CA", certs[0]->nickname);
  CERT_DestroyCertArray(certs, 1);

  // Within a chain the CA gets a CA nickname, the other the one given.
  SECItem* two[] = {&nickItem, &leafItem};
  ASSERT_EQ(SEC_SUCCESS, CERT_ImportCerts(&h_, CERT_USAGE_USER_CERT_IMPORT, 2, two, &certs, PR_TRUE, PR_FALSE,
                                          const_cast<char*>("Leaf")));
  EXPECT_STREQ("Nick CA", certs[0]->nickname);
  EXPECT_STREQ("Leaf", certs[1]->nickname);
  CERTCertTrust trust{};
  ASSERT_EQ(SEC_SUCCESS, CERT_GetCertTrust(certs[1], &trust));
  EXPECT_EQ(TRUST_VALID_PEER, trust.sslFlags);  // an SSL client by default
  EXPECT_EQ(TRUST_VALID_PEER, trust.emailFlags);
  EXPECT_EQ(0u, trust.objectSigningFlags);
  CERT_DestroyCertArray(certs, 2);

  // A failed save does not stop the others, and is reported.
  Bytes orphanDer = Der("ch_leaf_orphan.pem"), upDer = Der("ch_up1.pem");
  SECItem orphanItem = ItemOf(orphanDer), upItem = ItemOf(upDer);
  unsigned char junk[] = {0x30, 0x00};
  SECItem junkItem{0, junk, sizeof junk};
  SECItem* three[] = {&orphanItem, &junkItem, &upItem};
  PORT_SetError(0);
  // "My CA" belongs to another subject: the orphan cannot take it.
  EXPECT_EQ(SEC_FAILURE, CERT_ImportCerts(&h_, CERT_USAGE_USER_CERT_IMPORT, 3, three, &certs, PR_TRUE, PR_FALSE,
                                          const_cast<char*>("My CA")));
  EXPECT_NE(0, PORT_GetError());
  ASSERT_NE(certs, nullptr);
  EXPECT_NE(certs[0], nullptr);
  EXPECT_EQ(certs[1], nullptr);
  ASSERT_NE(certs[2], nullptr);
  EXPECT_FALSE(certs[0]->isperm);
  EXPECT_TRUE(certs[2]->isperm);
  EXPECT_STREQ("Chain Upper 1 - Chain Test", certs[2]->nickname);
  CERT_DestroyCertArray(certs, 3);

  // Usage 3 grants nothing on import: nothing saved.
  Bytes lowDer = Der("ch_lo0b.pem");
  SECItem lowItem = ItemOf(lowDer);
  SECItem* low[] = {&lowItem};
  ASSERT_EQ(SEC_SUCCESS, CERT_ImportCerts(&h_, CERT_USAGE_SSL_CA, 1, low, &certs, PR_TRUE, PR_FALSE, nullptr));
  EXPECT_FALSE(certs[0]->isperm);
  CERT_DestroyCertArray(certs, 1);

  // Lists by selector.
  Cert leaf = Temp("ch_leaf.pem");
  CERTCertTrust user{TRUST_VALID_PEER | TRUST_USER, TRUST_VALID_PEER, 0};
  ASSERT_EQ(SEC_SUCCESS, CERT_ChangeCertTrust(&h_, leaf.get(), &user));
  using V = std::vector<std::string>;
  EXPECT_EQ((V{"Chain Upper 1 - Chain Test", "Leaf", "My CA", "Nick CA"}), Nicknames(&h_, SEC_CERT_NICKNAMES_ALL));
  EXPECT_EQ((V{"Leaf"}), Nicknames(&h_, SEC_CERT_NICKNAMES_USER));
  EXPECT_EQ((V{"Leaf"}), Nicknames(&h_, SEC_CERT_NICKNAMES_SERVER));
  EXPECT_EQ((V{"Chain Upper 1 - Chain Test", "My CA", "Nick CA"}), Nicknames(&h_, SEC_CERT_NICKNAMES_CA));

  // Only the root is trusted for client CAs.
  CERTDistNames* names = CERT_GetSSLCACerts(&h_);
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(1, names->nnames);
  Cert root = Temp("ch_root.pem");
  EXPECT_EQ(0, SECITEM_CompareItem(&names->names[0], &root->derSubject));
  CERT_FreeDistNames(names);
}

}  // namespace

namespace {

TEST_F(ChainVerify, TrustByUsageAndCertificateLists) {
  AddPerm("ch_leaf.pem", CERTCertTrust{0, 0, 0}, "Leaf");
  Cert leaf = Temp("ch_leaf.pem");
  ASSERT_TRUE(leaf->isperm);
  CERTCertTrust t{};
  // Usage 7: user trust where the types are (client, e-mail by default).
  ASSERT_EQ(SEC_SUCCESS, CERT_ChangeCertTrustByUsage(&h_, leaf.get(), CERT_USAGE_USER_CERT_IMPORT));
  ASSERT_EQ(SEC_SUCCESS, CERT_GetCertTrust(leaf.get(), &t));
  EXPECT_EQ(TRUST_USER, t.sslFlags);
  EXPECT_EQ(TRUST_VALID_PEER | TRUST_USER, t.emailFlags);
  EXPECT_EQ(0u, t.objectSigningFlags);
  // Usage 1 adds nothing; a temporary certificate is left alone.
  ASSERT_EQ(SEC_SUCCESS, CERT_ChangeCertTrustByUsage(&h_, leaf.get(), CERT_USAGE_SSL_SERVER));
  Cert temp = Temp("ch_leaf_p10.pem");
  EXPECT_EQ(SEC_SUCCESS, CERT_ChangeCertTrustByUsage(&h_, temp.get(), CERT_USAGE_USER_CERT_IMPORT));
  EXPECT_EQ(SEC_FAILURE, CERT_GetCertTrust(temp.get(), &t));

  // A list owns one reference per certificate.
  CERTCertList* list = CERT_NewCertList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(SEC_SUCCESS, CERT_AddCertToList(list, CERT_DupCertificate(leaf.get())));
  EXPECT_EQ(SEC_SUCCESS, CERT_AddCertToList(list, CERT_DupCertificate(temp.get())));
  EXPECT_EQ(SEC_FAILURE, CERT_AddCertToList(list, nullptr));
  ASSERT_EQ(2, list->count);
  EXPECT_EQ(leaf.get(), list->list.next->cert);
  EXPECT_EQ(temp.get(), list->list.prev->cert);
  EXPECT_EQ(&list->list, list->list.next->next->next);
  CERT_DestroyCertList(list);
  EXPECT_EQ(1, temp->referenceCount);
}

}  // namespace

namespace {

// Puts the real clock back after a test that moved it.
struct ClockScope {
  explicit ClockScope(PRTime now) { PR_SetNowForTesting(now); }
  ~ClockScope() { PR_SetNowForTesting(0); }
  void Set(PRTime now) { PR_SetNowForTesting(now); }
};

std::vector<std::string> Serials(CERTCertList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (CERTCertListNode* n = list->list.next; n != &list->list; n = n->next) {
    out.push_back(ks::cert::testing::ToHex(n->cert->serialNumber));
  }
  CERT_DestroyCertList(list);
  return out;
}

TEST_F(ChainVerify, UserCertificatesOfferedForCaNames) {
  ClockScope clock(PRTime{1798761600} * 1000000);  // 2027-01-01: both valid
  Hold({"ch_int.pem"});
  const CERTCertTrust user{TRUST_VALID_PEER | TRUST_USER, 0, 0};
  AddPerm("ch_user_old.pem", user, "User");
  AddPerm("ch_user_new.pem", user, "User");
  Cert oldCert = Temp("ch_user_old.pem"), newCert = Temp("ch_user_new.pem"), ca = Temp("ch_int.pem");
  const std::string oldSerial = ks::cert::testing::ToHex(oldCert->serialNumber);
  const std::string newSerial = ks::cert::testing::ToHex(newCert->serialNumber);
  ASSERT_NE(nullptr, ca->subjectName);
  char* caName[] = {ca->subjectName};
  char* otherName[] = {const_cast<char*>("CN=Nobody, O=Chain Test")};
  using V = std::vector<std::string>;
  // Newest first; an empty list of CA names accepts every issuer.
  EXPECT_EQ((V{newSerial, oldSerial}), Serials(CERT_MatchUserCert(&h_, 0, 0, 1, caName, nullptr)));
  EXPECT_EQ((V{newSerial, oldSerial}), Serials(CERT_MatchUserCert(&h_, 0, 0, 0, nullptr, nullptr)));
  EXPECT_EQ(nullptr, CERT_MatchUserCert(&h_, 0, 0, 1, otherName, nullptr));
  // No certificate signing bit in these keys, no CA type.
  EXPECT_EQ(nullptr, CERT_MatchUserCert(&h_, KEY_USAGE_CERT_SIGN, 0, 1, caName, nullptr));
  EXPECT_EQ(nullptr, CERT_MatchUserCert(&h_, 0, CERT_TYPE_CA_MASK, 1, caName, nullptr));
  // 2031: the newest version has expired; the older one, still valid, is
  // not offered in its place.
  clock.Set(PRTime{1924992000} * 1000000);
  EXPECT_EQ(nullptr, CERT_MatchUserCert(&h_, 0, 0, 1, caName, nullptr));

  // Subjects by nickname; an unknown name fails the whole list.
  char* known[] = {const_cast<char*>("User")};
  CERTDistNames* names = CERT_DistNamesFromNicknames(&h_, known, 1);
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(1, names->nnames);
  EXPECT_EQ(0, SECITEM_CompareItem(&names->names[0], &oldCert->derSubject));
  CERT_FreeDistNames(names);
  char* unknown[] = {const_cast<char*>("User"), const_cast<char*>("Nobody")};
  EXPECT_EQ(nullptr, CERT_DistNamesFromNicknames(&h_, unknown, 2));
}


// Card (Fortezza) chains (make_card_chain_fixtures.sh): crafted certificates
// with empty signatures, verified without signature checks, against the
// compromised-key list krl.der (make_crl_fixtures.sh), which lists the card
// keys of fz_user.der and fz_listed.der.
class CardChainVerify : public ChainVerify {
 protected:
  void SetUp() override {
    ChainVerify::SetUp();
    if (HasFatalFailure()) return;
    t_ = PR_Now();
    Hold({"crl_ca.pem"});  // the list's issuer
    AddPerm("fz_root.der", CERTCertTrust{kRootTrust, kRootTrust, kRootTrust});
    AddPerm("fz_bare.der", CERTCertTrust{kRootTrust, kRootTrust, kRootTrust});
    AddPerm("fz_rsa_ca.pem", CERTCertTrust{kRootTrust, kRootTrust, kRootTrust});
  }
  void ImportKrl() {
    Bytes der = Der("krl.der");
    SECItem item = ItemOf(der);
    CERTSignedCrl* krl = CERT_ImportCRL(&h_, &item, nullptr, SEC_KRL_TYPE, nullptr);
    ASSERT_NE(krl, nullptr) << PORT_GetError();
    SEC_DestroyCrl(krl);
  }
  // 0 or the error code; the intermediates are held for the call only.
  int VerifyCard(const std::string& name, const std::vector<std::string>& intermediates, CERTCertUsage usage,
                 CERTVerifyLog* log = nullptr) {
    Hold(intermediates);
    Cert leaf = Temp(name);
    EXPECT_NE(leaf, nullptr) << name << " " << PORT_GetError();
    if (leaf == nullptr) return -1;
    PORT_SetError(0);
    const SECStatus rv = CERT_VerifyCert(&h_, leaf.get(), PR_FALSE, usage, t_, nullptr, log);
    const int error = rv == SEC_SUCCESS ? 0 : PORT_GetError();
    leaf.reset();
    held_.resize(1);  // keep the list's issuer
    return error;
  }
};

TEST_F(CardChainVerify, PrivilegesKeysAndTheCompromisedKeyList) {
  ImportKrl();
  const std::vector<std::string> kCa{"fz_ca.der"};
  struct Case {
    const char* leaf;
    std::vector<std::string> intermediates;
    CERTCertUsage usage;
    int error;
  };
  const Case cases[] = {
      // A user under a certificate authority under a policy creation authority.
      {"fz_user2.der", kCa, CERT_USAGE_SSL_CLIENT, 0},
      {"fz_user2.der", kCa, CERT_USAGE_SSL_SERVER, 0},
      {"fz_user2.der", kCa, CERT_USAGE_EMAIL_SIGNER, 0},
      // A card CA is an SSL and e-mail CA, never an object-signing one.
      {"fz_user2.der", kCa, CERT_USAGE_OBJECT_SIGNER, SECERR_INADEQUATE_CERT_TYPE},
      // A CA-level leaf needs a policy creation authority above it.
      {"fz_ca.der", {}, CERT_USAGE_SSL_CA, 0},
      {"fz_sub.der", kCa, CERT_USAGE_SSL_CA, SECERR_CA_CERT_INVALID},
      {"fz_user_sub.der", {"fz_sub.der", "fz_ca.der"}, CERT_USAGE_SSL_SERVER, SECERR_CA_CERT_INVALID},
      // The issuer of a user certificate needs the certificate authority privilege.
      {"fz_user_plain.der", {"fz_plain.der"}, CERT_USAGE_SSL_SERVER, SECERR_CA_CERT_INVALID},
      // Listed keys: the leaf's and an issuer's.
      {"fz_user.der", kCa, CERT_USAGE_SSL_SERVER, SECERR_REVOKED_KEY},
      {"fz_user_listed.der", {"fz_listed.der"}, CERT_USAGE_SSL_SERVER, SECERR_REVOKED_KEY},
      // Every issuer holds a card key, and one that can be read.
      {"fz_user_rsa.der", {}, CERT_USAGE_SSL_SERVER, SECERR_NOT_CARD_CERT_IN_CARD_CHAIN},
      {"fz_user_bare.der", {}, CERT_USAGE_SSL_SERVER, SECERR_BAD_KEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " usage " + std::to_string(c.usage));
    EXPECT_EQ(c.error, VerifyCard(c.leaf, c.intermediates, c.usage));
  }
}

TEST_F(CardChainVerify, WithoutACompromisedKeyListNoCardChainVerifies) {
  EXPECT_EQ(SECERR_KRL_NOT_FOUND, VerifyCard("fz_user2.der", {"fz_ca.der"}, CERT_USAGE_SSL_SERVER));
  // Chains without card keys do not need the list.
  EXPECT_EQ(0, VerifyCard("fz_kea_agree.der", {}, CERT_USAGE_SSL_SERVER));
  ImportKrl();
  EXPECT_EQ(0, VerifyCard("fz_user2.der", {"fz_ca.der"}, CERT_USAGE_SSL_SERVER));
}

TEST_F(CardChainVerify, LogRecordsCardProblemsAtTheirDepth) {
  ImportKrl();
  struct Case {
    const char* leaf;
    std::vector<std::string> intermediates;
    // (error, depth, argument) of each node.
    std::vector<std::tuple<long, unsigned int, uint32_t>> nodes;
  };
  const Case cases[] = {
      // The privilege is recorded once (a card CA needs no type of its own)
      // and the walk goes on to the trusted root.
      {"fz_user_plain.der", {"fz_plain.der"}, {{SECERR_CA_CERT_INVALID, 1, 0x10}}},
      {"fz_user_sub.der", {"fz_sub.der", "fz_ca.der"}, {{SECERR_CA_CERT_INVALID, 2, 0x20}}},
      {"fz_user_listed.der", {"fz_listed.der"}, {{SECERR_REVOKED_KEY, 1, 0}}},
      // A listed leaf ends the verification even with a log.
      {"fz_user.der", {"fz_ca.der"}, {{SECERR_REVOKED_KEY, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    CERTVerifyLog log{};
    log.arena = PORT_NewArena(512);
    ASSERT_NE(log.arena, nullptr);
    EXPECT_EQ(std::get<0>(c.nodes.front()), VerifyCard(c.leaf, c.intermediates, CERT_USAGE_SSL_SERVER, &log));
    std::vector<std::tuple<long, unsigned int, uint32_t>> got;
    for (CERTVerifyLogNode* n = log.head; n != nullptr; n = n->next) got.emplace_back(n->error, n->depth, n->arg);
    EXPECT_EQ(c.nodes, got);
    CERT_ReleaseVerifyLog(&log);
  }
}

// A server with a KEA key agrees keys: it needs key agreement, not key
// encipherment.
TEST_F(CardChainVerify, KeaServerNeedsKeyAgreement) {
  struct Case {
    const char* leaf;
    CERTCertUsage usage;
    int error;
  };
  const Case cases[] = {
      {"fz_kea_agree.der", CERT_USAGE_SSL_SERVER, 0},
      {"fz_kea_encipher.der", CERT_USAGE_SSL_SERVER, SECERR_INADEQUATE_KEY_USAGE},
      {"fz_kea_agree.der", CERT_USAGE_SSL_CLIENT, SECERR_INADEQUATE_KEY_USAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " usage " + std::to_string(c.usage));
    EXPECT_EQ(c.error, VerifyCard(c.leaf, {}, c.usage));
  }
}

}  // namespace
