// The benchmark's peer: OpenSSL's libcrypto, behind an interface of our own
// so that its names never meet ours in one translation unit.
#ifndef BENCH_SECCRYPTO_PEER_H
#define BENCH_SECCRYPTO_PEER_H

#include <cstdint>
#include <memory>
#include <vector>

namespace peer {

using Bytes = std::vector<uint8_t>;

// The components of an RSA key, big-endian.
struct RsaComponents {
  Bytes n, e, d, p, q, dp, dq, qinv;
};

class Rsa {
 public:
  explicit Rsa(int bits);
  ~Rsa();
  const RsaComponents& components() const { return parts_; }
  // Raw (unpadded) operations on one modulus-sized block.
  bool Private(const uint8_t* in, uint8_t* out, size_t len);
  bool Public(const uint8_t* in, uint8_t* out, size_t len);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  RsaComponents parts_;
};

// base^e mod n with a Montgomery context made once.
class ModExp {
 public:
  ModExp(const Bytes& base, const Bytes& e, const Bytes& n);
  ~ModExp();
  void Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A symmetric cipher through EVP ("rc4", "des-cbc", "des-ede3-cbc",
// "rc2-cbc"), encrypting without padding.
class Cipher {
 public:
  Cipher(const char* name, const Bytes& key, const Bytes& iv);
  ~Cipher();
  void Encrypt(const uint8_t* in, uint8_t* out, size_t len);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// DSA with the given domain parameters and key, signing and verifying 20-byte
// digests.
class Dsa {
 public:
  Dsa(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& y, const Bytes& x);
  ~Dsa();
  Bytes Sign(const Bytes& digest);
  bool Verify(const Bytes& digest, const Bytes& der);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace peer

#endif  // BENCH_SECCRYPTO_PEER_H
