// Requests: assigning a request to a connection, recording it and sending
// it; referral chasing (LDAPv3 referrals and search references, LDAPv2
// "Referral:" texts) with the re-encoding of the root request for each
// referred server.
//
// Referral policy. A connection opened to follow a referral is bound
// anonymously, unless it goes to the server the session itself was opened to
// (same host and port) and a rebind callback is set: only then are the
// callback's credentials used, so a password never travels to a server the
// caller did not name. A referral from a secure session to a plain server is
// not followed.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <strings.h>

#include "ldap/ldap_internal.h"

// Sends encoded requests, records them in the session, and spawns further requests when an answer
// points to another server. ksldapi_check_for_refs parses an answer and passes its URLs to the v3
// or v2 chaser; each URL followed becomes a re-encoded copy of the root request, which goes back
// through ksldapi_send_server_request as a child. Requests from one root form a tree: lr_parent
// points upward, and lr_child threads them into a single chain from the root. The root's encoding
// must stay readable while its tree may still grow. Locks are taken in the order result,
// connections, requests.
int ksldapi_send_initial_request(LDAP* ld, int msgid, unsigned long msgtype, const char* dn, BerElement* ber) {
  // A null DN on a bind becomes "", because a null bindreqdn means the request is not a bind at
  // all.
  return ksldapi_send_server_request(ld, ber, msgid, nullptr, nullptr, nullptr,
                                     msgtype == LDAP_REQ_BIND ? (dn ? dn : "") : nullptr, 0);
}

