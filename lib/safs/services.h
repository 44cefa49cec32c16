// Small Service-stage functions: an HTML file as the body of an error
// answer ("send-error"), a file followed by a trailer ("append-trailer"),
// refusing a response type ("disable-type"), the page for clients whose
// encryption is too weak, and the statistics page. The administration
// server does not register them; they are there for configurations that do.
#ifndef LIB_SAFS_SERVICES_H
#define LIB_SAFS_SERVICES_H

#include <string>
#include <vector>

#include "platform/servercore/records.h"

// "send-error" (path): the file at path with the status already set.
int service_send_error(pblock* pb, Session* sn, Request* rq);
// "append-trailer" (trailer: URL-encoded text; timefmt: a strftime format
// for ":LASTMOD:", the file's modification time). -3 when the client
// connection fails while the file is sent.
int service_trailer(pblock* pb, Session* sn, Request* rq);
// "disable-type": logs and refuses (-1).
int service_disable_type(pblock* pb, Session* sn, Request* rq);
// 403 with a page saying the client's key is too small.
int service_keytoosmall(pblock* pb, Session* sn, Request* rq);
// A plain-text statistics page (query "refresh=N" adds a Refresh header).
int service_dumpstats(pblock* pb, Session* sn, Request* rq);

namespace ks::safs {

// What the daemon reports to the statistics page. A report whose function
// is not installed (or answers false) is left out of the page.
struct ListenSocketStats {
  std::string address;  // empty: every address
  int port;
  int active, waiting, busy, idle;
  int min_threads, max_threads;
};
struct KeepAliveStats {
  int count, max, hits, flushes;
};
struct DaemonStatsProvider {
  bool (*listen_sockets)(std::vector<ListenSocketStats>* out);
  bool (*keep_alive)(KeepAliveStats* out);
};
void SetDaemonStatsProvider(const DaemonStatsProvider& provider);

}  // namespace ks::safs

#endif
