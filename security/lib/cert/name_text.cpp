// The RFC 1485 text form of distinguished names, both ways.
//
// Text comes from administrators' forms; every read stays inside the text
// given, and a failure leaves nothing behind.
#include <cstring>
#include <string>
#include <string_view>

#include "security/lib/cert/internal.h"
#include "security/lib/cert/name.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

using ks::cert::IsPrintableChar;
using ks::cert::IsSpecialChar;
using ks::cert::NameKind;

// Keywords of 32 characters or more are refused.
constexpr size_t kMaxKeyword = 32;
// Values of this many characters or more are refused.
constexpr size_t kMaxValue = CERT_MAX_AVA_TEXT;

bool IsBlank(char c) { return c == ' ' || c == '\r' || c == '\n'; }

void SkipBlanks(const char** p, const char* end) {
  while (*p < end && IsBlank(**p)) ++*p;
}

// Why a scan failed.
enum class Scan { kOk, kMalformed, kTooLong };

Scan ScanKeyword(const char** pbp, const char* end, std::string* keyword) {
  const char* p = *pbp;
  SkipBlanks(&p, end);
  keyword->clear();
  while (p < end && !IsBlank(*p) && *p != '=') {
    keyword->push_back(*p++);
    if (keyword->size() >= kMaxKeyword) return Scan::kMalformed;
  }
  SkipBlanks(&p, end);
  if (p == end || *p != '=') return Scan::kMalformed;
  *pbp = p + 1;
  return Scan::kOk;
}

Scan ScanValue(const char** pbp, const char* end, std::string* value) {
  const char* p = *pbp;
  SkipBlanks(&p, end);
  value->clear();
  const bool quoted = p < end && *p == '"';
  if (quoted) ++p;
  // Count of characters at the end of an unquoted value that are blanks
  // taken as they stand (escaped blanks are kept).
  size_t trailingBlanks = 0;
  bool closed = false;
  while (p < end) {
    char c = *p;
    if (quoted && c == '"') {
      closed = true;
      ++p;
      break;
    }
    if (!quoted && IsSpecialChar(c)) break;
    bool literal = false;
    if (c == '\\') {
      if (p + 1 >= end) return Scan::kMalformed;
      c = *++p;
      literal = true;
    }
    ++p;
    value->push_back(c);
    if (value->size() >= kMaxValue) return Scan::kTooLong;
    trailingBlanks = (!quoted && !literal && IsBlank(c)) ? trailingBlanks + 1 : 0;
  }
  if (quoted) {
    if (!closed) return Scan::kMalformed;
    SkipBlanks(&p, end);
  } else {
    value->resize(value->size() - trailingBlanks);
  }
  if (value->empty()) return Scan::kMalformed;
  *pbp = p;
  return Scan::kOk;
}

CERTAVA* Refuse(int error) {
  PORT_SetError(error);
  return nullptr;
}

}  // namespace

CERTAVA* CERT_ParseRFC1485AVA(PLArenaPool* arena, const char** pbp, const char* endptr, PRBool singleAVA) {
  if (arena == nullptr || pbp == nullptr || *pbp == nullptr || endptr == nullptr || endptr < *pbp)
    return Refuse(SECERR_INVALID_ARGS);
  const char* p = *pbp;
  std::string keyword, value;
  if (ScanKeyword(&p, endptr, &keyword) != Scan::kOk) return Refuse(SECERR_INVALID_AVA);
  switch (ScanValue(&p, endptr, &value)) {
    case Scan::kOk:
      break;
    case Scan::kTooLong:
      return Refuse(SECERR_OUTPUT_LEN);
    case Scan::kMalformed:
      return Refuse(SECERR_INVALID_AVA);
  }
  if (p < endptr) {
    if (singleAVA || (*p != ',' && *p != ';')) return Refuse(SECERR_INVALID_AVA);
    ++p;
  }
  const NameKind* kind = ks::cert::KindByKeyword(keyword);
  if (kind == nullptr) return Refuse(SECERR_INVALID_AVA);
  // A NUL inside the value would cut it short when it is made into an AVA.
  if (value.find('\0') != std::string::npos) return Refuse(SECERR_INVALID_AVA);

  bool printable = true;
  for (const char c : value) printable = printable && IsPrintableChar(static_cast<unsigned char>(c));
  int type;
  if (kind->tag == OIDTAG_AVA_COUNTRY_NAME) {
    if (value.size() != 2 || !printable) return Refuse(SECERR_INVALID_AVA);
    type = CERT_AVA_PRINTABLE_STRING;
  } else if (kind->tag == OIDTAG_PKCS9_EMAIL_ADDRESS || kind->tag == OIDTAG_RFC1274_MAIL) {
    type = CERT_AVA_IA5_STRING;
  } else {
    type = printable ? CERT_AVA_PRINTABLE_STRING : CERT_AVA_UNIVERSAL_STRING;
  }
  // The kind's limit: bytes of text, or for a UniversalString characters
  // (four bytes each once converted).
  size_t length = value.size();
  if (type == CERT_AVA_UNIVERSAL_STRING) {
    length = 0;
    for (const char c : value) length += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
  }
  if (length > kind->maxLen) return Refuse(SECERR_OUTPUT_LEN);

  CERTAVA* ava = CERT_CreateAVA(arena, kind->tag, type, value.c_str());
  if (ava == nullptr) {
    // Text the UCS-4 hook cannot take (or a converted value over four times
    // the kind's limit) is refused as a malformed value.
    if (PORT_GetError() != SECERR_NO_MEMORY) PORT_SetError(SECERR_INVALID_AVA);
    return nullptr;
  }
  *pbp = p;
  return ava;
}

