/*
 * Exercises the file calls on real files under /tmp and checks the results against stat, fcntl and
 * umask. The fixture gives each of its tests a path of its own, MakeFile puts known bytes there,
 * and the tests reopen the path to check reading, file information and memory maps. The test of
 * the standard descriptors needs no file and so does without the fixture.
 */
#include "platform/runtime/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/runtime/errors.h"

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel from sharing a file.
    path_ = "/tmp/ks_runtime_file_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A file left by an earlier run would make the PR_EXCL open in the first test fail.
    unlink(path_.c_str());
  }
  void TearDown() override { unlink(path_.c_str()); }

  // A file of n bytes of a pattern that differs from page to page.
  std::string MakeFile(std::size_t n) {
    std::string data(n, '\0');
    // i * 131 alone repeats every 256 bytes, so all pages would look alike. Adding the page number
    // makes byte 0 equal 0 and byte 4096 equal 1, so a map of the wrong page is noticed.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    PRFileDesc* fd = PR_Open(path_.c_str(), PR_WRONLY | PR_CREATE_FILE | PR_TRUNCATE, 0600);
    EXPECT_NE(fd, nullptr);
    EXPECT_EQ(PR_Write(fd, data.data(), static_cast<PRInt32>(n)), static_cast<PRInt32>(n));
    PR_Close(fd);
    return data;
  }

  std::string path_;
};

void ExpectMatchesStat(const PRFileInfo64& info, const struct stat& st) {
  EXPECT_EQ(info.size, st.st_size);
  // The factor is written out here, so the expected time does not rest on the runtime's own
  // constant.
  EXPECT_EQ(info.modifyTime, static_cast<PRTime>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000);
  EXPECT_EQ(info.creationTime, static_cast<PRTime>(st.st_ctim.tv_sec) * 1000000 + st.st_ctim.tv_nsec / 1000);
  EXPECT_EQ(info.type, S_ISREG(st.st_mode) ? PR_FILE_FILE : S_ISDIR(st.st_mode) ? PR_FILE_DIRECTORY : PR_FILE_OTHER);
}

