// Fuzz targets that each break one bound of the fuzz runner
// (fuzz/run_target.sh) on every run, built with the fuzz build's own flags;
// the checks fuzz_runner_KIND (fuzz/probes/CMakeLists.txt) want the runner
// to fail them. KS_PROBE_KIND picks what the probe does:
//
//   clean         nothing: the run passes (the runner fails no good target)
//   ub            signed integer overflow, every input
//   ub_recover    the same, built with checks that do not halt by themselves
//   asan          a read past a heap block, every input
//   leak          a block lost, every input
//   long_line     one 64 MiB line at start-up
//   blank_lines   200,000 empty lines at start-up
//   info_lines    200,000 lines that begin "INFO: " at start-up
//   setsid_child  a child in a session of its own that would live on; it
//                 holds a lock on $KS_PROBE_DIR/lock (its pid written in it)
//                 for as long as it runs
//   shm_file      an entry left in /dev/shm (ks-fuzz-probe-$KS_PROBE_TAG)
//   cwd_file      a file left in the working directory
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kKind = KS_PROBE_KIND;

volatile int gSink;

void Lines(const char* line, int count) {
  for (int i = 0; i < count; ++i) std::fputs(line, stderr);
  std::fflush(stderr);
}

// Starts a child that leaves the target's session and holds the lock until
// it is killed; returns once it holds it.
void StartLingeringChild() {
  const char* dir = std::getenv("KS_PROBE_DIR");
  if (dir == nullptr) std::abort();
  const std::string lock = std::string(dir) + "/lock";
  int ready[2];
  if (::pipe(ready) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(ready[0]);
    ::setsid();
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    const std::string me = std::to_string(::getpid()) + "\n";
    if (::write(fd, me.data(), me.size()) < 0) ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  if (::read(ready[0], &c, 1) != 1) std::abort();
  ::close(ready[0]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (kKind == "long_line") {
    std::string line(64 << 20, 'x');
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  } else if (kKind == "blank_lines") {
    Lines("\n", 200000);
  } else if (kKind == "info_lines") {
    Lines("INFO: a line of the target's own\n", 200000);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = false;
  const bool first = !once;
  once = true;
  if (kKind == "ub" || kKind == "ub_recover") {
    volatile int big = INT_MAX;
    gSink = big + static_cast<int>(size % 2) + 1;
  } else if (kKind == "asan") {
    char* block = static_cast<char*>(std::malloc(size + 1));
    std::memcpy(block, data, size);
    gSink = block[size + 1];
    std::free(block);
  } else if (kKind == "leak") {
    char* block = static_cast<char*>(std::malloc(size + 1));
    std::memcpy(block, data, size);
    gSink = block[0];
  } else if (kKind == "setsid_child" && first) {
    StartLingeringChild();
  } else if (kKind == "shm_file" && first) {
    const char* tag = std::getenv("KS_PROBE_TAG");
    const std::string name = std::string("/ks-fuzz-probe-") + (tag ? tag : "untagged");
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) std::abort();
    ::close(fd);
  } else if (kKind == "cwd_file" && first) {
    std::FILE* f = std::fopen("ks-fuzz-probe-left", "w");
    if (f == nullptr) std::abort();
    std::fclose(f);
  }
  return 0;
}
