// The revocation-list installation task: its request and file checks, and
// the program run as a CGI (environment and standard input) over a server
// root in a temporary directory, with OpenSSL-made lists
// (lib/libadmsslutil/testdata/make_listing_fixtures.sh). What it stored is
// read back through the listings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cgi/crl_install.h"
#include "lib/libadmsslutil/cert_listings.h"
#include "lib/libadmsslutil/error_texts.h"
#include "lib/libadmsslutil/ssl_init.h"
#include "platform/adminutil/report.h"
#include "platform/runtime/calendar.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/crl.h"
#include "security/lib/cert/test_verifier.h"
#include "security/lib/util/errors.h"
#include "tests/support/directory.h"
#include "tests/support/kill_points.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::cgi::ListFileResult;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// The result goes unencoded into form bodies, so the source path must hold no character that a
// form treats specially, such as '&', '+' or '%'.
std::string ListFixture(const std::string& name) {
  return std::string(KS_SOURCE_DIR) + "/lib/libadmsslutil/testdata/" + name;
}

// The rule refuses ".." anywhere, so "a..b" fails although it would not leave the directory, while
// a space or a single dot passes. In "x\x7fy" the hex escape ends at 'y' because that is no hex
// digit; a letter from a to f there would be read into the escape.
TEST(ServerIds, OnlyPlainIdsNameADatabase) {
  const struct {
    const char* sie;
    bool plain;
  } cases[] = {
      {"admin-serv-localhost", true}, {"slapd-x.y", true},  {"a b", true},   {"", false},
      {"../x", false},                {"a/b", false},       {"/abs", false}, {"..", false},
      {"a..b", false},                {"x\ny", false},      {"x\ty", false}, {"x\x7fy", false},
  };
  // EXPECT rather than ASSERT lets the loop go on after a failure, and the streamed id tells which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(ks::cgi::IsPlainServerId(c.sie), c.plain) << c.sie;
}

// Each refusal has its own kind of file, and the ten-byte file is read with a limit of 10 and then
// 9, so the limit itself is still allowed and one byte over it is not.
TEST(ListFiles, OnlyRegularFilesUpToTheLimit) {
  ks::testing::TempDir dir;
  // The unnamed stream closes at the end of the statement, so the ten bytes are on disk before
  // anything reads them.
  std::ofstream(dir.File("small"), std::ios::binary) << "0123456789";
  std::ofstream(dir.File("empty"), std::ios::binary);
  // Nothing ever writes to this FIFO, so an open that waited for a writer would hang the test
  // instead of returning kNotOpened.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ::mkdir(dir.File("sub").c_str(), 0700);
  std::ofstream(dir.File("sparse")).close();
  // Lengthening an empty file gives it a size of 67,108,865 bytes, one over the limit, without
  // writing that much data.
  ASSERT_EQ(::truncate(dir.File("sparse").c_str(), static_cast<off_t>(ks::cgi::kMaxListFileBytes) + 1), 0);
  const struct {
    std::string path;
    size_t limit;
    ListFileResult result;
    size_t size;
  } cases[] = {
      {dir.File("small"), 10, ListFileResult::kRead, 10},
      {dir.File("empty"), 10, ListFileResult::kRead, 0},
      {dir.File("small"), 9, ListFileResult::kTooLarge, 0},
      {dir.File("sparse"), ks::cgi::kMaxListFileBytes, ListFileResult::kTooLarge, 0},
      {dir.File("sub"), 10, ListFileResult::kNotOpened, 0},
      {dir.File("fifo"), 10, ListFileResult::kNotOpened, 0},
      {"/dev/zero", 10, ListFileResult::kNotOpened, 0},
      {dir.File("missing"), 10, ListFileResult::kNotOpened, 0},
  };
  for (const auto& c : cases) {
    // The buffer starts with three stale bytes: a refused file must leave it empty, and the
    // ten-byte file must give 10, not 13, so old content is replaced and not added to.
    std::vector<unsigned char> bytes{1, 2, 3};
    EXPECT_EQ(ks::cgi::ReadListFile(c.path, c.limit, &bytes), c.result) << c.path;
    EXPECT_EQ(bytes.size(), c.size) << c.path;
  }
}

