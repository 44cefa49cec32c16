/*
 * Checks NVPair against real files in a temporary directory: texts are put on disk or set in
 * memory, changed through the store, written out and compared byte for byte. Between those ends
 * the tests pin down what the interface hides, namely when a value turns into a list, which copies
 * keep a path or format, and how long a section view stays usable. Conversion runs under a
 * replaced locale query, and the clock function is compared with the date command.
 */
#include "setup/nvpair.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "setup/charconv.h"
#include "tests/support/directory.h"
#include "tests/support/net.h"

namespace {

using ks::testing::MakeTempDir;
using ks::testing::ReadFile;
using ks::testing::RunCommand;

// Gives each test its own directory, removed with its contents afterwards, so file names such as
// a.inf cannot clash between tests.
class NVPairTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("ks-setup-nv"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A failed ASSERT_NE returns from Put only; the calling test goes on without the file.
  void Put(const std::string& name, const std::string& text) const {
    FILE* f = std::fopen(Path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string dir_;
};

TEST_F(NVPairTest, MissingFileThenSetAndWriteCreatesIt) {
  const std::string path = Path("answers.inf");
  // The file does not exist yet, but the store still remembers the path, which is what lets
  // write() without an argument create it.
  NVPair store(path.c_str());
  EXPECT_EQ(store.isEmpty(), 1);
  store.set("ServerRoot", "/opt/ks");
  store.set("Port", 390L);
  store.set("Admin", KSString("admin"));
  EXPECT_EQ(store.isEmpty(), 0);
  ASSERT_EQ(store.write(), 0);
  EXPECT_EQ(ReadFile(path), "ServerRoot   /opt/ks\nPort   390\nAdmin   admin\n");
}

TEST_F(NVPairTest, SetInAnotherCaseKeepsTheOldSpelling) {
  Put("adm.conf", "ServerRoot   /old\n");
  NVPair store(Path("adm.conf").c_str());
  store.set("SERVERROOT", "/new");
  EXPECT_STREQ(store.get("serverroot"), "/new");
  ASSERT_EQ(store.write(), 0);
  EXPECT_EQ(ReadFile(Path("adm.conf")), "ServerRoot   /new\n");
}

TEST_F(NVPairTest, AssignedStoreWritesToStandardOutput) {
  Put("a.inf", "a   1\n");
  NVPair source(Path("a.inf").c_str());
  source.id("source");
  NVPair store;
  // Set before the assignment to show that operator= keeps the target's format while taking over
  // the tree and id.
  store.setFormat(2);
  store = source;
  EXPECT_TRUE(store.id() == "source");
  ::testing::internal::CaptureStdout();
  const int rc = store.write();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a:   1\n");  // the format stayed 2
  EXPECT_EQ(rc, 0);
  // The assignment did not take the path, so the source's file must be unchanged.
  EXPECT_EQ(ReadFile(Path("a.inf")), "a   1\n");

  NVPair copy(source);  // a copy keeps the path
  copy.set("b", "2");
  ASSERT_EQ(copy.write(), 0);
  EXPECT_EQ(ReadFile(Path("a.inf")), "a   1\nb   2\n");
  EXPECT_EQ(source.get("b"), nullptr);
}

TEST_F(NVPairTest, ValueBecomesListOnFirstListUse) {
  Put("l.inf", "hosts   x, y\nother   p,q\n");
  NVPair store(Path("l.inf").c_str());
  EXPECT_STREQ(store.get("hosts"), "x, y");
  EXPECT_EQ(store.listExists("hosts"), 0);  // does not convert
  EXPECT_STREQ(store.get("hosts"), "x, y");

  // Each list operation converts first; one row per operation.
  struct Row {
    const char* what;
    std::function<void(NVPair&)> use;
  } rows[] = {
      {"numListItems", [](NVPair& s) { EXPECT_EQ(s.numListItems("HOSTS"), 2); }},
      {"getListItem", [](NVPair& s) { EXPECT_STREQ(s.getListItem("hosts", 1), "y"); }},
      {"inList", [](NVPair& s) { EXPECT_EQ(s.inList("hosts", "X"), 1); }},
      {"getListItems",
       [](NVPair& s) {
         char** items = s.getListItems("hosts");
         ASSERT_NE(items, nullptr);
         EXPECT_STREQ(items[0], "x");
         EXPECT_STREQ(items[1], "y");
         EXPECT_EQ(items[2], nullptr);
         NVPair::freeListItems(items);
       }},
      {"add", [](NVPair& s) { s.add("hosts", "y"); }},
      {"delListItem", [](NVPair& s) { s.delListItem("hosts", "nothing"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from a fresh copy in which "hosts" is still a plain value; on a shared store
    // the first row's conversion would hide a missing one in later rows.
    NVPair copy(store);
    row.use(copy);
    EXPECT_EQ(copy.get("hosts"), nullptr);
    // The count stays 2 in the changing rows too: add's "y" is a duplicate, and delListItem's
    // "nothing" matches no item.
    EXPECT_EQ(copy.numListItems("hosts"), 2);
    EXPECT_EQ(copy.listExists("hosts"), 1);
    EXPECT_STREQ(copy.get("other"), "p,q");
  }
  // Names and items taken from the store itself stay usable across the
  // conversion, which frees the value's texts.
  {
    NVPair own;
    own.set("users", "a, b");
    EXPECT_EQ(own.numListItems(own.name(0)), 2);
    own.set("v", "x");
    EXPECT_EQ(own.inList("v", own.get("v")), 1);
    own.set("w", "y");
    // The earlier values have become lists, so name(0) is "w". Both arguments point into the value
    // that add converts, and its item "y" is then a duplicate of the one just split out.
    own.add(own.name(0), own.get("w"));
    EXPECT_EQ(own.inList("w", "y"), 1);
  }
  // The rows worked on copies, so "hosts" is still a value here; delList converts it and then
  // removes it, leaving neither value nor list.
  store.delList("hosts");
  EXPECT_EQ(store.get("hosts"), nullptr);
  EXPECT_EQ(store.numList(), 0);
  EXPECT_EQ(store.getListItems("hosts"), nullptr);
  // Index 2 is past "p" and "q", yet the call still converts "other", which is why list(0) finds
  // it next.
  EXPECT_EQ(store.getListItem("other", 2), nullptr);
  EXPECT_STREQ(store.list(0), "other");
  // "P" equals the existing "p" when case is ignored, so only "r" is added: p, q, r.
  const char* items[] = {"r", "P", nullptr};
  store.add("other", items);
  EXPECT_EQ(store.numListItems("other"), 3);
  EXPECT_EQ(store.list(1), nullptr);
}

TEST_F(NVPairTest, StampedFormat1FileReadsBackTheStampAsASection) {
  NVPair store;
  store.setFormat(1);
  store.set("a", "1");
  store.stampTime();
  // Copied into a string because the returned pointer is valid only until the tree changes. The
  // length is fourteen digits plus the "Z".
  const std::string stamp = store.timeStamp();
  ASSERT_EQ(stamp.size(), 15u);
  ASSERT_EQ(store.write(Path("s.inf").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("s.inf")), "[General]\n[" + stamp + "]\na=   1\n");

  NVPair again;
  // The format must be chosen before read, which parses the lines by it.
  again.setFormat(1);
  again.read(Path("s.inf").c_str());
  EXPECT_EQ(again.timeStamp(), nullptr);  // one word is not a timestamp header
  ASSERT_EQ(again.numSections(), 1);
  std::unique_ptr<NVPair> section(again.getSection(0));
  EXPECT_TRUE(section->id() == stamp.c_str());
  EXPECT_STREQ(section->get("a"), "1");  // the values follow the header
  EXPECT_EQ(again.numName(), 0);
}

TEST_F(NVPairTest, SectionViews) {
  NVPair store;
  store.set("Server", "k", "v");  // creates the section
  store.set("Server", "n", 7L);
  store.set(nullptr, "ignored", "x");
  store.add("Server", "hosts", "a");
  store.add("Server", "hosts", KSString("b"));
  const char* more[] = {"c", nullptr};
  store.add("Server", "hosts", more);
  ASSERT_EQ(store.numSections(), 1);
  EXPECT_EQ(store.numName(), 0);

  std::unique_ptr<NVPair> view(store.getSection("server"));
  ASSERT_NE(view, nullptr);
  // The view's id is the name as asked for, not the stored spelling "Server".
  EXPECT_TRUE(view->id() == "server");
  EXPECT_STREQ(view->get("n"), "7");
  EXPECT_EQ(view->numListItems("hosts"), 3);
  view->set("added", "through the view");
  view.reset();  // deleting the view leaves the section
  ASSERT_EQ(store.numSections(), 1);
  std::unique_ptr<NVPair> again(store.createSection("Server"));
  EXPECT_STREQ(again->get("added"), "through the view");
  EXPECT_EQ(store.numSections(), 1);
  std::unique_ptr<NVPair> created(store.createSection("Other"));
  EXPECT_EQ(store.numSections(), 2);
  EXPECT_EQ(store.getSection(2), nullptr);
  EXPECT_EQ(store.getSection(-1), nullptr);
  EXPECT_EQ(store.getSection("missing"), nullptr);
  EXPECT_EQ(store.createSection(nullptr), nullptr);

  // addSection with a name replaces the first section of that name, also
  // when the source is a view of that very section.
  store.addSection("Server", again.get());
  // The section this view pointed at has been replaced, so the view dangles and may only be
  // deleted.
  again.reset();
  ASSERT_EQ(store.numSections(), 2);
  // The replacement goes to the end: "Other" moves to index 0 and "Server" to 1.
  std::unique_ptr<NVPair> moved(store.getSection(1));
  EXPECT_TRUE(moved->id() == "Server");
  EXPECT_STREQ(moved->get("added"), "through the view");
  EXPECT_EQ(moved->numListItems("hosts"), 3);

  // With a null name: values and lists merge; booleans and sections do not.
  NVPair other;
  other.set("k", "new");
  other.add("list", "x");
  other.set("Inner", "deep", "1");
  store.addSection(nullptr, &other);
  EXPECT_STREQ(store.get("k"), "new");
  EXPECT_EQ(store.inList("list", "x"), 1);
  // "Inner" was not merged, so the count is still 2.
  EXPECT_EQ(store.numSections(), 2);
  store.addSection("x", nullptr);
  EXPECT_EQ(store.numSections(), 2);
}

TEST_F(NVPairTest, ClearReadRenameRemove) {
  Put("f2.inf", "a: 1\nb: 2\n");
  NVPair store;
  store.setFormat(2);
  store.read(Path("f2.inf").c_str());
  EXPECT_STREQ(store.get("b"), "2");
  store.rename("a", "c");
  store.remove("b");
  EXPECT_EQ(store.numName(), 1);
  EXPECT_STREQ(store.name(0), "c");
  EXPECT_EQ(store.name(1), nullptr);
  ASSERT_EQ(store.write(), 0);
  EXPECT_EQ(ReadFile(Path("f2.inf")), "c:   1\n");
  // Clearing also drops the path and format 2, so the next write goes to standard output without
  // the colon.
  store.clear();
  EXPECT_EQ(store.isEmpty(), 1);
  store.set("x", "y");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(store.write(), 0);  // no path any more, format 0
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "x   y\n");
}

const char* LocaleC() { return "C"; }

TEST_F(NVPairTest, ConversionReportsWhatStayed) {
  SetLocaleQuery(LocaleC);
  NVPair store;
  store.set("good", "caf\xc3\xa9");
  // 0xC3 opens a two-byte UTF-8 sequence, but "(" is not a continuation byte, so this text cannot
  // be converted; it is the 1 that toLocal returns.
  store.set("bad", "\xc3(");
  store.add("list", "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(store.toLocal(), 1);
  EXPECT_STREQ(store.get("good"), "caf\xe9");
  EXPECT_STREQ(store.get("bad"), "\xc3(");
  EXPECT_STREQ(store.getListItem("list", 0), "\xe9t\xe9");
  // Only the named list is converted back; "good" stays in the host character set until its own
  // call.
  EXPECT_EQ(store.toUTF8("list"), 0);
  EXPECT_STREQ(store.getListItem("list", 0), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(store.toUTF8("good"), 0);
  EXPECT_STREQ(store.get("good"), "caf\xc3\xa9");
  // Undoes the replacement so that later tests do not run with LocaleC.
  SetLocaleQuery(nullptr);
}

TEST(GmTime, AgreesWithDate) {
  const std::string before = RunCommand("date -u +%Y%m%d%H%M%SZ");
  char now[32];
  get_gmtime(now, sizeof now);
  const std::string after = RunCommand("date -u +%Y%m%d%H%M%SZ");
  ASSERT_EQ(before.size(), 16u);  // with the newline
  EXPECT_EQ(std::strlen(now), 15u);
  // The fields have fixed width and run from year to second, so comparing the strings compares the
  // times; now must lie between the two date runs.
  EXPECT_LE(before.substr(0, 15), now);
  EXPECT_GE(after.substr(0, 15), now);
  // Five bytes hold four characters and the NUL, so only the year fits.
  char small[5];
  get_gmtime(small, sizeof small);
  EXPECT_EQ(std::string(small), std::string(now).substr(0, 4));
}

}  // namespace
