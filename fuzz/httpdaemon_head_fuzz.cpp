// The fast path's scanner of request heads, on any bytes: no crash, no
// read outside the head, and a head taken for the fast path is a complete
// GET with a URI and an HTTP/1.x protocol.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/httpdaemon/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HttpHeader h;
  int fit = h.ScanHeader(reinterpret_cast<const char*>(data), static_cast<int>(size > 4096 ? 4096 : size));
  if (fit) {
    if (!h.uri || !h.protocol || h.version < 100 || h.version >= 200) std::abort();
    if (std::strncmp(reinterpret_cast<const char*>(data), "GET", 3) != 0) std::abort();
    if (h.request_line_length <= 0 || h.request_line_length >= HttpHeader::kHeadSize) std::abort();
    if (h.host) (void)std::strlen(h.host);
    if (h.if_modified_since) (void)std::strlen(h.if_modified_since);
  }
  return 0;
}
