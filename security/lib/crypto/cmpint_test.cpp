/*
 * The tests check multi-word integer arithmetic in two ways: with small hand-worked values that
 * fix results and error codes, and with seeded pseudo-random operands whose results are compared
 * with an independent oracle. Operands travel as big-endian byte strings: Set loads one into a
 * ScopedCMPInt, a CMP_ function computes, and Get returns the result without leading zeros, so
 * that zero is the empty string. The oracle works on the same byte strings and never sees the word
 * layout. Some tests write the length and value words directly to reach states that Set does not
 * produce.
 */
#include "security/lib/crypto/cmpint.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "security/lib/crypto/internal.h"
#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/crypto/test_keys.h"

namespace {

using Bytes = oracle::Bytes;
using crypto_test::Get;
using crypto_test::Set;
using crypto_test::StripZeros;
using ks::crypto::ScopedCMPInt;



// Two digits make one byte, so "010001" gives 01 00 01. An odd last digit is dropped because the
// loop needs a full pair, and std::stoi throws if a pair does not start with a hex digit.
Bytes Hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// A fixed seed gives the same operands on every run, so a failure can be repeated. Each call
// advances one shared generator, which means that adding or reordering draws in a test changes all
// operands after that point.
class Rng {
 public:
  explicit Rng(uint64_t seed) : gen_(seed) {}
  Bytes Random(size_t n) {
    Bytes b(n);
    // One 64-bit draw is spent on each byte and its low 8 bits are kept.
    for (auto& x : b) x = static_cast<uint8_t>(gen_());
    // Some operands are extreme: all ones, a single top bit, sparse.
    switch (gen_() % 8) {
      // Three of the eight outcomes replace or alter the random bytes. The draw is made for n = 0
      // too, and the tests on n keep b[0] from being touched in an empty vector.
      case 0:
        std::fill(b.begin(), b.end(), 0xff);
        break;
      case 1:
        std::fill(b.begin(), b.end(), 0);
        if (n) b[0] = 0x80;
        break;
      case 2:
        // A leading zero byte makes the value shorter than its encoding, so the conversion has to
        // drop it.
        if (n) b[0] = 0;
        break;
      default:
        break;
    }
    return b;
  }
  // Gives an odd value of exactly n significant bytes, as Montgomery arithmetic needs an odd
  // modulus. Setting b[0] to 1 undoes a leading zero from Random. With n = 1 the result can be the
  // value 1, so a modulus of 1 does occur in the tests.
  Bytes Odd(size_t n) {
    Bytes b = Random(n);
    if (n) {
      b[n - 1] |= 1;
      if (b[0] == 0) b[0] = 1;
    }
    return b;
  }
  uint64_t Next() { return gen_(); }

