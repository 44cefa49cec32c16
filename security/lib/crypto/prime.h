// Probable primes for RSA key generation: a starting number of exactly the
// requested size from random bytes, a sieve over a window of 1000 odd
// candidates, then a coprimality condition with the public exponent, a
// Fermat test to four bases and Miller-Rabin.
#ifndef SECURITY_LIB_CRYPTO_PRIME_H
#define SECURITY_LIB_CRYPTO_PRIME_H

#include "security/lib/crypto/cmpint.h"
#include "security/lib/util/types.h"

// Candidates searched from one starting number.
inline constexpr int PRM_WINDOW = 1000;

// out = a probable prime of exactly `bits` bits (bits >= 2) from
// 2 * ceil(bits / 16) random bytes; with a public exponent e, also
// gcd(e, out - 1) = 1. -1 with SECERR_NEED_RANDOM when the window holds no
// prime; -1 without an error code on an arithmetic failure.
SECStatus prm_PrimeFind(const unsigned char* randomBytes, int bits, const CMPInt* publicExponent, CMPInt* out);
// verdict 0 when b^n = b (mod n) for b = 3, 5, 7, 11, else -1; returns 0, or
// -1 on an arithmetic failure.
SECStatus prm_PseudoPrime(const CMPInt* n, int* verdict);
// Miller-Rabin with witnesses from the global generator; verdict 0 probable
// prime, -1 composite.
SECStatus prm_RabinTest(const CMPInt* n, int* verdict);
// The starting number: the bytes read as 16-bit big-endian units, least
// significant unit first; bits bits-1, bits-2 and 0 set, all above cleared.
int ByteVectorToCMPInt(const unsigned char* bytes, int bits, CMPInt* out);
// Sifts [start, start + 512) by the first `count` small odd primes:
// flags[i] = 1 when start + i is even or a multiple of one of them (the
// primes themselves excepted). offsets carry each prime's next multiple to
// the next segment and are set up when start is 3.
void GeneratePrimeArray(int count, unsigned int start, unsigned int end, unsigned int* offsets,
                        unsigned char* flags);
// roster[k] = 1 for every k < size for which a + k b has a factor among the
// sieving primes (the odd primes below 64515); 0 or -1.
SECStatus prm_GeneratePrimeRoster(const CMPInt* a, const CMPInt* b, int size, unsigned char* roster);
// s^-1 mod the small prime p, in [1, p).
int ComputeInverse(int s, int p, int* inv);

#endif  // SECURITY_LIB_CRYPTO_PRIME_H
