// What the files of the certificate layer and their tests share inside
// themselves: the table of attribute kinds of the text form, small pool
// helpers, the owners of certificate references and database records, and
// the failure return that sets the thread's error code.
#ifndef SECURITY_LIB_CERT_INTERNAL_H
#define SECURITY_LIB_CERT_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db185/shared_file.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/name.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oidtag.h"

namespace ks::cert {

// Sets the thread's error code and returns SEC_FAILURE.
using ks::sec::Fail;

// Drops a certificate reference (CERT_DestroyCertificate) when its owner
// goes; for std::unique_ptr<CERTCertificate, CertDeleter>.
struct CertDeleter {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};

// Frees a database record read or made by the record functions of certdb.h
// (DestroyDBEntry); a null record is left alone.
template <class T>
struct EntryDeleter {
  void operator()(T* e) const {
    if (e != nullptr) DestroyDBEntry(&e->common);
  }
};
template <class T>
using Entry = std::unique_ptr<T, EntryDeleter<T>>;

// One attribute kind of the text form.
struct NameKind {
  const char* keyword;  // as written by CERT_NameToAscii
  SECOidTag tag;
  unsigned maxLen;      // longest value accepted, in bytes of text
};

// The kinds in the order a keyword is looked up (name2kinds).
extern const NameKind kNameKinds[9];

// The kind of a keyword (without regard to ASCII case), or null.
const NameKind* KindByKeyword(std::string_view keyword);
// The kind of a tag, or null.
const NameKind* KindByTag(SECOidTag tag);

// True for the characters of the PrintableString set.
bool IsPrintableChar(unsigned char c);

// The characters that end an unquoted value of the text form.
bool IsSpecialChar(char c);

// True when the bytes are well-formed UTF-8 (RFC 3629: no overlong forms,
// no surrogates, nothing past U+10FFFF).
bool IsUtf8(std::string_view text);
// The characters of UTF-8 text (the bytes that do not continue one).
size_t Utf8Length(std::string_view text);
// True when a DER value is a UTF8String, BMPString or UniversalString: text
// whose limits count characters, not bytes.
bool IsUnicodeValue(const SECItem& value);

// What a reference name (the text of a certificate's server-name extension
// or common name) is to the host-name check, CERT_VerifyCertName, and so to
// the DNS subtrees of the certificate's CAs, which judge every name that
// check could match.
enum class HostNameForm {
  kNoHost,      // empty, or holds a blank or a control character: it names
                // no host, and the host-name check matches nothing with it
  kDnsName,     // ASCII letters, digits and "-._*" only: compared as a DNS
                // name, with or without a dot
  kUnreadable,  // anything else (bytes past ASCII, other punctuation): the
                // check may match it, the DNS subtrees cannot read it
};
HostNameForm ReferenceNameForm(std::string_view name);

// The host-name check's one reading of a wildcard, for CERT_VerifyCertName
// and for the DNS subtrees that judge what it could match: a reference name
// "*." followed by at least two non-empty labels stands for every name of
// one more label, "L.<domain>" with L any non-empty text without a dot.
// The domain after "*." (case as written), or empty when the name is no
// such wildcard (any other "*" is an ordinary character).
std::string_view WildcardDomain(std::string_view name);

// Gives back everything taken from a pool since the mark unless kept (a
// failed construction leaves nothing behind). A null pool is accepted.
struct PoolMark {
  PLArenaPool* arena;
  void* mark;
  bool keep = false;
  explicit PoolMark(PLArenaPool* a) : arena(a), mark(a != nullptr ? PORT_ArenaMark(a) : nullptr) {}
  ~PoolMark() {
    if (!keep && arena != nullptr) PORT_ArenaRelease(arena, mark);
  }
  PoolMark(const PoolMark&) = delete;
  PoolMark& operator=(const PoolMark&) = delete;
};

// An ASCII-lower-cased copy, for the comparisons that ignore case.
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Puts a certificate's key and key ID into a subject record, before the
// first listed certificate it is newer than (else last). False on memory
// failure; a key listed already is left where it is.
bool InsertIntoSubject(CERTCertDBHandle* handle, DBSubjectEntry* subject, CERTCertificate* cert);

// Frees the subject lists left in a handle's temporary database (closing).
void FreeSubjectLists(CERTCertDBHandle* handle);
// Frees the revocation lists cached in it; a list still referenced loses
// its place and is freed by its last release.
void FreeCachedCrls(CERTCertDBHandle* handle);

// ------------------------------------------------------------ the file across processes
// A handle's permanent file for a scope, inside the handle's monitor (which
// the scope enters). Reads take no lock: the handle reads a view of the file
// that nobody changes under it, and follows the file at the outermost entry
// of its monitor (one stat). The first write scope of a change takes the
// file's exclusive flock (held to the end of the outermost scope) and brings
// the view up to the file as it is then; the change's first record makes a
// copy of the file, which is the handle's database until the outermost
// scope ends and moves it over the file (or drops it when a write into it
// failed). Without a permanent file (in-memory databases, a new file being
// filled) only the monitor is taken. ok() is false when the file cannot be
// locked or read (SECERR_BAD_DATABASE; a write scope on a read-only handle
// too).
class FileAccess {
 public:
  enum Mode { kRead, kWrite };
  FileAccess(CERTCertDBHandle* handle, Mode mode);
  // The outermost scope moves the change into place (when Finish has not).
  ~FileAccess();
  FileAccess(const FileAccess&) = delete;
  FileAccess& operator=(const FileAccess&) = delete;
  bool ok() const { return ok_; }
  // For the outermost scope of a change: moves the change into place now
  // and gives `rv`, or SEC_FAILURE (the file as it was) when it cannot be:
  // SECERR_READ_ONLY where this process may not replace the file (its
  // directory's rights, who could open it, a file mounted on its own; the
  // error text says which), else SECERR_BAD_DATABASE. Other scopes give
  // `rv`.
  SECStatus Finish(SECStatus rv);

