// The KEA leg of moving a key between two card tokens. It needs a pair of
// user KEA certificates with the same domain parameters, one on each token;
// until the token certificates can be matched no pair is found, and the
// move is refused as for tokens with no common mechanism.
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/errors.h"

PK11SymKey* pk11_KEAKeyExchange(PK11SlotInfo*, CK_MECHANISM_TYPE, CK_ATTRIBUTE_TYPE, PK11SymKey*) {
  PORT_SetError(SECERR_NO_MODULE);
  return nullptr;
}
