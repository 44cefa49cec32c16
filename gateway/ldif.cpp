// LDIF lines: reading logical lines and type/value pairs in place, writing
// the line(s) for a type and value.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "gateway/pelk_ldif.h"
#include "platform/base/ascii.h"

namespace {

constexpr char kFold = '\x01';  // marks the folding line end and blank of a continuation
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The base64 writer folds before a character that would start at this column or beyond.
// pelk_ldif_base64_size uses the same constant, so buffer sizes follow any change to it.
constexpr int kFoldColumn = 77;

// C-locale classes, whatever the process locale says.
bool IsAsciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsPrintableOrTab(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; }

int Base64Value(unsigned char c) { return ks::base::Base64DigitValue(static_cast<char>(c)); }

bool NeedsBase64(const unsigned char* v, int vlen) {
  // Also keeps the reads of v[0] and v[vlen - 1] away from a null value, for which Line passes
  // length 0.
  if (vlen <= 0) return false;
  // A leading "<" would read as a URL reference, a leading ":" as base64.
  if (IsAsciiSpace(v[0]) || v[0] == ':' || v[0] == '<') return true;
  // A trailing blank would be lost by readers that trim the line.
  if (v[vlen - 1] == ' ' || v[vlen - 1] == '\t') return true;
  // One control byte or byte above 0x7e sends the whole value to base64, so the plain branch of
  // Line never writes a raw line end from a value.
  for (int i = 0; i < vlen; ++i) {
    if (!IsPrintableOrTab(v[i])) return true;
  }
  return false;
}

// The whole text of the line(s) for a type and value.
std::string Line(const char* type, const char* value, int vlen) {
  std::string t = type ? type : "";
  if (!value || vlen < 0) vlen = 0;
  const auto* v = reinterpret_cast<const unsigned char*>(value);
  std::string out;
  if (NeedsBase64(v, vlen)) {
    out = t + ":: ";
    // Size and encode calls must get the same length and column, or the folds counted here won't
    // match those written. The 3 stands for the two colons and the blank. The size includes a NUL,
    // which the append by n leaves out.
    std::string b64(pelk_ldif_base64_size(vlen, static_cast<int>(t.size()) + 3), '\0');
    int n = pelk_ldif_base64_encode(v, b64.data(), vlen, static_cast<int>(t.size()) + 3);
    out.append(b64.data(), static_cast<size_t>(n));
  } else {
    out = t + ": ";
    // The first line counts the type and the colon; a continuation line
    // its leading blank.
    size_t count = t.size() + 1;
    for (int i = 0; i < vlen; ++i) {
      // For type cn the count starts at 3, so the first line takes 74 value characters and each
      // continuation 76.
      if (count > 76) {
        out += "\n ";
        count = 1;
      }
      out += static_cast<char>(v[i]);
      ++count;
    }
  }
  out += '\n';
  return out;
}

}  // namespace

// Returns the next logical line as a pointer into the caller's buffer, which is modified. At a
// blank line it returns null and leaves *next there, so the caller must step over it to reach the
// next record. After the last line *next is null, and a further call returns null.
char* pelk_ldif_getline(char** next) {
  if (!next) return nullptr;
  char* s = *next;
  auto at_end = [](const char* p) { return !p || *p == '\0' || *p == '\n' || (p[0] == '\r' && p[1] == '\n'); };
  if (at_end(s)) return nullptr;
  // Comment lines, with their continuations.
  while (*s == '#') {
    char* nl;
    do {
      nl = std::strchr(s, '\n');
      if (!nl) {
        *next = nullptr;
        return nullptr;
      }
      s = nl + 1;
    } while (*s == ' ' || *s == '\t');
    if (at_end(s)) {
      *next = s;
      return nullptr;
    }
  }
  char* line = s;
  for (;;) {
    char* nl = std::strchr(s, '\n');
    if (!nl) {
      // The final line has no line end, so a carriage return left at its end is removed here.
      // Folds are already markers, so strlen spans the whole logical line.
      size_t len = std::strlen(line);
      if (len && line[len - 1] == '\r') line[len - 1] = '\0';
      *next = nullptr;
      return line;
    }
    bool crlf = nl > line && nl[-1] == '\r';
    if (nl[1] == ' ' || nl[1] == '\t') {
      if (crlf) nl[-1] = kFold;
      // Markers replace bytes one for one, so nothing moves and the logical line stays one C
      // string. "cn: ab", a line end and " c" become ab, two markers and c, which
      // pelk_ldif_parse_line closes up to abc.
      nl[0] = kFold;
      nl[1] = kFold;
      s = nl + 2;
      continue;
    }
    if (crlf) nl[-1] = '\0';
    nl[0] = '\0';
    *next = nl + 1;
    return line;
  }
}

