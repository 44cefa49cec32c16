// The bridge between UnicodeString and byte text in named character sets,
// through the converter framework. The framework's "ISO-10646-UCS-2" is
// big-endian: two bytes per unit, high byte first.
//
// The texts converted here include passwords (the setup library converts
// answer caches through these two calls), so every intermediate copy lives
// in a buffer of the security library's heap that is zeroed before it is
// released; only the result handed to the caller is not.
#include <cstddef>
#include <cstring>
#include <new>

#include "i18n/converters/encconv.h"
#include "i18n/converters/nlsenc.h"
#include "i18n/unicode/unicode.h"
#include "i18n/unicode/unistring.h"
#include "security/lib/util/memory.h"

namespace {

const char kUCS2[] = "ISO-10646-UCS-2";

// A zero-filled work buffer, wiped and freed at the end of its scope; null
// when memory ran out.
class WipedBuffer {
 public:
  explicit WipedBuffer(std::size_t size)
      : data_(static_cast<unsigned char*>(PORT_ZAlloc(size))), size_(size) {}
  ~WipedBuffer() { PORT_ZFree(data_, size_); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  unsigned char* data() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  unsigned char* data_;
  std::size_t size_;
};

}  // namespace

void UnicodeString::convertFrom(const char* bytes, const char* charset, int& status) {
  status = 0;
  const int n = lengthOf(bytes);
  if (n == 0) return;  // empty whatever the charset
  {
    EncodingConverter converter(charset != nullptr ? charset : "", kUCS2);
    if (converter.status() != NLS_SUCCESS) {
      status = kNoConverter;
    } else {
      auto* source = reinterpret_cast<const unsigned char*>(bytes);
      unsigned size = EncodingConverter::resultBufferSize(source, static_cast<unsigned>(n),
                                                          charset, kUCS2);
      WipedBuffer buffer(static_cast<std::size_t>(size) + 2);
      if (!buffer) status = kConversionFailed;
      if (status == 0) {
        unsigned written = converter.convert(source, static_cast<unsigned>(n), buffer.data(), size);
        if (converter.status() == NLS_SUCCESS && converter.remainderSize() == 0 &&
            written <= size) {
          int units = static_cast<int>(written / 2);
          resize(units);
          if (fBogus) {
            status = kConversionFailed;
            return;
          }
          const unsigned char* b = buffer.data();
          for (int i = 0; i < units; ++i) {
            fChars[i] = static_cast<unsigned short>((b[2 * i] << 8) | b[2 * i + 1]);
          }
          return;
        }
        status = kConversionFailed;
      }
    }
  }
  // No converter, or the conversion failed: the bytes read as Latin-1, and
  // the string marked.
  assignWidened(bytes, n);
  fBogus = true;
}

UnicodeString::UnicodeString(const char* bytes, const char* charset) {
  int status = 0;
  convertFrom(bytes, charset, status);
}

UnicodeString::UnicodeString(const char* bytes, const char* charset, int& status) {
  convertFrom(bytes, charset, status);
}

char* UnicodeString::toCString(const char* charset) const {
  int status = 0;
  return toCString(charset, status);
}

char* UnicodeString::toCString(const char* charset, int& status) const {
  status = 0;
  if (fLength == 0) {
    char* empty = new (std::nothrow) char[1];
    if (empty != nullptr) empty[0] = 0;
    return empty;
  }
  EncodingConverter converter(kUCS2, charset != nullptr ? charset : "");
  if (converter.status() != NLS_SUCCESS) {
    status = kNoConverter;
    return toCStringTruncate();
  }
  const unsigned length = 2 * static_cast<unsigned>(fLength);
  WipedBuffer source(length);
  if (!source) {
    status = kConversionFailed;
    return toCStringTruncate();
  }
  unsigned char* units = source.data();
  for (int i = 0; i < fLength; ++i) {
    units[2 * i] = static_cast<unsigned char>(fChars[i] >> 8);
    units[2 * i + 1] = static_cast<unsigned char>(fChars[i]);
  }
  unsigned size = EncodingConverter::resultBufferSize(units, length, kUCS2, charset);
  WipedBuffer converted(static_cast<std::size_t>(size) + 1);
  if (!converted) {
    status = kConversionFailed;
    return toCStringTruncate();
  }
  unsigned written = converter.convert(units, length, converted.data(), size);
  if (converter.status() == NLS_SUCCESS && converter.remainderSize() == 0 && written <= size) {
    char* result = new (std::nothrow) char[written + 1];
    if (result != nullptr) {
      std::memcpy(result, converted.data(), written);
      result[written] = 0;
      return result;
    }
  }
  status = kConversionFailed;
  return toCStringTruncate();
}

signed char UnicodeString::compareIgnoreCase(const char* bytes, const char* charset) const {
  UnicodeString other(bytes, charset);
  return compareIgnoreCase(other);
}
