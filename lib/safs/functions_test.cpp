// The smaller server functions: Basic authentication with password and
// group files, path checks, name translation and image maps, called
// directly and through the core's pipeline.
#include <sys/stat.h>

#include "lib/safs/auth.h"
#include "lib/safs/fileservice.h"
#include "lib/safs/imagemap.h"
#include "lib/safs/ntrans.h"
#include "lib/safs/pcheck.h"
#include "lib/safs/services.h"
#include "lib/safs/safs_fixture.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/dnscache.h"
#include "platform/servercore/pwenc.h"

namespace {

using namespace safs_fixture;

// A request outside any connection, for the functions that only read and
// write its blocks.
struct Direct {
  Session* sn = session_create(nullptr, nullptr);
  Request* rq = request_create();
  ~Direct() {
    // The request goes before its session, in reverse of creation. DirectBlocks has already
    // released the parameter blocks, since a derived destructor body runs before this one.
    request_free(rq);
    session_free(sn);
  }
  // Names and values alternate and the loop steps two at a time, so the list must hold an even
  // number of strings. An empty list gives an empty block. The block is recorded in blocks for
  // DirectBlocks to free, so a test must not free it.
  pblock* Params(std::initializer_list<const char*> kv) {
    pblock* pb = pblock_create(4);
    for (auto it = kv.begin(); it != kv.end(); it += 2) pblock_nvinsert(it[0], it[1], pb);
    blocks.push_back(pb);
    return pb;
  }
  const char* Var(const char* name) { return pblock_findval(name, rq->vars); }
  std::vector<pblock*> blocks;
  Direct(const Direct&) = delete;
  Direct() = default;
};

struct DirectBlocks : Direct {
  ~DirectBlocks() {
    for (pblock* pb : blocks) pblock_free(pb);
  }
};

// YWJjZA has no padding, yet its 36 bits still give the four whole bytes of abcd, while a lone Y
// has 6 bits and gives nothing. In the last row + and / stand for 62 and 63, so 111110 111111
// 111110 111111 regroups into fb ff bf.
TEST(Uudecode, Table) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"YWUkaM59x0YpbvG0", "admin:secret"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJjZA", "abcd"},
      {"Y", ""},
      {"", ""},
      {"YWJj ZGVm", "abc"},  // stops at the first character outside the alphabet
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const Case& c : cases) {
    char* d = _uudecode(c.in);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d), c.out) << c.in;
    std::free(d);
  }
}

TEST(ParseBasicUserLogin, SplitsAtTheFirstColon) {
  char* user = nullptr;
  char* pw = nullptr;
  // Here -1 is the result for a login that was split, and -4 the one for a header without a usable
  // login. The scheme matches in any case, and extra blanks before and after it are skipped.
  EXPECT_EQ(parse_basic_user_login("  BASIC   dTpwOnE6Mg==", &user, &pw), -1);  // u:p:q:2
  EXPECT_STREQ(user, "u");
  EXPECT_STREQ(pw, "p:q:2");
  std::free(user);
  for (const char* bad : {"", "   ", "Basic", "Basic    ", "Digest dTpw", "Basic dXNlcg=="}) {
    // When the loop starts, user still holds the pointer freed above, so the null check also shows
    // that a failed parse overwrites it. The last header decodes to a name without a colon, which
    // counts as malformed too.
    EXPECT_EQ(parse_basic_user_login(bad, &user, &pw), -4) << bad;
    EXPECT_EQ(user, nullptr);
  }
}

class FilesTest : public ::testing::Test {
 protected:
  // One pair of files serves the whole suite. A reader of users has to pass over an empty line, a
  // comment and a line without a colon, then stop at the first admin. In groups, adminx stands
  // before admin to catch a match on part of a name.
  static void SetUpTestSuite() {
    g_root = ks::testing::MakeTempDir("safs-files");
    char* a = pw_enc("secret");
    char* b = pw_enc("other");
    char* c = pw_enc("pa:ss");
    WriteFile(g_root + "/users", std::string("\n# comment\nnocolon\nadmin:") + a + "\nadmin:" + b + "\ncolon:" + c + "\n");
    std::free(a);
    std::free(b);
    std::free(c);
    WriteFile(g_root + "/groups", "staff: adminx bob\nadmins: alice admin\n");
  }
  static void TearDownTestSuite() { ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(g_root)); }
};

