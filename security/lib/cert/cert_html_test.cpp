// The certificate HTML fragment: golden files for each shape of
// certificate, the fingerprint and serial against OpenSSL's command line,
// the helper texts, and a hostile certificate embedded in a page that
// headless Chromium loads.
#include "security/lib/cert/cert_html.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "security/lib/cert/extensions.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/test_support.h"
#include "tests/support/directory.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::cert::testing::Bytes;
using ks::cert::testing::Fixture;
using ks::cert::testing::FixturePath;
using ks::cert::testing::ItemOf;
using ks::cert::testing::Text;

using ks::cert::CertDeleter;
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;

// A name ending in ".der" gives the file's bytes as they are. Other names are read as PEM, and
// only the first block counts; a file without a block gives empty bytes, not an error here.
Bytes Der(const std::string& name) {
  if (name.ends_with(".der")) return Fixture(name);
  auto blocks = ks::testing::ReadPemBlocks(FixturePath(name));
  return blocks.empty() ? Bytes{} : Bytes(blocks[0].begin(), blocks[0].end());
}

// A decoded fixture; the DER is kept alive beside it.
struct Loaded {
  // Declared before the certificate, so it is destroyed after it. Moving the struct hands over the
  // vector's heap buffer, so addresses into the bytes stay good.
  Bytes der;
  Cert cert;
};
Loaded Load(const std::string& name, const char* nickname = nullptr) {
  Loaded l{Der(name), nullptr};
  SECItem item = ItemOf(l.der);
  l.cert.reset(CERT_DecodeDERCertificate(&item, PR_TRUE, nickname));
  return l;
}

// A null result becomes "(null)", because building a std::string from a null pointer is undefined;
// a failed call then shows up as a readable mismatch.
std::string Html(CERTCertificate* cert, PRBool images, PRBool issuer) {
  Text t(CERT_HTMLCertInfo(cert, images, issuer));
  return t ? std::string(t.get()) : std::string("(null)");
}

// Binary mode leaves line ends untouched. A file that cannot be opened gives an empty string,
// which no golden comparison accepts, since the text it is compared with ends in "\n".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Resets the logo prefix after each test.
class CertHtml : public ::testing::Test {
 protected:
  // The prefix is process-wide, so one left set could put images into a later test's fragment.
  // TearDown also runs after a failed ASSERT, which a reset at the end of a test body would not.
  void TearDown() override { CERT_SetLogoURLPrefix(nullptr); }
};

// ------------------------------------------------------------ golden files

TEST_F(CertHtml, FragmentsMatchTheirGoldenFiles) {
  struct Case {
    const char* fixture;
    const char* nickname;
    const char* prefix;
    // Kept as numbers on purpose: the second row passes 2 for the issuer, which is true but not
    // exactly 1, and so must leave the issuer block out.
    PRBool images, issuer;
    const char* golden;
  };
  // The last two "html_logo.pem" rows share one golden file: a missing prefix and images switched
  // off must give the same bytes.
  const Case cases[] = {
      {"html_plain.pem", nullptr, nullptr, PR_TRUE, 1, "html_plain.html"},
      {"html_plain.pem", nullptr, nullptr, PR_TRUE, 2, "html_plain_no_issuer.html"},
      {"html_notice.pem", nullptr, nullptr, PR_FALSE, 1, "html_notice.html"},
      {"html_logo.pem", "Logo Server", "about:security?", PR_TRUE, 1, "html_logo.html"},
      {"html_logo.pem", "Logo Server", nullptr, PR_TRUE, 1, "html_logo_no_prefix.html"},
      {"html_logo.pem", "Logo Server", "about:security?", PR_FALSE, 1, "html_logo_no_prefix.html"},
      {"html_card.der", nullptr, nullptr, PR_TRUE, 1, "html_card.html"},
  };
  // With the variable set, even to an empty value, each golden file is rewritten and then read
  // back, so the comparison only confirms the write. The changed files have to be read by a
  // person.
  const bool update = std::getenv("KS_UPDATE_GOLDEN") != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    Loaded l = Load(c.fixture, c.nickname);
    ASSERT_NE(l.cert, nullptr);
    // Set for every row, null included, because null clears the prefix the row before may have
    // left.
    CERT_SetLogoURLPrefix(c.prefix);
    const std::string html = Html(l.cert.get(), c.images, c.issuer);
    // The temporary stream is closed at the end of this statement, so the new text is on disk
    // before the next line reads it.
    if (update) std::ofstream(FixturePath(c.golden), std::ios::binary) << html << "\n";
    EXPECT_EQ(html + "\n", ReadFile(FixturePath(c.golden)));
  }
}

