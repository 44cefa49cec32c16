// What a task program writes (its CGI header block) and what an image-map
// file holds, fed to the functions that read them. The first byte chooses
// the reader.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/scratch_dir.h"
#include "lib/safs/cgi.h"
#include "lib/safs/imagemap.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"

namespace {

std::string MapFile() { return std::string(ks::fuzz::ScratchDir("safs-output-fuzz")) + "/fuzz.map"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 100000) return 0;
  static bool quiet = [] { return ereport_init("/dev/null", nullptr, nullptr, nullptr) == nullptr; }();
  (void)quiet;
  Session* sn = session_create(nullptr, nullptr);
  Request* rq = request_create();
  if (!sn || !rq) return 0;
  pblock_nvinsert("method", "GET", rq->reqpb);
  pblock_nvinsert("uri", "/maps/a.map", rq->reqpb);
  if (data[0] % 2 == 0) {
    netbuf* reader = netbuf_open(nullptr, static_cast<int>(size));
    std::memcpy(reader->inbuf, data + 1, size - 1);
    reader->cursize = static_cast<int>(size - 1);
    cgi_parse_output(reader, sn, rq);
    netbuf_close(reader);
  } else {
    // The click point comes first, then the map.
    std::string query = size > 2 ? std::to_string(data[1]) + "," + std::to_string(size > 3 ? data[2] : 0) : "x";
    std::string path = MapFile();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(data + 1, 1, size - 1, f);
      std::fclose(f);
    }
    pblock_nvinsert("query", query.c_str(), rq->reqpb);
    pblock_nvinsert("path", path.c_str(), rq->vars);
    pblock* pb = pblock_create(1);
    service_imagemap(pb, sn, rq);
    pblock_free(pb);
  }
  request_free(rq);
  session_free(sn);
  return 0;
}