 private:
  std::mt19937_64 gen_;
};

// Operand sizes in bytes: zero, one byte, one word and its neighbours, two
// words and the 64-bit limb boundaries, and key sizes.
const size_t kSizes[] = {0, 1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 63, 64, 65, 128, 129};

TEST(CMPIntTest, EdgeValues) {
  ScopedCMPInt a;
  EXPECT_EQ(CMP_BitLengthOfCMPInt(a), 0);  // never assigned
  // Empty input is the number zero, held as one word. Its bit length is reported as 1, which sets
  // it apart from the 0 of an integer never assigned.
  Set(a, {});
  EXPECT_EQ(a.get()->length, 1);
  EXPECT_EQ(CMP_BitLengthOfCMPInt(a), 1);
  EXPECT_EQ(CMP_OctetLengthOfCMPInt(a), 1);
  unsigned char out[8];
  // Starts at a value no call here should return, so the check below proves that len was written.
  unsigned len = 99;
  ASSERT_EQ(CMP_CMPIntToOctetString(a, 8, &len, out), 0);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(out[0], 0);
  // The first number is the exact output length, the second the room in the buffer. Zero is
  // therefore written as four 00 bytes and len reports 4, not the single byte of the plain form.
  ASSERT_EQ(CMP_CMPIntToFixedLenOctetStr(a, 4, 8, &len, out), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(Bytes(out, out + 4), Bytes(4, 0));
  ASSERT_EQ(CMP_CMPIntToSignedOctetString(a, 8, &len, out), 0);
  EXPECT_EQ(len, 1u);

  // Leading zero bytes do not count: 00 00 01 has one significant bit.
  Set(a, {0, 0, 1});
  EXPECT_EQ(CMP_BitLengthOfCMPInt(a), 1);

  // A first byte of 80 or above gains a 00 in the signed form only.
  Set(a, {0x80, 0x01});
  ASSERT_EQ(CMP_CMPIntToOctetString(a, 8, &len, out), 0);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0x80, 0x01}));
  ASSERT_EQ(CMP_CMPIntToSignedOctetString(a, 8, &len, out), 0);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0x00, 0x80, 0x01}));
  Set(a, {0x7f, 0x01});
  ASSERT_EQ(CMP_CMPIntToSignedOctetString(a, 8, &len, out), 0);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0x7f, 0x01}));

  // Short outputs.
  Set(a, {1, 2, 3, 4, 5});
  EXPECT_EQ(CMP_CMPIntToOctetString(a, 4, &len, out), CMP_OUTPUT_LENGTH);
  // Four bytes with the top bit set need five in signed form, 00 81 02 03 04, so a limit of 4 is
  // too small although the plain form would fit.
  Set(a, {0x81, 2, 3, 4});
  EXPECT_EQ(CMP_CMPIntToSignedOctetString(a, 4, &len, out), CMP_OUTPUT_LENGTH);
  // A fixed length of 3 cannot hold four significant bytes, and a fixed length of 6 does not fit a
  // buffer of 5. Both give the same code; with room for 6 the value is padded on the left.
  EXPECT_EQ(CMP_CMPIntToFixedLenOctetStr(a, 3, 8, &len, out), CMP_FIXED_LENGTH);
  EXPECT_EQ(CMP_CMPIntToFixedLenOctetStr(a, 6, 5, &len, out), CMP_FIXED_LENGTH);
  ASSERT_EQ(CMP_CMPIntToFixedLenOctetStr(a, 6, 6, &len, out), 0);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{0, 0, 0x81, 2, 3, 4}));
}

TEST(CMPIntTest, MalformedAndNegativeResults) {
  ScopedCMPInt a, b, out;
  // Five bytes fill two words: a is 2^32 and b is 2^33, so the low words are equal and the top
  // words decide the sign.
  Set(a, {1, 0, 0, 0, 0});
  Set(b, {2, 0, 0, 0, 0});
  // Subtracting a larger number fails and never wraps.
  EXPECT_EQ(CMP_Subtract(a, b, out), CMP_NEGATIVE);
  // The second argument is the one changed, so this is a - b again and not b - a.
  EXPECT_EQ(CMP_SubtractInPlace(b, a), CMP_NEGATIVE);
  CMP_CMPWordToCMPInt(3, a);
  EXPECT_EQ(CMP_SubtractCMPWord(4, a), CMP_NEGATIVE);
  int sign = 0;
  Set(a, {1});
  // The sign tells which operand was larger: 1 is below 2^33, hence -1, while the difference
  // itself is given without a sign.
  ASSERT_EQ(CMP_AbsDifference(a, b, &sign, out), 0);
  EXPECT_EQ(sign, -1);

  // A top word of 0 above length 1 is malformed.
  ASSERT_EQ(CMP_realloc(4, a), 0);
  a.get()->value[0] = 1;
  a.get()->value[1] = 0;
  a.get()->length = 2;
  EXPECT_EQ(CMP_Add(a, b, out), CMP_INVALID_VALUE);
  EXPECT_EQ(CMP_Move(a, out), CMP_INVALID_VALUE);
  unsigned len;
  unsigned char buf[16];
  EXPECT_EQ(CMP_CMPIntToOctetString(a, 16, &len, buf), CMP_INVALID_VALUE);
  EXPECT_EQ(CMP_PowerOfTwo(-1, out), CMP_INVALID_VALUE);

  Set(a, {5});
  Set(b, {});
  ScopedCMPInt q, r;
  // The same zero in b is reported differently by role: as a divisor it gives CMP_ZERO_DIVIDE, as
  // a modulus CMP_MODULUS, and as both operands of a GCD CMP_ZERO_GCD.
  EXPECT_EQ(CMP_Divide(a, b, q, r), CMP_ZERO_DIVIDE);
  EXPECT_EQ(CMP_ModularReduce(a, b, out), CMP_MODULUS);
  CMPWord w;
  EXPECT_EQ(CMP_CMPWordModularReduce(a, 0, &w), CMP_MODULUS);
  EXPECT_EQ(CMP_ComputeGCD(b, b, out), CMP_ZERO_GCD);

  // Inverse of a value sharing a factor with the modulus; of a value >= n.
  Set(a, {6});
  Set(b, {9});
  EXPECT_EQ(CMP_ModInvert(a, b, out), CMP_NO_INVERSE);
  EXPECT_EQ(CMP_ModInvert(b, b, out), CMP_RANGE);
  Set(a, {2});
  ASSERT_EQ(CMP_ModInvert(a, b, out), 0);
  EXPECT_EQ(Get(out), Bytes{5});
}

