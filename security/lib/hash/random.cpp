// The SHA-1 based random-number generator and the gathering of system
// information for the process-wide instance.
#include "security/lib/hash/random.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "security/lib/hash/internal.h"
#include "security/lib/util/memory.h"

extern char** environ;

namespace {

using ks::sec::hash::SecureZero;

constexpr size_t kBlock = RNG_BLOCK_SIZE;

// Set once by RNG_RNGInit and not replaced afterwards. The release store pairs with the acquire
// loads, so a thread that sees the pointer also sees a fully built context.
std::atomic<RNGContext*> sec_base_rng{nullptr};
// Counts the threads trying to create the global generator; the one that raises it from 0 to 1 may
// do so.
std::atomic<int32_t> creationGuard{0};
// A total for the whole process, not for one file; RNG_FileForRNG compares it with
// kFileBytesLimit.
std::atomic<unsigned long long> fileBytesMixed{0};
std::atomic<int> globalCreations{0};

constexpr unsigned long long kFileBytesLimit = 1048576;
constexpr size_t kPiece = 1024;

// Guards statusCommand, which may be replaced while another thread gathers system information.
std::mutex commandMutex;
std::string statusCommand = "netstat -ni";

// a + b (+ carry) modulo 2^160, big-endian.
void Add160(unsigned char* out, const unsigned char* a, const unsigned char* b, unsigned carry) {
  // Runs from the last byte, the least significant, to the first. 0xff + 0x01 leaves 0x00 and
  // carries 1; a carry out of byte 0 is dropped, which is the reduction modulo 2^160.
  for (int i = static_cast<int>(kBlock) - 1; i >= 0; --i) {
    const unsigned sum = unsigned{a[i]} + b[i] + carry;
    out[i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
}

void Sha1Of(SHA1Context* hash, const unsigned char* data, size_t len, unsigned char* out) {
  SHA1_Begin(hash);
  while (len > 0) {
    // SHA1_Update takes an unsigned int length, so a longer size_t is fed in pieces of at most 1
    // GiB rather than cut short.
    const auto piece = static_cast<unsigned int>(len > 0x40000000 ? 0x40000000 : len);
    SHA1_Update(hash, data, piece);
    data += piece;
    len -= piece;
  }
  unsigned int outLen;
  SHA1_End(hash, out, &outLen, kBlock);
}

// One generator step; the context's lock is held. `input` null means no input.
SECStatus Stir(RNGContext* cx, const unsigned char* input, size_t len) {
  // Stays zero when there is no input, so the step then depends on the state alone.
  unsigned char seed[kBlock] = {};
  unsigned char sum[kBlock];
  unsigned char t[kBlock];
  if (input != nullptr) Sha1Of(cx->hash, input, len, seed);
  // The output block is the hash of state plus seed. The new state is the hash of state plus that
  // output plus 1, so the state itself is never handed out.
  Add160(sum, seed, cx->state, 0);
  Sha1Of(cx->hash, sum, kBlock, t);
  SECStatus rv = SEC_FAILURE;
  // Continuous test: a block equal to the previous one is a failure.
  if (std::memcmp(t, cx->output, kBlock) != 0) {
    std::memcpy(cx->output, t, kBlock);
    Add160(sum, t, cx->state, 1);
    Sha1Of(cx->hash, sum, kBlock, cx->state);
    // The new block replaces the old one whole; bytes of the old block not yet handed out are
    // dropped.
    cx->available = kBlock;
    rv = SEC_SUCCESS;
  }
  SecureZero(seed, sizeof seed);
  SecureZero(sum, sizeof sum);
  SecureZero(t, sizeof t);
  return rv;
}

// Copies what fits of `src` into `dest`; when it does not all fit, the
// low-order bytes of the (host-order) number are taken.
size_t CopyLowBits(unsigned char* dest, size_t room, const void* src, size_t len) {
  // With 4 bytes of room, an 8-byte number gives its low 4 bytes, the part of a clock value that
  // changes fastest.
  if (len <= room) {
    std::memcpy(dest, src, len);
    return len;
  }
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dest, src, room);
  } else {
    std::memcpy(dest, static_cast<const unsigned char*>(src) + len - room, room);
  }
  return room;
}

RNGContext* NewContext(bool withSystemEntropy) {
  auto* cx = static_cast<RNGContext*>(PORT_ZAlloc(sizeof(RNGContext)));
  if (cx == nullptr) return nullptr;
  cx->hash = SHA1_NewContext();
  cx->lock = cx->hash != nullptr ? PR_NewLock() : nullptr;
  // A null lock covers both a failed hash context and a failed lock. RNG_Reseed comes after this
  // test because it takes the lock.
  if (cx->lock == nullptr || RNG_Reseed(cx) != SEC_SUCCESS) {
    RNG_DestroyContext(cx, PR_TRUE);
    return nullptr;
  }
  if (withSystemEntropy) {
    // The clock alone is guessable: the process-wide generator also starts
    // from the operating system's entropy source.
    unsigned char entropy[32];
    const ssize_t got = getrandom(entropy, sizeof entropy, 0);
    // Goes to cx directly: RNG_RandomUpdate would wait for the global generator, which this very
    // call is still creating, and never return.
    if (got > 0) RNG_Update(cx, entropy, static_cast<size_t>(got));
    SecureZero(entropy, sizeof entropy);
  }
  return cx;
}

// Creates the generator on first use, so the global functions need no earlier call to RNG_RNGInit.
RNGContext* GlobalContext() {
  if (RNG_RNGInit() != SEC_SUCCESS) return nullptr;
  return sec_base_rng.load(std::memory_order_acquire);
}

void MixIntoGlobal(const unsigned char* data, size_t len, void*) { RNG_RandomUpdate(data, len); }

void MixMachineData() {
  struct utsname names;
  if (uname(&names) == 0) {
    for (const char* text : {names.machine, names.release}) {
      const size_t len = std::strlen(text);
      if (len > 0) RNG_RandomUpdate(text, len);
    }
  }
  // The machine's identity stands in for a hardware serial number.
  if (FILE* f = std::fopen("/etc/machine-id", "r")) {
    char id[2000];
    const size_t len = std::fread(id, 1, sizeof id, f);
    std::fclose(f);
    if (len > 0) RNG_RandomUpdate(id, len);
  }
}

void MixNoise() {
  unsigned char noise[kPiece];
  const size_t len = RNG_GetNoise(noise, sizeof noise);
  if (len > 0) RNG_RandomUpdate(noise, len);
}

}  // namespace

