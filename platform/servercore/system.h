// File, memory and error helpers of the server core.
//
// Files are plain native descriptors (SYS_FILE), opened close-on-exec so
// that CGI children inherit none of them. The per-request and permanent
// allocators are both the C heap; pools are lists of allocations released
// together (used by access-control evaluations).
#ifndef PLATFORM_SERVERCORE_SYSTEM_H
#define PLATFORM_SERVERCORE_SYSTEM_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

typedef int SYS_FILE;
constexpr SYS_FILE SYS_ERROR_FD = -1;

// Results of the write calls.
constexpr int IO_OKAY = 1;
constexpr int IO_ERROR = -1;
constexpr int IO_EOF = 0;

// The server's relief for a full descriptor table, or null (none, the
// default): the system_fopen* functions below that find no descriptor left
// (EMFILE, ENFILE) ask it to close something that costs nothing to lose (the
// daemon closes a client connection it may spare) and try once more for
// each one it closed, a few times at most. It answers whether it closed one.
void system_set_descriptor_relief(bool (*relief)());
// Asks the relief once, for a call other than an open that found no
// descriptor left (a pipe, a socket pair): whether it closed one.
bool system_relieve_descriptors();

// Open for reading.
SYS_FILE system_fopenRO(const char* path);
// Open for reading and writing, created (mode 0644) and truncated.
SYS_FILE system_fopenRW(const char* path);
// Open for appending, created (mode 0644) when missing.
SYS_FILE system_fopenWA(const char* path);
// Create (or truncate) a file that will hold a secret: mode 0600.
SYS_FILE system_fopen_secret(const char* path);
int system_fclose(SYS_FILE fd);
// Bytes read (0 at end of file), or IO_ERROR.
int system_fread(SYS_FILE fd, void* buf, int sz);
// Writes all bytes: IO_OKAY or IO_ERROR.
int system_fwrite(SYS_FILE fd, const void* buf, int sz);
// One write call for the whole buffer (on an O_APPEND descriptor the bytes
// stay together in the file): IO_OKAY or IO_ERROR.
int system_fwrite_atomic(SYS_FILE fd, const void* buf, int sz);
off_t system_lseek(SYS_FILE fd, off_t off, int whence);
int system_stat(const char* path, struct stat* st);
// Exclusive advisory lock on the whole file (waits); 0 or -1.
int system_flock(SYS_FILE fd);
int system_ulock(SYS_FILE fd);

void* system_malloc(size_t size);
void* system_calloc(size_t size);
void* system_realloc(void* ptr, size_t size);
void system_free(void* ptr);
char* system_strdup(const char* s);
void* system_malloc_perm(size_t size);
void* system_calloc_perm(size_t size);
void* system_realloc_perm(void* ptr, size_t size);
void system_free_perm(void* ptr);
char* system_strdup_perm(const char* s);

// Text of the calling thread's last system error (errno).
const char* system_errmsg();
void system_errmsg_init();

// 1 when the last system error says the file does not exist.
int file_notfound();
// Sets (1) or clears (0) the inheritance of a descriptor by child
// processes; 0 or -1.
int file_setinherit(SYS_FILE fd, int value);

// Memory pools.
struct pool_handle_t;
pool_handle_t* pool_create();
void pool_destroy(pool_handle_t* pool);
// A null pool allocates from the heap.
void* pool_malloc(pool_handle_t* pool, size_t size);
void* pool_calloc(pool_handle_t* pool, size_t size);
char* pool_strdup(pool_handle_t* pool, const char* s);
void pool_free(pool_handle_t* pool, void* ptr);

// Per-thread pool set-up of the daemon; nothing to do here.
void setThreadMallocKey(int key);
int pool_internal_init();

#endif
