// The HTML fragment that shows a certificate to an administrator: whom it
// belongs to, who issued it, serial number, validity, the card attributes
// of a card (Fortezza) key, the MD5 fingerprint and the CA's comment.
//
// The administration pages embed the fragment as it stands, so every text
// taken from the certificate (name values, the server-name extension, the
// comment, the nickname) is HTML-escaped: & < > " and ' become entities and
// nothing the issuer wrote can become markup. The nickname in a logo image
// address is percent-encoded first. The fixed texts are the fragment's own.
#ifndef SECURITY_LIB_CERT_CERT_HTML_H
#define SECURITY_LIB_CERT_CERT_HTML_H

#include "platform/runtime/types.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/name.h"
#include "security/lib/util/types.h"

// The fragment as a new heap text (PORT_Free), or null for a null
// certificate or when memory runs out. Logo images are shown only when
// `showImages` is set, the certificate has a nickname, it carries the logo
// extension, and a logo address prefix is set (CERT_SetLogoURLPrefix). The
// issuer block is shown only when `showIssuer` is exactly 1.
char* CERT_HTMLCertInfo(CERTCertificate* cert, PRBool showImages, PRBool showIssuer);

// The name's lines, each ended by "<br>", as a new heap text (PORT_Free):
// the common name, the e-mail address, the organisational units (at most
// 20, the last collected first), the organisation, then locality, state and
// country joined by ", ". A kind that occurs more than once shows its last
// value; values that cannot be decoded are skipped. Every value is
// HTML-escaped. Null for a null name or when memory runs out.
char* CERT_FormatName(CERTName* name);

// Two upper-case hexadecimal digits per byte, separated by ':' when
// `doColon` is set, as a new heap text; an empty item gives "00".
char* CERT_Hexify(SECItem* item, int doColon);

// The card attribute texts. The clearance is a static text; the two
// privilege texts are new heap texts (PORT_Free) every time. An empty field
// counts as a first byte of 0.
const char* sec_FortezzaClearance(SECItem* clearance);
char* sec_FortezzaCertPriviledge(SECItem* priv);
char* sec_FortezzaMessagePriviledge(SECItem* priv);

// The texts of a null-terminated array joined in order into one new heap
// text (PORT_Free); null when memory runs out.
char* gatherStrings(char** strings);

// The viewing client's internal security-page address that logo images
// point to, up to and including its query separator (for example
// "about:security?"); the image address is this prefix, "subject-logo=" or
// "issuer-logo=", and the nickname. Process-wide; empty (no images) by
// default; null or "" clears it.
void CERT_SetLogoURLPrefix(const char* prefix);

#endif  // SECURITY_LIB_CERT_CERT_HTML_H