// The task run as a CGI over a server root of its own.
class Dunsaple : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts with its own root and
  // an empty alias directory, and no stored list carries over.
  void SetUp() override {
    root_ = dir_.File("root");
    RunCommand("mkdir -p " + ShellQuote(root_ + "/alias") + " " + ShellQuote(root_ + "/bin/admin/admin/bin/property"));
    // The task looks for its texts under the root. The copy matters: FilesAndListsThatAreRefused
    // expects "cannot be opened as a regular file.", which differs from the default text written
    // in the program.
    RunCommand("cp " + ShellQuote(std::string(KS_CGI_SOURCE_DIR) + "/property/dunsaple_en.properties") + " " +
               ShellQuote(root_ + "/bin/admin/admin/bin/property/"));
  }

  // Runs the task with the form body; its standard output.
  std::string Run(const std::string& body, const std::string& method = "POST", int* status = nullptr) {
    // The body is closed, and so complete, before the command starts and reads it as standard
    // input. Every run overwrites the same file.
    std::ofstream(dir_.File("body"), std::ios::binary) << body;
    // env -i empties the environment, so the task sees only the variables set here and nothing of
    // the tester's shell. CONTENT_LENGTH counts the bytes of the body as encoded.
    return RunCommand("env -i HALCYTE_ROOT=" + ShellQuote(root_) + " REQUEST_METHOD=" + method +
                          " CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=" +
                          std::to_string(body.size()) + " " + KS_DUNSAPLE + " < " + ShellQuote(dir_.File("body")),
                      status);
  }
  // The values are pasted in as they are: a caller percent-encodes what the form would misread
  // ("a%2Fb" for "a/b") and starts `extra` with '&'.
  std::string Post(const std::string& file, const std::string& extra = "", const std::string& sie = "crltest") {
    return Run("sie=" + sie + "&crl_file=" + file + extra);
  }

  // The listing of the stored revocation lists (or the compromised-key
  // list).
  std::string Listing(int type = SEC_CRL_TYPE) {
    CERTCertDBHandle* db = nullptr;
    const std::string path = root_ + "/alias/crltest-cert7.db";
    // A database that does not open gives a text no test expects, so it cannot pass for an empty
    // listing, which is "".
    if (cmgOpenCertDB(path.c_str(), &db) != 0) return "<no database>";
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    ks::admsslutil::ShowCrls(db, type, f);
    // With open_memstream, buf and len are settled only by a flush or close, so the stream is
    // closed before they are read. The buffer is then the caller's to free.
    std::fclose(f);
    cmgCloseCertDB(db);
    std::string out(buf, len);
    std::free(buf);
    return out;
  }

  // The reports escape their text for HTML, so an expected text that may hold a changed character,
  // such as the apostrophe in "server's", goes through the same function before the search.
  static std::string Escaped(const std::string& text) { return ks::adminutil::HtmlEscape(text); }

  ks::testing::TempDir dir_;
  // Set in SetUp from dir_, so it is empty until then; every path the task touches by itself lies
  // below it.
  std::string root_;
};

// A listing line is the issuer's name, a semicolon and the date of the next update. Both lists
// have the same issuer, so the date alone tells which of them is stored.
const char kOldNext[] = "Listing Test CA;Tue Jan 01 00:00:00 2036\n";
const char kNewNext[] = "Listing Test CA;Fri Feb 01 00:00:00 2036\n";