TEST(CMPIntTest, ShiftsBitsAndWords) {
  ScopedCMPInt a;
  Set(a, {});
  // Bit 70 is bit 6 of word 2, so three words are needed. The highest bit is number 70, giving a
  // bit length of 71 and 96 - 71 = 25 zero bits above it in the top word.
  ASSERT_EQ(CMP_SetBit(70, a), 0);
  EXPECT_EQ(a.get()->length, 3);
  EXPECT_EQ(CMP_BitLengthOfCMPInt(a), 71);
  int bit = 0;
  CMP_GetBit(70, a, &bit);
  EXPECT_EQ(bit, 1);
  // Bits past the stored words read as 0, and clearing such a bit, as with 900 below, succeeds
  // without effect.
  CMP_GetBit(500, a, &bit);
  EXPECT_EQ(bit, 0);
  int lead = 0;
  CMP_GetOffsetOfMSB(a, &lead);
  EXPECT_EQ(lead, 25);
  // Clearing the one set bit leaves zero words on top; the length must drop to 1 again to keep the
  // number well formed.
  ASSERT_EQ(CMP_ClearBit(70, a), 0);
  EXPECT_EQ(a.get()->length, 1);
  EXPECT_EQ(CMP_ClearBit(900, a), 0);

  Set(a, Hex("0123456789abcdef0011"));
  // 37 bits are one whole word and 5 bits, so both the word move and the bit carry between words
  // are used in each direction.
  ASSERT_EQ(CMP_ShiftLeftByBits(37, a), 0);
  ASSERT_EQ(CMP_ShiftRightByBits(37, a), 0);
  EXPECT_EQ(Get(a), Hex("0123456789abcdef0011"));
  // The value has three words, so moving it down by ten leaves nothing but a one-word zero.
  ASSERT_EQ(CMP_ShiftRightByCMPWords(10, a), 0);
  EXPECT_EQ(Get(a), Bytes{});
  EXPECT_EQ(a.get()->length, 1);
  Set(a, {1});
  ASSERT_EQ(CMP_ShiftLeftByCMPWords(0, a), 0);
  // Appending moves the value up one word and puts the new word at the bottom. For zero, as in the
  // second case, no empty word may be left above the 7.
  ASSERT_EQ(CMP_AppendWord(0xdeadbeef, a), 0);
  EXPECT_EQ(Get(a), Hex("01deadbeef"));
  Set(a, {});
  ASSERT_EQ(CMP_AppendWord(7, a), 0);
  EXPECT_EQ(Get(a), Bytes{7});
  ASSERT_EQ(CMP_PowerOfTwo(64, a), 0);
  EXPECT_EQ(Get(a), Hex("010000000000000000"));
  // Adding and removing ffffffff returns to 2^64. Taking 1 more borrows through both lower words
  // and empties the third, and adding 1 back carries through both and needs the third word again.
  ASSERT_EQ(CMP_AddCMPWord(0xffffffff, a), 0);
  ASSERT_EQ(CMP_SubtractCMPWord(0xffffffff, a), 0);
  ASSERT_EQ(CMP_SubtractCMPWord(1, a), 0);
  EXPECT_EQ(Get(a), Hex("ffffffffffffffff"));
  ASSERT_EQ(CMP_AddCMPWord(1, a), 0);
  EXPECT_EQ(a.get()->length, 3);

  ASSERT_EQ(CMP_realloc(8, a), 0);
  a.get()->value[0] = 5;
  a.get()->value[1] = 0;
  a.get()->value[2] = 0;
  // The first argument is the length to start from; the zero word at index 1 is dropped and the 5
  // in word 0 stays.
  ASSERT_EQ(CMP_RecomputeLength(2, a), 0);
  EXPECT_EQ(a.get()->length, 1);

  EXPECT_EQ(CMP_GetMSBitFromWord(0), 0u);
  EXPECT_EQ(CMP_GetMSBitFromWord(0x50), 0x40u);
  EXPECT_EQ(CMP_GetBitsFromWord(0xf0, 7, 4), 0xfu);
  Set(a, Hex("010001"));  // 65537, 17 bits: windows of 3 leave 2 at the end
  // The position is the number of the highest bit still to be read, and each call moves it down.
  // From 16, five windows cover bits 16 to 2; the last has bits 1 and 0 left and yields 01 = 1,
  // after which the position is negative and the loop ends.
  int pos = CMP_BitLengthOfCMPInt(a) - 1;
  std::vector<CMPWord> windows;
  while (pos >= 0) windows.push_back(CMP_GetBitsFromCMPInt(a, &pos, 3));
  EXPECT_EQ(windows, (std::vector<CMPWord>{4, 0, 0, 0, 0, 1}));
  Set(a, Hex("0180000000"));  // a window spanning two words
  // Bits 32 and 31 are set, on either side of a word boundary. Bits 32 to 29 read 1100, which is
  // c, and the next position is 28.
  pos = 32;
  EXPECT_EQ(CMP_GetBitsFromCMPInt(a, &pos, 4), 0xcu);
  EXPECT_EQ(pos, 28);

  // The result is not the base-2 logarithm of the argument: 16 gives 3 and 64 gives 4, and 17
  // still gives 3.
  EXPECT_EQ(CMP_ComputeLogOfTableSize(1), 1);
  EXPECT_EQ(CMP_ComputeLogOfTableSize(4), 2);
  EXPECT_EQ(CMP_ComputeLogOfTableSize(16), 3);
  EXPECT_EQ(CMP_ComputeLogOfTableSize(17), 3);
  EXPECT_EQ(CMP_ComputeLogOfTableSize(64), 4);
}

