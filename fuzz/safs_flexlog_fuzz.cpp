// Flexible access-log formats and request values: the format is split into
// tokens, the log opened with it, and a line built on the generic path (or
// the fast one, when the format allows it) and through the fast form of the
// daemon's cached answers.
//
// Input: the first byte's low bit sets the log's delimit flag; the rest is
// cut at NUL bytes into the format, then the request line, URI, status,
// content length, referer, user agent, authorization, user and a directive
// parameter "tag" (missing pieces stay unset).
//
// The session has no client (its address is 0.0.0.0) and the target no name
// service: host-name look-ups are off, so a format that prints the client
// host gets the address, as a server with DNS off logs it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "lib/safs/flexlog.h"
#include "lib/safs/logbuf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"

namespace {

std::string LogPath() { return std::string(ks::fuzz::ScratchDir("flexlog-fuzz")) + "/fuzz.log"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (ereport_init("/dev/null", nullptr, nullptr, nullptr) != nullptr) std::abort();
  net_enabledns = 0;
  LogPath();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  std::vector<std::string> parts(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  auto part = [&](size_t i) -> const char* { return i < parts.size() ? parts[i].c_str() : nullptr; };

  flex_tokens tokens[FLEX_MAX_TOKENS + 1];
  int n = flexOffsets(parts[0].c_str(), tokens, '%');
  if (n < 0 || n > FLEX_MAX_TOKENS || tokens[n].offset != -1) std::abort();
  for (int i = 0; i < n; ++i) {
    if (tokens[i].offset < 0 || tokens[i].length < 0 ||
        static_cast<size_t>(tokens[i].offset) + static_cast<size_t>(tokens[i].length) > parts[0].size()) {
      std::abort();
    }
  }

  std::string path = LogPath();
  ::unlink(path.c_str());
  pblock* init = pblock_create(4);
  pblock_nvinsert("fuzz", path.c_str(), init);
  pblock_nvinsert("format.fuzz", parts[0].c_str(), init);
  if (data[0] & 1) pblock_nvinsert("delimit.fuzz", "", init);
  if (flex_init(init, nullptr, nullptr) == 0) {
    Session* sn = session_create(nullptr, nullptr);
    Request* rq = request_create();
    const char* names[] = {"clf-request", "uri"};
    for (size_t i = 0; i < 2; ++i) {
      if (const char* v = part(1 + i)) pblock_nvinsert(names[i], v, rq->reqpb);
    }
    if (const char* v = part(3)) pblock_nvinsert("status", v, rq->srvhdrs);
    if (const char* v = part(4)) pblock_nvinsert("content-length", v, rq->srvhdrs);
    if (const char* v = part(5)) pblock_nvinsert("referer", v, rq->headers);
    if (const char* v = part(6)) pblock_nvinsert("user-agent", v, rq->headers);
    if (const char* v = part(7)) pblock_nvinsert("authorization", v, rq->headers);
    if (const char* v = part(8)) pblock_nvinsert("auth-user", v, rq->vars);
    pblock* pb = pblock_create(2);
    pblock_nvinsert("name", "fuzz", pb);
    if (const char* v = part(9)) pblock_nvinsert("tag", v, pb);
    flex_log(pb, sn, rq);
    flex_log_accel("fuzz", part(3), part(4), "h", part(1), "GET", "HTTP/1.0", nullptr, part(2), part(5), part(6),
                   part(7), part(8));
    pblock_free(pb);
    request_free(rq);
    session_free(sn);
  }
  pblock_free(init);
  // This thread's buffer for the log goes before the log does, so an input
  // leaves nothing behind it.
  logbuf_cleanup_thread();
  flexTerminate(nullptr);
  ::unlink(path.c_str());
  return 0;
}
