// Trust words and their letter text.
#include "security/lib/cert/trust.h"

#include <cstring>
#include <string>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/token_certs.h"
#include "security/lib/cert/verify.h"
#include "security/lib/util/item.h"

#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

// The bits a letter sets when decoding; 0 for a character that is no letter.
unsigned int DecodedBits(char c) {
  // Capital letters bring their plain validity bit along: C sets TRUST_VALID_CA as well as
  // TRUST_TRUSTED_CA. CERT_DecodeTrustString rejects a 0, so a real letter must map to at least
  // one bit.
  switch (c) {
    case 'p': return TRUST_VALID_PEER;
    case 'P': return TRUST_VALID_PEER | TRUST_TRUSTED_PEER;
    case 'w': return TRUST_SEND_WARNING;
    case 'c': return TRUST_VALID_CA;
    case 'C': return TRUST_VALID_CA | TRUST_TRUSTED_CA;
    case 'u': return TRUST_USER;
    case 'T': return TRUST_VALID_CA | TRUST_TRUSTED_CLIENT_CA;
    default: return 0;
  }
}

// Writes the letters in a fixed order and leaves out c or p when a stronger letter implies it. TC
// decodes to the valid, trusted and trusted-client CA bits and comes back as CT, without a c.
void AppendWord(std::string* out, unsigned int w) {
  if ((w & TRUST_VALID_CA) && !(w & (TRUST_TRUSTED_CA | TRUST_TRUSTED_CLIENT_CA))) *out += 'c';
  if ((w & TRUST_VALID_PEER) && !(w & TRUST_TRUSTED_PEER)) *out += 'p';
  if (w & TRUST_TRUSTED_CA) *out += 'C';
  if (w & TRUST_TRUSTED_CLIENT_CA) *out += 'T';
  if (w & TRUST_TRUSTED_PEER) *out += 'P';
  if (w & TRUST_USER) *out += 'u';
  if (w & TRUST_SEND_WARNING) *out += 'w';
  if (w & TRUST_FLAG_I) *out += 'I';
  if (w & TRUST_STEP_UP_CA) *out += 'G';
}

}  // namespace

// Reads comma-separated letter groups into the SSL, email and object signing words. CT,,u gives CA
// bits for SSL, nothing for email and TRUST_USER for object signing. Missing groups stay 0, so an
// empty text succeeds with three zero words. After an unknown letter the trust keeps the bits set
// before it, so callers must check the status.
SECStatus CERT_DecodeTrustString(CERTCertTrust* trust, const char* text) {
  if (trust == nullptr || text == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  *trust = CERTCertTrust{0, 0, 0};
  uint32_t* words[] = {&trust->sslFlags, &trust->emailFlags, &trust->objectSigningFlags};
  int current = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ',') {
      // Stays on the third word after a further comma, which keeps the index inside the array.
      if (current < 2) ++current;
      continue;
    }
    unsigned int bits = DecodedBits(*p);
    if (bits == 0) {
      PORT_SetError(SECERR_INVALID_ARGS);
      return SEC_FAILURE;
    }
    *words[current] |= bits;
  }
  return SEC_SUCCESS;
}

