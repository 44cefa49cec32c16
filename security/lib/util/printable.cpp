// Printable (base64) encoding and decoding.
#include "security/lib/util/printable.h"

#include <array>
#include <cstring>

#include "platform/base/ascii.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

// The position of a character is its 6-bit value, 0 to 63.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character -> value; everything outside the alphabet is 0.
constexpr std::array<unsigned char, 256> kReverse = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    // A negative result marks a character that is no digit. Stored as it is, -1 would become 255
    // and spill into the bits of neighbouring digits.
    const int v = ks::base::Base64DigitValue(static_cast<char>(c));
    table[static_cast<std::size_t>(c)] = static_cast<unsigned char>(v < 0 ? 0 : v);
  }
  return table;
}();

// Converts one complete group; returns the bytes written (0-3).
unsigned int DecodeGroup(const unsigned char group[4], unsigned char* out) {
  // One output byte needs the first two digits, so "=" in either place leaves nothing to write.
  if (group[0] == '=' || group[1] == '=') return 0;
  const unsigned v0 = kReverse[group[0]], v1 = kReverse[group[1]];
  const unsigned v2 = kReverse[group[2]], v3 = kReverse[group[3]];
  // For "YWJj" the values are 24, 22, 9 and 35. The first byte is 96 | 1 = 97, the second (352 |
  // 2) cut to 8 bits = 98, the third (576 | 35) cut to 8 bits = 99: "abc".
  out[0] = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
  if (group[2] == '=') return 1;
  out[1] = static_cast<unsigned char>((v1 << 4) | (v2 >> 2));
  if (group[3] == '=') return 2;
  out[2] = static_cast<unsigned char>((v2 << 6) | v3);
  return 3;
}

// Splits 24 bits into four 6-bit indexes. "abc" is 61 62 63 in hex and gives 24, 22, 9 and 35,
// which is "YWJj".
void EncodeGroup(const unsigned char in[3], char* out) {
  out[0] = kAlphabet[in[0] >> 2];
  out[1] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
  out[2] = kAlphabet[((in[1] & 0x0f) << 2) | (in[2] >> 6)];
  out[3] = kAlphabet[in[2] & 0x3f];
}

// 16 groups are 64 characters of text, or 48 bytes of data.
constexpr unsigned int kGroupsPerLine = 16;

}  // namespace

ATOBContext* ATOB_NewContext() { return static_cast<ATOBContext*>(PORT_ZAlloc(sizeof(ATOBContext))); }

// The context can still hold characters of the last group, so it is cleared as it is freed.
void ATOB_DestroyContext(ATOBContext* cx) { PORT_ZFree(cx, sizeof(ATOBContext)); }

SECStatus ATOB_Begin(ATOBContext* cx) {
  cx->count = 0;
  return SEC_SUCCESS;
}

SECStatus ATOB_Update(ATOBContext* cx, unsigned char* output, unsigned int* outputLen, unsigned int maxOutputLen,
                      const char* input, unsigned int inputLen) {
  unsigned int written = 0;
  SECStatus rv = SEC_SUCCESS;
  for (unsigned int i = 0; i < inputLen; ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    // Skipped before counting, so a line break may fall inside a group, even between two calls.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    cx->group[cx->count++] = c;
    if (cx->count < 4) continue;
    cx->count = 0;
    // A whole group's room is asked for even when padding will make it shorter. Since written
    // never exceeds maxOutputLen, the subtraction cannot wrap. On failure *outputLen still counts
    // the groups decoded before this one.
    if (maxOutputLen - written < 3) {
      PORT_SetError(SECERR_OUTPUT_LEN);
      rv = SEC_FAILURE;
      break;
    }
    written += DecodeGroup(cx->group, output + written);
  }
  *outputLen = written;
  return rv;
}

SECStatus ATOB_End(ATOBContext* cx, unsigned char* output, unsigned int* outputLen, unsigned int maxOutputLen) {
  *outputLen = 0;
  if (cx->count == 0) return SEC_SUCCESS;
  // Tested before the context changes, so the caller can try again with more room.
  if (maxOutputLen < 3) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  // A pending "YQ" becomes "YQ==" and gives one byte. A lone "Y" becomes "Y===" and gives none,
  // without an error.
  for (unsigned int i = cx->count; i < 4; ++i) cx->group[i] = '=';
  cx->count = 0;
  *outputLen = DecodeGroup(cx->group, output);
  return SEC_SUCCESS;
}

BTOAContext* BTOA_NewContext() { return static_cast<BTOAContext*>(PORT_ZAlloc(sizeof(BTOAContext))); }

void BTOA_DestroyContext(BTOAContext* cx) { PORT_ZFree(cx, sizeof(BTOAContext)); }

SECStatus BTOA_Begin(BTOAContext* cx) {
  cx->groupsOnLine = 0;
  cx->waiting = 0;
  return SEC_SUCCESS;
}

