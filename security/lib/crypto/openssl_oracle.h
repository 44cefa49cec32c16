// The test binary's peer: OpenSSL's libcrypto, reached only from
// openssl_oracle.cpp so that its names never meet ours in one translation
// unit. Numbers are big-endian byte strings (empty for 0).
#ifndef SECURITY_LIB_CRYPTO_OPENSSL_ORACLE_H
#define SECURITY_LIB_CRYPTO_OPENSSL_ORACLE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oracle {

using Bytes = std::vector<uint8_t>;

Bytes Add(const Bytes& a, const Bytes& b);
// a - b for a >= b.
Bytes Sub(const Bytes& a, const Bytes& b);
Bytes Mul(const Bytes& a, const Bytes& b);
void DivMod(const Bytes& a, const Bytes& b, Bytes* q, Bytes* r);
Bytes Gcd(const Bytes& a, const Bytes& b);
std::optional<Bytes> ModInverse(const Bytes& a, const Bytes& n);
Bytes ModExp(const Bytes& base, const Bytes& e, const Bytes& n);
Bytes ModMul(const Bytes& a, const Bytes& b, const Bytes& n);
bool IsPrime(const Bytes& n);

// RSA keys by their components (big-endian).
struct RsaParts {
  Bytes n, e, d, p, q, dp, dq, qinv;
};
RsaParts GenerateRsa(int bits);
// The key of the primes p and q with e = 65537 (d modulo (p-1)(q-1), the CRT
// values with qinv = q^-1 mod p); null when e has no inverse for them.
std::optional<RsaParts> RsaFromPrimes(const Bytes& p, const Bytes& q);
// Writes the private key as PEM (mode 0600).
void WriteRsaPem(const RsaParts& key, const std::string& path);
// Padding: "pkcs1" or "none".
Bytes RsaSign(const RsaParts& key, const Bytes& data, const std::string& padding);
Bytes RsaEncrypt(const RsaParts& key, const Bytes& data, const std::string& padding);
std::optional<Bytes> RsaDecrypt(const RsaParts& key, const Bytes& data, const std::string& padding);

// Loads OpenSSL's legacy and default providers into the process's default
// library context, once for the process. SoftHSM2 runs on this same
// libcrypto and needs the legacy provider for DES (its self-check at login
// fails without it). libcrypto reads its configuration once per process, at
// its first use: the configuration of tests/support/softhsm.h, which
// activates the legacy provider, counts only when nothing used libcrypto
// before. A test that runs SoftHSM2 in a binary that also uses this oracle
// calls this in its set-up, whatever ran before it.
void LoadLegacyProvider();

// A symmetric cipher through EVP ("des-ecb", "des-ede3-cbc", "rc2-cbc",
// "rc4", ...; the legacy provider is loaded), without padding. For RC2,
// rc2Bits is the effective key length in bits.
Bytes Cipher(const std::string& name, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt,
             int rc2Bits = 0);

// DSA and DH keys by their numbers (big-endian): written as a private and a
// public PEM file (mode 0600), and DH key agreement.
struct FfcKey {
  Bytes p, q, g, pub, priv;  // q empty for DH without a subgroup
};
void WriteFfcPem(const char* type, const FfcKey& key, const std::string& privPath, const std::string& pubPath);
Bytes DhDerive(const FfcKey& mine, const Bytes& peerPublic);
// A new DSA key with a new domain: p of `bits` bits, q of 160 bits.
FfcKey GenerateDsa(int bits);
// Whether rs (r || s, 20 bytes each) is the DSA key's signature of the
// digest as it stands (no hashing).
bool DsaVerifyDigest(const FfcKey& key, const Bytes& digest, const Bytes& rs);

Bytes HmacSha1(const Bytes& key, const Bytes& data);

// Runs a shell command; its standard output, and the exit status in *status.
std::string Run(const std::string& command, int* status);

}  // namespace oracle

#endif  // SECURITY_LIB_CRYPTO_OPENSSL_ORACLE_H
