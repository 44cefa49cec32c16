// Turns to run a program: the programs running at once are bounded, and
// requests without a login (the open area: the front page, the gateway's
// programs) get only a share of the bound, so that a crowd at an open
// program cannot take the turns, nor the session threads, that logged-in
// tasks, static files and logins need.
//
// Settings (kscore.conf, read at each turn asked for):
//   CgiMaxPrograms  programs running at once, over all requests (32)
//   CgiOpenShare    per cent of CgiMaxPrograms that requests without a
//                   login may run at once (25; at least one program)
//   CgiWaitTimeout  seconds a request waits for its turn (5)
// A request whose turn does not come within CgiWaitTimeout is refused (the
// caller answers 503 with Retry-After). Requests without a login wait only
// while fewer of them wait than their share (the rest are refused at once),
// so a crowd at an open program holds at most twice its share of threads;
// a request with a login waits its time whatever the crowd, and a turn that
// comes free goes to a request with a login first. A request has a login
// when the server proved who sent it: request variable "auth-user" or
// "userdn" set.
#ifndef LIB_SAFS_CGITURN_H
#define LIB_SAFS_CGITURN_H

#include "platform/servercore/records.h"

namespace ks::safs {

inline constexpr int kCgiDefaultMaxPrograms = 32;
inline constexpr int kCgiDefaultOpenShare = 25;
inline constexpr int kCgiDefaultWaitTimeout = 5;

// One request's turn, held from the constructor (when admitted) to the
// destructor.
class ProgramTurn {
 public:
  explicit ProgramTurn(Request* rq);
  ~ProgramTurn();
  ProgramTurn(const ProgramTurn&) = delete;
  ProgramTurn& operator=(const ProgramTurn&) = delete;

  // Whether the request may start its program.
  bool admitted() const { return admitted_; }
  // Refused at once (the open share's waiting places were taken), not
  // after waiting CgiWaitTimeout.
  bool refused_at_once() const { return at_once_; }

 private:
  bool open_ = false;  // a request without a login
  bool admitted_ = false;
  bool at_once_ = false;
};

// Whether the request has a login (above).
bool RequestHasLogin(Request* rq);

// CgiOpenShare now: the per cent of the programs, and of the bytes of
// bodies held (cgibody.h), that requests without a login may take.
int CgiOpenSharePercent();

// The open area's programs also yield the CPU: a request without a login
// runs its program at a priority lowered by CgiOpenNice (kscore.conf, 0 to
// 19, default kCgiDefaultOpenNice), so that however many of them run, and
// however few CPUs there are, logged-in tasks, the server and the rest of
// the machine come first; the others run at the server's priority.
inline constexpr int kCgiDefaultOpenNice = 19;
int OpenProgramNice();

// Programs running now: in all, and of requests without a login (tests and
// the statistics of a crowd).
struct ProgramCounts {
  int running = 0;
  int running_open = 0;
  int waiting = 0;
  int waiting_open = 0;
};
ProgramCounts CurrentProgramCounts();

}  // namespace ks::safs

#endif
