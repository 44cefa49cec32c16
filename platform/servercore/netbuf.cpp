// Buffered reading from sockets and copying between descriptors.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/servercore/http.h"
#include "platform/servercore/net.h"

namespace ks::core {

// Counts only when sd is the current session's own client socket, so bytes written to another
// socket do not enter the request's total.
void note_bytes_sent(SYS_NETFD sd, long long n) {
  Session* sn = current_session();
  Request* rq = current_request();
  if (sn && rq && sd && sn->csd == sd) rq->bytes_sent += n;
}

// Call it only when the buffer is used up, since new bytes overwrite it from the start. A reader
// without a socket reports end of stream. At end of stream or on failure pos and cursize stay as
// they were, so the buffer still counts as empty.
int netbuf_fill(netbuf* buf) {
  if (!buf->sd) return 0;
  int n = io_recv(buf->sd, buf->inbuf, buf->maxsize, buf->rdtmout);
  if (n > 0) {
    buf->pos = 0;
    buf->cursize = n;
    return n;
  }
  if (n < 0) {
    std::free(buf->errmsg);
    buf->errmsg = system_strdup(n == -2 ? "timed out waiting for data" : system_errmsg());
  }
  return n;
}

}  // namespace ks::core

int net_write(SYS_NETFD sd, const void* buf, int len) {
  if (Request* rq = ks::core::current_request(); rq && rq->pending_head && sd) {
    Session* sn = ks::core::current_session();
    if (sn && sn->csd == sd) {
      // The response head waiting for its body leaves with these bytes.
      int rv = ks::core::write_head_and(rq, sd, buf, len);
      // rv covers the bytes of buf alone, so the head is not counted as body.
      if (rv > 0) ks::core::note_bytes_sent(sd, rv);
      return rv;
    }
  }
  int rv = ks::core::net_write_raw(sd, buf, len);
  if (rv > 0) ks::core::note_bytes_sent(sd, rv);
  return rv;
}

netbuf* netbuf_open(SYS_NETFD sd, int size) {
  if (size <= 0) return nullptr;
  // Zeroed memory leaves pos and cursize equal, which makes the first read fill the buffer, and
  // errmsg null, which can be freed as it is.
  auto* b = static_cast<netbuf*>(std::calloc(1, sizeof(netbuf)));
  if (!b) return nullptr;
  b->inbuf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
  if (!b->inbuf) {
    std::free(b);
    return nullptr;
  }
  b->sd = sd;
  b->maxsize = size;
  b->rdtmout = 0;
  return b;
}

void netbuf_close(netbuf* buf) {
  if (!buf) return;
  std::free(buf->inbuf);
  std::free(buf->errmsg);
  std::free(buf);
}

int netbuf_next(netbuf* buf, int advance) {
  if (!buf) return IO_ERROR;
  if (buf->pos >= buf->cursize) {
    int n = ks::core::netbuf_fill(buf);
    if (n == 0) return IO_EOF;
    if (n < 0) return IO_ERROR;
  }
  // The buffer holds unsigned bytes, so 0xff comes back as 255 and not as a negative number.
  int c = buf->inbuf[buf->pos];
  if (advance) ++buf->pos;
  return c;
}

// With a null sd the bytes are read and dropped but still counted, which skips input.
int netbuf_buf2sd(netbuf* buf, SYS_NETFD sd, int len) {
  if (!buf) return IO_ERROR;
  long long total = 0;
  long long want = len;  // -1: to the end of the stream
  auto fail = [&](const char* why) {
    std::free(buf->errmsg);
    buf->errmsg = system_strdup(why ? why : system_errmsg());
    return IO_ERROR;
  };
  while (want < 0 || total < want) {
    if (buf->pos >= buf->cursize) {
      int n = ks::core::netbuf_fill(buf);
      if (n == 0) {
        if (want < 0) break;
        return fail("the stream ended early");
      }
      if (n < 0) return IO_ERROR;  // errmsg set by the fill
    }
    int chunk = buf->cursize - buf->pos;
    // Takes no more than was asked for, leaving the rest buffered for the next reader: with len 50
    // and 30 bytes buffered, the first round sends 30 and the second at most 20.
    if (want >= 0 && chunk > want - total) chunk = static_cast<int>(want - total);
    if (sd) {
      int w = net_write(sd, buf->inbuf + buf->pos, chunk);
      if (w != chunk) return fail(nullptr);
    }
    buf->pos += chunk;
    total += chunk;
  }
  // The total is kept in 64 bits and reported as at most 0x7fffffff, so a longer copy does not
  // turn into a negative result.
  return total > 0x7fffffff ? 0x7fffffff : static_cast<int>(total);
}

