// Probable primes: the sieve of the candidate window and the tests.
#include "security/lib/crypto/prime.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "security/lib/crypto/internal.h"
#include "security/lib/hash/random.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

using ks::crypto::ScopedCMPInt;

namespace {

// The 53 odd primes from 3 to 251.
constexpr std::array<unsigned char, 53> listOfPrimes = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,
    71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157,
    163, 167, 173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251};

// An even size keeps the start of each segment odd, like the first one, 3.
constexpr unsigned int kSegment = 512;
constexpr int kSegments = 126;  // 3 .. 3 + 512 * 126 - 1 = 64514

// Every odd prime below 64515, sifted segment by segment from the small
// primes once per process.
const std::vector<unsigned int>& SievingPrimes() {
  static const std::vector<unsigned int> primes = [] {
    std::vector<unsigned int> out;
    std::array<unsigned int, listOfPrimes.size()> offsets{};
    std::array<unsigned char, kSegment> flags{};
    for (int s = 0; s < kSegments; ++s) {
      unsigned int start = 3 + kSegment * static_cast<unsigned int>(s);
      // The calls must run in ascending order without gaps: the first, at 3, fills offsets and
      // each later one resumes from what the previous one left. The 53 primes are enough for the
      // whole range because the next prime, 257, has the square 66049, beyond 64514.
      GeneratePrimeArray(static_cast<int>(listOfPrimes.size()), start, start + kSegment, offsets.data(),
                         flags.data());
      for (unsigned int i = 0; i < kSegment; ++i) {
        if (!flags[i]) out.push_back(start + i);
      }
    }
    return out;
  }();
  return primes;
}

// The number of Miller-Rabin rounds for a number of the given bit length.
int RabinRounds(int bits) {
  // A random composite is less likely to pass a round the larger it is, so longer numbers need
  // fewer rounds: 512 bits get 7, anything below 256 bits gets 50.
  if (bits >= 1024) return 5;
  if (bits >= 512) return 7;
  if (bits >= 384) return 9;
  if (bits >= 256) return 13;
  return 50;
}

bool IsWord(const CMPInt* a, CMPWord w) { return a->length == 1 && a->value[0] == w; }

}  // namespace

void GeneratePrimeArray(int count, unsigned int start, unsigned int end, unsigned int* offsets,
                        unsigned char* flags) {
  const unsigned int size = end - start;
  for (unsigned int i = 0; i < size; ++i) flags[i] = ((start + i) % 2 == 0) ? 1 : 0;
  for (int j = 0; j < count; ++j) {
    const unsigned int p = listOfPrimes[static_cast<size_t>(j)];
    // Starting at the odd square and stepping by 2p keeps m odd and leaves p itself unflagged. For
    // p = 3 the first segment, 3 to 514, strikes 9, 15 and so on to 513 and leaves 519 in offsets,
    // which is index 4 of the segment starting at 515.
    if (start == 3) offsets[j] = p * p;  // smaller multiples have a smaller factor
    unsigned int m = offsets[j];
    while (m < end) {
      if (m >= start) flags[m - start] = 1;
      m += 2 * p;  // odd multiples only
    }
    offsets[j] = m;
  }
}

// For s = 3 and p = 7 the remainders run 7, 3, 1, 0 and t0 ends at -2, which the last step lifts
// to 5; 3 * 5 = 15 = 1 (mod 7).
int ComputeInverse(int s, int p, int* inv) {
  // Extended Euclid on signed values: t * s = r (mod p).
  int r0 = p, r1 = ((s % p) + p) % p, t0 = 0, t1 = 1;
  if (r1 == 0) return CMP_NO_INVERSE;
  while (r1 != 0) {
    int q = r0 / r1;
    int r = r0 - q * r1;
    r0 = r1;
    r1 = r;
    int t = t0 - q * t1;
    t0 = t1;
    t1 = t;
  }
  if (r0 != 1) return CMP_NO_INVERSE;
  *inv = ((t0 % p) + p) % p;
  return CMP_SUCCESS;
}

int ByteVectorToCMPInt(const unsigned char* bytes, int bits, CMPInt* out) {
  if (bits < 2) return CMP_INVALID_VALUE;
  const int units = (bits + 15) / 16;
  ScopedCMPInt v;
  int st = CMP_reallocNoCopy(units / 2 + 2, v);
  if (st != CMP_SUCCESS) return st;
  std::memset(v.get()->value, 0, static_cast<size_t>(v.get()->space) * sizeof(CMPWord));
  for (int i = 0; i < units; ++i) {
    // Two units share a word: the bytes 12 34 56 78 (hex) give 56781234. With bits = 20 the
    // clearing below leaves 81234, and setting bits 19, 18 and 0 makes it c1235.
    CMPWord unit = static_cast<CMPWord>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
    v.get()->value[i / 2] |= unit << (16 * (i % 2));
  }
  v.get()->length = units / 2 + 1;
  CMP_RecomputeLength(v.get()->length - 1, v);
  for (int b = CMP_BitLengthOfCMPInt(v) - 1; b >= bits; --b) {
    st = CMP_ClearBit(b, v);
    if (st != CMP_SUCCESS) return st;
  }
  // With the top two bits set the number is at least 3/4 of 2^bits, so the product of two such
  // numbers has the full 2 * bits bits (9/16 is above 1/2). For bits = 2 the result is 3.
  st = CMP_SetBit(bits - 1, v);
  if (st == CMP_SUCCESS) st = CMP_SetBit(bits - 2, v);
  if (st == CMP_SUCCESS) st = CMP_SetBit(0, v);
  if (st == CMP_SUCCESS) st = CMP_Move(v, out);
  return st;
}

