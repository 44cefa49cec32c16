// The certificate record: templates, decoding with the derived fields, the
// database key, validity, signed-data verification, public keys, the CA and
// ordering tests and the reference count.
#include "security/lib/cert/certificate.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/runtime/calendar.h"
#include "platform/runtime/sync.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/extensions.h"
#include "security/lib/cert/internal.h"
#include "security/lib/hash/digests.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

constexpr uint32_t kContext = ASN1T_CONTEXT_SPECIFIC;
constexpr uint32_t kConstructed = ASN1T_CONSTRUCTED;

}  // namespace

// An extension without the critical field still decodes, since DER leaves out a value equal to its
// default of FALSE.
const SEC_ASN1Template CERT_CertExtensionTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTCertExtension)},
    {ASN1T_OBJECT_ID, offsetof(CERTCertExtension, id)},
    {ASN1T_OPTIONAL | ASN1T_BOOLEAN, offsetof(CERTCertExtension, critical)},
    {ASN1T_OCTET_STRING, offsetof(CERTCertExtension, value)},
    {0}};

const SEC_ASN1Template CERT_SequenceOfCertExtensionTemplate[] = {
    {ASN1T_SEQUENCE_OF, 0, CERT_CertExtensionTemplate, 0}};

// A SAVE row keeps the raw DER of the element that the INLINE row after it then parses, so the
// issuer, the subject and the key info are held both as bytes and as structures. The bytes serve
// the database key, the name comparisons and the SHA-1 key identifier, so the row pairs must stay
// together and in this order. Version, the two unique identifiers and the extensions are optional
// and are told apart by context tags 0 to 3.
const SEC_ASN1Template CERT_CertificateTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTCertificate)},
    {ASN1T_EXPLICIT | ASN1T_OPTIONAL | kConstructed | kContext | 0, offsetof(CERTCertificate, version),
     SEC_IntegerTemplate},
    {ASN1T_INTEGER, offsetof(CERTCertificate, serialNumber)},
    {ASN1T_INLINE, offsetof(CERTCertificate, signature), SECOID_AlgorithmIDTemplate},
    {ASN1T_SAVE, offsetof(CERTCertificate, derIssuer)},
    {ASN1T_INLINE, offsetof(CERTCertificate, issuer), CERT_NameTemplate},
    {ASN1T_INLINE, offsetof(CERTCertificate, validity), CERT_ValidityTemplate},
    {ASN1T_SAVE, offsetof(CERTCertificate, derSubject)},
    {ASN1T_INLINE, offsetof(CERTCertificate, subject), CERT_NameTemplate},
    {ASN1T_SAVE, offsetof(CERTCertificate, derPublicKey)},
    {ASN1T_INLINE, offsetof(CERTCertificate, subjectPublicKeyInfo), CERT_SubjectPublicKeyInfoTemplate},
    {ASN1T_OPTIONAL | kContext | 1, offsetof(CERTCertificate, issuerID), SEC_BitStringTemplate},
    {ASN1T_OPTIONAL | kContext | 2, offsetof(CERTCertificate, subjectID), SEC_BitStringTemplate},
    {ASN1T_EXPLICIT | ASN1T_OPTIONAL | kConstructed | kContext | 3, offsetof(CERTCertificate, extensions),
     CERT_SequenceOfCertExtensionTemplate},
    {0}};

// The SAVE row keeps the exact to-be-signed bytes, which are what a signature covers. The INLINE
// row then parses the same bytes at offset 0, because the inner template already counts its
// offsets from the start of CERTCertificate.
const SEC_ASN1Template SEC_SignedCertificateTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTCertificate)},
    {ASN1T_SAVE, offsetof(CERTCertificate, signatureWrap.data)},
    {ASN1T_INLINE, 0, CERT_CertificateTemplate},
    {ASN1T_INLINE, offsetof(CERTCertificate, signatureWrap.signatureAlgorithm), SECOID_AlgorithmIDTemplate},
    {ASN1T_BIT_STRING, offsetof(CERTCertificate, signatureWrap.signature)},
    {0}};

// Applied to the to-be-signed part, not to the whole signed certificate. It reads the optional
// version, takes the serial, passes over the signature algorithm, takes the issuer whole and
// ignores what follows, so a key can be made without parsing names or extensions.
const SEC_ASN1Template CERT_CertKeyTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTCertificate)},
    {ASN1T_EXPLICIT | ASN1T_OPTIONAL | kConstructed | kContext | 0, offsetof(CERTCertificate, version),
     SEC_IntegerTemplate},
    {ASN1T_INTEGER, offsetof(CERTCertificate, serialNumber)},
    {ASN1T_SKIP | ASN1T_SEQUENCE},
    {ASN1T_ANY, offsetof(CERTCertificate, derIssuer)},
    {ASN1T_SKIP_REST},
    {0}};