int filebuf_buf2sd(filebuf* buf, SYS_NETFD sd) {
  if (!buf) return IO_ERROR;
  // A regular file is sent up to the size it had when the reader was made
  // (the size the response announced), even when it grew since.
  long long left = -1;
  if (S_ISREG(buf->finfo.st_mode)) {
    off_t at = buf->offset >= 0 ? static_cast<off_t>(buf->offset) : system_lseek(buf->fd, 0, SEEK_CUR);
    // The file position is ahead of the reader by the bytes still buffered, so these are taken off
    // it. With size 1000, position 400, cursize 400 and pos 100, 300 bytes are unread and left is
    // 1000 - (400 - 300) = 900: 300 from the buffer, then 600 from the file. If the position
    // cannot be found, left stays -1 and the copy runs to the end of the file.
    if (at >= 0) left = static_cast<long long>(buf->finfo.st_size) - (at - (buf->cursize - buf->pos));
    if (left < 0 && at >= 0) left = 0;
  }
  long long total = 0;
  if (buf->pos < buf->cursize) {
    int n = buf->cursize - buf->pos;
    if (left >= 0 && n > left) n = static_cast<int>(left);
    if (net_write(sd, buf->buf + buf->pos, n) != n) return IO_ERROR;
    buf->pos = buf->cursize;
    total += n;
    if (left >= 0) left -= n;
  }
  // Must not run with nothing left, because net_sendfile takes a length of 0 as "up to the end of
  // the file".
  if (left > 0) {
    // The rest of a regular file: handed to the kernel, not copied through
    // the buffer. The descriptor's position is moved past it afterwards.
    off_t at = buf->offset >= 0 ? static_cast<off_t>(buf->offset) : system_lseek(buf->fd, 0, SEEK_CUR);
    if (at < 0) return IO_ERROR;
    sendfiledata sfd{buf->fd, static_cast<long long>(at), left, nullptr, 0, nullptr, 0};
    int n = net_sendfile(sd, &sfd);
    if (n == IO_ERROR) {
      std::free(buf->errmsg);
      buf->errmsg = system_strdup(system_errmsg());
      return IO_ERROR;
    }
    // The send does not move the descriptor, so it is moved here. If that fails, the remembered
    // offset is dropped and a later call asks the descriptor for its position.
    if (system_lseek(buf->fd, at + static_cast<off_t>(left), SEEK_SET) < 0) {
      buf->offset = -1;
    } else if (buf->offset >= 0) {
      buf->offset = static_cast<long long>(at) + left;
    }
    buf->pos = buf->cursize = 0;
    total += left;
    left = 0;
  }
  // Reached with work to do only when left is -1, as for a pipe; a regular file of known position
  // has left at 0 by now.
  while (left != 0) {
    int want = buf->maxsize;
    if (left > 0 && want > left) want = static_cast<int>(left);
    int n = system_fread(buf->fd, buf->buf, want);
    if (n < 0) {
      std::free(buf->errmsg);
      buf->errmsg = system_strdup(system_errmsg());
      return IO_ERROR;
    }
    if (n == 0) break;
    if (buf->offset >= 0) buf->offset += n;
    buf->cursize = n;
    // Marked as consumed before the write, so a failed write does not leave these bytes to be sent
    // again.
    buf->pos = n;
    if (net_write(sd, buf->buf, n) != n) return IO_ERROR;
    total += n;
    if (left > 0) left -= n;
  }
  return total > 0x7fffffff ? 0x7fffffff : static_cast<int>(total);
}