// Pairs every size in kSizes with every other and with itself, so operands of very different
// lengths meet in both orders.
TEST(CMPIntTest, ArithmeticAgreesWithOracle) {
  Rng rng(0x5eed);
  ScopedCMPInt a, b, out, q, r;
  for (size_t sa : kSizes) {
    for (size_t sb : kSizes) {
      for (int round = 0; round < 3; ++round) {
        Bytes x = rng.Random(sa), y = rng.Random(sb);
        Set(a, x);
        Set(b, y);
        SCOPED_TRACE(testing::Message() << sa << "x" << sb << " round " << round);
        ASSERT_EQ(CMP_Add(a, b, out), 0);
        EXPECT_EQ(Get(out), oracle::Add(x, y));
        ASSERT_EQ(CMP_Multiply(a, b, out), 0);
        EXPECT_EQ(Get(out), oracle::Mul(x, y));
        int sign = 0;
        ASSERT_EQ(CMP_AbsDifference(a, b, &sign, out), 0);
        // The sign picks the order in which the oracle subtracts without going below zero. If the
        // operands are equal, either order gives zero.
        EXPECT_EQ(Get(out), sign > 0 ? oracle::Sub(x, y) : oracle::Sub(y, x));
        // A zero divisor skips the rest of the round, the in-place steps included.
        if (StripZeros(y).empty()) continue;
        Bytes eq, er;
        oracle::DivMod(x, y, &eq, &er);
        ASSERT_EQ(CMP_Divide(a, b, q, r), 0);
        EXPECT_EQ(Get(q), eq);
        EXPECT_EQ(Get(r), er);
        ASSERT_EQ(CMP_ModularReduce(a, b, out), 0);
        EXPECT_EQ(Get(out), er);
        if (!StripZeros(x).empty()) {
          ASSERT_EQ(CMP_ComputeGCD(a, b, out), 0);
          EXPECT_EQ(Get(out), oracle::Gcd(x, y));
        }
        // In place: b += a, then b -= a.
        ASSERT_EQ(CMP_AddInPlace(a, b), 0);
        ASSERT_EQ(CMP_SubtractInPlace(a, b), 0);
        EXPECT_EQ(Get(b), StripZeros(y));
      }
    }
  }
}

