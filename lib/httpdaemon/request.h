// Request handling: the cached-file fast path, and the hand-off of every
// other request to the server core's pipeline.
//
// A session thread hands each request it reads to its HttpRequest. A plain,
// complete GET whose URI the core's file cache holds, and whose access rules
// allow it, is answered here: a 304 when the client's copy is current,
// otherwise the cached file, followed by the access-log lines of the entry's
// common-log functions. Everything else goes to the core as a session made
// for this request, with the bytes already read.
//
// The fast path only answers what the pipeline would answer the same way:
// both read heads with the core's one head reader, and anything but a
// complete, well-formed GET in origin form without a body, a Range or a
// second Host is handed off.
#ifndef LIB_HTTPDAEMON_REQUEST_H
#define LIB_HTTPDAEMON_REQUEST_H

#include <netinet/in.h>

#include <string>
#include <string_view>

#include "platform/runtime/runtime.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/http_head.h"
#include "platform/servercore/records.h"

class DaemonProcessor;
class DaemonSession;

// The fast path's view of a request head, read in place by the one head
// reader of the core (no copy); the views point into the caller's bytes.
class HttpHeader {
 public:
  // 1 when the head is complete and fit for the fast path: the core takes
  // it (status 0), a GET in origin form without a request body and with at
  // most one Host.
  int ScanHeader(const char* buffer, int length);

  ks::core::RequestHead head;     // what the reader found
  int status = 0;                 // http_parse_head's answer
  const char* request_buffer = nullptr;  // the caller's data
  int length = 0;                 // bytes given
  std::string_view uri;           // the target as sent (path and query)
  std::string_view protocol;
  std::string_view referer;
  std::string_view user_agent;
  std::string_view authorization;
  std::string_view if_modified_since;
  std::string_view host;
  int keep_alive = 0;             // the connection may stay open
  int range = 0;                  // a Range header was seen
  int more_data = 0;              // HTTP/1.1 and more bytes follow the head
  int version = 0;                // major * 100 + minor
  int head_length = 0;            // bytes of the head through its empty line
};

class DaemonRequest {
 public:
  DaemonRequest(DaemonProcessor* processor, PRFileDesc* csd, DaemonSession* session)
      : processor_(processor), csd_(csd), session_(session) {}
  virtual ~DaemonRequest() = default;
  // 1 when the connection may stay open for another request, 0 when it has
  // been closed.
  virtual int Respond(char* buffer, int length) = 0;
  virtual void InitializeRequest() = 0;
  static int Initialize() { return 1; }
  void set_processor(DaemonProcessor* processor) { processor_ = processor; }

 protected:
  DaemonProcessor* processor_;
  PRFileDesc* csd_;
  DaemonSession* session_;
  int reserved_ = 0;
};

class HttpRequest : public DaemonRequest {
 public:
  HttpRequest(DaemonProcessor* processor, DaemonSession* session);
  int Respond(char* buffer, int length) override;
  void InitializeRequest() override;
  static int Initialize() { return 1; }

  int RespondNotModified();
  int UnacceleratedRespond();
  void Cleanup(const char* user, const char* authorization);
  // When the connection stays open (kept), hands the bytes read after the
  // answered head to the session as the next request.
  void KeepPipelined(int kept);
  long long Log(const char* user, const char* authorization);

  const HttpHeader& header() const { return header_; }

 private:
  HttpHeader header_;
  accel_file_cache_entry_t* entry_ = nullptr;
  int log_needed_ = 0;
  long long bytes_sent_ = 0;
  int cleaned_up_ = 0;
  const char* status_text_ = nullptr;  // null: "200 OK"
  int status_code_ = 0;                // 0: 200
  char* request_buffer_ = nullptr;
  std::string uri_text_;   // the target, for the cache lookup
  std::string cipher_;     // the connection's cipher for the log (secure connections), read before answering
  std::string host_text_;  // the Host value
};

// Runs one request through the core: a session for the client socket with
// the bytes already read, the session handler, and *keep = 1 when the core
// kept the connection open. The bytes the core read after the request's
// head (the next requests) are copied to unread (at most unread_max of
// them, *unread_length set); when there are more the connection is closed
// and *keep is 0.
void HandleSynchronousRequestSession(const char* listen_address, const struct sockaddr_in* local,
                                     const PRNetAddr* peer, PRFileDesc* csd, const char* data, int length,
                                     int* keep, char* unread, int unread_max, int* unread_length);

// "%d.%d.%d.%d" of a 4-byte address into buf (16 bytes).
char* _inet_ntoa(const unsigned char* address, char* buf);

#endif  // LIB_HTTPDAEMON_REQUEST_H