SECStatus prm_PseudoPrime(const CMPInt* n, int* verdict) {
  *verdict = -1;
  ScopedCMPInt base, result;
  for (size_t i = 0; i < 4; ++i) {
    CMPWord b = listOfPrimes[i];
    // b mod n, so that numbers below 12 are tested too.
    if (CMP_CMPWordToCMPInt(b, base) != CMP_SUCCESS || CMP_ModularReduce(base, n, base) != CMP_SUCCESS ||
        CMP_ModExp(base, n, n, result) != CMP_SUCCESS)
      return SEC_FAILURE;
    // A mismatch proves n composite, and the verdict is still -1 from the start. Agreement is no
    // proof of a prime, so prm_PrimeFind goes on to Miller-Rabin.
    if (CMP_Compare(base, result) != 0) return SEC_SUCCESS;
  }
  *verdict = 0;
  return SEC_SUCCESS;
}

SECStatus prm_RabinTest(const CMPInt* n, int* verdict) {
  *verdict = -1;
  if (n == nullptr || n->value == nullptr || n->length < 1) return SEC_FAILURE;
  if (n->length == 1 && n->value[0] < 4) {
    *verdict = (n->value[0] == 2 || n->value[0] == 3) ? 0 : -1;
    return SEC_SUCCESS;
  }
  if ((n->value[0] & 1) == 0) return SEC_SUCCESS;
  ScopedCMPInt nm1, d, a, y, two;
  if (CMP_Move(n, nm1) != CMP_SUCCESS || CMP_SubtractCMPWord(1, nm1) != CMP_SUCCESS ||
      CMP_Move(nm1, d) != CMP_SUCCESS || CMP_CMPWordToCMPInt(2, two) != CMP_SUCCESS)
    return SEC_FAILURE;
  int s = 0;
  // Splits n - 1 into 2^s * d with d odd; the loop ends because n - 1 is at least 4 here. For n =
  // 13 this gives s = 2 and d = 3.
  while ((d.get()->value[0] & 1) == 0) {
    CMP_ShiftRightByBits(1, d);
    ++s;
  }
  const int bits = CMP_BitLengthOfCMPInt(n);
  const int bytes = (bits + 7) / 8;
  const unsigned char topMask = static_cast<unsigned char>(bits % 8 == 0 ? 0xff : (1u << (bits % 8)) - 1);
  ks::crypto::SecureBytes buf(static_cast<size_t>(bytes));
  for (int round = RabinRounds(bits); round > 0; --round) {
    // A witness in [2, n - 1].
    for (;;) {
      if (RNG_GenerateGlobalRandomBytes(buf.data(), buf.size()) != SEC_SUCCESS) return SEC_FAILURE;
      buf[0] &= topMask;
      if (CMP_OctetStringToCMPInt(buf.data(), static_cast<unsigned>(buf.size()), a) != CMP_SUCCESS)
        return SEC_FAILURE;
      // Draws out of range are thrown away rather than reduced, which keeps the witnesses uniform;
      // 0 and 1 would say nothing about n.
      if (CMP_Compare(a, n) < 0 && CMP_Compare(a, two) >= 0) break;
    }
    if (CMP_ModExp(a, d, n, y) != CMP_SUCCESS) return SEC_FAILURE;
    if (IsWord(y, 1) || CMP_Compare(y, nm1) == 0) continue;
    bool pass = false;
    // At most s - 1 squarings can still reach n - 1. For n = 13 and a = 2, y starts at 8 and the
    // single squaring gives 64 = 12 (mod 13), a pass.
    for (int i = 1; i < s; ++i) {
      if (CMP_ModMultiply(y, y, n, y) != CMP_SUCCESS) return SEC_FAILURE;
      // Reaching 1 without meeting n - 1 exposes a square root of 1 other than 1 and -1, which no
      // prime modulus has.
      if (IsWord(y, 1)) break;
      if (CMP_Compare(y, nm1) == 0) {
        pass = true;
        break;
      }
    }
    if (!pass) return SEC_SUCCESS;  // composite
  }
  *verdict = 0;
  return SEC_SUCCESS;
}

