// The bridge between UnicodeString and byte text in named character sets,
// through the converter framework. The framework's "ISO-10646-UCS-2" is
// big-endian: two bytes per unit, high byte first.
#include <cstring>
#include <new>
#include <vector>

#include "i18n/converters/encconv.h"
#include "i18n/converters/nlsenc.h"
#include "i18n/unicode/unicode.h"
#include "i18n/unicode/unistring.h"

namespace {

const char kUCS2[] = "ISO-10646-UCS-2";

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
      std::vector<unsigned char> buffer;
      try {
        buffer.assign(size + 2, 0);
      } catch (const std::bad_alloc&) {
        status = kConversionFailed;
      }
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
          for (int i = 0; i < units; ++i) {
            fChars[i] = static_cast<unsigned short>((buffer[2 * i] << 8) | buffer[2 * i + 1]);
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
  std::vector<unsigned char> source;
  try {
    source.resize(2 * static_cast<size_t>(fLength));
  } catch (const std::bad_alloc&) {
    status = kConversionFailed;
    return toCStringTruncate();
  }
  for (int i = 0; i < fLength; ++i) {
    source[2 * i] = static_cast<unsigned char>(fChars[i] >> 8);
    source[2 * i + 1] = static_cast<unsigned char>(fChars[i]);
  }
  const unsigned length = static_cast<unsigned>(source.size());
  unsigned size = EncodingConverter::resultBufferSize(source.data(), length, kUCS2, charset);
  char* result = new (std::nothrow) char[size + 1];
  if (result == nullptr) {
    status = kConversionFailed;
    return toCStringTruncate();
  }
  std::memset(result, 0, size + 1);
  unsigned written = converter.convert(source.data(), length,
                                       reinterpret_cast<unsigned char*>(result), size);
  if (converter.status() == NLS_SUCCESS && converter.remainderSize() == 0 && written <= size) {
    result[written] = 0;
    return result;
  }
  delete[] result;
  status = kConversionFailed;
  return toCStringTruncate();
}

signed char UnicodeString::compareIgnoreCase(const char* bytes, const char* charset) const {
  UnicodeString other(bytes, charset);
  return compareIgnoreCase(other);
}
