// The certificate HTML fragment and the formatted name lines.
#include "security/lib/cert/cert_html.h"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/html.h"
#include "security/lib/cert/extensions.h"
#include "security/lib/hash/digests.h"
#include "security/lib/key/key_records.h"
#include "security/lib/util/der.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oidtag.h"

namespace {

using ks::sec::HeapString;

constexpr int kMaxOrgUnits = 20;


// Text as one query value of an address: every byte but the unreserved
// characters as %XX.
std::string PercentEncoded(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

unsigned char FirstByte(const SECItem* item) {
  return item != nullptr && item->data != nullptr && item->len > 0 ? item->data[0] : 0;
}

std::mutex g_logoLock;
std::string g_logoPrefix;  // empty: no images

std::string LogoPrefix() {
  std::lock_guard lock(g_logoLock);
  return g_logoPrefix;
}

// The image element of a logo, or "" when none is shown.
std::string LogoImage(CERTCertificate* cert, bool show, int tag, std::string_view key, const std::string& prefix) {
  if (!show || prefix.empty() || cert->nickname == nullptr) return "";
  if (CERT_FindCertExtension(cert, tag, nullptr) != SEC_SUCCESS) return "";
  std::string src = prefix;
  src += key;
  src += '=';
  src += PercentEncoded(cert->nickname);
  return "<img src=\"" + ks::base::HtmlEscape(src) + "\">";
}

}  // namespace

void CERT_SetLogoURLPrefix(const char* prefix) {
  std::lock_guard lock(g_logoLock);
  g_logoPrefix = prefix != nullptr ? prefix : "";
}

char* CERT_Hexify(SECItem* item, int doColon) {
  static const char kHex[] = "0123456789ABCDEF";
  if (item == nullptr || item->data == nullptr || item->len == 0) return ks::sec::HeapCopy("00");
  std::string out;
  out.reserve(item->len * 3);
  for (unsigned i = 0; i < item->len; ++i) {
    if (i > 0 && doColon) out += ':';
    out += kHex[item->data[i] >> 4];
    out += kHex[item->data[i] & 15];
  }
  return ks::sec::HeapCopy(out);
}

const char* sec_FortezzaClearance(SECItem* clearance) {
  const unsigned char b = FirstByte(clearance);
  if (b & 0x04) return "Top Secret";
  if (b & 0x08) return "Secret";
  if (b & 0x10) return "Confidential";
  if (b & 0x20) return "Sensitive";
  if (b & 0x40) return "Unclassified";
  return "None";
}

char* sec_FortezzaCertPriviledge(SECItem* priv) {
  static const struct {
    unsigned char bit;
    const char* text;
  } kNames[] = {{0x40, "Organizational Releaser"},   {0x20, "Policy Creation Authority"},
                {0x10, "Certificate Authority"},     {0x08, "Local Managment Authority"},
                {0x04, "Configuration Vector Authority"}, {0x02, "No Signature Capability"}};
  const unsigned char b = FirstByte(priv);
  std::string out;
  for (const auto& n : kNames) {
    if ((b & n.bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += n.text;
  }
  return ks::sec::HeapCopy(out.empty() ? "Signing Only" : out);
}

char* sec_FortezzaMessagePriviledge(SECItem* priv) {
  static const struct {
    unsigned char bit;
    const char* text;
  } kNames[] = {{0x40, "Critical/Flash"}, {0x20, "Immediate/Priority"}, {0x10, "Routine/Deferred"}, {0x08, "Rekey Agent"}};
  const unsigned char b = FirstByte(priv);
  std::string out;
  for (const auto& n : kNames) {
    if ((b & n.bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += n.text;
  }
  return ks::sec::HeapCopy(out.empty() ? "None" : out);
}

char* gatherStrings(char** strings) {
  if (strings == nullptr) return ks::sec::HeapCopy("");
  std::string out;
  for (char** s = strings; *s != nullptr; ++s) out += *s;
  return ks::sec::HeapCopy(out);
}

char* CERT_FormatName(CERTName* name) {
  if (name == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  std::string cn, email, org, loc, state, country;
  bool haveCn = false, haveEmail = false, haveOrg = false, haveLoc = false, haveState = false, haveCountry = false;
  std::vector<std::string> units;
  for (CERTRDN** rdn = name->rdns; rdn != nullptr && *rdn != nullptr; ++rdn) {
    for (CERTAVA** ava = (*rdn)->avas; ava != nullptr && *ava != nullptr; ++ava) {
      std::string* slot = nullptr;
      bool* have = nullptr;
      const SECOidTag tag = CERT_GetAVATag(*ava);
      switch (tag) {
        case OIDTAG_AVA_COMMON_NAME: slot = &cn; have = &haveCn; break;
        case OIDTAG_PKCS9_EMAIL_ADDRESS:
        case OIDTAG_RFC1274_MAIL: slot = &email; have = &haveEmail; break;
        case OIDTAG_AVA_ORGANIZATION_NAME: slot = &org; have = &haveOrg; break;
        case OIDTAG_AVA_LOCALITY: slot = &loc; have = &haveLoc; break;
        case OIDTAG_AVA_STATE_OR_PROVINCE: slot = &state; have = &haveState; break;
        case OIDTAG_AVA_COUNTRY_NAME: slot = &country; have = &haveCountry; break;
        case OIDTAG_AVA_ORGANIZATIONAL_UNIT_NAME:
          if (units.size() >= kMaxOrgUnits) continue;
          break;
        default: continue;
      }
      SECItem* value = CERT_DecodeAVAValue(&(*ava)->value);
      if (value == nullptr) continue;
      std::string text(reinterpret_cast<const char*>(value->data), value->len);
      SECITEM_FreeItem(value, PR_TRUE);
      if (slot == nullptr) {
        units.push_back(std::move(text));
      } else {
        *slot = std::move(text);
        *have = true;
      }
    }
  }
  std::string out;
  auto line = [&out](const std::string& text) {
    ks::base::AppendHtmlEscaped(&out, text);
    out += "<br>";
  };
  if (haveCn) line(cn);
  if (haveEmail) line(email);
  for (auto it = units.rbegin(); it != units.rend(); ++it) line(*it);
  if (haveOrg) line(org);
  std::string place;
  for (const auto& [have, text] : {std::pair{haveLoc, &loc}, std::pair{haveState, &state}, std::pair{haveCountry, &country}}) {
    if (!have) continue;
    if (!place.empty()) place += ", ";
    place += *text;
  }
  if (haveLoc || haveState || haveCountry) line(place);
  return ks::sec::HeapCopy(out);
}

char* CERT_HTMLCertInfo(CERTCertificate* cert, PRBool showImages, PRBool showIssuer) {
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  // Every computed text is owned here; the slots point into them.
  HeapString subjectName(CERT_FormatName(&cert->subject));
  if (subjectName.get() == nullptr) return nullptr;
  std::string subject;
  {
    HeapString serverName(CERT_FindKSStringExtension(cert, OIDTAG_MAKER_CERT_EXT_SSL_SERVER_NAME));
    if (serverName.get() != nullptr) {
      subject = ks::base::HtmlEscape(serverName.view());
      subject += "<br>";
    }
    subject += subjectName.view();
  }
  HeapString issuer;
  if (showIssuer == 1) {
    issuer.reset(CERT_FormatName(&cert->issuer));
    if (issuer.get() == nullptr) return nullptr;
  }
  const std::string prefix = LogoPrefix();
  const bool images = showImages != 0;
  const std::string subjectLogo = LogoImage(cert, images, OIDTAG_MAKER_CERT_EXT_SUBJECT_LOGO, "subject-logo", prefix);
  const std::string issuerLogo = LogoImage(cert, images, OIDTAG_MAKER_CERT_EXT_ISSUER_LOGO, "issuer-logo", prefix);

  HeapString serial(CERT_Hexify(&cert->serialNumber, 1));
  // The day of a validity date in either form; null when it does not parse.
  auto day = [](const SECItem& date) -> char* {
    PRTime t = 0;
    return DER_DecodeTimeChoice(&t, &date) == SEC_SUCCESS ? CERT_GenTime2FormattedAscii(t, "%a %b %d, %Y") : nullptr;
  };
  HeapString notBefore(day(cert->validity.notBefore));
  HeapString notAfter(day(cert->validity.notAfter));
  if (serial.get() == nullptr) return nullptr;

  // The card attributes of a card key.
  std::string clearance, certPriv, msgPriv, kmid;
  bool card = false;
  if (SECKEYPublicKey* key = CERT_ExtractPublicKey(cert)) {
    if (key->keyType == fortezzaKey) {
      SECKEYFortezzaPublicKey& f = key->u.fortezza;
      card = true;
      clearance = sec_FortezzaClearance(&f.clearance);
      HeapString c(sec_FortezzaCertPriviledge(&f.dssPrivilege));
      HeapString m(sec_FortezzaMessagePriviledge(&f.keaPrivilege));
      certPriv = std::string(c.view());
      msgPriv = std::string(m.view());
      SECItem kmidItem{0, f.kmid, sizeof f.kmid};
      HeapString k(CERT_Hexify(&kmidItem, 0));
      kmid = std::string(k.view());
      if (c.get() == nullptr || m.get() == nullptr || k.get() == nullptr) card = false;
    }
    PORT_FreeArena(key->arena, PR_FALSE);
  }

  unsigned char digest[MD5_LENGTH];
  if (MD5_HashBuf(digest, cert->derCert.data, cert->derCert.len) != SEC_SUCCESS) return nullptr;
  SECItem digestItem{0, digest, MD5_LENGTH};
  HeapString fingerprint(CERT_Hexify(&digestItem, 1));
  if (fingerprint.get() == nullptr) return nullptr;

  HeapString comment(CERT_GetCertCommentString(cert));
  const std::string commentText = comment.get() != nullptr ? ks::base::HtmlEscape(comment.view()) : "";

  std::string subjectLogoParts[3], issuerLogoParts[3];
  if (!subjectLogo.empty()) subjectLogoParts[1] = subjectLogo;
  if (!issuerLogo.empty()) issuerLogoParts[1] = issuerLogo;

  const std::string empty;
  std::vector<std::string> parts;
  parts.reserve(32);
  parts.emplace_back(
      "<table border=0 cellspacing=0 cellpadding=0><tr><td valign=top><font size=2><b>This Certificate belongs "
      "to:</b><br><table border=0 cellspacing=0 cellpadding=0><tr><td>");
  for (const std::string& s : subjectLogoParts) parts.push_back(s);
  parts.emplace_back("</td><td width=10> </td><td><font size=2>");
  parts.push_back(subject);
  parts.emplace_back(
      "</td></tr></table></font></td><td width=20> </td><td valign=top><font size=2><b>This Certificate was issued "
      "by:</b><br><table border=0 cellspacing=0 cellpadding=0><tr><td>");
  for (const std::string& s : issuerLogoParts) parts.push_back(s);
  parts.emplace_back("</td><td width=10> </td><td><font size=2>");
  parts.emplace_back(issuer.view());
  parts.emplace_back("</td></tr></table></font></td></tr></table><b>Serial Number:</b> ");
  parts.emplace_back(serial.view());
  parts.emplace_back("<br><b>This Certificate is valid from ");
  parts.emplace_back(notBefore.view());
  parts.emplace_back(" to ");
  parts.emplace_back(notAfter.view());
  if (card) {
    parts.emplace_back("</b><br><b>Clearance:</b>");
    parts.push_back(clearance);
    parts.emplace_back("<br><b>DSS Priviledges:</b>");
    parts.push_back(certPriv);
    parts.emplace_back("<br><b>KEA Priviledges:</b>");
    parts.push_back(msgPriv);
    parts.emplace_back("<br><b>KMID:</b>");
    parts.push_back(kmid);
  } else {
    for (int i = 0; i < 7; ++i) parts.push_back(empty);
    parts.emplace_back("</b>");
  }
  parts.emplace_back(
      "<br><b>Certificate Fingerprint:</b><table border=0 cellspacing=0 cellpadding=0><tr><td width=10> "
      "</td><td><font size=2>");
  parts.emplace_back(fingerprint.view());
  parts.emplace_back("</td></tr></table>");
  if (comment.get() != nullptr) {
    parts.emplace_back(
        "<b>Comment:</b><table border=0 cellspacing=0 cellpadding=0><tr><td width=10> </td><td><font "
        "size=3><textarea name=foobar rows=4 cols=55 onfocus=\"this.blur()\">");
    parts.push_back(commentText);
    parts.emplace_back("</textarea></font></td></tr></table>");
  } else {
    for (int i = 0; i < 3; ++i) parts.push_back(empty);
  }
  std::vector<char*> table;
  table.reserve(parts.size() + 1);
  for (std::string& s : parts) table.push_back(s.data());
  table.push_back(nullptr);
  return gatherStrings(table.data());
}
