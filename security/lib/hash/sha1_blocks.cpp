// The SHA-1 compression function: a portable version and one that uses the
// processor's SHA extensions, chosen once at run time.
#include <cstring>
#include <utility>

#include "security/lib/hash/internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace ks::sec::hash {

namespace {

// n must be 1 to 31; 0 would shift by 32, which is undefined.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// The chaining value stays in locals from block to block and reaches h only at the end; zero
// blocks leave h as it was.
void Sha1BlocksPortable(uint32_t h[5], const unsigned char* data, size_t blocks) {
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  uint32_t w[16];
  for (; blocks != 0; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) w[i] = LoadBE32(data + 4 * i);
    const uint32_t sa = a, sb = b, sc = c, sd = d, se = e;
    // One round; the schedule is kept as a rolling window of 16 words.
#define KS_SHA1_W(t) \
  (w[(t) & 15] = Rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
// From round 16 on, the schedule word replaces the one 16 rounds back, which is no longer needed:
// round 16 combines w[13], w[8], w[2] and w[0] and stores into w[0]. Rounds must therefore run in
// order, each evaluating its word once.
#define KS_SHA1_R(t, f, k, a, b, c, d, e)                                  \
  e += Rotl(a, 5) + (f) + (k) + ((t) < 16 ? w[(t) & 15] : KS_SHA1_W(t)); \
  b = Rotl(b, 30)
// Picks c where a bit of b is set and d where it is clear, without needing a NOT.
#define KS_SHA1_F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define KS_SHA1_F1(b, c, d) ((b) ^ (c) ^ (d))
#define KS_SHA1_F2(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// Instead of moving five variables after each round, their roles shift by one place; after five
// rounds they are back where they began. Sixteen uses give the 80 rounds.
#define KS_SHA1_5(t, F, k)                            \
  KS_SHA1_R(t + 0, F(b, c, d), k, a, b, c, d, e);     \
  KS_SHA1_R(t + 1, F(a, b, c), k, e, a, b, c, d);     \
  KS_SHA1_R(t + 2, F(e, a, b), k, d, e, a, b, c);     \
  KS_SHA1_R(t + 3, F(d, e, a), k, c, d, e, a, b);     \
  KS_SHA1_R(t + 4, F(c, d, e), k, b, c, d, e, a)

    KS_SHA1_5(0, KS_SHA1_F0, 0x5a827999u);
    KS_SHA1_5(5, KS_SHA1_F0, 0x5a827999u);
    KS_SHA1_5(10, KS_SHA1_F0, 0x5a827999u);
    KS_SHA1_5(15, KS_SHA1_F0, 0x5a827999u);
    KS_SHA1_5(20, KS_SHA1_F1, 0x6ed9eba1u);
    KS_SHA1_5(25, KS_SHA1_F1, 0x6ed9eba1u);
    KS_SHA1_5(30, KS_SHA1_F1, 0x6ed9eba1u);
    KS_SHA1_5(35, KS_SHA1_F1, 0x6ed9eba1u);
    KS_SHA1_5(40, KS_SHA1_F2, 0x8f1bbcdcu);
    KS_SHA1_5(45, KS_SHA1_F2, 0x8f1bbcdcu);
    KS_SHA1_5(50, KS_SHA1_F2, 0x8f1bbcdcu);
    KS_SHA1_5(55, KS_SHA1_F2, 0x8f1bbcdcu);
    KS_SHA1_5(60, KS_SHA1_F1, 0xca62c1d6u);
    KS_SHA1_5(65, KS_SHA1_F1, 0xca62c1d6u);
    KS_SHA1_5(70, KS_SHA1_F1, 0xca62c1d6u);
    KS_SHA1_5(75, KS_SHA1_F1, 0xca62c1d6u);
#undef KS_SHA1_5
#undef KS_SHA1_F2
#undef KS_SHA1_F1
#undef KS_SHA1_F0
#undef KS_SHA1_R
#undef KS_SHA1_W

    a += sa;
    b += sb;
    c += sc;
    d += sd;
    e += se;
  }
  h[0] = a;
  h[1] = b;
  h[2] = c;
  h[3] = d;
  h[4] = e;
  // The window holds message words, which may be key material, so it does not stay on the stack.
  SecureZero(w, sizeof w);
}

#if defined(__x86_64__) || defined(__i386__)

// Lets just these functions use the extensions while the rest is built for the base processor;
// they may run only after ShaExtensionsPresent has returned true.
#define KS_SHAEXT __attribute__((target("sha,sse4.1,ssse3")))

namespace {

// One group of four rounds (group g covers rounds 4g..4g+3) together with
// the part of the message schedule that the group makes possible. Slot i % 4
// of `m` holds message group i, or the partial sum that becomes it.
template <int g>
KS_SHAEXT __attribute__((always_inline)) inline void Group(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i m[4]) {
  // Five groups make the 20 rounds that share a function and constant: groups 0 to 4 give 0,
  // groups 15 to 19 give 3.
  constexpr int f = g / 5;
  if constexpr (g == 0) {
    // Only here is E at hand as a plain value to add. Later groups derive it from the abcd saved
    // before the previous group, with e0 and e1 taking turns as that saved copy.
    e0 = _mm_add_epi32(e0, m[0]);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, f);
  } else if constexpr (g % 2 == 1) {
    e1 = _mm_sha1nexte_epu32(e1, m[g % 4]);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, f);
  } else {
    e0 = _mm_sha1nexte_epu32(e0, m[g % 4]);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, f);
  }
  // Group g + 1 is finished, g + 2 receives its middle term and g + 3 is
  // started, where those groups are computed from earlier ones (4 and up).
  if constexpr (g + 1 >= 4 && g + 1 < 20) m[(g + 1) % 4] = _mm_sha1msg2_epu32(m[(g + 1) % 4], m[g % 4]);
  // At g = 4, slot 1 becomes group 5, slot 2 takes its middle term for group 6 and slot 3 starts
  // group 7. The upper bounds stop the schedule at group 19.
  if constexpr (g + 2 >= 4 && g + 2 < 20) m[(g + 2) % 4] = _mm_xor_si128(m[(g + 2) % 4], m[g % 4]);
  if constexpr (g >= 1 && g + 3 < 20) m[(g + 3) % 4] = _mm_sha1msg1_epu32(m[(g + 3) % 4], m[g % 4]);
}