 private:
  CERTCertDBHandle* handle_;
  bool ok_ = false;
};

// True when the handle has a permanent database. Needs no lock: the view
// of a handle with a file changes only under the monitor, and is not read
// here; one without a file has a fixed view.
inline bool HasPermDB(const CERTCertDBHandle* h) { return h->permFile != nullptr || h->permCertDB != nullptr; }

// One record written or deleted inside a write scope (into the change's
// copy, made at its first record; straight into a file of the handle
// alone). PutRecord replaces; false with SECERR_BAD_DATABASE. DeleteRecord
// gives the library's result (1: no such record), SECERR_BAD_DATABASE
// unless 0. A write the library fails drops the whole change.
bool PutRecord(CERTCertDBHandle* handle, DBT* key, DBT* value);
int DeleteRecord(CERTCertDBHandle* handle, DBT* key);

// The records a compound change wrote or replaced, with what stood there
// before, so that a failure puts the file back as it was: each record is
// noted (Before) before it is written or deleted, inside the change's write
// scope; unless committed, the journal puts them back, newest first, when
// it goes, still inside that scope (the journal is made after the scope's
// FileAccess). A change made of several steps (one subject renamed, then a
// certificate added) keeps one journal across them.
class Journal {
 public:
  explicit Journal(CERTCertDBHandle* h) : h_(h) {}
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Remembers what stands under the record key (its kind byte first)
  // before it is written; false when the file cannot be read.
  bool Before(const std::vector<unsigned char>& key);
  void Commit() { committed_ = true; }

 private:
  struct Saved {
    std::vector<unsigned char> key;
    std::vector<unsigned char> value;
    bool existed;
  };
  void Rollback();

  CERTCertDBHandle* h_;
  std::vector<Saved> saved_;
  bool committed_ = false;
};

// Gives the handle the existing version-7 file `name` (its view opened
// read-only; a file that is no version-7 database is refused with
// SECERR_BAD_DATABASE and left as it is). DetachPermFile closes it and
// forgets it (a handle without one closes its view alone).
SECStatus AttachPermFile(CERTCertDBHandle* handle, const std::string& name, bool readOnly);
void DetachPermFile(CERTCertDBHandle* handle);

// At the outermost entry of the handle's monitor (CERT_LockDB): when the
// file changed (another process's change), the file the path names becomes
// the view; the store is brought up to the view when it holds what the
// view does not (ResyncStore). One fstat when nothing changed; none with
// `look` false (a scope that only lets go of what the store holds, which
// still brings the store up to the view it has).
void SyncWithFile(CERTCertDBHandle* handle, bool look = true);
// The store's copies of the file brought up to it after another process
// changed it: the cached revocation lists dropped (read again when next
// looked up; a list still held lives until released), the trust of the
// permanent certificates in the store read again, and each subject list
// given the certificates its subject's record lists now (and rid of those
// neither the record nor the store holds any more).
void ResyncStore(CERTCertDBHandle* handle);
void ForgetCachedCrls(CERTCertDBHandle* handle);

// Tests only: called before each record the certificate database writes
// (WriteDBEntry); a true result makes that write fail as if the file had
// refused it. Null (the default) injects nothing.
using CertDbFaultHook = bool (*)();
extern std::atomic<CertDbFaultHook> certDbFaultHook;
// Tests only: the fault hook of the new file each change of a shared file
// is made in (ks::db185::NewFile: its records, its sync, its move into
// place); a true result makes that step fail. Null (the default) injects
// nothing.
extern std::atomic<ks::db185::NewFile::FaultHook> certDbFileFaultHook;

}  // namespace ks::cert

#endif  // SECURITY_LIB_CERT_INTERNAL_H
