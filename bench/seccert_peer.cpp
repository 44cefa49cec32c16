/*
 * Verifies a leaf and one intermediate with OpenSSL against a single root at a fixed time. The
 * constructor puts the root into a store that lives as long as the object. Verification then
 * builds a temporary context on that store and frees it before returning.
 */
#include "bench/seccert_peer.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace seccert_peer {
namespace {

X509* Decode(const Bytes& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

}  // namespace

struct Verifier::Impl {
  X509_STORE* store = nullptr;
  int64_t at = 0;
};

Verifier::Verifier(const Bytes& rootDer, int64_t atSeconds) : impl_(new Impl) {
  impl_->at = atSeconds;
  impl_->store = X509_STORE_new();
  X509* root = Decode(rootDer);
  if (impl_->store == nullptr || root == nullptr || X509_STORE_add_cert(impl_->store, root) != 1) {
    // A constructor that throws never reaches the destructor, so the store is freed by hand; both
    // calls accept null.
    X509_free(root);
    X509_STORE_free(impl_->store);
    throw std::runtime_error("peer: the root does not load");
  }
  // The store holds its own reference to the root, so this one is released.
  X509_free(root);
}

Verifier::~Verifier() { X509_STORE_free(impl_->store); }

bool Verifier::Verify(const Bytes& leafDer, const Bytes& intermediateDer) {
  X509* leaf = Decode(leafDer);
  X509* intermediate = Decode(intermediateDer);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = false;
  if (leaf != nullptr && intermediate != nullptr && untrusted != nullptr && ctx != nullptr &&
      sk_X509_push(untrusted, intermediate) > 0 && X509_STORE_CTX_init(ctx, impl_->store, leaf, untrusted) == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(impl_->at));
    X509_VERIFY_PARAM_set_auth_level(param, 0);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_CLIENT);
    // The call may also return a negative value on an error, which must not count as verified.
    ok = X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  // This frees the stack but not its elements, so the intermediate still needs its own free.
  sk_X509_free(untrusted);
  X509_free(intermediate);
  X509_free(leaf);
  return ok;
}

}  // namespace seccert_peer
