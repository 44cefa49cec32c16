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
//     key whatever isSender says.
#pragma once

#include "security/lib/pkcs11/pkcs11_types.h"

// Replaces the table's entries by card-mode ones that handle the card
// mechanisms while enabled() holds and otherwise call the entries that were
// there. underlying is the token the stand-ins make and read objects on.
void FakeCardInstall(CK_FUNCTION_LIST* list, CK_FUNCTION_LIST_PTR underlying, bool (*enabled)());