TEST_F(FilesTest, SimpleUserDbAndGroups) {
  auth_init_crits();
  std::string users = g_root + "/users";
  struct Case {
    const char* user;
    const char* pw;
    int rv;
  } cases[] = {
      {"admin", "secret", 0},
      {"admin", "other", -2},  // only the first line of a user counts
      {"colon", "pa:ss", 0},
      {"nobody", "secret", -2},
      {"nocolon", "", -2},
  };
  for (const Case& c : cases) {
    DirectBlocks d;
    EXPECT_EQ(simple_user(d.Params({"userdb", users.c_str(), "user", c.user, "pw", c.pw}), d.sn, d.rq), c.rv)
        << c.user << " " << c.pw;
    // A wrong password and an unknown user both return -2, so admin-rejection is what tells the
    // reason for the user that does exist.
    if (c.rv == -2 && std::string(c.user) == "admin") {
      EXPECT_STREQ(d.Var("admin-rejection"), "bad password");
    }
  }
  DirectBlocks d;
  // A database that cannot be opened is a server error, -1 with status 500, and not the -2 of a
  // user who is merely absent.
  EXPECT_EQ(simple_user(d.Params({"userdb", "/nonexistent/users", "user", "a", "pw", "b"}), d.sn, d.rq), -1);
  EXPECT_EQ(d.rq->status_num, 500);

  std::string groups = g_root + "/groups";
  DirectBlocks g;
  EXPECT_EQ(simple_group(g.Params({"groupdb", groups.c_str(), "user", "admin"}), g.sn, g.rq), 0);
  EXPECT_STREQ(g.Var("auth-group"), "admins");  // "adminx" is not "admin"
  DirectBlocks h;
  EXPECT_EQ(simple_group(h.Params({"groupdb", groups.c_str(), "user", "adm"}), h.sn, h.rq), -2);
}

TEST_F(FilesTest, BasicAuthOverTheFiles) {
  // auth_basic1 is given only file names, so the functions that read those files are registered by
  // name first. The null entry ends the table.
  FuncStruct funcs[] = {{"simple-userdb", simple_user, nullptr, 0}, {"simple-groupdb", simple_group, nullptr, 0},
                        {nullptr, nullptr, nullptr, 0}};
  func_init(funcs);
  std::string users = g_root + "/users", groups = g_root + "/groups";
  struct Case {
    const char* header;  // null: none
    const char* grpfile;
    int rv;
    const char* user;
  } cases[] = {
      {"Basic YWUkaM59x0YpbvG0", nullptr, 0, "admin"},           // admin:secret
      {"basic   Y29sb246cGE6c3M=", nullptr, 0, "colon"},         // colon:pa:ss
      {"Basic YWRtaW46d3Jvbmc=", nullptr, -2, nullptr},           // admin:wrong
      {nullptr, nullptr, -2, nullptr},
      {"Basic YWRtaW4=", nullptr, -2, nullptr},                   // no colon
      {"Bearer abc", nullptr, -2, nullptr},
      {"   ", nullptr, -1, nullptr},                              // blanks only: 403
      {"Basic YWUkaM59x0YpbvG0", groups.c_str(), 0, "admin"},
  };
  for (const Case& c : cases) {
    DirectBlocks d;
    if (c.header) pblock_nvinsert("authorization", c.header, d.rq->headers);
    pblock* pb = d.Params({"auth-type", "basic", "userfile", users.c_str()});
    if (c.grpfile) pblock_nvinsert("grpfile", c.grpfile, pb);
    EXPECT_EQ(auth_basic1(pb, d.sn, d.rq), c.rv) << (c.header ? c.header : "(none)");
    // A null user in the table means that auth-user must stay unset, so a rejected login leaves no
    // name behind for later functions to find.
    if (c.user) {
      EXPECT_STREQ(d.Var("auth-user"), c.user);
      EXPECT_STREQ(d.Var("auth-type"), "basic");
      EXPECT_STREQ(d.Var("auth-db"), users.c_str());
    } else {
      EXPECT_EQ(d.Var("auth-user"), nullptr);
    }
    if (c.grpfile) {
      EXPECT_STREQ(d.Var("auth-group"), "admins");
    }
  }
}

