// What the digests, HMAC and the random generator share inside this
// directory: byte-order helpers, secure clearing and the SHA-1 block
// functions (portable and processor-accelerated).
#ifndef SECURITY_LIB_HASH_INTERNAL_H
#define SECURITY_LIB_HASH_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ks::sec::hash {

// Clears memory in a way the compiler may not drop as a dead store.
inline void SecureZero(void* p, size_t n) {
  if (n != 0) explicit_bzero(p, n);
}

inline uint32_t LoadBE32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void StoreBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline uint32_t LoadLE32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void StoreLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Runs the SHA-1 compression function over `blocks` consecutive 64-byte
// blocks of `data`, updating the five chaining words in `h`.
using Sha1BlocksFn = void (*)(uint32_t h[5], const unsigned char* data, size_t blocks);

void Sha1BlocksPortable(uint32_t h[5], const unsigned char* data, size_t blocks);
#if defined(__x86_64__) || defined(__i386__)
// Uses the processor's SHA extensions; call only when ShaExtensionsPresent().
void Sha1BlocksShaExt(uint32_t h[5], const unsigned char* data, size_t blocks);
#endif
bool ShaExtensionsPresent();

// The block function chosen once for this processor.
Sha1BlocksFn Sha1Blocks();

}  // namespace ks::sec::hash

#endif  // SECURITY_LIB_HASH_INTERNAL_H

namespace ks::sec::hash {

// The files RNG_SystemInfoForRNG reads, in order: the one named by
// KSRANDFILE (when set and not empty), then the fixed system files.
std::vector<std::string> RngSystemFiles();

// How many times the process-wide generator has been created (1 once it
// exists).
int RngGlobalCreations();

// Bytes of file contents mixed into the process-wide generator so far.
unsigned long long RngFileBytesMixed();

// The command whose output RNG_SystemInfoForRNG mixes in ("netstat -ni");
// tests replace it to run where the command is missing.
void RngSetStatusCommand(const char* command);

// Runs `command` (split at blanks and tabs, found through a fixed system
// path, no shell) and passes its output in 1024-byte pieces to `sink`.
// Returns false when it could not be started.
bool RngReadCommandOutput(const char* command, void (*sink)(const unsigned char* data, size_t len, void* arg),
                          void* arg);

}  // namespace ks::sec::hash
