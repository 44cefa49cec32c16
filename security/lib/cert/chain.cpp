// The chain a server sends, CA nicknames and the import of CA chains.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/db185/shared_file.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/extensions.h"
#include "security/lib/cert/genname.h"
#include "security/lib/cert/name.h"
#include "security/lib/cert/verify.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oid.h"
#include "security/lib/util/oidtag.h"

namespace {

// Builds the certificate list for a server by following issuer names through the database, chooses
// nicknames, and imports CA chains into the permanent database. The import relies on
// CERT_MakeCANickname, which prefers a nickname carried inside the certificate and otherwise
// builds one from its names. Certificates found by lookup are counted references and must be given
// back, either through CertRef or by hand. A returned list lives in an arena of its own.
constexpr int kMaxIssuers = 20;

// Owns one certificate reference and gives it back at the end of the scope. Copying is deleted
// because two owners would release the same reference twice.
struct CertRef {
  CERTCertificate* cert;
  explicit CertRef(CERTCertificate* c) : cert(c) {}
  CertRef(const CertRef&) = delete;
  CertRef& operator=(const CertRef&) = delete;
  ~CertRef() { CERT_DestroyCertificate(cert); }
};

bool NicknameTaken(CERTCertDBHandle* handle, const std::string& nickname) {
  // Without a database no name counts as taken, so the numbering loops of the callers stop at
  // their first candidate.
  if (handle == nullptr) return false;
  CertRef found(CERT_FindCertByNickname(handle, const_cast<char*>(nickname.c_str())));
  return found.cert != nullptr;
}

// The IA5 text of the nickname other name, or false.
bool CarriedNickname(CERTCertificate* cert, std::string* out) {
  SECItem san{};
  // A certificate without a carried nickname is an ordinary case, so the caller's error code is
  // put back on every way out, found or not.
  const int savedError = PORT_GetError();
  if (CERT_FindCertExtension(cert, OIDTAG_X509_SUBJECT_ALT_NAME, &san) != SEC_SUCCESS) {
    PORT_SetError(savedError);
    return false;
  }
  PLArenaPool* pool = PORT_NewArena(1024);
  bool found = false;
  if (pool != nullptr) {
    CERTGeneralName* names = CERT_DecodeAltNameExtension(pool, &san);
    CERTGeneralName* n = names;
    // The decoded names form a ring, so the walk ends when it is back at the head; a null head
    // means nothing was decoded.
    while (n != nullptr) {
      if (n->type == certOtherName && SECOID_FindOIDTag(&n->name.OthName.oid) == OIDTAG_MAKER_NICKNAME) {
        SECItem text{};
        // Text with an embedded NUL is refused: the callers pass the name on as a C string, where
        // "ab", NUL, "cd" would shrink to "ab".
        if (SEC_ASN1DecodeItem(pool, &text, SEC_IA5StringTemplate, &n->name.OthName.name) == SEC_SUCCESS &&
            std::memchr(text.data, 0, text.len) == nullptr) {
          // Copied out here because the decoded names live in the pool that is freed below.
          out->assign(reinterpret_cast<const char*>(text.data), text.len);
          found = true;
        }
        // Only the first nickname entry counts; if its text is refused, later ones are not tried.
        break;
      }
      n = n->l.next;
      if (n == names) break;
    }
    PORT_FreeArena(pool, PR_FALSE);
  }
  SECITEM_FreeItem(&san, PR_FALSE);
  PORT_SetError(savedError);
  return found;
}

}  // namespace

// Lowers ASCII letters in place, whatever the locale; "CA-1" becomes "ca-1" and other bytes stay
// as they are.
void sec_lower_string(char* s) {
  if (s == nullptr) return;
  for (; *s != '\0'; ++s) {
    if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
  }
}

// ------------------------------------------------------------ the chain

