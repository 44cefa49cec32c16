/*
 * Counts the lines refused within the interval and hands their number to the next one allowed, all
 * under one lock.
 */
#include "lib/safs/throttled_line.h"

namespace ks::safs {

bool ThrottledLine::Take(long* held_back, time_t now) {
  ks::base::MutexLock g(lock_);
  if (now < next_line_) {
    ++held_back_;
    return false;
  }
  *held_back = held_back_;
  held_back_ = 0;
  next_line_ = now + seconds_;
  return true;
}

void ThrottledLine::Reset() {
  ks::base::MutexLock g(lock_);
  next_line_ = 0;
  held_back_ = 0;
}

}  // namespace ks::safs