CERTName* CERT_AsciiToName(const char* string) {
  if (string == nullptr) {
    PORT_SetError(SECERR_INVALID_AVA);
    return nullptr;
  }
  CERTName* name = CERT_CreateName(nullptr);
  if (name == nullptr) return nullptr;
  const char* p = string;
  const char* const end = string + std::strlen(string);
  bool ok = true;
  while (ok && p < end) {
    CERTAVA* ava = CERT_ParseRFC1485AVA(name->arena, &p, end, PR_FALSE);
    CERTRDN* rdn = ava != nullptr ? CERT_CreateRDN(name->arena, ava, nullptr) : nullptr;
    ok = rdn != nullptr && CERT_AddRDN(name, rdn) == SEC_SUCCESS;
  }
  if (ok && (name->rdns == nullptr || name->rdns[0] == nullptr)) {
    PORT_SetError(SECERR_INVALID_AVA);
    ok = false;
  }
  if (!ok) {
    CERT_DestroyName(name);
    return nullptr;
  }
  // The text lists the most specific attribute first; DER order is the
  // other way round.
  size_t n = 0;
  while (name->rdns[n] != nullptr) ++n;
  for (size_t i = 0; i < n / 2; ++i) {
    CERTRDN* t = name->rdns[i];
    name->rdns[i] = name->rdns[n - 1 - i];
    name->rdns[n - 1 - i] = t;
  }
  return name;
}

SECStatus CERT_RFC1485_EscapeAndQuote(char* dst, int dstlen, const char* src, int srclen) {
  if (dst == nullptr || dstlen <= 0 || srclen < 0 || (src == nullptr && srclen != 0)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  bool quote = srclen > 0 && (IsBlank(src[0]) || IsBlank(src[srclen - 1]));
  size_t escapes = 0;
  for (int i = 0; i < srclen; ++i) {
    const char c = src[i];
    if (c == '"' || c == '\\') ++escapes;
    if (IsSpecialChar(c) || c == '\\') quote = true;
  }
  const size_t need = static_cast<size_t>(srclen) + escapes + (quote ? 2 : 0) + 1;
  if (need > static_cast<size_t>(dstlen)) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  char* d = dst;
  if (quote) *d++ = '"';
  for (int i = 0; i < srclen; ++i) {
    if (src[i] == '"' || src[i] == '\\') *d++ = '\\';
    *d++ = src[i];
  }
  if (quote) *d++ = '"';
  *d = '\0';
  return SEC_SUCCESS;
}

namespace {

// Appends "KEYWORD=value" of one AVA; false with the error set.
bool AppendAVA(const CERTAVA* ava, std::string* out) {
  const NameKind* kind = ks::cert::KindByTag(CERT_GetAVATag(ava));
  if (kind == nullptr) {
    PORT_SetError(SECERR_INVALID_AVA);
    return false;
  }
  SECItem* value = CERT_DecodeAVAValue(&ava->value);
  if (value == nullptr) {
    if (PORT_GetError() != SECERR_NO_MEMORY) PORT_SetError(SECERR_INVALID_AVA);
    return false;
  }
  // A NUL inside a value would cut the text short and show another name.
  // The kinds' limits count characters for the Unicode string types, as the
  // reader counts them when it makes a UniversalString.
  const std::string_view text(reinterpret_cast<const char*>(value->data), value->len);
  const size_t length = ks::cert::IsUnicodeValue(ava->value) ? ks::cert::Utf8Length(text) : text.size();
  bool ok = value->len >= 2 && length <= kind->maxLen && std::memchr(value->data, 0, value->len) == nullptr;
  if (!ok) PORT_SetError(SECERR_INVALID_AVA);
  char buf[CERT_MAX_AVA_TEXT];
  const size_t keywordLen = std::strlen(kind->keyword);
  if (ok) {
    std::memcpy(buf, kind->keyword, keywordLen);
    buf[keywordLen] = '=';
    ok = CERT_RFC1485_EscapeAndQuote(buf + keywordLen + 1, static_cast<int>(sizeof buf - keywordLen - 1),
                                     reinterpret_cast<const char*>(value->data),
                                     static_cast<int>(value->len)) == SEC_SUCCESS;
  }
  SECITEM_FreeItem(value, PR_TRUE);
  if (ok) out->append(buf);
  return ok;
}

}  // namespace

char* CERT_NameToAscii(const CERTName* name) {
  if (name == nullptr || name->rdns == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  std::string text;
  size_t n = 0;
  while (name->rdns[n] != nullptr) ++n;
  bool first = true;
  for (size_t i = n; i-- > 0;) {
    const CERTRDN* rdn = name->rdns[i];
    if (rdn->avas == nullptr) continue;
    for (CERTAVA* const* a = rdn->avas; *a != nullptr; ++a) {
      if (!first) text.append(", ");
      first = false;
      if (!AppendAVA(*a, &text)) return nullptr;
    }
  }
  auto* out = static_cast<char*>(PORT_Alloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}
