/*
 * Answers questions about the machine through gethostname, uname and sysconf, and converts
 * integers between host and big-endian order. The text answers share one helper, which either
 * stores the whole string or fails and leaves the buffer untouched. A failed gethostname or uname
 * is reported by translating errno into the runtime's error.
 */
#include "platform/runtime/host.h"

#include <arpa/inet.h>
#include <endian.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/runtime/errors.h"
#include "platform/runtime/internal.h"

namespace {

PRStatus Copy(const char* text, char* buf, PRUint32 buflen) {
  std::size_t len = std::strlen(text);
  // The NUL counts too: "Linux" needs a buflen of 6, and 5 fails.
  if (buf == nullptr || len + 1 > buflen) {
    PR_SetError(PR_BUFFER_OVERFLOW_ERROR, 0);
    return PR_FAILURE;
  }
  std::memcpy(buf, text, len + 1);
  return PR_SUCCESS;
}

}  // namespace

PRStatus PR_GetSystemInfo(PRSysInfo cmd, char* buf, PRUint32 buflen) {
  switch (cmd) {
    case PR_SI_HOSTNAME:
    case PR_SI_HOSTNAME_UNTRUNCATED: {
      char name[256];
      if (gethostname(name, sizeof name) != 0) {
        ks::runtime::SetErrorFromErrno(errno);
        return PR_FAILURE;
      }
      // POSIX does not promise a terminated name after truncation, and Copy runs strlen on it.
      name[sizeof name - 1] = '\0';
      return Copy(name, buf, buflen);
    }
    case PR_SI_SYSNAME:
    case PR_SI_RELEASE:
    case PR_SI_ARCHITECTURE: {
      utsname u{};
      if (uname(&u) != 0) {
        ks::runtime::SetErrorFromErrno(errno);
        return PR_FAILURE;
      }
      const char* text = cmd == PR_SI_SYSNAME ? u.sysname : cmd == PR_SI_RELEASE ? u.release : u.machine;
      return Copy(text, buf, buflen);
    }
  }
  PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
  return PR_FAILURE;
}

PRInt32 PR_GetNumberOfProcessors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell, so the result is raised to 1.
  return n < 1 ? 1 : static_cast<PRInt32>(n);
}

PRInt32 PR_GetPageSize() { return static_cast<PRInt32>(sysconf(_SC_PAGESIZE)); }

PRUint32 PR_htonl(PRUint32 n) { return htonl(n); }
PRUint16 PR_htons(PRUint16 n) { return htons(n); }
PRUint32 PR_ntohl(PRUint32 n) { return ntohl(n); }
PRUint16 PR_ntohs(PRUint16 n) { return ntohs(n); }
PRUint64 PR_htonll(PRUint64 n) { return htobe64(n); }
PRUint64 PR_ntohll(PRUint64 n) { return be64toh(n); }