TEST(PathChecks, UriCleanAndRequireAuth) {
  struct Clean {
    const char* path;
    int rv;
    int status;
  } cleans[] = {
      {"/a/b.html", 0, 0}, {"/a/../b", -1, 404}, {"/./x", -1, 404}, {"a/b", -1, 0}, {"", -2, 0},
  };
  // The return value and the status have to be read together: a/b is refused with -1 but leaves
  // the status at 0, and an empty path gives -2 instead of a refusal.
  for (const Clean& c : cleans) {
    DirectBlocks d;
    pblock_nvinsert("path", c.path, d.rq->vars);
    EXPECT_EQ(pcheck_uri_clean(d.Params({}), d.sn, d.rq), c.rv) << c.path;
    EXPECT_EQ(d.rq->status_num, c.status) << c.path;
  }
  {
    DirectBlocks d;
    pblock_nvinsert("auth-type", "BASIC", d.rq->vars);
    pblock_nvinsert("auth-user", "admin", d.rq->vars);
    EXPECT_EQ(pcheck_require_auth(d.Params({"auth-type", "basic", "auth-user", "adm*", "realm", "R"}), d.sn, d.rq),
              0);
  }
  {
    DirectBlocks d;
    pblock_nvinsert("auth-type", "basic", d.rq->vars);
    pblock_nvinsert("auth-user", "bob", d.rq->vars);
    // bob does not match admin, so the client is challenged with 401. The realm is sent as a
    // quoted string, so its own quotes need a backslash. The outcome depends on the user, hence
    // the check that the directive is not cacheable.
    EXPECT_EQ(pcheck_require_auth(d.Params({"auth-type", "basic", "auth-user", "admin", "realm", "The \"R\""}), d.sn,
                                  d.rq),
              -1);
    EXPECT_EQ(d.rq->status_num, 401);
    EXPECT_STREQ(pblock_findval("www-authenticate", d.rq->srvhdrs), "basic realm=\"The \\\"R\\\"\"");
    EXPECT_EQ(d.rq->directive_is_cacheable, 0);
  }
  {
    DirectBlocks d;
    pblock_nvinsert("path", "/x/y", d.rq->vars);
    EXPECT_EQ(pcheck_require_auth(d.Params({"path", "/z/*", "auth-type", "basic", "realm", "R"}), d.sn, d.rq), -2);
    EXPECT_EQ(pcheck_require_auth(d.Params({"auth-type", "basic"}), d.sn, d.rq), -1);  // no realm
  }
}

TEST(NameTranslation, RedirectAssignNameAndPrefixes) {
  {
    DirectBlocks d;
    pblock_nvinsert("ppath", "/old/a/b.html", d.rq->vars);
    // What follows from in ppath, here /a/b.html, is appended to url-prefix. A from that does not
    // match gives -2, while a match with neither url nor url-prefix gives -1.
    EXPECT_EQ(ntrans_redirect(d.Params({"from", "/old", "url-prefix", "http://new.example"}), d.sn, d.rq), -1);
    EXPECT_EQ(d.rq->status_num, 302);
    EXPECT_STREQ(d.Var("url"), "http://new.example/a/b.html");
    EXPECT_EQ(ntrans_redirect(d.Params({"from", "/other", "url", "http://x"}), d.sn, d.rq), -2);
    EXPECT_EQ(ntrans_redirect(d.Params({"from", "/old"}), d.sn, d.rq), -1);
  }
  {
    DirectBlocks d;
    pblock_nvinsert("ppath", "/docsX/a", d.rq->vars);
    // /docs begins /docsX/a but ends inside a path component, so it must not match. With /docs/a
    // the remainder /a is appended to dir, and ntrans-base keeps the directory alone.
    EXPECT_EQ(ntrans_pfx2dir(d.Params({"from", "/docs", "dir", "/srv/docs"}), d.sn, d.rq), -2);
    pblock_replace("ppath", "/docs/a", d.rq->vars);
    EXPECT_EQ(ntrans_pfx2dir(d.Params({"from", "/docs", "dir", "/srv/docs"}), d.sn, d.rq), 0);
    EXPECT_STREQ(d.Var("ppath"), "/srv/docs/a");
    EXPECT_STREQ(d.Var("ntrans-base"), "/srv/docs");
  }
  {
    DirectBlocks d;
    pblock_nvinsert("ppath", "/x.map", d.rq->vars);
    // The presence of stop turns the result into 0; without it a match still returns -2, so later
    // translation functions get their turn. The name set first survives the second call.
    EXPECT_EQ(ntrans_assign_name(d.Params({"from", "*.map", "name", "maps", "stop", ""}), d.sn, d.rq), 0);
    EXPECT_EQ(ntrans_assign_name(d.Params({"from", "*", "name", "other"}), d.sn, d.rq), -2);
    EXPECT_STREQ(d.Var("name"), "maps");
  }
  {
    DirectBlocks d;
    pblock_nvinsert("ppath", "/~nosuchuserhere/x", d.rq->vars);
    EXPECT_EQ(ntrans_unix_home(d.Params({"from", "/~", "subdir", "public_html"}), d.sn, d.rq), -1);
    EXPECT_EQ(d.rq->status_num, 404);
  }
}

