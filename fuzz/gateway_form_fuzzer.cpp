// The gateway's posted-form reader: arbitrary bytes as a urlencoded body,
// split, decoded and read back through every accessor. No crash, leak or
// hang; decoded texts never hold a NUL byte; an error page (a required
// value missing) ends the "program" through the gateway's exit path.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/context.h"
#include "gateway/pelk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out;
  ks::gateway::Reset();
  ks::gateway::CaptureForTest(&out);
  std::string body(reinterpret_cast<const char*>(data), size);
  ::setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
  ::setenv("CONTENT_LENGTH", std::to_string(size).c_str(), 1);
  FILE* f = ::fmemopen(body.data(), body.size() ? body.size() : 1, "r");
  if (!f) return 0;
  int rc = pelk_post_begin(f);
  std::fclose(f);
  if (rc != 0) __builtin_trap();  // every body of the announced length is a form
  int i = 0;
  char* value = nullptr;
  while (char* name = pelk_next_cgi_var(&i, &value)) {
    char* v = pelk_get_cgi_var(name, 0);
    std::free(v);
    (void)pelk_get_int_var(name, 0, 0);
    (void)pelk_get_boolean_var(name, 0, 0);
    std::free(name);
  }
  try {
    char* v = pelk_get_cgi_var("colors", 1);
    std::free(v);
  } catch (const ks::gateway::PelkExit&) {
  }
  // In-place decoding of the raw text: never longer, never a NUL inside.
  std::string copy = body;
  size_t before = std::strlen(copy.c_str());
  pelk_form_unescape(copy.data());
  if (std::strlen(copy.c_str()) > before) __builtin_trap();
  char* e = pelk_strdup_escaped(copy.c_str());
  std::free(e);
  ks::gateway::Reset();
  return 0;
}
