// The certificate database file as a long-lived handle uses it: lookups of
// the kind every handshake and every token search makes (a held
// certificate by its DER, an issuer, a subject, a nickname that is not
// there), and one change (a trust change) in files of 200 and 2,000
// certificates. The same loop builds against every tree, so that runs of
// two builds compare what a lookup and a write cost in each.
//
// The certificates (subjects of their own under one CA, made with
// libcrypto) and the files are made once (see Fixture), and each
// benchmark opens a copy of a file as a server opens its database.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

using Bytes = std::vector<unsigned char>;

SECItem ItemOf(Bytes& b) { return SECItem{0, b.data(), static_cast<unsigned int>(b.size())}; }

// One CA key signs every certificate: a CA, and `n` leaves of subjects of
// their own ("Bench Leaf i").
struct Certificates {
  Bytes ca;
  std::vector<Bytes> leaves;
};

Bytes Der(X509* x) {
  unsigned char* p = nullptr;
  const int n = i2d_X509(x, &p);
  if (n <= 0) throw std::runtime_error("i2d_X509");
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

X509* MakeCert(EVP_PKEY* key, EVP_PKEY* signer, const X509_NAME* issuer, const std::string& cn, long serial, bool ca) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Certdb Bench"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, issuer != nullptr ? issuer : name);
  X509_NAME_free(name);
  X509_set_pubkey(x, key);
  if (ca) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, bc, -1);
    X509_EXTENSION_free(bc);
  }
  if (X509_sign(x, signer, EVP_sha256()) == 0) throw std::runtime_error("X509_sign");
  return x;
}

Certificates MakeCertificates(int n) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  if (key == nullptr) throw std::runtime_error("EVP_RSA_gen");
  Certificates out;
  X509* ca = MakeCert(key, key, nullptr, "Bench CA", 1, true);
  out.ca = Der(ca);
  for (int i = 0; i < n; ++i) {
    X509* leaf = MakeCert(key, key, X509_get_subject_name(ca), "Bench Leaf " + std::to_string(i), 100 + i, false);
    out.leaves.push_back(Der(leaf));
    X509_free(leaf);
  }
  X509_free(ca);
  EVP_PKEY_free(key);
  return out;
}

