// Results: waiting for responses on all connections of a session, reading
// whole messages, routing the responses of referral children into their
// root request, queueing responses nobody has asked for yet, grouping the
// entries and references of a search into one chain, and handing messages
// to the caller.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>
#include <ctime>

#include "ldap/ldap_internal.h"

namespace {

constexpr int kUndecided = -2;

// Answers the reader queued for other threads during one pass over the
// connections; delivered to their waiters once the pass has released the
// connection and request locks (the waiter list comes before those).
struct PendingPosts {
  static constexpr int kMax = 8;
  int ids[kMax];
  bool finals[kMax];
  int n = 0;
  bool overflow = false;  // more than kMax: every waiter looks again
  void Add(int id, bool final) {
    if (n == kMax) {
      overflow = true;
      return;
    }
    ids[n] = id;
    finals[n] = final;
    ++n;
  }
};

bool IsSearchType(int t) { return t == LDAP_MSG_ENTRY || t == LDAP_MSG_RESULT || t == LDAP_MSG_REFERENCE; }

bool IsAbandoned(LDAP* ld, int msgid) {
  SessionLockOf<LDAP_ABANDON_LOCK> l(ld);
  if (!ld->ld_abandoned) return false;
  for (int i = 0; ld->ld_abandoned[i] != -1; ++i) {
    if (ld->ld_abandoned[i] == msgid) return true;
  }
  return false;
}

void Unabandon(LDAP* ld, int msgid) {
  SessionLockOf<LDAP_ABANDON_LOCK> l(ld);
  if (!ld->ld_abandoned) return;
  int i = 0;
  while (ld->ld_abandoned[i] != -1 && ld->ld_abandoned[i] != msgid) ++i;
  if (ld->ld_abandoned[i] == -1) return;
  for (; ld->ld_abandoned[i] != -1; ++i) ld->ld_abandoned[i] = ld->ld_abandoned[i + 1];
}

LDAPMessage* NewMessage(int msgid, int type, BerElement* ber) {
  auto* m = static_cast<LDAPMessage*>(ksldapi_calloc(1, sizeof(LDAPMessage)));
  if (!m) return nullptr;
  m->lm_msgid = msgid;
  m->lm_msgtype = type;
  m->lm_ber = ber;
  return m;
}

bool ChainHasResult(const LDAPMessage* m) {
  for (; m; m = m->lm_chain) {
    if (m->lm_msgtype == LDAP_MSG_RESULT) return true;
  }
  return false;
}

// Whether a queued response must wait because its request still has
// referrals outstanding.
bool WaitingForReferrals(LDAP* ld, const LDAPMessage* m) {
  if (m->lm_msgtype == LDAP_MSG_ENTRY || m->lm_msgtype == LDAP_MSG_REFERENCE) return false;
  LDAPRequest* lr = ksldapi_find_request_by_msgid(ld, m->lm_msgid);
  return lr && lr->lr_outrefcnt > 0;
}

// Makes `m` the message after prev in the response queue (its head when
// prev is null).
void QueueAfter(LDAP* ld, LDAPMessage* prev, LDAPMessage* m) REQUIRES(ld->ld_cap_resp) {
  if (prev) {
    prev->lm_next = m;
  } else {
    ld->ld_responses = m;
  }
}

// Takes the queued chain lm (after prev) out of the response queue and
// gives it: the whole chain when `whole` or it is one message, else only its
// first message, the rest of the run staying queued in its place.
LDAPMessage* TakeFromQueue(LDAP* ld, LDAPMessage* prev, LDAPMessage* lm, bool whole) REQUIRES(ld->ld_cap_resp) {
  LDAPMessage* next = lm->lm_next;
  if (whole || !lm->lm_chain) {
    QueueAfter(ld, prev, next);
  } else {
    LDAPMessage* rest = lm->lm_chain;
    rest->lm_next = next;
    rest->lm_runtail = lm->lm_runtail == lm ? nullptr : lm->lm_runtail;
    QueueAfter(ld, prev, rest);
    lm->lm_chain = nullptr;
  }
  lm->lm_next = nullptr;
  lm->lm_runtail = nullptr;
  return lm;
}

// Looks for a queued response; returns its type with *result set, or 0.
int CheckResponseQueue(LDAP* ld, int msgid, int all, LDAPMessage** result) {
  // The request list (looked at for outstanding referrals) comes before the
  // response queue.
  SessionLockOf<LDAP_REQ_LOCK> req(ld);
  SessionLockOf<LDAP_RESP_LOCK> l(ld);
  LDAPMessage* prev = nullptr;
  LDAPMessage* lm = ld->ld_responses;
  while (lm) {
    LDAPMessage* next = lm->lm_next;
    if (IsAbandoned(ld, lm->lm_msgid)) {
      QueueAfter(ld, prev, next);
      Unabandon(ld, lm->lm_msgid);
      ldap_msgfree(lm);
      lm = next;
      continue;
    }
    if (msgid == LDAP_MSGID_ANY || lm->lm_msgid == msgid) {
      bool take = true;
      if (IsSearchType(lm->lm_msgtype) && all && !ChainHasResult(lm)) take = false;
      if (take && WaitingForReferrals(ld, lm)) take = false;
      if (!take) {
        if (msgid != LDAP_MSGID_ANY) return 0;
        prev = lm;
        lm = next;
        continue;
      }
      *result = TakeFromQueue(ld, prev, lm, all);
      ksldapi_set_error(ld, LDAP_SUCCESS);
      // A whole chain reports the type of the message that completed it.
      LDAPMessage* last = lm;
      while (last->lm_chain) last = last->lm_chain;
      return last->lm_msgtype;
    }
    prev = lm;
    lm = next;
  }
  return 0;
}

// Builds the final response of a request tree from its accumulated outcome.
BerElement* BuildResult(LDAP* ld, LDAPRequest* lr) {
  BerElement* ber = nullptr;
  if (ksldapi_alloc_ber_with_options(ld, &ber) != LDAP_SUCCESS) return nullptr;
  // The server's own controls on its final response (a paging cookie) follow
  // the accumulated outcome.
  if (ber_printf(ber, "{it{ess}", lr->lr_msgid, static_cast<unsigned int>(lr->lr_res_msgtype), lr->lr_res_errno,
                 lr->lr_res_matched ? lr->lr_res_matched : "", lr->lr_res_error ? lr->lr_res_error : "") == -1 ||
      (lr->lr_res_ctrls && lr->lr_res_ctrls[0] && !ksldapi_encode_controls(lr->lr_res_ctrls, ber)) ||
      ber_printf(ber, "}") == -1) {
    ber_free(ber, 1);
    return nullptr;
  }
  ber_reset(ber, 1);
  ber_len_t len;
  ber_int_t id;
  if (ber_skip_tag(ber, &len) == LBER_ERROR || ber_get_int(ber, &id) == LBER_ERROR) {
    ber_free(ber, 1);
    return nullptr;
  }
  return ber;
}

void MergeChild(LDAP* ld, LDAPRequest* parent, LDAPRequest* child) {
  if (child->lr_res_errno == LDAP_PARTIAL_RESULTS) {
    parent->lr_res_errno = LDAP_PARTIAL_RESULTS;
    if (child->lr_res_error && *child->lr_res_error) {
      // The child's text is a "Referral:" list; add its URLs.
      const char* urls = child->lr_res_error;
      const char* nl = std::strchr(urls, '\n');
      if (nl && strncasecmp(urls, "Referral:", 9) == 0) urls = nl + 1;
      ksldapi_append_referral(ld, &parent->lr_res_error, urls);
    }
  } else if (child->lr_res_errno != LDAP_SUCCESS && parent->lr_res_errno == LDAP_SUCCESS) {
    parent->lr_res_errno = child->lr_res_errno;
    ksldapi_free(parent->lr_res_error);
    parent->lr_res_error = ksldapi_strdup(child->lr_res_error);
    if (child->lr_res_errno >= LDAP_NO_SUCH_OBJECT && child->lr_res_errno <= 47) {
      ksldapi_free(parent->lr_res_matched);
      parent->lr_res_matched = ksldapi_strdup(child->lr_res_matched);
    }
  }
}

// Reads one message from a connection. Returns the message type handed out
// (with *result), kUndecided, or -1 with the session error set.
int ReadOneMessage(LDAP* ld, int msgid, int all, LDAPConn* lc, LDAPMessage** result, PendingPosts* posts)
    REQUIRES(ld->ld_cap_conn) {
  if (!lc->lconn_ber && ksldapi_alloc_ber_with_options(ld, &lc->lconn_ber) != LDAP_SUCCESS) return -1;
  ber_len_t len;
  ksldapi_set_errno(ld, 0);
  ber_tag_t tag = ber_get_next(lc->lconn_sb, &len, lc->lconn_ber);
  if (tag != LBER_SEQUENCE) {
    if (tag == LBER_DEFAULT) {
      int err = ksldapi_get_errno(ld);
      if (err == EAGAIN || err == EWOULDBLOCK) return kUndecided;
      ksldapi_set_error(ld, LDAP_SERVER_DOWN);
      ksldapi_connection_lost(ld, lc->lconn_sb);
      return -1;
    }
    ber_free(lc->lconn_ber, 1);
    lc->lconn_ber = nullptr;
    ksldapi_set_error(ld, LDAP_LOCAL_ERROR);
    return -1;
  }
  // The message moves into the connection's slab, and the receiving element
  // stays for the next one; a body too large for a slab goes on in the
  // element it arrived in.
  BerElement* ber = ks::ber::TakeMessage(lc->lconn_ber, &lc->lconn_slab);
  if (!ber) {
    ber = lc->lconn_ber;
    lc->lconn_ber = nullptr;
  }
  ber_int_t id;
  if (ber_get_int(ber, &id) == LBER_ERROR) {
    ber_free(ber, 1);
    ksldapi_set_error(ld, LDAP_DECODING_ERROR);
    return -1;
  }
  LDAPRequest* lr = ksldapi_find_request_by_msgid(ld, id);
  if (IsAbandoned(ld, id) || !lr) {
    ber_free(ber, 1);
    return kUndecided;
  }
  tag = ber_peek_tag(ber, &len);
  if (tag == LBER_ERROR) {
    ber_free(ber, 1);
    ksldapi_set_error(ld, LDAP_DECODING_ERROR);
    return -1;
  }
  int type = tag == LDAP_RES_SEARCH_ENTRY       ? LDAP_MSG_ENTRY
             : tag == LDAP_RES_SEARCH_RESULT    ? LDAP_MSG_RESULT
             : tag == LDAP_RES_SEARCH_REFERENCE ? LDAP_MSG_REFERENCE
                                                : static_cast<int>(tag);
  int outid = lr->lr_origid;
  lr->lr_res_msgtype = static_cast<int>(tag);
  int total = 0, chased = 0;
  if (type != LDAP_MSG_ENTRY) {
    chased = ksldapi_check_for_refs(ld, lr, ber, lc->lconn_version, &total, &chased);
    if (chased > 0) {
      ber_free(ber, 1);
      lr->lr_status = LDAP_REQST_CHASINGREFS;
      if (type == LDAP_MSG_REFERENCE) return kUndecided;
      // A final response whose referrals are being followed: the children's
      // results complete the request later.
      return kUndecided;
    }
  }
  bool may_hand_out = true;
  if (type != LDAP_MSG_ENTRY && type != LDAP_MSG_REFERENCE) {
    bool simple = lr->lr_outrefcnt == 0 && !lr->lr_parent && total == 0 && !lr->lr_child;
    if (tag == LDAP_RES_BIND && !lr->lr_parent && lr->lr_conn) {
      int code = -1;
      if (ksldapi_parse_result(ld, LDAP_RES_BIND, ber, &code, nullptr, nullptr, nullptr, nullptr) == LDAP_SUCCESS &&
          code == LDAP_SUCCESS) {
        ksldapi_free(lr->lr_conn->lconn_binddn);
        lr->lr_conn->lconn_binddn = lr->lr_binddn;
        lr->lr_binddn = nullptr;
        lr->lr_conn->lconn_bound = 1;
      }
    }
    if (lr->lr_parent) {
      ber_free(ber, 1);
      ber = nullptr;
    }
    LDAPRequest* cur = lr;
    while (cur->lr_parent && !cur->lr_merged) {
      LDAPRequest* parent = cur->lr_parent;
      MergeChild(ld, parent, cur);
      cur->lr_merged = 1;
      --parent->lr_outrefcnt;
      cur = parent;
      if (cur->lr_outrefcnt > 0) break;
    }
    if (cur->lr_outrefcnt == 0 && !cur->lr_parent && cur->lr_res_msgtype != LDAP_RES_SEARCH_ENTRY &&
        cur->lr_res_msgtype != LDAP_RES_SEARCH_REFERENCE) {
      outid = cur->lr_msgid;
      type = cur->lr_res_msgtype == LDAP_RES_SEARCH_RESULT ? LDAP_MSG_RESULT : cur->lr_res_msgtype;
      if (!simple) {
        ber_free(ber, 1);
        ber = BuildResult(ld, cur);
        if (!ber) {
          ksldapi_free_request(ld, cur, 1);
          ksldapi_set_error(ld, LDAP_ENCODING_ERROR);
          return -1;
        }
      }
      ksldapi_free_request(ld, cur, 1);
    } else {
      may_hand_out = false;
    }
  }
  if (!ber) return kUndecided;
  LDAPMessage* m = NewMessage(outid, type, ber);
  if (!m) {
    ber_free(ber, 1);
    ksldapi_set_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  bool complete = false;
  if (may_hand_out) {
    if (ld->ld_cache_on && type == LDAP_MSG_ENTRY) ksldapi_add_result_to_cache(ld, m);
    if (msgid == LDAP_MSGID_ANY || msgid == outid) {
      if (type == LDAP_MSG_RESULT) {
        complete = true;
      } else if (!(all && (type == LDAP_MSG_ENTRY || type == LDAP_MSG_REFERENCE))) {
        *result = m;
        ksldapi_set_error(ld, LDAP_SUCCESS);
        return type;
      }
    }
  }
  SessionLockOf<LDAP_RESP_LOCK> l(ld);
  LDAPMessage* prev = nullptr;
  LDAPMessage* chain = ld->ld_responses;
  while (chain && chain->lm_msgid != outid) {
    prev = chain;
    chain = chain->lm_next;
  }
  if (chain) {
    // Append after the run of entries and references, replacing what
    // followed it (a result queued while referrals were outstanding).
    // The head remembers the end of its run of entries and references, so
    // that a search of many entries is not quadratic.
    LDAPMessage* tail = chain->lm_runtail;
    if (!tail) {
      LDAPMessage* p = chain;
      while (p && (p->lm_msgtype == LDAP_MSG_ENTRY || p->lm_msgtype == LDAP_MSG_REFERENCE)) {
        tail = p;
        p = p->lm_chain;
      }
    }
    if (!tail) {
      // The chain holds only a non-search message: the new one replaces it.
      m->lm_next = chain->lm_next;
      QueueAfter(ld, prev, m);
      chain->lm_next = nullptr;
      ldap_msgfree(chain);
      chain = m;
      m->lm_runtail = (type == LDAP_MSG_ENTRY || type == LDAP_MSG_REFERENCE) ? m : nullptr;
    } else {
      ldap_msgfree(tail->lm_chain);
      tail->lm_chain = m;
      if (type == LDAP_MSG_ENTRY || type == LDAP_MSG_REFERENCE) chain->lm_runtail = m;
    }
    if (!complete) {
      if (may_hand_out && posts) posts->Add(outid, type != LDAP_MSG_ENTRY && type != LDAP_MSG_REFERENCE);
      return kUndecided;
    }
    *result = TakeFromQueue(ld, prev, chain, all);
    ksldapi_set_error(ld, LDAP_SUCCESS);
    return all ? type : (*result)->lm_msgtype;
  }
  if (complete) {
    *result = m;
    ksldapi_set_error(ld, LDAP_SUCCESS);
    return type;
  }
  m->lm_next = ld->ld_responses;
  m->lm_runtail = (type == LDAP_MSG_ENTRY || type == LDAP_MSG_REFERENCE) ? m : nullptr;
  ld->ld_responses = m;
  if (may_hand_out && posts) posts->Add(outid, type != LDAP_MSG_ENTRY && type != LDAP_MSG_REFERENCE);
  return kUndecided;
}

// ---------------------------------------------------------------------------
// Hand-over of results between threads. The waiter list (lock 12) holds the
// threads sleeping in ldap_result while another reads. The reader, holding
// the result lock (11), wakes a sleeper when an answer for it is queued; when
// it releases the result lock it wakes the oldest sleeper to read next. A
// sleeper looks at the queue and tries the result lock under the waiter-list
// lock before it sleeps, and the reader posts and hands over under that lock
// too, so no wake-up falls between a look and a sleep.

bool HoldsOtherLocks(LDAP* ld) {
  const void* me = ksldapi_thread_key(ld);
  for (int n = 0; n < LDAP_MAX_LOCK; ++n) {
    if (n != LDAP_RESULT_LOCK && ld->ld_locks[n].owner.load(std::memory_order_acquire) == me) return true;
  }
  return false;
}

void Signal(LDAP* ld, LDAPWaiter* w) {
  // A failing signal hook cannot fail the reader's own call; the sleeper
  // finds the flag when it next wakes (its time-out or the next hand-over).
  ld->ld_extra_thread.cond_signal(w->lw_cond);
}

// With lock 12: the waiter of msgid (else one waiting for any id) learns
// that an answer is queued. A waiter for a whole search is woken only by its
// final response.
void PostToWaiter(LDAP* ld, int msgid, bool final) REQUIRES(ld->ld_cap_pend) {
  LDAPWaiter* any = nullptr;
  for (LDAPWaiter* w = ld->ld_waiters; w; w = w->lw_next) {
    if (w->lw_posted || (w->lw_all && !final)) continue;
    if (w->lw_msgid == msgid) {
      w->lw_posted = 1;
      Signal(ld, w);
      return;
    }
    if (w->lw_msgid == LDAP_MSGID_ANY && !any) any = w;
  }
  if (any) {
    any->lw_posted = 1;
    Signal(ld, any);
  }
}

void WakeAllWaiters(LDAP* ld) REQUIRES(ld->ld_cap_pend) {
  for (LDAPWaiter* w = ld->ld_waiters; w; w = w->lw_next) {
    if (w->lw_posted) continue;
    w->lw_posted = 1;
    Signal(ld, w);
  }
}

// With lock 12: the oldest sleeper not yet told is told to come and read
// (one already woken for its answer only if there is no other).
void PassBaton(LDAP* ld) REQUIRES(ld->ld_cap_pend) {
  LDAPWaiter* pick = nullptr;
  for (LDAPWaiter* w = ld->ld_waiters; w; w = w->lw_next) {
    if (w->lw_baton) continue;
    if (!w->lw_posted) {
      pick = w;
      break;
    }
    if (!pick) pick = w;
  }
  if (!pick) return;
  pick->lw_baton = 1;
  Signal(ld, pick);
}

// Delivers the posts of one pass; the reader holds the result lock. Where
// it also holds other locks (a referral bind read inside another read), the
// waiter list cannot be taken: every waiter is told to look again later.
void Deliver(LDAP* ld, PendingPosts& posts) {
  if (posts.n == 0 && !posts.overflow && !ld->ld_wake_all) return;
  if (HoldsOtherLocks(ld)) {
    ld->ld_wake_all = true;
  } else {
    SessionLockOf<LDAP_PEND_LOCK> l(ld);
    if (posts.overflow || ld->ld_wake_all) {
      ld->ld_wake_all = false;
      WakeAllWaiters(ld);
    } else {
      for (int i = 0; i < posts.n; ++i) PostToWaiter(ld, posts.ids[i], posts.finals[i]);
    }
  }
  posts = PendingPosts{};
}

// Only search answers go to the memory cache; its attachment is read under
// its lock (another thread may detach it). The bind of a referral
// connection, whose result is read while the connections and request locks
// are held, is no search answer: the memory-cache lock, which comes before
// those, is not taken then.
void AppendToMemcache(LDAP* ld, int rc, int all, LDAPMessage* result) {
  if (!result || (rc != LDAP_MSG_ENTRY && rc != LDAP_MSG_RESULT) || result->lm_fromcache) return;
  LDAPMemoryCache* mc = nullptr;
  ldap_memcache_get(ld, &mc);
  if (mc) ldap_memcache_append(ld, result->lm_msgid, all || rc == LDAP_MSG_RESULT, result);
}

timeval Remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left < 0) left = 0;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
  return tv;
}

