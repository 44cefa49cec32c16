// The certificate benchmark's peer: OpenSSL's libcrypto, behind an interface
// of our own so that its names never meet ours in one translation unit.
#ifndef BENCH_SECCERT_PEER_H
#define BENCH_SECCERT_PEER_H

#include <cstdint>
#include <memory>
#include <vector>

namespace seccert_peer {

using Bytes = std::vector<uint8_t>;

// A store holding one trusted root, and the verification of a peer's chain
// (leaf and intermediate, DER) against it at a fixed time for the SSL
// client purpose, signatures checked, at authentication level 0 (RSA-1024
// and SHA-1 allowed).
class Verifier {
 public:
  Verifier(const Bytes& rootDer, int64_t atSeconds);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  // Decodes both certificates and verifies the leaf; true when it verifies.
  bool Verify(const Bytes& leafDer, const Bytes& intermediateDer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace seccert_peer

#endif  // BENCH_SECCERT_PEER_H
