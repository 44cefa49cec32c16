// The certificate and revocation-list listings over a real certificate
// database holding OpenSSL-made certificates and lists
// (testdata/make_listing_fixtures.sh), compared with what the OpenSSL
// command line reads from the same files.
#include "lib/libadmsslutil/cert_listings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/libadmsslutil/ssl_init.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/trust.h"
#include "security/lib/util/memory.h"
#include "tests/support/directory.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::RunCommand;
using ks::testing::ShellQuote;
using Bytes = std::vector<unsigned char>;

// Checks the listings, information blocks and name formatting against the openssl command's
// reading of the same DER files. Tests on the CertListings fixture put those files into a new
// database through Add and Store, capture what a listing writes and compare it field by field. The
// plain tests need no database: they call the label and day-text functions directly, or pass names
// assembled in memory by NameBuilder, whose values can be malformed in ways a normal encoder would
// not produce. Library objects and heap texts are held in unique_ptr types with matching deleters.
std::string Fixture(const std::string& name) { return std::string(KS_TESTDATA_DIR) + "/" + name; }

// A file that cannot be opened gives an empty vector; the failure then shows in Add or Store,
// which name the file.
Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The cmg functions return texts that must go back through PORT_Free, so the default deleter would
// not match.
struct TextDeleter {
  void operator()(char* p) const { PORT_Free(p); }
};
using Text = std::unique_ptr<char, TextDeleter>;
// Gives back one reference; the certificate stored in the database is not affected. Locals of this
// type are gone before TearDown closes the database.
struct CertDeleter {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;
// Also for the lists cmgFindCrlByName returns, each of which is a reference of the caller's own.
struct CrlDeleter {
  void operator()(CERTSignedCrl* c) const { SEC_DestroyCrl(c); }
};
using Crl = std::unique_ptr<CERTSignedCrl, CrlDeleter>;

// One "NAME=value" field of a key=value block.
std::string Field(const std::string& block, const std::string& name) {
  std::istringstream in(block);
  for (std::string line; std::getline(in, line);) {
    // The name must open the line, and the first such line wins. A forged field placed earlier in
    // the block would therefore be returned instead of the real one, which the line-end test
    // relies on.
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "<absent>";
}

// What `openssl <what> -inform DER -in <file> <option> -noout` prints after
// its "name=".
std::string OpenSsl(const std::string& what, const std::string& file, const std::string& option) {
  std::string out = RunCommand("openssl " + what + " -inform DER -in " + ShellQuote(Fixture(file)) + " " + option +
                               " -noout");
  const size_t eq = out.find('=');
  // Output without "=", such as an error text, is kept whole so that the failed comparison shows
  // it.
  out = eq == std::string::npos ? out : out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// An OpenSSL date ("Jan  5 00:00:00 2026 GMT") through strftime.
std::string Reformat(const std::string& openssl_date, const char* form) {
  std::tm tm{};
  if (strptime(openssl_date.c_str(), "%b %d %H:%M:%S %Y", &tm) == nullptr) return "<unparsed " + openssl_date + ">";
  // The openssl text has no weekday. The round trip through seconds since the epoch fills it in,
  // in UTC, without the local time zone: "Jan  5 00:00:00 2026 GMT" becomes a Monday.
  const std::time_t t = timegm(&tm);
  std::tm out{};
  gmtime_r(&t, &out);
  char buf[64];
  std::strftime(buf, sizeof buf, form, &out);
  return buf;
}

// What a writer to a FILE* wrote.
template <typename F>
std::string Captured(F&& write) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  write(f);
  // open_memstream settles buf and len when the stream is closed, so the copy is made only
  // afterwards; the buffer itself is released with std::free.
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// Every test gets a database of its own in a temporary directory, so nicknames and lists stored by
// one test cannot show up in the listings of another.
class CertListings : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("listing-cert7.db");
    ASSERT_EQ(cmgOpenCertDB(path_.c_str(), &db_), 0);
  }
  void TearDown() override { cmgCloseCertDB(db_); }

  // A permanent certificate of the fixture, with the nickname (null: none)
  // and the trust letters.
  Cert Add(const std::string& file, const char* nickname, const char* trust_text) {
    Bytes der = ReadBytes(Fixture(file));
    SECItem item{0, der.data(), static_cast<unsigned int>(der.size())};
    // The item only borrows the bytes of der, which end with this function. The last argument asks
    // for a copy, because callers go on to read the certificate's DER, for example for its
    // fingerprint.
    Cert cert(CERT_NewTempCertificate(db_, &item, nullptr, PR_FALSE, PR_TRUE));
    EXPECT_NE(cert, nullptr) << file;
    if (!cert) return cert;
    CERTCertTrust trust{};
    // The text has three fields separated by commas, and the first is the SSL word the listings
    // read. "cT,," thus sets two SSL bits and leaves the other two words empty.
    EXPECT_EQ(CERT_DecodeTrustString(&trust, trust_text), SEC_SUCCESS);
    std::string nick = nickname != nullptr ? nickname : "";
    // A null nickname is passed on as null, not as an empty text, because the listing uses the
    // subject's description only for a null one. The local string provides the writable characters
    // the call asks for.
    EXPECT_EQ(CERT_AddTempCertToPerm(cert.get(), nickname ? nick.data() : nullptr, &trust), SEC_SUCCESS) << file;
    return cert;
  }

  // The result may be dropped: the list stays in the database, and the tests that list or look it
  // up afterwards depend on that.
  Crl Store(const std::string& file, int type = SEC_CRL_TYPE) {
    Bytes der = ReadBytes(Fixture(file));
    SECItem item{0, der.data(), static_cast<unsigned int>(der.size())};
    Crl crl(SEC_NewCrl(db_, nullptr, &item, type));
    EXPECT_NE(crl, nullptr) << file << " error " << PORT_GetError();
    return crl;
  }

  ks::testing::TempDir dir_;
  std::string path_;
  CERTCertDBHandle* db_ = nullptr;
};

TEST(TrustLabels, EveryRowInOrder) {
  // Several rows set more bits than their label needs, which pins the order of the tests. A CA
  // that is also a valid peer keeps its CA label, and "Server-Cert" wins even with CA bits. The
  // lower-case "server-cert" shows that the comparison is case-sensitive.
  const struct {
    const char* nickname;
    unsigned int ssl;
    const char* label;
  } cases[] = {
      {"Server-Cert", 0, "Own"},
      {"Server-Cert", TRUST_VALID_CA | TRUST_TRUSTED_CLIENT_CA, "Own"},
      {"x", TRUST_USER | TRUST_VALID_CA, "Own"},
      {"x", TRUST_VALID_CA | TRUST_TRUSTED_CLIENT_CA | TRUST_VALID_PEER, "Trusted Client CA"},
      {nullptr, TRUST_VALID_CA | TRUST_TRUSTED_PEER, "Server CA"},
      {"x", TRUST_VALID_PEER | TRUST_TRUSTED_PEER, "Trusted Peer"},
      {"x", TRUST_VALID_PEER, "Untrusted Peer"},
      {"x", TRUST_TRUSTED_PEER, "Trusted"},
      {"x", TRUST_TRUSTED_CLIENT_CA, "Server CA"},
      {"server-cert", 0, "Server CA"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(ks::admsslutil::TrustLabel(c.nickname, c.ssl), c.label)
        << (c.nickname ? c.nickname : "(none)") << " " << c.ssl;
  }
}

// A walk that fails ends the program with the error report.
TEST(ListingReports, AFailedWalkEndsWithTheReport) {
  // The report ends the program, so each call runs in a child process whose exit status is
  // checked.
  EXPECT_EXIT(cmgShowCerts(nullptr), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(cmgShowInternalCerts(nullptr), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(cmgShowCertsBySlot(nullptr), ::testing::ExitedWithCode(1), "");
  // This one makes no report, so it can be called in the test process and its result compared.
  EXPECT_EQ(cmgShowCrls(nullptr, SEC_CRL_TYPE), -1);
}

TEST(DayTexts, TensOfTheDayAndTheComma) {
  // Only a zero in the tens place is blanked: in "Dec 20" the zero sits at index 9 and stays. The
  // row with a time of day shows the comma replacing a blank, and the short texts show that
  // neither position is touched when it does not exist.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Mon Jan 05, 2026", "Mon Jan  5, 2026"},
      {"Thu Jan 15, 2026", "Thu Jan 15, 2026"},
      {"Sat Dec 20, 2036", "Sat Dec 20, 2036"},
      {"Mon Jan 05 00:00:00 2026", "Mon Jan  5,00:00:00 2026"},
      {"short", "short"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ks::admsslutil::DayText(c.in), c.out) << c.in;
}

TEST_F(CertListings, ShowCertsWritesOneLinePerCertificate) {
  // The trust letters cover the labels that SSL trust can lead to, except plain "Trusted". The
  // last row has no nickname, so its first field must come from the subject, here the locality,
  // and its empty trust must fall through to "Server CA".
  const struct {
    const char* file;
    const char* nickname;
    const char* trust;
    const char* shown;  // the first field of the line
    const char* label;
  } cases[] = {
      {"list_ca.der", "Listing CA", "c,,", "Listing CA", "Server CA"},
      {"list_server.der", "Server-Cert", "p,,", "Server-Cert", "Own"},
      {"list_peer.der", "Peer", "P,,", "Peer", "Trusted Peer"},
      {"list_client_ca.der", "Client CA", "cT,,", "Client CA", "Trusted Client CA"},
      {"list_zero.der", "Mine", "u,,", "Mine", "Own"},
      {"list_html.der", "Some Peer", "p,,", "Some Peer", "Untrusted Peer"},
      {"list_locality.der", nullptr, ",,", "Lonely Town", "Server CA"},
  };
  // The returned references are dropped at once, so the listing below has to find the certificates
  // in the database itself.
  for (const auto& c : cases) Add(c.file, c.nickname, c.trust);

  const std::string out = Captured([&](std::FILE* f) { EXPECT_EQ(ks::admsslutil::ShowCerts(db_, f), 0); });
  std::map<std::string, std::string> lines;  // first field -> the rest
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t semi = line.find(';');
    // Stops the test on a malformed line, since semi + 1 would wrap to 0 and file the whole line
    // under itself.
    ASSERT_NE(semi, std::string::npos) << line;
    lines[line.substr(0, semi)] = line.substr(semi + 1);
  }
  for (const auto& c : cases) {
    const std::string not_after =
        Reformat(OpenSsl("x509", c.file, "-enddate"), "%a %b %d %H:%M:%S %Y");
    // A certificate that was not listed gives an empty entry and fails here; further lines in the
    // database are not examined.
    EXPECT_EQ(lines[c.shown], std::string(c.label) + ";" + not_after) << c.file << "\n" << out;
  }

  const std::string own = Captured([&](std::FILE* f) { EXPECT_EQ(ks::admsslutil::ShowInternalCerts(db_, f), 0); });
  EXPECT_NE(own.find("Server-Cert,"), std::string::npos) << own;
  EXPECT_NE(own.find("Mine,"), std::string::npos) << own;
  EXPECT_EQ(own.find("Listing CA"), std::string::npos) << own;
  // One search excludes both "Peer" and "Some Peer".
  EXPECT_EQ(own.find("Peer"), std::string::npos) << own;
  // The own listing separates its entries by commas alone, so a line end would mean that the wrong
  // record format was used.
  EXPECT_EQ(own.find('\n'), std::string::npos) << own;
}

TEST_F(CertListings, ShowCertsWritesNicknamesAsData) {
  Add("list_peer.der", "100%s %n peer", "P,,");
  const std::string out = Captured([&](std::FILE* f) { EXPECT_EQ(ks::admsslutil::ShowCerts(db_, f), 0); });
  // "%s" and "%n" must come out unchanged; a nickname used as an output format would read
  // arguments that do not exist.
  EXPECT_NE(out.find("\n100%s %n peer;Trusted Peer;"), std::string::npos) << out;
}

TEST_F(CertListings, CertInfoAgreesWithOpenSsl) {
  const struct {
    const char* file;
    const char* not_before;  // a literal where the day rule matters, else null
  } cases[] = {
      {"list_server.der", "Mon Jan  5, 2026"},
      {"list_peer.der", "Thu Jan 15, 2026"},
      {"list_ca.der", nullptr},
      {"list_zero.der", nullptr},
      {"list_html.der", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The file name doubles as the nickname, which lets the lookups after the loop find single
    // certificates again.
    Cert cert = Add(c.file, c.file, "p,,");
    ASSERT_NE(cert, nullptr);
    Text info(cmgHTMLCertInfo(cert.get()));
    ASSERT_NE(info, nullptr);
    const std::string block = info.get();

    std::string serial = OpenSsl("x509", c.file, "-serial");
    std::string colons;
    // Puts a colon between byte pairs, so "0A1B2C" becomes "0A:1B:2C", the form the block uses.
    for (size_t i = 0; i < serial.size(); i += 2) colons += (i ? ":" : "") + serial.substr(i, 2);
    EXPECT_EQ(Field(block, "SERIALNUMBER"), colons);
    EXPECT_EQ(Field(block, "FINGERPRINT"), OpenSsl("x509", c.file, "-fingerprint -md5"));
    // Version 1 certificates leave the field out: no bytes, "00".
    const std::string text = RunCommand("openssl x509 -inform DER -noout -text -in " + ShellQuote(Fixture(c.file)));
    const size_t v = text.find("Version: ");
    ASSERT_NE(v, std::string::npos);
    // The printed version is one more than the encoded number: "Version: 3 (0x2)" parses as 3 and
    // gives "02", and a version 1 certificate gives "00". The offset 9 is the length of "Version:
    // ".
    EXPECT_EQ(Field(block, "VERSION"), "0" + std::to_string(std::stoi(text.substr(v + 9)) - 1));
    // %e pads the day with a blank, so the expected text has the form DayText produces without
    // calling DayText.
    EXPECT_EQ(Field(block, "NOTBEFORE"), Reformat(OpenSsl("x509", c.file, "-startdate"), "%a %b %e, %Y"));
    EXPECT_EQ(Field(block, "NOTAFTER"), Reformat(OpenSsl("x509", c.file, "-enddate"), "%a %b %e, %Y"));
    if (c.not_before) {
      // The literal guards against a mistake shared by the listing and by Reformat.
      EXPECT_EQ(Field(block, "NOTBEFORE"), c.not_before);
    }
    EXPECT_EQ(Field(block, "ISSUER"), "Listing Test CA<br>Kestrane Test<br>US<br>");
  }
  // The reference from the loop is already released, so this reads the certificate back from the
  // database.
  Cert zero(CERT_FindCertByNickname(db_, const_cast<char*>("list_zero.der")));
  ASSERT_NE(zero, nullptr);
  Text info(cmgHTMLCertInfo(zero.get()));
  // A serial number of zero still prints one byte.
  EXPECT_EQ(Field(info.get(), "SERIALNUMBER"), "00");

  Cert html(CERT_FindCertByNickname(db_, const_cast<char*>("list_html.der")));
  ASSERT_NE(html, nullptr);
  Text html_info(cmgHTMLCertInfo(html.get()));
  // The markup characters of the common name are escaped, while the "<br>" line ends are real
  // tags.
  EXPECT_EQ(Field(html_info.get(), "SUBJECT"), "a&lt;b&gt;&amp;&#39;&quot;c<br>Kestrane Test<br>");
  EXPECT_EQ(cmgHTMLCertInfo(nullptr), nullptr);
}

// Names built record by record, so that values can be damaged.
class NameBuilder {
 public:
  // Copies both byte strings, so the caller may pass temporaries. The value is stored as given,
  // without a check of its encoding.
  NameBuilder& Add(const Bytes& oid, const Bytes& value) {
    oids_.push_back(oid);
    values_.push_back(value);
    return *this;
  }
  // The returned name points into this object's vectors. It is valid while the builder lives and
  // until the next Build, and the values must not be added to in between.
  CERTName* Build() {
    avas_.resize(values_.size());
    // Without this a second Build would append its records behind the null that ended the first
    // array.
    rdns_.clear();
    // The outer vectors get their full size before any address in them is taken, because growing
    // them later would move the elements and leave dangling pointers.
    ava_ptrs_.assign(values_.size(), {});
    for (size_t i = 0; i < values_.size(); ++i) {
      avas_[i].type = SECItem{0, oids_[i].data(), static_cast<unsigned int>(oids_[i].size())};
      avas_[i].value = SECItem{0, values_[i].data(), static_cast<unsigned int>(values_[i].size())};
      // Each record holds a single attribute, followed by the null at which cmgFormatName stops.
      ava_ptrs_[i] = {&avas_[i], nullptr};
    }
    rdn_records_.resize(values_.size());
    for (size_t i = 0; i < values_.size(); ++i) {
      rdn_records_[i].avas = ava_ptrs_[i].data();
      rdns_.push_back(&rdn_records_[i]);
    }
    // The array of records needs its closing null as well; for a builder with no values it is the
    // only element.
    rdns_.push_back(nullptr);
    name_ = CERTName{nullptr, rdns_.data()};
    return &name_;
  }

 private:
  std::vector<Bytes> oids_, values_;
  std::vector<CERTAVA> avas_;
  std::vector<std::vector<CERTAVA*>> ava_ptrs_;
  std::vector<CERTRDN> rdn_records_;
  std::vector<CERTRDN*> rdns_;
  CERTName name_{};
};

const Bytes kCn = {0x55, 0x04, 0x03}, kOrg = {0x55, 0x04, 0x0a}, kUnit = {0x55, 0x04, 0x0b},
            kLocality = {0x55, 0x04, 0x07}, kState = {0x55, 0x04, 0x08}, kCountry = {0x55, 0x04, 0x06},
            kEmail = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x01};

// A DER value of the tag with the text as content, the length in the
// shortest form.
Bytes Der(unsigned char tag, const std::string& text) {
  Bytes out{tag};
  const size_t n = text.size();
  // Up to 127 the length is the byte itself. 200 becomes 81 c8 and 300 becomes 82 01 2c, which
  // takes DerContent through its long form with one and with two length bytes. Texts above 65535
  // bytes do not fit the last branch.
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), text.begin(), text.end());
  return out;
}
Bytes Printable(const std::string& text) { return Der(0x13, text); }

TEST(FormatName, LinesOfAName) {
  const std::string long_org(200, 'o');
  const std::string very_long(300, 'v');
  struct Case {
    const char* what;
    std::vector<std::pair<Bytes, Bytes>> avas;
    std::string expected;
  };
  // The first row lists its values in roughly the reverse of the expected order, proving that the
  // output order does not follow the name. In the damaged rows the length promises more than there
  // is, 10 bytes with 3 present for instance, and only that value may vanish while "Org" stays. An
  // empty but well-formed value still makes a "<br>" line, unlike an indefinite length, which
  // gives nothing.
  const std::vector<Case> cases = {
      {"every line",
       {{kCountry, Printable("US")}, {kState, Printable("CA")}, {kLocality, Printable("Town")},
        {kOrg, Printable("Org")}, {kUnit, Printable("Unit")}, {kEmail, Der(0x16, "a@b.test")},
        {kCn, Printable("Name")}},
       "Name<br>a@b.test<br>Unit<br>Org<br>Town, CA, US<br>"},
      {"locality and country without state",
       {{kCountry, Printable("US")}, {kLocality, Printable("Springfield")}},
       "Springfield, US<br>"},
      {"state and country", {{kCountry, Printable("US")}, {kState, Printable("CA")}}, "CA, US<br>"},
      {"only a state", {{kState, Printable("CA")}}, "CA<br>"},
      {"the last of a kind", {{kCn, Printable("first")}, {kCn, Printable("second")}}, "second<br>"},
      {"a 200-byte organisation", {{kOrg, Printable(long_org)}}, long_org + "<br>"},
      {"a 300-byte common name", {{kCn, Der(0x14, very_long)}}, very_long + "<br>"},
      {"HTML-special characters", {{kCn, Printable("<script>&'\"")}}, "&lt;script&gt;&amp;&#39;&quot;<br>"},
      {"line ends", {{kCn, Der(0x14, "a\nb\rc")}}, "a&#10;b&#13;c<br>"},
      {"a value cut short", {{kOrg, Printable("Org")}, {kCn, Bytes{0x13, 0x0a, 'a', 'b', 'c'}}}, "Org<br>"},
      {"a one-byte value", {{kOrg, Printable("Org")}, {kCn, Bytes{0x13}}}, "Org<br>"},
      {"a long length cut short", {{kCn, Bytes{0x13, 0x82, 0x01}}, {kOrg, Printable("Org")}}, "Org<br>"},
      {"an indefinite length", {{kCn, Bytes{0x13, 0x80, 'a', 0, 0}}}, ""},
      {"a NUL in a value", {{kCn, Bytes{0x13, 0x03, 'a', 0, 'b'}}, {kOrg, Printable("Org")}}, "Org<br>"},
      {"an empty value", {{kCn, Bytes{0x13, 0x00}}}, "<br>"},
      {"other kinds only", {{Bytes{0x55, 0x04, 0x05}, Printable("123")}}, ""},
  };
  for (const Case& c : cases) {
    NameBuilder b;
    for (const auto& [oid, value] : c.avas) b.Add(oid, value);
    // The builder has to outlive this call, because the name only points into it.
    Text text(cmgFormatName(b.Build()));
    // A name without usable values still gives an empty text; null is kept for a null argument or
    // lack of memory.
    ASSERT_NE(text, nullptr) << c.what;
    EXPECT_EQ(std::string(text.get()), c.expected) << c.what;
  }
  EXPECT_EQ(cmgFormatName(nullptr), nullptr);
}

TEST(NameDescriptions, FirstKindPresent) {
  struct Case {
    std::vector<std::pair<Bytes, Bytes>> avas;
    const char* expected;
  };
  // The rows put the less preferred kind first, so that taking the first value in the name would
  // fail: the unit wins over an organisation that precedes it. A country alone gives an empty
  // description.
  const std::vector<Case> cases = {
      {{{kCountry, Printable("US")}, {kOrg, Printable("Org")}, {kCn, Printable("Name")}}, "Name"},
      {{{kOrg, Printable("Org")}, {kUnit, Printable("Unit")}}, "Unit"},
      {{{kLocality, Printable("Lonely Town")}}, "Lonely Town"},
      {{{kState, Printable("CA")}, {kCountry, Printable("US")}}, "CA"},
      {{{kCountry, Printable("US")}}, ""},
  };
  for (const Case& c : cases) {
    NameBuilder b;
    for (const auto& [oid, value] : c.avas) b.Add(oid, value);
    Text text(cmgGetNameDesc(b.Build()));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), c.expected);
  }
}

