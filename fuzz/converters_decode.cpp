// Any bytes through every decoder and back out through its encoder, with a
// target size chosen by the first byte (small targets included).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "i18n/converters/internal.h"
#include "i18n/converters/nlsenc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    ks::nls::SetFailureReporting(false);
    NLS_EncInitialize(nullptr, nullptr);
    NLS_RegisterStaticLibrary(_STATICLINK_KSJPN_);
    NLS_RegisterStaticLibrary(_STATICLINK_KSCCK_);
    NLS_RegisterStaticLibrary(_STATICLINK_KSSB_);
    return true;
  }();
  (void)started;
  if (size < 1) return 0;
  static const char* const kNames[] = {
      "UTF-8", "ISO-10646-UCS-2", "ISO-10646-UCS-4", "UNICODE-1-1-UTF-7", "IMAP-MODIFIED-UTF-7",
      "ESCAPED_UNICODE", "ISO_8859-1:1987", "x-mac-roman", "ISO_8859-7:1987", "x-mac-symbol",
      "Shift_JIS", "Extended_UNIX_Code_Packed_Format_for_Japanese", "ISO-2022-JP", "Big5",
      "GB2312", "cns11643_1", "KS_C_5601-1987"};
  unsigned capacity = 1 + data[0] % 64;
  if (data[0] & 0x80) capacity = static_cast<unsigned>(size) * 8 + 16;
  const unsigned char* in = data + 1;
  unsigned length = static_cast<unsigned>(size - 1);
  std::vector<unsigned char> out(capacity), back(static_cast<size_t>(capacity) * 8 + 16);
  for (const char* name : kNames) {
    unsigned written = 0, again = 0;
    NLS_ConvertBuffer(name, "UTF-8", length ? in : data, length, out.data(), capacity, &written);
    NLS_ConvertBuffer("UTF-8", name, out.data(), written ? written : 1, back.data(),
                      static_cast<unsigned>(back.size()), &again);
  }
  unsigned count = 0;
  _NLS_AUTO_DETECT_RESULT r[1];
  NLS_DetectEncodingForBuffer(length ? in : data, length, r, 1, &count);
  return 0;
}
