// Key-pair generation with its pairwise consistency check, generation on
// the internal token for tokens that cannot make a pair themselves, and the
// copy of a private key's values onto another token.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/op_session.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

// Makes RSA, DSA and DH key pairs on a PKCS #11 token and returns them as key records once a
// pairwise check has passed. Generation sets usage attributes from the token's mechanism flags,
// makes the pair, reads the public key back, and labels the private object, and a permanent public
// one, with an ID hashed from the public value. If the token lacks the mechanism, the pair is made
// as readable session objects on the internal token and its values are loaded onto the target.
// Clean-up differs by lifetime, because a permanent object outlives its record while a session
// object goes with it.
constexpr CK_MECHANISM_TYPE kInvalidMechanism = 0xffffffffUL;
// Bool() puts the addresses of these two into templates that the token reads after Bool() has
// returned, so they need static lifetime.
constexpr CK_BBOOL kTrue = CK_TRUE;
constexpr CK_BBOOL kFalse = CK_FALSE;

// The two known messages of the pairwise check (20 bytes each, no NUL).
constexpr unsigned char kEncryptTest[20] = {'K', 'E', 'Y', 'P', 'A', 'I', 'R', ' ', 'E', 'N',
                                            'C', 'R', 'Y', 'P', 'T', ' ', 'T', 'E', 'S', 'T'};
// This is handed over as if it were a digest, and its 20 bytes match the length of a SHA-1 hash.
constexpr unsigned char kSignTest[20] = {'K', 'E', 'Y', 'P', 'A', 'I', 'R', ' ', 'S', 'I',
                                         'G', 'N', 'I', 'N', 'G', ' ', 'T', 'E', 'S', 'T'};

CK_ATTRIBUTE Bool(CK_ATTRIBUTE_TYPE type, bool value) {
  return CK_ATTRIBUTE{type, const_cast<CK_BBOOL*>(value ? &kTrue : &kFalse), sizeof(CK_BBOOL)};
}

// Points into the caller's item, so the item must outlive the template. Leading zeros are skipped
// in the local copy and the item stays as it was: 00 C5 12 goes out as C5 12 with length 2.
CK_ATTRIBUTE Number(CK_ATTRIBUTE_TYPE type, const SECItem& item) {
  CK_ATTRIBUTE a{type, item.data, item.len};
  pk11_SignedToUnsigned(&a);
  return a;
}

void DestroyObject(PK11SlotInfo* slot, CK_OBJECT_HANDLE id, bool token) {
  if (token) {
    PK11_DestroyTokenObject(slot, id);
  } else {
    PK11_DestroyObject(slot, id);
  }
}

// Sets CKA_ID on an object (a token object through a read-write session).
CK_RV SetId(PK11SlotInfo* slot, CK_OBJECT_HANDLE id, const SECItem& value, bool token) {
  CK_ATTRIBUTE a{CKA_ID, value.data, value.len};
  if (!token) {
    PK11_EnterSlotMonitor(slot);
    const CK_RV rv = slot->cryptoki->C_SetAttributeValue(slot->session, id, &a, 1);
    PK11_ExitSlotMonitor(slot);
    return rv;
  }
  const CK_SESSION_HANDLE rw = PK11_GetRWSession(slot);
  // A missing read-write session becomes a PKCS #11 code, so a caller can map it like a failed
  // C_SetAttributeValue.
  if (rw == 0) return CKR_SESSION_READ_ONLY;
  const CK_RV rv = slot->cryptoki->C_SetAttributeValue(rw, id, &a, 1);
  PK11_RestoreROSession(slot, rw);
  return rv;
}

const SECItem* PublicValue(const SECKEYPublicKey* key) {
  switch (key->keyType) {
    case rsaKey: return &key->u.rsa.modulus;
    case dsaKey: return &key->u.dsa.publicValue;
    case dhKey: return &key->u.dh.publicValue;
    default: return nullptr;
  }
}