bool HasBufferedBytes(LDAPConn* lc) {
  Sockbuf* sb = lc->lconn_sb;
  return sb && sb->sb_buf && sb->sb_ptr < sb->sb_end;
}

int WaitForMessages(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) {
  if (ld->ld_cache_on && ld->ld_cache.cache_result) {
    SessionLockOf<LDAP_CACHE_LOCK> l(ld);
    int rc = ld->ld_cache.cache_result(ld, msgid, all, timeout, result);
    if (rc != 0) return rc;
    if (ld->ld_cache_strategy == LDAP_CACHE_LOCALDB) {
      ksldapi_set_error(ld, LDAP_TIMEOUT);
      return 0;
    }
  }
  if (msgid != LDAP_MSGID_ANY) {
    SessionLockOf<LDAP_CONN_LOCK> conn(ld);
    LDAPRequest* lr = ksldapi_find_request_by_msgid(ld, msgid);
    if (!lr) {
      ksldapi_set_error(ld, LDAP_PARAM_ERROR, nullptr, "unknown message id");
      return -1;
    }
    if (lr->lr_conn && lr->lr_conn->lconn_status == LDAP_CONNST_DEAD) {
      ksldapi_free_request(ld, lr, 1);
      ksldapi_set_error(ld, LDAP_SERVER_DOWN);
      return -1;
    }
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline{};
  if (timeout) {
    deadline = Clock::now() + std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
  }
  bool hand_over = ksldapi_hand_over(ld);
  for (;;) {
    int rc = kUndecided;
    bool buffered = false;
    PendingPosts posts;
    {
      SessionLockOf<LDAP_CONN_LOCK> conn(ld);
      SessionLockOf<LDAP_REQ_LOCK> req(ld);
      for (LDAPConn* lc = ld->ld_conns; lc; lc = lc->lconn_next) {
        if (lc->lconn_status == LDAP_CONNST_CONNECTED && HasBufferedBytes(lc)) {
          buffered = true;
          rc = ReadOneMessage(ld, msgid, all, lc, result, hand_over ? &posts : nullptr);
          break;
        }
      }
    }
    if (hand_over) Deliver(ld, posts);
    if (rc != kUndecided) return rc;
    if (buffered) continue;  // more may be waiting in the read-ahead buffer
    timeval tv{};
    timeval* tvp = nullptr;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      tv.tv_sec = static_cast<time_t>(left / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
      tvp = &tv;
    }
    int n = ksldapi_do_ldap_select(ld, tvp);
    if (n == 0) {
      ksldapi_set_error(ld, LDAP_TIMEOUT);
      return 0;
    }
    if (n < 0) {
      if ((ld->ld_options & LDAP_BITOPT_RESTART) && ksldapi_get_errno(ld) == EINTR) continue;
      ksldapi_set_error(ld, LDAP_SERVER_DOWN);
      SessionLockOf<LDAP_CONN_LOCK> conn(ld);
      ksldapi_connection_lost(ld, nullptr);
      return -1;
    }
    {
      SessionLockOf<LDAP_CONN_LOCK> conn(ld);
      SessionLockOf<LDAP_REQ_LOCK> req(ld);
      // Reading may open connections (referrals) or free them (a finished
      // request tree), so work from a snapshot and skip what went away.
      std::vector<LDAPConn*> snapshot;
      for (LDAPConn* lc = ld->ld_conns; lc; lc = lc->lconn_next) snapshot.push_back(lc);
      for (LDAPConn* lc : snapshot) {
        if (rc != kUndecided) break;
        bool alive = false;
        for (LDAPConn* p = ld->ld_conns; p; p = p->lconn_next) alive = alive || p == lc;
        if (!alive) continue;
        if (lc->lconn_status == LDAP_CONNST_CONNECTED && ksldapi_is_read_ready(ld, lc->lconn_sb)) {
          rc = ReadOneMessage(ld, msgid, all, lc, result, hand_over ? &posts : nullptr);
        } else if ((ld->ld_options & LDAP_BITOPT_ASYNC) && msgid != LDAP_MSGID_ANY &&
                   lc->lconn_status == LDAP_CONNST_CONNECTING && ksldapi_is_write_ready(ld, lc->lconn_sb)) {
          LDAPRequest* lr = ksldapi_find_request_by_msgid(ld, msgid);
          if (lr && lr->lr_conn == lc) {
            int frc = ksldapi_ber_flush(ld, lc->lconn_sb, lr->lr_ber, 0, 1);
            if (frc == 0) {
              lc->lconn_status = LDAP_CONNST_CONNECTED;
              lr->lr_status = LDAP_REQST_INPROGRESS;
              ber_reset(lr->lr_ber, 1);
              ksldapi_mark_select_clear(ld, lc->lconn_sb);
              ksldapi_mark_select_read(ld, lc->lconn_sb);
              *result = nullptr;
              rc = LDAP_RES_BIND;
            } else if (frc == -1) {
              ksldapi_set_error(ld, LDAP_SERVER_DOWN);
              ksldapi_free_request(ld, lr, 0);
              ksldapi_free_connection(ld, lc, 1, 0);
              if (ld->ld_defconn == lc) ld->ld_defconn = nullptr;
              rc = -1;
            }
          }
        }
      }
    }
    if (hand_over) Deliver(ld, posts);
    if (rc != kUndecided) return rc;
    if (timeout && Clock::now() >= deadline) {
      ksldapi_set_error(ld, LDAP_TIMEOUT);
      return 0;
    }
  }
}

}  // namespace