namespace {

// The subject's DER of a TBSCertificate (a skipped row takes any element, so
// the optional version is read rather than skipped).
const SEC_ASN1Template kTbsSubjectTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTCertificate)},
    {ASN1T_EXPLICIT | ASN1T_OPTIONAL | kConstructed | kContext | 0, offsetof(CERTCertificate, version),
     SEC_IntegerTemplate},
    {ASN1T_SKIP | ASN1T_INTEGER},
    {ASN1T_SKIP | ASN1T_SEQUENCE},
    {ASN1T_SKIP | ASN1T_SEQUENCE},
    {ASN1T_SKIP | ASN1T_SEQUENCE},
    {ASN1T_ANY, offsetof(CERTCertificate, derSubject)},
    {ASN1T_SKIP_REST},
    {0}};

}  // namespace

// Applied to the whole signed certificate: it steps into the first element for the subject and
// passes over the signature algorithm and the signature bits.
const SEC_ASN1Template SEC_CertSubjectTemplate[] = {
    {ASN1T_SEQUENCE, 0, nullptr, sizeof(CERTCertificate)},
    {ASN1T_INLINE, 0, kTbsSubjectTemplate},
    {ASN1T_SKIP_REST},
    {0}};

// ------------------------------------------------------------------ locks

namespace {

PRCallOnceType g_locksOnce{};
// One lock serves the counts of all certificates, so a thread that holds it for one certificate
// must not ask for it again for another.
PRLock* g_refCountLock = nullptr;
// Guards the trust words a certificate points to, again with one lock for the whole process.
PRLock* g_trustLock = nullptr;

// Run through PR_CallOnce, so the two pointers are written once. If either lock cannot be made the
// whole step fails, and EnsureLocks then ends the process.
PRStatus MakeLocks() {
  g_refCountLock = PR_NewLock();
  g_trustLock = PR_NewLock();
  return (g_refCountLock != nullptr && g_trustLock != nullptr) ? PR_SUCCESS : PR_FAILURE;
}

// Both locks exist after this (made once, whichever thread comes first);
// the process cannot go on safely without them.
void EnsureLocks() {
  if (PR_CallOnce(&g_locksOnce, MakeLocks) != PR_SUCCESS || g_refCountLock == nullptr || g_trustLock == nullptr) {
    std::abort();
  }
}

}  // namespace

// The certificate argument is ignored, as the lock is shared. The locks are made here on first
// use, so no separate start-up call is needed.
void CERT_LockCertRefCount(CERTCertificate*) {
  EnsureLocks();
  PR_Lock(g_refCountLock);
}

// Does not make the locks itself: it relies on the matching CERT_LockCertRefCount call having done
// so.
void CERT_UnlockCertRefCount(CERTCertificate*) { PR_Unlock(g_refCountLock); }

// Hold this while reading or replacing the trust words. CERT_IsCACert shows the pattern: copy them
// under the lock, release it, then work on the copy.
void CERT_LockCertTrust(CERTCertificate*) {
  EnsureLocks();
  PR_Lock(g_trustLock);
}

void CERT_UnlockCertTrust(CERTCertificate*) { PR_Unlock(g_trustLock); }

// Returns the same record with one more reference, not a copy, and the new reference is given back
// with CERT_DestroyCertificate. The caller must already be keeping the record alive, because the
// count lives inside it.
CERTCertificate* CERT_DupCertificate(CERTCertificate* cert) {
  if (cert == nullptr) return nullptr;
  CERT_LockCertRefCount(cert);
  ++cert->referenceCount;
  CERT_UnlockCertRefCount(cert);
  return cert;
}

// CERT_DestroyCertificate lives with the certificate store (cert_store.cpp):
// the last release takes a certificate out of its handle's store.

// ------------------------------------------------------------ database key

