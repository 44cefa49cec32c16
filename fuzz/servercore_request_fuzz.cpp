// Drives the request parser with arbitrary bytes, as they would arrive on
// a connection, then the helpers that later read what it stored (dates,
// languages, URI normalisation, CGI variables).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "platform/servercore/shexp.h"
#include "platform/servercore/strdb.h"
#include "platform/servercore/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  Session* sn = session_create(nullptr, nullptr);
  if (!sn) return 0;
  netbuf_close(sn->inbuf);
  sn->inbuf = netbuf_open(nullptr, static_cast<int>(size) + 1);
  std::memcpy(sn->inbuf->inbuf, data, size);
  sn->inbuf->cursize = static_cast<int>(size);
  Request* rq = request_create();
  int rc = ks::core::http_parse_request(sn, rq);
  if (rc == 0) {
    const char* ims = pblock_findval("if-modified-since", rq->headers);
    time_t t;
    if (ims) util_http_date_parse(ims, &t);
    ks::core::language_candidates(pblock_findval("accept-language", rq->headers));
    std::string uri = pblock_findval("uri", rq->reqpb);
    util_uri_is_evil(uri.c_str());
    util_uri_parse(uri.data());
    if (uri.size() > 2 * 1) shexp_cmp(uri.c_str(), pblock_findval("uri", rq->reqpb));
    char** env = http_hdrs2env(rq->headers);
    util_env_free(env);
    char* url = http_uri2url_dynamic(pblock_findval("uri", rq->reqpb), "/", sn, rq);
    std::free(url);
  }
  request_free(rq);
  session_free(sn);
  return 0;
}
