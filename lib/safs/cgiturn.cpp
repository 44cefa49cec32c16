// Turns to run a program (see cgiturn.h).
#include "lib/safs/cgiturn.h"

#include <chrono>

#include "platform/base/thread_annotations.h"
#include "platform/base/wait_hook.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/pblock.h"

namespace ks::safs {

namespace {

struct Limits {
  int max;       // programs at once
  int open_max;  // of them, for requests without a login
  int wait_s;    // CgiWaitTimeout
};

Limits ReadLimits() {
  Limits l;
  l.max = conf_getint("CgiMaxPrograms", kCgiDefaultMaxPrograms);
  if (l.max <= 0) l.max = kCgiDefaultMaxPrograms;
  l.open_max = static_cast<int>(static_cast<long long>(l.max) * CgiOpenSharePercent() / 100);
  if (l.open_max < 1) l.open_max = 1;
  l.wait_s = conf_getint("CgiWaitTimeout", kCgiDefaultWaitTimeout);
  if (l.wait_s < 0) l.wait_s = kCgiDefaultWaitTimeout;
  return l;
}

ks::base::Mutex g_lock;
ks::base::CondVar g_freed;  // a turn came free
int g_running GUARDED_BY(g_lock) = 0;
int g_running_open GUARDED_BY(g_lock) = 0;
int g_waiting GUARDED_BY(g_lock) = 0;
int g_waiting_open GUARDED_BY(g_lock) = 0;

// Whether a request of its kind may take a turn now. A request without a
// login leaves a free turn to a request with a login that waits for one.
bool TurnFree(const Limits& l, bool open) REQUIRES(g_lock) {
  if (g_running >= l.max) return false;
  if (!open) return true;
  return g_running_open < l.open_max && g_waiting == g_waiting_open;
}

}  // namespace

int CgiOpenSharePercent() {
  int share = conf_getint("CgiOpenShare", kCgiDefaultOpenShare);
  return share <= 0 || share > 100 ? kCgiDefaultOpenShare : share;
}

bool RequestHasLogin(Request* rq) {
  return rq && (pblock_findval("auth-user", rq->vars) || pblock_findval("userdn", rq->vars));
}

int OpenProgramNice() {
  int nice = conf_getint("CgiOpenNice", kCgiDefaultOpenNice);
  return nice < 0 || nice > 19 ? kCgiDefaultOpenNice : nice;
}

ProgramTurn::ProgramTurn(Request* rq) : open_(!RequestHasLogin(rq)) {
  const Limits l = ReadLimits();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(l.wait_s);
  ks::base::MutexLock g(g_lock);
  if (!TurnFree(l, open_)) {
    if (open_ && g_waiting_open >= l.open_max) {
      at_once_ = true;
      return;
    }
    ks::base::BeforeWait();
    ++g_waiting;
    if (open_) ++g_waiting_open;
    while (!TurnFree(l, open_)) {
      if (!g_freed.WaitUntil(g_lock, deadline)) break;
    }
    --g_waiting;
    if (open_) --g_waiting_open;
    // One waiter fewer: a request without a login that waited behind this
    // one may now take a free turn.
    if (g_waiting > 0) g_freed.NotifyAll();
    if (!TurnFree(l, open_)) return;
  }
  ++g_running;
  if (open_) ++g_running_open;
  admitted_ = true;
}

ProgramTurn::~ProgramTurn() {
  if (!admitted_) return;
  ks::base::MutexLock g(g_lock);
  --g_running;
  if (open_) --g_running_open;
  g_freed.NotifyAll();
}

ProgramCounts CurrentProgramCounts() {
  ks::base::MutexLock g(g_lock);
  return ProgramCounts{g_running, g_running_open, g_waiting, g_waiting_open};
}

}  // namespace ks::safs
