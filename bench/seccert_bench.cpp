// One client-authenticated handshake's certificate work, ours against
// OpenSSL's in one run: the client's certificate and its intermediate are
// decoded (and entered in the temporary store), the issuers looked up and the
// chain verified with signatures for the SSL client usage, up to a trusted
// root held in the database (three levels, RSA-1024, SHA-1: the chain
// fixtures of the certificate tests). Prints certificates per second and our
// speed relative to the peer's.
//
// Signatures are checked by RSA with SHA-1 of our own crypto library (the
// verifier the certificate tests install), as the token layer's verifier is
// not in this library.
//
// The chain is decoded and verified as the SSL layer's handler of the
// peer's Certificate message does it: as one call of the database's readers
// (ks::db185::CallScope), which looks at the database file once. A second
// case of ours, with no peer beside it, makes the same calls each as a call
// of its own (a look each: two certificates entered, one verification).

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/seccert_peer.h"
#include "platform/db185/shared_file.h"
#include "bench/seccrypto_ratio.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/test_verifier.h"
#include "security/lib/cert/verify.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/printable.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first certificate of a PEM file.
Bytes ReadPem(const std::string& name) {
  std::ifstream in(std::string(KS_SECCERT_TESTDATA) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const size_t b = s.find(begin), e = s.find(end);
  if (b == std::string::npos || e == std::string::npos) throw std::runtime_error("no certificate in " + name);
  std::string body;
  for (char c : s.substr(b + begin.size(), e - b - begin.size())) {
    if (c != '\n' && c != '\r' && c != ' ') body += c;
  }
  unsigned int len = 0;
  unsigned char* der = ATOB_AsciiToData(body.c_str(), &len);
  if (der == nullptr) throw std::runtime_error("bad base64 in " + name);
  Bytes out(der, der + len);
  PORT_Free(der);
  return out;
}

SECItem ItemOf(Bytes& b) { return SECItem{0, b.data(), static_cast<unsigned int>(b.size())}; }

struct Fixture {
  Bytes root = ReadPem("ch_root.pem");
  Bytes intermediate = ReadPem("ch_int.pem");
  Bytes leaf = ReadPem("ch_leaf.pem");
  std::string dir;
  CERTCertDBHandle handle{};
  PRTime at = 0;

  Fixture() {
    char tmpl[] = "/tmp/seccert_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("no temporary directory");
    dir = tmpl;
    std::string path = dir + "/cert7.db";
    if (CERT_OpenCertDBFilename(&handle, path.data(), PR_FALSE) != SEC_SUCCESS) {
      throw std::runtime_error("the database does not open");
    }
    SECItem item = ItemOf(root);
    CERTCertificate* cert = CERT_NewTempCertificate(&handle, &item, nullptr, PR_FALSE, PR_TRUE);
    constexpr unsigned int kTrust = TRUST_VALID_CA | TRUST_TRUSTED_CA | TRUST_TRUSTED_CLIENT_CA;
    CERTCertTrust trust{kTrust, kTrust, kTrust};
    PRTime notBefore = 0, notAfter = 0;
    if (cert == nullptr || CERT_AddTempCertToPerm(cert, nullptr, &trust) != SEC_SUCCESS ||
        CERT_GetCertTimes(cert, &notBefore, &notAfter) != SEC_SUCCESS) {
      throw std::runtime_error("the root does not store");
    }
    CERT_DestroyCertificate(cert);
    // The time the certificate tests verify at: thirty days into the root.
    at = notBefore + PRTime{30} * 86400 * 1000000;
  }
  ~Fixture() {
    CERT_CloseCertDB(&handle);
    std::remove((dir + "/cert7.db").c_str());
    rmdir(dir.c_str());
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

bool OurHandshake(Fixture& f, bool oneCall) {
  std::optional<ks::db185::CallScope> call;
  if (oneCall) call.emplace();
  SECItem intItem = ItemOf(f.intermediate);
  SECItem leafItem = ItemOf(f.leaf);
  CERTCertificate* intermediate = CERT_NewTempCertificate(&f.handle, &intItem, nullptr, PR_FALSE, PR_TRUE);
  CERTCertificate* leaf = CERT_NewTempCertificate(&f.handle, &leafItem, nullptr, PR_FALSE, PR_TRUE);
  const bool ok = leaf != nullptr && intermediate != nullptr &&
                  CERT_VerifyCert(&f.handle, leaf, PR_TRUE, CERT_USAGE_SSL_CLIENT, f.at, nullptr, nullptr) ==
                      SEC_SUCCESS;
  CERT_DestroyCertificate(leaf);
  CERT_DestroyCertificate(intermediate);
  return ok;
}

void OursVerify(benchmark::State& state, bool oneCall) {
  Fixture& f = Shared();
  ks::cert::testing::VerifierScope verifier;
  if (!OurHandshake(f, oneCall)) {
    state.SkipWithError("our verification fails");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(OurHandshake(f, oneCall));
  state.counters["certs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void PeerVerify(benchmark::State& state) {
  Fixture& f = Shared();
  seccert_peer::Verifier peer(f.root, f.at / 1000000);
  if (!peer.Verify(f.leaf, f.intermediate)) {
    state.SkipWithError("the peer's verification fails");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(peer.Verify(f.leaf, f.intermediate));
  state.counters["certs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(OursVerify, one_call, true)->Name("ours/client_chain_rsa1024_sha1")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OursVerify, calls_apart, false)
    ->Name("ours/client_chain_rsa1024_sha1, calls apart")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(PeerVerify)->Name("openssl/client_chain_rsa1024_sha1")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return bench::RunWithRatios(argc, argv); }