namespace ks::sec::hash {

std::vector<std::string> RngSystemFiles() {
  std::vector<std::string> files;
  const char* named = std::getenv("KSRANDFILE");
  // The named file goes first, so it is read before the other files use up the shared byte limit.
  if (named != nullptr && *named != '\0') files.emplace_back(named);
  for (const char* f : {"/etc/passwd", "/var/run/utmp", "/tmp", "/var/tmp", "/usr/tmp"}) files.emplace_back(f);
  return files;
}

int RngGlobalCreations() { return globalCreations.load(); }

unsigned long long RngFileBytesMixed() { return fileBytesMixed.load(); }

void RngSetStatusCommand(const char* command) {
  std::lock_guard<std::mutex> hold(commandMutex);
  statusCommand = command;
}

bool RngReadCommandOutput(const char* command, void (*sink)(const unsigned char*, size_t, void*), void* arg) {
  // Everything the child needs is prepared before it starts.
  std::vector<std::string> words;
  // Splits at spaces and tabs, with no quoting, and ignores whatever follows the tenth word.
  for (const char* p = command; *p != '\0' && words.size() < 10;) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    if (p > start) words.emplace_back(start, p);
  }
  if (words.empty()) return false;
  std::vector<char*> argv;
  // argv points into the strings in words, so words must not change from here until the child has
  // been started.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/etc:/usr/etc";
  char shell[] = "SHELL=/bin/sh";
  char ifs[] = "IFS= \t";
  char* envp[] = {path, shell, ifs, nullptr};

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  struct sigaction deflt = {}, saved = {};
  // If the process ignored SIGCHLD, the system would discard the child's status and waitpid could
  // not collect it. The former action is put back on each way out.
  deflt.sa_handler = SIG_DFL;
  sigfillset(&deflt.sa_mask);
  sigaction(SIGCHLD, &deflt, &saved);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams go to the pipe. The order matters: the copies must exist before the last
  // action closes every descriptor from 3 up, which can include the pipe itself.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = 0;
  int spawnError = ENOENT;
  if (words[0].find('/') != std::string::npos) {
    spawnError = posix_spawn(&pid, words[0].c_str(), &actions, nullptr, argv.data(), envp);
  } else {
    for (const char* dir : {"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/etc", "/usr/etc"}) {
      const std::string candidate = std::string(dir) + "/" + words[0];
      spawnError = posix_spawn(&pid, candidate.c_str(), &actions, nullptr, argv.data(), envp);
      // Only "not here" or "not runnable here" moves on to the next directory. Success, which is
      // 0, and other errors end the search.
      if (spawnError != ENOENT && spawnError != EACCES && spawnError != ENOTDIR) break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop would never see end of file.
  close(fds[1]);
  if (spawnError != 0) {
    close(fds[0]);
    sigaction(SIGCHLD, &saved, nullptr);
    return false;
  }

  unsigned char buf[kPiece];
  for (;;) {
    const ssize_t got = read(fds[0], buf, sizeof buf);
    if (got > 0) {
      sink(buf, static_cast<size_t>(got), arg);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);

  // Reap the child; one that is still running is killed and then reaped.
  int status = 0;
  bool reaped = false;
  // The pipe has ended, so the output is already complete and killing a child that lingers loses
  // none of it. The loop repeats only when waitpid was interrupted; an error such as no child left
  // counts as reaped.
  for (int i = 0; i < 1000 && !reaped; ++i) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      reaped = true;
    } else if (r == 0) {
      if (kill(pid, SIGKILL) != 0) break;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
  }
  sigaction(SIGCHLD, &saved, nullptr);
  // True means the command started and its output was read, whatever its exit status and even if
  // it wrote nothing.
  return true;
}

}  // namespace ks::sec::hash

SECStatus RNG_RNGInit() {
  for (;;) {
    if (sec_base_rng.load(std::memory_order_acquire) != nullptr) return SEC_SUCCESS;
    // Losers yield, take back their increment and start again, so they return once the winner has
    // stored the context. If creation failed, a waiting thread makes its own attempt.
    if (creationGuard.fetch_add(1) + 1 == 1) {
      // Another thread may have finished creating it between the check above
      // and winning the guard: look again before creating a second one.
      SECStatus rv = SEC_SUCCESS;
      if (sec_base_rng.load(std::memory_order_acquire) == nullptr) {
        RNGContext* cx = NewContext(true);
        if (cx != nullptr) {
          globalCreations.fetch_add(1);
          sec_base_rng.store(cx, std::memory_order_release);
        } else {
          rv = SEC_FAILURE;
        }
      }
      creationGuard.fetch_sub(1);
      return rv;
    }
    std::this_thread::yield();
    creationGuard.fetch_sub(1);
  }
}

SECStatus RNG_RandomUpdate(const void* data, size_t bytes) {
  RNGContext* cx = GlobalContext();
  if (cx == nullptr) return SEC_FAILURE;
  return RNG_Update(cx, data, bytes);
}

SECStatus RNG_GenerateGlobalRandomBytes(void* dest, size_t len) {
  RNGContext* cx = GlobalContext();
  if (cx == nullptr) return SEC_FAILURE;
  return RNG_GenerateRandomBytes(cx, dest, len);
}

SECStatus RNG_ResetRandom() {
  RNGContext* cx = GlobalContext();
  if (cx == nullptr) return SEC_FAILURE;
  return RNG_Reseed(cx);
}

// A separate generator, owned by the caller: it starts from the clocks and then takes one block
// from the global generator. If that block can't be had, no context is returned.
RNGContext* RNG_CreateContext() {
  if (RNG_RNGInit() != SEC_SUCCESS) return nullptr;
  RNGContext* cx = NewContext(false);
  if (cx == nullptr) return nullptr;
  unsigned char seed[kBlock];
  SECStatus rv = RNG_GenerateGlobalRandomBytes(seed, sizeof seed);
  if (rv == SEC_SUCCESS) rv = RNG_Update(cx, seed, sizeof seed);
  SecureZero(seed, sizeof seed);
  if (rv != SEC_SUCCESS) {
    RNG_DestroyContext(cx, PR_TRUE);
    return nullptr;
  }
  return cx;
}

// The hash context and the lock go even when freeit is false, and the record is wiped, so it can't
// be used again either way. No other thread may still be using it.
void RNG_DestroyContext(RNGContext* cx, PRBool freeit) {
  if (cx == nullptr) return;
  SHA1_DestroyContext(cx->hash, PR_TRUE);
  if (cx->lock != nullptr) PR_DestroyLock(cx->lock);
  SecureZero(cx, sizeof *cx);
  if (freeit) PORT_Free(cx);
}

// Clears the generator but keeps its lock and hash context. Until RNG_Update brings in input, the
// output after this is the same each time.
void RNG_Init(RNGContext* cx) {
  PR_Lock(cx->lock);
  SecureZero(cx->state, sizeof cx->state);
  SecureZero(cx->output, sizeof cx->output);
  cx->available = 0;
  PR_Unlock(cx->lock);
}

// Null data still advances the generator by one step, and bytes is then ignored. The lock also
// protects cx->hash, which Stir uses as its work area.
SECStatus RNG_Update(RNGContext* cx, const void* data, size_t bytes) {
  PR_Lock(cx->lock);
  const SECStatus rv = Stir(cx, static_cast<const unsigned char*>(data), data != nullptr ? bytes : 0);
  PR_Unlock(cx->lock);
  return rv;
}

SECStatus RNG_GenerateRandomBytes(RNGContext* cx, void* dest, size_t len) {
  auto* out = static_cast<unsigned char*>(dest);
  PR_Lock(cx->lock);
  // available counts the unused bytes at the end of output. With 20 left, a request for 50 takes
  // 20, steps, takes 20, steps, and takes 10, leaving 10 for the next call.
  while (len > cx->available) {
    const size_t n = cx->available;
    std::memcpy(out, cx->output + kBlock - n, n);
    out += n;
    len -= n;
    cx->available = 0;
    if (Stir(cx, nullptr, 0) != SEC_SUCCESS) {
      PR_Unlock(cx->lock);
      // dest may already be partly filled here; available is 0, so the bytes handed out are not
      // given out again.
      return SEC_FAILURE;
    }
  }
  std::memcpy(out, cx->output + kBlock - cx->available, len);
  cx->available -= static_cast<unsigned int>(len);
  PR_Unlock(cx->lock);
  return SEC_SUCCESS;
}

// Adds clock noise to the present state rather than replacing it, so what was mixed in earlier
// still counts.
SECStatus RNG_Reseed(RNGContext* cx) {
  unsigned char noise[kBlock];
  const size_t len = RNG_GetNoise(noise, sizeof noise);
  if (len == 0) return SEC_FAILURE;
  const SECStatus rv = RNG_Update(cx, noise, len);
  SecureZero(noise, sizeof noise);
  return rv;
}

// Returns the number of bytes written, at most maxbytes. With 8-byte time fields and room for 20,
// the two fast-changing values go in whole and the seconds give their low 4 bytes.
size_t RNG_GetNoise(void* buf, size_t maxbytes) {
  auto* out = static_cast<unsigned char*>(buf);
  size_t n = 0;
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
    const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    if (ns != 0) n += CopyLowBits(out + n, maxbytes - n, &ns, sizeof ns);
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  if (n < maxbytes) n += CopyLowBits(out + n, maxbytes - n, &tv.tv_usec, sizeof tv.tv_usec);
  if (n < maxbytes) n += CopyLowBits(out + n, maxbytes - n, &tv.tv_sec, sizeof tv.tv_sec);
  return n;
}

void RNG_SystemInfoForRNG() {
  MixMachineData();
  MixNoise();

  std::string command;
  {
    // The command is copied so that the lock isn't held while the child runs, which can take a
    // while.
    std::lock_guard<std::mutex> hold(commandMutex);
    command = statusCommand;
  }
  ks::sec::hash::RngReadCommandOutput(command.c_str(), MixIntoGlobal, nullptr);

  size_t count = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e, ++count) RNG_RandomUpdate(*e, std::strlen(*e));
  // The pointer values are mixed in as well as the strings, since their addresses can differ
  // between runs.
  if (environ != nullptr) RNG_RandomUpdate(environ, count * sizeof(char*));

