// Name-translation functions called directly on a request outside any
// connection: document roots, the old-browser redirect, the home page and
// the user-to-name copy.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "lib/safs/direct_request.h"
#include "lib/safs/ntrans.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/http.h"
#include "platform/servercore/strdb.h"
#include "tests/support/directory.h"

namespace {

// Calls the translation functions with a hand-made session and request and checks the return code,
// the status and the request variables afterwards. The fixture gives the session a fixed IPv4
// loopback address and port 8080, which the document-root cases compare with their parameters.
// Table rows start with Reset(), then insert ppath and any headers, so that nothing set by one row
// counts in the next. Parameters are built by Params() and results read through Var(), which gives
// null for a variable that is not set.
class NtransDirect : public DirectRequest {
 protected:
  void SetUp() override {
    DirectRequest::SetUp();
    sn_->local_addr.sin_family = AF_INET;
    sn_->local_addr.sin_port = htons(8080);
    inet_pton(AF_INET, "127.0.0.1", &sn_->local_addr.sin_addr);
  }
};

TEST_F(NtransDirect, DocumentRoot) {
  struct Case {
    const char* ppath;
    const char* address;  // null: not given
    const char* port;
    int rv;
    const char* mapped;  // the ppath afterwards
    int status;
  } cases[] = {
      {"/a/b.html", nullptr, nullptr, KS_PROCEED, "/srv/docs/a/b.html", 0},
      {"/a/b.html", "127.0.0.1", "8080", KS_PROCEED, "/srv/docs/a/b.html", 0},
      {"/a/b.html", "10.0.0.1", nullptr, KS_NOACTION, "/a/b.html", 0},  // another address
      {"/a/b.html", nullptr, "8081", KS_NOACTION, "/a/b.html", 0},      // another port
      {"a/b.html", nullptr, nullptr, KS_ABORTED, "a/b.html", 404},      // a ppath without '/'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ppath) + " " + (c.address ? c.address : "-") + " " + (c.port ? c.port : "-"));
    Reset();
    pblock_nvinsert("ppath", c.ppath, rq_->vars);
    pblock* pb = Params({"root", "/srv/docs"});
    // Address and port are added only if the row has them, because leaving a parameter out means
    // that it is not compared.
    if (c.address) pblock_nvinsert("address", c.address, pb);
    if (c.port) pblock_nvinsert("port", c.port, pb);
    EXPECT_EQ(ntrans_docroot(pb, sn_, rq_), c.rv);
    EXPECT_STREQ(Var("ppath"), c.mapped);
    EXPECT_EQ(rq_->status_num, c.status);
    // EXPECT_STREQ tells null from an empty string, so rows that don't map also prove that
    // ntrans-base was not set at all.
    EXPECT_STREQ(Var("ntrans-base"), c.rv == KS_PROCEED ? "/srv/docs" : nullptr);
  }
  Reset();
  // ppath has to be present here: without it the function would return KS_NOACTION before it looks
  // for root.
  pblock_nvinsert("ppath", "/x", rq_->vars);
  EXPECT_EQ(ntrans_docroot(Params({}), sn_, rq_), KS_ABORTED);  // no root
}

TEST_F(NtransDirect, DocumentRootServesALanguageVariant) {
  std::string root = ks::testing::MakeTempDir("ntrans");
  ks::testing::RunCommand("mkdir -p " + root + "/fr && echo x > " + root + "/page.html && echo y > " + root +
                          "/fr/page.html");
  // conf_globals is shared by the whole process, so the old value is kept and put back for the
  // tests that follow. The EXPECT checks in between don't leave the function, so a failed one
  // still reaches that step.
  int saved = conf_globals.accept_language;
  conf_globals.accept_language = 1;
  SetLanguage(LANG_CLIENT, "fr");
  pblock_nvinsert("ppath", "/page.html", rq_->vars);
  EXPECT_EQ(ntrans_docroot(Params({"root", root.c_str()}), sn_, rq_), KS_PROCEED);
  EXPECT_EQ(std::string(Var("ppath")), root + "/fr/page.html");
  EXPECT_STREQ(pblock_findval("vary", rq_->srvhdrs), "Accept-language");
  EXPECT_EQ(rq_->directive_is_cacheable, 0);  // the answer depends on a header
  Reset();
  // The tree has no "de" directory, so the plain page is served and no vary header may appear,
  // although the option is still on.
  SetLanguage(LANG_CLIENT, "de");
  pblock_nvinsert("ppath", "/page.html", rq_->vars);
  EXPECT_EQ(ntrans_docroot(Params({"root", root.c_str()}), sn_, rq_), KS_PROCEED);
  EXPECT_EQ(std::string(Var("ppath")), root + "/page.html");
  EXPECT_EQ(pblock_findval("vary", rq_->srvhdrs), nullptr);
  SetLanguage(LANG_CLIENT, nullptr);
  conf_globals.accept_language = saved;
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(root));
}

