// The fake module's card mode: stand-ins for the card mechanisms no module
// on the machine offers (CKM_SKIPJACK_KEY_GEN, CKM_SKIPJACK_CBC64,
// CKM_SKIPJACK_WRAP, CKM_KEA_KEY_DERIVE), over the underlying token's
// generic secret keys and Diffie-Hellman keys. The stand-ins are not the
// card's algorithms; they only behave consistently:
//   - key generation makes a 10-byte generic secret key, readable;
//   - CKM_SKIPJACK_CBC64 encrypts and decrypts by XOR with a keystream of
//     SHA-1(key || IV || block counter); a C_EncryptFinal without output
//     writes a fresh random IV into the mechanism's IV buffer (the card's
//     IV generation);
//   - CKM_SKIPJACK_WRAP gives the key's value XORed with the wrapping key's
//     keystream (empty IV) followed by a 2-byte sum; the unwrap checks it
//     (else CKR_WRAPPED_KEY_INVALID) and creates a generic secret key;
//   - CKM_KEA_KEY_DERIVE on a Diffie-Hellman private key: the agreed value
//     with the peer's public data, then the first 10 bytes of
//     HMAC-SHA-1(key: that value, data: randomA || randomB) as a new
//     readable generic secret key; both sides of an agreement get the same
//     key whatever isSender says. The base key is one of the token's
//     Diffie-Hellman private keys or one of the card's KEA keys (below).
//
// The card also holds objects of its own, as the settings name them, one
// per line (read again whenever the lines change):
//   cardcert SLOT ID FILE [LABEL]
//       a certificate object on slot SLOT: CKA_VALUE the bytes of FILE
//       (whatever they are), CKA_ID the hexadecimal ID ("-": no CKA_ID),
//       CKA_LABEL the rest of the line (none when absent); CKA_SUBJECT,
//       CKA_ISSUER and CKA_SERIAL_NUMBER (DER elements) when the bytes are a
//       certificate; CKA_CERTIFICATE_TYPE CKC_X_509, CKA_TOKEN true.
//   cardkey SLOT ID PRIVATE
//       a KEA key pair of the card's domain (the 1024-bit MODP group of
//       RFC 2409, generator 2) with the hexadecimal private value x: a
//       private key object (CKK_KEA, CKA_PRIVATE, sensitive, CKA_DERIVE,
//       seen by logged-in sessions only, on a token that needs a login) and a public key object whose
//       CKA_VALUE is 2^x mod p (128 bytes), both with CKA_ID ID.
//   carddss SLOT ID P Q G X
//       the DSS half of the card key pair ID on slot SLOT (its cardkey
//       line may come before or after): the DSA domain p, q, g and private
//       value x, in hexadecimal. That private key object then shows
//       CKA_SIGN true and signs with CKM_DSA (a 20-byte digest) and
//       CKM_DSA_SHA1, r || s of 40 bytes, done by the underlying token's
//       DSA; a card key without it refuses C_SignInit with
//       CKR_KEY_FUNCTION_NOT_PERMITTED, and any other mechanism with
//       CKR_KEY_TYPE_INCONSISTENT.
// They are found by C_FindObjects* beside the token's objects, read by
// C_GetAttributeValue, and never changed or destroyed (CKR_ATTRIBUTE_READ_ONLY,
// CKR_FUNCTION_FAILED). A line that cannot be used is left out.
#pragma once

#include <string>
#include <vector>

#include "security/lib/pkcs11/pkcs11_types.h"

// Replaces the table's entries by card-mode ones that handle the card
// mechanisms and objects while enabled() holds and otherwise call the
// entries that were there. underlying is the token the stand-ins make and
// read objects on; objectLines gives the settings' cardcert and cardkey
// lines.
void FakeCardInstall(CK_FUNCTION_LIST* list, CK_FUNCTION_LIST_PTR underlying, bool (*enabled)(),
                     std::vector<std::string> (*objectLines)());
