// Following the key and certificate databases: what slots 2 and 3 of the
// built-in token show of the records other processes, and this one, write.
//
// A token object of these slots stands for a record of one of two files
// other processes change while a session stays open (a server beside
// pkcs11-tool, a CGI, Java's keytool): a key record of the key database (a
// private key, and the public key every process shows beside it) or a
// certificate record of the certificate database (a user certificate with
// a nickname whose key the key database holds). A follow brings the slot's
// objects up to the files as they are now.
//
// What a follow reads. The two databases' change counters
// (SECKEY_KeyDBGeneration and the certificate table's generation): when
// neither moved since the slot last followed, nothing else. When the key
// file changed: one walk of its records (SECKEY_TraverseKeys, a copy of the
// file's records) and a digest of each; only records that are new or whose
// bytes changed are decoded (their nickname), and, after login, decrypted.
// When the certificate file changed: one walk of its certificate records,
// undecoded, and a digest of each; only records that are new or changed
// are decoded, and of those only the user certificates' DER certificates.
//
// What it keeps, per slot: the digest and nickname of every key record by
// its public value, the records not brought in yet (changed before login);
// the digest of every certificate record by its key, with each user
// certificate decoded (a reference) and filed under its key's public value;
// and the two counters these stand for. An object is found by its class and
// public value through the slot's index (FindTokenObjects), never by a walk
// of the slot's objects.
//
// What it changes in the slot. Objects of records that are gone leave the
// slot: a private key whose record went with its public keys and
// certificates, a certificate whose record went, or that is no longer a
// user certificate with a nickname; their handles name nothing from then on
// (an operation already started keeps its own reference). A certificate
// whose nickname changed shows the new one. After login (or on a slot that
// needs none), records no object stands for come in (a key with its public
// key and its newest user certificate), objects of changed key records take
// what the records say (label, identifier, limits, subject), and a key
// whose user certificates changed is shown beside its newest one (and with
// its subject where its record keeps none). Objects of records that stay
// keep their handles.
//
// What it costs. Nothing changed: the two counters, with no lock
// (pk11_FollowFilesIfChanged), each an fstat of its file at the first read
// of a PKCS #11 call and no system call at the later ones of that call:
// every entry of the token's function tables is one call of the files'
// readers (OneCall), whose looks share one per file. After another
// process's change: about one read of each changed file, a digest per
// record, and the decoding (and decryption) of the records that changed,
// with index look-ups for the objects they stand for. After this process's
// own change of a record through the token (OwnWrite): only that record is
// read back; the kept records take it, and the counter is taken as
// followed when it moved by exactly the token's write.
//
// Locks. A follow and every look at what it keeps run under the slot's
// import lock, the outermost of the token's locks: pk11_FollowFiles and
// pk11_ForgetFollowed take it, pk11_FollowFilesIfChanged only when a
// counter moved, KeyInDatabase needs none, and everything else here is
// called with it held. Inside it the follow takes the slot's object lock
// and objects' attribute locks, each alone, and calls the databases, which
// take their handles' locks (the certificate database's monitor, the key
// database handle's lock). Slot 1 has no token objects and never follows.
#ifndef SECURITY_LIB_PKCS11_TOKEN_FOLLOW_H
#define SECURITY_LIB_PKCS11_TOKEN_FOLLOW_H

#include <cstddef>
#include <string>
#include <vector>

#include "platform/db185/shared_file.h"
#include "security/lib/pkcs11/cert_ops.h"
#include "security/lib/pkcs11/token_internal.h"