SECStatus BTOA_Update(BTOAContext* cx, char* output, unsigned int* outputLen, unsigned int maxOutputLen,
                      const unsigned char* input, unsigned int inputLen) {
  *outputLen = 0;
  // Also keeps memcpy from being called with a null input.
  if (inputLen == 0) return SEC_SUCCESS;
  // 64 bits, so that neither this sum nor the size worked out from it can wrap.
  const unsigned long long total = static_cast<unsigned long long>(cx->waiting) + inputLen;
  if (total < 3) {
    std::memcpy(cx->bytes + cx->waiting, input, inputLen);
    cx->waiting = static_cast<unsigned int>(total);
    return SEC_SUCCESS;
  }
  const unsigned long long groups = total / 3;
  // Four characters for each group and a line feed for each line completed. With 15 groups already
  // on the line, two more need 8 + 17 / 16 = 9. The check comes before any write or change of
  // state, so a refused call can be repeated.
  const unsigned long long needed = 4 * groups + (cx->groupsOnLine + groups) / kGroupsPerLine;
  if (needed > maxOutputLen) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  unsigned int out = 0;
  auto emit = [&](const unsigned char group[3]) {
    EncodeGroup(group, output + out);
    out += 4;
    if (++cx->groupsOnLine == kGroupsPerLine) {
      output[out++] = '\n';
      cx->groupsOnLine = 0;
    }
  };
  // Bytes left by the last call come first in the stream. The total is at least 3 here, so the
  // input has enough to complete their group.
  if (cx->waiting != 0) {
    const unsigned int take = 3 - cx->waiting;
    std::memcpy(cx->bytes + cx->waiting, input, take);
    emit(cx->bytes);
    input += take;
    inputLen -= take;
    cx->waiting = 0;
  }
  for (; inputLen >= 3; input += 3, inputLen -= 3) emit(input);
  // Keeps the last 0 to 2 bytes for the next call or for BTOA_End. The buffer is free again, as
  // any earlier bytes in it were encoded above.
  std::memcpy(cx->bytes, input, inputLen);
  cx->waiting = inputLen;
  *outputLen = out;
  return SEC_SUCCESS;
}

SECStatus BTOA_End(BTOAContext* cx, char* output, unsigned int* outputLen, unsigned int maxOutputLen) {
  *outputLen = 0;
  // The line feed is written even when BTOA_Update has just ended a full line, so 48 bytes come
  // out as 64 characters and two line feeds.
  if (cx->waiting == 0) {
    if (maxOutputLen < 1) {
      PORT_SetError(SECERR_OUTPUT_LEN);
      return SEC_FAILURE;
    }
    output[0] = '\n';
    *outputLen = 1;
    cx->groupsOnLine = 0;
    return SEC_SUCCESS;
  }
  if (maxOutputLen < 5) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  // Zeros fill the missing bits: "a" encodes as "YQAA", and the last two characters are then
  // replaced to give "YQ==".
  unsigned char group[3] = {0, 0, 0};
  std::memcpy(group, cx->bytes, cx->waiting);
  EncodeGroup(group, output);
  output[3] = '=';
  if (cx->waiting == 1) output[2] = '=';
  output[4] = '\n';
  *outputLen = 5;
  cx->waiting = 0;
  cx->groupsOnLine = 0;
  return SEC_SUCCESS;
}

// Rounds up to whole groups, then to whole lines of 65 characters, and adds the final line feed.
// 49 bytes are 17 groups on 2 lines: 2 * 65 + 1 = 131. For a part-filled line this is more than is
// written.
unsigned int BTOA_GetLength(unsigned int count) {
  if (count < 1) return 1;
  return ((count + 2) / 3 + 15) / 16 * 65 + 1;
}

char* BTOA_DataToAscii(const unsigned char* data, unsigned int len) {
  if (len > 0xbfffff00u) {  // the output room would not fit in 32 bits
    PORT_SetError(SECERR_INPUT_LEN);
    return nullptr;
  }
  const unsigned int room = BTOA_GetLength(len);
  auto* text = static_cast<char*>(PORT_Alloc(room + 1));
  if (text == nullptr) return nullptr;
  // Not zeroed, so BTOA_Begin must run before the first update.
  BTOAContext cx;
  BTOA_Begin(&cx);
  unsigned int first = 0, second = 0;
  if (BTOA_Update(&cx, text, &first, room, data, len) != SEC_SUCCESS ||
      BTOA_End(&cx, text + first, &second, room - first) != SEC_SUCCESS) {
    PORT_Free(text);
    return nullptr;
  }
  // The text can end in two line feeds, as after 48 bytes. Those at the end are dropped, while
  // those between lines stay.
  unsigned int n = first + second;
  while (n > 0 && text[n - 1] == '\n') --n;
  text[n] = '\0';
  return text;
}

unsigned char* ATOB_AsciiToData(const char* string, unsigned int* lenp) {
  *lenp = 0;
  const size_t textLen = std::strlen(string);
  // Keeps the room below, three bytes more than the text, within 32 bits.
  if (textLen > 0xffffff00u) {
    PORT_SetError(SECERR_INPUT_LEN);
    return nullptr;
  }
  // Three bytes more than the text, so that a last short group (which needs
  // room for a whole group) always fits.
  const auto room = static_cast<unsigned int>(textLen + 3);
  // At least 3 bytes are asked for, so empty text still gives a buffer, with a count of 0; null is
  // left to mean failure.
  auto* data = static_cast<unsigned char*>(PORT_Alloc(room));
  if (data == nullptr) return nullptr;
  ATOBContext cx;
  ATOB_Begin(&cx);
  unsigned int first = 0, second = 0;
  if (ATOB_Update(&cx, data, &first, room, string, static_cast<unsigned int>(textLen)) != SEC_SUCCESS ||
      ATOB_End(&cx, data + first, &second, room - first) != SEC_SUCCESS) {
    PORT_Free(data);
    return nullptr;
  }
  *lenp = first + second;
  return data;
}

char* BTOA_ConvertItemToAscii(const SECItem* binary_item) {
  return BTOA_DataToAscii(binary_item->data, binary_item->len);
}

// On failure the item is untouched. On success its former data pointer is overwritten without
// being freed, and the new buffer is the caller's to free.
SECStatus ATOB_ConvertAsciiToItem(SECItem* binary_item, const char* ascii) {
  unsigned int len = 0;
  unsigned char* data = ATOB_AsciiToData(ascii, &len);
  if (data == nullptr) return SEC_FAILURE;
  binary_item->data = data;
  binary_item->len = len;
  return SEC_SUCCESS;
}
