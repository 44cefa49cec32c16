// Chain building and verification: the leaf checks, the walk up the
// issuers, the verify log and the name-constraints check of a CA.
#include <cassert>
#include <cstring>
#include <vector>

#include "security/lib/cert/builtin_roots.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/crl.h"
#include "security/lib/cert/extensions.h"
#include "security/lib/cert/genname.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/token_certs.h"
#include "security/lib/cert/trust.h"
#include "security/lib/cert/verify.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oidtag.h"
#include "platform/runtime/calendar.h"

namespace {

// The longest walk: issuers above the leaf.
constexpr int kMaxIssuers = 20;

// What a usage asks of the leaf.
struct LeafRule {
  unsigned int keyUsage;
  unsigned int certType;
};

// What a usage asks of each issuer.
struct IssuerRule {
  int trustWord;           // 0 SSL, 1 e-mail, 2 object signing, -1 per certificate (usage 8)
  unsigned int trustBits;  // needed besides TRUST_VALID_CA
  unsigned int caTypes;    // CA type bits, one of which the issuer must have
};

bool LeafRuleOf(CERTCertUsage usage, const CERTCertificate* cert, LeafRule* rule) {
  switch (usage) {
    case CERT_USAGE_SSL_CLIENT: *rule = {KEY_USAGE_DIGITAL_SIGNATURE, CERT_TYPE_SSL_CLIENT}; return true;
    case CERT_USAGE_SSL_SERVER: {
      const bool kea = CERT_GetCertKeyType(&cert->subjectPublicKeyInfo) == keaKey;
      *rule = {kea ? KEY_USAGE_KEY_AGREEMENT : KEY_USAGE_KEY_ENCIPHERMENT, CERT_TYPE_SSL_SERVER};
      return true;
    }
    case CERT_USAGE_SSL_SERVER_STEP_UP:
      *rule = {KEY_USAGE_KEY_ENCIPHERMENT | KEY_USAGE_GOVT_APPROVED, CERT_TYPE_SSL_SERVER};
      return true;
    case CERT_USAGE_SSL_CA: *rule = {KEY_USAGE_CERT_SIGN, CERT_TYPE_SSL_CA}; return true;
    case CERT_USAGE_EMAIL_SIGNER: *rule = {KEY_USAGE_DIGITAL_SIGNATURE, CERT_TYPE_EMAIL}; return true;
    // A user's card KEA certificate agrees keys; others encipher them.
    case CERT_USAGE_EMAIL_RECIPIENT:
      *rule = {PK11_FortezzaHasKEA(const_cast<CERTCertificate*>(cert)) ? KEY_USAGE_KEY_AGREEMENT
                                                                        : KEY_USAGE_KEY_ENCIPHERMENT,
               CERT_TYPE_EMAIL};
      return true;
    case CERT_USAGE_OBJECT_SIGNER: *rule = {KEY_USAGE_DIGITAL_SIGNATURE, CERT_TYPE_OBJECT_SIGNING}; return true;
    case CERT_USAGE_VERIFY_CA: *rule = {KEY_USAGE_CERT_SIGN, CERT_TYPE_CA_MASK}; return true;
    default: *rule = {0, 0}; return false;
  }
}

bool IssuerRuleOf(CERTCertUsage usage, IssuerRule* rule) {
  switch (usage) {
    case CERT_USAGE_SSL_CLIENT: *rule = {0, TRUST_TRUSTED_CLIENT_CA, CERT_TYPE_SSL_CA}; return true;
    case CERT_USAGE_SSL_SERVER:
    case CERT_USAGE_SSL_CA: *rule = {0, TRUST_TRUSTED_CA, CERT_TYPE_SSL_CA}; return true;
    case CERT_USAGE_SSL_SERVER_STEP_UP: *rule = {0, TRUST_TRUSTED_CA | TRUST_STEP_UP_CA, CERT_TYPE_SSL_CA}; return true;
    case CERT_USAGE_EMAIL_SIGNER:
    case CERT_USAGE_EMAIL_RECIPIENT: *rule = {1, TRUST_TRUSTED_CA, CERT_TYPE_EMAIL_CA}; return true;
    case CERT_USAGE_OBJECT_SIGNER: *rule = {2, TRUST_TRUSTED_CA, CERT_TYPE_OBJECT_SIGNING_CA}; return true;
    case CERT_USAGE_VERIFY_CA: *rule = {-1, TRUST_TRUSTED_CA, CERT_TYPE_CA_MASK}; return true;
    case CERT_USAGE_PROTECTED_OBJECT_SIGNER:
      *rule = {2, TRUST_TRUSTED_CA | TRUST_PROTECTED_OBJECT_SIGNING_CA, CERT_TYPE_OBJECT_SIGNING_CA};
      return true;
    default: *rule = {0, 0, 0}; return false;
  }
}

uint32_t Word(const CERTCertTrust& t, int which) {
  return which == 0 ? t.sslFlags : which == 1 ? t.emailFlags : t.objectSigningFlags;
}

// Whether the issuer's trust record makes it a CA trusted for the usage
// with the certificate it issued: the usage's trust word (for usage 8 the
// word of the issued certificate's CA type) holds TRUST_VALID_CA and every
// trust bit the usage asks for.
bool TrustedIssuer(CERTCertificate* issuer, const CERTCertificate* issued, const IssuerRule& rule) {
  CERTCertTrust trust{};
  if (CERT_GetCertTrust(issuer, &trust) != SEC_SUCCESS) return false;
  int which = rule.trustWord;
  if (which < 0) {
    const unsigned int type = issued->nsCertType;
    which = (type & CERT_TYPE_EMAIL_CA) ? 1 : !(type & CERT_TYPE_SSL_CA) ? 2 : 0;
  }
  const uint32_t needed = TRUST_VALID_CA | rule.trustBits;
  return (Word(trust, which) & needed) == needed;
}

// Records a problem: without a log the verification ends (true); with one
// a node is added and the walk goes on (false).
bool Problem(CERTVerifyLog* log, CERTCertificate* cert, long error, unsigned int depth, uint32_t arg) {
  PORT_SetError(static_cast<int>(error));
  if (log == nullptr) return true;
  AddToVerifyLog(log, cert, error, depth, arg);
  return false;
}

// Drops a reference when it goes out of scope.
struct CertRef {
  CERTCertificate* cert = nullptr;
  CertRef() = default;
  explicit CertRef(CERTCertificate* c) : cert(c) {}
  CertRef(const CertRef&) = delete;
  CertRef& operator=(const CertRef&) = delete;
  ~CertRef() { CERT_DestroyCertificate(cert); }
  void reset(CERTCertificate* c) {
    CERT_DestroyCertificate(cert);
    cert = c;
  }
};

// A free-standing public key, freed with its pool.
struct KeyRef {
  SECKEYPublicKey* key;
  explicit KeyRef(SECKEYPublicKey* k) : key(k) {}
  KeyRef(const KeyRef&) = delete;
  KeyRef& operator=(const KeyRef&) = delete;
  ~KeyRef() {
    if (key != nullptr) PORT_FreeArena(key->arena, PR_FALSE);
  }
};

// The card's privilege bits that make a certificate authority (0x10) and a
// policy creation authority (0x20); either makes a CA-level certificate.
constexpr unsigned char kCardCaPrivilege = 0x10;
constexpr unsigned char kCardPolicyPrivilege = 0x20;

unsigned char CardPrivilege(const SECKEYPublicKey* key) {
  const SECItem& p = key->u.fortezza.dssPrivilege;
  return p.data != nullptr && p.len != 0 ? p.data[0] : 0;
}

struct PoolFree {
  PLArenaPool* pool;
  ~PoolFree() {
    if (pool != nullptr) PORT_FreeArena(pool, PR_FALSE);
  }
};

// The name a client's host-name check reads from a certificate (the
// server-name extension, else the common name) as a DNS name, so that a CA's
// DNS constraints also bind a certificate that names its host there only.
// Null when there is none, when it names no host (ks::cert::ReferenceNameForm),
// or when it cannot be read as a DNS name: then *unreadable is set, and
// every CA with DNS subtrees refuses the certificate.
CERTGeneralName* ReferenceDnsName(CERTCertificate* cert, PLArenaPool* pool, bool* unreadable) {
  *unreadable = false;
  const int savedError = PORT_GetError();
  char* text = CERT_FindKSStringExtension(cert, OIDTAG_MAKER_CERT_EXT_SSL_SERVER_NAME);
  if (text == nullptr) text = CERT_GetCommonName(&cert->subject);
  PORT_SetError(savedError);
  if (text == nullptr) return nullptr;
  const ks::cert::HostNameForm form = ks::cert::ReferenceNameForm(text);
  *unreadable = form == ks::cert::HostNameForm::kUnreadable;
  CERTGeneralName* name = nullptr;
  if (form == ks::cert::HostNameForm::kDnsName) {
    name = static_cast<CERTGeneralName*>(PORT_ArenaZAlloc(pool, sizeof(CERTGeneralName)));
    char* copy = name != nullptr ? PORT_ArenaStrdup(pool, text) : nullptr;
    if (copy != nullptr) {
      name->type = certDNSName;
      name->name.other.data = reinterpret_cast<unsigned char*>(copy);
      name->name.other.len = static_cast<unsigned int>(std::strlen(copy));
      name->l.next = name->l.prev = name;
    } else {
      name = nullptr;
    }
  }
  PORT_Free(text);
  return name;
}

// Whether a certificate verified for the usage is one whose reference name
// a client's host-name check matches: a server's. Other certificates (a
// person's for SSL client or mail use) carry no host name in their common
// name, and DNS subtrees do not judge it.
bool ServesAHost(CERTCertUsage usage) {
  return usage == CERT_USAGE_SSL_SERVER || usage == CERT_USAGE_SSL_SERVER_STEP_UP;
}

bool IsSelfIssued(const CERTCertificate* cert) {
  return SECITEM_CompareItem(&cert->derSubject, &cert->derIssuer) == 0;
}

// True when the constraint list holds a subtree of exactly the name's type.
bool HasType(CERTNameConstraint* list, CERTGeneralNameType type) {
  if (list == nullptr) return false;
  CERTNameConstraint* c = list;
  do {
    if (c->name.type == type) return true;
    c = c->l.next;
  } while (c != list);
  return false;
}

// True when a CA's name constraints hold a DNS subtree, permitted or
// excluded. Constraints that do not decode count: they refuse every name.
bool HasDnsSubtrees(CERTCertificate* ca, PLArenaPool* pool) {
  SECItem ext{};
  const int savedError = PORT_GetError();
  if (CERT_FindCertExtension(ca, OIDTAG_X509_NAME_CONSTRAINTS, &ext) != SEC_SUCCESS) {
    PORT_SetError(savedError);
    return false;
  }
  const CERTNameConstraints* constraints = CERT_DecodeNameConstraintsExtension(pool, &ext);
  SECITEM_FreeItem(&ext, PR_FALSE);
  return constraints == nullptr || HasType(constraints->permited, certDNSName) ||
         HasType(constraints->excluded, certDNSName);
}

}  // namespace

