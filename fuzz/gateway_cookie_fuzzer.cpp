// The cookie database's record reader and the cookie value parser:
// arbitrary bytes as the database file (records, deleted records, old
// plain-form records, malformed lines) and as the cookie a browser
// presents; every operation that reads the file runs over it. No crash,
// leak or hang, and the file keeps its first line.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gateway/context.h"
#include "gateway/cookie_internal.h"
#include "gateway/pelk.h"

namespace {

char gDir[64];

void RemoveDirectory() {
  std::string cmd = std::string("rm -rf '") + gDir + "'";
  if (std::system(cmd.c_str()) != 0) std::perror("rm");
}

bool Setup() {
  std::snprintf(gDir, sizeof gDir, "%s", "/tmp/pelk-cfuzz-XXXXXX");
  if (!::mkdtemp(gDir)) return false;
  std::string d = gDir;
  if (std::system(("mkdir -p '" + d + "/bin' '" + d + "/authck'").c_str()) != 0) return false;
  if (::chdir((d + "/bin").c_str()) != 0) return false;
  std::atexit(RemoveDirectory);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  if (!ready) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The presented cookie is the first line; the file is the rest.
  size_t nl = in.find('\n');
  std::string cookie(in.substr(0, nl == std::string_view::npos ? in.size() : nl));
  std::string file(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  if (cookie.find('\0') != std::string::npos) return 0;
  if (std::FILE* f = std::fopen(PELK_COOKIE_DB, "we")) {
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  }
  std::string out;
  ks::gateway::Reset();
  ks::gateway::CaptureForTest(&out);

  // Record fields of every line.
  size_t pos = 0;
  while (pos < file.size()) {
    size_t end = file.find('\n', pos);
    std::string_view line = std::string_view(file).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    ks::gateway::CookieRecord r;
    if (ks::gateway::SplitRecord(line, &r)) {
      std::string pw;
      (void)ks::gateway::OpenPassword("0123456789abcdef0123456789abcdef", r.password, &pw);
      (void)ks::gateway::ExpiryValue(r.expiry);
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }

  char *random = nullptr, *dn = nullptr;
  std::string full = "tgnmvonrmx=" + cookie;
  if (pelk_parse_cookie(full.c_str(), &random, &dn) == 0 && random) {
    char* pw = nullptr;
    if (pelk_ckdn2passwd(random, dn ? dn : "", &pw) == 0 && pw) std::free(pw);
  }
  std::free(random);
  std::free(dn);
  pelk_traverse_db();
  (void)pelk_delcookie(full.data());
  (void)pelk_purgedatabase(nullptr);
  ks::gateway::Reset();
  return 0;
}
