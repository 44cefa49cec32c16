/*
 * Tests the property parser and the language list directly, then whole bundles through files in a
 * temporary directory. The bundle test spreads its keys over three files, so each lookup shows
 * which file answered.
 */
#include "platform/adminutil/resource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/directory.h"

namespace {

using ks::adminutil::AcceptedLanguages;
using ks::adminutil::ParseProperties;

// Takes ownership of the text and frees it. Null becomes a visible word, so that a missing text
// can be compared like any other.
std::string Text(char* s) {
  std::string out = s ? s : "<null>";
  std::free(s);
  return out;
}

TEST(Properties, Format) {
  auto m = ParseProperties(
      "# comment\n"
      "! another\n"
      "\n"
      "  oxblend1 = No method is specified\r\n"
      "oxblend2=Unknown Method (%s)\n"
      "esc=a\\nb\\tc\\\\d\\u00e9\\u20AC\n"
      "no equals sign here\n"
      "=no key\n"
      "empty=\n");
  // Left are oxblend1, oxblend2, esc and empty; the comments, the blank line, the line without '='
  // and the one without a key add nothing.
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m["oxblend1"], "No method is specified");
  EXPECT_EQ(m["oxblend2"], "Unknown Method (%s)");
  EXPECT_EQ(m["esc"], "a\nb\tc\\d\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(m["empty"], "");
}

TEST(Properties, AcceptLanguage) {
  using V = std::vector<std::string>;
  EXPECT_EQ(AcceptedLanguages("fr-CA, fr;q=0.8, en;q=0.5"), (V{"fr_CA", "fr", "en"}));
  // The weight decides over the position: DE has the default 1.0 and passes en with 0.1.
  EXPECT_EQ(AcceptedLanguages("en;q=0.1, DE"), (V{"de", "en"}));
  // The star, the zero weight and the tag with dots and slashes are all dropped; en_us is accepted
  // with an underscore too.
  EXPECT_EQ(AcceptedLanguages("*, ja;q=0, ../../etc/passwd, en_us"), (V{"en_US", "en"}));
  EXPECT_EQ(AcceptedLanguages(""), V{});
}

TEST(Bundle, LanguageFallsBackToDefault) {
  std::string dir = ks::testing::MakeTempDir("adminutil-res");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // bundle reads it.
  std::ofstream(dir + "/oxblend.properties") << "oxblend1=No method is specified\noxblend3=NO QUERY_STRING DATA\n";
  std::ofstream(dir + "/oxblend_fr.properties") << "oxblend1=Aucune m\\u00e9thode\n";
  std::ofstream(dir + "/oxblend_fr_CA.properties") << "oxblend3=Pas de donn\\u00e9es\n";
  AdmResource* b = res_init_resource(dir.c_str(), "oxblend");
  ASSERT_NE(b, nullptr);
  // The suffixes tried are fr_CA, fr, en and the default; fr_CA has no oxblend1, so fr answers.
  EXPECT_EQ(Text(res_getstring(b, "oxblend1", "fr-ca,en;q=0.5")), "Aucune m\xC3\xA9thode");
  // The literal is split because a hex escape would otherwise take in the "e" that follows.
  EXPECT_EQ(Text(res_getstring(b, "oxblend3", "fr-ca")), "Pas de donn\xC3\xA9" "es");
  EXPECT_EQ(Text(res_getstring(b, "oxblend3", "fr")), "NO QUERY_STRING DATA");
  EXPECT_EQ(Text(res_getstring(b, "oxblend1", nullptr)), "No method is specified");
  EXPECT_EQ(Text(res_getstring(b, "oxblend99", "fr")), "<null>");
  EXPECT_EQ(Text(res_getstring(nullptr, "oxblend1", "fr")), "<null>");
  res_destroy_resource(b);
  // A bundle that does not exist gives no texts; a name that is not a plain
  // word gives no bundle.
  b = res_init_resource(dir.c_str(), "missing");
  EXPECT_EQ(Text(res_getstring(b, "oxblend1", "en")), "<null>");
  res_destroy_resource(b);
  EXPECT_EQ(res_init_resource(dir.c_str(), "../oxblend"), nullptr);
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir));
}

}  // namespace
