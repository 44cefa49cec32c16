// Per-thread error state of the runtime layer.
//
// Every thread has an error code (PRErrorCode), the operating-system error
// that caused it (errno, 0 when none), and an optional error text. A failing
// runtime call sets them; nothing clears them on success, so callers read
// them only after a failure.
//
// The runtime's own codes form one family from -6000 upwards (below). The
// security library numbers its codes from -8192 and the SSL engine from
// -12288; those families live with their libraries and only travel through
// PR_SetError/PR_GetError.
#pragma once

#include "platform/runtime/types.h"

using PRErrorCode = PRInt32;

// The runtime's error family. Values are fixed: stored files and peers never
// see them, but every library above compares against these numbers.
enum : PRErrorCode {
  PR_OUT_OF_MEMORY_ERROR = -6000,          // memory allocation failed
  PR_BAD_DESCRIPTOR_ERROR = -5999,         // not a valid descriptor
  PR_WOULD_BLOCK_ERROR = -5998,            // non-blocking operation would block
  PR_ACCESS_FAULT_ERROR = -5997,           // bad memory address
  PR_INVALID_METHOD_ERROR = -5996,         // method not valid for the descriptor
  PR_ILLEGAL_ACCESS_ERROR = -5995,         // illegal access
  PR_UNKNOWN_ERROR = -5994,                // reason unknown
  PR_PENDING_INTERRUPT_ERROR = -5993,      // interrupted
  PR_NOT_IMPLEMENTED_ERROR = -5992,        // operation not implemented
  PR_IO_ERROR = -5991,                     // generic I/O failure
  PR_IO_TIMEOUT_ERROR = -5990,             // the time-out expired
  PR_IO_PENDING_ERROR = -5989,             // I/O already pending
  PR_DIRECTORY_OPEN_ERROR = -5988,         // directory cannot be opened
  PR_INVALID_ARGUMENT_ERROR = -5987,       // invalid argument
  PR_ADDRESS_NOT_AVAILABLE_ERROR = -5986,  // address not available here
  PR_ADDRESS_NOT_SUPPORTED_ERROR = -5985,  // address family not supported
  PR_IS_CONNECTED_ERROR = -5984,           // already connected
  PR_BAD_ADDRESS_ERROR = -5983,            // bad network address
  PR_ADDRESS_IN_USE_ERROR = -5982,         // address in use
  PR_CONNECT_REFUSED_ERROR = -5981,        // connection refused
  PR_NETWORK_UNREACHABLE_ERROR = -5980,    // network unreachable
  PR_CONNECT_TIMEOUT_ERROR = -5979,        // connection attempt timed out
  PR_NOT_CONNECTED_ERROR = -5978,          // not connected
  PR_LOAD_LIBRARY_ERROR = -5977,           // shared library not loaded
  PR_UNLOAD_LIBRARY_ERROR = -5976,         // shared library not unloaded
  PR_FIND_SYMBOL_ERROR = -5975,            // symbol not found
  PR_INSUFFICIENT_RESOURCES_ERROR = -5974, // out of resources
  PR_DIRECTORY_LOOKUP_ERROR = -5973,       // host name lookup failed
  PR_TPD_RANGE_ERROR = -5972,              // thread-private index out of range
  PR_PROC_DESC_TABLE_FULL_ERROR = -5971,   // process descriptor table full
  PR_SYS_DESC_TABLE_FULL_ERROR = -5970,    // system descriptor table full
  PR_NOT_SOCKET_ERROR = -5969,             // not a socket
  PR_NOT_TCP_SOCKET_ERROR = -5968,         // not a TCP socket
  PR_SOCKET_ADDRESS_IS_BOUND_ERROR = -5967,// socket already bound
  PR_NO_ACCESS_RIGHTS_ERROR = -5966,       // permission denied
  PR_OPERATION_NOT_SUPPORTED_ERROR = -5965,// operation not supported
  PR_PROTOCOL_NOT_SUPPORTED_ERROR = -5964, // protocol not supported
  PR_REMOTE_FILE_ERROR = -5963,            // remote file error
  PR_BUFFER_OVERFLOW_ERROR = -5962,        // buffer or table too small
  PR_CONNECT_RESET_ERROR = -5961,          // connection reset by the peer
  PR_RANGE_ERROR = -5960,                  // value out of range
  PR_DEADLOCK_ERROR = -5959,               // would deadlock
  PR_FILE_IS_LOCKED_ERROR = -5958,         // file locked
  PR_FILE_TOO_BIG_ERROR = -5957,           // file too big for the call
  PR_NO_DEVICE_SPACE_ERROR = -5956,        // no space left on device
  PR_PIPE_ERROR = -5955,                   // pipe error
  PR_NO_SEEK_DEVICE_ERROR = -5954,         // cannot seek on this descriptor
  PR_IS_DIRECTORY_ERROR = -5953,           // is a directory
  PR_LOOP_ERROR = -5952,                   // symbolic link loop
  PR_NAME_TOO_LONG_ERROR = -5951,          // file name too long
  PR_FILE_NOT_FOUND_ERROR = -5950,         // file not found
  PR_NOT_DIRECTORY_ERROR = -5949,          // not a directory
  PR_READ_ONLY_FILESYSTEM_ERROR = -5948,   // read-only file system
  PR_DIRECTORY_NOT_EMPTY_ERROR = -5947,    // directory not empty
  PR_FILESYSTEM_MOUNTED_ERROR = -5946,     // file system busy (mounted)
  PR_NOT_SAME_DEVICE_ERROR = -5945,        // cross-device link
  PR_DIRECTORY_CORRUPTED_ERROR = -5944,    // directory corrupted
  PR_FILE_EXISTS_ERROR = -5943,            // file exists
  PR_MAX_DIRECTORY_ENTRIES_ERROR = -5942,  // directory full
  PR_INVALID_DEVICE_STATE_ERROR = -5941,   // device not ready
  PR_DEVICE_IS_LOCKED_ERROR = -5940,       // device locked
  PR_NO_MORE_FILES_ERROR = -5939,          // no more entries
  PR_END_OF_FILE_ERROR = -5938,            // end of file or stream
  PR_FILE_SEEK_ERROR = -5937,              // seek failed
  PR_FILE_IS_BUSY_ERROR = -5936,           // file busy
  PR_OPERATION_ABORTED_ERROR = -5935,      // operation aborted
  PR_IN_PROGRESS_ERROR = -5934,            // operation in progress (connect)
  PR_ALREADY_INITIATED_ERROR = -5933,      // operation already started
  PR_GROUP_EMPTY_ERROR = -5932,            // wait group empty
  PR_INVALID_STATE_ERROR = -5931,          // object in the wrong state
  PR_NETWORK_DOWN_ERROR = -5930,           // network down
  PR_SOCKET_SHUTDOWN_ERROR = -5929,        // socket shut down
  PR_CONNECT_ABORTED_ERROR = -5928,        // connection aborted
  PR_HOST_UNREACHABLE_ERROR = -5927,       // host unreachable
  PR_MAX_ERROR = -5926                     // one past the last code
};

// Sets the calling thread's error code and operating-system error (callers
// outside the runtime pass 0) and clears the error text.
void PR_SetError(PRErrorCode code, PRInt32 osErr);
PRErrorCode PR_GetError();
// The operating-system error (an errno value) of the last failure.
PRInt32 PR_GetOSError();

// Optional text describing the last error (for example a loader message).
// PR_SetErrorText keeps a copy of textLength bytes of text.
void PR_SetErrorText(PRIntn textLength, const char* text);
PRInt32 PR_GetErrorTextLength();
// Copies the text with its terminating NUL into text (which the caller sizes
// from PR_GetErrorTextLength() + 1) and returns its length.
PRInt32 PR_GetErrorText(char* text);

// Symbolic name ("PR_WOULD_BLOCK_ERROR") and English text of a runtime code;
// null / "Unknown error" for codes outside the family.
const char* PR_ErrorToName(PRErrorCode code);
const char* PR_ErrorToString(PRErrorCode code, PRUint32 language);