// ------------------------------------------------------------ the log

namespace {

// The last node of depth `depth` or less (null when there is none): a node
// of that depth goes after it.
CERTVerifyLogNode* LastNodeUpTo(const CERTVerifyLog* log, unsigned int depth) {
  CERTVerifyLogNode* after = log->tail;
  while (after != nullptr && after->depth > depth) after = after->prev;
  return after;
}

// Links a new node after `after` (first when null), which must keep the
// nodes sorted by depth.
void InsertLogNode(CERTVerifyLog* log, CERTVerifyLogNode* after, CERTCertificate* cert, long error,
                   unsigned int depth, uint32_t arg) {
  if (log == nullptr || log->arena == nullptr) return;
  assert(after == nullptr || after->depth <= depth);
  assert((after != nullptr ? after->next : log->head) == nullptr ||
         (after != nullptr ? after->next : log->head)->depth >= depth);
  auto* node = static_cast<CERTVerifyLogNode*>(PORT_ArenaZAlloc(log->arena, sizeof(CERTVerifyLogNode)));
  if (node == nullptr) return;
  node->cert = CERT_DupCertificate(cert);
  node->error = error;
  node->depth = depth;
  node->arg = arg;
  node->prev = after;
  node->next = after != nullptr ? after->next : log->head;
  if (node->next != nullptr) node->next->prev = node;
  else log->tail = node;
  if (after != nullptr) after->next = node;
  else log->head = node;
  ++log->count;
}

}  // namespace

