// Path checks called directly on a request outside any connection:
// path-info splitting, "deny-existence", "find-links" over a temporary tree
// and the vulnerable-browser redirect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "lib/safs/direct_request.h"
#include "lib/safs/pcheck.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// One directory tree and one error log serve the whole suite. The log is never emptied between
// tests, so a check on Log() can only search for a text, not compare the whole content.
class PcheckDirect : public DirectRequest {
 protected:
  static void SetUpTestSuite() {
    tree_ = new std::string(ks::testing::MakeTempDir("pcheck"));
    ASSERT_EQ(ereport_init((*tree_ + "/errors").c_str(), nullptr, nullptr, nullptr), nullptr);
    std::string t = ShellQuote(*tree_);
    // The && chain stops at the first command that fails. Without superuser rights that is the
    // chown, so neither symbolic link gets made, and FindLinks skips its "/sym-" cases then.
    // hard.html and linked.html are two names of one file, which gives it a link count of 2, while
    // sub/page.html has a count of 1.
    RunCommand("mkdir -p " + t + "/docs/sub && echo a > " + t + "/docs/prog && echo b > " + t +
               "/docs/sub/page.html && echo c > " + t + "/docs/linked.html && ln " + t + "/docs/linked.html " + t +
               "/docs/hard.html && echo d > " + t + "/theirs.html && chown 65534 " + t + "/theirs.html && ln -s " +
               t + "/theirs.html " + t + "/docs/sym-theirs.html && ln -s " + t + "/docs/sub/page.html " + t +
               "/docs/sym-mine.html");
  }
  static void TearDownTestSuite() {
    // The log file lies inside the tree, so logging ends before the tree is removed.
    ereport_terminate();
    RunCommand("rm -rf " + ShellQuote(*tree_));
    delete tree_;
  }
  static std::string Log() { return ks::testing::ReadFile(*tree_ + "/errors"); }

  static std::string* tree_;
};
std::string* PcheckDirect::tree_ = nullptr;