// The rows lie on both sides of the limit: 0.95 stays, 0.96 itself is already redirected. Another
// browser or no User-Agent at all is declined without a status.
TEST_F(NtransDirect, BrindleRedirectAroundVersion096) {
  struct Case {
    const char* agent;  // null: no User-Agent
    int rv;
  } cases[] = {
      {"Brindle/0.95 (X11)", KS_NOACTION}, {"Brindle/0.96 (X11)", KS_ABORTED}, {"Brindle/1.1", KS_ABORTED},
      {"Other/3.0", KS_NOACTION},          {nullptr, KS_NOACTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent ? c.agent : "(none)");
    Reset();
    pblock_nvinsert("ppath", "/index.html", rq_->vars);
    if (c.agent) pblock_nvinsert("user-agent", c.agent, rq_->headers);
    EXPECT_EQ(ntrans_brindle_redirect(Params({"from", "/index*", "url", "http://new.example/"}), sn_, rq_), c.rv);
    EXPECT_EQ(rq_->status_num, c.rv == KS_ABORTED ? 302 : 0);
    EXPECT_STREQ(Var("url"), c.rv == KS_ABORTED ? "http://new.example/" : nullptr);
  }
  Reset();
  // The browser would qualify, but "/other.html" does not match "/index*", so the pattern alone
  // decides.
  pblock_nvinsert("ppath", "/other.html", rq_->vars);
  pblock_nvinsert("user-agent", "Brindle/1.1", rq_->headers);
  EXPECT_EQ(ntrans_brindle_redirect(Params({"from", "/index*", "url", "http://new.example/"}), sn_, rq_),
            KS_NOACTION);
  // This ppath doesn't match the pattern either, so KS_ABORTED shows that missing parameters are
  // reported before the pattern is tried.
  EXPECT_EQ(ntrans_brindle_redirect(Params({"from", "/index*"}), sn_, rq_), KS_ABORTED);  // no url
}

TEST_F(NtransDirect, HomePageAndUserToName) {
  struct Case {
    const char* ppath;
    const char* path;
    int rv;
    const char* after;
  } cases[] = {
      {"/", "/srv/home.html", KS_PROCEED, "/srv/home.html"},  // a file path: translated
      {"/", "home.html", KS_NOACTION, "/home.html"},          // a URI: translation goes on
      {"/x.html", "/srv/home.html", KS_NOACTION, "/x.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ppath) + " " + c.path);
    Reset();
    pblock_nvinsert("ppath", c.ppath, rq_->vars);
    // The return code matters as much as the new ppath: both "/" rows rewrite it, but just the one
    // with a file path gives KS_PROCEED.
    EXPECT_EQ(ntrans_homepage(Params({"path", c.path}), sn_, rq_), c.rv);
    EXPECT_STREQ(Var("ppath"), c.after);
  }
  Reset();
  pblock_nvinsert("user", "alice", rq_->vars);
  EXPECT_EQ(ntrans_user2name(Params({}), sn_, rq_), KS_PROCEED);
  EXPECT_STREQ(Var("name"), "alice");
  Reset();
  // Without a user the function still returns KS_PROCEED, and name must stay unset.
  EXPECT_EQ(ntrans_user2name(Params({}), sn_, rq_), KS_PROCEED);
  EXPECT_EQ(Var("name"), nullptr);
}

}  // namespace
