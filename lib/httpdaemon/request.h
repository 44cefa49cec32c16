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
// The fast path only answers what the pipeline would answer the same way;
// anything the core judges more closely (a head of 512 bytes or more, a
// method other than GET, folded or malformed header lines, a request body, a
// Range, an HTTP/1.1 request without exactly one Host) is handed off.
#ifndef LIB_HTTPDAEMON_REQUEST_H
#define LIB_HTTPDAEMON_REQUEST_H

#include <netinet/in.h>

#include "platform/runtime/runtime.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/records.h"

class DaemonProcessor;
class DaemonSession;

// A small scanner of request heads, working on a private 512-byte copy.
class HttpHeader {
 public:
  static constexpr int kHeadSize = 512;

  // 1 when the head is complete and fit for the fast path.
  int ScanHeader(const char* buffer, int length);
  int ScanHeadline();
  int ScanAttributes();
  // Keeps the headers the fast path uses; names are lower-case. 1, or 0 for
  // a header that sends the request to the core.
  int SetAttribute(const char* name, char* value);

  char head[kHeadSize];          // the request head, NUL-terminated
  char* cursor = nullptr;        // scan position
  const char* request_buffer = nullptr;  // the caller's data
  int length = 0;                // bytes in head
  int request_line_length = 0;   // the first line without its line end
  char* uri = nullptr;
  char* protocol = nullptr;
  char* referer = nullptr;
  char* user_agent = nullptr;
  char* authorization = nullptr;
  char* if_modified_since = nullptr;
  char* host = nullptr;
  int keep_alive = 0;            // the connection may stay open
  int range = 0;                 // a Range header was seen
  int more_data = 0;             // HTTP/1.1 and more bytes follow the head
  int version = 0;               // major * 100 + minor
  int body = 0;                  // Content-Length or Transfer-Encoding seen
  int hosts = 0;                 // Host headers seen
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
};

// Runs one request through the core: a session for the client socket with
// the bytes already read, the session handler, and *keep = 1 when the core
// kept the connection open.
void HandleSynchronousRequestSession(const char* listen_address, const struct sockaddr_in* local,
                                     const PRNetAddr* peer, PRFileDesc* csd, const char* data, int length,
                                     int* keep);

// "%d.%d.%d.%d" of a 4-byte address into buf (16 bytes).
char* _inet_ntoa(const unsigned char* address, char* buf);

#endif  // LIB_HTTPDAEMON_REQUEST_H
