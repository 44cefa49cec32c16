// HTTP requests and responses, sessions and the request pipeline.
//
// http_handle_session runs one request of a connection:
//
//   1. The request head is read from sn->inbuf (topped up from the socket
//      with the AcceptTimeout setting; the whole head within the
//      RequestHeadTimeout setting, else 408) and checked: a request line
//      "METHOD SP target SP HTTP/1.x" of at most 8192 bytes, at most 100
//      header lines of at most 8192 bytes and 65536 bytes of head in all,
//      no NUL or bare carriage return, no folded header lines, a Host header
//      for HTTP/1.1, at most one Content-Length value, no Transfer-Encoding
//      (answered 501). Anything else is answered 400 (505 for a version
//      other than 1.x, 414 for an over-long request line) and the
//      connection is closed. Bytes after the head stay in the buffer.
//   2. reqpb gets "method", "uri" (the path, percent-decoded; an escape of
//      NUL or a broken escape gives 400), "query" (as sent), "protocol" and
//      "clf-request" (the request line); headers get every header with its
//      name in lower case; vars "ppath" = the URI; the thread's client
//      language becomes the Accept-Language header.
//   3. The default object of conf_globals.objset runs: AuthTrans and
//      NameTrans stop at the first result other than -2 (no NameTrans
//      answering 0 gives 404); vars "path" = "ppath"; PathCheck and
//      ObjectType run every directive; Service runs the first directive
//      whose "type" and "method" match (shell expressions; a HEAD request
//      matches "GET" too) until one answers other than -2 (none: 500).
//      -1 goes to the Error stage, -3 drops the connection, -4 restarts at
//      the new URI (at most 10 times). The Error stage (no status yet: 500
//      "Server Error") runs the first Error directive whose "code" is the
//      status or whose "reason" is its reason phrase (case ignored); when
//      none answers, the core's page is sent. AddLog runs every directive.
//   4. The connection stays open (csd_open = 1) only when the client may
//      keep it (HTTP/1.1 without "Connection: close", or HTTP/1.0 with
//      "Connection: keep-alive"), keep-alive is on, the request had no body,
//      the response length was known and fully sent, and no unread bytes
//      are left in the input buffer. Otherwise the core closes the socket
//      (in stages when the client may still be sending: it asked to keep
//      the connection, input is unread, or its head was refused;
//      net_close_staged) and csd_open = 0.
//
// The core's pages: every error status gets a short HTML page naming the
// status; 3xx responses carry Location (from vars "url"); 401 keeps its
// WWW-authenticate header; 304, 204 and HEAD responses have no body.
#ifndef PLATFORM_SERVERCORE_HTTP_H
#define PLATFORM_SERVERCORE_HTTP_H

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdarg>

#include "platform/servercore/records.h"

// Sessions. peer may be null (the socket's peer address is used). local is
// the listen address the connection came to when the caller knows it (the
// daemon does); null asks the socket once per connection.
Session* session_create(SYS_NETFD csd, const struct sockaddr_in* peer, const struct sockaddr_in* local = nullptr);
// Frees the session; the socket stays as it is (closed or kept).
void session_free(Session* sn);
// The client's host name (forward-confirmed when verify), cached in client
// "dns"; null when there is none or name lookups are off. With verify only
// a name whose forward lookup gives the client's address back is returned:
// an unconfirmed name in "dns" (from a plain lookup) gives null, and stays.
char* session_dns_lookup(Session* sn, int verify);

// Requests.
Request* request_create();
void request_free(Request* rq);
// 0 with *value = the header (lower-case name) or null; -1 only when the
// headers cannot be read.
int request_header(const char* name, char** value, Session* sn, Request* rq);
// Stats path (null: vars "path"); the result, or null with rq->staterr set.
// A path the request found before is answered from that result.
struct stat* request_stat_path(const char* path, Request* rq);
// Arranges a rerun of the pipeline for the request running on this thread
// at uri ("?" splits off the query); headers, when given, replace the
// request headers (the request takes them). The caller then returns -4.
// Returns the request, or null when none runs on this thread.
Request* request_restart_internal(const char* uri, pblock* headers);
// The path NameTrans gives for uri (a new text), or null.
char* servact_translate_uri(const char* uri, Session* sn);

// Runs one request of the session (above).
void http_handle_session(Session* sn);

// Sets the status; a null reason takes the standard phrase.
int http_status(Session* sn, Request* rq, int code, const char* reason);
// Writes the response head. 0, -2 when no body is wanted (HEAD, 304, 204),
// -1 when writing failed.
int http_start_response(Session* sn, Request* rq);
// Sets last-modified and content-length from the file status; answers an
// If-Modified-Since naming the same second with status 304 and -1.
int http_set_finfo(Session* sn, Request* rq, const struct stat* finfo);
// The request headers as CGI variables: HTTP_NAME=value, CONTENT_LENGTH and
// CONTENT_TYPE; never Authorization or any Proxy header.
char** http_hdrs2env(pblock* headers);
// "http(s)://host[:port]" + prefix + suffix from the configured host name
// and port (a new text).
char* http_uri2url(const char* prefix, const char* suffix);
// The same from the request's Host header and the connection's scheme.
char* http_uri2url_dynamic(const char* prefix, const char* suffix, Session* sn, Request* rq);
// Keep-alive time-out in seconds; 0 switches keep-alive off.
void http_set_keepalive_timeout(int seconds);
int http_get_keepalive_timeout();
// The server's say on keeping a connection: asked once for each response
// the core would keep (see 4. above), as its head is made. False makes the
// head say "Connection: close" and the connection close after the
// response (the daemon's keep-alive list may have no room for it). Null
// (the default): kept.
void http_set_keep_judge(bool (*judge)(Session* sn));
int http_set_allowed_methods();
// The standard reason phrase of a status.
const char* http_reason_phrase(int code);

// Error-log line naming the function, the client and the request.
int log_error(int degree, const char* fn, Session* sn, Request* rq, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

namespace ks::core {
// Reads and checks one request head into rq (step 1 and 2 above). 0: a
// request; -1: the client closed or went quiet before a request began; an
// HTTP status to answer with otherwise.
int http_parse_request(Session* sn, Request* rq);
// The request running on the calling thread and its session, or null.
Request* current_request();
Session* current_session();
}  // namespace ks::core

#endif
