// The client layer's entries of the seam the hash objects and signatures
// call (security/lib/hash/pk11_ops.h), installed by SECMOD_init.
#include "security/lib/hash/pk11_ops.h"
#include "security/lib/pkcs11/client.h"

namespace {

const PK11Ops kClientOps = {
    PK11_CreateDigestContext,
    PK11_CloneContext,
    PK11_DestroyContext,
    PK11_DigestBegin,
    PK11_DigestOp,
    PK11_DigestFinal,
    PK11_Sign,
    PK11_SignatureLen,
    PK11_Verify,
    PK11_VerifyRecover,
    SECKEY_DestroyPublicKey,
};

}  // namespace

void pk11_InstallOps() { SEC_SetPK11Ops(&kClientOps); }
