#include "platform/adminutil/cgi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/adminutil/report.h"
#include "platform/adminutil/testutil.h"

namespace {

using ks::adminutil::FormVariables;
using ks::adminutil::SplitFormInput;
using ks::adminutil::testing::RunInChild;

TEST(SplitFormInput, Encodings) {
  struct Case {
    const char* in;
    FormVariables want;
  } cases[] = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1&b=two+words", {{"a", "1"}, {"b", "two words"}}},
      {"name=%41%62%2b%25%26%3D", {{"name", "Ab+%&="}}},
      {"a%20b=c%0Ad", {{"a b", "c\nd"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"flag&a=", {{"flag", ""}, {"a", ""}}},
      {"a=x=y", {{"a", "x=y"}}},
      {"a=%C3%A9", {{"a", "\xC3\xA9"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const Case& c : cases) {
    FormVariables got;
    std::string why;
    ASSERT_TRUE(SplitFormInput(c.in, &got, &why)) << c.in << ": " << why;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(SplitFormInput, MalformedInputIsRefused) {
  const char* bad[] = {"a=%", "a=%4", "a=%4g", "a=%zz&b=1", "%=1", "a=%00", "a%00b=1"};
  for (const char* in : bad) {
    FormVariables got;
    std::string why;
    EXPECT_FALSE(SplitFormInput(in, &got, &why)) << in;
    EXPECT_FALSE(why.empty()) << in;
  }
  FormVariables got;
  EXPECT_FALSE(SplitFormInput(std::string("a=1\0b", 5), &got, nullptr));
  std::string big(ks::adminutil::kMaxCgiInput + 1, 'a');
  EXPECT_FALSE(SplitFormInput(big, &got, nullptr));
}

class CgiInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ks::adminutil::ResetCgiInput();
    ::unsetenv("CONTENT_TYPE");
    ::unsetenv("CONTENT_LENGTH");
  }
  void TearDown() override { ks::adminutil::ResetCgiInput(); }
  // Posts body with the given CONTENT_LENGTH (null: unset).
  int Post(const std::string& body, const char* length, const char* type = nullptr) {
    if (type) ::setenv("CONTENT_TYPE", type, 1);
    if (length) ::setenv("CONTENT_LENGTH", length, 1);
    std::FILE* f = ::fmemopen(const_cast<char*>(body.data()), body.size() + 1, "r");
    int rc = post_begin(f);
    std::fclose(f);
    return rc;
  }
};

TEST_F(CgiInput, PostReadsExactlyContentLength) {
  std::string body = "sie=admin-serv&crl_file=%2Ftmp%2Fx.crl&trailing=ignored";
  ASSERT_EQ(Post(body, "38", "application/x-www-form-urlencoded; charset=UTF-8"), 0);
  EXPECT_STREQ(get_cgi_var("sie", nullptr, nullptr), "admin-serv");
  EXPECT_STREQ(get_cgi_var("crl_file", nullptr, nullptr), "/tmp/x.crl");
  EXPECT_EQ(get_cgi_var("trailing", nullptr, nullptr), nullptr);
  char** list = get_input_ptr();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list[0], "sie=admin-serv");
  EXPECT_STREQ(list[1], "crl_file=/tmp/x.crl");
  EXPECT_EQ(list[2], nullptr);
}

TEST_F(CgiInput, PostFailures) {
  struct Case {
    const char* body;
    const char* length;
    const char* type;
  } cases[] = {
      {"a=1", nullptr, nullptr},                 // no length
      {"a=1", "", nullptr},                      // empty length
      {"a=1", "3x", nullptr},                    // not a number
      {"a=1", "-3", nullptr},                    // negative
      {"a=1", "10", nullptr},                    // shorter than announced
      {"a=1", "99999999", nullptr},              // beyond the bound
      {"a=1", "3", "multipart/form-data; boundary=x"},
      {"a=%zz", "5", nullptr},                   // malformed
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_EQ(get_begin("old=1"), 0);
    EXPECT_EQ(Post(c.body, c.length, c.type), -1) << c.body << " " << (c.length ? c.length : "-");
    // A failed read leaves no variables behind, not even earlier ones.
    EXPECT_EQ(get_cgi_var("old", nullptr, nullptr), nullptr);
    EXPECT_EQ(get_cgi_var("a", nullptr, nullptr), nullptr);
    EXPECT_EQ(get_input_ptr()[0], nullptr);
  }
  EXPECT_EQ(Post("", "0"), 0);
  EXPECT_EQ(get_input_ptr()[0], nullptr);
}

TEST_F(CgiInput, GetAndEmptyValues) {
  EXPECT_EQ(get_begin(nullptr), -1);
  ASSERT_EQ(get_begin("oldServerRoot=%2Fopt%2Fold&empty=&x=1"), 0);
  EXPECT_STREQ(get_cgi_var("oldServerRoot", nullptr, nullptr), "/opt/old");
  EXPECT_EQ(get_cgi_var("empty", nullptr, nullptr), nullptr);
  EXPECT_EQ(get_cgi_var(nullptr, nullptr, nullptr), nullptr);
}

TEST_F(CgiInput, MissingRequiredVariableReportsAndEnds) {
  ASSERT_EQ(get_begin("other=1"), 0);
  auto r = RunInChild([] {
    get_cgi_var("sie", "Missing <server>", "Give the \"sie\" variable");
    std::puts("not reached");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("not reached"), std::string::npos);
  EXPECT_EQ(r.out.rfind("Content-type: text/html\n\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Incorrect usage"), std::string::npos);
  EXPECT_NE(r.out.find("Missing &lt;server&gt;"), std::string::npos);
  EXPECT_NE(r.out.find("Give the &quot;sie&quot; variable"), std::string::npos);
  // Present variables do not report.
  auto ok = RunInChild([] { std::fputs(get_cgi_var("other", "a", "b"), stdout); });
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "1");
}

}  // namespace