// Takes over ber whatever the outcome: it ends up in the recorded request or is freed on failure.
// A server list is freed here too when no connection is given. Returns msgid, or -1 with the
// request neither recorded nor counted in its parent.
int ksldapi_send_server_request(LDAP* ld, BerElement* ber, int msgid, LDAPRequest* parentreq, LDAPServer* srvlist,
                                LDAPConn* lc, const char* bindreqdn, int bind) {
  // A connection opened for a server list is bound at once, and the bind
  // waits for its result: the result-reading lock comes before the
  // connections lock, so take it first (referral chasing holds it already).
  std::optional<SessionLock> result_lock;
  // Held until the function returns. As the chasing code may hold it already, the lock has to be
  // re-entrant.
  if (!lc && srvlist && bind) result_lock.emplace(ld, LDAP_RESULT_LOCK);
  SessionLockOf<LDAP_CONN_LOCK> conn_lock(ld);
  bool raised_parent = false;
  if (!lc) {
    if (srvlist) {
      lc = ksldapi_find_connection(ld, srvlist, 1);
      if (!lc) {
        if (bind && parentreq) {
          // Opening the connection may wait for a bind result. The raised count makes the parent
          // look as if it still has a child outstanding meanwhile; it is lowered again whether or
          // not the open succeeded, and the real child is counted when it is linked.
          ++parentreq->lr_outrefcnt;
          raised_parent = true;
        }
        lc = ksldapi_new_connection(ld, &srvlist, 0, 1, bind);
      }
      ksldapi_free_servers(srvlist);
    } else {
      if (!ld->ld_defconn) {
        bool noreconnect;
        {
          SessionLockOf<LDAP_OPTION_LOCK> l(ld);
          noreconnect = (ld->ld_options & LDAP_BITOPT_NORECONNECT) != 0;
        }
        // With reconnecting disabled, only a bind may open the default connection; any other
        // request fails with LDAP_SERVER_DOWN.
        if (noreconnect && bindreqdn == nullptr) {
          ber_free(ber, 1);
          ksldapi_set_error(ld, LDAP_SERVER_DOWN);
          return -1;
        }
        if (ksldapi_open_ldap_defconn(ld) < 0) {
          ber_free(ber, 1);
          return -1;
        }
      }
      lc = ld->ld_defconn;
    }
  }
  if (raised_parent) --parentreq->lr_outrefcnt;
  bool async = (ld->ld_options & LDAP_BITOPT_ASYNC) != 0;
  // A connection still being set up is good enough for an asynchronous session only. With no
  // connection at all, the error already in the session is left as it is.
  if (!lc || (lc->lconn_status != LDAP_CONNST_CONNECTED && !(async && lc->lconn_status == LDAP_CONNST_CONNECTING))) {
    ber_free(ber, 1);
    if (lc) ksldapi_set_error(ld, LDAP_SERVER_DOWN);
    return -1;
  }
  // The request holds a reference on its connection; the failure paths below pair it with
  // ksldapi_free_connection.
  ++lc->lconn_refcnt;
  lc->lconn_lastused = time(nullptr);

  auto* lr = static_cast<LDAPRequest*>(ksldapi_calloc(1, sizeof(LDAPRequest)));
  char* binddn = bindreqdn ? ksldapi_strdup(bindreqdn) : nullptr;
  if (!lr || (bindreqdn && !binddn)) {
    ksldapi_free(lr);
    ksldapi_free(binddn);
    ber_free(ber, 1);
    ksldapi_free_connection(ld, lc, 0, 0);
    ksldapi_set_error(ld, LDAP_NO_MEMORY);
    return -1;
  }
  lr->lr_msgid = msgid;
  lr->lr_status = LDAP_REQST_INPROGRESS;
  lr->lr_res_errno = LDAP_SUCCESS;
  lr->lr_ber = ber;
  lr->lr_conn = lc;
  lr->lr_binddn = binddn;
  if (parentreq) {
    // The child keeps the root's message id as lr_origid, while its own lr_msgid differs.
    // lr_parentcnt is the hop depth: 0 for a root, 1 for the first referral.
    lr->lr_origid = parentreq->lr_origid;
    lr->lr_parentcnt = parentreq->lr_parentcnt + 1;
    lr->lr_parent = parentreq;
    ++parentreq->lr_outrefcnt;
    // Inserts right behind the parent in the chain. If R spawns A and then B, the chain is R, B,
    // A; if A then spawns C, it becomes R, B, A, C. A request thus always comes after its parent,
    // which ksldapi_free_request relies on.
    lr->lr_child = parentreq->lr_child;
    parentreq->lr_child = lr;
  } else {
    lr->lr_origid = msgid;
  }
  {
    SessionLockOf<LDAP_REQ_LOCK> l(ld);
    lr->lr_next = ld->ld_requests;
    if (lr->lr_next) lr->lr_next->lr_prev = lr;
    ld->ld_requests = lr;
  }
  // Only an asynchronous session defers a write that would block.
  int rc = ksldapi_ber_flush(ld, lc->lconn_sb, ber, 0, async ? 1 : 0);
  if (rc == -2 && async) {
    lr->lr_status = LDAP_REQST_WRITING;
    ksldapi_mark_select_write(ld, lc->lconn_sb);
  } else if (rc != 0) {
    ksldapi_set_error(ld, LDAP_SERVER_DOWN);
    // Frees ber through lr_ber and undoes the parent's count and chain link. It is told to leave
    // the connection alone, so the reference is dropped separately.
    ksldapi_free_request(ld, lr, 0);
    ksldapi_free_connection(ld, lc, 0, 0);
    return -1;
  } else {
    // Keep the request readable so that it can be re-encoded for referrals.
    ber_reset(ber, 1);
    if (async) lc->lconn_status = LDAP_CONNST_CONNECTED;
    ksldapi_mark_select_read(ld, lc->lconn_sb);
  }
  ksldapi_set_error(ld, LDAP_SUCCESS);
  return msgid;
}

LDAPRequest* ksldapi_find_request_by_msgid(LDAP* ld, int msgid) {
  SessionLockOf<LDAP_REQ_LOCK> l(ld);
  for (LDAPRequest* lr = ld->ld_requests; lr; lr = lr->lr_next) {
    if (lr->lr_msgid == msgid) return lr;
  }
  return nullptr;
}