// A split needs a prefix that is a file: "/docs/prog/extra/info" stops at prog and leaves
// "/extra/info", and a lone trailing "/" also counts as path-info. A prefix that is only a
// directory, such as "/docs/sub", leaves the path whole.
TEST_F(PcheckDirect, PathInfoSplitting) {
  std::string docs = *tree_ + "/docs";
  struct Case {
    std::string path;
    int rv;
    std::string after, info;  // info empty: none
  } cases[] = {
      {docs + "/prog/extra/info", KS_PROCEED, docs + "/prog", "/extra/info"},
      {docs + "/prog/", KS_PROCEED, docs + "/prog", "/"},
      {docs + "/prog", KS_NOACTION, docs + "/prog", ""},                       // the file itself
      {docs + "/sub/missing/x", KS_NOACTION, docs + "/sub/missing/x", ""},     // a directory prefix
      {docs + "/nothing/at/all", KS_NOACTION, docs + "/nothing/at/all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reset();
    pblock_nvinsert("path", c.path.c_str(), rq_->vars);
    EXPECT_EQ(pcheck_find_path(Params({}), sn_, rq_), c.rv);
    EXPECT_EQ(std::string(Var("path")), c.after);
    // EXPECT_STREQ tells a null pointer from an empty string, so these cases demand that path-info
    // is absent, not merely empty.
    EXPECT_STREQ(Var("path-info"), c.info.empty() ? nullptr : c.info.c_str());
  }
}

// Without a bong-file the answer is 404. With one, the path is swapped for it and the request goes
// on with no status set. A limit that does not match the path leaves the request untouched.
TEST_F(PcheckDirect, DenyExistence) {
  struct Case {
    const char* limit;  // the "path" parameter, null: every path
    const char* bong;
    int rv;
    const char* path;
    int status;
  } cases[] = {
      {nullptr, nullptr, KS_ABORTED, "/docs/secret", 404},
      {nullptr, "/docs/sorry.html", KS_PROCEED, "/docs/sorry.html", 0},
      {"/docs/*", nullptr, KS_ABORTED, "/docs/secret", 404},
      {"/other/*", nullptr, KS_NOACTION, "/docs/secret", 0},
  };
  for (const Case& c : cases) {
    Reset();
    pblock_nvinsert("path", "/docs/secret", rq_->vars);
    pblock* pb = Params({});
    // Two different values are called "path": the limiting pattern in the directive's parameters
    // and the path under test in rq_->vars.
    if (c.limit) pblock_nvinsert("path", c.limit, pb);
    if (c.bong) pblock_nvinsert("bong-file", c.bong, pb);
    EXPECT_EQ(pcheck_deny_existence(pb, sn_, rq_), c.rv) << (c.limit ? c.limit : "-") << (c.bong ? c.bong : "-");
    EXPECT_STREQ(Var("path"), c.path);
    EXPECT_EQ(rq_->status_num, c.status);
  }
  EXPECT_NE(Log().find("denying existence of /docs/secret"), std::string::npos) << Log();
}

TEST_F(PcheckDirect, FindLinks) {
  std::string docs = *tree_ + "/docs";
  struct Case {
    const char* disable;
    std::string file;
    int rv;
  } cases[] = {
      {"h", "/sub/page.html", KS_PROCEED},
      {"h", "/hard.html", KS_ABORTED},             // a hard link
      {"s", "/hard.html", KS_PROCEED},
      {"s", "/sym-mine.html", KS_PROCEED},         // a link to a file of the superuser
      {"s", "/sym-theirs.html", KS_ABORTED},       // one to another owner's file
      {"o", "/sym-theirs.html", KS_ABORTED},
      {"h", "/sym-theirs.html", KS_PROCEED},
      {"h", "/missing.html", KS_ABORTED},          // lstat fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.disable) + " " + c.file);
    // Giving a file to another owner needs the superuser.
    if (::geteuid() != 0 && c.file.rfind("/sym-", 0) == 0) continue;
    Reset();
    pblock_nvinsert("path", (docs + c.file).c_str(), rq_->vars);
    pblock_nvinsert("uri", c.file.c_str(), rq_->reqpb);
    EXPECT_EQ(pcheck_find_links(Params({"disable", c.disable, "dir", docs.c_str()}), sn_, rq_), c.rv);
    // Every refusal is a 403, also for the missing file, where a 404 might be expected.
    EXPECT_EQ(rq_->status_num, c.rv == KS_ABORTED ? 403 : 0);
  }
  Reset();
  pblock_nvinsert("path", (docs + "/hard.html").c_str(), rq_->vars);
  // The same file was refused under "h" in the loop, so KS_NOACTION here shows that dir limits the
  // check to paths below it.
  EXPECT_EQ(pcheck_find_links(Params({"disable", "h", "dir", "/elsewhere"}), sn_, rq_), KS_NOACTION);
  EXPECT_EQ(pcheck_find_links(Params({"disable", "h"}), sn_, rq_), KS_ABORTED);  // no dir
  EXPECT_NE(Log().find("will not follow link " + docs + "/hard.html"), std::string::npos) << Log();
  if (::geteuid() == 0) {
    EXPECT_NE(Log().find("will not follow link " + docs + "/sym-theirs.html"), std::string::npos) << Log();
  }
}

// The table brackets the limit of 1.2: 0.9 and 1.1 are redirected, 1.22 and 2.0 pass. Another
// product with version 1.1 passes too, so the name counts as well as the number.
TEST_F(PcheckDirect, DetectVulnerable) {
  struct Case {
    const char* agent;
    int rv;
  } cases[] = {
      {"Brindle/1.1 (X11)", KS_ABORTED}, {"Brindle/0.9", KS_ABORTED}, {"Brindle/1.22 (X11)", KS_PROCEED},
      {"Brindle/2.0", KS_PROCEED},       {"Other/1.1", KS_PROCEED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    Reset();
    pblock_nvinsert("user-agent", c.agent, rq_->headers);
    pblock_nvinsert("uri", "/index.html", rq_->reqpb);
    // A redirect is reported as KS_ABORTED, with status 302 and the target in the variable "url";
    // a request that passes must have no "url" at all.
    EXPECT_EQ(pcheck_detect_vulnerable(Params({"dest", "http://safe.example/upgrade"}), sn_, rq_), c.rv);
    EXPECT_EQ(rq_->status_num, c.rv == KS_ABORTED ? 302 : 0);
    EXPECT_STREQ(Var("url"), c.rv == KS_ABORTED ? "http://safe.example/upgrade" : nullptr);
  }
  Reset();
  pblock_nvinsert("user-agent", "Brindle/1.1", rq_->headers);
  pblock_nvinsert("uri", "/upgrade.html", rq_->reqpb);
  // Already at the destination: no redirect loop.
  EXPECT_EQ(pcheck_detect_vulnerable(Params({"dest", "/upgrade.html"}), sn_, rq_), KS_PROCEED);
  // The request is still the one that just passed, so the missing dest alone causes the refusal.
  EXPECT_EQ(pcheck_detect_vulnerable(Params({}), sn_, rq_), KS_ABORTED);  // no dest
}

}  // namespace
