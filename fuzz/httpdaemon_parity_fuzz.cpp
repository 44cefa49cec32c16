// The fast path and the pipeline decide alike on any bytes: a head the
// fast path takes is one the core parses with the same keep-alive answer
// and the same end of head; a complete head gets the same status from the
// in-place reader as from the core's reading of the connection; the fast
// path leaves the bytes it reads as they were (a request it hands off is
// read again by the core).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/httpdaemon/request.h"
#include "platform/servercore/http.h"
#include "platform/servercore/http_head.h"
#include "platform/servercore/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  std::string copy(bytes, size);
  HttpHeader fast;
  int fit = fast.ScanHeader(copy.data(), static_cast<int>(size));
  if (copy != std::string(bytes, size)) std::abort();

  Session* sn = session_create(nullptr, nullptr);
  if (!sn) return 0;
  netbuf_close(sn->inbuf);
  sn->inbuf = netbuf_open(nullptr, static_cast<int>(size) + 1);
  std::memcpy(sn->inbuf->inbuf, data, size);
  sn->inbuf->cursize = static_cast<int>(size);
  Request* rq = request_create();
  int rc = ks::core::http_parse_request(sn, rq);

  if (fast.status == ks::core::kHeadIncomplete) {
    // The connection ends before the head does: the core refuses it (or
    // closes quietly when nothing came).
    if (rc == 0) std::abort();
  } else if (size > 0) {
    if (rc != fast.status) std::abort();
    if (rc == 0) {
      if ((rq->keep_alive != 0) != fast.head.keep_alive) std::abort();
      if (sn->inbuf->pos != fast.head_length) std::abort();
      if (rq->protocol_num != fast.head.version) std::abort();
    }
  }
  if (fit) {
    const char* method = pblock_findval("method", rq->reqpb);
    if (rc != 0 || !method || std::strcmp(method, "GET") != 0) std::abort();
    if (fast.keep_alive != rq->keep_alive) std::abort();
  }
  request_free(rq);
  session_free(sn);
  return 0;
}