void AddToVerifyLog(CERTVerifyLog* log, CERTCertificate* cert, long error, unsigned int depth, uint32_t arg) {
  if (log == nullptr || log->arena == nullptr) return;
  InsertLogNode(log, LastNodeUpTo(log, depth), cert, error, depth, arg);
}

void CERT_ReleaseVerifyLog(CERTVerifyLog* log) {
  if (log == nullptr) return;
  for (CERTVerifyLogNode* n = log->head; n != nullptr; n = n->next) CERT_DestroyCertificate(n->cert);
  if (log->arena != nullptr) PORT_FreeArena(log->arena, PR_FALSE);
  *log = CERTVerifyLog{};
}

// ------------------------------------------------------------ name space

CERTCertificate* CERT_CompareNameSpace(CERTCertificate* caCert, CERTGeneralName* names, SECItem** subjects,
                                       int count, PLArenaPool* arena, CERTCertDBHandle* handle, PRBool* violated) {
  if (violated != nullptr) *violated = PR_FALSE;
  if (caCert == nullptr || names == nullptr || arena == nullptr) return nullptr;
  SECItem ext{};
  const int savedError = PORT_GetError();
  if (CERT_FindCertExtension(caCert, OIDTAG_X509_NAME_CONSTRAINTS, &ext) != SEC_SUCCESS) {
    PORT_SetError(savedError);
    return nullptr;
  }
  CERTNameConstraints* constraints = CERT_DecodeNameConstraintsExtension(arena, &ext);
  SECITEM_FreeItem(&ext, PR_FALSE);
  int offending = -1;
  if (constraints == nullptr) {
    offending = 0;
  } else {
    CERTGeneralName* name = names;
    int i = 0;
    do {
      CERTNameConstraint* list = nullptr;
      if (constraints->excluded != nullptr) {
        if (CERT_GetNameConstriantByType(constraints->excluded, name->type, &list, arena) != SEC_SUCCESS ||
            (list != nullptr && cert_CompareNameWithConstraints(name, list, PR_TRUE) == SEC_SUCCESS)) {
          offending = i;
          break;
        }
      }
      list = nullptr;
      if (constraints->permited != nullptr) {
        if (CERT_GetNameConstriantByType(constraints->permited, name->type, &list, arena) != SEC_SUCCESS) {
          offending = i;
          break;
        }
        // Permitted subtrees restrict only names of their own type, and
        // those of RFC 822 names the e-mail attributes of a directory name
        // too (its only mail addresses when the certificate has no
        // alternative names).
        const bool outside =
            name->type == certDirectoryName && !HasType(list, certDirectoryName)
                ? cert_CheckEmailAttributesPermitted(&name->name.directoryName, list) != SEC_SUCCESS
                : HasType(list, name->type) && cert_CompareNameWithConstraints(name, list, PR_FALSE) != SEC_SUCCESS;
        if (outside) {
          offending = i;
          break;
        }
      }
      name = name->l.next;
      ++i;
    } while (name != names);
  }
  if (offending < 0) return nullptr;
  if (violated != nullptr) *violated = PR_TRUE;
  if (subjects == nullptr || offending >= count || handle == nullptr) return nullptr;
  return CERT_FindCertByName(handle, subjects[offending]);
}

