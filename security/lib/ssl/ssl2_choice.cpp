// SSL 2.0 cipher-kind negotiation and the master key's RSA block.
#include "security/lib/ssl/ssl2_choice.h"

#include <cstring>

#include "security/lib/crypto/rsa.h"
#include "security/lib/ssl/ssl2_records.h"
#include "security/lib/ssl/ssl_keyblock.h"
#include "security/lib/ssl/ssl_tables.h"
#include "security/lib/util/memory.h"

namespace {

// Picks the SSL 2.0 cipher kind from a peer's list, filters such lists, checks a kind against an
// offer, and builds the padded RSA block for a secret. Lists are runs of 3-byte entries, a kind
// followed by a big-endian key length in bits, so 2, 0, 128 means kind 2 with 128 bits. Choosing
// and filtering compare entries with the socket's cipherSpecs, which must be built beforehand,
// while the process-wide policy and preference masks decide which kinds are usable.
unsigned int Bits(const unsigned char* entry) { return (static_cast<unsigned int>(entry[1]) << 8) | entry[2]; }

bool InOwnList(const sslSocket* ss, const unsigned char* entry) {
  if (entry[0] == 0 || ss->cipherSpecs == nullptr) return false;
  for (unsigned int i = 0; i + SSL_CIPHER_SPEC_BYTES <= ss->sizeCipherSpecs; i += SSL_CIPHER_SPEC_BYTES) {
    if (std::memcmp(ss->cipherSpecs + i, entry, SSL_CIPHER_SPEC_BYTES) == 0) return true;
  }
  return false;
}

bool Usable(int kind) {
  // The range test comes first because it keeps the shift within bounds.
  return kind > 0 && kind < 8 && (allowedByPolicy & chosenPreference & SSL_CB_IMPLEMENTED & (1u << kind)) != 0;
}

}  // namespace

int ssl2_ChooseSessionCypher(sslSocket* ss, const unsigned char* list, unsigned int len, int* keyBits,
                             int* keyLen) {
  // An empty list passes this test and ends in the no-cipher branch below.
  if (len % SSL_CIPHER_SPEC_BYTES != 0) {
    PORT_SetError(SSL_ERROR_BAD_SERVER);
    return -1;
  }
  // The lowest-numbered usable kind becomes the preference and stays on the socket for later
  // calls.
  if (ss->preferredCipher == nullptr) {
    for (int kind = 1; kind < 8; ++kind) {
      if (Usable(kind)) {
        ss->preferredCipher = allCipherSuites[kind];
        break;
      }
    }
  }
  const unsigned char* best = nullptr;
  unsigned int bestBits = 0;
  for (unsigned int i = 0; i < len; i += SSL_CIPHER_SPEC_BYTES) {
    const unsigned char* entry = list + i;
    // A match here ends the search, even when a longer key was already found.
    if (ss->preferredCipher != nullptr && std::memcmp(entry, ss->preferredCipher, SSL_CIPHER_SPEC_BYTES) == 0) {
      best = entry;
      break;
    }
    if (!InOwnList(ss, entry)) continue;
    // Kinds 2 and 4 rank as 40 bits whatever their length field says; the caller still gets that
    // field in *keyBits.
    const unsigned int bits = (entry[0] == 2 || entry[0] == 4) ? 40 : Bits(entry);
    // The strict comparison lets the earlier entry win a tie.
    if (best == nullptr || bits > bestBits) {
      best = entry;
      bestBits = bits;
    }
  }
  if (best == nullptr) {
    ssl2_SendErrorMessage(ss, SSL_PE_NO_CYPHERS);
    const int first = len >= SSL_CIPHER_SPEC_BYTES ? list[0] : 0;
    PORT_SetError(first == 1 || first == 3   ? SSL_ERROR_US_ONLY_SERVER
                  : first == 2 || first == 4 ? SSL_ERROR_EXPORT_ONLY_SERVER
                                             : SSL_ERROR_NO_CYPHER_OVERLAP);
    return -1;
  }
  *keyBits = static_cast<int>(Bits(best));
  *keyLen = (*keyBits + 7) / 8;
  return best[0];
}

unsigned int ssl2_QualifyCypherSpecs(const sslSocket* ss, unsigned char* list, unsigned int len) {
  unsigned int kept = 0;
  for (unsigned int i = 0; i + SSL_CIPHER_SPEC_BYTES <= len; i += SSL_CIPHER_SPEC_BYTES) {
    if (!InOwnList(ss, list + i)) continue;
    // Compacts in place: kept never passes i, so no unread entry is overwritten. With the middle
    // of three entries dropped, the third moves from offset 6 to 3 and 6 is returned.
    std::memmove(list + kept, list + i, SSL_CIPHER_SPEC_BYTES);
    kept += SSL_CIPHER_SPEC_BYTES;
  }
  return kept;
}

bool ssl2_KindOffered(int kind, int keyBits, const unsigned char* offered, unsigned int offeredLen) {
  if (!Usable(kind)) return false;
  for (unsigned int i = 0; i + SSL_CIPHER_SPEC_BYTES <= offeredLen; i += SSL_CIPHER_SPEC_BYTES) {
    // Kind and key length must both match the same offered entry.
    if (offered[i] == kind && static_cast<int>(Bits(offered + i)) == keyBits) return true;
  }
  return false;
}

SECStatus ssl2_FormatKeyBlock(SECItem* out, unsigned int modLen, const unsigned char* secret,
                              unsigned int secretLen, bool rollback) {
  SECItem data{0, const_cast<unsigned char*>(secret), secretLen};
  if (RSA_FormatBlock(out, modLen, RSA_BlockPublic, &data) != SEC_SUCCESS) return SEC_FAILURE;
  if (rollback) {
    // The separator sits right before the secret; the 8 bytes before it
    // tell an SSL 3.0 server that this client could have spoken SSL 3.0.
    const unsigned int zero = modLen - secretLen - 1;
    // With modLen 64 and a 16-byte secret the separator is at 47, so bytes 39 to 46 are
    // overwritten. This must follow the formatting, which writes the padding.
    std::memset(out->data + zero - SSL_ROLLBACK_BYTES, 0x03, SSL_ROLLBACK_BYTES);
  }
  return SEC_SUCCESS;
}