TEST_F(CertHtml, SlotsOfAPlainCertificate) {
  Loaded l = Load("html_plain.pem");
  ASSERT_NE(l.cert, nullptr);
  const std::string html = Html(l.cert.get(), PR_TRUE, 1);
  // No card block: the validity text is followed by "</b>" alone, then the
  // fingerprint; no comment: the fragment ends with the fingerprint table.
  EXPECT_NE(html.find(" to " + std::string(Text(DER_UTCDayToAscii(&l.cert->validity.notAfter)).get()) +
                      "</b><br><b>Certificate Fingerprint:</b>"),
            std::string::npos)
      << html;
  EXPECT_TRUE(html.ends_with("</td></tr></table>")) << html;
  // Images were asked for, but the certificate was loaded without a nickname and no prefix is set;
  // either alone rules them out.
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("textarea"), std::string::npos);
  // OU A then B is printed B first, before the organisation.
  EXPECT_NE(html.find("Plain Server<br>plain@example.net<br>B<br>A<br>Example Corp<br>Mountain View, California, US<br>"),
            std::string::npos)
      << html;
}

TEST_F(CertHtml, FingerprintAndSerialAgreeWithOpenSsl) {
  for (const char* name : {"html_plain.pem", "html_notice.pem", "html_hostile.pem"}) {
    SCOPED_TRACE(name);
    Loaded l = Load(name);
    ASSERT_NE(l.cert, nullptr);
    const std::string html = Html(l.cert.get(), PR_FALSE, 1);
    const std::string path = ks::testing::ShellQuote(FixturePath(name));
    std::string fp = ks::testing::RunCommand("openssl x509 -in " + path + " -noout -fingerprint -md5");
    // Keeps what follows the first '='. Without one, find gives npos, npos + 1 wraps to 0 and the
    // whole output stays, which the length check below is there to catch.
    fp = fp.substr(fp.find('=') + 1);
    while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
    // An MD5 digest has 16 bytes: 32 hexadecimal digits and 15 colons make 47 characters.
    ASSERT_EQ(fp.size(), 47u);
    EXPECT_NE(html.find("<font size=2>" + fp + "</td>"), std::string::npos) << fp;

    std::string serial = ks::testing::RunCommand("openssl x509 -in " + path + " -noout -serial");
    serial = serial.substr(serial.find('=') + 1);
    while (!serial.empty() && serial.back() == '\n') serial.pop_back();
    Text ours(CERT_Hexify(&l.cert->serialNumber, 0));
    // Brings OpenSSL's digits to the form of the DER bytes. For the serial 00 C0 FF EE it prints
    // C0FFEE, which has an even length and only gains the leading "00", giving 00C0FFEE.
    std::string expected = serial;
    if (expected.size() % 2) expected = "0" + expected;
    // DER keeps a leading zero byte before a first byte with its high bit
    // set; OpenSSL's text leaves it out.
    if (l.cert->serialNumber.len > 1 && l.cert->serialNumber.data[0] == 0) expected = "00" + expected;
    EXPECT_EQ(std::string(ours.get()), expected);
  }
  // Makes sure the leading-zero case above is really exercised: if the fixture were replaced by
  // one without that byte, these checks would fail instead of the case going untested.
  Loaded plain = Load("html_plain.pem");
  ASSERT_EQ(plain.cert->serialNumber.len, 4u);
  EXPECT_EQ(plain.cert->serialNumber.data[0], 0);  // the fixture does carry the leading zero
  EXPECT_NE(Html(plain.cert.get(), PR_FALSE, 1).find("<b>Serial Number:</b> 00:C0:FF:EE<br>"), std::string::npos);
}