int ksldapi_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) {
  if (!result) {
    ksldapi_set_error(ld, LDAP_PARAM_ERROR);
    SessionLockOf<LDAP_RESULT_LOCK>::Unlock(ld);
    return -1;
  }
  *result = nullptr;
  int rc = CheckResponseQueue(ld, msgid, all, result);
  if (rc == 0 || !*result) {
    *result = nullptr;
    rc = WaitForMessages(ld, msgid, all, timeout, result);
  }
  AppendToMemcache(ld, rc, all, *result);
  SessionLockOf<LDAP_RESULT_LOCK>::Unlock(ld);
  return rc;
}

void ksldapi_post_result(LDAP* ld, int msgid, bool final) {
  PendingPosts posts;
  posts.Add(msgid, final);
  Deliver(ld, posts);
}

void ksldapi_pass_reading(LDAP* ld, bool wake_all) {
  SessionLockOf<LDAP_PEND_LOCK> l(ld);
  if (wake_all) WakeAllWaiters(ld);
  PassBaton(ld);
}

int ksldapi_wait_result(LDAP* ld, int msgid, int all, const std::chrono::steady_clock::time_point* deadline,
                        LDAPMessage** result) {
  const LDAPExtraThreadFunctions& xf = ld->ld_extra_thread;
  *result = nullptr;
  SessionLockOf<LDAP_PEND_LOCK>::Lock(ld);
  bool baton = false;
  int rc;
  for (;;) {
    {
      // The queue and the request list are looked at together: the reader
      // frees a request and queues its final answer under the request lock.
      SessionLockOf<LDAP_REQ_LOCK> req(ld);
      rc = CheckResponseQueue(ld, msgid, all, result);
      if (rc > 0 && *result) break;
      *result = nullptr;
      if (msgid != LDAP_MSGID_ANY && !ksldapi_find_request_by_msgid(ld, msgid)) {
        ksldapi_set_error(ld, LDAP_PARAM_ERROR, nullptr, "unknown message id");
        rc = -1;
        break;
      }
    }
    // Taken for the caller, which the return value tells (-3): the analysis
    // does not follow the lock out, so it is taken by number here.
    if (ksldapi_trylock(ld, LDAP_RESULT_LOCK)) {
      rc = -3;
      break;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      ksldapi_set_error(ld, LDAP_TIMEOUT);
      rc = 0;
      break;
    }
    void* cond = xf.cond_alloc && xf.cond_free && xf.cond_wait && xf.cond_signal ? xf.cond_alloc() : nullptr;
    if (!cond) {
      ksldapi_set_error(ld, LDAP_NO_MEMORY);
      rc = -1;
      break;
    }
    LDAPWaiter w{cond, msgid, all, 0, 0, ld->ld_waiters_tail, nullptr};
    if (w.lw_prev) {
      w.lw_prev->lw_next = &w;
    } else {
      ld->ld_waiters = &w;
    }
    ld->ld_waiters_tail = &w;
    int wrc = 0;
    while (!w.lw_posted && !w.lw_baton) {
      timeval tv{};
      if (deadline) {
        if (std::chrono::steady_clock::now() >= *deadline) break;
        tv = Remaining(*deadline);
      }
      wrc = ksldapi_cond_wait(ld, cond, LDAP_PEND_LOCK, deadline ? &tv : nullptr);
      if (wrc != 0) break;
    }
    if (w.lw_prev) {
      w.lw_prev->lw_next = w.lw_next;
    } else {
      ld->ld_waiters = w.lw_next;
    }
    if (w.lw_next) {
      w.lw_next->lw_prev = w.lw_prev;
    } else {
      ld->ld_waiters_tail = w.lw_prev;
    }
    xf.cond_free(cond);
    if (w.lw_baton) baton = true;
    if (wrc != 0) {
      ksldapi_set_error(ld, LDAP_NO_MEMORY);
      rc = -1;
      break;
    }
  }
  // Told to read but leaving without doing so: the next sleeper reads.
  if (baton && rc != -3) PassBaton(ld);
  SessionLockOf<LDAP_PEND_LOCK>::Unlock(ld);
  if (rc > 0) AppendToMemcache(ld, rc, all, *result);
  return rc;
}

int ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) {
  if (!ld) return -1;
  if (!ksldapi_hand_over(ld)) {
    SessionLockOf<LDAP_RESULT_LOCK>::Lock(ld);
    return ksldapi_result(ld, msgid, all, timeout, result);
  }
  if (!result) {
    ksldapi_set_error(ld, LDAP_PARAM_ERROR);
    return -1;
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline{};
  if (timeout) {
    deadline = Clock::now() + std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
  }
  // Read if no other thread does; else sleep until the reader hands over
  // this thread's answer or the reading itself.
  while (!SessionLockOf<LDAP_RESULT_LOCK>::TryLock(ld)) {
    int rc = ksldapi_wait_result(ld, msgid, all, timeout ? &deadline : nullptr, result);
    if (rc == -3) {
      SessionLockOf<LDAP_RESULT_LOCK>::AssertHeld(ld);
      break;
    }
    if (rc != -2) return rc;
  }
  timeval left{};
  if (timeout) left = Remaining(deadline);
  return ksldapi_result(ld, msgid, all, timeout ? &left : nullptr, result);
}

int ldap_msgfree(LDAPMessage* lm) {
  int type = 0;
  while (lm) {
    LDAPMessage* next = lm->lm_chain;
    type = lm->lm_msgtype;
    ber_free(lm->lm_ber, 1);
    ksldapi_free(lm);
    lm = next;
  }
  return type;
}

int ldap_msgdelete(LDAP* ld, int msgid) {
  if (!ld) return -1;
  LDAPMessage* found = nullptr;
  {
    SessionLockOf<LDAP_RESP_LOCK> l(ld);
    LDAPMessage* prev = nullptr;
    for (LDAPMessage* lm = ld->ld_responses; lm; prev = lm, lm = lm->lm_next) {
      if (lm->lm_msgid == msgid) {
        QueueAfter(ld, prev, lm->lm_next);
        lm->lm_next = nullptr;
        found = lm;
        break;
      }
    }
  }
  if (!found) return -1;
  int type = ldap_msgfree(found);
  if (type == LDAP_MSG_ENTRY || type == LDAP_MSG_REFERENCE) return -1;
  return 0;
}

int ldap_msgtype(LDAPMessage* lm) { return lm ? lm->lm_msgtype : -1; }
int ldap_msgid(LDAPMessage* lm) { return lm ? lm->lm_msgid : -1; }

namespace ks::ldap {

int WaiterCount(LDAP* ld) {
  SessionLockOf<LDAP_PEND_LOCK> l(ld);
  int n = 0;
  for (LDAPWaiter* w = ld->ld_waiters; w; w = w->lw_next) ++n;
  return n;
}

int QueuedResponses(LDAP* ld, int msgid) {
  SessionLockOf<LDAP_RESP_LOCK> l(ld);
  int n = 0;
  for (LDAPMessage* m = ld->ld_responses; m; m = m->lm_next) n += msgid == LDAP_MSGID_ANY || m->lm_msgid == msgid;
  return n;
}

}  // namespace ks::ldap

void ksldapi_add_result_to_cache(LDAP* ld, LDAPMessage* m) {
  if (!ld->ld_cache.cache_add || m->lm_msgtype != LDAP_MSG_ENTRY) return;
  char* dn = ldap_get_dn(ld, m);
  if (!dn) return;
  LDAPMod** mods = nullptr;
  int count = 0, cap = 0;
  BerElement* ber = nullptr;
  bool ok = true;
  for (char* a = ldap_first_attribute(ld, m, &ber); a; a = ldap_next_attribute(ld, m, ber)) {
    if (count + 2 >= cap) {
      cap += 5;
      auto** n = static_cast<LDAPMod**>(ksldapi_realloc(mods, static_cast<size_t>(cap) * sizeof(LDAPMod*)));
      if (!n) {
        ldap_memfree(a);
        ok = false;
        break;
      }
      mods = n;
    }
    auto* mod = static_cast<LDAPMod*>(ksldapi_calloc(1, sizeof(LDAPMod)));
    if (!mod) {
      ldap_memfree(a);
      ok = false;
      break;
    }
    mod->mod_op = LDAP_MOD_BVALUES;
    mod->mod_type = a;
    mod->mod_bvalues = ldap_get_values_len(ld, m, a);
    mods[count++] = mod;
    mods[count] = nullptr;
  }
  ldap_ber_free(ber, 0);
  if (ok && !mods) {
    // An entry without attributes is still an entry the cache must see:
    // its modifications are only the time stamp.
    cap = 2;
    mods = static_cast<LDAPMod**>(ksldapi_calloc(static_cast<size_t>(cap), sizeof(LDAPMod*)));
    ok = mods != nullptr;
  }
  if (ok && ldap_get_lderrno(ld, nullptr, nullptr) == LDAP_SUCCESS) {
    char now[32];
    std::snprintf(now, sizeof now, "%ld", static_cast<long>(time(nullptr)));
    berval tv{static_cast<ber_len_t>(std::strlen(now)), now};
    berval* tvs[2] = {&tv, nullptr};
    LDAPMod timemod{LDAP_MOD_BVALUES, const_cast<char*>("cachedtime"), {}};
    timemod.mod_bvalues = tvs;
    mods[count] = &timemod;
    mods[count + 1] = nullptr;
    {
      SessionLockOf<LDAP_CACHE_LOCK> l(ld);
      ld->ld_cache.cache_add(ld, -1, LDAP_MSG_ENTRY, dn, mods);
    }
    mods[count] = nullptr;
  }
  // The hook copies what it keeps; the library releases the DN and the
  // modifications after the call.
  ldap_mods_free(mods, 1);
  ldap_memfree(dn);
}