// Releases one request and its stored result. A child is cut out of its tree; a root frees its
// whole chain first. A nonzero free_conn also drops the reference on the connection.
void ksldapi_free_request(LDAP* ld, LDAPRequest* lr, int free_conn) {
  if (!lr) return;
  if (lr->lr_parent) {
    // A child marked lr_merged does not lower the count here, so only unmerged ones are taken off
    // the parent's outstanding children.
    if (!lr->lr_merged) --lr->lr_parent->lr_outrefcnt;
    // Unlink from the spawned chain of the tree.
    for (LDAPRequest* p = lr->lr_parent; p; p = p->lr_child) {
      if (p->lr_child == lr) {
        p->lr_child = lr->lr_child;
        break;
      }
    }
  } else {
    // A root takes every request spawned from it along.
    while (lr->lr_child) {
      LDAPRequest* child = lr->lr_child;
      lr->lr_child = child->lr_child;
      // Clearing both links makes the recursive call treat the child as a childless root, so it
      // neither touches the parent's count nor walks the chain being taken apart.
      child->lr_parent = nullptr;
      child->lr_child = nullptr;
      ksldapi_free_request(ld, child, free_conn);
    }
  }
  if (free_conn && lr->lr_conn) {
    // Only the result reader passes free_conn, and it holds the connections
    // lock (ReadOneMessage, WaitForMessages).
    SessionLockOf<LDAP_CONN_LOCK>::AssertHeld(ld);
    ksldapi_free_connection(ld, lr->lr_conn, 0, 1);
  }
  {
    SessionLockOf<LDAP_REQ_LOCK> l(ld);
    if (lr->lr_prev) {
      lr->lr_prev->lr_next = lr->lr_next;
    } else if (ld->ld_requests == lr) {
      // The head is moved only if it is this request, so one that is not on the list leaves the
      // list intact.
      ld->ld_requests = lr->lr_next;
    }
    if (lr->lr_next) lr->lr_next->lr_prev = lr->lr_prev;
  }
  ber_free(lr->lr_ber, 1);
  ksldapi_free(lr->lr_res_error);
  ksldapi_free(lr->lr_res_matched);
  ldap_controls_free(lr->lr_res_ctrls);
  ksldapi_free(lr->lr_binddn);
  ksldapi_free(lr);
}

// An empty optional means there is no connected and bound default connection; an empty string
// means it is bound anonymously. The name is copied while the lock is held, so the result outlives
// changes to the connection.
std::optional<std::string> ksldapi_get_binddn(LDAP* ld) {
  SessionLockOf<LDAP_CONN_LOCK> l(ld);
  LDAPConn* lc = ld->ld_defconn;
  if (!lc || lc->lconn_status != LDAP_CONNST_CONNECTED || !lc->lconn_bound) return std::nullopt;
  return std::string(lc->lconn_binddn ? lc->lconn_binddn : "");
}

int ksldapi_append_referral(LDAP* ld, char** referralsp, const char* s) {
  size_t add = std::strlen(s);
  char* out;
  if (!*referralsp) {
    static const char kMarker[] = "Referral:\n";
    // sizeof kMarker counts the terminating zero: 11 + add bytes hold the 10 marker characters,
    // the URL and its zero.
    out = static_cast<char*>(ksldapi_malloc(sizeof kMarker + add));
    if (!out) return ksldapi_set_error(ld, LDAP_NO_MEMORY);
    std::memcpy(out, kMarker, sizeof kMarker - 1);
    std::memcpy(out + sizeof kMarker - 1, s, add + 1);
  } else {
    size_t have = std::strlen(*referralsp);
    // The 2 extra bytes are the newline separator and the final zero. If realloc fails,
    // *referralsp still points to the old, valid text.
    out = static_cast<char*>(ksldapi_realloc(*referralsp, have + add + 2));
    if (!out) return ksldapi_set_error(ld, LDAP_NO_MEMORY);
    out[have] = '\n';
    std::memcpy(out + have + 1, s, add + 1);
  }
  *referralsp = out;
  return LDAP_SUCCESS;
}

