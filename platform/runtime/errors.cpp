/*
 * Keeps one error record per thread and translates codes into names and texts. A failing call
 * writes the record through PR_SetError, directly or by way of SetErrorFromErrno, which first maps
 * an errno value to a runtime code. PR_SetErrorText may then add a message, and it has to come
 * second because PR_SetError wipes the text. The getters read the record without resetting it. The
 * name and text lookups use only a constant table and never touch the per-thread record.
 */
#include "platform/runtime/errors.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/runtime/internal.h"

namespace {

// The record behind all the setters and getters here. The initializers matter: a thread that has
// never reported an error reads code 0, OS error 0 and an empty text. Code 0 lies outside the
// runtime family, so PR_ErrorToName gives null for it.
struct ThreadError {
  PRErrorCode code = 0;
  PRInt32 osErr = 0;
  std::string text;
};

// The record is built the first time a thread calls this and destroyed when that thread ends. The
// reference therefore belongs to the calling thread and must not be kept for use by another one.
// No lock is needed, since each thread reaches only its own copy.
ThreadError& Current() {
  thread_local ThreadError error;
  return error;
}

// One table row. Both strings are literals, so the pointers handed out by PR_ErrorToName and
// PR_ErrorToString stay valid for the whole run and callers must not free them.
struct ErrorInfo {
  PRErrorCode code;
  const char* name;
  const char* text;
};

// Indexed by code - PR_OUT_OF_MEMORY_ERROR.
constexpr ErrorInfo kErrors[] = {
    {PR_OUT_OF_MEMORY_ERROR, "PR_OUT_OF_MEMORY_ERROR", "Out of memory"},
    {PR_BAD_DESCRIPTOR_ERROR, "PR_BAD_DESCRIPTOR_ERROR", "Bad file descriptor"},
    {PR_WOULD_BLOCK_ERROR, "PR_WOULD_BLOCK_ERROR", "Operation would block"},
    {PR_ACCESS_FAULT_ERROR, "PR_ACCESS_FAULT_ERROR", "Bad memory address"},
    {PR_INVALID_METHOD_ERROR, "PR_INVALID_METHOD_ERROR", "Operation not valid for this descriptor"},
    {PR_ILLEGAL_ACCESS_ERROR, "PR_ILLEGAL_ACCESS_ERROR", "Illegal access"},
    {PR_UNKNOWN_ERROR, "PR_UNKNOWN_ERROR", "Unknown error"},
    {PR_PENDING_INTERRUPT_ERROR, "PR_PENDING_INTERRUPT_ERROR", "Operation interrupted"},
    {PR_NOT_IMPLEMENTED_ERROR, "PR_NOT_IMPLEMENTED_ERROR", "Operation not implemented"},
    {PR_IO_ERROR, "PR_IO_ERROR", "Input/output error"},
    {PR_IO_TIMEOUT_ERROR, "PR_IO_TIMEOUT_ERROR", "Operation timed out"},
    {PR_IO_PENDING_ERROR, "PR_IO_PENDING_ERROR", "Input/output already pending on the descriptor"},
    {PR_DIRECTORY_OPEN_ERROR, "PR_DIRECTORY_OPEN_ERROR", "Cannot open the directory"},
    {PR_INVALID_ARGUMENT_ERROR, "PR_INVALID_ARGUMENT_ERROR", "Invalid argument"},
    {PR_ADDRESS_NOT_AVAILABLE_ERROR, "PR_ADDRESS_NOT_AVAILABLE_ERROR", "Network address not available"},
    {PR_ADDRESS_NOT_SUPPORTED_ERROR, "PR_ADDRESS_NOT_SUPPORTED_ERROR", "Address family not supported"},
    {PR_IS_CONNECTED_ERROR, "PR_IS_CONNECTED_ERROR", "Socket is already connected"},
    {PR_BAD_ADDRESS_ERROR, "PR_BAD_ADDRESS_ERROR", "Bad network address"},
    {PR_ADDRESS_IN_USE_ERROR, "PR_ADDRESS_IN_USE_ERROR", "Address already in use"},
    {PR_CONNECT_REFUSED_ERROR, "PR_CONNECT_REFUSED_ERROR", "Connection refused"},
    {PR_NETWORK_UNREACHABLE_ERROR, "PR_NETWORK_UNREACHABLE_ERROR", "Network unreachable"},
    {PR_CONNECT_TIMEOUT_ERROR, "PR_CONNECT_TIMEOUT_ERROR", "Connection attempt timed out"},
    {PR_NOT_CONNECTED_ERROR, "PR_NOT_CONNECTED_ERROR", "Socket is not connected"},
    {PR_LOAD_LIBRARY_ERROR, "PR_LOAD_LIBRARY_ERROR", "Cannot load the shared library"},
    {PR_UNLOAD_LIBRARY_ERROR, "PR_UNLOAD_LIBRARY_ERROR", "Cannot unload the shared library"},
    {PR_FIND_SYMBOL_ERROR, "PR_FIND_SYMBOL_ERROR", "Symbol not found"},
    {PR_INSUFFICIENT_RESOURCES_ERROR, "PR_INSUFFICIENT_RESOURCES_ERROR", "Not enough system resources"},
    {PR_DIRECTORY_LOOKUP_ERROR, "PR_DIRECTORY_LOOKUP_ERROR", "Host name or address lookup failed"},
    {PR_TPD_RANGE_ERROR, "PR_TPD_RANGE_ERROR", "Thread-private index out of range"},
    {PR_PROC_DESC_TABLE_FULL_ERROR, "PR_PROC_DESC_TABLE_FULL_ERROR", "Too many open files in the process"},
    {PR_SYS_DESC_TABLE_FULL_ERROR, "PR_SYS_DESC_TABLE_FULL_ERROR", "Too many open files in the system"},
    {PR_NOT_SOCKET_ERROR, "PR_NOT_SOCKET_ERROR", "Not a socket"},
    {PR_NOT_TCP_SOCKET_ERROR, "PR_NOT_TCP_SOCKET_ERROR", "Not a TCP socket"},
    {PR_SOCKET_ADDRESS_IS_BOUND_ERROR, "PR_SOCKET_ADDRESS_IS_BOUND_ERROR", "Socket is already bound"},
    {PR_NO_ACCESS_RIGHTS_ERROR, "PR_NO_ACCESS_RIGHTS_ERROR", "Permission denied"},
    {PR_OPERATION_NOT_SUPPORTED_ERROR, "PR_OPERATION_NOT_SUPPORTED_ERROR", "Operation not supported"},
    {PR_PROTOCOL_NOT_SUPPORTED_ERROR, "PR_PROTOCOL_NOT_SUPPORTED_ERROR", "Protocol not supported"},
    {PR_REMOTE_FILE_ERROR, "PR_REMOTE_FILE_ERROR", "Remote file error"},
    {PR_BUFFER_OVERFLOW_ERROR, "PR_BUFFER_OVERFLOW_ERROR", "Buffer too small"},
    {PR_CONNECT_RESET_ERROR, "PR_CONNECT_RESET_ERROR", "Connection reset by peer"},
    {PR_RANGE_ERROR, "PR_RANGE_ERROR", "Value out of range"},
    {PR_DEADLOCK_ERROR, "PR_DEADLOCK_ERROR", "Operation would deadlock"},
    {PR_FILE_IS_LOCKED_ERROR, "PR_FILE_IS_LOCKED_ERROR", "File is locked"},
    {PR_FILE_TOO_BIG_ERROR, "PR_FILE_TOO_BIG_ERROR", "File too large"},
    {PR_NO_DEVICE_SPACE_ERROR, "PR_NO_DEVICE_SPACE_ERROR", "No space left on device"},
    {PR_PIPE_ERROR, "PR_PIPE_ERROR", "Pipe error"},
    {PR_NO_SEEK_DEVICE_ERROR, "PR_NO_SEEK_DEVICE_ERROR", "Cannot seek on this descriptor"},
    {PR_IS_DIRECTORY_ERROR, "PR_IS_DIRECTORY_ERROR", "Is a directory"},
    {PR_LOOP_ERROR, "PR_LOOP_ERROR", "Too many levels of symbolic links"},
    {PR_NAME_TOO_LONG_ERROR, "PR_NAME_TOO_LONG_ERROR", "File name too long"},
    {PR_FILE_NOT_FOUND_ERROR, "PR_FILE_NOT_FOUND_ERROR", "No such file or directory"},
    {PR_NOT_DIRECTORY_ERROR, "PR_NOT_DIRECTORY_ERROR", "Not a directory"},
    {PR_READ_ONLY_FILESYSTEM_ERROR, "PR_READ_ONLY_FILESYSTEM_ERROR", "Read-only file system"},
    {PR_DIRECTORY_NOT_EMPTY_ERROR, "PR_DIRECTORY_NOT_EMPTY_ERROR", "Directory not empty"},
    {PR_FILESYSTEM_MOUNTED_ERROR, "PR_FILESYSTEM_MOUNTED_ERROR", "Device or resource busy"},
    {PR_NOT_SAME_DEVICE_ERROR, "PR_NOT_SAME_DEVICE_ERROR", "Cross-device link"},
    {PR_DIRECTORY_CORRUPTED_ERROR, "PR_DIRECTORY_CORRUPTED_ERROR", "Directory corrupted"},
    {PR_FILE_EXISTS_ERROR, "PR_FILE_EXISTS_ERROR", "File exists"},
    {PR_MAX_DIRECTORY_ENTRIES_ERROR, "PR_MAX_DIRECTORY_ENTRIES_ERROR", "Directory full"},
    {PR_INVALID_DEVICE_STATE_ERROR, "PR_INVALID_DEVICE_STATE_ERROR", "Device not ready"},
    {PR_DEVICE_IS_LOCKED_ERROR, "PR_DEVICE_IS_LOCKED_ERROR", "Device locked"},
    {PR_NO_MORE_FILES_ERROR, "PR_NO_MORE_FILES_ERROR", "No more directory entries"},
    {PR_END_OF_FILE_ERROR, "PR_END_OF_FILE_ERROR", "End of file"},
    {PR_FILE_SEEK_ERROR, "PR_FILE_SEEK_ERROR", "Seek failed"},
    {PR_FILE_IS_BUSY_ERROR, "PR_FILE_IS_BUSY_ERROR", "File busy"},
    {PR_OPERATION_ABORTED_ERROR, "PR_OPERATION_ABORTED_ERROR", "Operation aborted"},
    {PR_IN_PROGRESS_ERROR, "PR_IN_PROGRESS_ERROR", "Operation in progress"},
    {PR_ALREADY_INITIATED_ERROR, "PR_ALREADY_INITIATED_ERROR", "Operation already started"},
    {PR_GROUP_EMPTY_ERROR, "PR_GROUP_EMPTY_ERROR", "Wait group empty"},
    {PR_INVALID_STATE_ERROR, "PR_INVALID_STATE_ERROR", "Object in the wrong state"},
    {PR_NETWORK_DOWN_ERROR, "PR_NETWORK_DOWN_ERROR", "Network is down"},
    {PR_SOCKET_SHUTDOWN_ERROR, "PR_SOCKET_SHUTDOWN_ERROR", "Socket has been shut down"},
    {PR_CONNECT_ABORTED_ERROR, "PR_CONNECT_ABORTED_ERROR", "Connection aborted"},
    {PR_HOST_UNREACHABLE_ERROR, "PR_HOST_UNREACHABLE_ERROR", "Host unreachable"},
};
// Ties the row count to the enum: -5926 - (-6000) = 74 rows. Adding a code without a row, or a row
// without a code, stops the build. Only the count is checked, not the order, so two swapped rows
// would still compile and give each other's name and text.
static_assert(sizeof(kErrors) / sizeof(kErrors[0]) == PR_MAX_ERROR - PR_OUT_OF_MEMORY_ERROR);

// Turns a code into its table row by subtraction, with no search. PR_WOULD_BLOCK_ERROR, for
// example, is -5998, and -5998 - (-6000) = 2 selects the third row.
const ErrorInfo* Find(PRErrorCode code) {
  // Codes of other families and 0 also arrive here, so the range is tested before indexing.
  // PR_MAX_ERROR is one past the last row and is rejected too.
  if (code < PR_OUT_OF_MEMORY_ERROR || code >= PR_MAX_ERROR) return nullptr;
  return &kErrors[code - PR_OUT_OF_MEMORY_ERROR];
}

}  // namespace

