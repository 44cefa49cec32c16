// The file cache of the daemon's fast path.
//
// After a plain 200 answer to a GET for a static file, "send-file" enters
// the response here when every function that ran for the request marked
// itself cacheable; the daemon then answers the next GET for the same URI,
// Host and listen address from the entry without running the pipeline.
//
// An entry is never served stale: every lookup compares the file's status
// (modification time, size, inode) with the entry's, and a changed or
// vanished file drops the entry. Entries are immutable once made; the
// response heads carry the current Date, so an entry older than a second
// is replaced by a fresh copy at lookup. Files up to FileCacheMaxFileSize
// bytes are held in memory (content->mapped, a private copy, so a file
// shrinking meanwhile cannot hurt a reader); larger ones are read from the
// file at each answer. Settings: FileCacheEnable, FileCacheMaxEntries,
// FileCacheMaxFileSize, FileCacheMaxSize (conf.h).
#ifndef PLATFORM_SERVERCORE_ACCEL_H
#define PLATFORM_SERVERCORE_ACCEL_H

#include <netinet/in.h>

#include <cstdint>

#include "platform/servercore/records.h"

struct accel_file_cache_entry_t;

// Hooks that replace (before) or follow (after) the sending of an entry:
// (entry, the request's header lines, null, hook data) -> negative on error.
typedef int (*accel_hook_t)(accel_file_cache_entry_t* entry, const char* headers, void* unused,
                            void* data);

// How a log function writes its line for an answer of the fast path: (log
// name, client host, request line, user or null, length text, status
// text) -> 0, or nonzero to skip the entry's remaining logs.
typedef int (*accel_log_writer_t)(const char* logname, const char* host, const char* request, const char* user,
                                  const char* length, const char* status);
// Whether the fast path can write the lines of the named log (a log whose
// lines need what only the pipeline knows says no); null: always.
typedef int (*accel_log_test_t)(const char* logname);

// Everything the fast path knows of an answer, for logs whose lines show
// more than the common log's fields; any field may be null.
struct accel_log_values_t {
  const char* status;         // status line text ("200 OK")
  const char* length;         // bytes of the body, as text
  const char* host;           // client host name or address
  const char* request;        // the request line
  const char* method;
  const char* protocol;
  const char* query;
  const char* uri;
  const char* referer;        // request headers, as sent
  const char* user_agent;
  const char* authorization;  // the writer must not log the credentials
  const char* user;           // authenticated user
  const char* cipher;         // the connection's cipher (secure connections), or null
};
// (log name, values) -> 0, or nonzero to skip the entry's remaining logs.
typedef int (*accel_log_values_writer_t)(const char* logname, const accel_log_values_t* values);

// A log function registers its fast-path writer and test, once, when it
// is set up (its Init function): either a writer of the common fields or
// one of all the values. An entry whose object has an AddLog the fast path
// cannot write is never answered there: such requests go to the pipeline,
// so that no answer misses an access-log line.
void accel_register_log_writer(FuncPtr fn, accel_log_writer_t writer, accel_log_test_t can_log);
void accel_register_log_values_writer(FuncPtr fn, accel_log_values_writer_t writer, accel_log_test_t can_log);
// The client's name costs a reverse lookup for every answer: a log function
// whose lines may leave it out registers (once, beside its writer, in either
// order) a test whether the named log prints it (nonzero: it does). A log
// whose test says no is set up as if "iponly" were given, so the fast path
// never asks the resolver for it. A function without a test (the common
// log) is taken to print the name.
void accel_register_log_host_test(FuncPtr fn, accel_log_test_t prints_host);

// One access log of the entry's object: its AddLog function, the log name
// ("name" parameter, default "global"), whether the fast path hands it the
// client's address instead of its name, and the function's fast-path writer
// (both null: the fast path cannot write it; at most one is set).
struct accel_log_t {
  FuncPtr fn;
  char* name;
  int iponly;  // "iponly" was given, or the log does not print the client's name

