/*
 * Exercises the buffered reader and line reader on small files written to a temporary directory,
 * with block sizes chosen to force refills. It also covers the system file calls beneath them and
 * the memory pool. Each fixture test gets its own directory, removed afterwards.
 */
#include "platform/servercore/filebuf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/directory.h"

namespace {

class FilebufTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = ks::testing::MakeTempDir("filebuf"); }
  void TearDown() override { ks::testing::RunCommand("rm -rf " + ks::testing::ShellQuote(dir_)); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(FilebufTest, GetlineSplitsLinesAcrossBlocks) {
  // A 4-byte block size makes every line cross a block boundary.
  std::string path = Write("lines", "first\r\nsecond\n\nlast without end");
  SYS_FILE fd = system_fopenRO(path.c_str());
  ASSERT_GE(fd, 0);
  filebuf* fb = filebuf_open(fd, 4);
  ASSERT_NE(fb, nullptr);
  // 7 bytes for "first\r\n", 7 for "second\n", 1 for the empty line and 16 for the last text.
  EXPECT_EQ(fb->finfo.st_size, 31);
  char line[64];
  int n = 1;
  EXPECT_EQ(util_getline(fb, n++, sizeof line, line), 0);
  EXPECT_STREQ(line, "first");
  EXPECT_EQ(util_getline(fb, n++, sizeof line, line), 0);
  EXPECT_STREQ(line, "second");
  EXPECT_EQ(util_getline(fb, n++, sizeof line, line), 0);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(util_getline(fb, n++, sizeof line, line), 0);
  // The end of the file closes this line, so it is still returned with 0; only the next call
  // reports 1.
  EXPECT_STREQ(line, "last without end");
  EXPECT_EQ(util_getline(fb, n++, sizeof line, line), 1);
  filebuf_close(fb);
}

TEST_F(FilebufTest, GetlineLimits) {
  // maxlen 6 holds 5 characters; a carriage return before the line feed does
  // not count against the limit.
  std::string path = Write("limits", "12345\r\n123456\n");
  SYS_FILE fd = system_fopenRO(path.c_str());
  filebuf* fb = filebuf_open(fd, 4096);
  char line[6];
  EXPECT_EQ(util_getline(fb, 1, sizeof line, line), 0);
  EXPECT_STREQ(line, "12345");
  // The sixth digit finds 5 characters stored, the most that maxlen 6 allows beside the NUL.
  EXPECT_EQ(util_getline(fb, 2, sizeof line, line), -1);
  EXPECT_STREQ(line, "line ");  // the message, cut to the buffer
  filebuf_close(fb);
}

TEST_F(FilebufTest, NextGivesBytesThenEof) {
  std::string path = Write("bytes", "ab");
  // With one-byte blocks each filebuf_getc finds the block used up and goes through filebuf_next.
  filebuf* fb = filebuf_open(system_fopenRO(path.c_str()), 1);
  EXPECT_EQ(filebuf_getc(fb), 'a');
  EXPECT_EQ(filebuf_getc(fb), 'b');
  EXPECT_EQ(filebuf_getc(fb), IO_EOF);
  filebuf_close(fb);
  EXPECT_EQ(filebuf_open(-1, 10), nullptr);
}

TEST_F(FilebufTest, SystemFilesAndSecrets) {
  std::string path = dir_ + "/pid";
  SYS_FILE fd = system_fopenRW(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(system_fwrite(fd, "123456\n", 7), IO_OKAY);
  system_fclose(fd);
  fd = system_fopenRW(path.c_str());  // truncates
  EXPECT_EQ(system_fwrite(fd, "42\n", 3), IO_OKAY);
  system_fclose(fd);
  struct stat st;
  ASSERT_EQ(system_stat(path.c_str(), &st), 0);
  // 3 bytes rather than 7: the second open discarded the earlier, longer content.
  EXPECT_EQ(st.st_size, 3);

  fd = system_fopenWA(path.c_str());
  EXPECT_EQ(system_fwrite_atomic(fd, "x", 1), IO_OKAY);
  EXPECT_EQ(system_flock(fd), 0);
  EXPECT_EQ(system_ulock(fd), 0);
  system_fclose(fd);
  ASSERT_EQ(system_stat(path.c_str(), &st), 0);
  // The append adds 1 byte to the 3 already there.
  EXPECT_EQ(st.st_size, 4);

  std::string secret = Write("secret", "old");
  ::chmod(secret.c_str(), 0644);
  // The file already exists with mode 0644 and some content, so this checks that opening it both
  // tightens the mode and empties it.
  fd = system_fopen_secret(secret.c_str());
  ASSERT_GE(fd, 0);
  system_fclose(fd);
  ASSERT_EQ(system_stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  EXPECT_EQ(system_fopenRO((dir_ + "/missing").c_str()), SYS_ERROR_FD);
  // This and the message below describe the failed open just above, so no other system call should
  // come between them.
  EXPECT_TRUE(file_notfound());
  EXPECT_STREQ(system_errmsg(), "No such file or directory");
}

TEST(Pool, FreesEverythingAtDestroy) {
  pool_handle_t* pool = pool_create();
  char* a = pool_strdup(pool, "text");
  void* b = pool_calloc(pool, 100);
  EXPECT_STREQ(a, "text");
  // Freed ahead of the pool, so pool_destroy must not release this block a second time.
  pool_free(pool, b);
  pool_destroy(pool);  // ASan reports a leak or a double free if this is wrong
  // With a null pool, the allocation and its release must both accept null.
  char* c = pool_strdup(nullptr, "heap");
  pool_free(nullptr, c);
}

}  // namespace
