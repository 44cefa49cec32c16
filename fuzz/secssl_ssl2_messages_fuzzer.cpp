// Any bytes as every SSL 2.0 handshake message: each reader must refuse or
// return views that lie inside the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "security/lib/ssl/ssl2_messages.h"

namespace {

void Inside(const ssl2Span& s, const unsigned char* msg, size_t len) {
  if (s.len == 0) return;
  if (s.data < msg || s.data + s.len > msg + len) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xffff) return 0;
  // An exact copy, so a read past the end is caught.
  std::vector<unsigned char> msg(data, data + size);
  const unsigned char* m = msg.data();
  const auto n = static_cast<unsigned int>(size);
  ssl2ClientHello ch{};
  if (ssl2_ParseClientHello(m, n, &ch)) {
    Inside(ch.cipherSpecs, m, size);
    Inside(ch.sessionID, m, size);
    Inside(ch.challenge, m, size);
  }
  ssl2ServerHello sh{};
  if (ssl2_ParseServerHello(m, n, &sh)) {
    Inside(sh.certificate, m, size);
    Inside(sh.cipherSpecs, m, size);
    Inside(sh.connectionID, m, size);
  }
  ssl2ClientMasterKey mk{};
  if (ssl2_ParseClientMasterKey(m, n, &mk)) {
    Inside(mk.clearKey, m, size);
    Inside(mk.encryptedKey, m, size);
    Inside(mk.keyArg, m, size);
  }
  ssl2RequestCertificate rc{};
  if (ssl2_ParseRequestCertificate(m, n, &rc)) Inside(rc.challenge, m, size);
  ssl2ClientCertificate cc{};
  if (ssl2_ParseClientCertificate(m, n, &cc)) {
    Inside(cc.certificate, m, size);
    Inside(cc.response, m, size);
  }
  ssl2_ErrorCode(m, n);
  return 0;
}
