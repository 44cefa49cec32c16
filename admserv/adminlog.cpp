#include <cstring>
#include <string>

#include "admserv/admserv.h"
#include "lib/safs/clf.h"
#include "platform/servercore/util.h"

namespace {

// Whether the request is for a runtime command ("/<server id>/commands/..."):
// their queries carry what they act with, a new password among them. The
// path is read as the server normalises it ("//", "/./" and "/../" taken
// out), since a command written so is still one.
bool IsCommand(Request* rq) {
  const char* uri = pblock_findval("uri", rq->reqpb);
  if (!uri || uri[0] != '/') return false;
  std::string path = uri;
  util_uri_parse(path.data());
  path.resize(std::strlen(path.c_str()));
  size_t second = path.find('/', 1);
  return second != std::string::npos && path.compare(second, 10, "/commands/") == 0;
}

// The request line without its query: "GET /a/b?q HTTP/1.1" -> "GET /a/b HTTP/1.1".
std::string WithoutQuery(const char* line) {
  std::string s = line;
  size_t q = s.find('?');
  if (q == std::string::npos) return s;
  size_t end = s.find(' ', q);
  s.erase(q, end == std::string::npos ? std::string::npos : end - q);
  return s;
}

}  // namespace

int admin40_log_record(pblock* pb, Session* sn, Request* rq) {
  // A command's query, and the query of a task whose entry asks for it,
  // stays out of the access log whether or not the request was let in (a
  // failed login never reaches the check that reads the entry): the line
  // shows the path alone.
  if (!rq || !(pblock_find("logSuppress", rq->reqpb) || IsCommand(rq))) return clf_record(pb, sn, rq);
  const char* line = pblock_findval("clf-request", rq->reqpb);
  if (!line) return clf_record(pb, sn, rq);
  std::string full = line;
  pblock_replace("clf-request", WithoutQuery(line).c_str(), rq->reqpb);
  int rv = clf_record(pb, sn, rq);
  pblock_replace("clf-request", full.c_str(), rq->reqpb);
  return rv;
}