// Any method but POST ends the task right after the header, before it reads the form or opens a
// database; the search for files shows that none was made.
TEST_F(Dunsaple, GetWritesOnlyTheHeader) {
  int status = -1;
  EXPECT_EQ(Run("", "GET", &status), "Content-type: text/html; charset=utf-8\n\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(RunCommand("find " + ShellQuote(root_ + "/alias") + " -type f"), "");
}

// The steps build on each other: preview with nothing stored, add the old list, preview the new
// one, replace, then try to go back. Their order cannot be changed.
TEST_F(Dunsaple, PreviewAddThenReplace) {
  const std::string preview = Post(ListFixture("crl_old.der"));
  const std::string expected_block =
      "-----BEGIN CRL INSTALL INFO-----\ncrl_action=add\ncrl_file=" + ListFixture("crl_old.der") +
      "\n-----END CRL INSTALL INFO-----\n-----BEGIN CRL INFO-----\n"
      "ISSUER=Listing Test CA<br>Kestrane Test<br>US<br>\n"
      "NOTBEFORE=Mon Jan  5,00:00:00 2026\nNOTAFTER=Tue Jan  1,00:00:00 2036\n-----END CRL INFO-----\n";
  // UTF-8 in the header and in the page, then the blocks.
  EXPECT_EQ(preview, "Content-type: text/html; charset=utf-8\n\n<meta charset=\"utf-8\">\n" + expected_block);
  // The preview has opened the database but must not have stored the list it described.
  EXPECT_EQ(Listing(), "");

  EXPECT_NE(Post(ListFixture("crl_old.der"), "&addbutton=Add").find("The revocation list was added."),
            std::string::npos);
  EXPECT_EQ(Listing(), kOldNext);

  // A list of the same issuer is stored by now, so the same kind of request that gave "add" above
  // gives "replace". The line ends in the search text make it match a whole line of the block.
  const std::string newer = Post(ListFixture("crl_new.der"));
  EXPECT_NE(newer.find("\ncrl_action=replace\n"), std::string::npos) << newer;
  EXPECT_NE(newer.find("NOTAFTER=Fri Feb  1,00:00:00 2036\n-----END CRL INFO-----\n"), std::string::npos) << newer;

  EXPECT_NE(Post(ListFixture("crl_new.der"), "&repbutton=Replace").find("The revocation list was replaced."),
            std::string::npos);
  EXPECT_EQ(Listing(), kNewNext);

  // An older list never replaces a newer one, by either button.
  for (const char* button : {"&repbutton=Replace", "&addbutton=Add"}) {
    int status = -1;
    // Both buttons lead to the same import, which compares the two lists itself, so choosing
    // "replace" does not force an older list in.
    const std::string refused = Run("sie=crltest&crl_file=" + ListFixture("crl_old.der") + button, "POST", &status);
    EXPECT_NE(refused.find("The new list cannot be stored."), std::string::npos) << refused;
    EXPECT_NE(status, 0);
    EXPECT_EQ(Listing(), kNewNext);
  }
}

// The buttons have empty values here, since only their presence counts. The success text follows
// the button and not what happened in the database: it says "replaced" although nothing was stored
// before.
TEST_F(Dunsaple, ReplaceWithoutAStoredListStores) {
  EXPECT_NE(Post(ListFixture("crl_new.der"), "&repbutton=").find("The revocation list was replaced."),
            std::string::npos);
  EXPECT_EQ(Listing(), kNewNext);
  // An expired list is not stored.
  EXPECT_NE(Post(ListFixture("crl_expired.der"), "&addbutton=").find("The new list cannot be stored."),
            std::string::npos);
  EXPECT_EQ(Listing(), kNewNext);
}

// The servers' databases live in a directory the task must be able to
// write (a change makes a new file beside the database and moves it into
// place): when it cannot, the report names that directory, and does not
// call the database bad. As root, the task runs as nobody with the
// database its own in a directory of root's; otherwise the directory is
// made read-only.
TEST_F(Dunsaple, ADirectoryTheTaskMayNotWriteIsNamed) {
  // The database has to exist before the directory is closed to writing, so that only the
  // replacement can fail.
  ASSERT_NE(Post(ListFixture("crl_old.der"), "&addbutton=Add").find("The revocation list was added."),
            std::string::npos);
  const std::string alias = root_ + "/alias";
  std::string as;
  // Permission bits do not hold root back, so a read-only directory would prove nothing there. The
  // task runs as nobody instead, which needs search permission on every directory down to the
  // database.
  if (geteuid() == 0) {
    RunCommand("chown nobody " + ShellQuote(alias + "/crltest-cert7.db") + " && chmod 755 " +
               ShellQuote(dir_.path()) + " " + ShellQuote(root_) + " " + ShellQuote(alias) + " && chmod 644 " +
               ShellQuote(dir_.File("body")));
    as = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
  } else {
    // Mode 555 still lets the owner list the directory and open the files in it, but not make a
    // new file there.
    RunCommand("chmod 555 " + ShellQuote(alias));
  }
  const std::string body = "sie=crltest&crl_file=" + ListFixture("crl_new.der") + "&repbutton=Replace";
  std::ofstream(dir_.File("body"), std::ios::binary) << body;
  int status = -1;
  // The command is spelled out instead of calling Run because the change of user has to stand in
  // front of env.
  const std::string out =
      RunCommand(as + "env -i HALCYTE_ROOT=" + ShellQuote(root_) +
                     " REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=" +
                     std::to_string(body.size()) + " " + KS_DUNSAPLE + " < " + ShellQuote(dir_.File("body")),
                 &status);
  // Write permission comes back before the checks, so that the listing below and the removal of
  // the directory's contents do not meet the same obstacle.
  RunCommand("chmod 755 " + ShellQuote(alias));
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("The new list cannot be stored."), std::string::npos) << out;
  // This text comes from the error text the task appends to its reason, which is how the
  // administrator learns which directory to mend.
  EXPECT_NE(out.find(alias + ": Permission denied"), std::string::npos) << out;
  EXPECT_EQ(out.find("bad database"), std::string::npos) << out;
  EXPECT_EQ(Listing(), kOldNext);
}

