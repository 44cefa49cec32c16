// Writes the small version-6, 5 and 4 certificate database files the
// upgrade tests read, byte by byte in the older layouts, through dbopen:
//   make_old_certdb <dir with the db_*.pem fixtures> <output dir>
// gives certdb_v6.db, certdb_v5.db and certdb_v4.db. Their contents (kept
// in step with certdb_test.cpp):
//   v6: version 6; db_user_mid and db_user_old (nickname "Db User", SSL
//       trust 0x41, e-mail 0x02, object signing 0x10) in one subject record
//       listing mid then old; db_other ("Other", trust 0x18/0x08/0x01) in its
//       own; both nickname records; the S/MIME profile of
//       db.user@example.com; db_ca's revocation list with a URL.
//   v5: version 5; db_user_old ("Db User", SSL 0x41, e-mail 0) and db_other
//       ("Other", SSL 0x40, e-mail 0) certificate records, and one damaged
//       certificate record.
//   v4: no headers; db_user_old ("Db User", 0x41/0x00/0x00) and db_other
//       (no nickname, 0x18/0x08/0x01) values; "Version" with one byte; a
//       value that is not a certificate record; one whose DER is not a
//       certificate.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/db185/db185.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "tests/support/pem.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Cert {
  Bytes der, key, subject, keyID;
};

Cert Load(const std::string& dir, const std::string& name) {
  Cert c;
  auto blocks = ks::testing::ReadPemBlocks(dir + "/" + name);
  if (blocks.empty()) {
    std::fprintf(stderr, "cannot read %s\n", name.c_str());
    std::exit(1);
  }
  c.der.assign(blocks[0].begin(), blocks[0].end());
  SECItem item{0, c.der.data(), static_cast<unsigned>(c.der.size())};
  CERTCertificate* cert = CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr);
  if (cert == nullptr) {
    std::fprintf(stderr, "cannot decode %s\n", name.c_str());
    std::exit(1);
  }
  c.key.assign(cert->certKey.data, cert->certKey.data + cert->certKey.len);
  c.subject.assign(cert->derSubject.data, cert->derSubject.data + cert->derSubject.len);
  c.keyID.assign(cert->subjectKeyID.data, cert->subjectKeyID.data + cert->subjectKeyID.len);
  CERT_DestroyCertificate(cert);
  return c;
}

void Add16(Bytes* b, size_t v) {
  b->push_back(static_cast<unsigned char>(v >> 8));
  b->push_back(static_cast<unsigned char>(v));
}
void Append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }
Bytes Text(const std::string& s) { return Bytes(s.c_str(), s.c_str() + s.size() + 1); }
Bytes Key(unsigned char kind, const Bytes& rest) {
  Bytes k = rest;
  k.insert(k.begin(), kind);
  return k;
}
Bytes Header(unsigned char version, unsigned char kind) { return Bytes{version, kind, 0}; }

// The certificate body of versions 4, 5 and 6: one-byte trust words.
Bytes OldCertBody(const Cert& c, const char* nickname, unsigned char s, unsigned char e, unsigned char o) {
  const Bytes nick = nickname != nullptr ? Text(nickname) : Bytes{0};
  Bytes b{s, e, o};
  Add16(&b, c.der.size());
  Add16(&b, nick.size());
  Append(&b, c.der);
  Append(&b, nick);
  return b;
}

