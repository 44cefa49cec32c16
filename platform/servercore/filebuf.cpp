/*
 * Reads a descriptor in blocks of maxsize bytes and serves bytes or lines from the block held.
 * filebuf_next and util_getline share pos, cursize and offset, so calls to them can be mixed on
 * one reader. Both refill only once pos has reached cursize.
 */
#include "platform/servercore/filebuf.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

filebuf* filebuf_open_nostat(SYS_FILE fd, int sz, const struct stat* finfo) {
  // Whenever an open function returns null the descriptor is left open and still belongs to the
  // caller.
  if (fd < 0 || sz <= 0) return nullptr;
  auto* b = static_cast<filebuf*>(std::calloc(1, sizeof(filebuf)));
  if (!b) return nullptr;
  b->buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(sz)));
  if (!b->buf) {
    std::free(b);
    return nullptr;
  }
  b->fd = fd;
  b->maxsize = sz;
  // Unknown position; reads advance offset only from 0 up, so it stays -1 unless
  // filebuf_open_fresh resets it.
  b->offset = -1;
  if (finfo) b->finfo = *finfo;
  return b;
}

filebuf* filebuf_open_fresh(SYS_FILE fd, int sz, const struct stat* finfo) {
  filebuf* b = filebuf_open_nostat(fd, sz, finfo);
  if (b) b->offset = 0;
  return b;
}

filebuf* filebuf_open(SYS_FILE fd, int sz) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return nullptr;
  return filebuf_open_nostat(fd, sz, &st);
}

void filebuf_close(filebuf* buf) {
  if (!buf) return;
  system_fclose(buf->fd);
  std::free(buf->buf);
  std::free(buf->errmsg);
  std::free(buf);
}

int filebuf_next(filebuf* buf) {
  if (buf->pos < buf->cursize) return buf->buf[buf->pos++];
  int n = system_fread(buf->fd, buf->buf, buf->maxsize);
  if (n < 0) {
    std::free(buf->errmsg);
    buf->errmsg = system_strdup(system_errmsg());
    return IO_ERROR;
  }
  if (n == 0) return IO_EOF;
  if (buf->offset >= 0) buf->offset += n;
  buf->cursize = n;
  // Byte 0 is returned at once, so reading goes on at 1.
  buf->pos = 1;
  return buf->buf[0];
}

int util_getline(filebuf* buf, int lineno, int maxlen, char* line) {
  if (!buf || !line || maxlen < 2) {
    if (line && maxlen > 0) line[0] = '\0';
    return -1;
  }
  int len = 0;
  // Held back until the next byte: "a\r\n" gives "a", while "a\rb\n" keeps the return and gives
  // "a\rb".
  bool pending_cr = false;  // a carriage return not yet known to end the line
  auto put = [&](char ch) {
    // The last byte of line is kept for the NUL.
    if (len >= maxlen - 1) return false;
    line[len++] = ch;
    return true;
  };
  while (true) {
    // filebuf_next gives IO_EOF (0) at the end, so read the block state
    // directly to tell a NUL byte from the end of the file.
    if (buf->pos >= buf->cursize) {
      int n = system_fread(buf->fd, buf->buf, buf->maxsize);
      if (n < 0) {
        std::snprintf(line, static_cast<size_t>(maxlen), "read error at line %d: %s", lineno,
                      system_errmsg());
        return -1;
      }
      if (n == 0) {
        if (pending_cr && !put('\r')) break;
        line[len] = '\0';
        // Text without a final line feed still counts as a line; the call after it finds nothing
        // and returns 1.
        return len == 0 && !pending_cr ? 1 : 0;
      }
      if (buf->offset >= 0) buf->offset += n;
      buf->cursize = n;
      buf->pos = 0;
    }
    char c = static_cast<char>(buf->buf[buf->pos++]);
    if (c == '\n') {
      line[len] = '\0';
      return 0;
    }
    if (pending_cr) {
      pending_cr = false;
      if (!put('\r')) break;
    }
    if (c == '\r') {
      pending_cr = true;
      continue;
    }
    if (!put(c)) break;
  }
  // The message replaces the text read so far. The rest of the long line stays unread, so another
  // call would start in the middle of it.
  std::snprintf(line, static_cast<size_t>(maxlen), "line %d is too long", lineno);
  return -1;
}
