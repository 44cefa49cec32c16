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
    if (h.uri.empty() || h.protocol.size() != 8 || h.version < 100 || h.version >= 200) std::abort();
    if (h.head.method != "GET" || h.uri.front() != '/') std::abort();
    if (h.head_length <= 0 || h.head_length > h.length) std::abort();
  }
  return 0;
}