// Two word-sized reductions must agree with the oracle and with each other, then two accumulating
// kernels are checked on one running sum.
TEST(CMPIntTest, WordReductionsAndKernels) {
  Rng rng(7);
  ScopedCMPInt a, acc;
  const CMPWord moduli[] = {1, 2, 3, 255, 65535, 65536, 65537, 0x7fffffff, 0xffffffff};
  for (size_t s : kSizes) {
    Bytes x = rng.Random(s);
    Set(a, x);
    for (CMPWord m : moduli) {
      CMPWord r1 = 0, r2 = 0;
      ASSERT_EQ(CMP_CMPWordModularReduce(a, m, &r1), 0);
      ASSERT_EQ(CMP_FullCMPWordModReduce(a, m, &r2), 0);
      Bytes mb = {static_cast<uint8_t>(m >> 24), static_cast<uint8_t>(m >> 16), static_cast<uint8_t>(m >> 8),
                  static_cast<uint8_t>(m)};
      Bytes q, r;
      oracle::DivMod(x, mb, &q, &r);
      ScopedCMPInt rr;
      Set(rr, r);
      // The remainder is below a 32-bit modulus, so it fits word 0, and Set gives a zero remainder
      // a word 0 as well.
      EXPECT_EQ(r1, rr.get()->value[0]);
      EXPECT_EQ(r2, r1);
    }
    // acc += w * a * 2^(32*3), and the squares of a's words.
    Bytes base = rng.Random(20);
    Set(acc, base);
    // The kernels add into existing storage, so the room is made first. The shifted product can
    // reach length + 4 words and the squares 2 * length, with a carry on top; 2 * length + 8
    // covers both.
    ASSERT_EQ(CMP_realloc(a.get()->length * 2 + 8, acc), 0);
    CMPWord w = static_cast<CMPWord>(rng.Next());
    ASSERT_EQ(CMP_VectorMultiply(w, a, 0, a.get()->length, acc, 3), 0);
    // 01 followed by twelve zero bytes is 2^96, the same shift as the offset of 3 words in the
    // call above.
    Bytes shifted = oracle::Mul(x, Hex("01000000000000000000000000"));
    Bytes wb = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8),
                static_cast<uint8_t>(w)};
    Bytes expect = oracle::Add(base, oracle::Mul(shifted, wb));
    EXPECT_EQ(Get(acc), expect);
    ASSERT_EQ(CMP_AddInTrace(a, acc), 0);
    for (int i = 0; i < a.get()->length; ++i) {
      uint64_t sq = static_cast<uint64_t>(a.get()->value[i]) * a.get()->value[i];
      // The square of word i belongs at word 2i, which is 8i zero bytes below its own 8 bytes. For
      // i = 1 that makes 16 bytes, the square times 2^64.
      Bytes t(8 * static_cast<size_t>(i) + 8, 0);
      for (int k = 0; k < 8; ++k) t[7 - k] = static_cast<uint8_t>(sq >> (8 * k));
      expect = oracle::Add(expect, t);
    }
    EXPECT_EQ(Get(acc), expect);
  }
  // A kernel whose accumulator is too small is refused, not overrun.
  Set(a, Hex("ffffffffffffffff"));
  ScopedCMPInt small;
  Set(small, Hex("ffffffff"));
  // The refusal below depends on this size: two words times one word can need three, and only two
  // are there.
  ASSERT_EQ(small.get()->space, 2);
  EXPECT_EQ(CMP_VectorMultiply(0xffffffff, a, 0, 2, small, 0), CMP_INVALID_VALUE);

  CMPWord q = 0, r = 0;
  // The arguments are divisor, high word, low word. Dividing by 2^31 doubles the high word and
  // adds the top bit of the low one, 2468acf0 + 1, and leaves the low 31 bits, 1abcdef0.
  ASSERT_EQ(CMP_DivideTwoWordsByWord(0x80000000u, 0x12345678u, 0x9abcdef0u, &q, &r), 0);
  EXPECT_EQ(q, 0x2468acf1u);
  EXPECT_EQ(r, 0x1abcdef0u);
  // When the high word is not below the divisor the quotient does not fit a word; here it would be
  // 2^32. The expected answer is then ffffffff with remainder 0.
  ASSERT_EQ(CMP_DivideTwoWordsByWord(5, 5, 0, &q, &r), 0);
  EXPECT_EQ(q, 0xffffffffu);
  EXPECT_EQ(r, 0u);
}