// The key lists and the files of the interrupted-write test come from the certificate library's
// own test data, not from the listing fixtures.
std::string CertFixture(const std::string& name) {
  return std::string(KS_SOURCE_DIR) + "/security/lib/cert/testdata/" + name;
}

// Goes through the same steps as the revocation lists, with list_type=CKL. That value changes both
// how the file is decoded and which of the two success texts is given.
TEST_F(Dunsaple, CompromisedKeyLists) {
  // Read as a revocation list unless the request says otherwise.
  EXPECT_NE(Post(CertFixture("krl.der")).find("is not a list of the requested type."), std::string::npos);
  const std::string preview = Post(CertFixture("krl.der"), "&list_type=CKL");
  EXPECT_NE(preview.find("\ncrl_action=add\n"), std::string::npos) << preview;
  EXPECT_NE(preview.find("ISSUER=Crl Test CA<br>Example Corp<br>US<br>\n"), std::string::npos) << preview;
  EXPECT_NE(Post(CertFixture("krl.der"), "&list_type=CKL&addbutton=Add").find("The compromised-key list was added."),
            std::string::npos);
  EXPECT_EQ(Listing(SEC_KRL_TYPE), "Crl Test CA;Fri Dec 31 00:00:00 2049\n");
  EXPECT_NE(Post(CertFixture("krl_newer.der"), "&list_type=CKL").find("\ncrl_action=replace\n"), std::string::npos);
  EXPECT_NE(Post(CertFixture("krl_newer.der"), "&list_type=CKL&repbutton=Replace")
                .find("The compromised-key list was replaced."),
            std::string::npos);
  // The newer key list is stored by now, so offering the first one again is a step back and is
  // refused.
  const std::string refused = Post(CertFixture("krl.der"), "&list_type=CKL&repbutton=Replace");
  EXPECT_NE(refused.find("The new list cannot be stored."), std::string::npos) << refused;
  // The two kinds are kept apart: storing key lists leaves the listing of revocation lists empty.
  EXPECT_EQ(Listing(), "");
}

// The preview says "replace" only for a stored list whose issuer has a
// common name; the store replaces it all the same.
TEST_F(Dunsaple, AStoredListWithoutACommonNamePreviewsAsAdd) {
  EXPECT_NE(Post(ListFixture("crl_nocn_old.der"), "&addbutton=").find("The revocation list was added."),
            std::string::npos);
  // A list is stored, but CERT_GetCommonName finds no name in its issuer, so `replace` stays false
  // and the preview says "add".
  EXPECT_NE(Post(ListFixture("crl_nocn_new.der")).find("\ncrl_action=add\n"), std::string::npos);
  EXPECT_NE(Post(ListFixture("crl_nocn_new.der"), "&addbutton=").find("The revocation list was added."),
            std::string::npos);
  // One line with the newer date shows that the second list took the place of the first and was
  // not stored beside it.
  EXPECT_EQ(Listing(), "Kestrane No Name;Fri Feb 01 00:00:00 2036\n");
}