// ------------------------------------------------------------ the chain

namespace {

// With a log, a verification that recorded a problem fails with the error
// of the shallowest node (the head: nodes are sorted by depth), whether the
// walk went on to its end or stopped on a failure of its own. The checks
// meet each certificate's problems before its issuer's, so this is the
// problem that ends a verification without a log.
SECStatus JudgedByLog(SECStatus rv, const CERTVerifyLog* log, unsigned int before) {
  if (log == nullptr || log->count == before) return rv;
  PORT_SetError(log->head != nullptr ? static_cast<int>(log->head->error) : SECERR_CERT_NOT_VALID);
  return SEC_FAILURE;
}

SECStatus VerifyChain(CERTCertDBHandle* handle, CERTCertificate* cert, PRBool checkSig, CERTCertUsage usage, PRTime t,
                      void* wincx, CERTVerifyLog* log);
SECStatus VerifyLeaf(CERTCertDBHandle* handle, CERTCertificate* cert, PRBool checkSig, CERTCertUsage usage, PRTime t,
                     void* wincx, CERTVerifyLog* log);

}  // namespace

SECStatus CERT_VerifyCertChain(CERTCertDBHandle* handle, CERTCertificate* cert, PRBool checkSig, CERTCertUsage usage,
                               PRTime t, void* wincx, CERTVerifyLog* log) {
  const ks::db185::CallScope call;
  const unsigned int before = log != nullptr ? log->count : 0;
  return JudgedByLog(VerifyChain(handle, cert, checkSig, usage, t, wincx, log), log, before);
}

SECStatus CERT_VerifyCert(CERTCertDBHandle* handle, CERTCertificate* cert, PRBool checkSig, CERTCertUsage usage,
                          PRTime t, void* wincx, CERTVerifyLog* log) {
  const ks::db185::CallScope call;
  const unsigned int before = log != nullptr ? log->count : 0;
  return JudgedByLog(VerifyLeaf(handle, cert, checkSig, usage, t, wincx, log), log, before);
}

