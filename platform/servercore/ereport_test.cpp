/*
 * Checks the error log by writing to a file in a temporary directory, closing the log and reading
 * the lines back. One test covers the layout of a line, the degree names, the replacement of
 * control characters and a failed open; the other logs from a forked child.
 */
#include "platform/servercore/ereport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/directory.h"

namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(Ereport, LinesCarryTimeDegreeNameAndSanitisedText) {
  std::string dir = ks::testing::MakeTempDir("ereport");
  std::string path = dir + "/errors";
  ASSERT_EQ(ereport_init(path.c_str(), nullptr, nullptr, "test-1.0"), nullptr);
  for (int d = 0; d <= 6; ++d) ereport(d, "message %d\n", d);
  log_ereport(DEGREE_FAILURE, "injected\nfake line\r\x01");
  ereport_terminate();

  auto lines = ReadLines(path);
  // One "starting" line, seven for degrees 0 to 6 and the injected one; an unreplaced line feed in
  // that last message would make ten.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_NE(lines[0].find("info"), std::string::npos);
  EXPECT_NE(lines[0].find("test-1.0 starting"), std::string::npos);
  const char* names[] = {"notice", "config", "security", "failure", "resource", "info", "progress"};
  for (int d = 0; d <= 6; ++d) {
    const std::string& l = lines[static_cast<size_t>(d) + 1];
    // [24/Mar/2024:10:15:02 +0100] name (pid): text
    ASSERT_GT(l.size(), 30u) << l;
    // Fixed columns of the timestamp: the day is at 1, the month at 4, the year at 8, the time at
    // 13, the zone's sign at 22 and the closing bracket at 27, so the degree's name starts at 29.
    EXPECT_EQ(l[0], '[');
    EXPECT_EQ(l[3], '/');
    EXPECT_EQ(l[7], '/');
    EXPECT_EQ(l[12], ':');
    EXPECT_TRUE(l[22] == '+' || l[22] == '-') << l;
    EXPECT_EQ(l.substr(27, 2), "] ");
    std::string rest = l.substr(29);
    EXPECT_EQ(rest.substr(0, rest.find(' ')), names[d]) << l;
    EXPECT_EQ(rest.substr(rest.find("): ") + 3), "message " + std::to_string(d)) << l;
  }
  // The final \r is not trimmed as a line end because \x01 follows it; both turn into '?'.
  EXPECT_NE(lines[8].find("injected?fake line??"), std::string::npos) << lines[8];
  EXPECT_STREQ(ereport_degree_name(9), "unknown");

  // O_CREAT makes the file but not its missing directories, so the open fails.
  const char* err = ereport_init((dir + "/no/such/dir/errors").c_str(), nullptr, nullptr, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err).find("No such file or directory"), std::string::npos);
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir));
}

TEST(Ereport, ForkedChildOfAThreadedProcessCanLog) {
  std::string dir = ks::testing::MakeTempDir("ereport");
  std::string path = dir + "/errors";
  ASSERT_EQ(ereport_init(path.c_str(), nullptr, nullptr, nullptr), nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ereport(DEGREE_FAILURE, "from the child");
    // _exit keeps the child from running the test program's exit handlers and flushing its copied
    // stdio buffers.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ereport_terminate();
  auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 1u);
  // The line must carry the child's own process id, not the one recorded by ereport_init.
  EXPECT_NE(lines[0].find("failure (" + std::to_string(pid) + "): from the child"), std::string::npos);
  ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir));
}

}  // namespace
