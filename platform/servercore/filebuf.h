// Buffered reading of files, and the line reader built on it.
//
// A filebuf owns its descriptor once opened: filebuf_close closes both.
// Sending a file to a client socket (filebuf_buf2sd) belongs to the network
// layer and is declared in net.h.
#ifndef PLATFORM_SERVERCORE_FILEBUF_H
#define PLATFORM_SERVERCORE_FILEBUF_H

#include <sys/stat.h>

#include "platform/servercore/system.h"

struct filebuf {
  SYS_FILE fd;
  struct stat finfo;
  int pos;        // next unread byte of buf
  int cursize;    // bytes held in buf
  int maxsize;    // capacity of buf
  unsigned char* buf;
  char* errmsg;   // text of the last read error, or null
  long long offset;  // the descriptor's file offset after the reader's last
                     // read, or -1 when the reader does not know it
};

// A reader of sz-byte blocks on fd (which it stats), or null.
filebuf* filebuf_open(SYS_FILE fd, int sz);
// The same with a status the caller already has.
filebuf* filebuf_open_nostat(SYS_FILE fd, int sz, const struct stat* finfo);
// The same for a descriptor the caller has just opened (at offset 0): the
// reader then knows where it is in the file without asking the system.
filebuf* filebuf_open_fresh(SYS_FILE fd, int sz, const struct stat* finfo);
// Closes the descriptor and frees the reader.
void filebuf_close(filebuf* buf);
// Next byte (0-255), IO_EOF at the end of the file or IO_ERROR.
int filebuf_next(filebuf* buf);
inline int filebuf_getc(filebuf* buf) {
  return buf->pos < buf->cursize ? buf->buf[buf->pos++] : filebuf_next(buf);
}

// Reads one line of at most maxlen - 1 characters into line (its line feed,
// and a carriage return before it, removed). 0: a line was read; 1: end of
// file before any character; -1: error, with a message in line (a line too
// long, a read error). lineno only serves the message.
int util_getline(filebuf* buf, int lineno, int maxlen, char* line);

#endif
