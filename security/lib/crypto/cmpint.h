// Multi-precision unsigned integers and the Montgomery exponentiation engine
// under RSA, DSA, Diffie-Hellman, KEA and prime generation.
//
// A CMPInt is an array of 32-bit words, least significant first. Every
// assigned integer has length >= 1 and a nonzero top word, except 0, which is
// length 1 with value[0] == 0. A constructed but never assigned integer has
// space 0, length 0 and a null value. Arrays are zero-filled before they are
// released, so integers may hold key material.
//
// Every operation returns one of the status codes below (0 on success) and
// never touches the per-thread error code; callers translate failures. Unless
// said otherwise the result goes to a distinct output integer that grows as
// needed; "in place" operations modify their last argument. After a failure
// the contents of an output are undefined (but still a valid integer to
// destroy).
#ifndef SECURITY_LIB_CRYPTO_CMPINT_H
#define SECURITY_LIB_CRYPTO_CMPINT_H

#include <cstdint>

typedef uint32_t CMPWord;

struct CMPInt {
  int32_t space;   // words allocated
  int32_t length;  // words in use
  CMPWord* value;  // least significant word first
};

// Status codes of the CMP_ operations.
enum : int {
  CMP_SUCCESS = 0,
  CMP_MEMORY = -1,           // out of memory
  CMP_INVALID_VALUE = -5,    // negative argument, unstripped value, table already allocated
  CMP_OUTPUT_LENGTH = -6,    // output buffer too small (minimal forms)
  CMP_ZERO_DIVIDE = -7,      // division by zero
  CMP_MODULUS = -8,          // zero modulus, or an even one where Montgomery needs odd
  CMP_RANGE = -9,            // a value that must lie below the modulus does not
  CMP_NEGATIVE = -10,        // a subtraction would go negative
  CMP_ZERO_GCD = -11,        // gcd of two zeros
  CMP_NO_INVERSE = -12,      // gcd is not 1
  CMP_FIXED_LENGTH = -13,    // a fixed-length output does not fit
};

// Memory.
void CMP_Constructor(CMPInt* a);
void CMP_Destructor(CMPInt* a);
void CMP_free(CMPInt* a);
int CMP_realloc(int words, CMPInt* a);
int CMP_reallocNoCopy(int words, CMPInt* a);

// Conversions. Byte strings are big-endian.
int CMP_OctetStringToCMPInt(const unsigned char* bytes, unsigned int byteCount, CMPInt* a);
int CMP_CMPIntToOctetString(const CMPInt* a, unsigned int maxLen, unsigned int* outLen,
                            unsigned char* out);
int CMP_CMPIntToSignedOctetString(const CMPInt* a, unsigned int maxLen, unsigned int* outLen,
                                  unsigned char* out);
int CMP_CMPIntToFixedLenOctetStr(const CMPInt* a, unsigned int fixedLen, unsigned int maxLen,
                                 unsigned int* outLen, unsigned char* out);
int CMP_CMPWordToCMPInt(CMPWord w, CMPInt* a);
int CMP_PowerOfTwo(int k, CMPInt* a);
int CMP_OctetLengthOfCMPInt(const CMPInt* a);

// Comparison and bits.
int CMP_Compare(const CMPInt* a, const CMPInt* b);
int CMP_Move(const CMPInt* src, CMPInt* dst);
int CMP_BitLengthOfCMPInt(const CMPInt* a);
int CMP_GetOffsetOfMSB(const CMPInt* a, int* n);
int CMP_GetBit(int i, const CMPInt* a, int* bit);
int CMP_SetBit(int i, CMPInt* a);
int CMP_ClearBit(int i, CMPInt* a);
int CMP_RecomputeLength(int top, CMPInt* a);

