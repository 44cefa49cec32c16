// Listings of a server's certificate database for the administration pages
// and the console: one line per certificate or revocation list, and
// key=value blocks that describe one certificate or list.
//
// The lines are plain text the console splits on ';' and ','; a line end
// inside a field is written as a blank, so a record is always one line.
// The blocks' ISSUER= and SUBJECT= values are HTML (name lines ended by
// "<br>") that a page embeds, so every value taken from a certificate or
// list in them is HTML-escaped, with line ends as character references so
// that a name never adds a field. Every text goes out as data, never as an
// output format.
//
// Texts returned as char* are new heap texts the caller frees with
// PORT_Free; null when memory runs out (or for a null argument).
#ifndef LIB_LIBADMSSLUTIL_CERT_LISTINGS_H
#define LIB_LIBADMSSLUTIL_CERT_LISTINGS_H

#include <cstdio>
#include <string>
#include <string_view>

#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/crl.h"
#include "security/lib/cert/name.h"
#include "security/lib/cert/token_certs.h"

// The short description of a name: its first common name, else
// organisational unit, organisation, locality, state or province, else "".
char* cmgGetNameDesc(CERTName* name);

// One line "nickname;trust;notAfter\n" per permanent certificate on
// standard output: the nickname (or the subject's description when it has
// none), the trust label (see ks::admsslutil::TrustLabel) and the not-after
// time as "%a %b %d %H:%M:%S %Y" (GMT). 0, or the walk's failure after the
// error report "Error reading certificate database." (which ends the
// program).
int cmgShowCerts(CERTCertDBHandle* handle);

// The server's own certificates (nickname "Server-Cert" or user trust in
// the SSL word), each written as its nickname (or description) and ",", on
// standard output. 0, or the error report "Error reading certificate
// database" (which ends the program).
int cmgShowInternalCerts(CERTCertDBHandle* handle);
// The same for the certificates held on the token in the slot (a token
// certificate's nickname carries its token's name, "token:nickname"; one
// with a private key on the token has user trust). 0, or the error report
// "Error reading certificates in slot." (which ends the program).
int cmgShowCertsBySlot(PK11SlotInfo* slot);

// One line "issuer;nextUpdate\n" per stored list of the type (1 revocation
// lists, 0 the compromised-key list) on standard output: the issuer's
// description and the next update as "%a %b %d %H:%M:%S %Y" (empty when
// the list has none). 0, or -1 when the lists cannot be read.
int cmgShowCrls(CERTCertDBHandle* handle, int list_type);

// A new reference to the stored list of the type whose issuer's description
// equals `name` (the first such list), or null: no name or database, the
// lists cannot be read, or none matches. Released with SEC_DestroyCrl.
CERTSignedCrl* cmgFindCrlByName(CERTCertDBHandle* handle, const char* name, int list_type);

// "ISSUER=..\nSUBJECT=..\nSERIALNUMBER=..\nVERSION=..\nNOTBEFORE=..\n
// NOTAFTER=..\nFINGERPRINT=..\n": the names as CERT_FormatName lines, the
// serial number and version bytes and the MD5 digest of the DER
// certificate as colon-separated upper-case hexadecimal ("00" for no
// bytes), the validity dates as day texts of "%a %b %d, %Y". Null for a
// null certificate.
char* cmgHTMLCertInfo(CERTCertificate* cert);

// "ISSUER=..\nNOTBEFORE=..\nNOTAFTER=..\n": the issuer as CERT_FormatName
// lines, this and next update as day texts of "%a %b %d %H:%M:%S %Y" (a
// date that is absent or does not decode is empty). Null for a null list.
char* cmgHTMLCrlInfo(CERTSignedCrl* crl);

// The name for an HTML page: the last common name, e-mail address
// (PKCS #9), organisational unit and organisation met, each followed by
// "<br>", then locality, state and country joined by ", " on one line
// followed by "<br>" when any is there. Each value is the content of its
// DER encoding (tag and length, short or long form, decoded), HTML-escaped
// with line ends as character references;
// a value whose encoding is cut short, runs past its end or holds a NUL
// byte is left out. Null for a null name.
char* cmgFormatName(CERTName* name);

namespace ks::admsslutil {

// The listings' trust label of a certificate:
//   nickname "Server-Cert" or TRUST_USER       "Own"
//   TRUST_VALID_CA and TRUST_TRUSTED_CLIENT_CA "Trusted Client CA"
//   TRUST_VALID_CA                             "Server CA"
//   TRUST_VALID_PEER and TRUST_TRUSTED_PEER    "Trusted Peer"
//   TRUST_VALID_PEER                           "Untrusted Peer"
//   TRUST_TRUSTED_PEER                         "Trusted"
//   otherwise                                  "Server CA"
// tested in that order on the SSL trust word (0 when it cannot be read).
const char* TrustLabel(const char* nickname, unsigned int ssl_flags);

// Text as the value of a one-line HTML field: HTML-escaped, and line ends
// as the character references "&#10;" and "&#13;" (the same text on a
// page, but it never starts another line of a block).
std::string HtmlLineValue(std::string_view text);

// A day text: the time text with the character at index 10 made "," and a
// '0' at index 8 (the tens of the day) made a blank.
std::string DayText(std::string text);

// The listings above writing to `out` instead of standard output; failures
// are returned without a report.
int ShowCerts(CERTCertDBHandle* handle, std::FILE* out);
int ShowInternalCerts(CERTCertDBHandle* handle, std::FILE* out);
int ShowCertsBySlot(PK11SlotInfo* slot, std::FILE* out);
int ShowCrls(CERTCertDBHandle* handle, int list_type, std::FILE* out);

}  // namespace ks::admsslutil

#endif  // LIB_LIBADMSSLUTIL_CERT_LISTINGS_H