TEST(CMPIntTest, ModularOperationsAgreeWithOracle) {
  Rng rng(99);
  ScopedCMPInt a, b, n, out;
  for (size_t sn : kSizes) {
    if (sn == 0) continue;
    for (int round = 0; round < 6; ++round) {
      Bytes nb = rng.Random(sn);
      // A random modulus can be zero, above all at one byte, and no reduction is possible by it.
      if (StripZeros(nb).empty()) nb.back() = 3;
      Bytes x, y, t;
      // Both operands are reduced first, since the modular functions are compared on values below
      // n. y starts from three more bytes so that its reduction does real work.
      oracle::DivMod(rng.Random(sn), nb, &t, &x);
      oracle::DivMod(rng.Random(sn + 3), nb, &t, &y);
      Set(n, nb);
      Set(a, x);
      Set(b, y);
      SCOPED_TRACE(testing::Message() << "size " << sn << " round " << round);
      ASSERT_EQ(CMP_ModAdd(a, b, n, out), 0);
      Bytes sum = oracle::Add(x, y), r;
      oracle::DivMod(sum, nb, &t, &r);
      EXPECT_EQ(Get(out), r);
      ASSERT_EQ(CMP_ModMultiply(a, b, n, out), 0);
      EXPECT_EQ(Get(out), oracle::ModMul(x, y, nb));
      ASSERT_EQ(CMP_ModSubtract(a, b, n, out), 0);
      // The oracle subtracts without signs, so n is added first: y is below n, hence x + n - y
      // stays positive.
      Bytes d = oracle::Sub(oracle::Add(x, StripZeros(nb)), y);
      oracle::DivMod(d, nb, &t, &r);
      EXPECT_EQ(Get(out), r);
      // Inverse where it exists; -12 where it does not.
      if (CMP_Compare(a, n) < 0) {
        auto inv = oracle::ModInverse(x, nb);
        int st = CMP_ModInvert(a, n, out);
        // With a modulus of 1 for which the oracle does give an inverse, neither branch is taken
        // and the status is left open.
        if (inv && !(StripZeros(nb) == Bytes{1})) {
          ASSERT_EQ(st, 0);
          EXPECT_EQ(Get(out), *inv);
        } else if (!inv) {
          EXPECT_EQ(st, CMP_NO_INVERSE);
        }
      }
    }
  }
  // A difference that is a multiple of n gives 0.
  Set(a, {10});
  Set(b, {3, 0x0a});
  Set(n, {3, 0});
  ASSERT_EQ(CMP_ModSubtract(a, b, n, out), 0);
  EXPECT_EQ(Get(out), Bytes{});
}

TEST(CMPIntTest, InverseOfLargeOperands) {
  // Long Euclid sequences: a prime modulus and random values, plus the even
  // modulus of RSA key generation.
  Rng rng(1234);
  ScopedCMPInt a, n, out;
  for (size_t sn : {20, 64, 128, 256}) {
    for (int round = 0; round < 20; ++round) {
      Bytes nb = rng.Random(sn);
      if (nb.empty() || StripZeros(nb).size() < 2) continue;
      // Odd rounds force an even modulus, while even rounds keep the bit that was drawn.
      if (round % 2) nb.back() &= 0xfe;
      Bytes x, t;
      oracle::DivMod(rng.Random(sn), nb, &t, &x);
      // 65537 is far smaller than these moduli, so the first division step is very uneven. Rounds
      // 0, 5, 10 and 15 use it, which pairs it with forced even moduli too.
      if (round % 5 == 0) x = {1, 0, 1};
      Set(n, nb);
      Set(a, x);
      auto inv = oracle::ModInverse(x, nb);
      int st = CMP_ModInvert(a, n, out);
      if (inv) {
        ASSERT_EQ(st, 0);
        EXPECT_EQ(Get(out), *inv);
      } else {
        EXPECT_EQ(st, CMP_NO_INVERSE);
      }
    }
  }
}

