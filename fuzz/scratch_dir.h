// The private directory a fuzz target keeps its files in (databases, logs,
// a server root), made once per process under $TMPDIR (else /tmp) and
// removed with everything in it when the process exits: libFuzzer ends a
// run of -runs or -max_total_time with exit(), so a finished run leaves
// nothing behind. A crash or a time-out ends the process without exit
// handlers and leaves the directory for inspection.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace ks::fuzz {

// The directory's path: made at the first call, named after `prefix`
// (later calls return the same directory whatever they pass). Aborts when
// it cannot be made: a target without its files would test nothing.
inline const char* ScratchDir(const char* prefix) {
  // A plain array, not a std::string: the exit handler registered below
  // runs after the destructors of statics made later, and this one must
  // still be readable then.
  static char path[512] = {};
  if (path[0] == '\0') {
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0') base = "/tmp";
    const int n = std::snprintf(path, sizeof path, "%s/%s-XXXXXX", base, prefix);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path || ::mkdtemp(path) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    });
  }
  return path;
}

}  // namespace ks::fuzz