// ------------------------------------------------------------ helper texts

TEST(CertHtmlTexts, Hexify) {
  struct Case {
    Bytes in;
    int colon;
    const char* out;
  };
  // The rows with 0xFF, 0xAB and 0xC0 would show extra digits if a byte were sign-extended before
  // printing. One byte with the colon set checks that no separator trails.
  const Case cases[] = {
      {{0x0A, 0xFF}, 1, "0A:FF"}, {{0x0A, 0xFF}, 0, "0AFF"}, {{}, 1, "00"},        {{}, 0, "00"},
      {{0x00}, 1, "00"},          {{0x12, 0x34, 0xAB}, 1, "12:34:AB"},                {{0xC0}, 0, "C0"},
  };
  for (const Case& c : cases) {
    SECItem item = ItemOf(c.in);
    Text t(CERT_Hexify(&item, c.colon));
    EXPECT_STREQ(t.get(), c.out);
  }
  // A null item counts as an empty one.
  Text none(CERT_Hexify(nullptr, 1));
  EXPECT_STREQ(none.get(), "00");
}

TEST(CertHtmlTexts, CardAttributes) {
  struct Case {
    Bytes in;
    const char* clearance;
    const char* cert;
    const char* message;
  };
  // One first byte drives all three texts. 0x48 is 0x40 and 0x08: both privilege lists name both
  // bits, while the clearance shows a single level, "Secret" from 0x08 rather than "Unclassified"
  // from 0x40. The certificate list is joined with "," and the message list with ", ".
  const Case cases[] = {
      {{0x48}, "Secret", "Organizational Releaser,Local Managment Authority", "Critical/Flash, Rekey Agent"},
      {{0x01}, "None", "Signing Only", "None"},
      {{}, "None", "Signing Only", "None"},
      {{0x04}, "Top Secret", "Configuration Vector Authority", "None"},
      {{0x0C}, "Top Secret", "Local Managment Authority,Configuration Vector Authority", "Rekey Agent"},
      {{0x7E, 0x00},
       "Top Secret",
       "Organizational Releaser,Policy Creation Authority,Certificate Authority,Local Managment Authority,"
       "Configuration Vector Authority,No Signature Capability",
       "Critical/Flash, Immediate/Priority, Routine/Deferred, Rekey Agent"},
      {{0x10}, "Confidential", "Certificate Authority", "Routine/Deferred"},
      {{0x20}, "Sensitive", "Policy Creation Authority", "Immediate/Priority"},
      {{0x40}, "Unclassified", "Organizational Releaser", "Critical/Flash"},
      {{0x80}, "None", "Signing Only", "None"},
  };
  for (const Case& c : cases) {
    SECItem item = ItemOf(c.in);
    EXPECT_STREQ(sec_FortezzaClearance(&item), c.clearance);
    // These two texts are new on each call and need an owner; the clearance above is static and
    // must not be freed.
    Text cert(sec_FortezzaCertPriviledge(&item));
    Text message(sec_FortezzaMessagePriviledge(&item));
    EXPECT_STREQ(cert.get(), c.cert);
    EXPECT_STREQ(message.get(), c.message);
  }
}

TEST(CertHtmlTexts, GatherStringsJoinsInOrder) {
  // Writable arrays, because the function takes char** and a string literal does not convert to
  // char*. The empty text in the middle must not end the list; only the null does.
  char a[] = "<a>", b[] = "", c[] = "text";
  char* list[] = {a, b, c, nullptr};
  Text t(gatherStrings(list));
  EXPECT_STREQ(t.get(), "<a>text");
  // A list with nothing but its terminator gives an empty text, since null stands for running out
  // of memory.
  char* empty[] = {nullptr};
  Text e(gatherStrings(empty));
  EXPECT_STREQ(e.get(), "");
}