// Writes both commas even for empty words, so a zero trust gives just two commas. The caller frees
// the text with PORT_Free.
char* CERT_EncodeTrustString(const CERTCertTrust* trust) {
  if (trust == nullptr) return nullptr;
  std::string text;
  AppendWord(&text, trust->sslFlags);
  text += ',';
  AppendWord(&text, trust->emailFlags);
  text += ',';
  AppendWord(&text, trust->objectSigningFlags);
  auto* out = static_cast<char*>(PORT_Alloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Copies the trust out under the certificate's trust lock, so the three words belong together and
// the caller holds no lock afterwards. A certificate without a trust record is a failure, and the
// caller's struct is then left untouched.
SECStatus CERT_GetCertTrust(CERTCertificate* cert, CERTCertTrust* trust) {
  if (cert == nullptr || trust == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  SECStatus rv = SEC_SUCCESS;
  CERT_LockCertTrust(cert);
  if (cert->trust != nullptr) {
    *trust = *cert->trust;
  } else {
    PORT_SetError(SECERR_INVALID_ARGS);
    rv = SEC_FAILURE;
  }
  CERT_UnlockCertTrust(cert);
  return rv;
}

// ------------------------------------------------------------ import by usage

SECStatus CERT_SaveImportedCert(CERTCertificate* cert, int usage, PRBool caOnly, char* nickname) {
  const ks::db185::CallScope call;
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  unsigned int caTypes = 0;
  const bool isCA = CERT_IsCACert(cert, &caTypes);
  // A certificate that does not qualify is skipped with success, here and at the two later early
  // returns, so that one unsuitable member of a batch does not make CERT_ImportCerts fail.
  if (caOnly && !isCA) return SEC_SUCCESS;
  unsigned int type = cert->nsCertType;
  // A type field that says nothing about the certificate's own kind is widened to the whole mask
  // for that kind. Without this, a CA whose nsCertType is 0 would get no trust bit below and would
  // not be saved.
  if (isCA && (type & CERT_TYPE_CA_MASK) == 0) type |= CERT_TYPE_CA_MASK;
  if (!isCA && (type & CERT_TYPE_END_ENTITY_MASK) == 0) type |= CERT_TYPE_END_ENTITY_MASK;

  CERTCertTrust add{0, 0, 0};
  switch (usage) {
    case CERT_USAGE_EMAIL_SIGNER:
    case CERT_USAGE_EMAIL_RECIPIENT:
      if (isCA) {
        if (type & CERT_TYPE_EMAIL_CA) add.emailFlags = TRUST_VALID_CA;
      } else {
        if (cert->emailAddr == nullptr || (cert->rawKeyUsage & KEY_USAGE_KEY_ENCIPHERMENT) == 0) return SEC_SUCCESS;
        if (type & CERT_TYPE_EMAIL) add.emailFlags = TRUST_VALID_PEER;
      }
      break;
    case CERT_USAGE_USER_CERT_IMPORT:
      if (isCA) {
        if (type & CERT_TYPE_SSL_CA) add.sslFlags = TRUST_VALID_CA;
        if (type & CERT_TYPE_EMAIL_CA) add.emailFlags = TRUST_VALID_CA;
        if (type & CERT_TYPE_OBJECT_SIGNING_CA) add.objectSigningFlags = TRUST_VALID_CA;
      } else {
        if (type & CERT_TYPE_SSL_CLIENT) add.sslFlags = TRUST_VALID_PEER;
        if (type & CERT_TYPE_EMAIL) add.emailFlags = TRUST_VALID_PEER;
        if (type & CERT_TYPE_OBJECT_SIGNING) add.objectSigningFlags = TRUST_VALID_PEER;
      }
      break;
    default: break;
  }
  // Nothing to add, for instance for an unhandled usage or a type without a matching use, so the
  // database is left alone.
  if (add.sslFlags == 0 && add.emailFlags == 0 && add.objectSigningFlags == 0) return SEC_SUCCESS;

  if (cert->isperm) {
    // The trust is read and rewritten in one change.
    ks::cert::FileAccess file(cert->dbhandle, ks::cert::FileAccess::kWrite);
    if (!file.ok()) return SEC_FAILURE;
    CERTCertTrust trust{};
    if (CERT_GetCertTrust(cert, &trust) != SEC_SUCCESS) return SEC_FAILURE;
    // The new bits are ORed into the stored trust, so a repeated import does not take away trust
    // given earlier.
    trust.sslFlags |= add.sslFlags;
    trust.emailFlags |= add.emailFlags;
    trust.objectSigningFlags |= add.objectSigningFlags;
    return file.Finish(CERT_ChangeCertTrust(cert->dbhandle, cert, &trust));
  }
  char* made = nullptr;
  // Only a CA gets a generated nickname, and only when none was passed. The separate pointer lets
  // that text be freed below even if the next line turns an empty nickname into null; the caller's
  // own nickname is not freed here.
  if (isCA && nickname == nullptr) nickname = made = CERT_MakeCANickname(cert);
  if (nickname != nullptr && nickname[0] == '\0') nickname = nullptr;
  const SECStatus rv = CERT_AddTempCertToPerm(cert, nickname, &add);
  PORT_Free(made);
  return rv;
}

void CERT_DestroyCertArray(CERTCertificate** certs, unsigned int ncerts) {
  if (certs == nullptr) return;
  for (unsigned int i = 0; i < ncerts; ++i) CERT_DestroyCertificate(certs[i]);
  PORT_Free(certs);
}

SECStatus CERT_ImportCerts(CERTCertDBHandle* handle, int usage, unsigned int ncerts, SECItem** derCerts,
                           CERTCertificate*** retCerts, PRBool keep, PRBool caOnly, char* nickname) {
  const ks::db185::CallScope call;
  if (retCerts != nullptr) *retCerts = nullptr;
  if (handle == nullptr || (derCerts == nullptr && ncerts != 0)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // At least one slot is requested, so that an import of 0 certificates still yields a non-null
  // array.
  auto** certs = static_cast<CERTCertificate**>(PORT_ZAlloc(sizeof(CERTCertificate*) * (ncerts == 0 ? 1 : ncerts)));
  if (certs == nullptr) return SEC_FAILURE;
  for (unsigned int i = 0; i < ncerts; ++i) {
    // An item that cannot be made into a certificate leaves null at its index, so the array keeps
    // the positions of derCerts. The save loop passes over such entries without counting them as
    // failures.
    certs[i] = CERT_NewTempCertificate(handle, derCerts[i], nullptr, PR_FALSE, PR_TRUE);
  }
  SECStatus result = SEC_SUCCESS;
  int firstError = 0;
  if (keep) {
    for (unsigned int i = 0; i < ncerts; ++i) {
      if (certs[i] == nullptr) continue;
      SECKEY_UpdateCertPQG(certs[i]);
      char* name = nickname;
      // In a batch the nickname goes to the end-entity certificates, and a CA is left to the
      // generated one in CERT_SaveImportedCert. A single certificate keeps the given nickname even
      // if it is a CA.
      if (ncerts > 1 && CERT_IsCACert(certs[i], nullptr)) name = nullptr;
      if (CERT_SaveImportedCert(certs[i], usage, caOnly, name) != SEC_SUCCESS && result == SEC_SUCCESS) {
        // The others are still saved; the caller learns of the failure.
        result = SEC_FAILURE;
        // Kept because later saves and the cleanup may overwrite the error code; it is set again
        // just before the return.
        firstError = PORT_GetError();
      }
    }
  }
  // The caller owns the array even when a save failed, and releases it with CERT_DestroyCertArray.
  if (retCerts != nullptr) {
    *retCerts = certs;
  } else {
    CERT_DestroyCertArray(certs, ncerts);
  }
  if (result != SEC_SUCCESS) PORT_SetError(firstError);
  return result;
}

// ------------------------------------------------------------ lists

namespace {

struct NicknameWalk {
  int what;
  std::vector<std::string> names;
};

// Serves as callback for both the database and the token traversal. It returns success for
// certificates it leaves out too, so that they do not end the walk. Duplicates are kept, since
// several certificates may share a nickname.
SECStatus CollectNickname(CERTCertificate* cert, SECItem*, void* arg) {
  auto* walk = static_cast<NicknameWalk*>(arg);
  CERTCertTrust t{};
  if (cert->nickname == nullptr || CERT_GetCertTrust(cert, &t) != SEC_SUCCESS) return SEC_SUCCESS;
  const uint32_t any = t.sslFlags | t.emailFlags | t.objectSigningFlags;
  bool take = false;
  switch (walk->what) {
    // A certificate whose only bit is TRUST_USER is not taken here, as this kind asks for a valid
    // peer or valid CA bit.
    case SEC_CERT_NICKNAMES_ALL: take = (any & (TRUST_VALID_PEER | TRUST_VALID_CA)) != 0; break;
    case SEC_CERT_NICKNAMES_USER: take = (any & TRUST_USER) != 0; break;
    case SEC_CERT_NICKNAMES_SERVER: take = (t.sslFlags & TRUST_VALID_PEER) != 0; break;
    case SEC_CERT_NICKNAMES_CA: take = (any & TRUST_VALID_CA) != 0; break;
    default: break;
  }
  if (take) walk->names.emplace_back(cert->nickname);
  return SEC_SUCCESS;
}

struct SubjectWalk {
  std::vector<std::vector<unsigned char>> subjects;
};

SECStatus CollectClientCa(CERTCertificate* cert, SECItem*, void* arg) {
  CERTCertTrust t{};
  if (CERT_GetCertTrust(cert, &t) != SEC_SUCCESS) return SEC_SUCCESS;
  const uint32_t need = TRUST_VALID_CA | TRUST_TRUSTED_CLIENT_CA;
  // Both bits must be in the SSL word, which is what the letter T sets there. The subject bytes
  // are copied, so they outlast the traversal.
  if ((t.sslFlags & need) == need) {
    static_cast<SubjectWalk*>(arg)->subjects.emplace_back(cert->derSubject.data,
                                                          cert->derSubject.data + cert->derSubject.len);
  }
  return SEC_SUCCESS;
}

}  // namespace

// Collects first and builds the result afterwards, when the count is known and the array can be
// allocated in one piece. Null stands for a failure; no matches give a list with numnicknames 0.
// The caller releases it with CERT_FreeNicknames.
CERTCertNicknames* CERT_GetCertNicknames(CERTCertDBHandle* handle, int what, void* wincx) {
  const ks::db185::CallScope call;
  NicknameWalk walk{what, {}};
  if (SEC_TraversePermCerts(handle, CollectNickname, &walk) != SEC_SUCCESS) return nullptr;
  // With a PIN argument the tokens' certificates are listed too.
  if (wincx != nullptr && PK11_TraverseSlotCerts(CollectNickname, &walk, wincx) != SEC_SUCCESS) return nullptr;
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  auto* list = static_cast<CERTCertNicknames*>(PORT_ArenaZAlloc(arena, sizeof(CERTCertNicknames)));
  // The extra slot keeps the request above 0 bytes and, being zeroed, leaves a null pointer after
  // the last name.
  auto** names = static_cast<char**>(PORT_ArenaZAlloc(arena, sizeof(char*) * (walk.names.size() + 1)));
  if (list == nullptr || names == nullptr) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  list->arena = arena;
  list->what = what;
  list->nicknames = names;
  // Copies in reverse order of collection. Collected ab, cde gives cde, ab with totallen 5, as
  // terminators are not counted.
  for (auto it = walk.names.rbegin(); it != walk.names.rend(); ++it) {
    char* copy = PORT_ArenaStrdup(arena, it->c_str());
    if (copy == nullptr) {
      PORT_FreeArena(arena, PR_FALSE);
      return nullptr;
    }
    names[list->numnicknames++] = copy;
    list->totallen += static_cast<int>(it->size());
  }
  return list;
}

void CERT_FreeNicknames(CERTCertNicknames* nicknames) {
  if (nicknames != nullptr && nicknames->arena != nullptr) PORT_FreeArena(nicknames->arena, PR_FALSE);
}

// Works in the same two steps as CERT_GetCertNicknames, but walks only the permanent database and
// not the tokens. A subject is listed once per matching certificate, so it can repeat.
CERTDistNames* CERT_GetSSLCACerts(CERTCertDBHandle* handle) {
  SubjectWalk walk;
  if (SEC_TraversePermCerts(handle, CollectClientCa, &walk) != SEC_SUCCESS) return nullptr;
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  auto* names = static_cast<CERTDistNames*>(PORT_ArenaZAlloc(arena, sizeof(CERTDistNames)));
  auto* items = static_cast<SECItem*>(PORT_ArenaZAlloc(arena, sizeof(SECItem) * (walk.subjects.size() + 1)));
  if (names == nullptr || items == nullptr) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  names->arena = arena;
  names->names = items;
  for (auto it = walk.subjects.rbegin(); it != walk.subjects.rend(); ++it) {
    SECItem src{0, it->data(), static_cast<unsigned int>(it->size())};
    if (SECITEM_CopyItem(arena, &items[names->nnames], &src) != SEC_SUCCESS) {
      PORT_FreeArena(arena, PR_FALSE);
      return nullptr;
    }
    ++names->nnames;
  }
  return names;
}

void CERT_FreeDistNames(CERTDistNames* names) {
  if (names != nullptr && names->arena != nullptr) PORT_FreeArena(names->arena, PR_FALSE);
}

// Adds trust bits to a permanent certificate; a temporary one is left as it is and reported as
// success. Unlike CERT_SaveImportedCert it sets TRUST_USER for the user import usage, the bit
// CERT_MatchUserCert depends on to find a certificate.
SECStatus CERT_ChangeCertTrustByUsage(CERTCertDBHandle* handle, CERTCertificate* cert, int usage) {
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  if (!cert->isperm) return SEC_SUCCESS;
  if (handle == nullptr) handle = cert->dbhandle;
  // The trust is read and rewritten in one change.
  ks::cert::FileAccess file(handle, ks::cert::FileAccess::kWrite);
  if (!file.ok()) return SEC_FAILURE;
  unsigned int type = cert->nsCertType;
  if ((type & CERT_TYPE_END_ENTITY_MASK) == 0) type |= CERT_TYPE_END_ENTITY_MASK;
  CERTCertTrust trust{};
  if (CERT_GetCertTrust(cert, &trust) != SEC_SUCCESS) return SEC_FAILURE;
  CERTCertTrust updated = trust;
  switch (usage) {
    case CERT_USAGE_EMAIL_SIGNER:
    case CERT_USAGE_EMAIL_RECIPIENT:
      if ((cert->rawKeyUsage & KEY_USAGE_KEY_ENCIPHERMENT) == 0) return SEC_SUCCESS;
      if (type & CERT_TYPE_EMAIL) updated.emailFlags |= TRUST_VALID_PEER;
      break;
    case CERT_USAGE_USER_CERT_IMPORT:
      if (type & CERT_TYPE_EMAIL) updated.emailFlags |= TRUST_VALID_PEER | TRUST_USER;
      if (type & CERT_TYPE_SSL_CLIENT) updated.sslFlags |= TRUST_USER;
      if (type & CERT_TYPE_OBJECT_SIGNING) updated.objectSigningFlags |= TRUST_USER;
      break;
    default: break;
  }
  if (updated.sslFlags == trust.sslFlags && updated.emailFlags == trust.emailFlags &&
      updated.objectSigningFlags == trust.objectSigningFlags) {
    return SEC_SUCCESS;
  }
  return file.Finish(CERT_ChangeCertTrust(handle, cert, &updated));
}

CERTCertList* CERT_NewCertList() {
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  auto* list = static_cast<CERTCertList*>(PORT_ArenaZAlloc(arena, sizeof(CERTCertList)));
  if (list == nullptr) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  list->arena = arena;
  // The list is circular, with the embedded node as its end mark. Pointing that node at itself
  // lets adding and walking treat an empty list like any other.
  list->list.next = list->list.prev = &list->list;
  return list;
}

// Takes over the caller's reference even when it fails, so the caller must not destroy the
// certificate afterwards. Pass CERT_DupCertificate to keep a reference.
SECStatus CERT_AddCertToList(CERTCertList* list, CERTCertificate* cert) {
  if (list == nullptr || cert == nullptr) {
    CERT_DestroyCertificate(cert);
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  auto* node = static_cast<CERTCertListNode*>(PORT_ArenaZAlloc(list->arena, sizeof(CERTCertListNode)));
  if (node == nullptr) {
    CERT_DestroyCertificate(cert);
    return SEC_FAILURE;
  }
  node->cert = cert;
  node->prev = list->list.prev;
  node->next = &list->list;
  list->list.prev->next = node;
  list->list.prev = node;
  ++list->count;
  return SEC_SUCCESS;
}

void CERT_DestroyCertList(CERTCertList* list) {
  if (list == nullptr) return;
  // The nodes lie in the list's arena, so this walk has to finish before the arena is freed.
  for (CERTCertListNode* n = list->list.next; n != &list->list; n = n->next) CERT_DestroyCertificate(n->cert);
  PORT_FreeArena(list->arena, PR_FALSE);
}

// Keeps the order of the nicknames and is all or nothing: one nickname without a certificate frees
// the partial result and returns null. With nnames 0 the result is an empty, non-null list.
CERTDistNames* CERT_DistNamesFromNicknames(CERTCertDBHandle* handle, char** nicknames, int nnames) {
  const ks::db185::CallScope call;
  if (handle == nullptr || nnames < 0 || (nicknames == nullptr && nnames > 0)) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  auto* names = static_cast<CERTDistNames*>(PORT_ArenaZAlloc(arena, sizeof(CERTDistNames)));
  auto* items = static_cast<SECItem*>(PORT_ArenaZAlloc(arena, sizeof(SECItem) * (nnames + 1)));
  if (names == nullptr || items == nullptr) {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  }
  names->arena = arena;
  names->names = items;
  for (int i = 0; i < nnames; ++i) {
    CERTCertificate* cert = CERT_FindCertByNicknameOrEmailAddr(handle, nicknames[i]);
    const bool ok = cert != nullptr && SECITEM_CopyItem(arena, &items[i], &cert->derSubject) == SEC_SUCCESS;
    CERT_DestroyCertificate(cert);
    if (!ok) {
      PORT_FreeArena(arena, PR_FALSE);
      return nullptr;
    }
    names->nnames = i + 1;
  }
  return names;
}

namespace {

// True when an issuer of `cert` within 20 levels has one of the subject
// texts; every issuer is accepted when there are none.
bool ReachesCaName(CERTCertificate* cert, int nCANames, char** caNames) {
  if (nCANames <= 0) return true;
  for (int i = 0; i < nCANames; ++i) {
    if (caNames[i] == nullptr) continue;
    std::vector<CERTCertificate*> seen;
    // The climb starts again from the certificate for each wanted name. Replaced certificates move
    // from current to seen, so that each reference is released once after the loop, whichever way
    // it ended.
    CERTCertificate* current = CERT_DupCertificate(cert);
    bool found = false;
    for (int depth = 0; depth < 20 && !found; ++depth) {
      // A self-issued certificate ends the climb. The starting certificate's own subject is not
      // compared with the names, so a self-issued one does not match.
      if (SECITEM_CompareItem(&current->derSubject, &current->derIssuer) == 0) break;
      CERTCertificate* issuer = CERT_FindCertIssuer(current);
      if (issuer == nullptr) break;
      bool cycle = false;
      // Detects loops of issuers: with A issued by B and B by A, the second step finds A in seen
      // and stops. The issuer still moves into current first, so its reference is released with
      // the others.
      for (CERTCertificate* c : seen) cycle = cycle || SECITEM_CompareItem(&c->derCert, &issuer->derCert) == 0;
      seen.push_back(current);
      current = issuer;
      if (cycle) break;
      found = issuer->subjectName != nullptr && std::strcmp(issuer->subjectName, caNames[i]) == 0;
    }
    seen.push_back(current);
    for (CERTCertificate* c : seen) CERT_DestroyCertificate(c);
    if (found) return true;
  }
  return false;
}

struct MatchWalk {
  unsigned int keyUsage;
  unsigned int certType;
  int nCANames;
  char** caNames;
  CERTCertList* list;
};

SECStatus MatchOne(CERTCertificate* cert, void* arg) {
  auto* walk = static_cast<MatchWalk*>(arg);
  // The newest version out of its validity ends the subject: an older one
  // is never offered in its place.
  if (CERT_CertTimesValid(cert) != SEC_SUCCESS) return SEC_FAILURE;
  // One shared bit per mask is enough; the certificate need not have all the requested usages.
  if ((cert->keyUsage & walk->keyUsage) != 0 && (cert->nsCertType & walk->certType) != 0 &&
      ReachesCaName(cert, walk->nCANames, walk->caNames)) {
    CERT_AddCertToList(walk->list, CERT_DupCertificate(cert));
  }
  return SEC_SUCCESS;
}

}  // namespace

// Goes from nicknames to subjects: each distinct user nickname gives one certificate, and the
// certificates of its subject are offered to MatchOne. The caller owns the list and releases it
// with CERT_DestroyCertList. Null means either a failure or no match.
CERTCertList* CERT_MatchUserCert(CERTCertDBHandle* handle, unsigned int keyUsage, unsigned int certType, int nCANames,
                                 char** caNames, void* wincx) {
  const ks::db185::CallScope call;
  if (handle == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  CERTCertNicknames* nicknames = CERT_GetCertNicknames(handle, SEC_CERT_NICKNAMES_USER, wincx);
  if (nicknames == nullptr) return nullptr;
  CERTCertList* list = nicknames->numnicknames > 0 ? CERT_NewCertList() : nullptr;
  // A mask of 0 would match nothing in MatchOne, so it is replaced by a default.
  MatchWalk walk{keyUsage == 0 ? KEY_USAGE_DEFAULT : keyUsage, certType == 0 ? CERT_TYPE_END_ENTITY_MASK : certType,
                 nCANames, caNames, list};
  std::vector<std::string> done;  // subjects share a nickname: walk each once
  for (int i = 0; list != nullptr && i < nicknames->numnicknames; ++i) {
    bool again = false;
    for (const auto& d : done) again = again || d == nicknames->nicknames[i];
    if (again) continue;
    done.emplace_back(nicknames->nicknames[i]);
    CERTCertificate* cert = CERT_FindCertByNickname(handle, nicknames->nicknames[i]);
    if (cert == nullptr) continue;
    // A failure from MatchOne is not passed on, so the loop goes on with the next nickname. The
    // certificate is released only afterwards, since subjectList is reached through it.
    CERT_TraverseCertsForSubject(handle, cert->subjectList, MatchOne, &walk);
    CERT_DestroyCertificate(cert);
  }
  CERT_FreeNicknames(nicknames);
  if (list != nullptr && list->count == 0) {
    CERT_DestroyCertList(list);
    list = nullptr;
  }
  return list;
}
