// Accept-and-read and transmit-file for the "SSL" layer, built from the
// layer's own accept, receive, gathered write and send so that the bytes
// pass through the secure operations.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/runtime/errors.h"
#include "platform/runtime/file.h"
#include "security/lib/ssl/internal.h"

namespace {

// Files are mapped and sent in windows of this size.
constexpr PRInt64 kWindow = 262144;

}  // namespace

PRInt32 ssl_AcceptRead(PRFileDesc* sd, PRFileDesc** nd, PRNetAddr** raddr, void* buf, PRInt32 amount,
                       PRIntervalTime timeout) {
  if (nd == nullptr || raddr == nullptr || buf == nullptr || amount < 0) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  PRNetAddr addr{};
  PRFileDesc* newfd = PR_Accept(sd, &addr, PR_INTERVAL_NO_TIMEOUT);
  if (newfd == nullptr) return -1;
  PRInt32 rv = PR_Recv(newfd, buf, amount, 0, timeout);
  if (rv < 0) {
    PR_Close(newfd);
    return -1;
  }
  // The address goes at the first 4-byte boundary after the data area.
  auto at = reinterpret_cast<std::uintptr_t>(static_cast<char*>(buf) + amount);
  at = (at + 3) & ~static_cast<std::uintptr_t>(3);
  auto* place = reinterpret_cast<PRNetAddr*>(at);
  std::memcpy(place, &addr, PR_NETADDR_SIZE(&addr));
  *nd = newfd;
  *raddr = place;
  return rv;
}

PRInt32 ssl_TransmitFile(PRFileDesc* sd, PRFileDesc* fd, const void* headers, PRInt32 hlen,
                         PRTransmitFileFlags flags, PRIntervalTime timeout) {
  if (hlen < 0 || (hlen > 0 && headers == nullptr)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  PRFileInfo64 info{};
  if (PR_GetOpenFileInfo64(fd, &info) != PR_SUCCESS) return -1;
  const PRInt64 size = info.size;
  PRFileMap* map = nullptr;
  if (size > 0 && (map = PR_CreateFileMap(fd, size, PR_PROT_READONLY)) == nullptr) return -1;

  PRInt32 total = -1;
  [&] {
    // Header and the first window in one gathered write.
    PRInt64 first = std::min(size, kWindow);
    void* window = nullptr;
    if (first > 0 && (window = PR_MemMap(map, 0, static_cast<PRUint32>(first))) == nullptr) return;
    PRIOVec iov[2];
    int n = 0;
    if (hlen > 0) iov[n++] = PRIOVec{const_cast<char*>(static_cast<const char*>(headers)), hlen};
    if (first > 0) iov[n++] = PRIOVec{static_cast<char*>(window), static_cast<int>(first)};
    PRInt32 rv = n > 0 ? PR_Writev(sd, iov, n, timeout) : 0;
    if (window != nullptr) PR_MemUnmap(window, static_cast<PRUint32>(first));
    if (rv < 0) return;
    PRInt32 sent = rv;
    if (rv < hlen + first) {  // a short write ends the transfer: nothing may be skipped
      total = sent;
      return;
    }
    for (PRInt64 offset = first; offset < size; offset += kWindow) {
      PRInt64 len = std::min(kWindow, size - offset);
      window = PR_MemMap(map, offset, static_cast<PRUint32>(len));
      if (window == nullptr) return;
      rv = PR_Send(sd, window, static_cast<PRInt32>(len), 0, timeout);
      PR_MemUnmap(window, static_cast<PRUint32>(len));
      if (rv < 0) return;
      sent += rv;
      if (rv < len) break;
    }
    total = sent;
  }();
  if (map != nullptr) PR_CloseFileMap(map);
  if (total >= 0 && (flags & PR_TRANSMITFILE_CLOSE_SOCKET) != 0) PR_Close(sd);
  return total;
}
