// Routing files of any bytes for the SOCKS client: over-long lines, NULs,
// too many words, odd addresses, masks, operations and ports. The file is
// read through a memory file, then a few destinations are routed on the
// list it produced. The reader reports every bad line on standard error:
// secssl_socks_conf_fuzzer.options closes it (-close_fd_mask=2) to keep the
// fuzzer's own output readable.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "platform/runtime/descriptor.h"
#include "platform/runtime/file.h"
#include "platform/runtime/host.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/ssl/ssl_socks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("socks.conf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  PRFileDesc* fp = PR_ImportFile(fd);
  if (fp == nullptr) {
    close(fd);
    return 0;
  }
  SSL_ReadSocksConfFile(fp);
  PR_Close(fp);
  static const struct {
    PRUint32 addr;
    PRUint16 port;
  } kDestinations[] = {{0x7f000001u, 80}, {0x0a000001u, 443}, {0xc0000201u, 1}, {0xffffffffu, 65535}, {0, 0}};
  for (const auto& d : kDestinations) {
    int direct = ssl_SocksChooseAddress(PR_htonl(d.addr), d.port);
    if (direct != 0 && direct != 1) __builtin_trap();
  }
  ssl_SocksResetRouting();
  return 0;
}
