#include "setup/installinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "setup/charconv.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::MakeTempDir;
using ks::testing::ReadFile;

struct TreeFree {
  void operator()(ADM_piTree* t) const { ADM_pi_done(t); }
};
using Tree = std::unique_ptr<ADM_piTree, TreeFree>;

// A readable form of a tree: one line per timestamp, value, boolean and
// list (items joined by "|"), sections in braces.
std::string Dump(const ADM_piTree* t) {
  std::string out;
  if (t->timestamp != nullptr) out += std::string("timestamp ") + t->timestamp + "\n";
  for (const ADM_piValue& v : t->values) out += std::string("value ") + v.name + "=" + v.text + "\n";
  for (const ADM_piBoolean& b : t->booleans) {
    out += std::string("boolean ") + b.name + "=" + (b.flag ? "1" : "0") + "\n";
  }
  for (const ADM_piList& l : t->lists) {
    out += std::string("list ") + l.name + "=";
    for (std::size_t i = 0; i < l.items.size(); ++i) out += (i ? "|" : "") + std::string(l.items[i]);
    out += "\n";
  }
  for (const ADM_piSection& s : t->sections) out += std::string("section ") + s.name + " {\n" + Dump(s.tree) + "}\n";
  return out;
}

std::string Golden(const std::string& name) {
  return ReadFile(std::string(KS_TESTDATA_DIR) + "/installinfo/" + name);
}

