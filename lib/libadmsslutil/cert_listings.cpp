// Certificate and revocation-list listings for the administration pages.
#include "lib/libadmsslutil/cert_listings.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/adminutil/report.h"
#include "security/lib/cert/cert_html.h"
#include "security/lib/cert/trust.h"
#include "security/lib/hash/digests.h"
#include "security/lib/util/der.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oidtag.h"

namespace {

using ks::sec::HeapString;

// Turns certificates and revocation lists into one-line records on a stdio stream, and into
// key=value or HTML texts that describe a single one. A listing function hands its database or
// slot to a library walk, which calls ShowOne for a certificate with a ShowContext as the opaque
// argument. Names pass through LineField on their way to a listing line, and through Escaped or
// OnOneLine on their way to a block, so a line end in a name cannot start a new record or field.
// The cmg functions either bind the namespace functions to standard output or return new heap
// texts.
constexpr const char kServerCertNickname[] = "Server-Cert";
constexpr const char kTimeForm[] = "%a %b %d %H:%M:%S %Y";
constexpr const char kDayForm[] = "%a %b %d, %Y";

void Write(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// The time of a date in either form through the format, or "" when the
// date is absent or does not decode.
std::string TimeText(const SECItem& date, const char* form) {
  if (date.data == nullptr || date.len == 0) return "";
  PRTime t = 0;
  if (DER_DecodeTimeChoice(&t, &date) != SEC_SUCCESS) return "";
  HeapString text(CERT_GenTime2FormattedAscii(t, form));
  return std::string(text.view());
}

std::string DayTextOf(const SECItem& date, const char* form) {
  std::string text = TimeText(date, form);
  // DayText edits fixed positions, so the form has to begin with "%a %b %d", as both forms here
  // do; a date that gave no text stays empty.
  return text.empty() ? text : ks::admsslutil::DayText(std::move(text));
}

// For raw values, such as those cmgFormatName reads from the DER. Names from CERT_FormatName
// already carry "<br>" markup and go through OnOneLine alone, since escaping them here would show
// the tags as text.
std::string Escaped(std::string_view text) { return ks::admsslutil::HtmlLineValue(text); }

// Line ends as character references: the same HTML, but the text stays on
// the one line of its field, so a name cannot add fields to a block.
std::string OnOneLine(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (char c : html) {
    if (c == '\n') {
      out += "&#10;";
    } else if (c == '\r') {
      out += "&#13;";
    } else {
      out += c;
    }
  }
  return out;
}

// A field of a listing line: a line end inside it becomes a blank, so
// every record stays one line.
std::string LineField(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// The content octets of a DER value: the tag (one byte) and the length,
// short or long form, are decoded. Nothing when the header is cut short,
// the tag takes more than one byte, the length is indefinite or runs past
// the value's end.
std::optional<std::string_view> DerContent(const SECItem& value) {
  if (value.data == nullptr || value.len < 2) return std::nullopt;
  const unsigned char* p = value.data;
  // Five set low bits announce a tag number that continues in the following bytes.
  if ((p[0] & 0x1f) == 0x1f) return std::nullopt;
  size_t pos = 1;
  size_t len = p[pos++];
  // With the high bit set, the low seven bits count the length bytes that follow. For 82 01 2c, n
  // is 2, len becomes 0x012c = 300 and pos ends at 4.
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    // Checked before the loop reads anything: n == 0 is the indefinite form, and at most four
    // length bytes are taken, all of which must lie inside the value.
    if (n == 0 || n > sizeof(uint32_t) || pos + n > value.len) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | p[pos++];
  }
  // pos is at most value.len here, so the subtraction cannot wrap. Bytes after the content are
  // ignored.
  if (len > value.len - pos) return std::nullopt;
  // The view points into the value's own bytes, so it may be used only while the name or
  // certificate that holds them lives.
  return std::string_view(reinterpret_cast<const char*>(p + pos), len);
}

// Lives on the stack of the listing function for the length of one walk and reaches ShowOne as
// void*; own_only chooses between the two record formats.
struct ShowContext {
  std::FILE* out;
  bool own_only;
};

// The nickname of a certificate, or its subject's description.
std::string DisplayName(CERTCertificate* cert) {
  if (cert->nickname != nullptr) return LineField(cert->nickname);
  HeapString desc(cmgGetNameDesc(&cert->subject));
  return LineField(desc.view());
}

// A trust word that cannot be read counts as 0, which TrustLabel shows as "Server CA" unless the
// nickname alone makes the certificate "Own".
unsigned int SslTrust(CERTCertificate* cert) {
  CERTCertTrust trust{};
  return CERT_GetCertTrust(cert, &trust) == SEC_SUCCESS ? trust.sslFlags : 0;
}

// The same condition as the first row of TrustLabel; change both together, or the own listing and
// the "Own" label disagree. Token nicknames have the form "token:nickname" and fail the
// comparison, so for them TRUST_USER decides.
bool IsOwn(CERTCertificate* cert, unsigned int ssl) {
  return (cert->nickname != nullptr && std::strcmp(cert->nickname, kServerCertNickname) == 0) ||
         (ssl & TRUST_USER) != 0;
}

SECStatus ShowOne(CERTCertificate* cert, SECItem*, void* arg);
// The slot walk's callback has no SECItem parameter; ShowOne ignores that argument, so null will
// do.
SECStatus ShowOneOnToken(CERTCertificate* cert, void* arg) { return ShowOne(cert, nullptr, arg); }

SECStatus ShowOne(CERTCertificate* cert, SECItem*, void* arg) {
  auto* cx = static_cast<ShowContext*>(arg);
  const unsigned int ssl = SslTrust(cert);
  if (cx->own_only) {
    if (IsOwn(cert, ssl)) {
      Write(cx->out, DisplayName(cert));
      Write(cx->out, ",");
    }
    // Success for skipped certificates too, so that the walk goes on to the next one.
    return SEC_SUCCESS;
  }
  std::string line = DisplayName(cert);
  line += ';';
  line += ks::admsslutil::TrustLabel(cert->nickname, ssl);
  line += ';';
  line += TimeText(cert->validity.notAfter, kTimeForm);
  line += '\n';
  Write(cx->out, line);
  return SEC_SUCCESS;
}

struct CrlListDeleter {
  void operator()(CERTCrlList* list) const { PORT_FreeArena(list->arena, PR_FALSE); }
};

}  // namespace

namespace ks::admsslutil {

const char* TrustLabel(const char* nickname, unsigned int ssl) {
  // The order decides, because the bits overlap: the client CA test must precede the plain CA
  // test, and both CA rows win over the peer rows.
  if ((nickname != nullptr && std::strcmp(nickname, kServerCertNickname) == 0) || (ssl & TRUST_USER)) return "Own";
  if ((ssl & TRUST_VALID_CA) && (ssl & TRUST_TRUSTED_CLIENT_CA)) return "Trusted Client CA";
  if (ssl & TRUST_VALID_CA) return "Server CA";
  if ((ssl & TRUST_VALID_PEER) && (ssl & TRUST_TRUSTED_PEER)) return "Trusted Peer";
  if (ssl & TRUST_VALID_PEER) return "Untrusted Peer";
  if (ssl & TRUST_TRUSTED_PEER) return "Trusted";
  return "Server CA";
}

// Escaping comes first. In the other order the "&" of "&#10;" would itself be escaped and the page
// would show the reference as text.
std::string HtmlLineValue(std::string_view text) { return OnOneLine(ks::adminutil::HtmlEscape(text)); }

std::string DayText(std::string text) {
  // "Mon Jan 05 00:00:00 2026" becomes "Mon Jan  5,00:00:00 2026": the comma replaces the blank at
  // index 10. In "Mon Jan 05, 2026" the comma is already there. The size checks let shorter texts
  // through unchanged.
  if (text.size() > 10) text[10] = ',';
  if (text.size() > 8 && text[8] == '0') text[8] = ' ';
  return text;
}

int ShowCerts(CERTCertDBHandle* handle, std::FILE* out) {
  ShowContext cx{out, false};
  return SEC_TraversePermCerts(handle, ShowOne, &cx) == SEC_SUCCESS ? 0 : -1;
}

int ShowInternalCerts(CERTCertDBHandle* handle, std::FILE* out) {
  ShowContext cx{out, true};
  return SEC_TraversePermCerts(handle, ShowOne, &cx) == SEC_SUCCESS ? 0 : -1;
}

int ShowCertsBySlot(PK11SlotInfo* slot, std::FILE* out) {
  if (slot == nullptr) return -1;
  ShowContext cx{out, true};
  return PK11_TraverseCertsInSlot(slot, ShowOneOnToken, &cx) == SEC_SUCCESS ? 0 : -1;
}

int ShowCrls(CERTCertDBHandle* handle, int list_type, std::FILE* out) {
  CERTCrlList* raw = nullptr;
  // A database without lists of the type is no failure: the loop then has no nodes, nothing is
  // written and the result is 0.
  if (handle == nullptr || SEC_LookupCrls(handle, &raw, list_type) != SEC_SUCCESS || raw == nullptr) return -1;
  std::unique_ptr<CERTCrlList, CrlListDeleter> list(raw);
  for (CERTCrlListNode* node = list->first; node != nullptr; node = node->next) {
    if (node->crl == nullptr) continue;
    HeapString desc(cmgGetNameDesc(&node->crl->crl.name));
    std::string line = LineField(desc.view());
    line += ';';
    line += TimeText(node->crl->crl.nextUpdate, kTimeForm);
    line += '\n';
    Write(out, line);
  }
  return 0;
}

}  // namespace ks::admsslutil

// Each return gives a heap text, even for a null name, so callers free the result in one way. The
// country is not consulted: a name with nothing else gives "".
char* cmgGetNameDesc(CERTName* name) {
  if (name == nullptr) return ks::sec::HeapCopy("");
  for (auto get : {CERT_GetCommonName, CERT_GetOrgUnitName, CERT_GetOrgName, CERT_GetLocalityName,
                   CERT_GetStateName}) {
    if (char* text = get(name)) return text;
  }
  return ks::sec::HeapCopy("");
}

int cmgShowCerts(CERTCertDBHandle* handle) {
  const int rv = ks::admsslutil::ShowCerts(handle, stdout);
  if (rv != 0) rpt_err(RPT_SYSTEM_ERROR, nullptr, "Error reading certificate database.", nullptr);
  return rv;
}

int cmgShowInternalCerts(CERTCertDBHandle* handle) {
  const int rv = ks::admsslutil::ShowInternalCerts(handle, stdout);
  if (rv != 0) rpt_err(RPT_SYSTEM_ERROR, nullptr, "Error reading certificate database", nullptr);
  return rv;
}

int cmgShowCertsBySlot(PK11SlotInfo* slot) {
  const int rv = ks::admsslutil::ShowCertsBySlot(slot, stdout);
  if (rv != 0) rpt_err(RPT_SYSTEM_ERROR, nullptr, "Error reading certificates in slot.", nullptr);
  return rv;
}

// Unlike the certificate listings, a failure is not reported here; the caller gets -1 and goes on.
int cmgShowCrls(CERTCertDBHandle* handle, int list_type) { return ks::admsslutil::ShowCrls(handle, list_type, stdout); }

CERTSignedCrl* cmgFindCrlByName(CERTCertDBHandle* handle, const char* name, int list_type) {
  if (handle == nullptr || name == nullptr) return nullptr;
  CERTCrlList* raw = nullptr;
  if (SEC_LookupCrls(handle, &raw, list_type) != SEC_SUCCESS || raw == nullptr) return nullptr;
  std::unique_ptr<CERTCrlList, CrlListDeleter> list(raw);
  for (CERTCrlListNode* node = list->first; node != nullptr; node = node->next) {
    if (node->crl == nullptr) continue;
    HeapString desc(cmgGetNameDesc(&node->crl->crl.name));
    // Compared with the description as stored, not with its LineField form, so a name containing a
    // line end must be passed with that line end, not with the blank the listing shows.
    if (desc.get() != nullptr && std::strcmp(desc.get(), name) == 0) {
      // Looked up again by its DER name to obtain a reference of the caller's own, because the
      // list being walked is freed on return.
      return SEC_FindCrlByName(handle, &node->crl->crl.derName, list_type);
    }
  }
  return nullptr;
}

char* cmgHTMLCertInfo(CERTCertificate* cert) {
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  HeapString issuer(CERT_FormatName(&cert->issuer));
  HeapString subject(CERT_FormatName(&cert->subject));
  HeapString serial(CERT_Hexify(&cert->serialNumber, 1));
  HeapString version(CERT_Hexify(&cert->version, 1));
  unsigned char digest[MD5_LENGTH];
  // The digest is computed last, only once the four texts exist; on failure the ones already made
  // are freed by their holders.
  if (issuer.get() == nullptr || subject.get() == nullptr || serial.get() == nullptr || version.get() == nullptr ||
      MD5_HashBuf(digest, cert->derCert.data, cert->derCert.len) != SEC_SUCCESS) {
    return nullptr;
  }
  SECItem digest_item{0, digest, MD5_LENGTH};
  HeapString fingerprint(CERT_Hexify(&digest_item, 1));
  if (fingerprint.get() == nullptr) return nullptr;
  // Only the two names need OnOneLine; the other values are hexadecimal or formatted dates.
  std::string out = "ISSUER=";
  out += OnOneLine(issuer.view());
  out += "\nSUBJECT=";
  out += OnOneLine(subject.view());
  out += "\nSERIALNUMBER=";
  out += serial.view();
  out += "\nVERSION=";
  out += version.view();
  out += "\nNOTBEFORE=";
  out += DayTextOf(cert->validity.notBefore, kDayForm);
  out += "\nNOTAFTER=";
  out += DayTextOf(cert->validity.notAfter, kDayForm);
  out += "\nFINGERPRINT=";
  out += fingerprint.view();
  out += '\n';
  return ks::sec::HeapCopy(out);
}

char* cmgHTMLCrlInfo(CERTSignedCrl* crl) {
  if (crl == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  HeapString issuer(CERT_FormatName(&crl->crl.name));
  if (issuer.get() == nullptr) return nullptr;
  std::string out = "ISSUER=";
  out += OnOneLine(issuer.view());
  out += "\nNOTBEFORE=";
  // For a revocation list, NOTBEFORE carries this update and NOTAFTER the next one, both with the
  // time of day.
  out += DayTextOf(crl->crl.lastUpdate, kTimeForm);
  out += "\nNOTAFTER=";
  out += DayTextOf(crl->crl.nextUpdate, kTimeForm);
  out += '\n';
  return ks::sec::HeapCopy(out);
}

char* cmgFormatName(CERTName* name) {
  if (name == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  // Views into the name's DER bytes. An unset entry was not met and gives no line, while a present
  // but empty value still gives "<br>".
  std::optional<std::string_view> cn, email, unit, org, loc, state, country;
  for (CERTRDN** rdn = name->rdns; rdn != nullptr && *rdn != nullptr; ++rdn) {
    for (CERTAVA** ava = (*rdn)->avas; ava != nullptr && *ava != nullptr; ++ava) {
      std::optional<std::string_view>* slot = nullptr;
      switch (CERT_GetAVATag(*ava)) {
        case OIDTAG_AVA_COMMON_NAME: slot = &cn; break;
        case OIDTAG_PKCS9_EMAIL_ADDRESS: slot = &email; break;
        case OIDTAG_AVA_ORGANIZATIONAL_UNIT_NAME: slot = &unit; break;
        case OIDTAG_AVA_ORGANIZATION_NAME: slot = &org; break;
        case OIDTAG_AVA_LOCALITY: slot = &loc; break;
        case OIDTAG_AVA_STATE_OR_PROVINCE: slot = &state; break;
        case OIDTAG_AVA_COUNTRY_NAME: slot = &country; break;
        // Continues the loop over the values, so an attribute of another kind is skipped before it
        // is decoded.
        default: continue;
      }
      // A value that does not decode leaves the slot alone, so an earlier good one of the same
      // kind stays.
      std::optional<std::string_view> value = DerContent((*ava)->value);
      // A NUL would end the text early and hide the lines after it.
      if (value && value->find('\0') == std::string_view::npos) *slot = value;
    }
  }
  std::string out;
  // The output order is fixed here and does not depend on the order of the records in the name.
  for (const auto* line : {&cn, &email, &unit, &org}) {
    if (!*line) continue;
    out += Escaped(**line);
    out += "<br>";
  }
  std::string place;
  if (loc) place += Escaped(*loc);
  if (state) {
    if (loc) place += ", ";
    place += Escaped(*state);
  }
  if (country) {
    if (!place.empty()) place += ", ";
    place += Escaped(*country);
  }
  if (!place.empty()) {
    out += place;
    out += "<br>";
  }
  return ks::sec::HeapCopy(out);
}
