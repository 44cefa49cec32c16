// Facts about the host, and byte-order conversion.
#pragma once

#include "platform/runtime/types.h"

enum PRSysInfo {
  PR_SI_HOSTNAME = 0,              // the host name as gethostname(2) gives it
  PR_SI_SYSNAME = 1,               // operating system name ("Linux")
  PR_SI_RELEASE = 2,               // operating system release
  PR_SI_ARCHITECTURE = 3,          // machine ("x86_64")
  PR_SI_HOSTNAME_UNTRUNCATED = 4   // the same as PR_SI_HOSTNAME
};

// Copies the text into buf with its NUL; PR_FAILURE with
// PR_BUFFER_OVERFLOW_ERROR when buflen is too small.
PRStatus PR_GetSystemInfo(PRSysInfo cmd, char* buf, PRUint32 buflen);
PRInt32 PR_GetNumberOfProcessors();
PRInt32 PR_GetPageSize();

// Host to network (big-endian) order and back.
PRUint32 PR_htonl(PRUint32 n);
PRUint16 PR_htons(PRUint16 n);
PRUint32 PR_ntohl(PRUint32 n);
PRUint16 PR_ntohs(PRUint16 n);
PRUint64 PR_htonll(PRUint64 n);
PRUint64 PR_ntohll(PRUint64 n);
