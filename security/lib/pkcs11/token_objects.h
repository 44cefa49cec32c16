// What the object files of the built-in token share: attribute access on an
// object, object records and handles, the class rules and the key records
// built from objects.
//
// Attribute functions work on an object that only the caller can reach (one
// being built) or under the object's attribute lock.
#ifndef SECURITY_LIB_PKCS11_TOKEN_OBJECTS_H
#define SECURITY_LIB_PKCS11_TOKEN_OBJECTS_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "security/lib/crypto/lowkey.h"
#include "security/lib/pkcs11/cert_ops.h"
#include "security/lib/pkcs11/token_follow.h"
#include "security/lib/pkcs11/token_internal.h"

namespace ks::pkcs11 {

// Attribute types whose value is a CK_ULONG: any other length is refused
// (CKR_ATTRIBUTE_VALUE_INVALID).
bool IsUlongAttribute(CK_ATTRIBUTE_TYPE type);

InternalTokenAttribute* FindAttribute(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type);
bool HasAttribute(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type);
// A boolean attribute: present with a first byte other than 0.
bool IsTrue(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type);
// A CK_ULONG attribute of exactly that size.
bool ReadUlong(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG* out);
// Adds at the head of its bucket (hiding an older one of the type).
CK_RV AddAttribute(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);
// Replaces every older attribute of the type (the old ones stay on failure).
CK_RV pk11_forceAttribute(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);
// Adds only when the type is absent.
CK_RV pk11_defaultAttribute(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);
// A big integer of a key record (which may carry a sign byte in front) as
// the standard states big integers: unsigned, without leading zero bytes
// (a zero keeps one byte). Replaces every older attribute of the type.
CK_RV pk11_forceNumber(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, const SECItem& number);
CK_RV DefaultBool(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, bool value);
CK_RV ForceBool(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, bool value);
CK_RV ForceUlong(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG value);
void DeleteAttribute(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type);
// The value as an integer item (a copy); false when absent. The signed
// form puts 00 in front when the first byte has its top bit set.
bool pk11_Attribute2SecItem(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>* out);
bool pk11_Attribute2SSecItem(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>* out);

// A number without its leading zero bytes (the unsigned form): the signed
// and unsigned forms of one number compare equal in it.
std::vector<unsigned char> pk11_Unsigned(const unsigned char* p, size_t n);
// The CKA_ID of a key pair whose maker gave none: SHA-1 of its public value
// (RSA modulus, DSA public value) in the unsigned form, as the client layer
// computes it (PK11_MakeIDFromPubKey). Certificates share their key's.
std::vector<unsigned char> pk11_DefaultKeyID(const unsigned char* publicValue, size_t len);
// The public value a key object stands for, unsigned: a private key's
// CKA_VENDOR_KEYDB_INDEX, an RSA public key's CKA_MODULUS, another public
// key's CKA_VALUE; empty when it has none. Attribute lock held.
std::vector<unsigned char> KeyObjectPublicValue(InternalTokenObject* obj);

// The template entries a caller hands in: values present where lengths say
// so, and CK_ULONG values of their exact size (CKR_ARGUMENTS_BAD,
// CKR_ATTRIBUTE_VALUE_INVALID otherwise).
CK_RV CheckTemplate(const CK_ATTRIBUTE* t, CK_ULONG count);

// How an attribute of an object of a class may change.
enum class Modify { kNever, kOnCopy, kSensitive, kExtractable, kAlways };
Modify pk11_modifyType(CK_ATTRIBUTE_TYPE type, CK_OBJECT_CLASS cls);

// A new object record of the slot (one reference), or null.
InternalTokenObject* NewObject(InternalTokenSlot* slot);
// Drops a reference; the last one frees the record (not its database
// record).
void FreeObject(InternalTokenObject* obj);
// The object of a handle with one more reference, or null.
InternalTokenObject* ObjectFromHandle(InternalTokenSlot* slot, CK_OBJECT_HANDLE handle);
// The next free object counter value of the slot (0 when none is left).
CK_OBJECT_HANDLE NextObjectHandle(InternalTokenSlot* slot);
// Links a finished object into the slot's table (and, for a session
// object, its session's list); the table holds its reference.
void AddObject(InternalTokenSlot* slot, InternalTokenSession* session, InternalTokenObject* obj);
// The slot's token objects of the class (certificates, public or private
// keys) that stand for this public value (either form; a certificate's is
// its key's), each referenced (FreeObject): found through the slot's index,
// not by a walk of its objects. No object lock held.
std::vector<InternalTokenObject*> FindTokenObjects(InternalTokenSlot* slot, CK_OBJECT_CLASS cls,
                                                   const std::vector<unsigned char>& publicValue);
// The first of them (referenced), or null.
InternalTokenObject* FindTokenObject(InternalTokenSlot* slot, CK_OBJECT_CLASS cls,
                                     const std::vector<unsigned char>& publicValue);
// Takes the object out of the slot's table and its session's list, dropping
// the table's reference (nothing when it is not linked). Its database record
// stays. No object lock held.
void UnlinkObject(InternalTokenObject* obj);
// Holds the slot's import lock for a scope (see InternalTokenSlot).
class ImportLock {
 public:
  explicit ImportLock(InternalTokenSlot* slot) : slot_(slot) { PR_Lock(slot_->importLock); }
  ~ImportLock() { PR_Unlock(slot_->importLock); }
  ImportLock(const ImportLock&) = delete;
  ImportLock& operator=(const ImportLock&) = delete;

