// The request body of a program run, received whole before the program
// starts, so that a program never runs on a body that did not arrive (a
// client that stops sending, is too slow or closes halfway starts
// nothing), and a slow body holds a session thread but no program.
//
// The body is read from the session's input under the core's rules for
// bodies (net.h: each ClientTimeout of waiting must bring ClientMinRate
// times ClientTimeout bytes or the rest, judged on the recent bytes;
// ClientBusyTimeout when too many threads wait on clients). Up to kCgiBodyInMemory bytes stay in memory; a larger body goes
// to a temporary file of its own: made with O_TMPFILE (mode 0600, never
// named in the directory) in $TMPDIR or /tmp, or where that is not
// supported, made with mkostemp and unlinked at once; the file goes when
// the body does. Bytes kept in memory are wiped when the body goes (forms
// carry passwords).
//
// What bodies may hold, settings of kscore.conf read for each body (a value
// of 0 or below, or none, is the default):
//   CgiMaxBody      bytes of one body (16 MiB)
//   CgiOpenMaxBody  bytes of one body of a request without a login
//                   (RequestHasLogin, cgiturn.h): 64 KiB, kept in memory;
//                   at most CgiMaxBody
//   CgiBodyBytes    bytes of all bodies held at once (64 MiB; at least
//                   CgiMaxBody, so that one largest body can always come)
//   CgiOpenShare    per cent of CgiBodyBytes that the bodies of requests
//                   without a login may hold at once: the share of the
//                   programs they may run (cgiturn.h), 25; at least
//                   CgiOpenMaxBody
// A body is held from the moment its Content-Length is read: its bytes are
// reserved before the first of them is read, and given back when the body
// goes (once Read has handed it out whole, or with the CgiBody). A body
// longer than its bound is refused from its Content-Length (kTooLarge), one
// that would take the bodies held past their bound or past their share
// (kBusy) likewise, before a byte of it is read. Without these bounds anyone
// could make the server keep any amount on its disk or in its memory; with
// them, the requests without a login hold at most CgiOpenShare of
// CgiBodyBytes (16 MiB), in memory, and each body only while it keeps
// ClientMinRate on its recent bytes (net.h).
#ifndef LIB_SAFS_CGIBODY_H
#define LIB_SAFS_CGIBODY_H

#include <cstddef>
#include <string>

#include "platform/servercore/records.h"

namespace ks::safs {

inline constexpr size_t kCgiBodyInMemory = 64 * 1024;
inline constexpr long long kCgiDefaultMaxBody = 16LL << 20;
inline constexpr long long kCgiDefaultOpenMaxBody = kCgiBodyInMemory;
inline constexpr long long kCgiDefaultBodyBytes = 64LL << 20;

// The bytes of the bodies held now: in all, and of them those of requests
// without a login (for tests).
struct HeldBodies {
  long long bytes = 0;
  long long open_bytes = 0;
};
HeldBodies CurrentHeldBodies();

class CgiBody {
 public:
  enum class Outcome {
    kWhole,      // the whole body is here (or the request has none)
    kBadLength,  // Content-Length is not a decimal number (no body taken)
    kTooLarge,   // Content-Length above CgiMaxBody (CgiOpenMaxBody without a login): answer 413
    kBusy,       // the bodies held at once would pass their bound or share: answer 503 with Retry-After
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
  // end, -1 when the temporary file cannot be read (errno set). At its end
  // the body goes (its memory wiped, its file closed, its bytes no longer
  // held): it has been handed out whole.
  long Read(char* buf, size_t len);

 private:
  bool Store(const unsigned char* data, size_t len);
  // Wipes and frees what the body holds and gives its reserved bytes back.
  void Drop();

  bool open_ = false;       // the request has no login
  long long held_ = 0;      // bytes reserved among the bodies held (0: none)
  long long size_ = 0;      // the length Content-Length announced (0: none)
  long long received_ = 0;  // bytes read from the client so far
  std::string memory_;      // the body, when it fits kCgiBodyInMemory
  int file_ = -1;           // the temporary file holding it when not, else -1
  long long read_ = 0;      // bytes handed out by Read
  std::string error_;
};

}  // namespace ks::safs

#endif
