// The random-number generator: every random byte of the system (session
// keys, SSL random values, salts, key generation, primes) comes from a SHA-1
// based generator with a continuous self test.
//
// One process-wide generator is created on first use, seeded from the clock
// and from the operating system's entropy source; the programs then feed it
// system information with RNG_SystemInfoForRNG. Private contexts are seeded
// from the clock and from the process-wide generator.
//
// Each step ("stir") mixes optional input into a 20-byte internal value and
// makes a new 20-byte output block; a block equal to the previous one fails
// the continuous test and the step returns -1, leaving the context as it was.
#ifndef SECURITY_LIB_HASH_RANDOM_H
#define SECURITY_LIB_HASH_RANDOM_H

#include <cstddef>

#include "platform/runtime/sync.h"
#include "security/lib/hash/digests.h"
#include "security/lib/util/types.h"

inline constexpr unsigned int RNG_BLOCK_SIZE = 20;

struct RNGContext {
  PRLock* lock;          // guards the rest
  SHA1Context* hash;     // used for every step
  unsigned int available;  // unread bytes at the end of `output`
  unsigned char state[RNG_BLOCK_SIZE];   // the internal value
  unsigned char output[RNG_BLOCK_SIZE];  // the last output block
};

// The process-wide generator.
SECStatus RNG_RNGInit();
SECStatus RNG_RandomUpdate(const void* data, size_t bytes);
SECStatus RNG_GenerateGlobalRandomBytes(void* dest, size_t len);
// Mixes fresh clock noise into the process-wide generator.
SECStatus RNG_ResetRandom();

// Private contexts.
RNGContext* RNG_CreateContext();
// Null accepted. The context is cleared; with `freeit` the record is freed.
void RNG_DestroyContext(RNGContext* cx, PRBool freeit);
// Clears the internal value and the output block.
void RNG_Init(RNGContext* cx);
SECStatus RNG_Update(RNGContext* cx, const void* data, size_t bytes);
SECStatus RNG_GenerateRandomBytes(RNGContext* cx, void* dest, size_t len);
// Mixes up to 20 bytes of clock noise into the context.
SECStatus RNG_Reseed(RNGContext* cx);

// Writes low-order bytes of the high-resolution clock and of the time of
// day into buf; returns the count written.
size_t RNG_GetNoise(void* buf, size_t maxbytes);

// Feeds the process-wide generator from the system: machine data, clock
// noise, the network-interface listing, the environment, the host name,
// the operating system's entropy source, the file named by KSRANDFILE and a
// few system files. Anything missing is skipped.
void RNG_SystemInfoForRNG();
// Feeds the process-wide generator from one file (its status, then its
// contents until the process-wide count of file bytes passes 1 MiB).
void RNG_FileForRNG(const char* filename);

#endif  // SECURITY_LIB_HASH_RANDOM_H