template <int... g>
KS_SHAEXT __attribute__((always_inline)) inline void AllGroups(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i m[4],
                                                              std::integer_sequence<int, g...>) {
  (Group<g>(abcd, e0, e1, m), ...);
}

}  // namespace

KS_SHAEXT void Sha1BlocksShaExt(uint32_t h[5], const unsigned char* data, size_t blocks) {
  // Reverses all 16 bytes, which turns big-endian words into native ones and puts the first word
  // in the top lane, where the SHA instructions expect it.
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // 0x1b reverses the four words so that h[0] lands in the top lane; the same shuffle undoes this
  // on the way out.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1b);
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abcdSaved = abcd;
    const __m128i eSaved = e0;
    __m128i e1;
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
    AllGroups(abcd, e0, e1, m, std::make_integer_sequence<int, 20>{});
    // Group 19 left in e0 the abcd from before the last four rounds; this rotates its A into the
    // final E and adds the saved E in one step.
    e0 = _mm_sha1nexte_epu32(e0, eSaved);
    abcd = _mm_add_epi32(abcd, abcdSaved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1b));
  h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef KS_SHAEXT

// All three features named in the target attribute must be present; a processor without the
// queried cpuid leaf counts as lacking them.
bool ShaExtensionsPresent() {
  unsigned int eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

#else

bool ShaExtensionsPresent() { return false; }

#endif

Sha1BlocksFn Sha1Blocks() {
  // A local static is initialised once even when threads arrive together, so the processor is
  // queried a single time.
  static const Sha1BlocksFn chosen = [] {
#if defined(__x86_64__) || defined(__i386__)
    if (ShaExtensionsPresent()) return &Sha1BlocksShaExt;
#endif
    return &Sha1BlocksPortable;
  }();
  return chosen;
}

}  // namespace ks::sec::hash
