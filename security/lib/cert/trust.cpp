// Trust words and their letter text.
#include "security/lib/cert/trust.h"

#include <cstring>
#include <string>

#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

// The bits a letter sets when decoding; 0 for a character that is no letter.
unsigned int DecodedBits(char c) {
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
