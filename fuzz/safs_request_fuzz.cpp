// What the server functions read from a client request: the Range header,
// Basic credentials (and the Base64 beneath them) and the parts of a task
// URI that become a directory name. The first byte chooses the reader.
// What the readers report (a task path a DN cannot hold) goes to an error
// log on /dev/null, not to standard error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "admserv/admtask.h"
#include "lib/safs/auth.h"
#include "lib/safs/fileservice.h"
#include "platform/servercore/ereport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (ereport_init("/dev/null", nullptr, nullptr, nullptr) != nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 100000) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      std::vector<ks::safs::ByteRange> ranges;
      long long file_size = static_cast<long long>(text.size()) * 997;
      if (ks::safs::ParseByteRanges(text.c_str(), file_size, &ranges) == 1) {
        for (const auto& r : ranges) {
          if (r.first < 0 || r.last >= file_size || r.first > r.last) std::abort();
        }
      }
      break;
    }
    case 1: {
      char* user = nullptr;
      char* pw = nullptr;
      if (parse_basic_user_login(text.c_str(), &user, &pw) == -1) std::free(user);
      break;
    }
    case 2:
      std::free(_uudecode(text.c_str()));
      break;
    default: {
      std::string dn;
      if (ks::admserv::BuildTaskDn(text, "cn=admin-serv-localhost, o=KestraneRoot", &dn)) {
        if (dn.size() > 1023) std::abort();
        ks::admserv::TaskKey(dn);
      }
      break;
    }
  }
  return 0;
}