class File {
 public:
  explicit File(const std::string& path) {
    unlink(path.c_str());
    db_ = dbopen(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, DB_HASH, nullptr);
    if (db_ == nullptr) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  ~File() {
    db_->sync(db_, 0);
    db_->close(db_);
  }
  void Put(Bytes key, Bytes value) {
    DBT k{key.data(), key.size()};
    DBT v{value.data(), value.size()};
    if (db_->put(db_, &k, &v, 0) != 0) {
      std::perror("put");
      std::exit(1);
    }
  }

 private:
  DB* db_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <fixture dir> <output dir>\n", argv[0]);
    return 2;
  }
  const std::string in = argv[1], out = argv[2];
  const Cert old = Load(in, "db_user_old.pem");
  const Cert mid = Load(in, "db_user_mid.pem");
  const Cert other = Load(in, "db_other.pem");
  const Bytes crl = ks::testing::ReadPemBlocks(in + "/db_crl.pem", "X509 CRL").at(0);
  const Bytes crlIssuer = [&] {
    // The issuer of db_crl is the subject of db_ca.
    auto ca = ks::testing::ReadPemBlocks(in + "/db_ca.pem").at(0);
    SECItem item{0, ca.data(), static_cast<unsigned>(ca.size())};
    CERTCertificate* cert = CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr);
    Bytes s(cert->derSubject.data, cert->derSubject.data + cert->derSubject.len);
    CERT_DestroyCertificate(cert);
    return s;
  }();

  {
    File f(out + "/certdb_v6.db");
    f.Put(Key(0, Text("Version")), Header(6, 0));
    Bytes v = Header(6, 1);
    Append(&v, OldCertBody(mid, "Db User", 0x41, 0x02, 0x10));
    f.Put(Key(1, mid.key), v);
    v = Header(6, 1);
    Append(&v, OldCertBody(old, "Db User", 0x41, 0x02, 0x10));
    f.Put(Key(1, old.key), v);
    v = Header(6, 1);
    Append(&v, OldCertBody(other, "Other", 0x18, 0x08, 0x01));
    f.Put(Key(1, other.key), v);
    for (auto [nick, cert] : {std::pair{"Db User", &mid}, std::pair{"Other", &other}}) {
      v = Header(6, 2);
      Add16(&v, cert->subject.size());
      Append(&v, cert->subject);
      f.Put(Key(2, Text(nick)), v);
    }
    // Subject records of version 6: the count, then the lengths, keys, IDs.
    v = Header(6, 3);
    Add16(&v, 2);
    Add16(&v, mid.key.size());
    Add16(&v, old.key.size());
    Add16(&v, mid.keyID.size());
    Add16(&v, old.keyID.size());
    Append(&v, mid.key);
    Append(&v, old.key);
    Append(&v, mid.keyID);
    Append(&v, old.keyID);
    f.Put(Key(3, mid.subject), v);
    v = Header(6, 3);
    Add16(&v, 1);
    Add16(&v, other.key.size());
    Add16(&v, other.keyID.size());
    Append(&v, other.key);
    Append(&v, other.keyID);
    f.Put(Key(3, other.subject), v);
    const Bytes options{0x30, 0x03, 0x02, 0x01, 0x01};
    const Bytes date{0x17, 0x0d, '2', '5', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'};
    v = Header(6, 6);
    Add16(&v, mid.subject.size());
    Add16(&v, options.size());
    Add16(&v, date.size());
    Append(&v, mid.subject);
    Append(&v, options);
    Append(&v, date);
    f.Put(Key(6, Text("db.user@example.com")), v);
    const Bytes url = Text("http://crl.example.com/ca.crl");
    v = Header(6, 4);
    Add16(&v, crl.size());
    Add16(&v, url.size());
    Append(&v, crl);
    Append(&v, url);
    f.Put(Key(4, crlIssuer), v);
  }
  {
    File f(out + "/certdb_v5.db");
    f.Put(Key(0, Text("Version")), Header(5, 0));
    Bytes v = Header(5, 1);
    Append(&v, OldCertBody(old, "Db User", 0x41, 0x00, 0x00));
    f.Put(Key(1, old.key), v);
    v = Header(5, 1);
    Append(&v, OldCertBody(other, "Other", 0x40, 0x00, 0x00));
    f.Put(Key(1, other.key), v);
    v = Header(5, 1);
    Append(&v, Bytes{0x41, 0, 0, 0x7f, 0xff, 0, 1, 0x30});  // lengths beyond the value
    f.Put(Key(1, Bytes{0xde, 0xad}), v);
  }
  {
    File f(out + "/certdb_v4.db");
    f.Put(Text("Version"), Bytes{4});
    f.Put(old.key, OldCertBody(old, "Db User", 0x41, 0x00, 0x00));
    f.Put(other.key, OldCertBody(other, nullptr, 0x18, 0x08, 0x01));
    f.Put(Text("damaged"), Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    Bytes notCert{0x41, 0, 0};
    Add16(&notCert, 4);
    Add16(&notCert, 1);
    Append(&notCert, Bytes{0x04, 0x02, 0xab, 0xcd, 0});
    f.Put(Text("not a certificate"), notCert);
  }
  return 0;
}