// Splits at the first colon by writing NULs into the line, so a line can be parsed only once. The
// results point into it and live as long as it does. Use them only after a return of 0: on bad
// base64, type and value are already set but vlen is not.
int pelk_ldif_parse_line(char* line, char** type, char** value, int* vlen) {
  if (!line) return -1;
  char* s = line;
  while (*s == ' ' || *s == '\t' || *s == '\n') ++s;
  char* colon = std::strchr(s, ':');
  if (!colon) return -1;
  char* e = colon;
  while (e > s && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\n')) --e;
  *e = '\0';
  *colon = '\0';
  char* p = colon + 1;
  bool b64 = false;
  // A second colon marks base64: "cn:: Sm9l" gives type cn and the three bytes Joe.
  if (*p == ':') {
    b64 = true;
    ++p;
  }
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == kFold) ++p;
  // Join continuation lines: drop the fold markers.
  char* w = p;
  // w never gets ahead of r, so the value can be compacted in place.
  for (char* r = p; *r; ++r) {
    if (*r != kFold) *w++ = *r;
  }
  *w = '\0';
  *type = s;
  *value = p;
  if (!b64) {
    *vlen = static_cast<int>(w - p);
    return 0;
  }
  // Each four characters yield at most three bytes, so decoding over the source works and the NUL
  // below stays inside the old text. Decoded bytes may include NULs, so callers need vlen, not
  // strlen.
  int n = pelk_ldif_base64_decode(p, reinterpret_cast<unsigned char*>(p));
  if (n < 0) return -1;
  p[n] = '\0';
  *vlen = n;
  return 0;
}

// Returns the number of bytes written, or -1 on a bad character or short group. No NUL is added.
// Decoding stops at the first pad, so Sm8= gives the two bytes Jo and whatever follows that group
// is ignored.
int pelk_ldif_base64_decode(const char* src, unsigned char* dst) {
  if (!src || !dst) return -1;
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  int written = 0;
  while (*s) {
    int v[4];
    for (int i = 0; i < 4; ++i) {
      unsigned char c = s[i];
      if (c == '=' && i >= 2) {
        v[i] = -2;
        continue;
      }
      v[i] = Base64Value(c);  // also -1 for the NUL of a short group
      // Returning at once also keeps the loop from reading past the NUL of a short group.
      if (v[i] < 0) return -1;
      if (i == 3 && v[2] == -2) v[3] = -2;  // "x=" then anything: the group ends at the pad
    }
    // Read the group before writing: dst may run over src.
    unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12);
    if (v[2] >= 0) bits |= static_cast<unsigned>(v[2]) << 6;
    if (v[3] >= 0) bits |= static_cast<unsigned>(v[3]);
    dst[written++] = static_cast<unsigned char>(bits >> 16);
    if (v[2] == -2) return written;
    dst[written++] = static_cast<unsigned char>(bits >> 8);
    if (v[3] == -2) return written;
    dst[written++] = static_cast<unsigned char>(bits);
    s += 4;
  }
  return written;
}

// Counts four characters per three bytes begun, two for each fold and one for the NUL. With 60
// bytes at column 5 that is 80 characters, of which 72 fit on the first line, so one fold and 83
// in all. A negative column means no folding.
std::size_t pelk_ldif_base64_size(int len, int column) {
  if (len < 0) len = 0;
  std::size_t chars = 4 * ((static_cast<std::size_t>(len) + 2) / 3);
  std::size_t folds = 0;
  if (column >= 0 && chars > 0) {
    std::size_t first = column >= kFoldColumn ? 0 : static_cast<std::size_t>(kFoldColumn - column);
    // Subtracting 1 avoids counting a fold after a continuation line that is exactly full at 75
    // characters.
    if (chars > first) folds = 1 + (chars - first - 1) / (kFoldColumn - 2);
  }
  return chars + 2 * folds + 1;
}

// dst must hold pelk_ldif_base64_size bytes for the same len and column. The returned count leaves
// out the NUL, and a null src gives an empty string.
int pelk_ldif_base64_encode(const unsigned char* src, char* dst, int len, int column) {
  if (!dst) return 0;
  int n = 0;
  auto put = [&](char c) {
    if (column >= 0) {
      // Folding happens just before a character is written, so the text never ends in an empty
      // continuation line.
      if (column >= kFoldColumn) {
        dst[n++] = '\n';
        dst[n++] = ' ';
        column = 2;
      }
      ++column;
    }
    dst[n++] = c;
  };
  for (int i = 0; src && i < len; i += 3) {
    unsigned b0 = src[i];
    // Missing bytes of the last group count as zero, and pads replace the characters that would
    // hold only those: Jo becomes Sm8=.
    unsigned b1 = i + 1 < len ? src[i + 1] : 0;
    unsigned b2 = i + 2 < len ? src[i + 2] : 0;
    unsigned bits = (b0 << 16) | (b1 << 8) | b2;
    put(kAlphabet[(bits >> 18) & 63]);
    put(kAlphabet[(bits >> 12) & 63]);
    put(i + 1 < len ? kAlphabet[(bits >> 6) & 63] : '=');
    put(i + 2 < len ? kAlphabet[bits & 63] : '=');
  }
  dst[n] = '\0';
  return n;
}

// Builds the line and measures it, so the size matches what pelk_ldif_put_type_and_value writes.
// No NUL is counted.
std::size_t pelk_ldif_line_size(const char* type, const char* value, int vlen) {
  return Line(type, value, vlen).size();
}

// Writes no NUL and moves *out past the text, so calls can follow one another in one buffer. The
// caller must have reserved pelk_ldif_line_size bytes for each line.
void pelk_ldif_put_type_and_value(char** out, const char* type, const char* value, int vlen) {
  if (!out || !*out) return;
  std::string text = Line(type, value, vlen);
  std::memcpy(*out, text.data(), text.size());
  *out += text.size();
}

// The result is NUL-terminated and the caller releases it with free. Running out of memory gives
// null, whether malloc or the string fails.
char* pelk_ldif_type_and_value(const char* type, const char* value, int vlen) {
  try {
    std::string text = Line(type, value, vlen);
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (!p) return nullptr;
    std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