TEST(CertHtmlTexts, FormatNameEscapesEveryValueAndGrowsWithIt) {
  // Every value is made of characters that escape to five or six bytes, so
  // a buffer sized by the raw values would overflow.
  Loaded l = Load("html_hostile.pem");
  ASSERT_NE(l.cert, nullptr);
  Text name(CERT_FormatName(&l.cert->subject));
  ASSERT_NE(name, nullptr);
  // The "<br>" after each value is the fragment's own and stays markup. The country stands alone,
  // with no ", " left over from the absent locality and state.
  EXPECT_STREQ(name.get(),
               "&lt;script&gt;document.title=&quot;pwned&quot;&lt;/script&gt; &amp; &#39;x&#39; &quot;y&quot;<br>"
               "&lt;script&gt;document.title=&#39;pwned-ou&#39;&lt;/script&gt;<br>"
               "&lt;/textarea&gt;&lt;b&gt;Org&lt;/b&gt;<br>US<br>");
  EXPECT_EQ(CERT_FormatName(nullptr), nullptr);
}

// ------------------------------------------------------------ in a browser

std::string Chromium() {
  // Gives the first path that may be executed, or an empty string, on which the browser test skips
  // itself.
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Each pair of digits makes one byte, so "3c62" gives "<b". A single digit left at the end is
  // ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// What the page's own script reports about the fragment once loaded:
// key -> value.
std::map<std::string, std::string> LoadInBrowser(const std::string& browser, const ks::testing::TempDir& dir,
                                                 const std::string& fragment) {
  // The script stands after the fragment, so the fragment's elements exist when it counts them.
  // Values travel as hexadecimal UTF-8, so spaces, markup and line breaks survive both the dump
  // and the splitting at spaces below. The handler count leaves out "this.blur()", which the
  // fragment writes itself.
  const std::string page =
      "<!DOCTYPE html><html><head><meta charset=utf-8><title>clean</title></head><body><div id=frag>" + fragment +
      "</div><pre id=out></pre><script>\n"
      "function hex(s){return Array.from(new TextEncoder().encode(s)).map(b=>b.toString(16).padStart(2,'0')).join('');}\n"
      "var f=document.getElementById('frag'), r=[];\n"
      "function put(k,v){r.push(k+'='+hex(String(v)));}\n"
      "put('title',document.title);\n"
      "['script','img','b','br','font','table','textarea','td','tr'].forEach(t=>put('n_'+t,f.getElementsByTagName(t).length));\n"
      "put('elements',f.getElementsByTagName('*').length);\n"
      "var on=0; f.querySelectorAll('*').forEach(e=>{for(const a of e.attributes){if(a.name.startsWith('on')&&a.value!=='this.blur()')on++;}});\n"
      "put('handlers',on);\n"
      "put('text',f.textContent);\n"
      "var ta=f.querySelector('textarea'); put('comment',ta?ta.value:'');\n"
      "var imgs=f.getElementsByTagName('img'); for(var i=0;i<imgs.length;i++){put('img'+i,imgs[i].getAttribute('src'));"
      "put('nick'+i,decodeURIComponent(imgs[i].getAttribute('src').split('-logo=')[1]));}\n"
      "document.getElementById('out').textContent=r.join(' ');\n"
      "</script></body></html>";
  const std::string file = dir.File("page.html");
  std::ofstream(file, std::ios::binary) << page;
  const std::string profile = dir.File("profile");
  const std::string dom = ks::testing::RunCommand(
      "timeout 90 " + ks::testing::ShellQuote(browser) +
      " --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update "
      "--disable-sync --no-first-run --allow-file-access-from-files --virtual-time-budget=5000 --user-data-dir=" +
      ks::testing::ShellQuote(profile) + " --dump-dom " + ks::testing::ShellQuote("file://" + file) + " 2>/dev/null");
  std::map<std::string, std::string> out;
  // The page source writes id=out without quotes; the quoted form is how the browser serialises
  // the element.
  const size_t start = dom.find("<pre id=\"out\">");
  // An empty map tells the caller that the browser gave no report, for example after the time
  // limit.
  if (start == std::string::npos) return out;
  const size_t end = dom.find("</pre>", start);
  // 14 is the length of the opening tag searched for above.
  std::istringstream in(dom.substr(start + 14, end - start - 14));
  std::string item;
  while (in >> item) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = Unhex(item.substr(eq + 1));
  }
  return out;
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches would count too; the tags counted here
  // cannot overlap themselves.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST_F(CertHtml, AHostileCertificateCreatesNoElementInABrowser) {
  const std::string browser = Chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed";
  // Tries to end the src attribute and its tag, and also holds '&', '=', a space and both quotes,
  // so it needs the percent-encoding as well as the escaping.
  const char* nickname = "\"><script>document.title='pwned-nick'</script>&x=1 '";
  Loaded l = Load("html_hostile.pem", nickname);
  ASSERT_NE(l.cert, nullptr);
  CERT_SetLogoURLPrefix("about:security?");
  const std::string fragment = Html(l.cert.get(), PR_TRUE, 1);
  ks::testing::TempDir dir;
  auto got = LoadInBrowser(browser, dir, fragment);
  ASSERT_FALSE(got.empty()) << "the page reported nothing";

  // The scripts in the names and the nickname would each set another title, and the page reads it
  // after they would have run. A key missing from the report reads as "", so it fails here too.
  EXPECT_EQ(got["title"], "clean");
  EXPECT_EQ(got["n_script"], "0");
  EXPECT_EQ(got["handlers"], "0");
  // Only the fragment's own markup became elements: one for each tag of
  // its fixed texts (the certificate's texts hold no '<' once escaped).
  const std::map<std::string, std::string> opening{{"img", "<img "},     {"b", "<b>"},
                                                   {"br", "<br>"},      {"font", "<font "},
                                                   {"table", "<table "}, {"textarea", "<textarea "},
                                                   {"td", "<td"},       {"tr", "<tr>"}};
  // More elements than opening tags would mean that a certificate's text became markup; fewer,
  // that one of the fragment's own tags was swallowed. "<b>" is searched with its bracket so that
  // "<br>" does not count.
  for (const auto& [tag, open] : opening) {
    EXPECT_EQ(got["n_" + tag], std::to_string(Count(fragment, open))) << tag;
  }
  EXPECT_EQ(got["n_img"], "2");
  EXPECT_EQ(got["n_textarea"], "1");

  // Every text appears as written.
  const std::string text = got["text"];
  // The last text ends in a literal "&amp;", which must be escaped to "&amp;amp;" to be shown as
  // written; left as it was, it would appear as "&".
  for (const char* written : {"<script>document.title=\"pwned\"</script> & 'x' \"y\"",
                              "<script>document.title='pwned-ou'</script>", "</textarea><b>Org</b>",
                              "<img src=x onerror=\"document.title=1\">&amp;"}) {
    EXPECT_NE(text.find(written), std::string::npos) << written << "\n" << text;
  }
  Text comment(CERT_GetCertCommentString(l.cert.get()));
  ASSERT_NE(comment, nullptr);
  std::string expectedComment = comment.get();
  // An HTML parser drops one line break directly after the opening textarea tag, so the expected
  // text loses it too.
  if (!expectedComment.empty() && expectedComment[0] == '\n') expectedComment.erase(0, 1);
  EXPECT_EQ(got["comment"], expectedComment);
  // Shows that the comment does hold a closing tag, so the single textarea counted above is a real
  // result.
  EXPECT_NE(got["comment"].find("</textarea><script>"), std::string::npos);
  // The page decoded this from the part of the image address after "-logo=", so equality proves
  // that both encodings undo exactly.
  EXPECT_EQ(got["nick0"], nickname);
  EXPECT_EQ(got["nick1"], nickname);
  EXPECT_TRUE(got["img0"].starts_with("about:security?subject-logo=")) << got["img0"];
  EXPECT_TRUE(got["img1"].starts_with("about:security?issuer-logo=")) << got["img1"];
}

}  // namespace