CERTCertificateList* CERT_CertChainFromCert(CERTCertDBHandle* handle, CERTCertificate* cert) {
  const ks::db185::CallScope call;
  if (handle == nullptr || cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  // The first certificate is duplicated so that every element of the chain is a reference of ours
  // and one loop at the end can release them all.
  std::vector<CERTCertificate*> chain{CERT_DupCertificate(cert)};
  // At most 20 issuers are added, so a list holds no more than 21 certificates.
  for (int i = 0; i < kMaxIssuers; ++i) {
    CERTCertificate* last = chain.back();
    // A certificate whose subject equals its issuer ends the chain; if the first one is such, the
    // list has a single entry.
    if (SECITEM_CompareItem(&last->derSubject, &last->derIssuer) == 0) break;
    CERTCertificate* issuer = CERT_FindCertByName(handle, &last->derIssuer);
    if (issuer == nullptr) break;
    bool seen = false;
    // Compares whole encodings to stop loops: with A issued by B and B issued by A, the second
    // lookup finds A again and the list stays A, B.
    for (CERTCertificate* c : chain) seen = seen || SECITEM_CompareItem(&c->derCert, &issuer->derCert) == 0;
    if (seen) {
      // This reference never enters the chain, so the release loop below would miss it.
      CERT_DestroyCertificate(issuer);
      break;
    }
    chain.push_back(issuer);
  }
  PLArenaPool* arena = PORT_NewArena(4096);
  CERTCertificateList* list = nullptr;
  if (arena != nullptr) {
    list = static_cast<CERTCertificateList*>(PORT_ArenaZAlloc(arena, sizeof(CERTCertificateList)));
    SECItem* certs = static_cast<SECItem*>(PORT_ArenaZAlloc(arena, sizeof(SECItem) * chain.size()));
    bool ok = list != nullptr && certs != nullptr;
    for (size_t i = 0; ok && i < chain.size(); ++i) {
      // The encodings are copied into the arena, since the certificates are released before the
      // list is returned.
      ok = SECITEM_CopyItem(arena, &certs[i], &chain[i]->derCert) == SEC_SUCCESS;
    }
    if (ok) {
      list->certs = certs;
      list->len = static_cast<int>(chain.size());
      list->arena = arena;
    } else {
      PORT_FreeArena(arena, PR_FALSE);
      list = nullptr;
    }
  }
  for (CERTCertificate* c : chain) CERT_DestroyCertificate(c);
  if (list == nullptr) PORT_SetError(SECERR_NO_MEMORY);
  return list;
}

// The list structure itself lies in the arena it points to, so the pointer is dead after this
// call.
void CERT_DestroyCertificateList(CERTCertificateList* list) {
  if (list != nullptr && list->arena != nullptr) PORT_FreeArena(list->arena, PR_FALSE);
}

// ------------------------------------------------------------ nicknames

char* CERT_GetNickName(CERTCertificate* cert, CERTCertDBHandle* handle, PLArenaPool* arena) {
  if (cert == nullptr) return nullptr;
  std::string base;
  if (!CarriedNickname(cert, &base)) return nullptr;
  if (handle == nullptr) handle = CERT_GetDefaultCertDB();
  std::string candidate = base;
  // Numbering starts at 1 here: if "Mail" is taken, "Mail #1" is tried next, then "Mail #2".
  for (int n = 1; NicknameTaken(handle, candidate); ++n) candidate = base + " #" + std::to_string(n);
  // With an arena the result lives as long as the arena; without one it is a separate heap copy.
  if (arena != nullptr) return PORT_ArenaStrdup(arena, candidate.c_str());
  return ks::sec::HeapCopy(candidate);
}

char* CERT_MakeCANickname(CERTCertificate* cert) {
  const ks::db185::CallScope call;
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  std::string carried;
  // A carried nickname is returned as it stands, without the search for a free name that follows
  // for built ones.
  if (CarriedNickname(cert, &carried)) return ks::sec::HeapCopy(carried);
  ks::sec::HeapString first{CERT_GetCommonName(&cert->subject)};
  if (first.get() == nullptr) first.reset(CERT_GetOrgUnitName(&cert->subject));
  ks::sec::HeapString org{CERT_GetOrgName(&cert->issuer)};
  // An empty string, unlike null, is no failure; CERT_ImportCAChain turns it into a null nickname.
  if (org.get() == nullptr) return ks::sec::HeapCopy("");
  const std::string base =
      first.get() != nullptr ? std::string(first.view()) + " - " + org.get() : std::string(org.view());
  std::string candidate = base;
  // The plain name counts as the first, so a taken "Root - Org" is followed by "Root - Org #2".
  for (int n = 2; NicknameTaken(cert->dbhandle, candidate); ++n) candidate = base + " #" + std::to_string(n);
  return ks::sec::HeapCopy(candidate);
}

// ------------------------------------------------------------ CA chains

SECStatus CERT_ImportCAChain(SECItem* certs, int numcerts, CERTCertUsage usage) {
  const ks::db185::CallScope call;
  CERTCertDBHandle* handle = CERT_GetDefaultCertDB();
  if (handle == nullptr || (certs == nullptr && numcerts > 0)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  for (int i = 0; i < numcerts; ++i) {
    PLArenaPool* pool = PORT_NewArena(1024);
    if (pool == nullptr) return SEC_FAILURE;
    SECItem key{};
    // The key is needed only for the lookup, so the pool can go right after it and before either
    // way out.
    const bool keyed = CERT_KeyFromDERCert(pool, &certs[i], &key) == SEC_SUCCESS;
    CertRef existing(keyed ? CERT_FindCertByKey(handle, &key) : nullptr);
    PORT_FreeArena(pool, PR_FALSE);
    if (!keyed) return SEC_FAILURE;
    // A certificate already in the database is passed over and its trust is left unchanged.
    if (existing.cert != nullptr) continue;

    CertRef decoded(CERT_DecodeDERCertificate(&certs[i], PR_FALSE, nullptr));
    if (decoded.cert == nullptr) return SEC_FAILURE;
    unsigned int caTypes = 0;
    // An expired or non-CA certificate is skipped, while a decoding failure ends the import; those
    // added earlier stay.
    if (CERT_CertTimesValid(decoded.cert) != SEC_SUCCESS || !CERT_IsCACert(decoded.cert, &caTypes)) continue;
    if (usage == CERT_USAGE_SSL_CA && !(caTypes & CERT_TYPE_SSL_CA)) continue;

    // Any other usage leaves all three flags at zero. For a user import, a CA with the SSL and
    // email bits gets those two flags only.
    CERTCertTrust trust{0, 0, 0};
    if (usage == CERT_USAGE_SSL_CA) {
      trust.sslFlags = TRUST_VALID_CA;
    } else if (usage == CERT_USAGE_USER_CERT_IMPORT) {
      if (caTypes & CERT_TYPE_SSL_CA) trust.sslFlags = TRUST_VALID_CA;
      if (caTypes & CERT_TYPE_EMAIL_CA) trust.emailFlags = TRUST_VALID_CA;
      if (caTypes & CERT_TYPE_OBJECT_SIGNING_CA) trust.objectSigningFlags = TRUST_VALID_CA;
    }
    // The nickname is made from this temporary certificate, because its dbhandle is what the
    // search for a free name uses.
    CertRef temp(CERT_NewTempCertificate(handle, &certs[i], nullptr, PR_FALSE, PR_TRUE));
    if (temp.cert == nullptr) return SEC_FAILURE;
    ks::sec::HeapString nickname{CERT_MakeCANickname(temp.cert)};
    if (nickname.get() == nullptr) return SEC_FAILURE;
    if (CERT_AddTempCertToPerm(temp.cert, nickname.get()[0] != '\0' ? nickname.get() : nullptr, &trust) != SEC_SUCCESS) {
      return SEC_FAILURE;
    }
  }
  return SEC_SUCCESS;
}
