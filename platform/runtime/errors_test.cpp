/*
 * Checks the error record, the code tables and the errno mapping, and then the allocation
 * functions, whose overflow failure is observed through the same per-thread error code.
 */
#include "platform/runtime/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "platform/runtime/internal.h"
#include "platform/runtime/memory.h"

namespace {

// Sets an error on the main thread, lets a second thread read and overwrite its own record, then
// confirms that the first record is intact.
TEST(Errors, CodesAndTextArePerThread) {
  PR_SetError(PR_IO_TIMEOUT_ERROR, ETIMEDOUT);
  // Only 5 of the 11 characters are kept, which shows that the length argument decides and not the
  // NUL.
  PR_SetErrorText(5, "hello world");
  std::thread other([] {
    EXPECT_EQ(PR_GetError(), 0);
    EXPECT_EQ(PR_GetOSError(), 0);
    PR_SetError(PR_END_OF_FILE_ERROR, 0);
    EXPECT_EQ(PR_GetError(), PR_END_OF_FILE_ERROR);
  });
  // Joining first ensures that the other thread's PR_SetError has already run when the main
  // thread's values are checked.
  other.join();
  EXPECT_EQ(PR_GetError(), PR_IO_TIMEOUT_ERROR);
  EXPECT_EQ(PR_GetOSError(), ETIMEDOUT);
  // An ASSERT, because the 6-byte buffer below fits only five characters and the NUL.
  ASSERT_EQ(PR_GetErrorTextLength(), 5);
  char text[6];
  EXPECT_EQ(PR_GetErrorText(text), 5);
  EXPECT_STREQ(text, "hello");
  // A new error must drop the old text.
  PR_SetError(PR_UNKNOWN_ERROR, 0);
  EXPECT_EQ(PR_GetErrorTextLength(), 0);
}

TEST(Errors, FamilyNumbersNamesAndTexts) {
  struct Case {
    PRErrorCode code;
    int value;
    const char* name;
  };
  const Case cases[] = {
      {PR_OUT_OF_MEMORY_ERROR, -6000, "PR_OUT_OF_MEMORY_ERROR"},
      {PR_BAD_DESCRIPTOR_ERROR, -5999, "PR_BAD_DESCRIPTOR_ERROR"},
      {PR_WOULD_BLOCK_ERROR, -5998, "PR_WOULD_BLOCK_ERROR"},
      {PR_UNKNOWN_ERROR, -5994, "PR_UNKNOWN_ERROR"},
      {PR_NOT_IMPLEMENTED_ERROR, -5992, "PR_NOT_IMPLEMENTED_ERROR"},
      {PR_IO_ERROR, -5991, "PR_IO_ERROR"},
      {PR_IO_TIMEOUT_ERROR, -5990, "PR_IO_TIMEOUT_ERROR"},
      {PR_INVALID_ARGUMENT_ERROR, -5987, "PR_INVALID_ARGUMENT_ERROR"},
      {PR_IS_CONNECTED_ERROR, -5984, "PR_IS_CONNECTED_ERROR"},
      {PR_CONNECT_REFUSED_ERROR, -5981, "PR_CONNECT_REFUSED_ERROR"},
      {PR_BUFFER_OVERFLOW_ERROR, -5962, "PR_BUFFER_OVERFLOW_ERROR"},
      {PR_CONNECT_RESET_ERROR, -5961, "PR_CONNECT_RESET_ERROR"},
      {PR_END_OF_FILE_ERROR, -5938, "PR_END_OF_FILE_ERROR"},
      {PR_IN_PROGRESS_ERROR, -5934, "PR_IN_PROGRESS_ERROR"},
      {PR_HOST_UNREACHABLE_ERROR, -5927, "PR_HOST_UNREACHABLE_ERROR"},
  };
  // Pins sample codes to literal numbers, and their names catch rows that are out of order.
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, c.value);
    EXPECT_STREQ(PR_ErrorToName(c.code), c.name);
  }
  // Walks the whole family, so each code must have a name and a text longer than three characters.
  for (PRErrorCode code = PR_OUT_OF_MEMORY_ERROR; code < PR_MAX_ERROR; ++code) {
    ASSERT_NE(PR_ErrorToName(code), nullptr) << code;
    EXPECT_GT(std::strlen(PR_ErrorToString(code, 0)), 3u) << code;
  }
  EXPECT_EQ(PR_ErrorToName(-8192), nullptr);
  EXPECT_STREQ(PR_ErrorToString(12, 0), "Unknown error");
}

// EPROTO has no case in the mapping and exercises the default, while the OS error must still come
// back unchanged.
TEST(Errors, SystemErrorsMapToRuntimeCodes) {
  struct Case {
    int err;
    PRErrorCode code;
  };
  const Case cases[] = {
      {EAGAIN, PR_WOULD_BLOCK_ERROR},        {EBADF, PR_BAD_DESCRIPTOR_ERROR},
      {ECONNREFUSED, PR_CONNECT_REFUSED_ERROR}, {EINPROGRESS, PR_IN_PROGRESS_ERROR},
      {EISCONN, PR_IS_CONNECTED_ERROR},      {ECONNRESET, PR_CONNECT_RESET_ERROR},
      {EPIPE, PR_CONNECT_RESET_ERROR},       {ENOENT, PR_FILE_NOT_FOUND_ERROR},
      {EACCES, PR_NO_ACCESS_RIGHTS_ERROR},   {ENOMEM, PR_OUT_OF_MEMORY_ERROR},
      {ETIMEDOUT, PR_IO_TIMEOUT_ERROR},      {EPROTO, PR_UNKNOWN_ERROR},
  };
  for (const Case& c : cases) {
    ks::runtime::SetErrorFromErrno(c.err);
    EXPECT_EQ(PR_GetError(), c.code) << c.err;
    EXPECT_EQ(PR_GetOSError(), c.err);
  }
}

TEST(Memory, BlocksAndFailures) {
  void* zero = PR_Malloc(0);
  EXPECT_NE(zero, nullptr);
  PR_Free(zero);
  PR_Free(nullptr);
  auto* z = static_cast<unsigned char*>(PR_Calloc(16, 4));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(z[i], 0);
  z = static_cast<unsigned char*>(PR_Realloc(z, 4096));
  ASSERT_NE(z, nullptr);
  PR_Free(z);
  // Resets the code so that the last check can pass only if the failing PR_Calloc sets it.
  PR_SetError(0, 0);
  // The product is nearly twice SIZE_MAX and cannot fit in size_t, so the call must fail instead
  // of allocating a wrapped size.
  EXPECT_EQ(PR_Calloc(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(PR_GetError(), PR_OUT_OF_MEMORY_ERROR);
}

}  // namespace