TEST(ImageMap, PointInPolygon) {
  double square[][2] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {-1.0, 0}};
  EXPECT_EQ(pointinpoly(5, 5, square), 1);
  EXPECT_EQ(pointinpoly(15, 5, square), 0);
  // For (2,2) the sloping edge is met at x = 8, right of the point, which is one crossing and so
  // inside. For (8,8) the same edge is met at x = 2, left of the point, so nothing is crossed.
  double tri[][2] = {{0, 0}, {10, 0}, {0, 10}, {-1.0, 0}};
  EXPECT_EQ(pointinpoly(2, 2, tri), 1);
  EXPECT_EQ(pointinpoly(8, 8, tri), 0);
}

const FuncStruct kServeFuncs[] = {
    {"uri-clean", pcheck_uri_clean, nullptr, 0},
    {"find-index", pcheck_find_index, nullptr, 0},
    {"imagemap", service_imagemap, nullptr, 0},
    {"send-file", service_plain_file, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

// Gives paths ending in .map the content type that the imagemap Service line selects on. The
// result depends on the path alone, so the directive can be marked cacheable.
int t_maptype(pblock*, Session*, Request* rq) {
  rq->directive_is_cacheable = 1;
  const char* path = pblock_findval("path", rq->vars);
  std::string p = path ? path : "";
  if (p.size() > 4 && p.compare(p.size() - 4, 4, ".map") == 0) {
    pblock_replace("content-type", "tessel-internal/imagemap", rq->srvhdrs);
  }
  return KS_PROCEED;
}

class ServedFunctionsTest : public SafsServer {
 protected:
  static void SetUpTestSuite() {
    MakeRoot("safs-served");
    ks::testing::RunCommand("mkdir -p " + g_root + "/dir " + g_root + "/maps " + g_root + "/noindex");
    WriteFile(g_root + "/dir/index.html", "<p>index</p>");
    // The two rects overlap, so their order decides. DEFAULT in capitals is not taken as a default
    // line, and the lower-case default at the end follows a point, so neither may become the
    // answer.
    WriteFile(g_root + "/maps/nav.map",
              "# regions\n"
              "rect /first.html 0,0 10,10\n"
              "rect /second.html 0,0 20,20\n"
              "circle http://example.com/circle 100,100 100,110\n"
              "poly sub/page.html 200,200 300,200 300,300\n"
              "DEFAULT /ignored-default.html\n"
              "point /p1.html 500,500\n"
              "point /p2.html 600,600\n"
              "default /after-point.html\n");
    WriteFile(g_root + "/maps/empty.map", "");
    WriteFile(g_root + "/maps/defaults.map", "default /d1.html\ndefault /d2.html\n");
  }
  static void TearDownTestSuite() { RemoveRoot(); }

  void BuildObject(httpd_object* obj) override {
    func_init(kServeFuncs);
    FuncStruct extra[] = {{"t-maptype", t_maptype, nullptr, 0}, {nullptr, nullptr, nullptr, 0}};
    func_init(extra);
    AddDocroot(obj);
    add(obj, "PathCheck", {"fn", "uri-clean"});
    add(obj, "PathCheck", {"fn", "find-index", "index-names", "missing.html,index.html"});
    add(obj, "ObjectType", {"fn", "t-type"});
    add(obj, "ObjectType", {"fn", "t-maptype"});
    // This has to stand before send-file, which names no type and would otherwise return the map's
    // own text.
    add(obj, "Service", {"fn", "imagemap", "method", "GET", "type", "tessel-internal/imagemap"});
    add(obj, "Service", {"fn", "send-file", "method", "GET"});
  }

  // Cuts a raw response down to its first 12 characters, such as HTTP/1.1 302, followed by a blank
  // and the Location value if there is one. The 10 is the length of the header's name with colon
  // and blank. URLs that the server completes itself show the host h:1.
  std::string Location(const std::string& uri) {
    std::string out = Raw("GET " + uri + " HTTP/1.0\r\nHost: h:1\r\n\r\n");
    size_t l = out.find("Location: ");
    return out.substr(0, 12) + (l == std::string::npos ? "" : " " + out.substr(l + 10, out.find("\r\n", l) - l - 10));
  }
};

TEST_F(ServedFunctionsTest, FindIndexAndUriClean) {
  EXPECT_EQ(Location("/dir"), "HTTP/1.1 302 http://h:1/dir/");
  EXPECT_EQ(Curl(Url("/dir/")), "<p>index</p>");
  // No index for POST, and no service here takes it: 405 (with Allow: GET).
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -X POST " + Url("/dir/")), "405");
  // Without --path-as-is curl would fold the path to /dir/index.html before sending, and the check
  // would never see the dots.
  EXPECT_EQ(Curl("--path-as-is -o /dev/null -w '%{http_code}' " + Url("/dir/../dir/index.html")), "404");
}

TEST_F(ServedFunctionsTest, ImageMaps) {
  EXPECT_EQ(Location("/maps/nav.map?5,5"), "HTTP/1.1 302 http://h:1/first.html");      // first of two rects
  EXPECT_EQ(Location("/maps/nav.map?20,20"), "HTTP/1.1 302 http://h:1/second.html");   // on the edge
  EXPECT_EQ(Location("/maps/nav.map?100,110"), "HTTP/1.1 302 http://example.com/circle");  // on the rim
  EXPECT_EQ(Location("/maps/nav.map?290,210"), "HTTP/1.1 302 http://h:1/maps/sub/page.html");
  EXPECT_EQ(Location("/maps/nav.map?590,590"), "HTTP/1.1 302 http://h:1/p2.html");     // nearest point
  EXPECT_EQ(Location("/maps/defaults.map?1,1"), "HTTP/1.1 302 http://h:1/d2.html");    // the last default
  EXPECT_EQ(Location("/maps/empty.map?10,20"), "HTTP/1.1 204");
  std::string out = Raw("GET /maps/nav.map?10,x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_NE(Body(out).find("Your client did not send any coordinates"), std::string::npos);
  EXPECT_EQ(Location("/maps/missing.map?1,1"), "HTTP/1.1 404");
}

}  // namespace

namespace {

// One Service function that hands the request to the function under test
// named by the URI's first part.
int t_services(pblock*, Session* sn, Request* rq) {
  std::string uri = pblock_findval("uri", rq->reqpb);
  pblock* pb = pblock_create(4);
  int rv;
  if (uri.rfind("/trailer/", 0) == 0) {
    // The %20 has to come out as a blank, and :LASTMOD: becomes the file's date in the form of
    // timefmt. The next branch gives no timefmt, and the marker then stays as plain text.
    pblock_nvinsert("trailer", "Updated%20:LASTMOD:", pb);
    pblock_nvinsert("timefmt", "%Y", pb);
    pblock_replace("path", (g_root + "/ten.txt").c_str(), rq->vars);
    rv = service_trailer(pb, sn, rq);
  } else if (uri.rfind("/plaintrailer", 0) == 0) {
    pblock_nvinsert("trailer", ":LASTMOD:", pb);
    pblock_replace("path", (g_root + "/ten.txt").c_str(), rq->vars);
    rv = service_trailer(pb, sn, rq);
  } else if (uri == "/error") {
    http_status(sn, rq, 404, nullptr);
    pblock_nvinsert("path", (g_root + "/err.html").c_str(), pb);
    rv = service_send_error(pb, sn, rq);
  } else if (uri == "/weak") {
    rv = service_keytoosmall(pb, sn, rq);
  } else if (uri == "/stats") {
    rv = service_dumpstats(pb, sn, rq);
  } else {
    rv = service_disable_type(pb, sn, rq);
  }
  pblock_free(pb);
  return rv;
}

class ServicesTest : public SafsServer {
 protected:
  static void SetUpTestSuite() {
    MakeRoot("safs-services");
    WriteFile(g_root + "/ten.txt", "0123456789");
    WriteFile(g_root + "/err.html", "<p>not here</p>");
  }
  static void TearDownTestSuite() { RemoveRoot(); }
  void BuildObject(httpd_object* obj) override {
    FuncStruct funcs[] = {{"t-services", t_services, nullptr, 0}, {nullptr, nullptr, nullptr, 0}};
    func_init(funcs);
    AddDocroot(obj);
    add(obj, "Service", {"fn", "t-services"});
  }
};

TEST_F(ServicesTest, TrailersErrorPagesAndFixedPages) {
  struct stat st;
  // The expected year comes from the file's own modification time, not from the clock, so a run
  // across New Year still agrees.
  ASSERT_EQ(::stat((g_root + "/ten.txt").c_str(), &st), 0);
  char year[8];
  struct tm tm;
  ::localtime_r(&st.st_mtime, &tm);
  std::strftime(year, sizeof year, "%Y", &tm);
  std::string out = Raw("GET /trailer/x HTTP/1.0\r\n\r\n");
  // 10 bytes of file, 8 of "Updated " and 4 of year make 22, so the length has to include the
  // trailer.
  EXPECT_NE(out.find("Content-Length: 22\r\n"), std::string::npos) << out;
  EXPECT_EQ(Body(out), std::string("0123456789Updated ") + year);
  EXPECT_EQ(Body(Raw("GET /plaintrailer HTTP/1.0\r\n\r\n")), "0123456789:LASTMOD:");
  out = Raw("GET /error HTTP/1.0\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 404 ", 0), 0u) << out;
  EXPECT_NE(out.find("Content-Type: text/html\r\n"), std::string::npos) << out;
  EXPECT_EQ(Body(out), "<p>not here</p>");
  out = Raw("GET /weak HTTP/1.0\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 403 ", 0), 0u) << out;
  EXPECT_NE(Body(out).find("<h1>Insufficient encryption</h1>"), std::string::npos) << out;
  EXPECT_EQ(Body(Raw("HEAD /weak HTTP/1.0\r\n\r\n")), "");
  EXPECT_EQ(Raw("GET /other HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 500 ", 0), 0u);
}

TEST_F(ServicesTest, StatisticsPage) {
  // One listen socket with made-up numbers, of which 8 and 64 reappear as the thread limits. The
  // second entry stays null, and the page then has no KeepAliveInfo. The provider outlives the
  // request, so it is cleared before the checks.
  ks::safs::SetDaemonStatsProvider({[](std::vector<ks::safs::ListenSocketStats>* out) {
                                      out->push_back({"", 8080, 4, 3, 1, 2, 8, 64});
                                      return true;
                                    },
                                    nullptr});
  std::string out = Raw("GET /stats?refresh=10 HTTP/1.0\r\n\r\n");
  ks::safs::SetDaemonStatsProvider({nullptr, nullptr});
  EXPECT_NE(out.find("Refresh: 10\r\n"), std::string::npos) << out;
  std::string body = Body(out);
  EXPECT_EQ(body.rfind("ListenSocket #0:\n------------------\nAddress           https:\\\\INADDR_ANY:8080\n", 0), 0u)
      << body;
  EXPECT_NE(body.find("Thread limits     8/64\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("KeepAliveInfo"), std::string::npos) << body;
  EXPECT_NE(body.find("\nServer DNS cache disabled\n"), std::string::npos) << body;
  // A server that keeps names shows its name cache.
  dns_cache_admin_init();
  body = Body(Raw("GET /stats HTTP/1.0\r\n\r\n"));
  // The cache is switched off as soon as the page is in hand, so later tests start without it. The
  // first page had to be fetched before the cache was set up, since it must report it as disabled.
  ks::core::DnsCacheConfigure(false, 0, 0);
  EXPECT_NE(body.find("\nDNSCacheInfo:\n------------------\nenabled             yes\nCacheEntries        "),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("/1024\n\nHitRatio            "), std::string::npos) << body;
  // Only a plain number of seconds (1 to 6 digits) becomes the header.
  for (const char* query : {"refresh", "refresh=", "refresh=0;url=http://x", "refresh=1234567", "refresh=10%0d%0aX:1",
                            "refresh=-1"}) {
    // A rejected value costs only the header; the page itself is still sent with 200. The limit
    // lies between 123456, accepted below, and 1234567.
    std::string page = Raw(std::string("GET /stats?") + query + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 ", 0), 0u) << query << "\n" << page;
    EXPECT_EQ(page.find("Refresh:"), std::string::npos) << query << "\n" << page;
  }
  EXPECT_NE(Raw("GET /stats?refresh=123456 HTTP/1.0\r\n\r\n").find("Refresh: 123456\r\n"), std::string::npos);
}

}  // namespace
