// Helpers shared by the runtime layer's own sources; not for callers.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <functional>
#include <string>

#include <mutex>
#include <vector>

#include "platform/runtime/descriptor.h"
#include "platform/runtime/errors.h"

struct stat;

namespace ks::runtime {

// Maps an errno value to the runtime code that a failing call reports.
PRErrorCode ErrorFromErrno(int err);

// Sets the calling thread's error from errno value err (runtime code and OS
// error both).
void SetErrorFromErrno(int err);

// Milliseconds to wait for poll(2): -1 for PR_INTERVAL_NO_TIMEOUT.
int IntervalToPollMs(PRIntervalTime timeout);

// What the native layer keeps for its operating-system descriptor; stored
// as the native layer's secret.
struct NativeFile {
  struct UserData {
    const void* key;
    void* data;
    PRFDDataDestructor destructor;
  };
  int osfd = -1;
  PRDescType type = PR_DESC_FILE;
  bool nonBlocking = false;  // the caller's PR_SockOpt_Nonblocking
  bool fifo = false;         // a pipe: writes must not raise SIGPIPE
  bool permanent = false;    // a standard descriptor: never closed
  std::mutex dataMutex;
  std::vector<UserData> data;
};

// A new native layer over osfd (which it will own). Null with the error set
// when out of memory; osfd is then left open.
PRFileDesc* NewNativeDesc(int osfd, PRDescType type);
// The native layer's record beneath fd's stack, or null.
NativeFile* NativeOf(PRFileDesc* fd);
// Closes the native layer: runs the attached data's destructors, closes the
// descriptor and frees the layer.
PRStatus CloseNative(PRFileDesc* fd);

// Waits until osfd is ready for events or the deadline passes. Returns 1
// when ready, 0 on time-out (error set), -1 on failure (error set).
int WaitFor(int osfd, short events, PRIntervalTime start, PRIntervalTime timeout);

// The file information stat(2) gave in st.
void FileInfoFromStat(const struct stat& st, PRFileInfo64* info);
// The 32-bit file information of what `info64` finds: a null info is
// PR_INVALID_ARGUMENT_ERROR (`info64` is then not called), a size over
// PR_INT32_MAX is PR_FILE_TOO_BIG_ERROR.
PRStatus FileInfo32(PRFileInfo* info, const std::function<PRStatus(PRFileInfo64*)>& info64);

// Formats into a growing string; the engine under the printf family.
void FormatAppend(std::string* out, const char* fmt, va_list ap);

}  // namespace ks::runtime
