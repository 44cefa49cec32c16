// The listings' key=value blocks of certificates and revocation lists that
// come from outside (files an administrator installs, records of a
// database): the input decoded as a certificate and as both list types,
// then described. Whatever the names hold, every '<' of a name's lines must
// be the "<br>" that ends a line, and a block must keep its fields one per
// line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/libadmsslutil/cert_listings.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/crl.h"
#include "security/lib/util/memory.h"

namespace {

void CheckLines(const char* text) {
  if (text == nullptr) return;
  const std::string_view s(text);
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    if (s.substr(i, 4) != "<br>") abort();
  }
}

void CheckBlock(const char* block, size_t fields) {
  if (block == nullptr) return;
  CheckLines(block);
  size_t lines = 0;
  for (const char* p = block; *p != '\0'; ++p) lines += *p == '\n';
  if (lines != fields) abort();
}

void Describe(CERTName* name) {
  char* lines = cmgFormatName(name);
  CheckLines(lines);
  PORT_Free(lines);
  PORT_Free(cmgGetNameDesc(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  SECItem item{};
  item.data = bytes.data();
  item.len = static_cast<unsigned>(bytes.size());
  if (CERTCertificate* cert = CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr)) {
    char* info = cmgHTMLCertInfo(cert);
    CheckBlock(info, 7);
    PORT_Free(info);
    Describe(&cert->subject);
    Describe(&cert->issuer);
    CERT_DestroyCertificate(cert);
  }
  for (int type : {SEC_KRL_TYPE, SEC_CRL_TYPE}) {
    CERTSignedCrl* crl = CERT_DecodeDERCrl(nullptr, &item, type);
    if (crl == nullptr) continue;
    char* info = cmgHTMLCrlInfo(crl);
    CheckBlock(info, 3);
    PORT_Free(info);
    Describe(&crl->crl.name);
    SEC_DestroyCrl(crl);
  }
  return 0;
}