  char host[1025];
  if (gethostname(host, sizeof host - 1) == 0) {
    // A name cut short by gethostname may lack its terminator, and strlen below needs one.
    host[sizeof host - 1] = '\0';
    RNG_RandomUpdate(host, std::strlen(host));
  }

  MixMachineData();

  // The system's entropy source, so that the generator does not rest on
  // guessable system data alone.
  unsigned char entropy[32];
  const ssize_t got = getrandom(entropy, sizeof entropy, 0);
  if (got > 0) RNG_RandomUpdate(entropy, static_cast<size_t>(got));
  SecureZero(entropy, sizeof entropy);

  for (const std::string& file : ks::sec::hash::RngSystemFiles()) RNG_FileForRNG(file.c_str());
}

void RNG_FileForRNG(const char* filename) {
  struct stat st;
  // The whole record is mixed in, so it is cleared first to give any bytes stat leaves alone a
  // defined value.
  std::memset(&st, 0, sizeof st);
  if (stat(filename, &st) != 0) return;
  RNG_RandomUpdate(&st, sizeof st);
  if (FILE* f = std::fopen(filename, "r")) {
    unsigned char buf[kPiece];
    for (;;) {
      // A directory such as /tmp yields no bytes here, so it contributes just its stat record.
      const size_t got = std::fread(buf, 1, sizeof buf, f);
      if (got == 0) break;
      RNG_RandomUpdate(buf, got);
      // Checked after mixing, so once the total has passed the limit a later file still
      // contributes its first piece, up to 1024 bytes.
      if (fileBytesMixed.fetch_add(got) + got > kFileBytesLimit) break;
    }
    std::fclose(f);
    SecureZero(buf, sizeof buf);
  }
  // The clocks are read after the file, so the time the reading took also has an effect. A file
  // that stat can't find skips this.
  MixNoise();
}
