// Error-log lines of a kind that can come in floods (refused or failed
// logins): the log hears of the first at once; those that follow within the
// interval are counted instead of written, and their number goes with the
// next line written. A flood of bad logins thus adds a few lines, not one
// per login.
#ifndef LIB_SAFS_THROTTLED_LINE_H
#define LIB_SAFS_THROTTLED_LINE_H

#include <ctime>

#include "platform/base/thread_annotations.h"

namespace ks::safs {

class ThrottledLine {
 public:
  explicit ThrottledLine(int seconds) : seconds_(seconds) {}
  ThrottledLine(const ThrottledLine&) = delete;
  ThrottledLine& operator=(const ThrottledLine&) = delete;

  // Whether a line is to be written now (at `now`). When it is, *held_back
  // gets the number of lines counted since the last one written (0 for
  // none); when it is not, this one is counted.
  bool Take(long* held_back, time_t now = ::time(nullptr)) EXCLUDES(lock_);
  // Forgets the counts and the last line (tests).
  void Reset() EXCLUDES(lock_);

 private:
  const int seconds_;
  ks::base::Mutex lock_;
  time_t next_line_ GUARDED_BY(lock_) = 0;  // no line before this time
  long held_back_ GUARDED_BY(lock_) = 0;    // counted since the last line
};

}  // namespace ks::safs

#endif  // LIB_SAFS_THROTTLED_LINE_H