TEST_F(FileTest, OpenReadWriteSeekAndModes) {
  PRFileDesc* fd = PR_Open(path_.c_str(), PR_RDWR | PR_CREATE_FILE | PR_EXCL, 0640);
  ASSERT_NE(fd, nullptr);
  EXPECT_TRUE(fcntl(PR_FileDesc2NativeHandle(fd), F_GETFD) & FD_CLOEXEC);
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  struct stat st{};
  stat(path_.c_str(), &st);
  // The system removes the umask bits from the requested mode: with a mask of 077, 0640 becomes
  // 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
  EXPECT_EQ(PR_Write(fd, "hello world", 11), 11);
  EXPECT_EQ(PR_Seek(fd, 6, PR_SEEK_SET), 6);
  EXPECT_EQ(PR_Available(fd), 5);
  // The zeroed buffer supplies the terminator that EXPECT_STREQ needs after the five bytes read.
  char buf[16] = {};
  EXPECT_EQ(PR_Read(fd, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(PR_Read(fd, buf, sizeof buf), 0);  // end of file
  // Five back from the end at 11 is 6, so the formatted output below replaces "world" with the
  // five bytes "n=42;" and leaves the position at 11.
  EXPECT_EQ(PR_Seek64(fd, -5, PR_SEEK_END), 6);
  EXPECT_EQ(PR_Sync(fd), PR_SUCCESS);
  EXPECT_EQ(PR_fprintf(fd, "%s=%d;", "n", 42), 5u);
  EXPECT_EQ(PR_Seek(fd, 0, PR_SEEK_CUR), 11);
  // Socket calls on a file fail cleanly.
  EXPECT_EQ(PR_Recv(fd, buf, 1, 0, 0), -1);
  EXPECT_EQ(PR_GetError(), PR_INVALID_METHOD_ERROR);
  EXPECT_EQ(PR_Close(fd), PR_SUCCESS);

  // The file exists by now, so PR_EXCL has to turn the open into a failure.
  EXPECT_EQ(PR_Open(path_.c_str(), PR_WRONLY | PR_CREATE_FILE | PR_EXCL, 0600), nullptr);
  EXPECT_EQ(PR_GetError(), PR_FILE_EXISTS_ERROR);
  // Nothing is created here, so the mode of 0 has no effect. The "!" goes to the end as the
  // twelfth byte.
  fd = PR_Open(path_.c_str(), PR_WRONLY | PR_APPEND, 0);
  PR_Write(fd, "!", 1);
  PR_Close(fd);
  fd = PR_Open(path_.c_str(), PR_RDONLY, 0);
  EXPECT_EQ(PR_Read(fd, buf, sizeof buf), 12);
  EXPECT_EQ(std::string(buf, 12), "hello n=42;!");
  EXPECT_EQ(PR_Write(fd, "x", 1), -1);  // read-only
  EXPECT_EQ(PR_GetError(), PR_BAD_DESCRIPTOR_ERROR);
  PR_Close(fd);
  EXPECT_EQ(PR_Open("/nonexistent/dir/file", PR_RDONLY, 0), nullptr);
  EXPECT_EQ(PR_GetError(), PR_FILE_NOT_FOUND_ERROR);
  EXPECT_EQ(PR_Delete(path_.c_str()), PR_SUCCESS);
  // The name is already gone, so a second delete must report failure.
  EXPECT_EQ(PR_Delete(path_.c_str()), PR_FAILURE);
}

TEST_F(FileTest, FileInformationMatchesStat) {
  MakeFile(12345);
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  PRFileInfo64 info64{};
  ASSERT_EQ(PR_GetFileInfo64(path_.c_str(), &info64), PR_SUCCESS);
  ExpectMatchesStat(info64, st);
  PRFileInfo info{};
  ASSERT_EQ(PR_GetFileInfo(path_.c_str(), &info), PR_SUCCESS);
  EXPECT_EQ(info.size, 12345);
  EXPECT_EQ(info.modifyTime, info64.modifyTime);

  // The query through an open descriptor must agree with the one by path; nothing writes to the
  // file in between, so the earlier stat result still holds.
  PRFileDesc* fd = PR_Open(path_.c_str(), PR_RDONLY, 0);
  PRFileInfo64 open64{};
  ASSERT_EQ(PR_GetOpenFileInfo64(fd, &open64), PR_SUCCESS);
  ExpectMatchesStat(open64, st);
  ASSERT_EQ(PR_GetOpenFileInfo(fd, &info), PR_SUCCESS);
  EXPECT_EQ(info.size, 12345);
  PR_Close(fd);

  ASSERT_EQ(stat("/tmp", &st), 0);
  ASSERT_EQ(PR_GetFileInfo64("/tmp", &info64), PR_SUCCESS);
  EXPECT_EQ(info64.type, PR_FILE_DIRECTORY);
  // A character device is neither a regular file nor a directory.
  ASSERT_EQ(PR_GetFileInfo64("/dev/null", &info64), PR_SUCCESS);
  EXPECT_EQ(info64.type, PR_FILE_OTHER);
  EXPECT_EQ(PR_GetFileInfo("/no/such/file", &info), PR_FAILURE);
  EXPECT_EQ(PR_GetError(), PR_FILE_NOT_FOUND_ERROR);
}

TEST_F(FileTest, MapsReadTheSameBytesAsTheFile) {
  // 20603 bytes: five pages of 4096 and a partial sixth.
  const std::size_t size = 5 * 4096 + 123;
  std::string data = MakeFile(size);
  PRFileDesc* fd = PR_Open(path_.c_str(), PR_RDONLY, 0);
  PRFileMap* map = PR_CreateFileMap(fd, static_cast<PRInt64>(size), PR_PROT_READONLY);
  ASSERT_NE(map, nullptr);
  PR_Close(fd);  // the map keeps its own hold on the file
  // The windows cover the whole file, one aligned page, an offset inside the first page, a range
  // from 4095 to 12094 that touches three 4096-byte pages, and the last seven bytes.
  struct Window {
    PROffset64 offset;
    PRUint32 len;
  } windows[] = {{0, static_cast<PRUint32>(size)}, {4096, 4096}, {1, 100}, {4095, 8000}, {static_cast<PROffset64>(size) - 7, 7}};
  for (const Window& w : windows) {
    void* p = PR_MemMap(map, w.offset, w.len);
    ASSERT_NE(p, nullptr) << w.offset;
    EXPECT_EQ(std::memcmp(p, data.data() + w.offset, w.len), 0) << w.offset;
    EXPECT_EQ(PR_MemUnmap(p, w.len), PR_SUCCESS);
  }
  EXPECT_EQ(PR_MemMap(map, -1, 10), nullptr);
  EXPECT_EQ(PR_CloseFileMap(map), PR_SUCCESS);
  EXPECT_GT(PR_GetMemMapAlignment(), 0);
}

TEST_F(FileTest, ReadWriteMapsExtendAndWriteThrough) {
  MakeFile(10);
  PRFileDesc* fd = PR_Open(path_.c_str(), PR_RDWR, 0);
  // The file holds 10 bytes, so creating the map has to extend it to 8192 before offset 5000 can
  // be used.
  PRFileMap* map = PR_CreateFileMap(fd, 8192, PR_PROT_READWRITE);
  ASSERT_NE(map, nullptr);
  PRFileInfo64 info{};
  PR_GetOpenFileInfo64(fd, &info);
  EXPECT_EQ(info.size, 8192);
  char* p = static_cast<char*>(PR_MemMap(map, 5000, 10));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "written!", 8);
  PR_MemUnmap(p, 10);
  PR_CloseFileMap(map);
  char buf[8];
  // The map was shared, so bytes stored through memory must come back through the ordinary
  // descriptor.
  PR_Seek(fd, 5000, PR_SEEK_SET);
  EXPECT_EQ(PR_Read(fd, buf, 8), 8);
  EXPECT_EQ(std::string(buf, 8), "written!");
  PR_Close(fd);
}

TEST(SpecialFD, StandardDescriptorsArePermanent) {
  PRFileDesc* err = PR_GetSpecialFD(PR_StandardError);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(PR_FileDesc2NativeHandle(err), 2);
  // A second request returns the same object, not a new wrapper.
  EXPECT_EQ(PR_GetSpecialFD(PR_StandardError), err);
  EXPECT_EQ(PR_Close(err), PR_SUCCESS);
  EXPECT_NE(fcntl(2, F_GETFD), -1);  // still open
  // Printing still works after PR_Close, and empty text counts as 0 bytes, not as a failure.
  EXPECT_EQ(PR_fprintf(err, "%s", ""), 0u);
  EXPECT_EQ(PR_GetSpecialFD(static_cast<PRSpecialFD>(7)), nullptr);
}

}  // namespace
