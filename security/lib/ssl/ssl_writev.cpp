// The layer's gathered write. Each piece goes out with the runtime's send on
// the same descriptor, so on a secure socket each piece becomes records.
// Small vectors are copied together to keep records few: the first send
// carries at least sslFirstBufSize bytes when the data allow, runs of small
// pieces are coalesced within sslCopyLimit, and large pieces go out
// directly, kMaxPiece bytes at a time, without a copy.
#include <algorithm>
#include <cstring>

#include "platform/runtime/errors.h"
#include "platform/runtime/socket.h"
#include "security/lib/ssl/internal.h"

namespace {

constexpr int kMaxPiece = 16384;

// Walks the caller's vectors, skipping empty ones.
struct VectorCursor {
  const PRIOVec* iov;
  int count;
  int next = 0;           // index of the next vector not yet taken
  const char* base = nullptr;  // the current piece
  int len = 0;

  bool Take() {
    while (next < count) {
      const PRIOVec& v = iov[next++];
      if (v.iov_len > 0) {
        base = v.iov_base;
        len = v.iov_len;
        return true;
      }
    }
    base = nullptr;
    len = 0;
    return false;
  }
  // Lengths of the following non-empty vectors (0 when there is none).
  int Peek(int skip) const {
    for (int i = next; i < count; ++i) {
      if (iov[i].iov_len <= 0) continue;
      if (skip-- == 0) return iov[i].iov_len;
    }
    return 0;
  }
  bool Remain() const { return Peek(0) > 0; }
};

// Sends pieces and keeps the total; ends the call on a short or failed send.
struct Sender {
  PRFileDesc* fd;
  PRIntervalTime timeout;
  bool nonBlocking;
  PRInt32 total = 0;
  bool done = false;
  PRInt32 result = 0;

  void Send(const char* data, int len) {
    if (done || len == 0) return;
    PRInt32 rv = PR_Send(fd, data, len, 0, timeout);
    if (rv < 0) {
      done = true;
      result = (nonBlocking && total > 0 && PR_GetError() == PR_WOULD_BLOCK_ERROR) ? total : -1;
      return;
    }
    total += rv;
    if (rv < len) {
      done = true;
      result = total;
    }
  }
};

}  // namespace

PRInt32 ssl_WriteV(PRFileDesc* fd, const PRIOVec* iov, PRInt32 vectors, PRIntervalTime timeout) {
  if (vectors > PR_MAX_IOVECTOR_SIZE) {
    PR_SetError(PR_BUFFER_OVERFLOW_ERROR, 0);
    return -1;
  }
  if (vectors < 0 || (iov == nullptr && vectors > 0)) {
    PR_SetError(PR_INVALID_ARGUMENT_ERROR, 0);
    return -1;
  }
  PRSocketOptionData opt{};
  opt.option = PR_SockOpt_Nonblocking;
  if (PR_GetSocketOption(fd, &opt) != PR_SUCCESS) return -1;

  const int firstBufSize = std::clamp(sslFirstBufSize, 0, kMaxPiece);
  const int copyLimit = std::clamp(sslCopyLimit, 0, kMaxPiece);
  VectorCursor cur{iov, vectors};
  if (!cur.Take()) return 0;
  Sender out{fd, timeout, opt.value.non_blocking != PR_FALSE};
  char buf[kMaxPiece];

  // First piece: a short first vector is topped up to firstBufSize.
  if (cur.len < firstBufSize) {
    int bufLen = 0;
    do {
      int take = std::min(cur.len, firstBufSize - bufLen);
      std::memcpy(buf + bufLen, cur.base, take);
      bufLen += take;
      cur.base += take;
      cur.len -= take;
    } while (cur.len == 0 && bufLen < firstBufSize && cur.Take());
    out.Send(buf, bufLen);
  }

  while (!out.done) {
    if (cur.len == 0 && !cur.Take()) break;
    while (!out.done && cur.len >= kMaxPiece) {
      out.Send(cur.base, kMaxPiece);
      cur.base += kMaxPiece;
      cur.len -= kMaxPiece;
    }
    if (out.done || cur.len == 0) continue;
    if (cur.len > copyLimit || !cur.Remain()) {
      out.Send(cur.base, cur.len);
      cur.len = 0;
      continue;
    }
    // Coalesce the small rest with what follows while it stays small.
    int bufLen = cur.len;
    std::memcpy(buf, cur.base, bufLen);
    cur.len = 0;
    while (cur.Remain()) {
      int room = std::min(copyLimit, kMaxPiece - bufLen);
      int next = cur.Peek(0);
      int nextTail = next % kMaxPiece;
      int take;
      if (nextTail + bufLen <= copyLimit) {
        take = std::min(next, room);
      } else if (cur.Peek(1) > 0 && nextTail + cur.Peek(1) % kMaxPiece + bufLen <= 2 * copyLimit) {
        take = std::min({next, room, copyLimit - bufLen});
      } else {
        break;
      }
      if (take <= 0) break;
      cur.Take();
      std::memcpy(buf + bufLen, cur.base, take);
      bufLen += take;
      cur.base += take;
      cur.len -= take;
      if (cur.len > 0 || bufLen >= std::min(copyLimit, kMaxPiece)) break;
    }
    out.Send(buf, bufLen);
  }
  return out.done ? out.result : out.total;
}
