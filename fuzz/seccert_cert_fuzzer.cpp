// Certificates on arbitrary input: the bytes are decoded as a DER
// certificate with every derived field; both names are written as text;
// every extension value the certificate carries goes through each decoder
// of the extension layer, and the finders and derived values run over them,
// and the certificate's HTML fragment is made.
#include <cstddef>
#include <cstdint>

#include "security/lib/cert/cert_html.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/extensions.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

// Gives one extension value to every decoder in turn, whatever extension it came from, so each
// decoder also meets bytes meant for another. What decodes is encoded again where an encoder is
// called, which makes the encoder walk the structure the decoder built. One arena serves the whole
// call and is freed at the end.
void Extension(const SECItem& value) {
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return;
  CERTBasicConstraints bc{};
  // Shared by all the encoders below; each result may replace the last, as nothing here reads it
  // or frees it on its own.
  SECItem out{};
  if (CERT_DecodeBasicConstraintValue(&bc, &value) == SEC_SUCCESS) {
    (void)CERT_EncodeBasicConstraintValue(arena, &bc, &out);
  }
  if (CERTAuthKeyID* aki = CERT_DecodeAuthKeyID(arena, &value); aki != nullptr) {
    (void)CERT_EncodeAuthKeyID(arena, aki, &out);
  }
  if (CERTCrlDistributionPoints* points = CERT_DecodeCRLDistributionPoints(arena, &value); points != nullptr) {
    (void)CERT_EncodeCRLDistributionPoints(arena, points, &out);
  }
  if (CERTPrivKeyUsagePeriod* period = CERT_DecodePrivKeyUsagePeriodExtension(arena, &value); period != nullptr) {
    (void)CERT_EncodePublicKeyUsagePeriod(arena, period, &out);
  }
  if (CERTGeneralName* names = CERT_DecodeAltNameExtension(arena, &value); names != nullptr) {
    (void)CERT_EncodeAltNameExtension(arena, names, &out);
  }
  (void)CERT_DecodeNameConstraintsExtension(arena, &value);
  // These three decoders take no arena, so each result goes to its own destroy function. A failed
  // decode is passed on too, without a check.
  CERT_DestroyCertificatePoliciesExtension(CERT_DecodeCertificatePoliciesExtension(&value));
  CERT_DestroyUserNotice(CERT_DecodeUserNotice(&value));
  CERT_DestroyOidSequence(CERT_DecodeOidSequence(&value));
  PORT_FreeArena(arena, PR_FALSE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The item points at the fuzzer's own buffer, without a copy; the cast is needed only because
  // the item's data pointer is not const.
  SECItem der{0, const_cast<unsigned char*>(data), static_cast<unsigned int>(size)};
  CERTCertificate* cert = CERT_DecodeDERCertificate(&der, PR_FALSE, nullptr);
  if (cert == nullptr) return 0;
  PORT_Free(CERT_NameToAscii(&cert->subject));
  PORT_Free(CERT_NameToAscii(&cert->issuer));
  // The extension array ends with a null pointer, and the array itself may be null when the
  // certificate carries none.
  for (CERTCertExtension** e = cert->extensions; e != nullptr && *e != nullptr; ++e) Extension((*e)->value);
  PORT_Free(CERT_GetCertCommentString(cert));
  PORT_Free(CERT_HTMLCertInfo(cert, PR_TRUE, 1));
  PORT_Free(CERT_FindCertURLExtension(cert, OIDTAG_MAKER_CERT_EXT_REVOCATION_URL, 0));
  (void)CERT_CheckCertUsage(cert, KEY_USAGE_DIGITAL_SIGNATURE);
  (void)CERT_FindAuthKeyIDExten(cert);
  (void)CERT_FindCRLDistributionPoints(cert);
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena != nullptr) {
    (void)CERT_GetCertificateNames(cert, arena);
    PORT_FreeArena(arena, PR_FALSE);
  }
  // The key is released through the arena it names, so it must not be touched afterwards.
  if (SECKEYPublicKey* key = CERT_ExtractPublicKey(cert); key != nullptr) PORT_FreeArena(key->arena, PR_FALSE);
  // Both start at zero, so the validity check below has a defined time even when the dates cannot
  // be read.
  PRTime notBefore = 0, notAfter = 0;
  (void)CERT_GetCertTimes(cert, &notBefore, &notAfter);
  (void)CERT_CheckCertValidTimes(cert, notBefore);
  unsigned int types = 0;
  (void)CERT_IsCACert(cert, &types);
  // The key and subject finders below start again from the DER bytes instead of the decoded
  // certificate.
  PLArenaPool* keyArena = PORT_NewArena(2048);
  if (keyArena != nullptr) {
    SECItem key{};
    (void)CERT_KeyFromDERCert(keyArena, &der, &key);
    PORT_FreeArena(keyArena, PR_FALSE);
  }
  SECItem subject{};
  // PR_FALSE frees the bytes but not the item, which is on the stack.
  if (CERT_NameFromDERCert(&der, &subject) == SEC_SUCCESS) SECITEM_FreeItem(&subject, PR_FALSE);
  CERT_DestroyCertificate(cert);
  return 0;
}
