/*
 * Checks library loading, host facts, byte order, start-up and abort against the live system. Host
 * answers are compared with what uname, gethostname and sysconf give directly, so no machine's
 * values are written into the tests. The library tests clear the error first, so that a code left
 * from earlier cannot satisfy a check.
 */
#include "platform/runtime/host.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>

#include "platform/runtime/errors.h"
#include "platform/runtime/library.h"
#include "platform/runtime/process.h"

namespace {

TEST(Library, FindsAKnownSymbolInASystemLibrary) {
  PRLibrary* lib = PR_LoadLibrary("libm.so.6");
  ASSERT_NE(lib, nullptr);
  // The cast must match the real signature of cos, since nothing checks it at the call.
  auto cosine = reinterpret_cast<double (*)(double)>(PR_FindFunctionSymbol(lib, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  PR_SetError(0, 0);
  EXPECT_EQ(PR_FindSymbol(lib, "no_such_symbol_here"), nullptr);
  EXPECT_EQ(PR_GetError(), PR_FIND_SYMBOL_ERROR);
  EXPECT_EQ(PR_UnloadLibrary(lib), PR_SUCCESS);
  // The global scope holds the C library.
  EXPECT_NE(PR_FindSymbol(nullptr, "malloc"), nullptr);
}

TEST(Library, MissingLibraryFailsWithTheLoaderMessage) {
  PR_SetError(0, 0);
  EXPECT_EQ(PR_LoadLibrary("/nonexistent/libnothing.so"), nullptr);
  EXPECT_EQ(PR_GetError(), PR_LOAD_LIBRARY_ERROR);
  EXPECT_GT(PR_GetErrorTextLength(), 0);
  EXPECT_EQ(PR_LoadLibrary(nullptr), nullptr);
}

TEST(Host, SystemInfoAndByteOrder) {
  char buf[256];
  char expected[256];
  ASSERT_EQ(PR_GetSystemInfo(PR_SI_HOSTNAME, buf, sizeof buf), PR_SUCCESS);
  gethostname(expected, sizeof expected);
  EXPECT_STREQ(buf, expected);
  utsname u{};
  uname(&u);
  ASSERT_EQ(PR_GetSystemInfo(PR_SI_SYSNAME, buf, sizeof buf), PR_SUCCESS);
  EXPECT_STREQ(buf, u.sysname);
  ASSERT_EQ(PR_GetSystemInfo(PR_SI_ARCHITECTURE, buf, sizeof buf), PR_SUCCESS);
  EXPECT_STREQ(buf, u.machine);
  // Two bytes hold one character and the NUL; "Linux" would need 6.
  EXPECT_EQ(PR_GetSystemInfo(PR_SI_SYSNAME, buf, 2), PR_FAILURE);
  EXPECT_EQ(PR_GetError(), PR_BUFFER_OVERFLOW_ERROR);
  EXPECT_GE(PR_GetNumberOfProcessors(), 1);
  EXPECT_EQ(PR_GetPageSize(), sysconf(_SC_PAGESIZE));

  PRUint32 n = PR_htonl(0x01020304u);
  auto* bytes = reinterpret_cast<unsigned char*>(&n);
  // The most significant byte must come first in memory on any host: 01 02 03 04.
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 4);
  EXPECT_EQ(PR_ntohl(n), 0x01020304u);
  PRUint16 s = PR_htons(0x0102);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&s)[0], 1);
  EXPECT_EQ(PR_ntohs(s), 0x0102);
  EXPECT_EQ(PR_ntohll(PR_htonll(0x0102030405060708ULL)), 0x0102030405060708ULL);
}

TEST(Process, InitIsIdempotent) {
  PR_Init(PR_USER_THREAD, PR_PRIORITY_NORMAL, 0);
  // Other arguments on the second call must not undo the first.
  PR_Init(PR_SYSTEM_THREAD, PR_PRIORITY_HIGH, 8);
  EXPECT_TRUE(PR_Initialized());
  EXPECT_EQ(PR_Cleanup(), PR_SUCCESS);
}

TEST(ProcessDeathTest, AbortEndsTheProcess) {
  // This style runs the test binary afresh for the child, which is sturdier than a bare fork when
  // threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(PR_Abort(), "");
}

}  // namespace