namespace {

// Strikes the candidates start + 2k (k < PRM_WINDOW) with a sieving prime as
// a factor; a candidate equal to the prime itself stays.
SECStatus SieveWindow(const CMPInt* start, unsigned char* flags) {
  std::memset(flags, 0, PRM_WINDOW);
  const bool small = CMP_BitLengthOfCMPInt(start) <= 16;
  const unsigned int startValue = small ? start->value[0] : 0;
  for (unsigned int p : SievingPrimes()) {
    CMPWord r = 0;
    if (CMP_CMPWordModularReduce(start, p, &r) != CMP_SUCCESS) return SEC_FAILURE;
    // The smallest k that makes start + 2k a multiple of p. With p = 7, r = 3 gives k = 2 (3 + 4 =
    // 7) and r = 4 gives k = 5 (4 + 10 = 14).
    unsigned int k = r == 0 ? 0 : (r % 2 == 1 ? (p - r) / 2 : p - r / 2);
    for (; k < static_cast<unsigned int>(PRM_WINDOW); k += p) {
      if (small && startValue + 2 * k == p) continue;
      flags[k] = 1;
    }
  }
  return SEC_SUCCESS;
}

}  // namespace

SECStatus prm_PrimeFind(const unsigned char* randomBytes, int bits, const CMPInt* publicExponent, CMPInt* out) {
  ScopedCMPInt candidate, nm1, g;
  if (ByteVectorToCMPInt(randomBytes, bits, candidate) != CMP_SUCCESS) return SEC_FAILURE;
  std::array<unsigned char, PRM_WINDOW> flags{};
  if (SieveWindow(candidate, flags.data()) != SEC_SUCCESS) return SEC_FAILURE;
  int k = 0;
  for (;;) {
    // k and candidate move together, so candidate is the starting number plus 2k at each test.
    while (k < PRM_WINDOW && flags[static_cast<size_t>(k)]) {
      ++k;
      if (CMP_AddCMPWord(2, candidate) != CMP_SUCCESS) return SEC_FAILURE;
    }
    if (k >= PRM_WINDOW) break;
    bool pass = true;
    if (publicExponent != nullptr) {
      // An RSA exponent needs an inverse modulo the prime less one. This check comes first because
      // a gcd costs less than the modular exponentiations that follow.
      if (CMP_Move(candidate, nm1) != CMP_SUCCESS || CMP_SubtractCMPWord(1, nm1) != CMP_SUCCESS ||
          CMP_ComputeGCD(publicExponent, nm1, g) != CMP_SUCCESS)
        return SEC_FAILURE;
      pass = IsWord(g, 1);
    }
    int verdict = -1;
    if (pass) {
      if (prm_PseudoPrime(candidate, &verdict) != SEC_SUCCESS) return SEC_FAILURE;
      pass = verdict == 0;
    }
    if (pass) {
      if (prm_RabinTest(candidate, &verdict) != SEC_SUCCESS) return SEC_FAILURE;
      if (verdict == 0) {
        return CMP_Move(candidate, out) == CMP_SUCCESS ? SEC_SUCCESS : SEC_FAILURE;
      }
    }
    ++k;
    if (CMP_AddCMPWord(2, candidate) != CMP_SUCCESS) return SEC_FAILURE;
  }
  PORT_SetError(SECERR_NEED_RANDOM);
  return SEC_FAILURE;
}

SECStatus prm_GeneratePrimeRoster(const CMPInt* a, const CMPInt* b, int size, unsigned char* roster) {
  if (size < 0) return SEC_FAILURE;
  std::memset(roster, 0, static_cast<size_t>(size));
  for (unsigned int p : SievingPrimes()) {
    CMPWord r = 0, s = 0;
    if (CMP_CMPWordModularReduce(a, p, &r) != CMP_SUCCESS || CMP_CMPWordModularReduce(b, p, &s) != CMP_SUCCESS)
      return SEC_FAILURE;
    unsigned int k = 0;
    if (r == 0) {
      if (s == 0) {  // p divides a and b: every a + kb is a multiple
        std::memset(roster, 1, static_cast<size_t>(size));
        return SEC_SUCCESS;
      }
      k = 0;
    } else {
      if (s == 0) continue;  // p divides b but not a: no a + kb is a multiple
      int inv = 0;
      if (ComputeInverse(static_cast<int>(s), static_cast<int>(p), &inv) != CMP_SUCCESS) return SEC_FAILURE;
      // Solves r + k * s = 0 (mod p). With p = 7, a = 10 and b = 4, r is 3, s is 4 and inv is 2,
      // so k = 2 * 4 % 7 = 1, and a + b = 14.
      k = static_cast<unsigned int>((static_cast<uint64_t>(inv) * (p - r)) % p);
    }
    // Unlike in SieveWindow, a term equal to p itself is struck as well.
    for (; k < static_cast<unsigned int>(size); k += p) roster[k] = 1;
  }
  return SEC_SUCCESS;
}
