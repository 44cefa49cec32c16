// A test server over the core's request pipeline, shared by the serving
// tests, the daemon's test server and the pipeline benchmark.
//
// The object set is the caller's: it adds directives naming its own
// functions and the directory-serving functions below. ServingThreads then
// accepts connections on a loopback port and serves each on one of its
// threads as the daemon's session threads do (the requests of a kept
// connection in turn, pipelined requests included).
//
// The directory-serving functions (registered by RegisterServingFunctions):
//   AuthTrans  fn=t-open      [nocache=PREFIX]  everything is open; a request
//              is cacheable unless its URI begins with PREFIX (default
//              "/nocache/"; "/" makes nothing cacheable, as a host check does)
//   NameTrans  fn=t-docroot   root=DIR          the URI under DIR
//   PathCheck  fn=t-clean                       URIs that climb out: 404
//   ObjectType fn=t-type                        unless set: files under /cgi/
//              are programs, .html text/html, .txt text/plain, others
//              application/octet-stream
//   Service    fn=t-send      [cache=no]        a regular file (404 missing,
//              403 other kinds); a cacheable 200 enters the accelerator cache
//              unless cache=no
//   AddLog     fn=t-record                      "status length request" into
//              the list RecordedRequests() returns
#ifndef TESTS_SUPPORT_SERVING_H
#define TESTS_SUPPORT_SERVING_H

#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "platform/servercore/func.h"
#include "platform/servercore/http.h"

namespace ks::testing {

// Registers the directory-serving functions above (again is harmless).
void RegisterServingFunctions();

// The t-send service, for callers whose own Service function serves files
// beside other answers.
int ServeFile(pblock* pb, Session* sn, Request* rq);

// What t-record has logged since the last ClearRecordedRequests(), one
// "status content-length clf-request" line per request ("-" for a missing
// value).
std::vector<std::string> RecordedRequests();
void ClearRecordedRequests();

// Adds a directive of `stage` ("NameTrans", ...) with the name/value pairs
// `kv` (fn first) to `obj`.
void AddDirective(httpd_object* obj, const char* stage, std::initializer_list<const char*> kv);

// The server: Start resets the core's globals to their defaults (AcceptTimeout
// `accept_timeout` seconds), empties the accelerator cache, registers the
// directory-serving functions and `funcs` (may be null), builds the object
// "default" through `build`, makes that set the server's, listens on a free
// loopback port and starts `threads` serving threads. Stop (also on
// destruction) ends the threads, closes the listener, frees the object set
// and empties the cache. One server at a time: the core's globals are shared.
class ServingThreads {
 public:
  struct Options {
    int threads = 1;
    const FuncStruct* funcs = nullptr;
    std::function<void(httpd_object*)> build;
    int accept_timeout = 10;
  };

  ServingThreads() = default;
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;
  ~ServingThreads() { Stop(); }

  // False (with the reason in *error) when the listener cannot be made.
  bool Start(const Options& options, std::string* error = nullptr);
  void Stop();

  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void Serve();

  httpd_objset* os_ = nullptr;
  PRFileDesc* listener_ = nullptr;
  int port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
};

// Sends `bytes` to 127.0.0.1:port, half-closes when asked and reads until
// the server closes or `timeout_seconds` pass without data.
std::string RawExchange(int port, const std::string& bytes, bool half_close = true, int timeout_seconds = 20);

// The body of a raw HTTP answer (after the first blank line), "" without one.
std::string AnswerBody(const std::string& answer);

}  // namespace ks::testing

#endif
