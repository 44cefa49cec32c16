// CGI input splitting: urlencoded forms and query strings.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/adminutil/cgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ks::adminutil::FormVariables vars;
  std::string error;
  if (ks::adminutil::SplitFormInput(text, &vars, &error)) {
    for (const auto& [name, value] : vars) {
      // Decoded texts are C strings for the program: no NUL inside.
      if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) __builtin_trap();
    }
  }
  if (get_begin(text.c_str()) == 0) {
    for (char** p = get_input_ptr(); *p; ++p) (void)get_cgi_var(*p, nullptr, nullptr);
  }
  ks::adminutil::ResetCgiInput();
  return 0;
}
