// Buffered writing of access logs.
//
// Many session threads write log lines at once. Each thread appends its
// records to a buffer of its own for each log file (a "thread buffer"); a
// full thread buffer is moved into the current one of a small ring of large
// per-file buffers, and a full ring buffer is written to the file with one
// write call, outside the file's lock, while the other ring buffers take new
// data. A flusher thread pushes everything out every LogFlushInterval
// seconds (default 30), and logbuf_cleanup_all writes everything at exit.
//
// Records (log lines) are never split between buffers: a record longer than
// a thread buffer goes into the ring, or, when longer than a ring buffer,
// straight to the file after what the ring held. Write errors are reported
// in the error log, at most once a minute per file with a count of the
// failures in between.
//
// Parameters of logbuf_new (parameter block, decimal values):
//   num-buffers          ring buffers per file (default 2)
//   buffer-size          bytes per ring buffer (default 65536)
//   thread-buffer-size   bytes per thread buffer (default 8192; kept below
//                        the ring-buffer size)
//
// Lock order: the writer list lock, then a file's lock, then its state lock.
// A file's lock is re-entered by the thread that holds it.
#ifndef LIB_SAFS_LOGBUF_H
#define LIB_SAFS_LOGBUF_H

#include <ctime>

#include "platform/servercore/crit.h"
#include "platform/servercore/pblock.h"
#include "platform/servercore/system.h"

struct log_file_buf_t;

// States of a ring buffer.
constexpr int LOGBUF_FREE = 32;     // takes data
constexpr int LOGBUF_WRITING = 16;  // being written to the file

// A thread buffer or a ring buffer.
struct log_thread_buf_t {
  char* data;
  int used;                       // bytes held; always below size
  int size;                       // capacity
  int state;                      // LOGBUF_FREE or LOGBUF_WRITING (ring buffers)
  log_file_buf_t* owner;          // the file of a thread buffer (null: ring buffer,
                                  // or a thread buffer whose file was destroyed)
  log_thread_buf_t* thread_next;  // next buffer of the owning thread (all files)
  log_thread_buf_t* file_next;    // next thread buffer of the same file
};

// The buffered writer of one log file.
struct log_file_buf_t {
  SYS_FILE fd;                       // the log file (owned by the caller)
  int tbuf_size;                     // size of each thread buffer
  CRITICAL file_lock;                // thread buffers' contents, ring index, ring contents
  int nbufs;                         // ring buffers
  log_thread_buf_t* ring;            // array of nbufs ring buffers
  int ring_index GUARDED_BY(file_lock);  // the ring buffer that takes data now
  CRITICAL state_lock;                   // paired with cv
  CONDVAR cv;                            // a ring buffer has been written
  log_thread_buf_t* thread_buffers GUARDED_BY(file_lock);  // every thread buffer of this file
  log_file_buf_t* next;              // next writer of the process
  int closed;                        // set at exit: records go straight to the file
  time_t last_error_report GUARDED_BY(state_lock);  // write-error reporting
  int unreported_errors GUARDED_BY(state_lock);
};

// Sets up buffered logging (once; later calls do nothing). Returns 0.
int logbuf_init();
// A writer for the file fd with the buffer parameters of pb (null: the
// defaults), linked into the process's list; null when out of memory.
log_file_buf_t* logbuf_new(pblock* pb, SYS_FILE fd);
// Appends one record for the calling thread. 0; when no thread buffer can
// be made the record is written straight to the file and the result of
// that write is returned.
int logbuf_write(log_file_buf_t* lf, const char* data, int length);
// Moves a thread buffer's bytes into its file's current ring buffer.
void logbuf_flush(log_thread_buf_t* tb);
// Writes a file's current ring buffer to the file and advances the ring.
void _logbuf_flush_disk(log_file_buf_t* lf);
// For the calling thread: moves each of its buffers into its ring and
// writes that ring buffer.
void logbuf_flush_all();
// Moves the calling thread's buffers into their rings and releases them.
void logbuf_cleanup_thread();
// At exit: writes everything every writer holds; from then on records go
// straight to their files (a late writer never meets a released writer).
void logbuf_cleanup_all();
// Writes everything the writer holds and destroys it.
void logbuf_close(log_file_buf_t* lf);
// Releases the writer's buffers, unlinks and releases the writer. Every
// thread's buffer for it loses its bytes at once; the little left of one
// goes at once in the calling thread, in another thread when that thread
// next writes, cleans up or ends. A log closed and opened again keeps no
// buffer for its old writer in any thread.
void logbuf_destroy(log_file_buf_t* lf);
// 1 when the calling thread's buffer for lf holds nothing.
int logbuf_isempty(log_file_buf_t* lf);
// 1 when none of the calling thread's buffers holds anything.
int logbuf_allempty();
// Starts a flusher thread ("ks-logflush"): 1, or 0 when it could not be
// started.
int logbufthread_init();
// Stops every flusher thread and waits until they are gone; the exit calls
// it before it writes the buffered logs, so that no service thread runs
// while the process's state is destroyed.
void logbufthread_terminate();
void logbufthread_main(void* unused);

log_thread_buf_t* _log_thread_buf_create(log_file_buf_t* owner, int size);
void _log_thread_buf_destroy(log_thread_buf_t* tb);
void _log_thread_link(log_thread_buf_t* tb);

namespace ks::safs {
// The flusher's period in seconds (after logbufthread_init), 0 before.
int LogFlushIntervalSeconds();
}  // namespace ks::safs

#endif  // LIB_SAFS_LOGBUF_H
