// The attribute renderer over entries read from a private slapd: field
// names and counts, the "changed_" fields, language subtypes with LDAP v2
// and v3, option lists, read-only DNs, textareas, empty attributes and the
// RDN value of a new entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/context.h"
#include "gateway/pelk.h"
#include "gateway/pelk_display.h"
#include "gateway/testutil.h"
#include "tests/support/directory.h"

namespace ks::gateway::testing {
namespace {

using ks::testing::Directory;

Directory* g_dir = nullptr;
std::string g_tmp;

const char* const kEntryLdif =
    "dn: uid=rend, ou=People, @SUFFIX@\n"
    "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\nobjectClass: inetOrgPerson\n"
    "uid: rend\n"
    "cn: Rene One\ncn: Rene Two\ncn: Rene Three\n"
    "cn;lang-fr: Rene Francais\n"
    "sn: Rend\n"
    "description: plain\ndescription;lang-en: english\ndescription;lang-de: deutsch\n"
    "title;lang-en: only english\n"
    "postalAddress: 1 Main St$Springfield\n"
    "telephoneNumber: +1 555 0100\ntelephoneNumber: +1 555 0199\n";

class Renderer : public GatewayTest {
 protected:
  static void SetUpTestSuite() {
    g_tmp = ks::testing::MakeTempDir("pelk-attr");
    std::string base = ks::testing::SourceDir() + "/tests/fixtures/directory/base.ldif";
    std::string extra = g_tmp + "/extra.ldif";
    std::ofstream(extra) << kEntryLdif;
    g_dir = Directory::Start({base, extra}).release();
  }
  static void TearDownTestSuite() {
    delete g_dir;
    g_dir = nullptr;
    ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(g_tmp));
  }
  void SetUp() override {
    GatewayTest::SetUp();
    ASSERT_NE(g_dir, nullptr);
    dn_ = "uid=rend, ou=People, " + g_dir->suffix;
    ld_ = ldap_init(g_dir->host.c_str(), g_dir->port);
    ASSERT_NE(ld_, nullptr);
    int version = 3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ASSERT_EQ(ldap_simple_bind_s(ld_, g_dir->root_dn.c_str(), g_dir->root_password.c_str()), LDAP_SUCCESS);
    ASSERT_EQ(ldap_search_s(ld_, dn_.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res_),
              LDAP_SUCCESS);
    entry_ = ldap_first_entry(ld_, res_);
    ASSERT_NE(entry_, nullptr);
    ::setenv("SERVER_URL", "http://gw.example", 1);
    conf_.gc_urlpfxmain = const_cast<char*>("/ds/");
    conf_.gc_ldapversion = 3;
    conf_.gc_nbsp = const_cast<char*>("&nbsp;");
    fr_ = pelklanguage{const_cast<char*>("fr"), const_cast<char*>("French"), 2, 1, nullptr};
    de_ = pelklanguage{const_cast<char*>("de"), const_cast<char*>("German"), 3, 1, nullptr};
    gc = &conf_;
    attrs_ = {const_cast<char*>("objectClass"), const_cast<char*>("cn"), const_cast<char*>("sn"), nullptr};
    flags_.assign(3, 0);
    ti_ = pelktmplinfo{};
    ti_.pt_attrs = attrs_.data();
    ti_.pt_attrflags = flags_.data();
    ti_.pt_ld = ld_;
    ti_.pt_entry = entry_;
  }
  void TearDown() override {
    if (res_) ldap_msgfree(res_);
    if (ld_) ldap_unbind(ld_);
    gc = nullptr;
    GatewayTest::TearDown();
  }

  // The output of one directive on a page with the given display options.
  std::string Render(int options, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    out_.clear();
    pelk_display_attribute(&ti_, dn_.c_str(), options, static_cast<int>(args.size()), argv.data());
    return out_;
  }