class InstallInfo : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("ks-setup-pi"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Put(const std::string& name, const std::string& text) const {
    FILE* f = std::fopen(Path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string dir_;
};

// Each file of testdata/installinfo: <case>.in read in the row's format
// gives the tree <case>.tree, is written back byte for byte as <case>.out,
// and that text reads back to the same tree.
TEST_F(InstallInfo, GoldenFiles) {
  struct Row {
    const char* name;
    int format;
    const char* lost;  // a line of the tree a round trip loses, or null
  } rows[] = {
      // the three separators, "?" booleans, no separator, duplicates
      {"format0", 0, nullptr},
      // [General], "Server Group", (latest-installation-date), no "="
      {"format1", 1, nullptr},
      // timestamp, a section's timestamp, a second one ends the read
      {"format2", 2, nullptr},
      // a second timestamp in the top tree ends the read
      {"second_timestamp", 0, nullptr},
      // ASCII white space only, CR LF, "[ ]"; an indented "#" starts a
      // name, which is written in the first column and reads back as a
      // comment
      {"whitespace", 0, "value #x=y\n"},
      // repeated section names, "[general]", an empty section
      {"sections", 1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string in = std::string(KS_TESTDATA_DIR) + "/installinfo/" + row.name + ".in";
    Tree tree(ADM_pi_init(in.c_str(), row.format));
    EXPECT_EQ(Dump(tree.get()), Golden(std::string(row.name) + ".tree"));
    const std::string out = Path(std::string(row.name) + ".out");
    ASSERT_EQ(ADM_pi_write(tree.get(), out.c_str()), 0);
    EXPECT_EQ(ReadFile(out), Golden(std::string(row.name) + ".out"));
    Tree again(ADM_pi_init(out.c_str(), row.format));
    std::string expected = Dump(tree.get());
    if (row.lost != nullptr) expected.erase(expected.find(row.lost), std::strlen(row.lost));
    EXPECT_EQ(Dump(again.get()), expected);
  }
}

TEST_F(InstallInfo, MissingOrNullFileIsEmptyTree) {
  for (const char* path : {static_cast<const char*>(nullptr), "/nonexistent/ks/answers.inf"}) {
    Tree tree(ADM_pi_init(path, 2));
    EXPECT_EQ(tree->format, 2);
    EXPECT_EQ(Dump(tree.get()), "");
  }
}

TEST_F(InstallInfo, LongLinesAreReadWhole) {
  const std::string value(100000, 'v');
  Put("long.inf", "big " + value + "\nafter 1\n");
  Tree tree(ADM_pi_init(Path("long.inf").c_str()));
  ASSERT_NE(ADM_pi_value(tree.get(), "big"), nullptr);
  EXPECT_EQ(ADM_pi_value(tree.get(), "big"), value);
  EXPECT_STREQ(ADM_pi_value(tree.get(), "after"), "1");
}

TEST_F(InstallInfo, ValueUsedAsListGivesEachItemOnce) {
  Put("list.inf", "Users   a, b,  c\n");
  Tree tree(ADM_pi_init(Path("list.inf").c_str()));
  char** items = nullptr;
  EXPECT_EQ(ADM_pi_list(tree.get(), "users", &items), -1);  // a value until used as a list
  ADM_pi_2List(tree.get(), "USERS");
  EXPECT_EQ(ADM_pi_value(tree.get(), "Users"), nullptr);
  ADM_pi_setCapability(tree.get(), "users", "A");  // present, case ignored
  ADM_pi_setCapability(tree.get(), "users", "c");
  ADM_pi_setCapability(tree.get(), "users", "d");
  ASSERT_EQ(ADM_pi_list(tree.get(), "Users", &items), 4);
  EXPECT_EQ(Dump(tree.get()), "list Users=a|b|c|d\n");
  EXPECT_EQ(ADM_pi_canDo(tree.get(), "users", "B"), 1);
  EXPECT_EQ(ADM_pi_canDo(tree.get(), "users", "e"), 0);
  EXPECT_EQ(ADM_pi_canDo(tree.get(), "groups", "a"), -1);

  ASSERT_EQ(ADM_pi_write(tree.get(), Path("list.out").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("list.out")), "Users:   a,b,c,d\n");
  Tree again(ADM_pi_init(Path("list.out").c_str()));
  ADM_pi_2List(again.get(), "Users");
  EXPECT_EQ(Dump(again.get()), Dump(tree.get()));

  ADM_pi_delCapability(tree.get(), "users", "B");
  ADM_pi_delCapability(tree.get(), "users", "a");
  ADM_pi_delCapability(tree.get(), "users", "c");
  ADM_pi_delCapability(tree.get(), "users", "d");
  EXPECT_EQ(ADM_pi_list(tree.get(), "users", &items), 0);  // the list stays, empty
}

TEST_F(InstallInfo, Format1TreeWritesGeneralFirstAndReadsBackEqual) {
  Tree tree(ADM_pi_init(nullptr, 1));
  ADM_pi_setValue(tree.get(), "ServerRoot", "/opt/ks");
  ADM_pi_setValue(tree.get(), "Port", "390");
  ADM_pi_timeStamp(tree.get(), "Mon Dec 14 21:00:00 2026");
  ADM_pi_setCapability(tree.get(), "Hosts", "a");
  ADM_pi_setCapability(tree.get(), "Hosts", "b");
  ADM_pi_setBoolean(tree.get(), "Secure", "TRUE");
  ADM_pi_setBoolean(tree.get(), "Other", "maybe");  // ignored
  ADM_piTree* section = ADM_pi_addSection(tree.get(), "slapd");
  ADM_pi_setValue(section, "Suffix", "o=KestraneRoot");
  ASSERT_EQ(ADM_pi_write(tree.get(), Path("f1.inf").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("f1.inf")),
            "[General]\n[Mon Dec 14 21:00:00 2026]\nServerRoot=   /opt/ks\nPort=   390\n"
            "Hosts=   a,b\nSecure=   true\n\n[slapd]\nSuffix=   o=KestraneRoot\n");
  Tree again(ADM_pi_init(Path("f1.inf").c_str(), 1));
  // Lists come back as values until used as lists, booleans as values.
  ADM_pi_2List(again.get(), "Hosts");
  EXPECT_EQ(Dump(again.get()),
            "timestamp Mon Dec 14 21:00:00 2026\nvalue ServerRoot=/opt/ks\nvalue Port=390\n"
            "value Secure=true\nlist Hosts=a|b\nsection slapd {\nvalue Suffix=o=KestraneRoot\n}\n");
}

TEST_F(InstallInfo, Changes) {
  Tree tree(ADM_pi_init(nullptr));
  ADM_piTree* t = tree.get();
  ADM_pi_setValue(t, "Name", "one");
  ADM_pi_setValue(t, "NAME", "two");  // replaces, keeps the old spelling
  ADM_pi_setValue(t, "", "x");         // empty new name: nothing
  ADM_pi_setValue(t, "other", nullptr);
  ADM_pi_setValue(t, "name", ADM_pi_value(t, "name"));  // its own text: nothing
  EXPECT_EQ(Dump(t), "value Name=two\n");

  ADM_pi_setBoolean(t, "Flag", "false");
  ADM_pi_setBoolean(t, "flag", "True");
  EXPECT_EQ(ADM_pi_canDo(t, "FLAG", nullptr), 1);
  EXPECT_EQ(ADM_pi_canDo(t, "nothing", nullptr), -1);

  ADM_pi_addSection(t, "S");
  ADM_pi_setValue(ADM_pi_addSection(t, "s"), "second", "2");
  EXPECT_EQ(ADM_pi_section(t, "S"), ADM_pi_nsection(t, 1));  // the last of the name
  EXPECT_STREQ(ADM_pi_sectName(t, 1), "s");
  EXPECT_EQ(ADM_pi_nsection(t, 2), nullptr);
  EXPECT_EQ(ADM_pi_sectName(t, -1), nullptr);
  ADM_pi_delSection(t, "s");  // the first of the name
  ASSERT_EQ(t->sections.size(), 1u);
  EXPECT_STREQ(ADM_pi_value(ADM_pi_nsection(t, 0), "second"), "2");

  // rename: a value first, else a boolean, else every list and section.
  ADM_pi_setCapability(t, "x", "i");
  ADM_pi_addSection(t, "X");
  ADM_pi_setValue(t, "x", "value");
  ADM_pi_rename(t, "x", "y");
  EXPECT_STREQ(ADM_pi_value(t, "y"), "value");
  EXPECT_EQ(ADM_pi_canDo(t, "x", "i"), 1);
  ADM_pi_rename(t, "x", "z");
  EXPECT_EQ(ADM_pi_canDo(t, "z", "i"), 1);
  EXPECT_NE(ADM_pi_section(t, "z"), nullptr);
  ADM_pi_rename(t, "flag", ADM_pi_value(t, "y"));
  EXPECT_EQ(ADM_pi_canDo(t, "value", nullptr), 1);

  Tree copy(ADM_pi_init(nullptr));
  ADM_pi_copy(copy.get(), t);
  EXPECT_EQ(Dump(copy.get()), Dump(t));
  ADM_pi_delValue(t, "name");
  ADM_pi_delList(t, "z");
  EXPECT_EQ(ADM_pi_value(t, "name"), nullptr);
  EXPECT_STREQ(ADM_pi_value(copy.get(), "name"), "two");
}

TEST_F(InstallInfo, NewFileIsMode0600AndRewriteKeepsMode) {
  Tree tree(ADM_pi_init(nullptr));
  ADM_pi_setValue(tree.get(), "ConfigDirectoryAdminPwd", "secret");
  const std::string path = Path("new.inf");
  const mode_t old = umask(0);  // even a permissive umask gives 0600
  const int rc = ADM_pi_write(tree.get(), path.c_str());
  umask(old);
  ASSERT_EQ(rc, 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ADM_pi_setValue(tree.get(), "ConfigDirectoryAdminPwd", "changed");
  ASSERT_EQ(ADM_pi_write(tree.get(), path.c_str()), 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(path), "ConfigDirectoryAdminPwd   changed\n");
  // Nothing left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()), 1);

  // The owner is kept too (only root can give a file away).
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 12345, 23456), 0);
    ASSERT_EQ(ADM_pi_write(tree.get(), path.c_str()), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }

  // A symbolic link is followed: the file it names is replaced.
  const std::string link = Path("link.inf");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  ADM_pi_setValue(tree.get(), "ConfigDirectoryAdminPwd", "third");
  ASSERT_EQ(ADM_pi_write(tree.get(), link.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(path), "ConfigDirectoryAdminPwd   third\n");
}

// A write that fails leaves the old file byte for byte and no temporary
// file; each row is one way to fail.
TEST_F(InstallInfo, FailedWriteKeepsOldFile) {
  const std::string before = "ServerRoot   /opt/ks\nsiepid   old-secret\n";
  Tree big(ADM_pi_init(nullptr));
  for (int i = 0; i < 2000; ++i) {
    ADM_pi_setValue(big.get(), ("name" + std::to_string(i)).c_str(), std::string(40, 'x').c_str());
  }
  const std::string path = Path("adm.conf");

  // The file-size limit is reached half way (SIGXFSZ ignored: write fails
  // with EFBIG). Run in a child so the limit does not outlive the case.
  Put("adm.conf", before);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(ADM_pi_write(big.get(), path.c_str()) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write was reported as a success";
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()), 1);

  // A newline in a text would make new lines of the file: refused whole.
  Tree injected(ADM_pi_init(nullptr));
  ADM_pi_setValue(injected.get(), "siepid", "x\nsie cn=someone else");
  EXPECT_EQ(ADM_pi_write(injected.get(), path.c_str()), -1);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(ADM_pi_write(injected.get(), nullptr), -1);

  // A directory that does not exist; a directory in the target's place; a
  // device that is full.
  EXPECT_EQ(ADM_pi_write(big.get(), Path("missing/adm.conf").c_str()), -1);
  ASSERT_EQ(mkdir(Path("dir.conf").c_str(), 0700), 0);
  EXPECT_EQ(ADM_pi_write(big.get(), Path("dir.conf").c_str()), -1);
  EXPECT_TRUE(std::filesystem::is_directory(Path("dir.conf")));
  EXPECT_EQ(ADM_pi_write(big.get(), "/dev/full"), -1);
  EXPECT_EQ(ADM_pi_write(nullptr, path.c_str()), -1);
}

TEST_F(InstallInfo, WriteToStandardOutput) {
  Tree tree(ADM_pi_init(nullptr, 2));
  ADM_pi_setValue(tree.get(), "a", "b");
  ::testing::internal::CaptureStdout();
  std::printf("before ");  // buffered output comes first
  const int rc = ADM_pi_write(tree.get(), nullptr);
  std::printf("after\n");  // standard output is still open
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "before a:   b\nafter\n");
  EXPECT_EQ(rc, 0);
}

const char* LocaleC() { return "C"; }

TEST_F(InstallInfo, ConvertEncoding) {
  SetLocaleQuery(LocaleC);
  Tree tree(ADM_pi_init(nullptr));
  ADM_piTree* t = tree.get();
  ADM_pi_setCapability(t, "names", "caf\xe9");
  ADM_pi_setCapability(t, "names", "na\xefve");
  ADM_pi_setValue(t, "plain", "caf\xe9");
  ADM_pi_setValue(ADM_pi_addSection(t, "s"), "v", "\xe9t\xe9");
  // A name that exists only as a list: every item of it.
  EXPECT_EQ(ADM_pi_convertEncoding(t, "NAMES", 1), 0);
  EXPECT_EQ(Dump(t), "value plain=caf\xe9\nlist names=caf\xc3\xa9|na\xc3\xafve\n"
                     "section s {\nvalue v=\xe9t\xe9\n}\n");
  EXPECT_EQ(ADM_pi_convertEncoding(t, "names", 0), 0);
  // No name: values, list items and sections.
  EXPECT_EQ(ADM_pi_convertEncoding(t, nullptr, 1), 0);
  EXPECT_EQ(Dump(t), "value plain=caf\xc3\xa9\nlist names=caf\xc3\xa9|na\xc3\xafve\n"
                     "section s {\nvalue v=\xc3\xa9t\xc3\xa9\n}\n");
  EXPECT_EQ(ADM_pi_convertEncoding(t, nullptr, 0), 0);
  EXPECT_EQ(Dump(t), "value plain=caf\xe9\nlist names=caf\xe9|na\xefve\n"
                     "section s {\nvalue v=\xe9t\xe9\n}\n");
  // Malformed UTF-8 cannot go to the host character set: kept, counted.
  Tree store(ADM_pi_init(nullptr));
  ADM_pi_setValue(store.get(), "bad", "\xc3(");
  ADM_pi_setValue(store.get(), "good", "caf\xc3\xa9");
  ADM_pi_setValue(store.get(), "ascii", "plain");
  EXPECT_EQ(ADM_pi_convertEncoding(store.get(), "bad", 0), 1);
  EXPECT_EQ(ADM_pi_convertEncoding(store.get(), nullptr, 0), 1);
  EXPECT_EQ(Dump(store.get()), "value bad=\xc3(\nvalue good=caf\xe9\nvalue ascii=plain\n");
  SetLocaleQuery(nullptr);
}

}  // namespace