// A file of the certificates (the CA trusted, every leaf a user
// certificate named after its subject), made through a handle.
std::string MakeFile(const Certificates& certs, int n, const std::string& dir) {
  std::string path = dir + "/cert7-" + std::to_string(n) + ".db";
  CERTCertDBHandle h{};
  if (CERT_OpenCertDBFilename(&h, path.data(), PR_FALSE) != SEC_SUCCESS) throw std::runtime_error("creating " + path);
  auto add = [&](Bytes der, const std::string& nickname, CERTCertTrust trust) {
    SECItem item = ItemOf(der);
    CERTCertificate* c = CERT_NewTempCertificate(&h, &item, nullptr, PR_FALSE, PR_TRUE);
    if (c == nullptr || CERT_AddTempCertToPerm(c, const_cast<char*>(nickname.c_str()), &trust) != SEC_SUCCESS) {
      throw std::runtime_error("adding " + nickname + ": error " + std::to_string(PORT_GetError()));
    }
    CERT_DestroyCertificate(c);
  };
  add(certs.ca, "Bench CA", {TRUST_VALID_CA | TRUST_TRUSTED_CA | TRUST_TRUSTED_CLIENT_CA, TRUST_VALID_CA, 0});
  for (int i = 0; i < n; ++i) add(certs.leaves[i], "Bench Leaf " + std::to_string(i), {TRUST_USER, TRUST_USER, 0});
  CERT_CloseCertDB(&h);
  return path;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The certificates and files, made once into KS_CERTDB_BENCH_DIR when it
// names a directory (so that runs of several builds use the same ones),
// else into a temporary directory of the run.
struct Fixture {
  std::string dir;
  bool own = false;
  Certificates certs;
  std::map<int, std::string> files;  // by number of leaves

  Fixture() {
    const char* given = getenv("KS_CERTDB_BENCH_DIR");
    if (given != nullptr && *given != '\0') {
      dir = given;
    } else {
      char tmpl[] = "/tmp/certdb-bench-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
      dir = tmpl;
      own = true;
    }
    if (access((dir + "/cert7-2000.db").c_str(), F_OK) == 0) {
      certs.ca = ReadFile(dir + "/ca.der");
      for (int i = 0; i < 2000; ++i) certs.leaves.push_back(ReadFile(dir + "/leaf-" + std::to_string(i) + ".der"));
      for (int n : {200, 2000}) files[n] = dir + "/cert7-" + std::to_string(n) + ".db";
      return;
    }
    certs = MakeCertificates(2000);
    WriteFile(dir + "/ca.der", certs.ca);
    for (int i = 0; i < 2000; ++i) WriteFile(dir + "/leaf-" + std::to_string(i) + ".der", certs.leaves[i]);
    for (int n : {200, 2000}) files[n] = MakeFile(certs, n, dir);
  }
  ~Fixture() {
    if (own) (void)!system(("rm -rf " + dir).c_str());
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// A handle on a copy of the file of `n` leaves, open read-write as a
// server's.
class Handle {
 public:
  explicit Handle(int n) {
    Fixture& f = Shared();
    // In a directory of its own, as a server's database is (not among the
    // certificate files).
    path_ = f.dir + "/open/cert7-" + std::to_string(n) + ".db";
    if (system(("mkdir -p " + f.dir + "/open && cp " + f.files.at(n) + " " + path_).c_str()) != 0) {
      throw std::runtime_error("copy");
    }
    if (CERT_OpenCertDBFilename(&h_, path_.data(), PR_FALSE) != SEC_SUCCESS) throw std::runtime_error("open");
  }
  ~Handle() {
    CERT_CloseCertDB(&h_);
    unlink(path_.c_str());
  }
  CERTCertDBHandle* get() { return &h_; }

 private:
  std::string path_;
  CERTCertDBHandle h_{};
};

// A handle on the file of `n` leaves holding leaf `i` (a reference taken,
// as a handshake's certificate is held), its DER at hand.
struct Held {
  Held(int n, int i) : handle(n), der(Shared().certs.leaves[i]), item(ItemOf(der)) {
    cert = CERT_FindCertByDERCert(handle.get(), &item);
    if (cert == nullptr) throw std::runtime_error("not found");
  }
  ~Held() { CERT_DestroyCertificate(cert); }
  Handle handle;
  Bytes der;
  SECItem item;
  CERTCertificate* cert;
};

void BM_FindCertByDERCertHeld(benchmark::State& state) {
  Held held(200, 7);
  for (auto _ : state) {
    CERTCertificate* c = CERT_FindCertByDERCert(held.handle.get(), &held.item);
    benchmark::DoNotOptimize(c);
    CERT_DestroyCertificate(c);
  }
}
BENCHMARK(BM_FindCertByDERCertHeld);

void BM_FindCertIssuer(benchmark::State& state) {
  Held held(200, 7);
  for (auto _ : state) {
    CERTCertificate* issuer = CERT_FindCertIssuer(held.cert);
    if (issuer == nullptr) throw std::runtime_error("no issuer");
    CERT_DestroyCertificate(issuer);
  }
}
BENCHMARK(BM_FindCertIssuer);

void BM_FindCertByName(benchmark::State& state) {
  Held held(200, 7);
  for (auto _ : state) {
    CERTCertificate* c = CERT_FindCertByName(held.handle.get(), &held.cert->derIssuer);
    if (c == nullptr) throw std::runtime_error("no certificate of the name");
    CERT_DestroyCertificate(c);
  }
}
BENCHMARK(BM_FindCertByName);

void BM_FindCertByNicknameMissing(benchmark::State& state) {
  Handle h(200);
  char name[] = "Nobody By This Name";
  for (auto _ : state) {
    CERTCertificate* c = CERT_FindCertByNickname(h.get(), name);
    if (c != nullptr) throw std::runtime_error("found");
  }
}
BENCHMARK(BM_FindCertByNicknameMissing);

// One change: the trust of a certificate, by a handle that holds it.
void BM_ChangeTrust(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Held held(n, n / 2);
  unsigned flags = TRUST_USER;
  for (auto _ : state) {
    flags ^= TRUST_VALID_PEER;
    CERTCertTrust trust{flags, TRUST_USER, 0};
    if (CERT_ChangeCertTrust(held.handle.get(), held.cert, &trust) != SEC_SUCCESS) {
      throw std::runtime_error("trust change");
    }
  }
}
BENCHMARK(BM_ChangeTrust)->Arg(200)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
