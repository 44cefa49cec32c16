// The credential block a CGI program reads from its password pipe.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/adminutil/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ks::adminutil::Credentials creds;
  (void)ks::adminutil::ParseCredentialBlock(text, &creds);
  // The same bytes through a real pipe, closed behind them.
  if (size <= 16384) {
    int fds[2];
    if (::pipe(fds) == 0) {
      ssize_t w = size ? ::write(fds[1], data, size) : 0;
      (void)w;
      ::close(fds[1]);
      ks::adminutil::Credentials piped;
      (void)ks::adminutil::ReadCredentialBlock(fds[0], 1000, &piped);
      ::close(fds[0]);
    }
  }
  return 0;
}
