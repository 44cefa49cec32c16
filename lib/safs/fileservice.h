// "send-file": static files with conditional requests and byte ranges.
//
// The file is the request's "path". A plain answer is 200 with the whole
// file, Last-Modified, Content-Length and "Accept-Ranges: bytes" (304 when
// If-Modified-Since names the file's time), and enters the fast path's file
// cache when every function of the request allowed it.
//
// Range requests ("Range: bytes=..."):
//   - one satisfiable range: 206 with Content-Range "bytes first-last/size";
//   - several: 206 with a "multipart/x-byteranges" body, each part headed
//     "Content-type: <type>\nRange: bytes first-last/size\n\n";
//   - first-last past the end is cut at the end; "-N" is the last N bytes
//     (the whole file when N is larger);
//   - a range starting at or past the end (and "-0", and any range of an
//     empty file) cannot be satisfied: dropped; when none is left the answer
//     is 416 with Content-Range "bytes */size";
//   - a malformed range set (a reversed first-last, a range without '-',
//     something that is not a number), or more than kMaxRanges ranges, is
//     ignored and the whole file is sent;
//   - a ';' in the set is answered 501;
//   - a request with Unless-Modified-Since that does not name the file's
//     time gets the whole file.
// Offsets and sizes are 64-bit.
#ifndef LIB_SAFS_FILESERVICE_H
#define LIB_SAFS_FILESERVICE_H

#include <vector>

#include "platform/servercore/records.h"

// "send-file" (Service): 0 sent; -1 aborted with a status; -3 the client
// connection failed while sending.
int service_plain_file(pblock* pb, Session* sn, Request* rq);
// The range answer: -2 when the request is not a range request it answers
// (the caller sends the whole file), else 0, -1 or -3 as above.
int service_plain_range(pblock* pb, Session* sn, Request* rq);

namespace ks::safs {

// Most ranges one request may ask for; more are ignored (whole file).
inline constexpr int kMaxRanges = 32;

struct ByteRange {
  long long first;
  long long last;
};

// Parses the text after "bytes=" for a file of size bytes. Returns 1 with
// the satisfiable ranges in out, 0 when the set is to be ignored and the
// whole file sent (malformed, too many ranges, or ranges that together ask
// for more bytes than the file holds), -1 when no range is satisfiable.
// Overlapping and adjacent ranges are merged into one (the result is then
// in ascending order); otherwise the ranges keep the request's order. So an
// answer never holds a byte of the file twice.
int ParseByteRanges(const char* spec, long long size, std::vector<ByteRange>* out);

}  // namespace ks::safs

#endif