TEST_F(Dunsaple, ServerIdsOutsideTheAliasDirectoryAreRefused) {
  // The whole root is compared, not only alias, because an id such as "../x" would name
  // <root>/alias/../x-cert7.db, which lies in the root itself.
  const std::string before = RunCommand("find " + ShellQuote(root_) + " | sort");
  // The ids are percent-encoded and reach the check decoded: "..%2Fx" is "../x" and "x%0Ay" holds
  // a line end. The empty id counts as given, so it gets this report and not the one for a missing
  // value.
  for (const char* sie : {"..%2Fx", "a%2Fb", "", "..", "x%0Ay"}) {
    for (const char* button : {"", "&addbutton=Add"}) {
      const std::string out = Post(ListFixture("crl_old.der"), button, sie);
      EXPECT_NE(out.find(Escaped("The server's certificate database cannot be opened.")), std::string::npos)
          << sie << "\n" << out;
      // The refusal comes before the list is read, so no part of a preview may appear.
      EXPECT_EQ(out.find("crl_action"), std::string::npos);
    }
  }
  EXPECT_EQ(RunCommand("find " + ShellQuote(root_) + " | sort"), before);
}

TEST_F(Dunsaple, FilesAndListsThatAreRefused) {
  std::ofstream(dir_.File("big")).close();
  ASSERT_EQ(::truncate(dir_.File("big").c_str(), static_cast<off_t>(ks::cgi::kMaxListFileBytes) + 1), 0);
  // A file that is too large gets the same main text as one of the wrong type. The last two rows
  // are well-formed files of another kind: a revocation list asked for as a key list, and a
  // certificate.
  const struct {
    std::string file;
    std::string extra;
    std::string text;
  } cases[] = {
      {dir_.path(), "", "cannot be opened as a regular file."},
      {"/dev/null", "", "cannot be opened as a regular file."},
      {dir_.File("missing.der"), "", "cannot be opened as a regular file."},
      {dir_.File("big"), "", "is not a list of the requested type."},
      {ListFixture("crl_old.der"), "&list_type=CKL", "is not a list of the requested type."},
      {ListFixture("list_ca.der"), "", "is not a list of the requested type."},
  };
  for (const auto& c : cases) {
    int status = -1;
    const std::string out = Run("sie=crltest&crl_file=" + c.file + c.extra, "POST", &status);
    EXPECT_NE(out.find(Escaped(c.text)), std::string::npos) << c.file << "\n" << out;
    // Every refusal must also show in the exit status, not only in the page.
    EXPECT_NE(status, 0) << c.file;
  }
}

// An empty crl_file counts as missing, unlike an empty sie. In the first row the task stops at the
// missing sie, so the file "x" need not exist.
TEST_F(Dunsaple, MissingValues) {
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {"crl_file=x", "No server instance (sie) was given."},
      {"sie=crltest", "No revocation list file (crl_file) was given."},
      {"sie=crltest&crl_file=", "No revocation list file (crl_file) was given."},
  };
  for (const auto& c : cases) {
    const std::string out = Run(c.body);
    EXPECT_NE(out.find(Escaped(c.text)), std::string::npos) << c.body << "\n" << out;
    EXPECT_NE(out.find(Escaped("The request lacks a value the task needs.")), std::string::npos) << out;
  }
}