namespace ks::pkcs11 {

// An entry of the token's function tables: F run as one call of the
// database files' readers (ks::db185::CallScope), so that the call looks at
// the key file and at the certificate file once each, however many
// objects, records and counters it reads, and sees another process's
// change made before it began. Every entry of both tables (the token's and
// the FIPS mode's) is one; a call made inside another (the FIPS entries
// call the token's, the certificate library calls the token) joins it.
template <auto F>
struct OneCall;
template <class... A, CK_RV (*F)(A...)>
struct OneCall<F> {
  static CK_RV Call(A... a) {
    ks::db185::CallScope call;
    return F(a...);
  }
};

// Brings the slot's token objects up to the files (see above). The first
// follow after login (the slot's DB_loaded clear) brings in every key
// record. CKR_HOST_MEMORY when that first import cannot read a file (the
// next call tries again); a later walk that fails leaves the objects as
// they were, and the next call looks again.
CK_RV pk11_FollowFiles(InternalTokenSlot* slot);
CK_RV pk11_FollowFilesLocked(InternalTokenSlot* slot);
// For the use of a token object's handle: pk11_FollowFiles when either
// counter moved since the slot last followed. When nothing changed it reads
// the two counters (a memory read or two each) and what the slot last saw,
// and takes no lock. No token lock held.
void pk11_FollowFilesIfChanged(InternalTokenSlot* slot);
// Forgets what the slot followed (its objects were dropped): the next
// follow reads both files whole. No token lock held.
void pk11_ForgetFollowed(InternalTokenSlot* slot);

// One write of a database record by the token for the slot's objects,
// around the call that writes (a key stored, deleted or rewritten, a
// certificate made permanent, named or deleted), under the import lock,
// after the call's follow. Tell it what the write did when it succeeded;
// the slot then keeps the record as written, read back from the file the
// write made (one record; when the view read from is another file, the
// record is left for the next walk to read), so that later look-ups and
// follows know it; and when it goes it takes the file as followed if its
// counter moved by exactly this write since the slot last followed it
// (each such write makes one new file). Otherwise another writer came in
// between, and the next follow reads what changed. It reads the written
// database's counter only (a key's may be written under an object's
// attribute lock).
class OwnWrite {
 public:
  enum Database { kKeys, kCerts };
  OwnWrite(InternalTokenSlot* slot, Database db);
  ~OwnWrite();
  OwnWrite(const OwnWrite&) = delete;
  OwnWrite& operator=(const OwnWrite&) = delete;

  // The key record of this public value (either form) was written with
  // this nickname (null or "" for none), or deleted (kKeys).
  void KeyWritten(const std::vector<unsigned char>& publicValue, const char* nickname);
  void KeyDeleted(const std::vector<unsigned char>& publicValue);
  // The certificate's permanent record was written (made permanent, named,
  // trusted; the certificate holds what was written), or deleted (kCerts).
  void CertWritten(CERTCertificateStr* cert);
  void CertDeleted(CERTCertificateStr* cert);

 private:
  InternalTokenSlot* slot_;
  Database db_;
  unsigned long long before_;
  unsigned writes_ = 0;
};

// Whether the default key database holds a key filed under this public
// value (leading zero bytes not counted), and its record's nickname when
// `nickname` is not null; no password is needed. KeyInDatabase walks the
// file's records (any thread, no lock); pk11_KeyInDatabase answers from
// what the slot followed when that is the file as it is now (and walks
// otherwise).
bool KeyInDatabase(const unsigned char* publicValue, size_t len, std::string* nickname = nullptr);
bool pk11_KeyInDatabase(InternalTokenSlot* slot, const unsigned char* publicValue, size_t len,
                        std::string* nickname = nullptr);
// The slot's newest permanent user certificate with a nickname for this
// public value (the one the slot shows beside its key; among equally new
// ones the first by its record's key), borrowed until the next follow; or
// null. And its DER subject (empty when none).
CERTCertificateStr* pk11_NewestUserCert(InternalTokenSlot* slot, const std::vector<unsigned char>& publicValue);
std::vector<unsigned char> pk11_NewestUserCertSubject(InternalTokenSlot* slot,
                                                      const std::vector<unsigned char>& publicValue);
// A permanent user certificate for this public value, with or without a
// nickname (the first by its record's key), borrowed until the next
// follow; or null.
CERTCertificateStr* pk11_AnyUserCert(InternalTokenSlot* slot, const std::vector<unsigned char>& publicValue);

// What the slot's follows did, for tests: walks of each file and the
// records decoded or decrypted on the way, all slots together.
struct FollowCounts {
  unsigned long long keyWalks = 0, keyRecordsDecrypted = 0;
  unsigned long long certWalks = 0, certRecordsDecoded = 0;
};
FollowCounts pk11_FollowCountsForTesting();

}  // namespace ks::pkcs11

#endif  // SECURITY_LIB_PKCS11_TOKEN_FOLLOW_H