namespace {

SECStatus VerifyChain(CERTCertDBHandle* handle, CERTCertificate* cert, PRBool checkSig, CERTCertUsage usage, PRTime t,
                      void* wincx, CERTVerifyLog* log) {
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  IssuerRule rule{};
  if (!IssuerRuleOf(usage, &rule)) {
    if (log == nullptr) {
      PORT_SetError(SECERR_INVALID_ARGS);
      return SEC_FAILURE;
    }
    rule = {0, 0, 0};  // with a log: the SSL word, and no CA type will do
  }
  const unsigned int issuerKeyUsage =
      KEY_USAGE_CERT_SIGN | (usage == CERT_USAGE_SSL_SERVER_STEP_UP ? KEY_USAGE_GOVT_APPROVED : 0);

  PoolFree names{PORT_NewArena(2048)};
  if (names.pool == nullptr) return SEC_FAILURE;
  CERTGeneralName* nameList = nullptr;
  std::vector<SECItem*> subjects;

  // A card leaf: its key must not be on the compromised-key list, and its
  // privileges say whether it is a CA-level certificate. The card rows are
  // chosen by the key's algorithm, so a card key that cannot be read is a
  // bad key, never a way around the list.
  CERTCertDBHandle* const db = handle != nullptr ? handle : cert->dbhandle;
  const bool card = CERT_GetCertKeyType(&cert->subjectPublicKeyInfo) == fortezzaKey;
  bool caLevel = false;
  if (card) {
    KeyRef key(CERT_ExtractPublicKey(cert));
    int error = 0;
    if (key.key == nullptr) {
      error = SECERR_BAD_KEY;
    } else if (SEC_CheckKRL(db, key.key, nullptr, t, wincx) != SEC_SUCCESS) {
      error = PORT_GetError();
    }
    if (error != 0) {
      PORT_SetError(error);
      if (log != nullptr) AddToVerifyLog(log, cert, error, 0, 0);
      return SEC_FAILURE;
    }
    caLevel = (CardPrivilege(key.key) & (kCardCaPrivilege | kCardPolicyPrivilege)) != 0;
  }

  SECStatus result = SEC_SUCCESS;
  int listError = 0;  // that of a revocation list that could not be used, kept for the caller
  bool unreadableHost = false;  // the leaf's host name cannot be read as a DNS name

  // Adds the names of a certificate (and the leaf's host name, when asked)
  // to those the issuers above must allow, each with the certificate's
  // subject beside it. False when memory runs out.
  const auto addNames = [&](CERTCertificate* c, bool withHost) {
    CERTGeneralName* these = CERT_GetCertificateNames(c, names.pool);
    if (these == nullptr) return false;
    if (withHost) {
      if (CERTGeneralName* host = ReferenceDnsName(c, names.pool, &unreadableHost)) {
        these = cert_CombineNamesLists(these, host);
      }
    }
    auto* subject = static_cast<SECItem*>(PORT_ArenaZAlloc(names.pool, sizeof(SECItem)));
    if (subject == nullptr || SECITEM_CopyItem(names.pool, subject, &c->derSubject) != SEC_SUCCESS) return false;
    CERTGeneralName* n = these;
    do {
      subjects.push_back(subject);
      n = n->l.next;
    } while (n != these);
    nameList = nameList == nullptr ? these : cert_CombineNamesLists(nameList, these);
    return true;
  };
  // True, with the error set and a node logged at `caDepth` for the
  // certificate owning the offending name (`below`, the one `ca` issued,
  // when that cannot be found), when a name collected so far lies outside
  // the name constraints of `ca`; the walk ends there, log or not.
  const auto outsideNameSpace = [&](CERTCertificate* ca, CERTCertificate* below, unsigned int caDepth) {
    PRBool violated = PR_FALSE;
    CertRef offender(CERT_CompareNameSpace(ca, nameList, subjects.data(), static_cast<int>(subjects.size()),
                                           names.pool, handle, &violated));
    // A host name the DNS subtrees cannot read lies outside every permitted
    // one and inside every excluded one.
    if (!violated && unreadableHost && HasDnsSubtrees(ca, names.pool)) {
      violated = PR_TRUE;
      offender.reset(CERT_DupCertificate(cert));
    }
    if (!violated) return false;
    PORT_SetError(SECERR_CERT_NOT_IN_NAME_SPACE);
    if (log != nullptr) {
      AddToVerifyLog(log, offender.cert != nullptr ? offender.cert : below, SECERR_CERT_NOT_IN_NAME_SPACE,
                     caDepth, 0);
    }
    return true;
  };
  CertRef current(CERT_DupCertificate(cert));
  int pathLimitCount = 0;  // CA certificates below the issuer being checked
  for (unsigned int depth = 0; depth < static_cast<unsigned int>(kMaxIssuers); ++depth) {
    // 1. The names of this certificate join those the issuers must allow.
    if (!addNames(current.cert, depth == 0 && ServesAHost(usage))) return SEC_FAILURE;

    // 2. The issuer.
    CertRef issuer(CERT_FindCertIssuer(current.cert));
    if (issuer.cert == nullptr) {
      PORT_SetError(SECERR_UNKNOWN_ISSUER);
      if (log != nullptr) AddToVerifyLog(log, current.cert, SECERR_UNKNOWN_ISSUER, depth, 0);
      return SEC_FAILURE;
    }

    // The problems of the current certificate (at `depth`) are met before
    // those of its issuer (at depth + 1), so that the first problem met is
    // the shallowest, the one a log reports.

    // 3. The signature. One made with an algorithm this library does not
    // do is reported as such, not as a bad signature; one the issuer could
    // not make, being out of its validity, is the issuer's problem.
    bool issuerOutOfValidity = false;
    if (checkSig && CERT_VerifySignedData(&current.cert->signatureWrap, issuer.cert, t, wincx) != SEC_SUCCESS) {
      const int error = PORT_GetError();
      if (error == SECERR_EXPIRED_CERTIFICATE) {
        issuerOutOfValidity = true;
      } else if (Problem(log, current.cert, error == SECERR_INVALID_ALGORITHM ? error : SECERR_BAD_SIGNATURE, depth,
                         0)) {
        return SEC_FAILURE;
      }
    }

    // 4. Revocation by the issuer's list.
    const int crl = SEC_CheckCRL(handle, current.cert, issuer.cert, t, wincx);
    if (crl == -1) {
      if (Problem(log, current.cert, SECERR_REVOKED_CERTIFICATE, depth, 0)) return SEC_FAILURE;
    } else if (crl == -2) {
      // An unusable list is no proof of good standing.
      listError = PORT_GetError();
      result = SEC_FAILURE;
      if (Problem(log, current.cert, listError, depth, 0)) return SEC_FAILURE;
    }

    // 5. The issuer out of its validity.
    if (issuerOutOfValidity && Problem(log, issuer.cert, SECERR_EXPIRED_ISSUER_CERTIFICATE, depth + 1, 0)) {
      return SEC_FAILURE;
    }

    // 6. A card chain: every issuer holds a card key that is not on the
    // compromised-key list, with the privilege its place asks for (the
    // issuer of a user certificate a certificate authority, every higher
    // one a policy creation authority).
    if (card) {
      KeyRef key(CERT_ExtractPublicKey(issuer.cert));
      if (key.key == nullptr) {
        if (Problem(log, issuer.cert, SECERR_BAD_KEY, depth + 1, 0)) return SEC_FAILURE;
      } else if (key.key->keyType != fortezzaKey) {
        if (Problem(log, issuer.cert, SECERR_NOT_CARD_CERT_IN_CARD_CHAIN, depth + 1, 0)) return SEC_FAILURE;
      } else {
        if (SEC_CheckKRL(db, key.key, nullptr, t, wincx) != SEC_SUCCESS &&
            Problem(log, issuer.cert, PORT_GetError(), depth + 1, 0)) {
          return SEC_FAILURE;
        }
        const unsigned char needed = caLevel ? kCardPolicyPrivilege : kCardCaPrivilege;
        if ((CardPrivilege(key.key) & needed) == 0 &&
            Problem(log, issuer.cert, SECERR_CA_CERT_INVALID, depth + 1, needed)) {
          return SEC_FAILURE;
        }
      }
      caLevel = true;
    }

    // 7. Basic constraints and path length. A CA's path length counts the
    // CA certificates below it (the leaf not included).
    CERTBasicConstraints bc{};
    bool bcPresent = false;
    if (CERT_FindBasicConstraintExten(issuer.cert, &bc) == SEC_SUCCESS) {
      bcPresent = true;
      if (!bc.isCA) {
        if (Problem(log, issuer.cert, SECERR_CA_CERT_INVALID, depth + 1, 0)) return SEC_FAILURE;
      } else if (bc.pathLenConstraint != CERT_UNLIMITED_PATH_CONSTRAINT && bc.pathLenConstraint < pathLimitCount) {
        if (Problem(log, issuer.cert, SECERR_PATH_LEN_CONSTRAINT_INVALID, depth + 1,
                    static_cast<uint32_t>(bc.pathLenConstraint))) {
          return SEC_FAILURE;
        }
      }
    } else if (PORT_GetError() != SECERR_EXTENSION_NOT_FOUND) {
      if (Problem(log, issuer.cert, SECERR_EXTENSION_VALUE_INVALID, depth + 1, 0)) return SEC_FAILURE;
    }

    // 8. A trusted issuer ends the walk, once the names below it have met
    // its own name constraints: trust in a CA covers what it issues within
    // them, never beyond (its own names are not bound by them). The trusted
    // CAs above it, which would have ended the walk had it not been
    // trusted, still bind every name below them too, so trusting an
    // intermediate lifts no restriction of the root it hangs from.
    if (TrustedIssuer(issuer.cert, current.cert, rule)) {
      if (outsideNameSpace(issuer.cert, current.cert, depth + 1)) return SEC_FAILURE;
      CertRef upper(CERT_DupCertificate(issuer.cert));
      for (unsigned int d = depth + 1; d < static_cast<unsigned int>(kMaxIssuers) && !IsSelfIssued(upper.cert); ++d) {
        if (!addNames(upper.cert, false)) return SEC_FAILURE;
        CertRef above(CERT_FindCertIssuer(upper.cert));
        if (above.cert == nullptr || !TrustedIssuer(above.cert, upper.cert, rule)) break;
        if (outsideNameSpace(above.cert, upper.cert, d + 1)) return SEC_FAILURE;
        upper.reset(above.cert);
        above.cert = nullptr;
      }
      if (result != SEC_SUCCESS) PORT_SetError(listError);
      return result;
    }

    // 9. The issuer's CA type (a card issuer's privileges were checked in
    // step 6: like a CA by its basic constraints, it may carry no type).
    const unsigned int issuerCaTypes = issuer.cert->nsCertType & CERT_TYPE_CA_MASK;
    const bool typeOk = ((bcPresent && bc.isCA) || card) ? (issuerCaTypes == 0 || (issuerCaTypes & rule.caTypes) != 0)
                                                : (issuerCaTypes & rule.caTypes) != 0;
    if (!typeOk && Problem(log, issuer.cert, SECERR_CA_CERT_INVALID, depth + 1, rule.caTypes)) return SEC_FAILURE;

    // 10. The issuer's key usage.
    if ((issuer.cert->keyUsage & issuerKeyUsage) != issuerKeyUsage &&
        Problem(log, issuer.cert, SECERR_INADEQUATE_KEY_USAGE, depth + 1, issuerKeyUsage)) {
      return SEC_FAILURE;
    }

    // 11. The issuer's name constraints over every name below it.
    if (outsideNameSpace(issuer.cert, current.cert, depth + 1)) return SEC_FAILURE;

    // 12. An untrusted self-issued issuer is the end of the road.
    if (IsSelfIssued(issuer.cert)) {
      PORT_SetError(SECERR_UNTRUSTED_ISSUER);
      if (log != nullptr) AddToVerifyLog(log, issuer.cert, SECERR_UNTRUSTED_ISSUER, depth + 1, 0);
      return SEC_FAILURE;
    }

    // 13. Up one level.
    ++pathLimitCount;
    current.reset(issuer.cert);
    issuer.cert = nullptr;
  }
  PORT_SetError(SECERR_UNKNOWN_ISSUER);
  if (log != nullptr) AddToVerifyLog(log, current.cert, SECERR_UNKNOWN_ISSUER, kMaxIssuers, 0);
  return SEC_FAILURE;
}

// ------------------------------------------------------------ the leaf

SECStatus VerifyLeaf(CERTCertDBHandle* handle, CERTCertificate* cert, PRBool checkSig, CERTCertUsage usage, PRTime t,
                     void* wincx, CERTVerifyLog* log) {
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // 1. A refused certificate.
  if (CERT_CheckForEvilCert(cert) && Problem(log, cert, SECERR_REVOKED_CERTIFICATE, 0, 0)) return SEC_FAILURE;

  // 2. Validity at the time.
  const CERTTimeValidity validity = CERT_CheckCertValidTimes(cert, t);
  if (validity != CERT_TIME_VALID) {
    int error = PORT_GetError();
    if (error == 0) error = SECERR_EXPIRED_CERTIFICATE;
    if (Problem(log, cert, error, 0, static_cast<uint32_t>(validity))) return SEC_FAILURE;
  }

  // 3-4. Key usage and certificate type.
  LeafRule rule{};
  bool signerWithoutType = false;  // an object signer checked as a protected one
  if (!LeafRuleOf(usage, cert, &rule)) {
    if (log == nullptr) {
      PORT_SetError(SECERR_INVALID_ARGS);
      return SEC_FAILURE;
    }
    AddToVerifyLog(log, cert, SECERR_INADEQUATE_CERT_TYPE, 0, 0);
  } else {
    if ((cert->keyUsage & rule.keyUsage) != rule.keyUsage &&
        Problem(log, cert, SECERR_INADEQUATE_KEY_USAGE, 0, rule.keyUsage)) {
      return SEC_FAILURE;
    }
    unsigned int type = cert->nsCertType;
    if (usage == CERT_USAGE_VERIFY_CA && (type & CERT_TYPE_CA_MASK) == 0) type |= CERT_TYPE_CA_MASK;
    if ((type & rule.certType) == 0) {
      if (usage == CERT_USAGE_OBJECT_SIGNER) {
        // Only a protected-object-signing CA vouches for such a signer.
        usage = CERT_USAGE_PROTECTED_OBJECT_SIGNER;
        signerWithoutType = true;
      } else if (Problem(log, cert, SECERR_INADEQUATE_CERT_TYPE, 0, rule.certType)) {
        return SEC_FAILURE;
      }
    }
  }

  // 5. The leaf's own trust.
  CERTCertTrust trust{};
  if (CERT_GetCertTrust(cert, &trust) == SEC_SUCCESS) {
    const auto peer = [&](uint32_t word) -> int {  // 1 trusted, -1 distrusted, 0 undecided
      if (!(word & TRUST_VALID_PEER)) return 0;
      return (word & TRUST_TRUSTED_PEER) ? 1 : -1;
    };
    int verdict = 0;
    switch (usage) {
      case CERT_USAGE_SSL_CLIENT:
      case CERT_USAGE_SSL_SERVER: verdict = peer(trust.sslFlags); break;
      case CERT_USAGE_OBJECT_SIGNER: verdict = peer(trust.objectSigningFlags); break;
      case CERT_USAGE_EMAIL_SIGNER:
      case CERT_USAGE_EMAIL_RECIPIENT:
        if ((trust.emailFlags & (TRUST_VALID_PEER | TRUST_TRUSTED_PEER)) == (TRUST_VALID_PEER | TRUST_TRUSTED_PEER)) {
          verdict = 1;
        }
        break;
      case CERT_USAGE_VERIFY_CA: {
        const uint32_t both = TRUST_VALID_CA | TRUST_TRUSTED_CA;
        if ((trust.sslFlags & both) == both || (trust.emailFlags & both) == both ||
            (trust.objectSigningFlags & both) == both) {
          verdict = 1;
        }
        break;
      }
      default: break;
    }
    if (verdict == 1) {
      // With a log, problems already recorded still decide.
      return SEC_SUCCESS;
    }
    if (verdict == -1) {
      const uint32_t word = usage == CERT_USAGE_OBJECT_SIGNER ? trust.objectSigningFlags : trust.sslFlags;
      if (Problem(log, cert, SECERR_UNTRUSTED_CERT, 0, word)) return SEC_FAILURE;
    }
  }

  // 6. The issuers. An object signer without the object-signing type
  // whose chain fails (with a log: records a problem) lacks that type: the
  // leaf's problem, recorded with its others, before those of the chain.
  CERTVerifyLogNode* const leafNodes = log != nullptr ? LastNodeUpTo(log, 0) : nullptr;
  const unsigned int before = log != nullptr ? log->count : 0;
  SECStatus rv = VerifyChain(handle, cert, checkSig, usage, t, wincx, log);
  if (signerWithoutType && (rv != SEC_SUCCESS || (log != nullptr && log->count != before))) {
    if (log != nullptr) InsertLogNode(log, leafNodes, cert, SECERR_INADEQUATE_CERT_TYPE, 0, CERT_TYPE_OBJECT_SIGNING);
    PORT_SetError(SECERR_INADEQUATE_CERT_TYPE);
    rv = SEC_FAILURE;
  }
  return rv;
}

}  // namespace

SECStatus CERT_VerifyCertNow(CERTCertDBHandle* handle, CERTCertificate* cert, PRBool checkSig, CERTCertUsage usage,
                             void* wincx) {
  return CERT_VerifyCert(handle, cert, checkSig, usage, PR_Now(), wincx, nullptr);
}