  static int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  std::string dn_;
  LDAP* ld_ = nullptr;
  LDAPMessage* res_ = nullptr;
  LDAPMessage* entry_ = nullptr;
  pelkconfig conf_{};
  pelklanguage fr_{}, de_{};
  std::vector<char*> attrs_;
  std::vector<int> flags_;
  pelktmplinfo ti_{};
};

TEST_F(Renderer, FieldsNamedByCountAndChangedOnce) {
  std::string first = Render(PELK_DISP_EDITING, {"attr=cn", "numfields=+1", "options=sort"});
  // Four fields for three values, the last one empty; the "changed_" field
  // comes once, before them.
  EXPECT_EQ(first.rfind("<INPUT TYPE=\"hidden\" NAME=\"changed_cn\" VALUE=\"false\">\n<INPUT TYPE=\"text\" "
                        "NAME=\"replace_cn\" SIZE=11 VALUE=\"Rene One\"",
                        0),
            0u)
      << first;
  EXPECT_NE(first.find("NAME=\"replace_1_cn\" SIZE=11 VALUE=\"Rene Three\""), std::string::npos) << first;
  EXPECT_NE(first.find("NAME=\"replace_2_cn\" SIZE=11 VALUE=\"Rene Two\""), std::string::npos) << first;
  EXPECT_NE(first.find("<INPUT TYPE=\"text\" NAME=\"replace_3_cn\" SIZE=11 onChange"), std::string::npos) << first;
  EXPECT_EQ(Occurrences(first, "<INPUT "), 5);
  EXPECT_EQ(flags_[1], 1);
  // The same attribute again on the page: no second "changed_" field.
  EXPECT_EQ(Occurrences(Render(PELK_DISP_EDITING, {"attr=cn"}), "changed_"), 0);
  // An attribute that the template did not request has none either.
  EXPECT_EQ(Occurrences(Render(PELK_DISP_EDITING, {"attr=uid"}), "changed_"), 0);
  // Never on an add page.
  flags_.assign(3, 0);
  ti_.pt_entry = nullptr;
  std::string add = Render(PELK_DISP_EDITING | PELK_DISP_ADDING, {"attr=sn", "defaultvalue=x"});
  EXPECT_EQ(Occurrences(add, "changed_"), 0) << add;
  EXPECT_NE(add.find("NAME=\"add_sn\" SIZE=2 VALUE=\"x\""), std::string::npos) << add;
}

TEST_F(Renderer, LanguageSubtypesAndPrefixes) {
  struct Case {
    int version, international;
    pelklanguage* lang;
    int options;
    std::vector<std::string> args;
    std::string want;    // in the output
    std::string absent;  // not in the output ("" none)
  } cases[] = {
      // LDAP v2: the plain values, and prefixes without language parts.
      {2, 1, &fr_, PELK_DISP_EDITING, {"attr=cn", "options=lang,unique,langtag"}, "NAME=\"replace_unique_cn\"",
       "Francais"},
      {2, 0, nullptr, PELK_DISP_EDITING | PELK_DISP_ADDING, {"attr=cn", "options=unique,en"},
       "NAME=\"add_unique_cn\"", ""},
      // LDAP v3 with "international Y": the current language's subtype.
      {3, 1, &fr_, PELK_DISP_EDITING, {"attr=cn", "options=langtag,lang"},
       "NAME=\"replace_lang_cn\" SIZE=14 VALUE=\"Rene Francais\"", "Rene One"},
      {3, 1, &fr_, PELK_DISP_EDITING, {"attr=cn", "options=langtag,lang,unique"}, "NAME=\"replace_unique_lang_cn\"",
       ""},
      {3, 1, &fr_, PELK_DISP_EDITING, {"attr=cn", "options=en,phntc"}, "NAME=\"replace_en_cn\"", "Francais"},
      {3, 1, &fr_, PELK_DISP_EDITING, {"attr=cn", "options=phntc"}, "NAME=\"replace_phonetic_cn\"", ""},
      {3, 1, &fr_, PELK_DISP_EDITING, {"attr=postalAddress", "syntax=mls", "options=unique,phntc"},
       "NAME=\"replace_mls_unique_phonetic_postalAddress\"", ""},
      {3, 1, &fr_, 0, {"attr=cn", "options=langtag"}, "Rene Francais", "Rene One"},
      // No values in that language: the plain attribute, unless "nofallback".
      {3, 1, &de_, 0, {"attr=cn", "options=langtag"}, "Rene One", "Francais"},
      {3, 1, &de_, 0, {"attr=cn", "options=langtag,nofallback"}, "&nbsp;", "Rene"},
      {3, 1, &de_, PELK_DISP_EDITING, {"attr=cn", "options=langtag,nofallback"},
       "<INPUT TYPE=\"text\" NAME=\"replace_cn\" onChange", "VALUE=\"Rene"},
      {3, 1, nullptr, 0, {"attr=description", "options=entag"}, "english", "plain"},
      // Without "international Y" the subtype options change nothing.
      {3, 0, &fr_, 0, {"attr=cn", "options=langtag"}, "Rene One", "Francais"},
      // Which subtype the entry has.
      {3, 1, nullptr, 0, {"attr=description", "options=langinfo"}, "de", "english"},
      {3, 1, nullptr, 0, {"attr=title", "options=langinfo"}, "en", "only"},
      {3, 1, nullptr, 0, {"attr=sn", "options=langinfo"}, "&nbsp;", "Rend"},
  };
  for (Case& c : cases) {
    conf_.gc_ldapversion = c.version;
    conf_.gc_international = c.international;
    conf_.gc_currentlang = c.lang;
    ti_.pt_entry = (c.options & PELK_DISP_ADDING) ? nullptr : entry_;
    flags_.assign(3, 0);
    std::string out = Render(c.options, c.args);
    std::string label = c.args[1] + " v" + std::to_string(c.version) + " intl " + std::to_string(c.international) +
                        " " + (c.lang ? c.lang->pl_tag : "-");
    EXPECT_NE(out.find(c.want), std::string::npos) << label << "\n" << out;
    if (!c.absent.empty()) {
      EXPECT_EQ(out.find(c.absent), std::string::npos) << label << "\n" << out;
    }
  }
}

TEST_F(Renderer, ArgumentsAndPageKinds) {
  // An unknown option ends the list: "sort" stays, "unique" is not read.
  std::string out = Render(PELK_DISP_EDITING, {"attr=cn", "options=sort,b<o>gus,unique"});
  EXPECT_EQ(out.rfind("The option \"b&lt;o&gt;gus\" is not known<INPUT TYPE=\"hidden\" NAME=\"changed_cn\"", 0), 0u)
      << out;
  EXPECT_NE(out.find("NAME=\"replace_cn\" SIZE=11 VALUE=\"Rene One\""), std::string::npos) << out;
  EXPECT_NE(out.find("NAME=\"replace_2_cn\" SIZE=11 VALUE=\"Rene Two\""), std::string::npos) << out;
  EXPECT_EQ(out.find("unique"), std::string::npos) << out;

  struct Case {
    int options;
    std::vector<std::string> args;
    std::string want;  // the whole output
  } cases[] = {
      {0, {"syntax=cis"}, "The directive has no \"attr\" argument"},
      {0, {"attr=cn", "type=select"}, "The field type \"type\" is not known (value select)"},
      {0, {"attr=cn", "syntax=binary"}, "The syntax \"binary\" is not known"},
      // The type "dn" is the entry's DN, read-only even on an edit page.
      {PELK_DISP_EDITING,
       {"attr=dn", "syntax=dn", "dncomponents=0", "options=nolink"},
       "rend, People, KestraneRoot"},
      // Without values on a display page: the non-breaking space alone.
      {0, {"attr=manager", "syntax=dn"}, "&nbsp;"},
      {0, {"attr=manager", "syntax=dn", "options=quoted"}, "&nbsp;"},
      // A one-row textarea has two.
      {PELK_DISP_EDITING,
       {"attr=telephoneNumber", "type=textarea", "rows=1", "syntax=tel"},
       "<INPUT TYPE=\"hidden\" NAME=\"changed_telephoneNumber\" VALUE=\"false\">\n"
       "<TEXTAREA NAME=\"replace_telephoneNumber\" ROWS=2 COLS=12 onChange=\"aChg('telephoneNumber')\" "
       "onFocus=\"aFoc('telephoneNumber')\">\n+1 555 0100\n+1 555 0199\n</TEXTAREA>\n"},
      // Read-only attributes on an edit page are shown, not fields.
      {PELK_DISP_EDITING, {"attr=postalAddress", "syntax=mls", "options=readonly"}, "1 Main St<BR>\nSpringfield"},
      // Quoted: one script string whose value is the fields' markup ('<'
      // written as \x3C, so that no value can end a script block).
      {PELK_DISP_EDITING | PELK_DISP_ADDING,
       {"attr=sn", "options=quoted", "numfields=2"},
       "'\\x3CINPUT TYPE=\\\"text\\\" NAME=\\\"add_sn\\\" SIZE=5 VALUE=\\\"Rend\\\" onChange=\\\"aChg(\\'sn\\')\\\">\\x3CBR>"
       "\\x3CINPUT TYPE=\\\"text\\\" NAME=\\\"add_1_sn\\\" SIZE=5 onChange=\\\"aChg(\\'sn\\')\\\">'"},
  };
  attrs_[2] = const_cast<char*>("telephoneNumber");
  for (Case& c : cases) {
    flags_.assign(3, 0);
    EXPECT_EQ(Render(c.options, c.args), c.want) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST_F(Renderer, NewEntryTakesItsRdnValue) {
  ti_.pt_entry = nullptr;
  ti_.pt_rdnvals = pelk_rdn_values("cn=\"Smith, J\\\"o'e\", ou=People, o=KestraneRoot");
  ASSERT_NE(ti_.pt_rdnvals, nullptr);
  const int add = PELK_DISP_EDITING | PELK_DISP_ADDING;
  EXPECT_EQ(Render(add, {"attr=cn"}),
            "<INPUT TYPE=\"text\" NAME=\"add_cn\" SIZE=13 VALUE=\"Smith, J&quot;o&#39;e\" onChange=\"aChg('cn')\">\n");
  // The type must match whole; other attributes stay empty.
  EXPECT_EQ(Render(add, {"attr=c"}), "<INPUT TYPE=\"text\" NAME=\"add_c\" onChange=\"aChg('c')\">\n");
  // Only on add pages.
  EXPECT_EQ(Render(PELK_DISP_EDITING, {"attr=cn"}).find("Smith"), std::string::npos);
  ldap_value_free(ti_.pt_rdnvals);
  ti_.pt_rdnvals = nullptr;
}

}  // namespace
}  // namespace ks::gateway::testing