namespace {

// The root request of a tree.
LDAPRequest* RootOf(LDAPRequest* lr) {
  while (lr->lr_parent) lr = lr->lr_parent;
  return lr;
}

// Re-encodes the root request for a referred server: new message id, the
// URL's DN in place of the request's, everything else copied unchanged.
int ReencodeRequest(LDAP* ld, LDAPRequest* origreq, int msgid, LDAPURLDesc* ludp, BerElement** berp) {
  BerElement* src = ber_dup(origreq->lr_ber);
  if (!src) return LDAP_NO_MEMORY;
  // Reading starts at the first byte, wherever sending or an earlier pass left the position.
  src->ber_ptr = src->ber_buf;
  ber_len_t len;
  ber_int_t oldid, version = 0;
  ber_tag_t tag;
  char* msg_end = nullptr;
  char* op_end = nullptr;
  char* dn = nullptr;
  int rc = LDAP_SUCCESS;
  if (ber_skip_tag(src, &len) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
  if (rc == LDAP_SUCCESS) {
    // If the content starts at offset 2 and is 50 bytes long, msg_end is at 52. With the operation
    // ending at 40, the 12 bytes between are controls and are copied as they are.
    msg_end = src->ber_ptr + len;
    if (ber_get_int(src, &oldid) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
  }
  if (rc == LDAP_SUCCESS) {
    tag = ber_peek_tag(src, &len);
    if (tag == LBER_ERROR) rc = LDAP_DECODING_ERROR;
  }
  if (rc == LDAP_SUCCESS) {
    // A delete operation is the bare DN under the operation's tag, with no inner sequence to
    // enter, so it ends where the string ends.
    if (tag == LDAP_REQ_DELETE) {
      if (ber_get_stringa(src, &dn) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
      op_end = src->ber_ptr;
    } else {
      if (ber_skip_tag(src, &len) == LBER_ERROR) {
        rc = LDAP_DECODING_ERROR;
      } else {
        op_end = src->ber_ptr + len;
        // A bind has its version in front of the DN; it is read here so that it can be written
        // again.
        if (tag == LDAP_REQ_BIND && ber_get_int(src, &version) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
        if (rc == LDAP_SUCCESS && ber_get_stringa(src, &dn) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
      }
    }
  }
  if (rc != LDAP_SUCCESS) {
    kslberi_free(dn);
    ber_free(src, 0);
    return rc;
  }
  // A URL without a DN keeps the DN of the root request.
  const char* newdn = (ludp->lud_dn) ? ludp->lud_dn : dn;
  BerElement* ber = nullptr;
  if (ksldapi_alloc_ber_with_options(ld, &ber) != LDAP_SUCCESS) {
    kslberi_free(dn);
    ber_free(src, 0);
    return LDAP_NO_MEMORY;
  }
  int erc;
  if (tag == LDAP_REQ_DELETE) {
    erc = ber_printf(ber, "{its", msgid, tag, newdn);
  } else if (tag == LDAP_REQ_BIND) {
    erc = ber_printf(ber, "{it{is", msgid, tag, version, newdn);
  } else {
    // The message and operation sequences are left open here, so that the remaining bytes land
    // inside them; ber_put_seq closes them below, inner one first.
    erc = ber_printf(ber, "{it{s", msgid, tag, newdn);
  }
  if (erc != -1 && tag == LDAP_REQ_SEARCH && (ludp->lud_scope != -1 || ludp->lud_filter)) {
    // A search continuation reference may name the scope (and filter) the
    // next request must use (servers send "ldap://host/dn??sub"): put them
    // in place of the request's own.
    ber_int_t scope, deref, size, time, typesonly;
    char* filter_start;
    ber_len_t flen;
    // filter_start is taken before the tag is skipped, so that a filter copied unchanged keeps its
    // own tag and length.
    if (ber_scanf(src, "eeiib", &scope, &deref, &size, &time, &typesonly) == LBER_ERROR ||
        (filter_start = src->ber_ptr, ber_skip_tag(src, &flen)) == LBER_ERROR) {
      erc = -1;
    } else {
      // Steps over the old filter, which leaves the attribute list as the rest to copy below,
      // whether the filter is replaced or not.
      src->ber_ptr += flen;
      if (ludp->lud_scope != -1) scope = ludp->lud_scope;
      erc = ber_printf(ber, "eeiib", scope, deref, size, time, typesonly);
      if (erc != -1) {
        if (ludp->lud_filter) {
          // ksldapi_put_filter gets a writable copy, so the URL description stays unchanged.
          std::string copy(ludp->lud_filter);
          if (ksldapi_put_filter(ber, copy.data()) == -1) erc = -1;
        } else if (ber_write(ber, filter_start, static_cast<ber_len_t>(src->ber_ptr - filter_start), 0) < 0) {
          erc = -1;
        }
      }
    }
  }
  // For a delete the DN was the whole operation, so there is no rest and no inner sequence to
  // close.
  if (erc != -1 && tag != LDAP_REQ_DELETE) {
    // The rest of the operation, then close it.
    size_t rest = static_cast<size_t>(op_end - src->ber_ptr);
    if (rest && ber_write(ber, src->ber_ptr, static_cast<ber_len_t>(rest), 0) < 0) erc = -1;
    if (erc != -1 && ber_put_seq(ber) == -1) erc = -1;
  }
  if (erc != -1) {
    // Controls and anything else after the operation.
    size_t rest = static_cast<size_t>(msg_end - op_end);
    if (rest && ber_write(ber, op_end, static_cast<ber_len_t>(rest), 0) < 0) erc = -1;
    if (erc != -1 && ber_put_seq(ber) == -1) erc = -1;
  }
  kslberi_free(dn);
  ber_free(src, 0);
  if (erc == -1) {
    ber_free(ber, 1);
    return LDAP_ENCODING_ERROR;
  }
  *berp = ber;
  return LDAP_SUCCESS;
}

// Whether a server is the one the session was opened to.
bool IsSessionServer(LDAP* ld, const char* host, int port) {
  const char* defhost = ld->ld_defhost;
  // With no host configured the session counts as local: the port must match, and the host must be
  // absent or one of the two loopback spellings.
  if (!defhost || !*defhost) {
    return port == ld->ld_defport && (!host || strcasecmp(host, "127.0.0.1") == 0 || strcasecmp(host, "localhost") == 0);
  }
  const char* p = defhost;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    const char* end = p;
    while (*end && *end != ' ') ++end;
    std::string word(p, static_cast<size_t>(end - p));
    p = end;
    // Each word may carry its own port. With a default port of 389, "a:1389 b" stands for a on
    // 1389 and b on 389.
    int wport = ld->ld_defport;
    size_t colon = word.find(':');
    if (colon != std::string::npos) {
      wport = std::atoi(word.c_str() + colon + 1) & 0xffff;
      word.resize(colon);
    }
    if (host && strcasecmp(word.c_str(), host) == 0 && wport == port) return true;
  }
  return false;
}

// Follows one referral URL. *unknown is set when it is not followed.
int ChaseOneReferral(LDAP* ld, LDAPRequest* lr, LDAPRequest* origreq, const char* ref, bool* unknown) {
  *unknown = true;
  LDAPURLDesc* ludp = nullptr;
  if (ksldapi_url_parse(ref, &ludp, 0) != 0) return LDAP_SUCCESS;
  bool secure = (ludp->lud_options & LDAP_URL_OPT_SECURE) != 0;
  bool have_ssl = ld->ld_io_installed && ld->ld_io.io_ssl_enable;
  // Skips a secure URL when the session has no SSL support installed, and a plain URL when the
  // session itself is secure.
  if ((secure && !have_ssl) || (!secure && (ld->ld_options & LDAP_BITOPT_SSL))) {
    ldap_free_urldesc(ludp);
    return LDAP_SUCCESS;
  }
  // The id is drawn before encoding because it is part of the encoded message.
  int msgid = ksldapi_next_msgid(ld);
  BerElement* ber = nullptr;
  int rc = ReencodeRequest(ld, origreq, msgid, ludp, &ber);
  if (rc != LDAP_SUCCESS) {
    ldap_free_urldesc(ludp);
    return rc;
  }
  auto* srv = static_cast<LDAPServer*>(ksldapi_calloc(1, sizeof(LDAPServer)));
  if (!srv) {
    ber_free(ber, 1);
    ldap_free_urldesc(ludp);
    return ksldapi_set_error(ld, LDAP_NO_MEMORY);
  }
  const char* host = ludp->lud_host ? ludp->lud_host : ld->ld_defhost;
  if (host && !(srv->lsrv_host = ksldapi_strdup(host))) {
    ksldapi_free(srv);
    ber_free(ber, 1);
    ldap_free_urldesc(ludp);
    return ksldapi_set_error(ld, LDAP_NO_MEMORY);
  }
  // A URL without a port gets the standard one of its scheme, 636 for secure and 389 for plain.
  srv->lsrv_port = ludp->lud_port ? ludp->lud_port : (secure ? LDAPS_PORT : LDAP_PORT);
  if (secure) srv->lsrv_options |= LDAP_SRV_OPT_SECURE;
  ldap_free_urldesc(ludp);
  // From here ber and srv belong to the callee, even on failure. The parent is lr, the request
  // that was referred, and not the root, so the hop count grows along the path although the
  // encoding is taken from the root.
  if (ksldapi_send_server_request(ld, ber, msgid, lr, srv, nullptr, nullptr, 1) < 0) {
    return ldap_get_lderrno(ld, nullptr, nullptr);
  }
  *unknown = false;
  return LDAP_SUCCESS;
}

}  // namespace

namespace ks::ldap {

// Whether the rebind callback may supply credentials for this server.
bool MayRebindTo(LDAP* ld, const LDAPServer* srv) {
  // Matching host and port is not enough for a secure session: the server entry must be marked
  // secure as well. A null server is refused.
  return srv && IsSessionServer(ld, srv->lsrv_host, srv->lsrv_port) &&
         !(ld->ld_options & LDAP_BITOPT_SSL && !(srv->lsrv_options & LDAP_SRV_OPT_SECURE));
}

}  // namespace ks::ldap

// Treats the URLs as alternatives for the same data and stops at the first one followed, so both
// counts are at most 1. When none is followed, the outcome of the last attempt is returned.
int ksldapi_chase_v3_refs(LDAP* ld, LDAPRequest* lr, char** refs, int is_reference, int* totalcountp,
                          int* chasingcountp) {
  (void)is_reference;
  *totalcountp = *chasingcountp = 0;
  if (!refs || !refs[0]) return LDAP_SUCCESS;
  *totalcountp = 1;
  // With a limit of 5, requests at depth 0 to 4 may be followed and one at depth 5 is refused,
  // which is what ends a referral loop.
  if (lr->lr_parentcnt >= ld->ld_refhoplimit) return LDAP_REFERRAL_LIMIT_EXCEEDED;
  LDAPRequest* origreq = RootOf(lr);
  int rc = LDAP_SUCCESS;
  for (int i = 0; refs[i]; ++i) {
    bool unknown = true;
    rc = ChaseOneReferral(ld, lr, origreq, refs[i], &unknown);
    if (rc == LDAP_SUCCESS && !unknown) {
      *chasingcountp = 1;
      break;
    }
  }
  return rc;
}

// Unlike version 3 references, each URL line here is a referral of its own and is counted
// separately. The text in *errstrp is replaced by a new one holding URLs not followed, or by null
// if there are none.
int ksldapi_chase_v2_referrals(LDAP* ld, LDAPRequest* lr, char** errstrp, int* totalcountp, int* chasingcountp) {
  *totalcountp = *chasingcountp = 0;
  if (!errstrp || !*errstrp) return LDAP_SUCCESS;
  static const char kMarker[] = "Referral:\n";
  constexpr size_t kLen = sizeof kMarker - 1;
  char* text = *errstrp;
  size_t tlen = std::strlen(text);
  char* p = nullptr;
  // Looks for the marker in any letter case, anywhere in the text. Without it the text is an
  // ordinary error message and stays untouched.
  for (size_t i = 0; i + kLen <= tlen; ++i) {
    if (strncasecmp(text + i, kMarker, kLen) == 0) {
      p = text + i;
      break;
    }
  }
  if (!p) return LDAP_SUCCESS;
  if (lr->lr_parentcnt >= ld->ld_refhoplimit) {
    *totalcountp = 1;
    return LDAP_REFERRAL_LIMIT_EXCEEDED;
  }
  LDAPRequest* origreq = RootOf(lr);
  char* unfollowed = nullptr;
  int rc = LDAP_SUCCESS;
  std::string rest(p + kLen);
  size_t pos = 0;
  while (pos <= rest.size() && rc == LDAP_SUCCESS) {
    size_t nl = rest.find('\n', pos);
    std::string url = rest.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // One past the end marks the last line as done. For "u1\nu2", size 5, pos goes 0, 3, 6 and the
    // loop stops; a trailing newline only yields an empty URL, which is skipped.
    pos = nl == std::string::npos ? rest.size() + 1 : nl + 1;
    if (url.empty()) continue;
    ++*totalcountp;
    bool unknown = true;
    rc = ChaseOneReferral(ld, lr, origreq, url.c_str(), &unknown);
    if (rc == LDAP_SUCCESS && !unknown) {
      ++*chasingcountp;
    } else {
      int arc = ksldapi_append_referral(ld, &unfollowed, url.c_str());
      if (arc != LDAP_SUCCESS && rc == LDAP_SUCCESS) rc = arc;
    }
  }
  ksldapi_free(*errstrp);
  *errstrp = unfollowed;
  return rc;
}

// Returns how many referrals are being chased and leaves the final state in lr_res_errno,
// lr_res_error and lr_res_matched. An answer that cannot be parsed gives 0 and changes none of
// them.
int ksldapi_check_for_refs(LDAP* ld, LDAPRequest* lr, BerElement* ber, int ldapversion, int* totalcountp,
                           int* chasingcountp) {
  *totalcountp = *chasingcountp = 0;
  // A request that was itself spawned by a referral goes on chasing even if the option has been
  // switched off since.
  bool chase = lr->lr_parent != nullptr || (ld->ld_options & LDAP_BITOPT_REFERRALS) != 0;
  int code = 0;
  char* matched = nullptr;
  char* errmsg = nullptr;
  char** refs = nullptr;
  int rc = LDAP_SUCCESS;
  if (lr->lr_res_msgtype == LDAP_RES_SEARCH_REFERENCE) {
    // A search reference carries no result code, so it is given the referral code and shares the
    // version 3 path below.
    code = LDAP_REFERRAL;
    if (ksldapi_parse_reference(ld, ber, &refs, nullptr) != LDAP_SUCCESS) return 0;
  } else {
    LDAPControl** ctrls = nullptr;
    // Response controls are kept for a root request only; those of referred servers are not asked
    // for, so the caller sees the controls of the server it queried.
    if (ksldapi_parse_result(ld, lr->lr_res_msgtype, ber, &code, &matched, &errmsg, &refs,
                             lr->lr_parent ? nullptr : &ctrls) != LDAP_SUCCESS) {
      return 0;
    }
    ldap_controls_free(lr->lr_res_ctrls);
    lr->lr_res_ctrls = ctrls;
  }
  if (chase) {
    if (code == LDAP_REFERRAL && refs && refs[0]) {
      rc = ksldapi_chase_v3_refs(ld, lr, refs, lr->lr_res_msgtype == LDAP_RES_SEARCH_REFERENCE, totalcountp,
                                 chasingcountp);
    } else if (ldapversion == LDAP_VERSION2 && code != LDAP_SUCCESS) {
      rc = ksldapi_chase_v2_referrals(ld, lr, &errmsg, totalcountp, chasingcountp);
    }
  } else if (code == LDAP_REFERRAL && refs && refs[0]) {
    *totalcountp = 0;
  }
  ldap_value_free(refs);
  // The request takes ownership of both strings, replacing those of an earlier message. The v2
  // chaser may have exchanged errmsg by now.
  ksldapi_free(lr->lr_res_error);
  lr->lr_res_error = errmsg;
  ksldapi_free(lr->lr_res_matched);
  lr->lr_res_matched = matched;
  if (rc == LDAP_SUCCESS) {
    // Equal counts mean nothing is left over. One referral followed out of one turns LDAP_REFERRAL
    // into success; with chasing off both counts are 0 and the server's code stands.
    if (*totalcountp == *chasingcountp) {
      lr->lr_res_errno = (*chasingcountp > 0 && (code == LDAP_PARTIAL_RESULTS || code == LDAP_REFERRAL)) ? LDAP_SUCCESS : code;
    } else {
      // Some referral was not followed: two version 2 URLs with one followed give counts 2 and 1,
      // hence LDAP_PARTIAL_RESULTS.
      lr->lr_res_errno = ldapversion >= LDAP_VERSION3 ? LDAP_REFERRAL : LDAP_PARTIAL_RESULTS;
    }
  } else {
    lr->lr_res_errno = rc;
  }
  return *chasingcountp;
}
