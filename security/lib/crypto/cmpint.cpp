// Multi-precision integers on 32-bit words: memory, conversions, bits,
// addition, subtraction, shifts, multiplication and division, modular
// arithmetic, gcd and inverse. Word products and two-word divisions use the
// 64-bit arithmetic of the host.
#include "security/lib/crypto/cmpint.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "security/lib/crypto/internal.h"

namespace ks::crypto {

// explicit_bzero is used because a plain memset just before a free may be removed by the compiler
// as having no effect. Null or a zero count is accepted.
void Wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

}  // namespace ks::crypto

namespace {

using ks::crypto::ScopedCMPInt;
using ks::crypto::Wipe;
using u64 = uint64_t;

// At 2^24 words a number has 2^29 bits, so bit counts such as 32 * length and the sum of two
// lengths fit an int. Grow enforces the limit.
constexpr int kMaxWords = 1 << 24;  // 512 Mbit: far above any key, below int overflow

// A well-formed assigned integer.
bool Valid(const CMPInt* a) {
  // The top word must be nonzero unless the number is the single word 0. Each value thus has one
  // form, which Compare and the length arithmetic rely on.
  return a != nullptr && a->value != nullptr && a->length >= 1 && a->length <= a->space &&
         (a->length == 1 || a->value[a->length - 1] != 0);
}

// Looks at the one allowed form of zero, so the argument must already be well formed.
bool IsZero(const CMPInt* a) { return a->length == 1 && a->value[0] == 0; }

// Drops zero words from the top but keeps at least one: {5, 0, 0} becomes {5} and {0, 0} becomes
// {0}.
void Strip(CMPInt* a) {
  while (a->length > 1 && a->value[a->length - 1] == 0) --a->length;
}

// Wipes the full space and not just length, because words above length can still hold parts of
// earlier, longer values. The fields end as the constructor sets them, so a second call does
// nothing.
void Release(CMPInt* a) {
  if (a->value != nullptr) {
    Wipe(a->value, static_cast<size_t>(a->space) * sizeof(CMPWord));
    std::free(a->value);
  }
  a->value = nullptr;
  a->space = 0;
  a->length = 0;
}

// Makes room for the given number of words. With keep the value survives; without it length
// becomes 0 and the caller must set words and length before the number is well formed again. On
// failure the integer is released in both cases, so its old value is lost.
int Grow(int words, CMPInt* a, bool keep) {
  if (words < 1) words = 1;
  if (words > kMaxWords) {
    Release(a);
    return CMP_MEMORY;
  }
  // A buffer that is large enough is reused and never shrunk. Its words above length are not
  // cleared, so whoever raises length must write them first.
  if (a->value != nullptr && a->space >= words) {
    if (!keep) a->length = 0;
    return CMP_SUCCESS;
  }
  auto* fresh = static_cast<CMPWord*>(std::calloc(static_cast<size_t>(words), sizeof(CMPWord)));
  if (fresh == nullptr) {
    Release(a);
    return CMP_MEMORY;
  }
  int length = 0;
  if (keep && a->value != nullptr && a->length > 0) {
    length = std::min(a->length, words);
    std::memcpy(fresh, a->value, static_cast<size_t>(length) * sizeof(CMPWord));
  }
  // Has to follow the copy, as it wipes and frees the old buffer.
  Release(a);
  a->value = fresh;
  a->space = words;
  a->length = length;
  return CMP_SUCCESS;
}

// Sets a to the given words (stripped); the words must not live in a.
int Assign(const CMPWord* w, int n, CMPInt* a) {
  if (n < 1) n = 1;
  // This call may free the old buffer of a, which is why w must not point into it.
  int st = Grow(n, a, false);
  if (st != CMP_SUCCESS) return st;
  std::memcpy(a->value, w, static_cast<size_t>(n) * sizeof(CMPWord));
  a->length = n;
  Strip(a);
  return CMP_SUCCESS;
}

int SetWord(CMPWord w, CMPInt* a) {
  int st = Grow(1, a, false);
  if (st != CMP_SUCCESS) return st;
  a->value[0] = w;
  a->length = 1;
  return CMP_SUCCESS;
}

// Length decides first, which holds only for stripped numbers: {1, 0} would count as greater than
// {5}. Equal lengths are compared from the top word down.
int Compare(const CMPWord* a, int na, const CMPWord* b, int nb) {
  if (na != nb) return na > nb ? 1 : -1;
  for (int i = na - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

// r[0..n) = a[0..n) + b[0..n); returns the carry. r may alias a or b.
CMPWord AddWords(CMPWord* r, const CMPWord* a, const CMPWord* b, int n) {
  u64 c = 0;
  for (int i = 0; i < n; ++i) {
    // Two words and a carry of at most 1 fit easily in 64 bits. For ffffffff + 1 the sum is
    // 100000000 hex: the word stored is 0 and the carry is 1.
    c += static_cast<u64>(a[i]) + b[i];
    r[i] = static_cast<CMPWord>(c);
    c >>= 32;
  }
  return static_cast<CMPWord>(c);
}

// r[0..n) = a[0..n) - b[0..n); returns the borrow (0 or 1).
CMPWord SubWords(CMPWord* r, const CMPWord* a, const CMPWord* b, int n) {
  CMPWord borrow = 0;
  for (int i = 0; i < n; ++i) {
    // A negative difference wraps around in 64 bits and sets bit 63, while any other result is
    // below 2^32. For 0 - 1 the stored word is ffffffff and the borrow is 1.
    u64 d = static_cast<u64>(a[i]) - b[i] - borrow;
    r[i] = static_cast<CMPWord>(d);
    borrow = static_cast<CMPWord>(d >> 63);
  }
  return borrow;
}

// r[0..n) += a[0..n) * w; returns the carry word.
CMPWord MulAddWords(CMPWord* r, const CMPWord* a, int n, CMPWord w) {
  u64 c = 0;
  for (int i = 0; i < n; ++i) {
    // Cannot overflow: (2^32 - 1)^2 plus two more words of 2^32 - 1 is exactly 2^64 - 1.
    c += static_cast<u64>(a[i]) * w + r[i];
    r[i] = static_cast<CMPWord>(c);
    c >>= 32;
  }
  return static_cast<CMPWord>(c);
}

// r[0..n) -= a[0..n) * w; returns the borrow word.
CMPWord MulSubWords(CMPWord* r, const CMPWord* a, int n, CMPWord w) {
  u64 carry = 0;
  CMPWord borrow = 0;
  for (int i = 0; i < n; ++i) {
    // The high half of the product and the borrow of the subtraction are carried separately, as
    // one 64-bit value could not hold both a product and a sign.
    u64 p = static_cast<u64>(a[i]) * w + carry;
    carry = p >> 32;
    u64 d = static_cast<u64>(r[i]) - static_cast<CMPWord>(p) - borrow;
    r[i] = static_cast<CMPWord>(d);
    borrow = static_cast<CMPWord>(d >> 63);
  }
  // The sum fits a word: the product is less than w times 2^(32n), so at most w has to be borrowed
  // from above.
  return static_cast<CMPWord>(carry + borrow);
}

// The builtin is undefined for 0, so that case is answered here.
int Clz(CMPWord w) { return w == 0 ? 32 : __builtin_clz(w); }

// The result of an operation is computed into a temporary when the output is
// one of its operands, then moved over.
class OutputGuard {
 public:
  // Must be built before the output is grown: Grow sets length to 0 or frees the buffer, which
  // would destroy an operand that is also the output.
  OutputGuard(CMPInt* out, const CMPInt* a, const CMPInt* b = nullptr,
              const CMPInt* c = nullptr)
      : out_(out), alias_(out == a || out == b || out == c) {}
  CMPInt* get() { return alias_ ? tmp_.get() : out_; }
  // Copies the temporary over on success only, so an aliased operand keeps its value when the
  // operation fails. A caller that returns without this call loses the result in the aliased case.
  int finish(int status) {
    if (alias_ && status == CMP_SUCCESS) status = CMP_Move(tmp_.get(), out_);
    return status;
  }

 private:
  CMPInt* out_;
  bool alias_;
  ScopedCMPInt tmp_;
};

// Knuth's algorithm D. q (na - nb + 1 words) and r (nb words) are the
// quotient and remainder of a by b; nb >= 2 and b's top word nonzero.
int DivideWords(const CMPWord* a, int na, const CMPWord* b, int nb, CMPWord* q, CMPWord* r) {
  // Both numbers are shifted left until the divisor's top bit is set. The quotient stays the same,
  // and each estimated quotient word is then at most slightly too large.
  const int shift = Clz(b[nb - 1]);
  // One buffer holds the shifted dividend, with an extra top word for the bits pushed out,
  // followed by the shifted divisor.
  ks::crypto::SecureBytes store(static_cast<size_t>(na + 1 + nb) * sizeof(CMPWord));
  auto* u = reinterpret_cast<CMPWord*>(store.data());
  CMPWord* v = u + na + 1;
  // A separate path, since the other one would shift a 32-bit word by 32, which is undefined.
  if (shift == 0) {
    std::memcpy(u, a, static_cast<size_t>(na) * sizeof(CMPWord));
    u[na] = 0;
    std::memcpy(v, b, static_cast<size_t>(nb) * sizeof(CMPWord));
  } else {
    u[na] = a[na - 1] >> (32 - shift);
    for (int i = na - 1; i > 0; --i) u[i] = (a[i] << shift) | (a[i - 1] >> (32 - shift));
    u[0] = a[0] << shift;
    for (int i = nb - 1; i > 0; --i) v[i] = (b[i] << shift) | (b[i - 1] >> (32 - shift));
    v[0] = b[0] << shift;
  }
  const u64 vTop = v[nb - 1];
  const u64 vNext = v[nb - 2];
  // Yields one quotient word per pass, from the top. What is left in u[j + 1] upwards is smaller
  // than the divisor, so each quotient word fits 32 bits.
  for (int j = na - nb; j >= 0; --j) {
    u64 num = (static_cast<u64>(u[j + nb]) << 32) | u[j + nb - 1];
    u64 qhat = num / vTop;
    u64 rhat = num % vTop;
    // Refines the estimate with the divisor's second word. The range test comes first so that the
    // product fits 64 bits, and the break leaves before rhat grows too large for its shift by 32.
    while (qhat > 0xffffffffULL || qhat * vNext > ((rhat << 32) | u[j + nb - 2])) {
      --qhat;
      rhat += vTop;
      if (rhat > 0xffffffffULL) break;
    }
    CMPWord borrow = MulSubWords(u + j, v, nb, static_cast<CMPWord>(qhat));
    u64 top = static_cast<u64>(u[j + nb]) - borrow;
    u[j + nb] = static_cast<CMPWord>(top);
    // A negative result means the estimate was still one too high. Adding the divisor back once
    // repairs it, and the carry out cancels the wrapped top word.
    if (top >> 63) {
      --qhat;
      CMPWord c = AddWords(u + j, u + j, v, nb);
      u[j + nb] += c;
    }
    q[j] = static_cast<CMPWord>(qhat);
  }
  if (r != nullptr) {
    // The remainder was scaled by the same shift as the operands, so it is shifted back here; the
    // quotient needs no correction.
    if (shift == 0) {
      std::memcpy(r, u, static_cast<size_t>(nb) * sizeof(CMPWord));
    } else {
      for (int i = 0; i < nb - 1; ++i) r[i] = (u[i] >> shift) | (u[i + 1] << (32 - shift));
      r[nb - 1] = u[nb - 1] >> shift;
    }
  }
  return CMP_SUCCESS;
}

// Remainder of a by a one-word m.
CMPWord ModWord(const CMPInt* a, CMPWord m) {
  // Works down from the top word, keeping r below m so that r and the next word fit 64 bits. For
  // {5, 1} and m = 7: r is 1, then (2^32 + 5) % 7 = 2. m must not be 0; the callers check that.
  u64 r = 0;
  for (int i = a->length - 1; i >= 0; --i) r = ((r << 32) | a->value[i]) % m;
  return static_cast<CMPWord>(r);
}

}  // namespace

// ---------------------------------------------------------------- memory

void CMP_Constructor(CMPInt* a) {
  // Overwrites the fields without reading them, so it is for fresh storage; on an integer in use
  // it would lose the buffer.
  a->space = 0;
  a->length = 0;
  a->value = nullptr;
}

// Frees the words but not the structure, and leaves the integer empty and ready for reuse. Null is
// accepted.
void CMP_Destructor(CMPInt* a) {
  if (a != nullptr) Release(a);
}

void CMP_free(CMPInt* a) { CMP_Destructor(a); }

// Keeps the value when it succeeds. A request below the current space changes nothing.
int CMP_realloc(int words, CMPInt* a) { return Grow(words, a, true); }

// Leaves length at 0, so the integer is rejected as an operand until a value is set.
int CMP_reallocNoCopy(int words, CMPInt* a) { return Grow(words, a, false); }

// ----------------------------------------------------------- conversions

int CMP_OctetStringToCMPInt(const unsigned char* bytes, unsigned int byteCount, CMPInt* a) {
  // Leading zero bytes are dropped first, so they count neither towards the size limit nor towards
  // the words.
  while (byteCount > 0 && *bytes == 0) {
    ++bytes;
    --byteCount;
  }
  if (byteCount > static_cast<unsigned int>(kMaxWords) * 4u) return CMP_MEMORY;
  int words = static_cast<int>((byteCount + 3) / 4);
  // Asks for one word more than the value needs, which also gives empty or all-zero input its
  // single word.
  int st = Grow(words + 1, a, false);
  if (st != CMP_SUCCESS) return st;
  // The loop below ORs bytes in, so a reused buffer must be cleared first.
  std::memset(a->value, 0, static_cast<size_t>(a->space) * sizeof(CMPWord));
  for (unsigned int i = 0; i < byteCount; ++i) {
    // The last byte goes to bit 0. For 01 02 03 04 05 the first byte has bitPos 32 and lands in
    // word 1, giving {02030405, 01}.
    unsigned int bitPos = (byteCount - 1 - i) * 8;
    a->value[bitPos / 32] |= static_cast<CMPWord>(bytes[i]) << (bitPos % 32);
  }
  a->length = std::max(words, 1);
  Strip(a);
  return CMP_SUCCESS;
}

// Zero takes one octet, because its bit length is counted as 1. An integer that isn't well formed
// gives 0.
int CMP_OctetLengthOfCMPInt(const CMPInt* a) {
  if (!Valid(a)) return 0;
  return (CMP_BitLengthOfCMPInt(a) + 7) / 8;
}

namespace {
// Writes the minimal big-endian form of a into out (len bytes, len being its
// octet length).
void WriteBigEndian(const CMPInt* a, unsigned int len, unsigned char* out) {
  for (unsigned int i = 0; i < len; ++i) {
    unsigned int bitPos = (len - 1 - i) * 8;
    unsigned int word = bitPos / 32;
    out[i] = word < static_cast<unsigned int>(a->length)
                 ? static_cast<unsigned char>(a->value[word] >> (bitPos % 32))
                 : 0;
  }
}
}  // namespace

int CMP_CMPIntToOctetString(const CMPInt* a, unsigned int maxLen, unsigned int* outLen,
                            unsigned char* out) {
  if (!Valid(a)) return CMP_INVALID_VALUE;
  unsigned int len = static_cast<unsigned int>(CMP_OctetLengthOfCMPInt(a));
  *outLen = len;
  // The needed length is stored before this test, so a caller refused for lack of room can read
  // how much to provide.
  if (len > maxLen) return CMP_OUTPUT_LENGTH;
  WriteBigEndian(a, len, out);
  return CMP_SUCCESS;
}

int CMP_CMPIntToSignedOctetString(const CMPInt* a, unsigned int maxLen, unsigned int* outLen,
                                  unsigned char* out) {
  if (!Valid(a)) return CMP_INVALID_VALUE;
  unsigned int len = static_cast<unsigned int>(CMP_OctetLengthOfCMPInt(a));
  int bits = CMP_BitLengthOfCMPInt(a);
  // A leading 00 is added when the top bit of the first octet is set, so that the value isn't read
  // as negative: 80 becomes 00 80, while 7f stays one octet.
  bool pad = !IsZero(a) && bits % 8 == 0;
  *outLen = len + (pad ? 1 : 0);
  if (*outLen > maxLen) return CMP_OUTPUT_LENGTH;
  if (pad) *out++ = 0;
  WriteBigEndian(a, len, out);
  return CMP_SUCCESS;
}

int CMP_CMPIntToFixedLenOctetStr(const CMPInt* a, unsigned int fixedLen, unsigned int maxLen,
                                 unsigned int* outLen, unsigned char* out) {
  if (!Valid(a)) return CMP_INVALID_VALUE;
  unsigned int len = static_cast<unsigned int>(CMP_OctetLengthOfCMPInt(a));
  // Both a short buffer and a number too long for the field give the same status, with nothing
  // written and *outLen left alone. Zero counts as one octet, so a fixedLen of 0 is refused as
  // well.
  if (maxLen < fixedLen || len > fixedLen) return CMP_FIXED_LENGTH;
  // Pads on the left: 1234 hex in four octets is 00 00 12 34.
  std::memset(out, 0, fixedLen - len);
  WriteBigEndian(a, len, out + (fixedLen - len));
  *outLen = fixedLen;
  return CMP_SUCCESS;
}

int CMP_CMPWordToCMPInt(CMPWord w, CMPInt* a) { return SetWord(w, a); }

int CMP_PowerOfTwo(int k, CMPInt* a) {
  if (k < 0) return CMP_INVALID_VALUE;
  // The top word receives the bit, so no stripping is needed. For k = 40 there are two words and
  // word 1 is 1 << 8.
  int words = k / 32 + 1;
  int st = Grow(words, a, false);
  if (st != CMP_SUCCESS) return st;
  std::memset(a->value, 0, static_cast<size_t>(words) * sizeof(CMPWord));
  a->value[k / 32] = 1u << (k % 32);
  a->length = words;
  return CMP_SUCCESS;
}

// ------------------------------------------------------ comparison, bits

int CMP_Compare(const CMPInt* a, const CMPInt* b) {
  // Does no validity check: both integers must be assigned and stripped. The result is 1, 0 or -1.
  return Compare(a->value, a->length, b->value, b->length);
}

// Copies the words and leaves src as it was, in spite of the name. A move onto itself returns
// early because Assign can't take words that live in its target.
int CMP_Move(const CMPInt* src, CMPInt* dst) {
  if (!Valid(src)) return CMP_INVALID_VALUE;
  if (src == dst) return CMP_SUCCESS;
  return Assign(src->value, src->length, dst);
}

int CMP_BitLengthOfCMPInt(const CMPInt* a) {
  if (a == nullptr || a->value == nullptr || a->length < 1) return 0;
  CMPWord top = a->value[a->length - 1];
  // Zero counts as one bit. For 2^32, stored as {0, 1}, the result is 32 + 1 = 33.
  int topBits = top == 0 ? 1 : 32 - Clz(top);
  return 32 * (a->length - 1) + topBits;
}

// Gives the number of zero bits above the highest set bit in the top word: 31 for a top word of 1,
// 32 for zero. The integer must have been assigned, which isn't checked.
int CMP_GetOffsetOfMSB(const CMPInt* a, int* n) {
  *n = Clz(a->value[a->length - 1]);
  return CMP_SUCCESS;
}

// Bits above the stored words read as 0, so i may exceed the length of the number.
int CMP_GetBit(int i, const CMPInt* a, int* bit) {
  if (i < 0) return CMP_INVALID_VALUE;
  int word = i / 32;
  *bit = word < a->length ? static_cast<int>((a->value[word] >> (i % 32)) & 1u) : 0;
  return CMP_SUCCESS;
}

int CMP_SetBit(int i, CMPInt* a) {
  if (i < 0) return CMP_INVALID_VALUE;
  int word = i / 32;
  // An integer without a value is treated as zero.
  if (a->value == nullptr || a->length < 1) {
    int st = SetWord(0, a);
    if (st != CMP_SUCCESS) return st;
  }
  if (word >= a->length) {
    int st = Grow(word + 1, a, true);
    if (st != CMP_SUCCESS) return st;
    // Grow may have kept a buffer with old words above length, so the new ones are cleared here.
    // Setting bit 70 in a one-word number clears words 1 and 2 and then sets bit 6 of word 2.
    for (int k = a->length; k <= word; ++k) a->value[k] = 0;
    a->length = word + 1;
  }
  a->value[word] |= 1u << (i % 32);
  return CMP_SUCCESS;
}

int CMP_ClearBit(int i, CMPInt* a) {
  if (i < 0) return CMP_INVALID_VALUE;
  int word = i / 32;
  if (word < a->length) {
    a->value[word] &= ~(1u << (i % 32));
    // Clearing the only set bit of the top word would otherwise leave a leading zero word.
    Strip(a);
  }
  return CMP_SUCCESS;
}

// Serves callers that have written the words directly. top is the index of the highest word that
// may be nonzero, not a count: {7, 0, 0} with top 2 gets length 1.
int CMP_RecomputeLength(int top, CMPInt* a) {
  if (top < 0 || top >= a->space) return CMP_INVALID_VALUE;
  int i = top;
  while (i > 0 && a->value[i] == 0) --i;
  a->length = i + 1;
  return CMP_SUCCESS;
}

// ----------------------------------------------------------- arithmetic

int CMP_Add(const CMPInt* a, const CMPInt* b, CMPInt* out) {
  if (!Valid(a) || !Valid(b)) return CMP_INVALID_VALUE;
  // Swaps the local pointers only, so that the first loop covers the shorter number and the second
  // carries on through the longer one.
  if (a->length < b->length) std::swap(a, b);
  OutputGuard g(out, a, b);
  CMPInt* r = g.get();
  int st = Grow(a->length + 1, r, false);
  if (st != CMP_SUCCESS) return st;
  CMPWord c = AddWords(r->value, a->value, b->value, b->length);
  for (int i = b->length; i < a->length; ++i) {
    u64 s = static_cast<u64>(a->value[i]) + c;
    r->value[i] = static_cast<CMPWord>(s);
    c = static_cast<CMPWord>(s >> 32);
  }
  // Room for a final carry: ffffffff + 1 gives {0, 1}. When the carry is 0, Strip takes the word
  // off again.
  r->value[a->length] = c;
  r->length = a->length + 1;
  Strip(r);
  return g.finish(CMP_SUCCESS);
}

int CMP_AddCMPWord(CMPWord w, CMPInt* a) {
  if (!Valid(a)) return CMP_INVALID_VALUE;
  u64 c = w;
  // Stops as soon as there is no carry, leaving the higher words untouched.
  for (int i = 0; i < a->length && c != 0; ++i) {
    c += a->value[i];
    a->value[i] = static_cast<CMPWord>(c);
    c >>= 32;
  }
  if (c != 0) {
    // Reached only if the carry runs out of the top word. If this growth fails, a has been
    // released.
    int st = Grow(a->length + 1, a, true);
    if (st != CMP_SUCCESS) return st;
    a->value[a->length++] = static_cast<CMPWord>(c);
  }
  return CMP_SUCCESS;
}

// Adds a into b; CMP_Add handles the output being an operand.
int CMP_AddInPlace(const CMPInt* a, CMPInt* b) { return CMP_Add(a, b, b); }

int CMP_Subtract(const CMPInt* a, const CMPInt* b, CMPInt* out) {
  if (!Valid(a) || !Valid(b)) return CMP_INVALID_VALUE;
  // Values are unsigned, so a negative result is refused before the output is touched. It also
  // ensures that no borrow is left at the end.
  if (CMP_Compare(a, b) < 0) return CMP_NEGATIVE;
  OutputGuard g(out, a, b);
  CMPInt* r = g.get();
  int st = Grow(a->length, r, false);
  if (st != CMP_SUCCESS) return st;
  CMPWord borrow = SubWords(r->value, a->value, b->value, b->length);
  // Carries the borrow through the words b doesn't have: {0, 1} - {1} gives {ffffffff, 0},
  // stripped to one word.
  for (int i = b->length; i < a->length; ++i) {
    u64 d = static_cast<u64>(a->value[i]) - borrow;
    r->value[i] = static_cast<CMPWord>(d);
    borrow = static_cast<CMPWord>(d >> 63);
  }
  r->length = a->length;
  Strip(r);
  return g.finish(CMP_SUCCESS);
}

int CMP_SubtractCMPWord(CMPWord w, CMPInt* a) {
  if (!Valid(a)) return CMP_INVALID_VALUE;
  // A number of two or more words is at least 2^32 and so exceeds any w; only the one-word case
  // can go negative.
  if (a->length == 1 && a->value[0] < w) return CMP_NEGATIVE;
  // Starts as the whole of w and is 0 or 1 after the first word.
  CMPWord borrow = w;
  for (int i = 0; i < a->length && borrow != 0; ++i) {
    u64 d = static_cast<u64>(a->value[i]) - borrow;
    a->value[i] = static_cast<CMPWord>(d);
    borrow = static_cast<CMPWord>(d >> 63);
  }
  Strip(a);
  return CMP_SUCCESS;
}

// The order is the reverse of CMP_Subtract: b becomes b - a.
int CMP_SubtractInPlace(const CMPInt* a, CMPInt* b) { return CMP_Subtract(b, a, b); }

int CMP_AbsDifference(const CMPInt* a, const CMPInt* b, int* sign, CMPInt* out) {
  if (!Valid(a) || !Valid(b)) return CMP_INVALID_VALUE;
  // Equal numbers give sign 1 and a difference of 0.
  if (CMP_Compare(a, b) >= 0) {
    *sign = 1;
    return CMP_Subtract(a, b, out);
  }
  *sign = -1;
  return CMP_Subtract(b, a, out);
}

int CMP_ShiftLeftByCMPWords(int n, CMPInt* a) {
  if (!Valid(a)) return CMP_INVALID_VALUE;
  // Shifting a zero would produce several zero words, which is not a well-formed number.
  if (n < 1 || IsZero(a)) return CMP_SUCCESS;
  // Written as a subtraction so that a large n can't overflow the int. Refusing here also keeps a
  // intact, whereas a failed Grow would release it.
  if (n > kMaxWords - a->length) return CMP_MEMORY;
  int st = Grow(a->length + n, a, true);
  if (st != CMP_SUCCESS) return st;
  std::memmove(a->value + n, a->value, static_cast<size_t>(a->length) * sizeof(CMPWord));
  std::memset(a->value, 0, static_cast<size_t>(n) * sizeof(CMPWord));
  a->length += n;
  return CMP_SUCCESS;
}

int CMP_ShiftLeftByBits(int n, CMPInt* a) {
  if (!Valid(a)) return CMP_INVALID_VALUE;
  if (n < 1 || IsZero(a)) return CMP_SUCCESS;
  // Whole words go first, then the rest: n = 40 is one word and 8 bits.
  int st = CMP_ShiftLeftByCMPWords(n / 32, a);
  if (st != CMP_SUCCESS) return st;
  int bits = n % 32;
  // With no bits left, the loop below would shift by 32, which is undefined.
  if (bits == 0) return CMP_SUCCESS;
  st = Grow(a->length + 1, a, true);
  if (st != CMP_SUCCESS) return st;
  a->value[a->length] = 0;
  // Runs from the top down, so that each lower word is read before it is changed.
  for (int i = a->length; i > 0; --i) {
    a->value[i] = (a->value[i] << bits) | (a->value[i - 1] >> (32 - bits));
  }
  a->value[0] <<= bits;
  a->length += 1;
  Strip(a);
  return CMP_SUCCESS;
}

int CMP_ShiftRightByCMPWords(int n, CMPInt* a) {
  if (!Valid(a)) return CMP_INVALID_VALUE;
  if (n < 1) return CMP_SUCCESS;
  // The whole number is shifted out. Wiping the words and keeping one leaves a proper zero.
  if (n >= a->length) {
    Wipe(a->value, static_cast<size_t>(a->length) * sizeof(CMPWord));
    a->length = 1;
    return CMP_SUCCESS;
  }
  std::memmove(a->value, a->value + n, static_cast<size_t>(a->length - n) * sizeof(CMPWord));
  // The vacated top words still hold copies of moved data, so they are wiped before length drops.
  Wipe(a->value + (a->length - n), static_cast<size_t>(n) * sizeof(CMPWord));
  a->length -= n;
  return CMP_SUCCESS;
}

int CMP_ShiftRightByBits(int n, CMPInt* a) {
  if (!Valid(a)) return CMP_INVALID_VALUE;
  if (n < 1) return CMP_SUCCESS;
  int st = CMP_ShiftRightByCMPWords(n / 32, a);
  if (st != CMP_SUCCESS) return st;
  int bits = n % 32;
  if (bits == 0) return CMP_SUCCESS;
  // Runs upwards here, since each word takes bits from the still unshifted word above it.
  for (int i = 0; i < a->length - 1; ++i) {
    a->value[i] = (a->value[i] >> bits) | (a->value[i + 1] << (32 - bits));
  }
  a->value[a->length - 1] >>= bits;
  Strip(a);
  return CMP_SUCCESS;
}

// Computes a * 2^32 + w: appending 7 to {5} gives {7, 5}. A zero simply becomes w.
int CMP_AppendWord(CMPWord w, CMPInt* a) {
  if (!Valid(a)) return CMP_INVALID_VALUE;
  if (IsZero(a)) {
    a->value[0] = w;
    return CMP_SUCCESS;
  }
  int st = CMP_ShiftLeftByCMPWords(1, a);
  if (st != CMP_SUCCESS) return st;
  a->value[0] = w;
  return CMP_SUCCESS;
}

int CMP_Multiply(const CMPInt* a, const CMPInt* b, CMPInt* out) {
  if (!Valid(a) || !Valid(b)) return CMP_INVALID_VALUE;
  OutputGuard g(out, a, b);
  CMPInt* r = g.get();
  int n = a->length + b->length;
  int st = Grow(n, r, false);
  if (st != CMP_SUCCESS) return st;
  // Needed because the rows are added onto what the buffer holds.
  std::memset(r->value, 0, static_cast<size_t>(n) * sizeof(CMPWord));
  for (int i = 0; i < b->length; ++i) {
    // Row i ends in a word that no earlier row has reached, so its carry can be stored there
    // without adding.
    r->value[i + a->length] = MulAddWords(r->value + i, a->value, a->length, b->value[i]);
  }
  r->length = n;
  Strip(r);
  return g.finish(CMP_SUCCESS);
}

int CMP_Divide(const CMPInt* a, const CMPInt* b, CMPInt* quotient, CMPInt* remainder) {
  if (!Valid(a) || !Valid(b)) return CMP_INVALID_VALUE;
  if (IsZero(b)) return CMP_ZERO_DIVIDE;
  // One integer can't receive both results. Either output may still be one of the operands, as
  // each has its own guard.
  if (quotient == remainder) return CMP_INVALID_VALUE;
  OutputGuard gq(quotient, a, b);
  OutputGuard gr(remainder, a, b);
  CMPInt* q = gq.get();
  CMPInt* r = gr.get();
  // Besides being quick, this keeps numbers shorter than the divisor away from the code below,
  // which needs at least one quotient word.
  if (CMP_Compare(a, b) < 0) {
    int st = SetWord(0, q);
    if (st == CMP_SUCCESS) st = Assign(a->value, a->length, r);
    if (st != CMP_SUCCESS) return st;
    st = gq.finish(CMP_SUCCESS);
    return st == CMP_SUCCESS ? gr.finish(CMP_SUCCESS) : st;
  }
  int nq = a->length - b->length + 1;
  int st = Grow(nq, q, false);
  if (st == CMP_SUCCESS) st = Grow(b->length, r, false);
  if (st != CMP_SUCCESS) return st;
  // DivideWords reads the divisor's two top words, so a one-word divisor is handled here. rem
  // stays below d, so each partial quotient fits a word.
  if (b->length == 1) {
    u64 rem = 0;
    CMPWord d = b->value[0];
    for (int i = a->length - 1; i >= 0; --i) {
      u64 cur = (rem << 32) | a->value[i];
      if (i < nq) q->value[i] = static_cast<CMPWord>(cur / d);
      rem = cur % d;
    }
    r->value[0] = static_cast<CMPWord>(rem);
  } else {
    DivideWords(a->value, a->length, b->value, b->length, q->value, r->value);
  }
  q->length = nq;
  Strip(q);
  r->length = b->length;
  Strip(r);
  // Both results are complete before either is moved over an operand.
  st = gq.finish(CMP_SUCCESS);
  return st == CMP_SUCCESS ? gr.finish(CMP_SUCCESS) : st;
}

int CMP_ModularReduce(const CMPInt* a, const CMPInt* n, CMPInt* out) {
  if (!Valid(a) || !Valid(n)) return CMP_INVALID_VALUE;
  if (IsZero(n)) return CMP_MODULUS;
  // Already reduced, so the value is just copied.
  if (CMP_Compare(a, n) < 0) return CMP_Move(a, out);
  OutputGuard g(out, a, n);
  CMPInt* r = g.get();
  int st = Grow(n->length, r, false);
  if (st != CMP_SUCCESS) return st;
  if (n->length == 1) {
    r->value[0] = ModWord(a, n->value[0]);
    r->length = 1;
  } else {
    // The quotient has to be written somewhere by DivideWords and is dropped on return.
    ks::crypto::SecureBytes q(static_cast<size_t>(a->length - n->length + 1) * sizeof(CMPWord));
    DivideWords(a->value, a->length, n->value, n->length, reinterpret_cast<CMPWord*>(q.data()),
                r->value);
    r->length = n->length;
    Strip(r);
  }
  return g.finish(CMP_SUCCESS);
}

int CMP_CMPWordModularReduce(const CMPInt* a, CMPWord m, CMPWord* r) {
  if (!Valid(a)) return CMP_INVALID_VALUE;
  if (m == 0) return CMP_MODULUS;
  *r = ModWord(a, m);
  return CMP_SUCCESS;
}

int CMP_FullCMPWordModReduce(const CMPInt* a, CMPWord m, CMPWord* r) {
  return CMP_CMPWordModularReduce(a, m, r);
}

int CMP_ModAdd(const CMPInt* a, const CMPInt* b, const CMPInt* n, CMPInt* out) {
  if (!Valid(n)) return CMP_INVALID_VALUE;
  if (IsZero(n)) return CMP_MODULUS;
  // The sum goes into a local, so out may be any of the inputs. a and b needn't be reduced, and
  // CMP_Add checks that they are well formed.
  ScopedCMPInt sum;
  int st = CMP_Add(a, b, sum);
  if (st != CMP_SUCCESS) return st;
  return CMP_ModularReduce(sum, n, out);
}

int CMP_ModSubtract(const CMPInt* a, const CMPInt* b, const CMPInt* n, CMPInt* out) {
  if (!Valid(a) || !Valid(b) || !Valid(n)) return CMP_INVALID_VALUE;
  if (IsZero(n)) return CMP_MODULUS;
  ScopedCMPInt diff;
  int sign = 0;
  int st = CMP_AbsDifference(a, b, &sign, diff);
  if (st == CMP_SUCCESS) st = CMP_ModularReduce(diff, n, diff);
  if (st != CMP_SUCCESS) return st;
  // For 3 - 5 mod 7 the difference is 2 with a negative sign, giving 7 - 2 = 5. A difference of 0
  // must be returned as it is, since subtracting it from n would give n, which isn't reduced.
  if (sign > 0 || IsZero(diff)) return CMP_Move(diff, out);
  return CMP_Subtract(n, diff, out);
}

int CMP_ModMultiply(const CMPInt* a, const CMPInt* b, const CMPInt* n, CMPInt* out) {
  if (!Valid(n)) return CMP_INVALID_VALUE;
  if (IsZero(n)) return CMP_MODULUS;
  ScopedCMPInt product;
  // The full product is formed first and reduced once afterwards.
  int st = CMP_Multiply(a, b, product);
  if (st != CMP_SUCCESS) return st;
  return CMP_ModularReduce(product, n, out);
}

int CMP_ComputeGCD(const CMPInt* a, const CMPInt* b, CMPInt* out) {
  if (!Valid(a) || !Valid(b)) return CMP_INVALID_VALUE;
  // With one zero operand the answer is the other number; with two there is none.
  if (IsZero(a) && IsZero(b)) return CMP_ZERO_GCD;
  if (IsZero(a)) return CMP_Move(b, out);
  if (IsZero(b)) return CMP_Move(a, out);
  using ks::crypto::detail::LimbVec;
  LimbVec x = ks::crypto::detail::ToLimbs(a);
  LimbVec y = ks::crypto::detail::ToLimbs(b);
  // The larger number is passed first, as in the other call of ExtendedGcd; equal numbers are
  // answered without it.
  if (CMP_Compare(a, b) < 0) std::swap(x, y);
  LimbVec gcd;
  if (CMP_Compare(a, b) == 0) {
    gcd = x;
  } else {
    ks::crypto::detail::ExtendedGcd(x, y, &gcd, nullptr);
  }
  return ks::crypto::detail::FromLimbs(gcd.data(), gcd.size(), out);
}

int CMP_ComputeExtendedGCD(const CMPInt* a, const CMPInt* n, CMPInt* coefficient, CMPInt* gcd) {
  if (!Valid(a) || !Valid(n)) return CMP_INVALID_VALUE;
  if (IsZero(n)) return CMP_MODULUS;
  // a must already be reduced modulo n, which also means that n goes first as the larger number.
  if (CMP_Compare(a, n) >= 0) return CMP_RANGE;
  using ks::crypto::detail::LimbVec;
  LimbVec g, x;
  ks::crypto::detail::ExtendedGcd(ks::crypto::detail::ToLimbs(n), ks::crypto::detail::ToLimbs(a),
                                  &g, &x);
  int st = ks::crypto::detail::FromLimbs(g.data(), g.size(), gcd);
  if (st == CMP_SUCCESS) st = ks::crypto::detail::FromLimbs(x.data(), x.size(), coefficient);
  return st;
}

int CMP_ModInvert(const CMPInt* a, const CMPInt* n, CMPInt* out) {
  // A missing modulus is an invalid value, while one that is zero or has a leading zero word is
  // reported as a bad modulus by the next line.
  if (!Valid(a) || n == nullptr || n->value == nullptr || n->length < 1) return CMP_INVALID_VALUE;
  if (!Valid(n) || IsZero(n)) return CMP_MODULUS;
  if (CMP_Compare(a, n) >= 0) return CMP_RANGE;
  ScopedCMPInt g;
  OutputGuard guard(out, a, n);
  int st = CMP_ComputeExtendedGCD(a, n, guard.get(), g);
  if (st != CMP_SUCCESS) return st;
  // An inverse exists only if the gcd is 1: a = 4 and n = 6 share the factor 2. By now an output
  // that isn't an operand has been overwritten, so it means nothing on this status.
  if (!(g.get()->length == 1 && g.get()->value[0] == 1)) return CMP_NO_INVERSE;
  return guard.finish(CMP_SUCCESS);
}

// -------------------------------------------------------------- kernels

int CMP_VectorMultiply(CMPWord w, const CMPInt* a, int start, int count, CMPInt* acc, int offset) {
  // Adds w times count words of a, from start, into acc at word offset. acc is not grown, so the
  // caller must have reserved space for the row and its carry.
  if (!Valid(a) || acc == nullptr || acc->value == nullptr || start < 0 || count < 0 ||
      offset < 0 || start + count > a->length)
    return CMP_INVALID_VALUE;
  if (count == 0 || w == 0) return CMP_SUCCESS;
  if (offset + count > acc->space) return CMP_INVALID_VALUE;
  int used = std::max(acc->length, 0);
  // Words between the old length and the end of the row may hold leftovers and are cleared before
  // being added to. With acc {1}, offset 1, w = 2 and a = {3}, the result is {1, 6}.
  for (int i = used; i < offset + count; ++i) acc->value[i] = 0;
  used = std::max(used, offset + count);
  CMPWord carry = MulAddWords(acc->value + offset, a->value + start, count, w);
  int i = offset + count;
  while (carry != 0) {
    if (i >= acc->space) return CMP_INVALID_VALUE;
    // The carry has gone past the words in use, so the next one is cleared and counted in.
    if (i >= used) {
      acc->value[i] = 0;
      used = i + 1;
    }
    u64 s = static_cast<u64>(acc->value[i]) + carry;
    acc->value[i] = static_cast<CMPWord>(s);
    carry = static_cast<CMPWord>(s >> 32);
    ++i;
  }
  acc->length = used;
  Strip(acc);
  return CMP_SUCCESS;
}

int CMP_AddInTrace(const CMPInt* a, CMPInt* acc) {
  if (!Valid(a) || acc == nullptr || acc->value == nullptr) return CMP_INVALID_VALUE;
  // The square of word i takes words 2i and 2i + 1. Only these squares are added, not the products
  // of different words: for a = {2, 3} and acc zero, the words become {4, 0, 9, 0}.
  int need = 2 * a->length;
  if (need > acc->space) return CMP_INVALID_VALUE;
  int used = std::max(acc->length, 0);
  for (int i = used; i < need; ++i) acc->value[i] = 0;
  used = std::max(used, need);
  u64 carry = 0;
  for (int i = 0; i < a->length; ++i) {
    u64 sq = static_cast<u64>(a->value[i]) * a->value[i];
    u64 lo = static_cast<u64>(acc->value[2 * i]) + static_cast<CMPWord>(sq) + carry;
    acc->value[2 * i] = static_cast<CMPWord>(lo);
    // The overflow of the low word joins the high half here, and what overflows this word goes on
    // to the next pair.
    u64 hi = static_cast<u64>(acc->value[2 * i + 1]) + (sq >> 32) + (lo >> 32);
    acc->value[2 * i + 1] = static_cast<CMPWord>(hi);
    carry = hi >> 32;
  }
  int i = need;
  while (carry != 0) {
    if (i >= acc->space) return CMP_INVALID_VALUE;
    if (i >= used) {
      acc->value[i] = 0;
      used = i + 1;
    }
    u64 s = acc->value[i] + carry;
    acc->value[i] = static_cast<CMPWord>(s);
    carry = s >> 32;
    ++i;
  }
  acc->length = used;
  Strip(acc);
  return CMP_SUCCESS;
}

int CMP_EstimateMSWQuotient(CMPWord hi, CMPWord lo, CMPWord divisorTop, CMPWord* q) {
  if (divisorTop == 0) return CMP_ZERO_DIVIDE;
  // The quotient wouldn't fit one word, so the largest word is returned as the estimate.
  if (hi >= divisorTop) {
    *q = 0xffffffffu;
    return CMP_SUCCESS;
  }
  CMPWord r = 0;
  return CMP_DivideTwoWordsByWord(divisorTop, hi, lo, q, &r);
}

int CMP_DivideTwoWordsByWord(CMPWord d, CMPWord hi, CMPWord lo, CMPWord* q, CMPWord* r) {
  if (d == 0) return CMP_ZERO_DIVIDE;
  // A high word of d or more needs a quotient above 32 bits. It is capped, and the 0 in *r is then
  // not a true remainder.
  if (hi >= d) {
    *q = 0xffffffffu;
    *r = 0;
    return CMP_SUCCESS;
  }
  // For d = 7, hi = 1 and lo = 5 this is 4294967301, giving quotient 613566757 and remainder 2.
  u64 num = (static_cast<u64>(hi) << 32) | lo;
  *q = static_cast<CMPWord>(num / d);
  *r = static_cast<CMPWord>(num % d);
  return CMP_SUCCESS;
}