TEST(CMPIntTest, MontgomeryProductsUseThe32BitRadix) {
  Rng rng(5);
  ScopedCMPInt a, b, n, out, am, bm;
  for (size_t sn : {1, 4, 5, 8, 12, 33, 64, 128}) {
    Bytes nb = rng.Odd(sn), x, y, t;
    oracle::DivMod(rng.Random(sn), nb, &t, &x);
    oracle::DivMod(rng.Random(sn), nb, &t, &y);
    Set(n, nb);
    Set(a, x);
    Set(b, y);
    CMPWord c = 0;
    ASSERT_EQ(CMP_ComputeMontCoeff(n, &c), 0);
    // The coefficient is -1/n modulo 2^32 and depends on the lowest word alone. For a low word of
    // 5 it is 33333333, as 5 * 33333333 = ffffffff.
    EXPECT_EQ(static_cast<CMPWord>(c * n.get()->value[0]), 0xffffffffu);
    ASSERT_EQ(CMP_ConvertToMont(a, n, am), 0);
    ASSERT_EQ(CMP_ConvertToMont(b, n, bm), 0);
    // R = 2^(32 len(n)): aR is a shifted by len(n) words.
    Bytes shifted = x;
    // The shift counts whole words, not bytes of n: a 5-byte modulus takes two words, so eight
    // zero bytes are added and R is 2^64.
    shifted.insert(shifted.end(), 4 * static_cast<size_t>(n.get()->length), 0);
    Bytes r;
    oracle::DivMod(shifted, nb, &t, &r);
    EXPECT_EQ(Get(am), r);
    // The product of aR and bR comes out as abR, so one conversion back leaves ab modulo n. The
    // conversion also reads and writes the same integer here.
    ASSERT_EQ(CMP_MontProduct(am, bm, n, c, out), 0);
    ASSERT_EQ(CMP_ConvertFromMont(out, n, c, out), 0);
    EXPECT_EQ(Get(out), oracle::ModMul(x, y, nb));
    ASSERT_EQ(CMP_MontSquare(am, n, c, out), 0);
    ASSERT_EQ(CMP_ConvertFromMont(out, n, c, out), 0);
    EXPECT_EQ(Get(out), oracle::ModMul(x, x, nb));
  }
  // An even number has no inverse modulo 2^32, so no coefficient exists.
  Set(n, {4});
  CMPWord c;
  EXPECT_EQ(CMP_ComputeMontCoeff(n, &c), CMP_MODULUS);
  Set(a, {5});
  Set(n, {5});
  EXPECT_EQ(CMP_ConvertToMont(a, n, out), CMP_RANGE);
}

TEST(CMPIntTest, ModExpAgreesWithOracle) {
  Rng rng(77);
  ScopedCMPInt base, e, n, out;
  const size_t expSizes[] = {0, 1, 2, 3, 8, 9, 20, 64, 128};
  for (size_t sn : kSizes) {
    if (sn == 0) continue;
    for (size_t se : expSizes) {
      Bytes nb = rng.Odd(sn), x, t;
      oracle::DivMod(rng.Random(sn), nb, &t, &x);
      Bytes eb = rng.Random(se);
      Set(n, nb);
      Set(base, x);
      Set(e, eb);
      SCOPED_TRACE(testing::Message() << "modulus " << sn << " exponent " << se);
      ASSERT_EQ(CMP_ModExp(base, e, n, out), 0);
      EXPECT_EQ(Get(out), oracle::ModExp(x, eb, nb));
    }
  }
  // The unrolled kernel sizes of 1536- to 4096-bit moduli.
  for (size_t sn : {96, 192, 256, 512}) {
    Bytes nb = rng.Odd(sn), x, t;
    oracle::DivMod(rng.Random(sn), nb, &t, &x);
    // The 4096-bit modulus gets an exponent of 8 bytes in place of 64, which means about 64
    // squarings and not 512.
    Bytes eb = rng.Random(sn == 512 ? 8 : 64);
    Set(n, nb);
    Set(base, x);
    Set(e, eb);
    ASSERT_EQ(CMP_ModExp(base, e, n, out), 0);
    EXPECT_EQ(Get(out), oracle::ModExp(x, eb, nb)) << sn;
  }
  // x^0 = 1, x^1 = x, 65537; even modulus; base not below the modulus.
  Set(n, Hex("c3a1"));
  Set(base, Hex("1234"));
  Set(e, {});
  ASSERT_EQ(CMP_ModExp(base, e, n, out), 0);
  EXPECT_EQ(Get(out), Bytes{1});
  Set(e, {1});
  ASSERT_EQ(CMP_ModExp(base, e, n, out), 0);
  EXPECT_EQ(Get(out), Hex("1234"));
  Set(e, Hex("010001"));
  ASSERT_EQ(CMP_ModExp(base, e, n, out), 0);
  EXPECT_EQ(Get(out), oracle::ModExp(Hex("1234"), Hex("010001"), Hex("c3a1")));
  Set(n, Hex("c3a2"));
  EXPECT_EQ(CMP_ModExp(base, e, n, out), CMP_MODULUS);
  Set(n, Hex("1235"));
  Set(base, Hex("1235"));
  EXPECT_EQ(CMP_ModExp(base, e, n, out), CMP_RANGE);
}