void PR_SetError(PRErrorCode code, PRInt32 osErr) {
  ThreadError& e = Current();
  e.code = code;
  e.osErr = osErr;
  // A message left from an earlier failure would otherwise be read as describing this one.
  e.text.clear();
}

PRErrorCode PR_GetError() { return Current().code; }

PRInt32 PR_GetOSError() { return Current().osErr; }

// Replaces the text and leaves the code and OS error as they are. A null pointer or a length of
// zero or less removes the text.
void PR_SetErrorText(PRIntn textLength, const char* text) {
  ThreadError& e = Current();
  if (text == nullptr || textLength <= 0) {
    e.text.clear();
  } else {
    // Takes exactly textLength bytes and does not look for a NUL, so the source need not be
    // terminated but must have that many readable bytes. The check above keeps a negative length
    // from becoming a huge size_t in this cast.
    e.text.assign(text, static_cast<std::size_t>(textLength));
  }
}

PRInt32 PR_GetErrorTextLength() { return static_cast<PRInt32>(Current().text.size()); }

PRInt32 PR_GetErrorText(char* text) {
  const std::string& t = Current().text;
  // The extra byte is the terminating NUL that c_str() guarantees. The copy goes by size, so a NUL
  // inside the text does not cut it short. With a null buffer nothing is copied and the length is
  // still returned.
  if (text != nullptr) std::memcpy(text, t.c_str(), t.size() + 1);
  return static_cast<PRInt32>(t.size());
}

