#include "admserv/admserv.h"
#include "lib/safs/clf.h"

int admin40_log_record(pblock* pb, Session* sn, Request* rq) {
  // A task whose entry asks for it stays out of the access log.
  if (rq && pblock_find("logSuppress", rq->reqpb)) return KS_PROCEED;
  return clf_record(pb, sn, rq);
}