  accel_log_writer_t writer;
  accel_log_t* next;
  accel_log_values_writer_t values_writer;
};

struct accel_content_t {
  long long length;
  char length_text[24];
  const char* mapped;   // the file's bytes, or null (read the file)
};

struct accel_file_info_t {
  char* last_modified;  // the Last-Modified text
  char* head;           // plain response head ("Connection: close")
  int head_len;
  char* head_keepalive; // the same with "Connection: keep-alive"
  int head_keepalive_len;
  char* path;
  accel_hook_t before_send;
  accel_hook_t after_send;
  void* hook_data;
};

struct accel_file_cache_entry_t {
  ACLListHandle_t* acllist;  // null: not known; ACCEL_NO_ACL: no rule applies
  accel_file_info_t finfo;
  accel_content_t* content;
  accel_log_t* logs;
  void* internal;            // the cache's own record
};

// The access list value of an entry to which no access rule applies.
inline ACLListHandle_t* const ACCEL_NO_ACL = reinterpret_cast<ACLListHandle_t*>(intptr_t{-1});

// Reads the settings; 0.
int accel_file_cache_internal_init();
// The entry for (uri, Host, listen address), revalidated, with its use
// count raised; null when there is none (or the file changed).
accel_file_cache_entry_t* accel_file_cache_lookup_uri(const char* uri, const char* host,
                                                      const struct sockaddr_in* addr);
// Enters the response of rq (its cached head, access list and the AddLog
// directives of its object) for the file at path; the entry with its use
// count raised, or null when the request is not cacheable or the file is
// not a plain readable file matching the response.
accel_file_cache_entry_t* accel_file_cache_insert(const char* uri, const char* host,
                                                  const struct sockaddr_in* addr, const char* path,
                                                  Request* rq);
// Releases one use of an entry.
void accel_file_cache_use_decrement(accel_file_cache_entry_t* entry);
// Drops every entry (entries in use go when released).
void accel_file_cache_destroy(int unused);

struct accel_cache_info {
  int enabled;
  int entries;
  int max_entries;
  long long size;
  long long max_size;
  long long hits;
  long long misses;
  int poll_interval;
  long long max_file_size;
};
// 1 with the counters.
int GetCacheInfo(accel_cache_info* info);

// The name cache of net_ip2host (dnscache.h); the asynchronous resolver is
// not kept by this server and reports "disabled".
struct dns_cache_info {
  int enabled;
  int entries;
  int max_entries;
  long long hits;
  long long misses;
};
struct async_dns_info {
  int enabled;
  int name_lookups;
  int addr_lookups;
  int in_progress;
};
int GetDNSCacheInfo(dns_cache_info* info);
int GetAsyncDNSInfo(async_dns_info* info);
// Reads the name cache's settings (DNSCacheEnable, DNSCacheMaxEntries,
// DNSCacheTTL) and empties it; 0.
int dns_cache_admin_init();

// --- Checks of the client on the fast path ---------------------------------
// A function that decides per client (an address check) cannot let its
// answers be cached unless the fast path asks it again for every client. It
// registers such a check once: (its directive's parameters, the client's
// address text) -> ACCEL_CLIENT_PASSES when the function would let the
// client through, ACCEL_CLIENT_UNDECIDED when only the pipeline can tell (a
// refusal, a name not known yet). Only a function whose check is registered
// may mark itself cacheable while deciding per client: an entry carries the
// checks of every directive of its object whose function registered one,
// and the fast path answers a client only when all of them pass.
constexpr int ACCEL_CLIENT_PASSES = 1;
constexpr int ACCEL_CLIENT_UNDECIDED = 0;
typedef int (*accel_client_check_t)(const pblock* params, const char* client_ip);
void accel_register_client_check(FuncPtr fn, accel_client_check_t check);
// 1 when every client check of the entry passes for the client (always for
// an entry without checks), else 0: the request then goes to the pipeline.
int accel_file_cache_client_passes(const accel_file_cache_entry_t* entry, const char* client_ip);

#endif