TEST(CMPIntTest, DoubleExponentiationInOnePass) {
  Rng rng(11);
  ks::crypto::detail::OddModulus mod;
  ScopedCMPInt n, b1, e1, b2, e2, out;
  for (size_t sn : {8, 64, 128}) {
    Bytes nb = rng.Odd(sn), x, y, t;
    oracle::DivMod(rng.Random(sn), nb, &t, &x);
    oracle::DivMod(rng.Random(sn), nb, &t, &y);
    // The second exponent is 9, 5 or 9 bytes long against 20 for the first, so the single pass has
    // to handle exponents of unequal length.
    Bytes f1 = rng.Random(20), f2 = rng.Random(sn % 20 + 1);
    Set(n, nb);
    Set(b1, x);
    Set(b2, y);
    Set(e1, f1);
    Set(e2, f2);
    // One object is set up again for each modulus, so nothing from the previous, differently sized
    // one may remain in use.
    ASSERT_EQ(mod.Init(n), 0);
    ASSERT_EQ(mod.Exp2(b1, e1, b2, e2, out), 0);
    EXPECT_EQ(Get(out), oracle::ModMul(oracle::ModExp(x, f1, nb), oracle::ModExp(y, f2, nb), nb)) << sn;
  }
  // The object still holds the last modulus of the loop, which is also what n holds, so the first
  // base equals the modulus and is out of range.
  EXPECT_EQ(mod.Exp2(n, e1, b2, e2, out), CMP_RANGE);
}

TEST(CMPIntTest, CrtEqualsPlainExponentiation) {
  // A 512-bit RSA key: p, q, d and the CRT values.
  const Bytes p = Hex("f7e75fdc469067ffdc4e847c51f452df"
                      "e0e3d9df5bb2d5b7fdcb0a1a8c2a7c1b");
  const Bytes q = Hex("e85cedf1c5f3bcc5d5d0cb1ab3b1e7e9"
                      "6d1b1f4de6d9e5b6f7e2c1c9bd1b7f05");
  // Only p and q need be prime for the identity below; take primes from the oracle.
  Bytes pp = p, qq = q;
  while (!oracle::IsPrime(pp)) pp = oracle::Add(pp, {2});
  while (!oracle::IsPrime(qq)) qq = oracle::Add(qq, {2});
  const std::optional<oracle::RsaParts> key = oracle::RsaFromPrimes(pp, qq);
  ASSERT_TRUE(key);
  const Bytes& n = key->n;
  Bytes t;
  ScopedCMPInt c, P, Q, DP, DQ, QI, out;
  Set(P, pp);
  Set(Q, qq);
  Set(DP, key->dp);
  Set(DQ, key->dq);
  Set(QI, key->qinv);
  Rng rng(3);
  for (int i = 0; i < 8; ++i) {
    Bytes m;
    oracle::DivMod(rng.Random(64), n, &t, &m);
    // Zero is tried first; the random draw above is still made, so later messages do not depend on
    // this line.
    if (i == 0) m = {};
    Set(c, m);
    ASSERT_EQ(CMP_ModExpCRT(c, P, Q, DP, DQ, QI, out), 0);
    // The oracle uses d and n alone, so a wrong CRT value or a wrong recombination of the two
    // halves would show as a difference.
    EXPECT_EQ(Get(out), oracle::ModExp(m, key->d, n));
  }
}

}  // namespace
