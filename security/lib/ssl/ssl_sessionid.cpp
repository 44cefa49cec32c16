// SSL_GetSessionID: the session ID of a connected socket (see ssl.h).
#include <cstring>

#include "platform/runtime/errors.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

SECItem* SSL_GetSessionID(PRFileDesc* fd) {
  sslSocket* ss = ssl_FindSocket(fd);
  if (ss == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return nullptr;
  }
  const SSLSessionID* sid = ss->useSecurity && ss->sec != nullptr ? ss->sec->ci.sid : nullptr;
  if (sid == nullptr || sid->version == 0) return nullptr;
  const unsigned char* id = nullptr;
  unsigned int len = 0;
  if (sid->version == SSL_LIBRARY_VERSION_2) {
    id = sid->u.ssl2.sessionID;
    len = SSL2_SESSIONID_BYTES;
  } else {
    id = sid->u.ssl3.sessionID;
    len = sid->u.ssl3.sessionIDLength;
  }
  if (len == 0) return nullptr;  // a session the server will not resume has no ID
  SECItem copy{0, const_cast<unsigned char*>(id), len};
  return SECITEM_DupItem(&copy);
}