SECStatus CERT_KeyFromIssuerAndSN(PLArenaPool* arena, const SECItem* issuer, const SECItem* sn, SECItem* key) {
  if (arena == nullptr || issuer == nullptr || sn == nullptr || key == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // The key is the serial number's bytes followed directly by the issuer's DER, with no separator.
  // A 2-byte serial and a 90-byte issuer give 92 bytes, with the issuer starting at offset 2.
  // Stored keys depend on this order.
  const unsigned int len = sn->len + issuer->len;
  // At least one byte is asked for, so two empty inputs still give a non-null pointer with length
  // 0.
  auto* data = static_cast<unsigned char*>(PORT_ArenaAlloc(arena, len == 0 ? 1 : len));
  if (data == nullptr) return SEC_FAILURE;
  // The length tests keep memcpy from being handed a null pointer when an item is empty.
  if (sn->len != 0) std::memcpy(data, sn->data, sn->len);
  if (issuer->len != 0) std::memcpy(data + sn->len, issuer->data, issuer->len);
  // The output is written only after the allocation has worked, so a failure leaves the caller's
  // item as it was. Whatever it pointed to before is overwritten, not freed.
  key->type = 0;
  key->data = data;
  key->len = len;
  return SEC_SUCCESS;
}

// Gives the same form of key that CERT_DecodeDERCertificate puts in certKey, but from raw DER and
// without building a record. It decodes in two steps: the signed wrapper first, then the front of
// the signed part.
SECStatus CERT_KeyFromDERCert(PLArenaPool* arena, const SECItem* derCert, SECItem* key) {
  if (arena == nullptr || derCert == nullptr || key == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // The failure returns below leave keep unset, so partial results are not held in the caller's
  // pool.
  ks::cert::PoolMark mark(arena);
  CERTSignedData sd{};
  if (SEC_ASN1DecodeItem(arena, &sd, CERT_SignedDataTemplate, derCert) != SEC_SUCCESS) return SEC_FAILURE;
  CERTCertificate parts{};
  if (SEC_ASN1DecodeItem(arena, &parts, CERT_CertKeyTemplate, &sd.data) != SEC_SUCCESS) return SEC_FAILURE;
  SECItem out{};
  if (CERT_KeyFromIssuerAndSN(arena, &parts.derIssuer, &parts.serialNumber, &out) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  // Keeping the pool also keeps the decoded pieces, since the key was allocated after them from
  // the same pool.
  mark.keep = true;
  *key = out;
  return SEC_SUCCESS;
}

SECStatus CERT_NameFromDERCert(const SECItem* derCert, SECItem* derName) {
  if (derCert == nullptr || derName == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // A scratch pool for the decoding alone; it is freed on success and on failure.
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return SEC_FAILURE;
  CERTCertificate parts{};
  SECStatus rv = SEC_ASN1DecodeItem(arena, &parts, SEC_CertSubjectTemplate, derCert);
  // The null pool makes this a heap copy, which has to outlive the scratch pool freed next. The
  // caller owns the bytes and frees them.
  if (rv == SEC_SUCCESS) rv = SECITEM_CopyItem(nullptr, derName, &parts.derSubject);
  PORT_FreeArena(arena, PR_FALSE);
  return rv;
}

CERTIssuerAndSN* CERT_GetCertIssuerAndSN(PLArenaPool* arena, CERTCertificate* cert) {
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  // With no pool given, the result goes into the certificate's own pool. It then lives as long as
  // the certificate, and repeated calls make that pool grow.
  PLArenaPool* pool = arena != nullptr ? arena : cert->arena;
  ks::cert::PoolMark mark(pool);
  auto* result = static_cast<CERTIssuerAndSN*>(PORT_ArenaZAlloc(pool, sizeof(CERTIssuerAndSN)));
  // A failure of any of the copies is reported as lack of memory, whatever code the failing call
  // set.
  if (result == nullptr || SECITEM_CopyItem(pool, &result->derIssuer, &cert->derIssuer) != SEC_SUCCESS ||
      SECITEM_CopyItem(pool, &result->serialNumber, &cert->serialNumber) != SEC_SUCCESS ||
      CERT_CopyName(pool, &result->issuer, &cert->issuer) != SEC_SUCCESS) {
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  // The pool is the caller's (or the certificate's): the name does not own it.
  result->issuer.arena = nullptr;
  mark.keep = true;
  return result;
}

// ------------------------------------------------------------ public keys

SECKEYPublicKey* CERT_KMIDPublicKey(const CERTCertificate* cert) {
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  // Reads the key as it stands, without looking for parameters elsewhere. SetKeyID uses this form
  // while the record is still being built; CERT_ExtractPublicKey is the one that fills in missing
  // parameters first.
  return seckey_ExtractPublicKey(&cert->subjectPublicKeyInfo);
}

// The caller owns the returned key. The parameter step takes the record through a cast, so the
// certificate's key info may change although the argument is const.
SECKEYPublicKey* CERT_ExtractPublicKey(const CERTCertificate* cert) {
  // A DSA or card key without parameters takes its issuer's first.
  if (cert == nullptr || SECKEY_UpdateCertPQG(const_cast<CERTCertificate*>(cert)) != SEC_SUCCESS) return nullptr;
  return CERT_KMIDPublicKey(cert);
}

namespace {

// The key structure lives in its own pool, so freeing the pool frees the key with it, and the
// pointer must not be used afterwards. A null key is accepted.
void DestroyFreeKey(SECKEYPublicKey* key) {
  if (key != nullptr) PORT_FreeArena(key->arena, PR_FALSE);
}

// ------------------------------------------------------------ Fortezza

bool IsMissiKeyAlgorithm(SECOidTag tag) {
  return tag == OIDTAG_MISSI_KEA_DSS_OLD || tag == OIDTAG_MISSI_DSS_OLD || tag == OIDTAG_MISSI_KEA_DSS ||
         tag == OIDTAG_MISSI_DSS;
}

}  // namespace

// Walks the raw key bytes to one flag byte and tests two bits there. Other key algorithms, and
// data too short for the walk, give PR_FALSE.
PRBool cert_IsFortezzaCA(const CERTCertificate* cert) {
  if (cert == nullptr) return PR_FALSE;
  const SECOidTag tag = SECOID_GetAlgorithmTag(&cert->subjectPublicKeyInfo.algorithm);
  if (!IsMissiKeyAlgorithm(tag)) return PR_FALSE;
  const unsigned char* key = cert->subjectPublicKeyInfo.subjectPublicKey.data;
  // The length of a bit string is counted in bits, so it is rounded up to bytes: 161 bits give 21
  // bytes.
  const size_t len = (cert->subjectPublicKeyInfo.subjectPublicKey.len + 7) / 8;
  size_t pos = 10;
  // Two numbers in base-128 form: bytes with the high bit set, then one
  // without it.
  for (int n = 0; n < 2; ++n) {
    while (pos < len && (key[pos] & 0x80) != 0) ++pos;
    // Steps past the last byte of a number. With 85 01 03 from offset 10, the first number ends at
    // offset 11 and the second at 12, so the walk goes on at 13.
    if (pos >= len) return PR_FALSE;
    ++pos;
  }
  // Two length bytes are read next, so both must lie inside the data.
  if (pos + 2 > len) return PR_FALSE;
  // The length is big-endian. With pos at 13, the bytes 00 14 give l = 20 and a flag offset of 13
  // + 20 + 4 = 37, so the key must hold at least 38 bytes.
  const size_t l = (static_cast<size_t>(key[pos]) << 8) | key[pos + 1];
  const size_t flag = pos + l + 4;
  if (flag >= len) return PR_FALSE;
  // Either of the two bits is enough.
  return (key[flag] & 0x30) != 0 ? PR_TRUE : PR_FALSE;
}

// ------------------------------------------------------------ e-mail, names

char* CERT_GetCertificateEmailAddress(CERTCertificate* cert) {
  if (cert == nullptr || cert->arena == nullptr) return nullptr;
  // An address in the subject name wins; the alternative names are looked at only when there is
  // none.
  char* found = CERT_GetCertEmailAddress(&cert->subject);
  if (found == nullptr) {
    SECItem san{};
    if (CERT_FindCertExtension(cert, OIDTAG_X509_SUBJECT_ALT_NAME, &san) == SEC_SUCCESS) {
      // The decoded names are needed only inside this block, so keep stays unset. The address
      // found is a separate heap string and outlasts them.
      ks::cert::PoolMark mark(cert->arena);
      CERTGeneralName* names = CERT_DecodeAltNameExtension(cert->arena, &san);
      CERTGeneralName* current = names;
      // The list is circular, so the walk ends on coming back to the first name as well as on the
      // first address found.
      while (current != nullptr && found == nullptr) {
        if (current->type == certDirectoryName) {
          found = CERT_GetCertEmailAddress(&current->name.directoryName);
        } else if (current->type == certRFC822Name && current->name.other.len != 0 &&
                   std::memchr(current->name.other.data, 0, current->name.other.len) == nullptr) {
          // (an address with a NUL inside would be cut short: passed over)
          auto* text = static_cast<char*>(PORT_ZAlloc(current->name.other.len + 1));
          // The buffer is one zeroed byte longer than the address, which gives the decoded bytes
          // the terminator they lack.
          if (text != nullptr) {
            std::memcpy(text, current->name.other.data, current->name.other.len);
            found = CERT_FixupEmailAddr(text);
            PORT_Free(text);
          }
        }
        current = current->l.next;
        if (current == names) break;
      }
      SECITEM_FreeItem(&san, PR_FALSE);
    }
  }
  if (found == nullptr) return nullptr;
  // Lower-cases the heap string in place, so the address held by the record has one form whatever
  // case the certificate used.
  for (char* p = found; *p != '\0'; ++p) *p = ks::cert::AsciiLower(*p);
  // The result belongs to the certificate's pool and must not be freed by the caller. The copy is
  // made after the block with the mark has closed, so dropping the decoded names cannot take it
  // away.
  char* result = PORT_ArenaStrdup(cert->arena, found);
  PORT_Free(found);
  return result;
}

// Returns the subject as a directory name, joined with the alternative names if the certificate
// has them, as a circular list in the caller's pool.
CERTGeneralName* CERT_GetCertificateNames(CERTCertificate* cert, PLArenaPool* arena) {
  if (cert == nullptr || arena == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  ks::cert::PoolMark mark(arena);
  auto* head = static_cast<CERTGeneralName*>(PORT_ArenaZAlloc(arena, sizeof(CERTGeneralName)));
  if (head == nullptr) return nullptr;
  head->type = certDirectoryName;
  // A single entry is linked to itself, which makes it a complete circular list, ready to be
  // returned alone or joined with another.
  head->l.next = head->l.prev = head;
  if (CERT_CopyName(arena, &head->name.directoryName, &cert->subject) != SEC_SUCCESS ||
      SECITEM_CopyItem(arena, &head->derDirectoryName, &cert->derSubject) != SEC_SUCCESS) {
    return nullptr;
  }
  head->name.directoryName.arena = nullptr;  // lives in the caller's pool
  SECItem san{};
  if (CERT_FindCertExtension(cert, OIDTAG_X509_SUBJECT_ALT_NAME, &san) == SEC_SUCCESS) {
    CERTGeneralName* alt = CERT_DecodeAltNameExtension(arena, &san);
    SECITEM_FreeItem(&san, PR_FALSE);
    // An alternative name extension that is present but cannot be decoded fails the whole call,
    // while an absent one just leaves the subject alone in the list.
    if (alt == nullptr) return nullptr;
    head = cert_CombineNamesLists(head, alt);
  }
  mark.keep = true;
  return head;
}

// ------------------------------------------------------------ decoding

namespace {

// Step 8: the subject key identifier, the Fortezza KMID, else the SHA-1 of
// the SubjectPublicKeyInfo.
SECStatus SetKeyID(CERTCertificate* cert) {
  SECItem ski{};
  if (CERT_FindSubjectKeyIDExten(cert, &ski) == SEC_SUCCESS) {
    const SECStatus rv = SECITEM_CopyItem(cert->arena, &cert->subjectKeyID, &ski);
    SECITEM_FreeItem(&ski, PR_FALSE);
    if (rv != SEC_SUCCESS) return rv;
  }
  const int savedError = PORT_GetError();
  SECKEYPublicKey* key = CERT_KMIDPublicKey(cert);
  if (key != nullptr) {
    if (key->keyType == fortezzaKey) {
      SECItem kmid{0, key->u.fortezza.kmid, sizeof key->u.fortezza.kmid};
      // This replaces an identifier taken from the extension above, so for a Fortezza key the KMID
      // wins.
      if (SECITEM_CopyItem(cert->arena, &cert->subjectKeyID, &kmid) != SEC_SUCCESS) {
        DestroyFreeKey(key);
        return SEC_FAILURE;
      }
    }
    DestroyFreeKey(key);
  } else {
    PORT_SetError(savedError);  // a key the layer cannot read only means no KMID
  }
  // Testing the length rather than the lookup result means an extension with an empty identifier
  // also falls through to the hash.
  if (cert->subjectKeyID.len != 0) return SEC_SUCCESS;
  auto* digest = static_cast<unsigned char*>(PORT_ArenaAlloc(cert->arena, SHA1_LENGTH));
  if (digest == nullptr) return SEC_FAILURE;
  // The hash covers the saved DER of the whole key info, algorithm included, not just the key
  // bits.
  if (SHA1_HashBuf(digest, cert->derPublicKey.data, cert->derPublicKey.len) != SEC_SUCCESS) return SEC_FAILURE;
  cert->subjectKeyID = SECItem{0, digest, SHA1_LENGTH};
  return SEC_SUCCESS;
}

// Step 9.
SECStatus SetKeyUsage(CERTCertificate* cert) {
  SECItem usage{};
  if (CERT_FindKeyUsageExtension(cert, &usage) == SEC_SUCCESS) {
    // Only the first byte of the bit string is used. An extension that is present but empty gives
    // 0, meaning no usage at all, unlike an absent one, which gets KEY_USAGE_DEFAULT below.
    const uint32_t first = usage.len != 0 && usage.data != nullptr ? usage.data[0] : 0;
    SECITEM_FreeItem(&usage, PR_FALSE);
    cert->keyUsage = cert->rawKeyUsage = first;
    cert->keyUsagePresent = 1;
  } else {
    cert->keyUsage = cert->rawKeyUsage = KEY_USAGE_DEFAULT;
    cert->keyUsagePresent = 0;
  }
  // Added on top of either result above, so a certificate without a key usage extension can carry
  // this bit too.
  if (CERT_GovtApprovedBitSet(cert)) {
    cert->keyUsage |= KEY_USAGE_GOVT_APPROVED;
    cert->rawKeyUsage |= KEY_USAGE_GOVT_APPROVED;
  }
  return SEC_SUCCESS;
}

// Step 10.
SECStatus SetCertType(CERTCertificate* cert) {
  SECItem type{};
  // When the extension is present, its first byte decides the type, and the basic constraints are
  // not consulted here.
  if (CERT_FindKSCertTypeExtension(cert, &type) == SEC_SUCCESS) {
    uint32_t bits = type.len != 0 && type.data != nullptr ? type.data[0] : 0;
    SECITEM_FreeItem(&type, PR_FALSE);
    // Relies on emailAddr being set already, which is why the decoder looks up the address before
    // it calls this function.
    if (cert->emailAddr != nullptr && (bits & CERT_TYPE_SSL_CLIENT) != 0) bits |= CERT_TYPE_EMAIL;
    if ((bits & CERT_TYPE_SSL_CA) != 0) bits |= CERT_TYPE_EMAIL_CA;
    cert->nsCertType = bits;
    return SEC_SUCCESS;
  }
  // Without the extension a certificate counts as SSL client, SSL server and e-mail. The basic
  // constraints or the Fortezza flag add the SSL and e-mail CA bits, and object signing is not
  // granted by default.
  uint32_t bits = CERT_TYPE_SSL_CLIENT | CERT_TYPE_SSL_SERVER | CERT_TYPE_EMAIL;
  CERTBasicConstraints constraints{};
  if (CERT_FindBasicConstraintExten(cert, &constraints) == SEC_SUCCESS && constraints.isCA != 0) {
    bits |= CERT_TYPE_SSL_CA | CERT_TYPE_EMAIL_CA;
  }
  if (cert_IsFortezzaCA(cert)) bits |= CERT_TYPE_SSL_CA | CERT_TYPE_EMAIL_CA;
  cert->nsCertType = bits;
  return SEC_SUCCESS;
}

// Moves a heap string into the pool. The heap copy is freed even when the pool copy fails, so the
// caller must not touch its argument again; null passes through.
char* PoolText(PLArenaPool* arena, char* heapText) {
  if (heapText == nullptr) return nullptr;
  char* copy = PORT_ArenaStrdup(arena, heapText);
  PORT_Free(heapText);
  return copy;
}

}  // namespace

// Builds the complete record in one pool: decoding and checks first, then the derived fields, some
// of which depend on earlier ones. Returns null with an error code set when a required step fails.
CERTCertificate* CERT_DecodeDERCertificate(const SECItem* derSignedCert, PRBool copyDER, const char* nickname) {
  if (derSignedCert == nullptr || derSignedCert->data == nullptr || derSignedCert->len == 0) {
    PORT_SetError(SECERR_BAD_DER);
    return nullptr;
  }
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  // All that is built here, the record included, comes from this one pool, so freeing it undoes
  // any partial work.
  auto fail = [arena]() -> CERTCertificate* {
    PORT_FreeArena(arena, PR_FALSE);
    return nullptr;
  };
  auto* cert = static_cast<CERTCertificate*>(PORT_ArenaZAlloc(arena, sizeof(CERTCertificate)));
  if (cert == nullptr) return fail();
  cert->arena = arena;
  if (copyDER) {
    if (SECITEM_CopyItem(arena, &cert->derCert, derSignedCert) != SEC_SUCCESS) return fail();
  } else {
    // Without copyDER the record points at the caller's bytes, which must then stay in place and
    // unchanged for as long as the certificate lives.
    cert->derCert = *derSignedCert;
  }
  // Decodes from the record's own derCert, so that with copyDER the decoded items do not depend on
  // the caller's buffer.
  if (SEC_ASN1DecodeItem(arena, cert, SEC_SignedCertificateTemplate, &cert->derCert) != SEC_SUCCESS) return fail();
  // The names and the key live in the record's pool, not pools of their own.
  cert->issuer.arena = nullptr;
  cert->subject.arena = nullptr;
  cert->subjectPublicKeyInfo.arena = nullptr;
  cert->validity.arena = nullptr;
  // The dates were kept whole; their tags tell UTCTime from GeneralizedTime.
  if (DER_TimeChoiceFromEncoding(&cert->validity.notBefore) != SEC_SUCCESS ||
      DER_TimeChoiceFromEncoding(&cert->validity.notAfter) != SEC_SUCCESS) {
    PORT_SetError(SECERR_BAD_DER);
    return fail();
  }
  // Checked before any derived field is worked out, so a certificate with a critical extension
  // this library does not know never becomes a record.
  if (cert_HasUnknownCriticalExten(cert->extensions)) {
    PORT_SetError(SECERR_UNKNOWN_CRITICAL_EXTENSION);
    return fail();
  }
  if (CERT_KeyFromIssuerAndSN(arena, &cert->derIssuer, &cert->serialNumber, &cert->certKey) != SEC_SUCCESS) {
    return fail();
  }
  if (nickname != nullptr && (cert->nickname = PORT_ArenaStrdup(arena, nickname)) == nullptr) return fail();
  const int savedError = PORT_GetError();
  // Must come before SetCertType, which tests emailAddr. A null result just means the certificate
  // names no address and is accepted.
  cert->emailAddr = CERT_GetCertificateEmailAddress(cert);
  if (SetKeyID(cert) != SEC_SUCCESS || SetKeyUsage(cert) != SEC_SUCCESS || SetCertType(cert) != SEC_SUCCESS) {
    return fail();
  }
  // A name that cannot be turned into text leaves a null pointer here and does not fail the
  // decoding, so readers of these two fields must allow for null.
  cert->subjectName = PoolText(arena, CERT_NameToAscii(&cert->subject));
  cert->issuerName = PoolText(arena, CERT_NameToAscii(&cert->issuer));
  PORT_SetError(savedError);  // derived fields that are absent are not errors
  // The caller holds this first reference.
  cert->referenceCount = 1;
  cert->slot = nullptr;
  cert->pkcs11ID = 0;
  cert->dbnickname = nullptr;
  return cert;
}

// ------------------------------------------------------------ validity

SECStatus CERT_GetCertTimes(const CERTCertificate* cert, PRTime* notBefore, PRTime* notAfter) {
  if (cert == nullptr || notBefore == nullptr || notAfter == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  if (DER_DecodeTimeChoice(notBefore, &cert->validity.notBefore) != SEC_SUCCESS) return SEC_FAILURE;
  // If this second date fails, notBefore has already been written, so both outputs count only on
  // SECSuccess-style return of SEC_SUCCESS.
  return DER_DecodeTimeChoice(notAfter, &cert->validity.notAfter);
}

CERTTimeValidity CERT_CheckCertValidTimes(const CERTCertificate* cert, PRTime t) {
  PRTime notBefore = 0, notAfter = 0;
  const int savedError = PORT_GetError();
  // Dates that cannot be decoded make the certificate count as expired, never as valid.
  if (CERT_GetCertTimes(cert, &notBefore, &notAfter) != SEC_SUCCESS) {
    PORT_SetError(savedError);
    return CERT_TIME_EXPIRED;
  }
  // The grace applies to the start only, to allow for clocks that run a little behind. Both limits
  // are inclusive: a time exactly at notBefore minus the grace, or exactly at notAfter, is valid.
  if (t < notBefore - CERT_NOT_BEFORE_GRACE) {
    PORT_SetError(SECERR_EXPIRED_CERTIFICATE);
    return CERT_TIME_NOT_VALID_YET;
  }
  if (t > notAfter) {
    // Too early and too late set the same error code, so only the return value tells them apart.
    PORT_SetError(SECERR_EXPIRED_CERTIFICATE);
    return CERT_TIME_EXPIRED;
  }
  return CERT_TIME_VALID;
}

SECStatus CERT_CertTimesValid(const CERTCertificate* cert) {
  if (cert == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // A non-zero timeOK switches the date check off for this certificate.
  if (cert->timeOK != 0) return SEC_SUCCESS;
  return CERT_CheckCertValidTimes(cert, PR_Now()) == CERT_TIME_VALID ? SEC_SUCCESS : SEC_FAILURE;
}

// ------------------------------------------------------------ signatures

SECStatus CERT_VerifySignedData(const CERTSignedData* sd, const CERTCertificate* issuer, PRTime t, void* wincx) {
  if (sd == nullptr || issuer == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // The issuer must be valid at the caller's time t, not at the present moment, so an old
  // signature can be checked as of its own date.
  if (CERT_CheckCertValidTimes(issuer, t) != CERT_TIME_VALID) return SEC_FAILURE;
  // The key is owned here, so each return below has to free it.
  SECKEYPublicKey* key = CERT_ExtractPublicKey(issuer);
  if (key == nullptr) return SEC_FAILURE;
  // A signature algorithm the OID table does not know (SHA-256 with RSA,
  // say) is one this library does not do: that is no proof of a bad
  // signature.
  const SECOidTag algorithm = SECOID_GetAlgorithmTag(&sd->signatureAlgorithm);
  if (algorithm == OIDTAG_UNKNOWN) {
    DestroyFreeKey(key);
    PORT_SetError(SECERR_INVALID_ALGORITHM);
    return SEC_FAILURE;
  }
  // Works on a copy of the item, so turning its length from bits into bytes leaves sd unchanged
  // for later use. A 2048-bit signature becomes 256 bytes.
  SECItem sig = sd->signature;
  sig.len = (sig.len + 7) / 8;
  const SECStatus rv =
      VFY_VerifyData(sd->data.data, static_cast<int>(sd->data.len), key, &sig, algorithm, wincx);
  // Read before the key is freed, so that the clean-up cannot replace the verifier's error code.
  const int error = PORT_GetError();
  DestroyFreeKey(key);
  if (rv != SEC_SUCCESS) {
    PORT_SetError(error);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

// ------------------------------------------------------------ tests

PRBool CERT_IsCACert(const CERTCertificate* cert, unsigned int* caTypes) {
  if (cert == nullptr) return PR_FALSE;
  unsigned int types = 0;
  bool isCA = false;
  // A permanent certificate that its trust makes a valid CA for some purpose
  // is a CA for those purposes, whatever its extensions say.
  if (cert->isperm && cert->trust != nullptr) {
    auto* locked = const_cast<CERTCertificate*>(cert);
    CERT_LockCertTrust(locked);
    // The words are copied under the lock, so the three tests below see one consistent set.
    const CERTCertTrust trust = *cert->trust;
    CERT_UnlockCertTrust(locked);
    if (trust.sslFlags & TRUST_VALID_CA) types |= CERT_TYPE_SSL_CA;
    if (trust.emailFlags & TRUST_VALID_CA) types |= CERT_TYPE_EMAIL_CA;
    if (trust.objectSigningFlags & TRUST_VALID_CA) types |= CERT_TYPE_OBJECT_SIGNING_CA;
    // Trust words that name no valid CA purpose do not rule a CA out; the decision then passes to
    // the certificate's own contents.
    isCA = types != 0;
  }
  if (isCA) {
    // Decided by the trust words.
  } else if ((cert->nsCertType & CERT_TYPE_CA_MASK) != 0) {
    isCA = true;
    types = cert->nsCertType & CERT_TYPE_CA_MASK;
  } else {
    // Reached, for example, when a certificate type extension without CA bits kept SetCertType
    // from looking at the basic constraints. They can still make the certificate a CA here, for
    // SSL and e-mail.
    CERTBasicConstraints constraints{};
    const int savedError = PORT_GetError();
    if ((CERT_FindBasicConstraintExten(cert, &constraints) == SEC_SUCCESS && constraints.isCA != 0) ||
        cert_IsFortezzaCA(cert)) {
      isCA = true;
      types = CERT_TYPE_SSL_CA | CERT_TYPE_EMAIL_CA;
    }
    // An absent extension is an ordinary answer here, so the caller's error code is put back.
    PORT_SetError(savedError);
  }
  // When the answer is no, caTypes is left untouched, so callers must test the return value first.
  if (isCA && caTypes != nullptr) *caTypes = types;
  return isCA ? PR_TRUE : PR_FALSE;
}

PRBool CERT_IsNewer(const CERTCertificate* a, const CERTCertificate* b) {
  PRTime beforeA = 0, afterA = 0, beforeB = 0, afterB = 0;
  // A certificate with unreadable dates loses to one with readable dates; if both are unreadable
  // the answer is PR_FALSE.
  if (CERT_GetCertTimes(a, &beforeA, &afterA) != SEC_SUCCESS) return PR_FALSE;
  if (CERT_GetCertTimes(b, &beforeB, &afterB) != SEC_SUCCESS) return PR_TRUE;
  const bool startsLater = beforeA > beforeB;
  const bool endsLater = afterA > afterB;
  if (startsLater && endsLater) return PR_TRUE;
  // Equal dates count as not later, so two certificates with the same period are not newer than
  // each other, whichever comes first.
  if (!startsLater && !endsLater) return PR_FALSE;
  const PRTime now = PR_Now();
  // The longer-lasting certificate wins only once the other has expired. With a 2020 to 2030 and b
  // 2022 to 2025, a is not newer in 2024 but is in 2026.
  if (!startsLater) return afterB < now ? PR_TRUE : PR_FALSE;  // ends later only
  // The later start wins only while that certificate has not expired. With a 2022 to 2025 and b
  // 2020 to 2030, a is newer in 2024 but not in 2026.
  return afterA >= now ? PR_TRUE : PR_FALSE;                   // starts later only
}

// Compares the complete encodings, signature included, so a renewed certificate for the same
// subject and key is a different one. Two null pointers do not count as equal.
PRBool CERT_CompareCerts(const CERTCertificate* a, const CERTCertificate* b) {
  if (a == nullptr || b == nullptr) return PR_FALSE;
  return SECITEM_CompareItem(&a->derCert, &b->derCert) == 0 ? PR_TRUE : PR_FALSE;
}

namespace {

// An element missing from both names counts as equal, and one missing from a single name as
// different. The comparison is exact, so case matters. Both strings are owned here and freed.
bool SameElement(const CERTName* a, const CERTName* b, SECOidTag tag) {
  char* x = CERT_GetNameElement(a, tag);
  char* y = CERT_GetNameElement(b, tag);
  const bool same = (x == nullptr && y == nullptr) || (x != nullptr && y != nullptr && std::strcmp(x, y) == 0);
  PORT_Free(x);
  PORT_Free(y);
  return same;
}

}  // namespace

// A looser match than CERT_CompareCerts: the same issuer, and the same country, locality, state
// and organization in the subject. The common name is not compared, so two hosts of one
// organization can match if the same issuer signed for both.
PRBool CERT_CompareCertsForRedirection(const CERTCertificate* a, const CERTCertificate* b) {
  if (a == nullptr || b == nullptr) return PR_FALSE;
  if (CERT_CompareCerts(a, b)) return PR_TRUE;
  if (SECITEM_CompareItem(&a->derIssuer, &b->derIssuer) != 0) return PR_FALSE;
  for (SECOidTag tag : {OIDTAG_AVA_COUNTRY_NAME, OIDTAG_AVA_LOCALITY, OIDTAG_AVA_STATE_OR_PROVINCE,
                        OIDTAG_AVA_ORGANIZATION_NAME}) {
    if (!SameElement(&a->subject, &b->subject, tag)) return PR_FALSE;
  }
  return PR_TRUE;
}