const char* PR_ErrorToName(PRErrorCode code) {
  const ErrorInfo* info = Find(code);
  return info ? info->name : nullptr;
}

const char* PR_ErrorToString(PRErrorCode code, PRUint32 /*language*/) {
  const ErrorInfo* info = Find(code);
  return info ? info->text : "Unknown error";
}

namespace ks::runtime {

// Pure mapping that leaves the thread's record alone. Several errno values may share one code, so
// the result cannot be turned back into the errno.
PRErrorCode ErrorFromErrno(int err) {
  switch (err) {
    // A failure reported with errno 0 still yields a real error code, not 0.
    case 0: return PR_UNKNOWN_ERROR;
    case ENOMEM: return PR_OUT_OF_MEMORY_ERROR;
    case EBADF: return PR_BAD_DESCRIPTOR_ERROR;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so it is covered here and a separate case
    // would be a duplicate label.
    case EAGAIN: return PR_WOULD_BLOCK_ERROR;
    case EFAULT: return PR_ACCESS_FAULT_ERROR;
    case EINTR: return PR_PENDING_INTERRUPT_ERROR;
    case ENOSYS: return PR_NOT_IMPLEMENTED_ERROR;
    case EIO: return PR_IO_ERROR;
    // A connect that times out also ends up here, as PR_IO_TIMEOUT_ERROR and not
    // PR_CONNECT_TIMEOUT_ERROR.
    case ETIMEDOUT: return PR_IO_TIMEOUT_ERROR;
    case EINVAL: return PR_INVALID_ARGUMENT_ERROR;
    case EADDRNOTAVAIL: return PR_ADDRESS_NOT_AVAILABLE_ERROR;
    case EAFNOSUPPORT: return PR_ADDRESS_NOT_SUPPORTED_ERROR;
    case EISCONN: return PR_IS_CONNECTED_ERROR;
    case EADDRINUSE: return PR_ADDRESS_IN_USE_ERROR;
    case ECONNREFUSED: return PR_CONNECT_REFUSED_ERROR;
    case ENETUNREACH: return PR_NETWORK_UNREACHABLE_ERROR;
    case ENOTCONN: return PR_NOT_CONNECTED_ERROR;
    case ENOBUFS: return PR_INSUFFICIENT_RESOURCES_ERROR;
    case EMFILE: return PR_PROC_DESC_TABLE_FULL_ERROR;
    case ENFILE: return PR_SYS_DESC_TABLE_FULL_ERROR;
    case ENOTSOCK: return PR_NOT_SOCKET_ERROR;
    case EACCES:
    case EPERM: return PR_NO_ACCESS_RIGHTS_ERROR;
    case EOPNOTSUPP: return PR_OPERATION_NOT_SUPPORTED_ERROR;
    case EPROTONOSUPPORT: return PR_PROTOCOL_NOT_SUPPORTED_ERROR;
    // Calls such as getcwd use ERANGE to say that the supplied buffer is too small, hence this
    // code and not PR_RANGE_ERROR.
    case ERANGE: return PR_BUFFER_OVERFLOW_ERROR;
    case ECONNRESET:
    // Writing to a connection whose peer has gone can fail with either value, so callers have one
    // code to test for.
    case EPIPE: return PR_CONNECT_RESET_ERROR;
    case EDEADLK: return PR_DEADLOCK_ERROR;
    case EFBIG:
    case EOVERFLOW: return PR_FILE_TOO_BIG_ERROR;
    case ENOSPC: return PR_NO_DEVICE_SPACE_ERROR;
    case ESPIPE: return PR_NO_SEEK_DEVICE_ERROR;
    case EISDIR: return PR_IS_DIRECTORY_ERROR;
    case ELOOP: return PR_LOOP_ERROR;
    case ENAMETOOLONG: return PR_NAME_TOO_LONG_ERROR;
    case ENOENT: return PR_FILE_NOT_FOUND_ERROR;
    case ENOTDIR: return PR_NOT_DIRECTORY_ERROR;
    case EROFS: return PR_READ_ONLY_FILESYSTEM_ERROR;
    case ENOTEMPTY: return PR_DIRECTORY_NOT_EMPTY_ERROR;
    case EBUSY: return PR_FILESYSTEM_MOUNTED_ERROR;
    case EXDEV: return PR_NOT_SAME_DEVICE_ERROR;
    case EEXIST: return PR_FILE_EXISTS_ERROR;
    case EINPROGRESS: return PR_IN_PROGRESS_ERROR;
    case EALREADY: return PR_ALREADY_INITIATED_ERROR;
    case ENETDOWN: return PR_NETWORK_DOWN_ERROR;
    case ESHUTDOWN: return PR_SOCKET_SHUTDOWN_ERROR;
    case ECONNABORTED: return PR_CONNECT_ABORTED_ERROR;
    case EHOSTUNREACH: return PR_HOST_UNREACHABLE_ERROR;
    default: return PR_UNKNOWN_ERROR;
  }
}

// Stores the raw errno next to the mapped code, so values that collapse into PR_UNKNOWN_ERROR can
// still be told apart through PR_GetOSError. Any earlier text is cleared as well.
void SetErrorFromErrno(int err) { PR_SetError(ErrorFromErrno(err), err); }

}  // namespace ks::runtime