TEST_F(Dunsaple, NamesFromTheListAndTheRequestAreEscaped) {
  // The name holds the characters that matter to HTML, and '&' also separates form values, so the
  // request below sends it as "a%26b%3Cc%3E.der".
  const std::string odd = dir_.File("a&b<c>.der");
  RunCommand("cp " + ShellQuote(ListFixture("crl_script.der")) + " " + ShellQuote(odd));
  const std::string out = Post(dir_.path() + "/a%26b%3Cc%3E.der");
  EXPECT_NE(out.find("\ncrl_file=" + Escaped(odd) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ISSUER=Evil &lt;script&gt; CA<br>Kestrane Test<br>\n"), std::string::npos) << out;
  // The issuer's name in the list contains a script tag; no unescaped tag may reach the page from
  // it.
  EXPECT_EQ(out.find("<script"), std::string::npos) << out;

  // A line end in the path stays in the crl_file line.
  const std::string broken = dir_.File("x\n-----END CRL INSTALL INFO-----");
  RunCommand("cp " + ShellQuote(ListFixture("crl_old.der")) + " " + ShellQuote(broken));
  const std::string page = Post(dir_.path() + "/x%0A-----END%20CRL%20INSTALL%20INFO-----");
  EXPECT_NE(page.find("\ncrl_file=" + dir_.path() + "/x&#10;-----END CRL INSTALL INFO-----\n"), std::string::npos)
      << page;
}

// A list larger than a record of the database can hold (its length is
// kept in two bytes) is refused as such, by the library (its own error
// code and text) and by the task (the list's size and the limit), and the
// stored list stays. The list is made here by the OpenSSL command line: a
// CA of its own revoking 1,900 serials of 16 bytes (about 66 KB).
TEST_F(Dunsaple, AListLargerThanTheDatabaseCanStoreIsRefusedAsSuch) {
  // In the raw string each \n and \t reaches printf and awk untouched. A serial is 7F and 30 hex
  // digits, so 16 bytes with the top bit clear, and DER adds no zero byte. An entry takes 2 bytes
  // of header, 18 of serial and 15 of date, 35 in all; 1,900 of them make 66,500, over the limit
  // of 65,535.
  const std::string script = "set -e; cd " + ShellQuote(dir_.path()) + R"(
printf '[req]\ndistinguished_name=dn\n[dn]\n[ext]\nbasicConstraints=critical,CA:TRUE\n' > req.cnf
printf 'keyUsage=cRLSign,keyCertSign\n' >> req.cnf
openssl req -config req.cnf -new -x509 -newkey rsa:1024 -nodes -keyout ca.key -subj "/CN=Large List CA" -days 30 \
  -extensions ext -out ca.pem 2>/dev/null
mkdir db; echo 01 > db/serial
awk 'BEGIN { for (i = 0; i < 1900; i++) printf "R\t491231000000Z\t250101000000Z\t7F%030X\tunknown\t/CN=x\n", i }' \
  > db/index.txt
printf '[ca]\ndefault_ca=x\n[x]\ndatabase=db/index.txt\nserial=db/serial\n' > ca.cnf
printf 'certificate=ca.pem\nprivate_key=ca.key\ndefault_md=sha256\n' >> ca.cnf
openssl ca -config ca.cnf -gencrl -crldays 30 -out large.pem 2>/dev/null
openssl crl -in large.pem -outform DER -out large.der
)";
  int status = -1;
  const std::string made = RunCommand("bash -c " + ShellQuote(script) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << made;
  std::vector<unsigned char> large;
  ASSERT_EQ(ks::cgi::ReadListFile(dir_.File("large.der"), ks::cgi::kMaxListFileBytes, &large), ListFileResult::kRead);
  // Without this check a list that came out smaller would be stored normally, and the failures
  // below would point at the wrong cause.
  ASSERT_GT(large.size(), SEC_MAX_STORED_LIST_LEN);

  {
    // The library is asked first, on a database file of its own, so a wrong error code shows here
    // and not only through the task's report.
    CERTCertDBHandle h{};
    std::string path = dir_.File("direct-cert7.db");
    ASSERT_EQ(CERT_OpenCertDBFilename(&h, path.data(), PR_FALSE), SEC_SUCCESS);
    SECItem item{0, large.data(), static_cast<unsigned>(large.size())};
    // Cleared so that the code read after the call can only come from the call.
    PORT_SetError(0);
    EXPECT_EQ(SEC_NewCrl(&h, nullptr, &item, SEC_CRL_TYPE), nullptr);
    EXPECT_EQ(PORT_GetError(), SECERR_TOO_LARGE_FOR_DATABASE);
    EXPECT_STREQ(SSL_Strerror(SECERR_TOO_LARGE_FOR_DATABASE), "The item is larger than the database can store.");
    CERT_CloseCertDB(&h);
  }

  // A small list is stored first, so there is something the refused one could have damaged.
  ASSERT_NE(Post(ListFixture("crl_old.der"), "&addbutton=Add").find("The revocation list was added."),
            std::string::npos);
  for (const char* button : {"&addbutton=Add", "&repbutton=Replace"}) {
    status = -1;
    const std::string out = Run("sie=crltest&crl_file=" + dir_.File("large.der") + button, "POST", &status);
    EXPECT_NE(out.find("The new list cannot be stored."), std::string::npos) << out;
    // The number is the file's length in bytes as the task read it, so the report must match the
    // size measured here.
    EXPECT_NE(out.find(Escaped("The list is " + std::to_string(large.size()) +
                               " bytes long, larger than the certificate database can store (at most 65535 bytes).")),
              std::string::npos)
        << out;
    EXPECT_NE(status, 0);
    EXPECT_EQ(Listing(), kOldNext);
  }
}


// Every record of a database file as db_dump185 prints it (hex key -> hex
// value); none when there is no file or it cannot be read.
std::map<std::string, std::string> Records(const std::string& path) {
  std::map<std::string, std::string> records;
  int status = -1;
  const std::string out = RunCommand("db_dump185 " + ShellQuote(path) + " 2>/dev/null", &status);
  // An empty map stands for failure as well as for no records, so a caller that compares maps must
  // first make sure that one of them is not empty.
  if (status != 0) return records;
  const size_t start = out.find("HEADER=END\n");
  if (start == std::string::npos) return records;
  std::vector<std::string> lines;
  // 11 is the length of "HEADER=END" and its line end, so reading starts at the first record line.
  size_t at = start + 11;
  for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = out.substr(at, end - at);
    if (line == "DATA=END") break;
    // The dump indents its record lines. For a line of nothing but spaces the search gives npos
    // and erase empties it, yet it is still kept, so keys and values stay in step.
    line.erase(0, line.find_first_not_of(' '));
    lines.push_back(line);
  }
  // Keys and values take turns, one line each; a last key without a value is left out. The map
  // sorts by key, so two files with the same records compare equal however these are laid out on
  // disk.
  for (size_t i = 0; i + 1 < lines.size(); i += 2) records[lines[i]] = lines[i + 1];
  return records;
}

// The server ends a task whose client has left with SIGHUP (then SIGKILL
// two seconds later). A replacement of a revocation list (52 KB, 2,503
// entries, over a list of 2) ended at any of its writes leaves the
// database as it was or with the new list, never between: the revoked
// certificate stays refused, and every later reader opens the file.
TEST_F(Dunsaple, ARequestEndedAtAnyWriteLeavesTheDatabaseWhole) {
  const std::string db = root_ + "/alias/crltest-cert7.db";
  // Kept outside alias, so no run of the task touches it and each reset starts from the same
  // bytes.
  const std::string base = dir_.File("base.db");
  // The PEM label is chosen by whether the file name contains "crl". A file without such a block
  // gives an empty vector, which the assertion below catches.
  auto der = [](const std::string& pem) {
    const char* label = pem.find("crl") != std::string::npos ? "X509 CRL" : "CERTIFICATE";
    auto blocks = ks::testing::ReadPemBlocks(CertFixture(pem), label);
    std::vector<unsigned char> out;
    if (!blocks.empty()) out.assign(blocks[0].begin(), blocks[0].end());
    return out;
  };
  std::vector<unsigned char> ca = der("crash_ca.pem"), leaf = der("crash_leaf.pem"), small = der("crash_crl_small.pem");
  std::vector<unsigned char> big = der("crash_crl_big.pem");
  ASSERT_FALSE(ca.empty() || leaf.empty() || small.empty() || big.empty());
  {
    // The fixture is PEM but the task decodes DER, so the decoded bytes are written to a file of
    // their own.
    std::ofstream(dir_.File("big.der"), std::ios::binary).write(reinterpret_cast<const char*>(big.data()),
                                                                 static_cast<std::streamsize>(big.size()));
    CERTCertDBHandle h{};
    std::string path = base;
    ASSERT_EQ(CERT_OpenCertDBFilename(&h, path.data(), PR_FALSE), SEC_SUCCESS);
    SECItem caItem{0, ca.data(), static_cast<unsigned>(ca.size())};
    CERTCertificate* c = CERT_NewTempCertificate(&h, &caItem, nullptr, PR_FALSE, PR_TRUE);
    ASSERT_NE(c, nullptr);
    CERTCertTrust trust{TRUST_VALID_CA | TRUST_TRUSTED_CA, TRUST_VALID_CA, 0};
    char nickname[] = "Crash CA";
    // The CA has to be stored permanently: a temporary certificate would be gone once the database
    // is closed, and the lookup after each run would not find it.
    ASSERT_EQ(CERT_AddTempCertToPerm(c, nickname, &trust), SEC_SUCCESS);
    CERT_DestroyCertificate(c);
    SECItem smallItem{0, small.data(), static_cast<unsigned>(small.size())};
    CERTSignedCrl* crl = SEC_NewCrl(&h, nullptr, &smallItem, SEC_CRL_TYPE);
    ASSERT_NE(crl, nullptr);
    SEC_DestroyCrl(crl);
    // Closed before the first copy, so that the copies are made from a finished file.
    CERT_CloseCertDB(&h);
  }
  // The '*' stands outside the quotes so that the shell expands it: files left beside the database
  // by an interrupted run, with names that begin with its own, go too.
  auto reset = [&] { RunCommand("rm -f " + ShellQuote(db) + "* && cp " + ShellQuote(base) + " " + ShellQuote(db)); };
  const std::string body = "sie=crltest&crl_file=" + dir_.File("big.der") + "&repbutton=Replace";
  std::ofstream(dir_.File("body"), std::ios::binary) << body;
  const std::string env = "env -i ASAN_OPTIONS=detect_leaks=0 HALCYTE_ROOT=" + ShellQuote(root_) +
                          " REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=" +
                          std::to_string(body.size());
  const std::string command = std::string(KS_DUNSAPLE) + " < " + ShellQuote(dir_.File("body"));
  reset();
  // One undisturbed run supplies the two states that are allowed. They must differ and not be
  // empty, or comparing with them later would show nothing.
  const auto before = Records(db);
  EXPECT_NE(RunCommand(env + " " + command).find("The revocation list was replaced."), std::string::npos);
  const auto after = Records(db);
  ASSERT_FALSE(before.empty());
  ASSERT_NE(before, after);

  ks::cert::testing::VerifierScope verifier;
  SECItem leafItem{0, leaf.data(), static_cast<unsigned>(leaf.size())};
  CERTCertificate* leafCert = CERT_DecodeDERCertificate(&leafItem, PR_TRUE, nullptr);
  ASSERT_NE(leafCert, nullptr);
  std::set<std::map<std::string, std::string>> checked;  // states whose list was checked
  const int points = ks::testing::KillProgramAtEveryWrite(
      reset, env, command,
      [&](const ks::testing::KillRun& run) {
        SCOPED_TRACE("ended before " + run.call + " #" + std::to_string(run.k));
        const auto records = Records(db);
        if (run.killed) {
          // Compared as a whole: a mixture of old and new records, or a file that cannot be dumped
          // and so gives an empty map, equals neither state.
          EXPECT_TRUE(records == before || records == after) << "the database is neither as it was nor replaced";
        } else {
          EXPECT_EQ(run.status, 0);
          EXPECT_TRUE(records == after);
        }
        // Only the costly reopening is skipped; the comparison above has already been made for
        // this run.
        if (!checked.insert(records).second) return;  // the same records: the same verdict
        CERTCertDBHandle h{};
        std::string path = db;
        // Opened read-only, so that the check itself cannot change the file it judges.
        ASSERT_EQ(CERT_OpenCertDBFilename(&h, path.data(), PR_TRUE), SEC_SUCCESS);
        SECItem caItem{0, ca.data(), static_cast<unsigned>(ca.size())};
        CERTCertificate* caCert = CERT_FindCertByDERCert(&h, &caItem);
        EXPECT_NE(caCert, nullptr);
        if (caCert != nullptr) {
          // -1 is SECFailure. The old list and the new one both revoke the leaf, so the answer
          // must be the same whichever of them the interrupted run left behind.
          EXPECT_EQ(SEC_CheckCRL(&h, leafCert, caCert, PR_Now(), nullptr), -1) << "the revoked leaf passes";
          CERT_DestroyCertificate(caCert);
        }
        CERT_CloseCertDB(&h);
      },
      SIGHUP);
  // Guards against a run that found hardly any write to interrupt, in which case the checks above
  // would have passed without testing much.
  EXPECT_GT(points, 2);
  CERT_DestroyCertificate(leafCert);
}

}  // namespace