// The usage attributes of a new pair follow from this answer. A failed query, or one that reports
// no flags, gives the defaults, since zero flags would switch off all the usages of the pair.
CK_FLAGS MechanismFlags(PK11SlotInfo* slot, CK_MECHANISM_TYPE test, CK_FLAGS defaults) {
  CK_MECHANISM_INFO info{};
  CK_RV rv;
  if (!slot->moduleThreadSafe) PK11_EnterSlotMonitor(slot);
  rv = slot->cryptoki->C_GetMechanismInfo(slot->slotID, test, &info);
  if (!slot->moduleThreadSafe) PK11_ExitSlotMonitor(slot);
  return rv != CKR_OK || info.flags == 0 ? defaults : info.flags;
}

}  // namespace

// Tests the pair on known messages: encrypt with the public key and decrypt with the private one
// if the private object allows decryption, then sign and verify if it allows signing. A private
// key with neither attribute, such as a DH key made for derivation, passes without a trial. The
// encryption part can rebind pubKey, because PK11_ImportPublicKey drops a binding to another slot.
SECStatus pk11_PairwiseConsistencyCheck(SECKEYPublicKey* pubKey, SECKEYPrivateKey* privKey, CK_MECHANISM* mech,
                                        void* wincx) {
  PK11SlotInfo* privSlot = privKey->pkcs11Slot;
  if (PK11_HasAttributeSet(privSlot, privKey->pkcs11ID, CKA_DECRYPT)) {
    // An RSA block is as long as the modulus, so 1024 bits give buffers of 128 bytes. A non-RSA
    // key that claims CKA_DECRYPT fails here.
    const int modulusLen = PK11_GetPrivateModulusLen(privKey);
    if (modulusLen <= 0) return SEC_FAILURE;
    PK11SlotInfo* slot = PK11_GetBestSlot(pk11_mapWrapKeyType(pubKey->keyType), wincx);
    if (slot == nullptr) {
      PORT_SetError(SECERR_NO_MODULE);
      return SEC_FAILURE;
    }
    const CK_OBJECT_HANDLE pubID = PK11_ImportPublicKey(slot, pubKey);
    std::vector<unsigned char> cipher(static_cast<size_t>(modulusLen));
    CK_ULONG cipherLen = cipher.size();
    // A failed import becomes an error code so that it also passes through PK11_FreeSlot. The
    // error that the import set is kept, because the mapping below is skipped when pubID is 0.
    CK_RV rv = pubID == 0 ? CKR_KEY_HANDLE_INVALID : CKR_OK;
    if (rv == CKR_OK) {
      PK11OpSession session(slot);
      rv = session.cryptoki()->C_EncryptInit(session.handle(), mech, pubID);
      if (rv == CKR_OK) {
        rv = session.cryptoki()->C_Encrypt(session.handle(), const_cast<unsigned char*>(kEncryptTest),
                                           sizeof kEncryptTest, cipher.data(), &cipherLen);
      }
    }
    PK11_FreeSlot(slot);
    if (rv != CKR_OK) {
      if (pubID != 0) PORT_SetError(PK11_MapError(rv));
      return SEC_FAILURE;
    }
    // A token that hands back the message unencrypted must not pass. In a 128-byte block the last
    // 20 bytes, 108 to 127, are compared with the message, which is where PKCS #1 padding places
    // it. The minimum keeps the offset from falling below zero for a block shorter than 20 bytes.
    const size_t tail = std::min<size_t>(sizeof kEncryptTest, cipherLen);
    if (cipherLen != cipher.size() ||
        std::memcmp(cipher.data() + cipherLen - tail, kEncryptTest + sizeof kEncryptTest - tail, tail) == 0) {
      PORT_SetError(SECERR_INVALID_KEY);
      return SEC_FAILURE;
    }
    // Room for a whole block, so a wrong answer of any length is seen
    // rather than left as a pending operation.
    std::vector<unsigned char> plain(cipher.size());
    CK_ULONG plainLen = plain.size();
    {
      PK11OpSession session(privSlot);
      rv = session.cryptoki()->C_DecryptInit(session.handle(), mech, privKey->pkcs11ID);
      if (rv == CKR_OK) {
        rv = session.cryptoki()->C_Decrypt(session.handle(), cipher.data(), cipherLen, plain.data(), &plainLen);
      }
    }
    if (rv != CKR_OK) {
      PORT_SetError(PK11_MapError(rv));
      return SEC_FAILURE;
    }
    // The length comes first, so memcmp runs only when the token returned exactly 20 bytes.
    if (plainLen != sizeof kEncryptTest || std::memcmp(plain.data(), kEncryptTest, sizeof kEncryptTest) != 0) {
      PORT_SetError(SECERR_BAD_KEY);
      return SEC_FAILURE;
    }
  }
  if (PK11_HasAttributeSet(privSlot, privKey->pkcs11ID, CKA_SIGN)) {
    const int sigLen = PK11_SignatureLen(privKey);
    if (sigLen <= 0) return SEC_FAILURE;
    std::vector<unsigned char> sigBuf(static_cast<size_t>(sigLen));
    SECItem sig{0, sigBuf.data(), static_cast<unsigned>(sigLen)};
    SECItem hash{0, const_cast<unsigned char*>(kSignTest), sizeof kSignTest};
    if (PK11_Sign(privKey, &sig, &hash) != SEC_SUCCESS) return SEC_FAILURE;
    if (PK11_Verify(pubKey, &sig, &hash, wincx) != SEC_SUCCESS) return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

// Copies a private key's attributes from its own token onto slot and returns a record for the
// copy; the caller still owns the source. The source values must be readable, which is why
// PK11_GenerateKeyPair makes its temporary pair non-sensitive. pubKey may be null.
SECKEYPrivateKey* pk11_loadPrivKey(PK11SlotInfo* slot, SECKEYPrivateKey* privKey, SECKEYPublicKey* pubKey,
                                   PRBool isPerm, PRBool isSensitive) {
  // Later steps use fixed places: 2 to 4 are overwritten with the settings of the copy, 5 holds
  // the ID, and the numbers start at 6. The eight RSA numbers fill the array exactly.
  CK_ATTRIBUTE tmpl[14] = {{CKA_CLASS, nullptr, 0},     {CKA_KEY_TYPE, nullptr, 0}, {CKA_TOKEN, nullptr, 0},
                           {CKA_PRIVATE, nullptr, 0},   {CKA_SENSITIVE, nullptr, 0}, {CKA_ID, nullptr, 0}};
  int n = 6;
  switch (privKey->keyType) {
    case rsaKey:
      for (CK_ATTRIBUTE_TYPE t : {CKA_MODULUS, CKA_PRIVATE_EXPONENT, CKA_PUBLIC_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                                  CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
        tmpl[n++] = {t, nullptr, 0};
      }
      break;
    case dsaKey:
      for (CK_ATTRIBUTE_TYPE t : {CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE}) tmpl[n++] = {t, nullptr, 0};
      break;
    case dhKey:
      for (CK_ATTRIBUTE_TYPE t : {CKA_PRIME, CKA_BASE, CKA_VALUE}) tmpl[n++] = {t, nullptr, 0};
      break;
    default:
      PORT_SetError(SECERR_LIBRARY_FAILURE);
      return nullptr;
  }
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  CK_RV rv = PK11_GetAttributes(arena, privKey->pkcs11Slot, privKey->pkcs11ID, tmpl, n);
  if (rv != CKR_OK) {
    PORT_FreeArena(arena, PR_TRUE);
    PORT_SetError(PK11_MapError(rv));
    return nullptr;
  }
  tmpl[2] = Bool(CKA_TOKEN, isPerm != 0);
  tmpl[3] = Bool(CKA_PRIVATE, isPerm != 0);
  tmpl[4] = Bool(CKA_SENSITIVE, isSensitive != 0);
  // Stripping must start at the numbers: a flag of CK_FALSE is a single zero byte and would shrink
  // to length 0.
  for (int i = 6; i < n; ++i) pk11_SignedToUnsigned(&tmpl[i]);
  CK_OBJECT_HANDLE objID = 0;
  const SECStatus created = PK11_CreateNewObject(slot, tmpl, n, &objID);
  // The values of the private key go with their pool, zeroed.
  SECItem id{0, nullptr, 0};
  // The fetched ID lies in the pool, so it is copied out before the pool is freed.
  if (created == SEC_SUCCESS && isPerm) {
    const SECItem source{0, static_cast<unsigned char*>(tmpl[5].pValue), static_cast<unsigned>(tmpl[5].ulValueLen)};
    SECITEM_CopyItem(nullptr, &id, &source);
  }
  PORT_FreeArena(arena, PR_TRUE);
  if (created != SEC_SUCCESS) {
    SECITEM_FreeItem(&id, PR_FALSE);
    return nullptr;
  }

  if (pubKey != nullptr) {
    // A permanent pair leaves its public key on the token for others to
    // find; the record goes back to a plain value. A session pair keeps
    // the record bound, so the session object goes with it.
    const CK_OBJECT_HANDLE pubID = pk11_ImportTokenPublicKey(slot, pubKey, isPerm);
    if (pubID != 0 && isPerm) {
      // Both halves carry the same CKA_ID, so one can be found from the other on the token.
      if (id.len != 0) SetId(slot, pubID, id, true);
      PK11_FreeSlot(pubKey->pkcs11Slot);
      pubKey->pkcs11Slot = nullptr;
      pubKey->pkcs11ID = 0;
    }
  }
  SECITEM_FreeItem(&id, PR_FALSE);
  return PK11_MakePrivKey(slot, privKey->keyType, isPerm ? PR_FALSE : PR_TRUE, objID, privKey->wincx);
}

// Returns the private record and stores the public one in *pubKey; the caller owns both. On
// failure the result and *pubKey are null. The type of param follows the mechanism:
// PK11RSAKeyPairParams, SECKEYPQGParams or SECKEYDHParams.
SECKEYPrivateKey* PK11_GenerateKeyPair(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, void* param,
                                       SECKEYPublicKey** pubKey, PRBool isPerm, PRBool isSensitive, void* wincx) {
  SECKEYPublicKey* ignored = nullptr;
  // The address of this local later marks that the caller wants no public key and that its record
  // must be destroyed here.
  if (pubKey == nullptr) pubKey = &ignored;
  *pubKey = nullptr;
  if (slot == nullptr) {
    PORT_SetError(SECERR_NO_MODULE);
    return nullptr;
  }
  if (param == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  if (!PK11_DoesMechanism(slot, type)) {
    PK11SlotInfo* internal = PK11_GetInternalSlot();
    if (internal == nullptr) {
      PORT_SetError(SECERR_NO_MODULE);
      return nullptr;
    }
    // The internal token itself lacks the mechanism, so generating there would recurse without
    // end.
    if (internal == slot) {
      PK11_FreeSlot(internal);
      PORT_SetError(SECERR_LIBRARY_FAILURE);
      return nullptr;
    }
    // Made on the internal token with readable values, copied over, and
    // the internal object destroyed at once.
    SECKEYPrivateKey* temp = PK11_GenerateKeyPair(internal, type, param, pubKey, PR_FALSE, PR_FALSE, wincx);
    PK11_FreeSlot(internal);
    if (temp == nullptr) return nullptr;
    SECKEYPrivateKey* privKey = pk11_loadPrivKey(slot, temp, *pubKey, isPerm, isSensitive);
    SECKEY_DestroyPrivateKey(temp);
    if (privKey == nullptr) {
      SECKEY_DestroyPublicKey(*pubKey);
      *pubKey = nullptr;
    }
    if (pubKey == &ignored) SECKEY_DestroyPublicKey(ignored);
    return privKey;
  }

  KeyType keyType;
  CK_MECHANISM test{kInvalidMechanism, nullptr, 0};
  CK_FLAGS defaults;
  // DSA needs the most room: three domain parameters and the five flags below make eight.
  CK_ATTRIBUTE pubTemplate[8];
  int pubCount = 0;
  // Declared outside the switch, like exponent, because the template keeps pointers to them until
  // C_GenerateKeyPair runs.
  CK_ULONG modulusBits = 0;
  unsigned char exponent[4];
  switch (type) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN: {
      const auto* rsa = static_cast<const PK11RSAKeyPairParams*>(param);
      if (rsa->modulusBits <= 0) {
        PORT_SetError(SECERR_INVALID_ARGS);
        return nullptr;
      }
      keyType = rsaKey;
      test.mechanism = CKM_RSA_PKCS;
      defaults = CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY | CKF_WRAP;
      modulusBits = static_cast<CK_ULONG>(rsa->modulusBits);
      // Stores the high byte first whatever the host's byte order: 65537 becomes 00 01 00 01, and
      // the strip leaves 01 00 01.
      for (int i = 0; i < 4; ++i) exponent[i] = static_cast<unsigned char>(rsa->publicExponent >> (24 - 8 * i));
      CK_ATTRIBUTE e{CKA_PUBLIC_EXPONENT, exponent, sizeof exponent};
      pk11_SignedToUnsigned(&e);
      pubTemplate[pubCount++] = {CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits};
      pubTemplate[pubCount++] = e;
      break;
    }
    case CKM_DSA_KEY_PAIR_GEN: {
      const auto* pqg = static_cast<const SECKEYPQGParams*>(param);
      keyType = dsaKey;
      test.mechanism = CKM_DSA;
      defaults = CKF_SIGN | CKF_VERIFY;
      pubTemplate[pubCount++] = Number(CKA_PRIME, pqg->prime);
      pubTemplate[pubCount++] = Number(CKA_SUBPRIME, pqg->subPrime);
      pubTemplate[pubCount++] = Number(CKA_BASE, pqg->base);
      break;
    }
    case CKM_DH_PKCS_KEY_PAIR_GEN: {
      const auto* dh = static_cast<const SECKEYDHParams*>(param);
      keyType = dhKey;
      test.mechanism = CKM_DH_PKCS_DERIVE;
      defaults = CKF_DERIVE;
      pubTemplate[pubCount++] = Number(CKA_PRIME, dh->prime);
      pubTemplate[pubCount++] = Number(CKA_BASE, dh->base);
      break;
    }
    default:
      PORT_SetError(SECERR_BAD_KEY);
      return nullptr;
  }
  const CK_FLAGS flags = MechanismFlags(slot, test.mechanism, defaults);
  pubTemplate[pubCount++] = Bool(CKA_TOKEN, isPerm != 0);
  pubTemplate[pubCount++] = Bool(CKA_DERIVE, (flags & CKF_DERIVE) != 0);
  pubTemplate[pubCount++] = Bool(CKA_WRAP, (flags & CKF_WRAP) != 0);
  pubTemplate[pubCount++] = Bool(CKA_VERIFY, (flags & CKF_VERIFY) != 0);
  pubTemplate[pubCount++] = Bool(CKA_ENCRYPT, (flags & CKF_ENCRYPT) != 0);
  CK_ATTRIBUTE privTemplate[7] = {
      Bool(CKA_SENSITIVE, isSensitive != 0),        Bool(CKA_TOKEN, isPerm != 0),
      Bool(CKA_PRIVATE, isPerm != 0),               Bool(CKA_DERIVE, (flags & CKF_DERIVE) != 0),
      Bool(CKA_UNWRAP, (flags & CKF_UNWRAP) != 0),  Bool(CKA_SIGN, (flags & CKF_SIGN) != 0),
      Bool(CKA_DECRYPT, (flags & CKF_DECRYPT) != 0)};

  CK_MECHANISM mech{type, nullptr, 0};
  CK_OBJECT_HANDLE pubID = 0;
  CK_OBJECT_HANDLE privID = 0;
  CK_RV rv;
  {
    CK_SESSION_HANDLE session;
    // Token objects need a read-write session. Session objects live as long as the session that
    // made them, so they go into the slot's default session, with the monitor held while it is in
    // use.
    if (isPerm) {
      session = PK11_GetRWSession(slot);
      if (session == 0) return nullptr;
    } else {
      PK11_EnterSlotMonitor(slot);
      session = slot->session;
    }
    rv = slot->cryptoki->C_GenerateKeyPair(session, &mech, pubTemplate, static_cast<CK_ULONG>(pubCount), privTemplate,
                                           7, &pubID, &privID);
    if (rv == CKR_OK) {
      // Some tokens give the two handles the other way round.
      CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
      CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
      // If the class cannot be read, the handles keep the order the token gave.
      if (slot->cryptoki->C_GetAttributeValue(session, pubID, &a, 1) == CKR_OK && cls != CKO_PUBLIC_KEY) {
        std::swap(pubID, privID);
      }
    }
    if (isPerm) {
      PK11_RestoreROSession(slot, session);
    } else {
      PK11_ExitSlotMonitor(slot);
    }
  }
  if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
    return nullptr;
  }

  // For a session pair this record now owns the public object, and destroying the record removes
  // it.
  SECKEYPublicKey* pub = PK11_ExtractPublicKey(slot, keyType, pubID);
  if (pub == nullptr) {
    DestroyObject(slot, pubID, isPerm);
    DestroyObject(slot, privID, isPerm);
    return nullptr;
  }
  SECItem* id = PK11_MakeIDFromPubKey(PublicValue(pub));
  rv = id == nullptr ? CKR_HOST_MEMORY : SetId(slot, privID, *id, isPerm);
  if (rv == CKR_OK && isPerm) rv = SetId(slot, pubID, *id, true);
  SECITEM_FreeItem(id, PR_TRUE);
  if (rv != CKR_OK) {
    SECKEY_DestroyPublicKey(pub);
    DestroyObject(slot, pubID, isPerm);
    DestroyObject(slot, privID, isPerm);
    PORT_SetError(PK11_MapError(rv));
    return nullptr;
  }
  SECKEYPrivateKey* priv = PK11_MakePrivKey(slot, keyType, isPerm ? PR_FALSE : PR_TRUE, privID, wincx);
  if (priv == nullptr) {
    SECKEY_DestroyPublicKey(pub);
    // A token object survives the destruction of its record and needs its own call. No private
    // record exists yet, so the private object is destroyed by handle in both cases.
    if (isPerm) DestroyObject(slot, pubID, true);
    DestroyObject(slot, privID, isPerm);
    return nullptr;
  }
  if (pk11_PairwiseConsistencyCheck(pub, priv, &test, wincx) != SEC_SUCCESS) {
    // Saved first, because the clean-up calls can set an error of their own over the cause of the
    // failure.
    const int error = PORT_GetError();
    // A failed pair is discarded whole, token objects included.
    if (isPerm) {
      DestroyObject(slot, pubID, true);
      DestroyObject(slot, privID, true);
    }
    SECKEY_DestroyPrivateKey(priv);
    SECKEY_DestroyPublicKey(pub);
    PORT_SetError(error);
    return nullptr;
  }
  if (pubKey == &ignored) {
    SECKEY_DestroyPublicKey(pub);
  } else {
    *pubKey = pub;
  }
  return priv;
}

// Makes a session pair with a sensitive private key and the public exponent 65537. pubk may be
// null, and a size of zero or less is refused by PK11_GenerateKeyPair.
SECKEYPrivateKey* SECKEY_CreateRSAPrivateKey(int keySizeInBits, SECKEYPublicKey** pubk, void* cx) {
  PK11SlotInfo* slot = PK11_GetBestSlot(CKM_RSA_PKCS_KEY_PAIR_GEN, cx);
  if (slot == nullptr) return nullptr;
  PK11RSAKeyPairParams params{keySizeInBits, 65537};
  SECKEYPrivateKey* key =
      PK11_GenerateKeyPair(slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &params, pubk, PR_FALSE, PR_TRUE, cx);
  // The returned records hold their own slot references, so this one can go.
  PK11_FreeSlot(slot);
  return key;
}
