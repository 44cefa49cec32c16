// The request body of a program run, received whole before the program
// starts, so that a program never runs on a body that did not arrive (a
// client that stops sending, is too slow or closes halfway starts
// nothing), and a slow body holds a session thread but no program.
//
// The body is read from the session's input under the core's rules for
// bodies (net.h: ClientTimeout for each read, ClientMinRate once it has been
// read for ClientTimeout, ClientBusyTimeout when too many threads wait on
// clients). Up to kCgiBodyInMemory bytes stay in memory; a larger body goes
// to a temporary file of its own: made with O_TMPFILE (mode 0600, never
// named in the directory) in $TMPDIR or /tmp, or where that is not
// supported, made with mkostemp and unlinked at once; the file goes when
// the body does. Bytes kept in memory are wiped when the body goes (forms
// carry passwords).
//
// A body longer than the CgiMaxBody setting (bytes, default 16 MiB) is
// refused from its Content-Length before a byte is read: without a bound,
// anyone could make the server store any amount on its disk.
#ifndef LIB_SAFS_CGIBODY_H
#define LIB_SAFS_CGIBODY_H

#include <cstddef>
#include <string>

#include "platform/servercore/records.h"

namespace ks::safs {

inline constexpr size_t kCgiBodyInMemory = 64 * 1024;
inline constexpr long long kCgiDefaultMaxBody = 16LL << 20;

class CgiBody {
 public:
  enum class Outcome {
    kWhole,      // the whole body is here (or the request has none)
    kBadLength,  // Content-Length is not a decimal number (no body taken)
    kTooLarge,   // Content-Length above CgiMaxBody: answer 413
    kTimedOut,   // the client stopped sending or sent too slowly: answer 408
    kCut,        // the connection ended (or broke) before the body's end: 400
    kFailed,     // the body could not be stored (no temporary file or disk): 500
  };

  CgiBody() = default;
  ~CgiBody();
  CgiBody(const CgiBody&) = delete;
  CgiBody& operator=(const CgiBody&) = delete;

  // Reads the request's body (Content-Length bytes) from the session's
  // input. A request without Content-Length has no body (kWhole, empty).
  Outcome Receive(Session* sn, Request* rq);

  // What went wrong, for the error log ("" for kWhole).
  const std::string& error() const { return error_; }

  // Reads the next bytes of the body, from its start: the count, 0 at its
  // end, -1 when the temporary file cannot be read (errno set).
  long Read(char* buf, size_t len);

 private:
  bool Store(const unsigned char* data, size_t len);

  long long size_ = 0;      // the length Content-Length announced (0: none)
  long long received_ = 0;  // bytes read from the client so far
  std::string memory_;      // the body, when it fits kCgiBodyInMemory
  int file_ = -1;           // the temporary file holding it when not, else -1
  long long read_ = 0;      // bytes handed out by Read
  std::string error_;
};

}  // namespace ks::safs

#endif
