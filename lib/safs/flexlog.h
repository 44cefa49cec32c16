// Flexible access logs: lines laid out by a format of literal text and
// %variables% (client address, request fields, request and response headers,
// directive parameters, the time). Every log file begins with the line
// "format=<format>"; a file that begins with anything else (another format,
// or a shorter one) is refused until it is cycled, so a file never holds
// lines of two formats.
//
// A format whose variables are all among thirteen well-known ones (status,
// length, client, request line, method, protocol, query, URI, referer,
// user agent, authorization, user, SYSDATE) is written by a fast path that
// takes the values directly; flex_log_accel serves answers of the daemon's
// cached-file path. Lines hold at most 4096 characters, their line feed
// included. An Authorization or Proxy-Authorization header is logged as its
// scheme word alone ("Basic"), never with the credentials. A format may put
// any value between quotes, so every value is written as the common log
// writes its quoted fields: '"', '\\' and control bytes as \xHH
// (ks::safs::AppendLogQuoted, clf.h).
#ifndef LIB_SAFS_FLEXLOG_H
#define LIB_SAFS_FLEXLOG_H

#include <atomic>

#include "lib/safs/logbuf.h"
#include "platform/servercore/records.h"

// One piece of a format: its offset and length in the format text, and
// whether it is a variable name (1) or literal text (0). An offset of -1
// ends a token list.
struct flex_tokens {
  int offset;
  int length;
  int variable;
};

constexpr int FLEX_MAX_TOKENS = 256;
constexpr int FLEX_MAX_LINE = 4096;

struct fclog {
  SYS_FILE fd;
  int delimit;
  char* name;
  char* format;
  log_file_buf_t* writer;
  char* path;
  flex_tokens tokens[FLEX_MAX_TOKENS + 1];
  int ntokens;
  int* fast_ids;  // one per token and a final 0; null: no fast path
  fclog* next;
  std::atomic<int> accel_refused;  // 1 once flex_log_accel said this log has no fast path
};

// Init: one parameter name=path per log, "format.<name>" and
// "delimit.<name>" for each, the buffer parameters of logbuf_new. 0, or -1
// with pb "error" set.
int flex_init(pblock* pb, Session* sn, Request* rq);
// AddLog ("name", default "global"; "iponly"): 0; -2 without a request
// line or without any open log; -1 when the named log does not exist.
int flex_log(pblock* pb, Session* sn, Request* rq);
// The line of a cached-file answer; the values of the fast-path variables
// in their order (status, length, host, request line, method, protocol,
// query, URI, referer, user agent, authorization, user). 0, or -1 when the
// log does not exist or has no fast path (said once in the error log).
int flex_log_accel(const char* name, const char* status, const char* length, const char* host,
                   const char* request, const char* method, const char* protocol, const char* query,
                   const char* uri, const char* referer, const char* user_agent, const char* authorization,
                   const char* user);
// 1 when that log exists and has the fast path, else 0.
int flex_log_tokens(const char* name);
// 0 when that log exists, has the fast path and its format does not print
// the client's name (Ses->client.ip), else 1. flex_init registers it with
// the daemon's file cache, which then asks no reverse lookup for such a log.
int flex_log_prints_host(const char* name);
// Closes and releases every flexible log.
void flexTerminate(void* unused);
// Splits a format into tokens (at most 256, then the end mark); the count.
int flexOffsets(const char* format, flex_tokens* tokens, char delimiter);

#endif
