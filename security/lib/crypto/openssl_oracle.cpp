#include "security/lib/crypto/openssl_oracle.h"

#include <openssl/bn.h>

#include <memory>
#include <stdexcept>

namespace oracle {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn From(const Bytes& b) {
  Bn r(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  if (!r) throw std::runtime_error("BN_bin2bn");
  return r;
}

Bn New() { return Bn(BN_new()); }

Bytes To(const BIGNUM* b) {
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

std::unique_ptr<BN_CTX, CtxFree> Ctx() { return std::unique_ptr<BN_CTX, CtxFree>(BN_CTX_new()); }

}  // namespace

Bytes Add(const Bytes& a, const Bytes& b) {
  auto r = New();
  BN_add(r.get(), From(a).get(), From(b).get());
  return To(r.get());
}

Bytes Sub(const Bytes& a, const Bytes& b) {
  auto r = New();
  BN_sub(r.get(), From(a).get(), From(b).get());
  return To(r.get());
}

Bytes Mul(const Bytes& a, const Bytes& b) {
  auto r = New();
  BN_mul(r.get(), From(a).get(), From(b).get(), Ctx().get());
  return To(r.get());
}

void DivMod(const Bytes& a, const Bytes& b, Bytes* q, Bytes* r) {
  auto bq = New(), br = New();
  BN_div(bq.get(), br.get(), From(a).get(), From(b).get(), Ctx().get());
  *q = To(bq.get());
  *r = To(br.get());
}

Bytes Gcd(const Bytes& a, const Bytes& b) {
  auto r = New();
  BN_gcd(r.get(), From(a).get(), From(b).get(), Ctx().get());
  return To(r.get());
}

std::optional<Bytes> ModInverse(const Bytes& a, const Bytes& n) {
  auto r = New();
  if (BN_mod_inverse(r.get(), From(a).get(), From(n).get(), Ctx().get()) == nullptr) {
    return std::nullopt;
  }
  return To(r.get());
}

Bytes ModExp(const Bytes& base, const Bytes& e, const Bytes& n) {
  auto r = New();
  BN_mod_exp(r.get(), From(base).get(), From(e).get(), From(n).get(), Ctx().get());
  return To(r.get());
}

Bytes ModMul(const Bytes& a, const Bytes& b, const Bytes& n) {
  auto r = New();
  BN_mod_mul(r.get(), From(a).get(), From(b).get(), From(n).get(), Ctx().get());
  return To(r.get());
}

bool IsPrime(const Bytes& n) {
  return BN_check_prime(From(n).get(), Ctx().get(), nullptr) == 1;
}

}  // namespace oracle