 private:
  InternalTokenSlot* slot_;
};
// Runs the rules of every new object and adds it to the slot.
CK_RV pk11_handleObject(InternalTokenSession* session, InternalTokenObject* obj, SECKEYLowPrivateKey* presetPrivKey);

// The class rules (token_classes.cpp). A private key object copied from
// another takes a copy of `presetPrivKey` instead of building its record
// from attributes.
CK_RV HandleDataObject(InternalTokenObject* obj);
// Before the class rules: CKR_ATTRIBUTE_TYPE_INVALID when the object holds
// an attribute of a type its class (and key type) does not have, token and
// session objects alike (it was kept, and gone with the process).
CK_RV pk11_CheckAttributeTypes(InternalTokenObject* obj);
CK_RV HandleCertObject(InternalTokenSession* session, InternalTokenObject* obj);
CK_RV HandleKeyObject(InternalTokenSession* session, InternalTokenObject* obj, SECKEYLowPrivateKey* presetPrivKey);
// Deletes the database record behind an in-database object:
// CKR_DEVICE_ERROR when the database refuses.
CK_RV DeleteFromDatabase(InternalTokenObject* obj);
// A change of CKA_LABEL (the record's nickname), CKA_ID or CKA_SUBJECT (an
// identifier and a subject the record carries) or one of the limits the
// record keeps (CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_SIGN, CKA_SIGN_RECOVER,
// CKA_DECRYPT, CKA_UNWRAP) of a token private key, written to its key
// database record before the attribute changes; other types and objects
// need nothing, but for a token public key, which has no record: a use a
// later process would not show (CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER,
// CKA_WRAP otherwise than that process answers) is refused with
// CKR_TEMPLATE_INCONSISTENT, and a CKA_LABEL, CKA_ID or CKA_SUBJECT other
// than its own (its private key's) with CKR_ATTRIBUTE_VALUE_INVALID. A
// token key's dates, which no record keeps, may only be set empty, and its
// CKA_DERIVE only false (CKR_ATTRIBUTE_VALUE_INVALID otherwise).
// `password` is a copy of the slot's hashed PIN, for the types that
// pk11_KeyRecordNeedsPassword names. Attribute lock held. CKR_DEVICE_ERROR
// when the database refuses (the record and the attribute stay as they
// were).
CK_RV pk11_UpdateKeyRecord(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len,
                           const SECItem* password);
// Before a generated pair's keys pass their class rules: a token public key
// is kept as the public half of its private key's record, so it needs a
// token private key (CKR_TEMPLATE_INCONSISTENT otherwise), and the two share
// the one label, identifier and subject that record keeps: an empty one
// takes the other key's, an identifier neither has is the default one of
// the public value, and two different ones are refused
// (CKR_TEMPLATE_INCONSISTENT). A
// session public key needs nothing. No locks: neither object is reachable.
CK_RV pk11_PairTokenKeys(InternalTokenObject* pub, InternalTokenObject* priv);
// After a stored private key's CKA_LABEL, CKA_ID or CKA_SUBJECT changed:
// the slot's token public keys of its public value take the new ones, and
// its token certificates the new CKA_ID (every later process shows the
// record's on them all). A key whose record keeps no subject shows (with
// its public keys) its newest user certificate's, as every later process
// does. No attribute lock held; the import lock held, so that no other
// change of the pair comes in between.
void pk11_FollowPairNames(InternalTokenObject* priv);
// After a stored private key's record was deleted: the slot's token public
// keys and token certificate objects of its public value leave the slot
// too (no later process shows them without the record; the certificates
// stay in the certificate database). Import lock held.
void pk11_DropPairOf(InternalTokenObject* priv);
// Whether a change of the type re-encrypts a token private key's record
// (it needs the slot's hashed PIN).
bool pk11_KeyRecordNeedsPassword(CK_ATTRIBUTE_TYPE type);
// A new token certificate's CKA_ID is its key's, as the key's record keeps
// it and every later process shows it, whatever the template gave (the
// certificate database keeps no identifier of its own). Before the login
// that reads the record it takes the default identifier until the import
// after login gives it the record's. Import lock held.
CK_RV pk11_BindCertToKey(InternalTokenObject* cert, const std::vector<unsigned char>& publicValue);
// After a user certificate of a stored key was made or deleted: the key's
// pair shows what every later process shows (pk11_FollowPairNames): the
// subject of its newest user certificate where its record keeps none.
// Import lock held, no attribute lock.
void pk11_UserCertsChanged(InternalTokenSlot* slot, const std::vector<unsigned char>& publicValue);
// Whether a token public key may go: not while the key database holds its
// private key and no other token public key of its public value stays in
// the slot, since every later process brings it back beside that key
// (CKR_ACTION_PROHIBITED; destroying the private key takes it along).
// Import lock held, no attribute lock.
CK_RV pk11_PublicKeyMayGo(InternalTokenObject* pub);

// ------------------------------------------- objects of database records
// (token_classes.cpp; token_follow.cpp decides when they are made)

// A key's limits as its record keeps them (SECKEYTokenAttributes::flags).
using KeyLimits = std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>>;
// A token private-key object for a key the key database holds under
// `publicValue` (the record's key), with the record's identifier, label
// and limits (none: a record written before limits were kept, read with
// the values every key gets), not yet added; null for other key types or
// on failure.
InternalTokenObject* pk11_importPrivateKey(InternalTokenSlot* slot, const SECKEYLowPrivateKey* key,
                                           const std::vector<unsigned char>& publicValue,
                                           const std::vector<unsigned char>& id, const char* label,
                                           const std::optional<KeyLimits>& limits);
// A token public-key object for a key the key database holds, not yet
// added; null when the slot has a token public key of that public value
// already.
InternalTokenObject* pk11_importPublicKey(InternalTokenSlot* slot, const SECKEYLowPrivateKey* key,
                                          const std::vector<unsigned char>& publicValue,
                                          const std::vector<unsigned char>& id, const char* label);
// A public key the token brought in before login (from a certificate)
// takes the identifier, label and subject its key's record holds; one a
// caller made keeps its own.
void pk11_RelabelImportedPublicKey(InternalTokenObject* pub, const std::vector<unsigned char>& id,
                                   const std::string& label, const std::vector<unsigned char>& subject);
// A token private key takes what its record says now (another process may
// have changed it): its label (the nickname), identifier, limits and
// subject (the record's, else `certSubject` when given: its newest user
// certificate's). True when something changed, for its pair to follow. No
// attribute lock held.
bool pk11_TakeKeyRecord(InternalTokenObject* priv, const std::string& nickname, const std::vector<unsigned char>& id,
                        const std::optional<KeyLimits>& limits, const std::vector<unsigned char>& subject,
                        const std::vector<unsigned char>* certSubject);
// pk11_FollowPairNames with the subject of the key's newest user
// certificate given (null: looked up).
void pk11_FollowPairNamesWith(InternalTokenObject* priv, const std::vector<unsigned char>* newestCertSubject);

// The private key of a private-key object, or null when there is none. A
// session key gives the object's own record (the pointer does not keep it:
// the caller holds the object). A token key gives its key database record,
// decrypted under the slot's hashed PIN at the first use and then kept with
// the object; the pointer keeps that copy alive for the caller's operation.
// The kept copy is dropped (its pool zeroed once its last user lets go)
// when the object goes (pk11_DropCachedPrivKey) and when the slot's hashed
// PIN changes or goes: login, logout, a PIN change or set, the close of the
// last session, a reset (pk11_DropCachedPrivKeys). A key is never kept when
// the PIN changed while it was read.
std::shared_ptr<SECKEYLowPrivateKey> pk11_GetPrivKey(InternalTokenObject* obj);
void pk11_DropCachedPrivKey(const InternalTokenObject* obj);
// Under the slot's session lock or not: the kept keys' lock is a leaf.
void pk11_DropCachedPrivKeys(const InternalTokenSlot* slot);
// Decrypted token keys kept (all slots), for the tests.
size_t pk11_CachedPrivKeyCountForTesting();
// The public key record of a public-key object (kept by the object), or
// null.
SECKEYLowPublicKey* pk11_GetPubKey(InternalTokenObject* obj);

// The value lengths a key type allows where the type fixes them: DES and
// CDMF 8, DES2 16, DES3 24 or 16 (K1 K2 K1), the longest first; empty for
// types of any length.
std::vector<CK_ULONG> pk11_FixedKeyLengths(CK_KEY_TYPE keyType);
// Sets every byte of a DES key to odd parity.
void pk11_FormatDESKey(unsigned char* key, unsigned len);
// Whether an 8-byte DES key is, after parity adjustment, one of the 16 weak
// and semi-weak keys.
bool pk11_CheckDESKey(const unsigned char* key);
// Whether a key of the type is weak: a DES key, either half of a DES2 key
// (16 bytes), any third of a DES3 key (24 bytes); other types never are.
bool pk11_IsWeakKey(const unsigned char* key, CK_KEY_TYPE keyType);

// ------------------------------------------------ certificate objects
// (token_cert_objects.cpp; certificates are reached through cert_ops.h)

// A token certificate object for the certificate, added to the slot (the
// slot's object with the same DER bytes when there is one): referenced when
// wantRef, else null. Its CKA_ID is `id`, or the default key ID of
// publicValue (of the certificate's key when null); an existing object the
// token imported itself takes a given `id`.
InternalTokenObject* pk11_importCertificate(InternalTokenSlot* slot, CERTCertificateStr* cert,
                                           const std::vector<unsigned char>* publicValue,
                                           const std::vector<unsigned char>* id, bool wantRef);
// Imports the certificate beside an imported key pair under the pair's
// CKA_ID.
void AttachUserCert(InternalTokenSlot* slot, CERTCertificateStr* cert, const std::vector<unsigned char>& publicValue,
                    const std::vector<unsigned char>& id);
// A search before login: the user certificates (with keys in the key
// database) that the template names come in with their public keys. A
// template asking for anything but certificates brings nothing.
void pk11_searchCerts(InternalTokenSlot* slot, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
// After a key is stored: the permanent user certificate of that public value
// (given the label as nickname when it has none) comes in as an object
// with the key's CKA_ID.
void reload_existing_certificate(InternalTokenSlot* slot, const std::vector<unsigned char>& keyIndex,
                                 const std::vector<unsigned char>& id, const char* label);
// A new certificate object's CKA_SUBJECT, CKA_ISSUER and CKA_SERIAL_NUMBER
// against its DER certificate: one of other bytes is
// CKR_TEMPLATE_INCONSISTENT (a serial number may be given as the DER
// INTEGER; a token certificate then shows the content bytes every later
// process reads); absent ones take the certificate's.
CK_RV pk11_CheckCertFacts(InternalTokenObject* obj, CERTCertificateStr* cert);
// The token-object part of a new certificate object: refused without its
// key in the key database (CKR_ATTRIBUTE_VALUE_INVALID); its CKA_ID becomes
// its key's (pk11_BindCertToKey); else made a permanent user certificate under
// its label, or the nickname it or its subject has, or its key's, and
// refused (CKR_ATTRIBUTE_VALUE_INVALID, nothing written) when the label
// is not the name it ends up with or no name results. A name held only by
// user certificates whose keys the key database no longer holds (no
// token shows them) gives way: their subject keeps no name (another's) or
// takes the label (its own), in the same change of the file. The object then
// shows that nickname as CKA_LABEL, and CKA_VENDOR_TRUST_USAGE, when given,
// has set the trust and is no attribute of the object (no later process
// shows it). Import lock held.
CK_RV HandleTokenCertificate(InternalTokenObject* obj, CERTCertificateStr* cert);
// C_SetAttributeValue on a token certificate, whose record is the
// certificate database's: a CKA_LABEL (the nickname, never renamed),
// CKA_ISSUER or CKA_SERIAL_NUMBER other than its own is
// CKR_ATTRIBUTE_READ_ONLY, a CKA_ID other than its key's
// CKR_ATTRIBUTE_VALUE_INVALID (it follows a change of its key's). Other
// objects and types need nothing. Attribute lock held.
CK_RV pk11_CheckTokenCertChange(InternalTokenObject* obj, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len);
// The slot's other token certificate objects of the same DER certificate,
// each referenced: they stand for the same permanent record.
std::vector<InternalTokenObject*> pk11_CertTwins(InternalTokenObject* cert);
// The public value of a certificate object's key, unsigned; empty when it
// has none (or no certificate code is installed).
std::vector<unsigned char> CertObjectPublicValue(InternalTokenObject* obj);
// A token public-key object from a public key record (taken over by the
// object) with the CKA_ID and CKA_LABEL given (id null: the default key ID
// of pub), not yet added; null when the slot has a token public key of that
// public value already.
InternalTokenObject* pk11_importPublicKeyRecord(InternalTokenSlot* slot, SECKEYLowPublicKey* key,
                                               const std::vector<unsigned char>& pub,
                                               const std::vector<unsigned char>* id, const char* label);

}  // namespace ks::pkcs11

#endif  // SECURITY_LIB_PKCS11_TOKEN_OBJECTS_H