TEST_F(CertListings, RevocationListsAgreeWithOpenSsl) {
  Store("crl_old.der");
  Store("crl_other.der");
  Store("crl_script.der");
  const struct {
    const char* file;
    const char* desc;
    const char* issuer;
  } cases[] = {
      {"crl_old.der", "Listing Test CA", "Listing Test CA<br>Kestrane Test<br>US<br>"},
      {"crl_other.der", "Listing Client CA", "Listing Client CA<br>Kestrane Test<br>US<br>"},
      {"crl_script.der", "Evil <script> CA", "Evil &lt;script&gt; CA<br>Kestrane Test<br>"},
  };
  const std::string out = Captured([&](std::FILE* f) { EXPECT_EQ(ks::admsslutil::ShowCrls(db_, SEC_CRL_TYPE, f), 0); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string next = OpenSsl("crl", c.file, "-nextupdate");
    const std::string last = OpenSsl("crl", c.file, "-lastupdate");
    // The listing line is plain text and shows "<script>" as it stands; the same name appears
    // escaped in the block's ISSUER below.
    EXPECT_NE(out.find(std::string(c.desc) + ";" + Reformat(next, "%a %b %d %H:%M:%S %Y") + "\n"), std::string::npos)
        << out;
    Crl found(cmgFindCrlByName(db_, c.desc, SEC_CRL_TYPE));
    ASSERT_NE(found, nullptr);
    Text info(cmgHTMLCrlInfo(found.get()));
    ASSERT_NE(info, nullptr);
    // No blank follows the comma, because DayText writes it over the blank between the day and the
    // time, as in "Mon Jan  5,00:00:00 2026".
    EXPECT_EQ(std::string(info.get()), std::string("ISSUER=") + c.issuer + "\nNOTBEFORE=" +
                                           Reformat(last, "%a %b %e,%H:%M:%S %Y") + "\nNOTAFTER=" +
                                           Reformat(next, "%a %b %e,%H:%M:%S %Y") + "\n");
  }
  // One line for each of the three stored lists and no others.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_EQ(cmgFindCrlByName(db_, "Nobody", SEC_CRL_TYPE), nullptr);
  EXPECT_EQ(cmgFindCrlByName(db_, nullptr, SEC_CRL_TYPE), nullptr);
  EXPECT_EQ(cmgFindCrlByName(nullptr, "Listing Test CA", SEC_CRL_TYPE), nullptr);
  // The two types are kept apart: a name stored as a revocation list is not found among the
  // compromised-key lists.
  EXPECT_EQ(cmgFindCrlByName(db_, "Listing Test CA", SEC_KRL_TYPE), nullptr);
  // No stored list of a type is a success with empty output, not a failure.
  EXPECT_EQ(Captured([&](std::FILE* f) { EXPECT_EQ(ks::admsslutil::ShowCrls(db_, SEC_KRL_TYPE, f), 0); }), "");
  EXPECT_EQ(cmgHTMLCrlInfo(nullptr), nullptr);
}

TEST_F(CertListings, ANewerListReplacesTheListing) {
  Store("crl_old.der");
  Store("crl_new.der");
  const std::string out = Captured([&](std::FILE* f) { EXPECT_EQ(ks::admsslutil::ShowCrls(db_, SEC_CRL_TYPE, f), 0); });
  // Both files must come from the same issuer for one line to remain. Comparing the whole output
  // shows that the older list is gone and that the remaining line has the newer date.
  EXPECT_EQ(out, "Listing Test CA;" + Reformat(OpenSsl("crl", "crl_new.der", "-nextupdate"), "%a %b %d %H:%M:%S %Y") +
                     "\n");
}

// A name cannot add a field to a block or a record to a listing: a line
// end in it stays inside its own field.
TEST_F(CertListings, LineEndsInNamesStayInTheirField) {
  // Added without a nickname, so the certificate listing further down has to use the subject,
  // which contains the line end.
  Cert ca = Add("list_newline_ca.der", nullptr, "c,,");
  Store("crl_newline.der");
  ASSERT_NE(ca, nullptr);
  Text cert_info(cmgHTMLCertInfo(ca.get()));
  ASSERT_NE(cert_info, nullptr);
  const std::string block = cert_info.get();
  // Seven fields, seven line ends: one more would mean that the name had opened a line of its own.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 7) << block;
  EXPECT_EQ(Field(block, "SUBJECT"), "Line&#10;FINGERPRINT=00 CA<br>Kestrane Test<br>");
  // SUBJECT comes before FINGERPRINT in the block, so a field forged inside the name would be
  // found first and this comparison would see "00 CA".
  EXPECT_EQ(Field(block, "FINGERPRINT"), OpenSsl("x509", "list_newline_ca.der", "-fingerprint -md5"));

  // The lookup takes the description with its real line end, not the blank that the listing shows.
  Crl crl(cmgFindCrlByName(db_, "Line\nFINGERPRINT=00 CA", SEC_CRL_TYPE));
  ASSERT_NE(crl, nullptr);
  Text crl_info(cmgHTMLCrlInfo(crl.get()));
  ASSERT_NE(crl_info, nullptr);
  EXPECT_EQ(Field(crl_info.get(), "ISSUER"), "Line&#10;FINGERPRINT=00 CA<br>Kestrane Test<br>");

  const std::string crls = Captured([&](std::FILE* f) { EXPECT_EQ(ks::admsslutil::ShowCrls(db_, SEC_CRL_TYPE, f), 0); });
  // In a listing the line end turns into a blank instead of a character reference, because these
  // lines are plain text and not HTML.
  EXPECT_EQ(crls, "Line FINGERPRINT=00 CA;Tue Jan 01 00:00:00 2036\n");
  const std::string certs = Captured([&](std::FILE* f) { EXPECT_EQ(ks::admsslutil::ShowCerts(db_, f), 0); });
  EXPECT_NE(certs.find("\nLine FINGERPRINT=00 CA;Server CA;"), std::string::npos) << certs;
  EXPECT_EQ(certs.find("\nFINGERPRINT"), std::string::npos) << certs;
}

}  // namespace