// Arithmetic.
int CMP_Add(const CMPInt* a, const CMPInt* b, CMPInt* out);
int CMP_AddCMPWord(CMPWord w, CMPInt* a);
int CMP_AddInPlace(const CMPInt* a, CMPInt* b);
int CMP_Subtract(const CMPInt* a, const CMPInt* b, CMPInt* out);
int CMP_SubtractCMPWord(CMPWord w, CMPInt* a);
int CMP_SubtractInPlace(const CMPInt* a, CMPInt* b);
int CMP_AbsDifference(const CMPInt* a, const CMPInt* b, int* sign, CMPInt* out);
int CMP_ShiftLeftByCMPWords(int n, CMPInt* a);
int CMP_ShiftLeftByBits(int n, CMPInt* a);
int CMP_ShiftRightByCMPWords(int n, CMPInt* a);
int CMP_ShiftRightByBits(int n, CMPInt* a);
int CMP_AppendWord(CMPWord w, CMPInt* a);
int CMP_Multiply(const CMPInt* a, const CMPInt* b, CMPInt* out);
int CMP_Divide(const CMPInt* a, const CMPInt* b, CMPInt* quotient, CMPInt* remainder);
int CMP_ModularReduce(const CMPInt* a, const CMPInt* n, CMPInt* out);
int CMP_CMPWordModularReduce(const CMPInt* a, CMPWord m, CMPWord* r);
int CMP_FullCMPWordModReduce(const CMPInt* a, CMPWord m, CMPWord* r);
int CMP_ModAdd(const CMPInt* a, const CMPInt* b, const CMPInt* n, CMPInt* out);
int CMP_ModSubtract(const CMPInt* a, const CMPInt* b, const CMPInt* n, CMPInt* out);
int CMP_ModMultiply(const CMPInt* a, const CMPInt* b, const CMPInt* n, CMPInt* out);
int CMP_ComputeGCD(const CMPInt* a, const CMPInt* b, CMPInt* out);
int CMP_ModInvert(const CMPInt* a, const CMPInt* n, CMPInt* out);
// Extended Euclid on a < n: gcd = gcd(a, n) and coefficient x with
// x * a = gcd (mod n), 0 <= x < n. ModInvert runs on it.
int CMP_ComputeExtendedGCD(const CMPInt* a, const CMPInt* n, CMPInt* coefficient, CMPInt* gcd);

// Kernels shared with the Montgomery arithmetic.
// acc += w * (count words of a from word start) * 2^(32*offset); the carry
// ripples up through acc, whose array must already be large enough
// (CMP_INVALID_VALUE otherwise). acc's length grows to cover the words written.
int CMP_VectorMultiply(CMPWord w, const CMPInt* a, int start, int count, CMPInt* acc, int offset);
// acc += a.value[i]^2 * 2^(64*i) for every word i of a.
int CMP_AddInTrace(const CMPInt* a, CMPInt* acc);
// Estimate of the next quotient word of a division step: the top two words of
// the partial remainder (hi:lo) over the top word of the normalised divisor,
// all ones when hi >= divisorTop. The estimate is never too small and at most
// two too large.
int CMP_EstimateMSWQuotient(CMPWord hi, CMPWord lo, CMPWord divisorTop, CMPWord* q);
// q, r = hi:lo / d when hi < d; otherwise q = all ones and r = 0.
int CMP_DivideTwoWordsByWord(CMPWord d, CMPWord hi, CMPWord lo, CMPWord* q, CMPWord* r);

// Montgomery arithmetic with radix R = 2^(32*length(n)) for an odd n, and
// coefficient c = -n^-1 mod 2^32.
int CMP_ComputeMontCoeff(const CMPInt* n, CMPWord* c);
int CMP_ConvertToMont(const CMPInt* a, const CMPInt* n, CMPInt* out);
int CMP_ConvertFromMont(const CMPInt* a, const CMPInt* n, CMPWord c, CMPInt* out);
int CMP_MontProduct(const CMPInt* a, const CMPInt* b, const CMPInt* n, CMPWord c, CMPInt* out);
int CMP_MontSquare(const CMPInt* a, const CMPInt* n, CMPWord c, CMPInt* out);

// out = base^exponent mod n; n odd (CMP_MODULUS) and base < n (CMP_RANGE).
int CMP_ModExp(const CMPInt* base, const CMPInt* exponent, const CMPInt* n, CMPInt* out);
// The RSA private operation by the Chinese remainder theorem:
// out = c^d mod p*q from dP = d mod (p-1), dQ = d mod (q-1), qInv = q^-1 mod p.
int CMP_ModExpCRT(const CMPInt* c, const CMPInt* p, const CMPInt* q, const CMPInt* dP,
                  const CMPInt* dQ, const CMPInt* qInv, CMPInt* out);

// Exponent windows: a width for an exponent of the given bit length (1 to
// 4; the table has 2^w entries), and bit readers. The exponentiation inside
// weighs its own widths (up to 6) against the modulus size.
int CMP_ComputeLogOfTableSize(int bitLength);
// The count bits of w ending at bit position top (top >= count - 1).
CMPWord CMP_GetBitsFromWord(CMPWord w, int top, int count);
// min(count, pos + 1) bits of a ending at bit position pos; pos is lowered by
// that number.
CMPWord CMP_GetBitsFromCMPInt(const CMPInt* a, int* pos, int count);
// The highest power of two not above w; 0 for 0.
CMPWord CMP_GetMSBitFromWord(CMPWord w);

#endif  // SECURITY_LIB_CRYPTO_CMPINT_H
