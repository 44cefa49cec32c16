#include <string>

#include "gateway/testutil.h"

namespace ks::gateway::testing {
namespace {

class UtilTest : public GatewayTest {
 protected:
  pelkconfig conf_{};
  void Use(int admserv, int userserv) {
    Reset();
    out_.clear();
    CaptureForTest(&out_);
    conf_ = pelkconfig{};
    conf_.gc_admserv = admserv;
    conf_.gc_userserv = userserv;
    conf_.gc_urlpfxmain = const_cast<char*>(admserv ? "" : "/ds/");
    gc = &conf_;
  }
  void TearDown() override {
    gc = nullptr;
    GatewayTest::TearDown();
  }
};

TEST_F(UtilTest, ProgramUrls) {
  ::setenv("SERVER_URL", "http://h:81", 1);
  Use(0, 0);
  EXPECT_STREQ(pelk_getvp(6), "http://h:81//ds/edit.cgi");
  EXPECT_STREQ(pelk_getvp(1), "http://h:81//ds/dosearch");
  EXPECT_STREQ(pelk_getvp(11), "http://h:81//ds/avaedit");
  for (int n : {0, 8, 12, -1}) EXPECT_STREQ(pelk_getvp(n), "") << n;
  // Computed once: a later change of the mode does not show.
  conf_.gc_admserv = 1;
  EXPECT_STREQ(pelk_getvp(6), "http://h:81//ds/edit.cgi");
  Use(1, 0);
  EXPECT_STREQ(pelk_getvp(7), "http://h:81/bin/admin/admin/bin/domodify.cgi");
  Use(1, 1);
  EXPECT_STREQ(pelk_getvp(5), "http://h:81/bin/user/admin/bin/auth");
  ::unsetenv("SERVER_URL");
  Use(1, 0);
  EXPECT_STREQ(pelk_getvp(6), "/bin/admin/admin/bin/edit.cgi");
}

TEST_F(UtilTest, HelpButton) {
  Use(0, 0);
  pelk_emit_helpbutton(nullptr);
  pelk_emit_helpbutton("");
  EXPECT_EQ(out_, "");
  pelk_emit_helpbutton("ENTRY'EXISTS");
  EXPECT_EQ(out_, "<INPUT TYPE=\"button\" VALUE=\"" + std::string(pelk_msg(182)) +
                      "\" onClick=\"var hwin=window.open('?ENTRY%27EXISTS', 'infowin_pelk', "
                      "'resizable=1,width=400,height=500')\">\n");
  Use(1, 0);
  pelk_emit_helpbutton("ADD_NOPARENT");
  EXPECT_EQ(out_.rfind("<INPUT TYPE=\"button\" VALUE=\"" + std::string(pelk_msg(181)) + "\" onClick=\"window.open(&#x27;", 0),
            0u)
      << out_;
  EXPECT_NE(out_.find("ADD_NOPARENT"), std::string::npos);
  EXPECT_EQ(out_.find('\''), std::string::npos) << out_;
}

TEST_F(UtilTest, TemplatesAndLanguages) {
  Use(0, 0);
  pelktemplate* list = nullptr;
  char* classes[] = {const_cast<char*>("person"), const_cast<char*>("organizationalPerson")};
  pelk_addtemplate(&list, "person", 2, classes);
  pelk_addtemplate(&list, "any", 0, nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->pt_name, "person");
  EXPECT_STREQ(list->pt_objclasses[1], "organizationalPerson");
  EXPECT_EQ(list->pt_objclasses[2], nullptr);
  ASSERT_NE(list->pt_next, nullptr);
  EXPECT_STREQ(list->pt_next->pt_name, "any");
  EXPECT_EQ(list->pt_next->pt_objclasses[0], nullptr);

  pelklanguage fr{const_cast<char*>("fr"), const_cast<char*>("Francais"), 3, 1, nullptr};
  pelklanguage de{const_cast<char*>("de"), const_cast<char*>("Deutsch"), 2, 1, &fr};
  EXPECT_EQ(pelk_tag2lang(&de, "FR"), &fr);
  EXPECT_EQ(pelk_tag2lang(&de, "en"), nullptr);
  EXPECT_EQ(pelk_tag2lang(&de, nullptr), nullptr);
  conf_.gc_languages = &de;
  conf_.gc_currentlang = &fr;
  pelk_setup_default_laguage_popup();
  ASSERT_NE(conf_.gc_languages, nullptr);
  EXPECT_STREQ(conf_.gc_languages->pl_tag, "en");
  EXPECT_STREQ(conf_.gc_languages->pl_name, "Default");
  EXPECT_EQ(conf_.gc_languages->pl_type, 1);
  EXPECT_EQ(conf_.gc_languages->pl_next, nullptr);
  EXPECT_EQ(conf_.gc_currentlang, nullptr);
}

}  // namespace
}  // namespace ks::gateway::testing
