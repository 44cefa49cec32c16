// The editor's query string, PATH_INFO and directory URL readers: the input
// is split at its first two line ends into the three. No crash, leak or
// hang; the options are edit or add; a URL read has a host and a port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/context.h"
#include "gateway/pelk_edit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out;
  ks::gateway::Reset();
  ks::gateway::CaptureForTest(&out);
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\n');
  size_t b = a == std::string::npos ? std::string::npos : in.find('\n', a + 1);
  std::string query = in.substr(0, a);
  std::string path = a == std::string::npos ? "" : in.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  std::string url = b == std::string::npos ? "" : in.substr(b + 1);
  pelkeditquery q;
  pelk_edit_parse_query(query.c_str(), path.c_str(), &q);
  if (q.pq_options != 4 && q.pq_options != 12) __builtin_trap();
  if (q.pq_template && !*q.pq_template) __builtin_trap();
  pelk_edit_free_query(&q);
  char* host = nullptr;
  int port = 0, secure = 0;
  int rc = pelk_edit_parse_url(url.c_str(), &host, &port, &secure);
  if (rc == 0 && (!host || port < 1 || port > 65535)) __builtin_trap();
  if (rc != 0 && host) __builtin_trap();
  std::free(host);
  ks::gateway::Reset();
  return 0;
}
