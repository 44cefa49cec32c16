// A converter library for the tests of library loading: "x-test-rot13" to
// UCS-2, rotating ASCII letters by 13.
#include <new>

#include "i18n/converters/encconv.h"

namespace {

class Rot13ToUnicode : public TEncodingConverter {
 public:
  Rot13ToUnicode()
      : TEncodingConverter("x-test-rot13", "ISO-10646-UCS-2", nullptr, nullptr, nullptr, 0, 2,
                           nullptr, 0, 0) {}
  std::int32_t Convert(unsigned char* target, unsigned* written, unsigned capacity,
                       const unsigned char* source, unsigned length, unsigned* consumed) override {
    unsigned n = 0;
    // Stops before a unit that would not fit whole: a capacity of 5 takes two source bytes and
    // writes 4.
    for (; n < length && 2 * n + 2 <= capacity; ++n) {
      unsigned char c = source[n];
      // The modulus wraps the second half of the alphabet: 'n' is 13, and 13 + 13 = 26 gives 0, so
      // 'a'.
      if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>('a' + (c - 'a' + 13) % 26);
      // High byte first; it is zero because each source byte becomes one unit below 0x100.
      target[2 * n] = 0;
      target[2 * n + 1] = c;
    }
    *written = 2 * n;
    *consumed = n;
    return n == length ? NLS_SUCCESS : NLS_RESULT_TRUNCATED;
  }
};

}  // namespace

extern "C" TEncodingConverter* NewRot13ToUnicodeConverter() {
  return new (std::nothrow) Rot13ToUnicode();
}
