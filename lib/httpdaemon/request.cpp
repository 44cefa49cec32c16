#include "lib/httpdaemon/request.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/httpdaemon/daemon.h"
#include "lib/httpdaemon/multihome.h"
#include "lib/httpdaemon/session.h"
#include "platform/base/version.h"
#include "platform/servercore/acl.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/misc.h"
#include "platform/servercore/net.h"
#include "platform/servercore/util.h"

// --- The head ----------------------------------------------------------------------

int HttpHeader::ScanHeader(const char* buffer, int len) {
  *this = HttpHeader{};
  request_buffer = buffer;
  if (!buffer || len <= 0) return 0;
  length = len;
  status = ks::core::http_parse_head(buffer, static_cast<size_t>(len), &head);
  if (status != 0) return 0;
  uri = head.target;
  protocol = head.protocol;
  referer = head.referer;
  user_agent = head.user_agent;
  authorization = head.authorization;
  if_modified_since = head.if_modified_since;
  host = head.host;
  version = head.version;
  keep_alive = head.keep_alive ? 1 : 0;
  range = head.range ? 1 : 0;
  head_length = static_cast<int>(head.length);
  if (version >= 101) more_data = len - head_length >= 4 ? 1 : 0;
  // What the core judges more closely goes to the core.
  if (head.method != "GET" || !head.authority.empty() || head.content_length[0] != '\0' || head.hosts > 1) {
    return 0;
  }
  return 1;
}

// --- Requests ------------------------------------------------------------------------

char* _inet_ntoa(const unsigned char* a, char* buf) {
  // "%d.%d.%d.%d", written by hand: the fast path's log line needs it for
  // every request.
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    unsigned v = a[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  *p = '\0';
  return buf;
}

HttpRequest::HttpRequest(DaemonProcessor* processor, DaemonSession* session)
    : DaemonRequest(processor, session ? session->client_socket() : nullptr, session) {}

void HttpRequest::InitializeRequest() {
  entry_ = nullptr;
  status_code_ = 0;
  status_text_ = nullptr;
  log_needed_ = 0;
  cleaned_up_ = 0;
  bytes_sent_ = 0;
  request_buffer_ = nullptr;
  csd_ = session_->client_socket();
  cipher_.clear();
}

int HttpRequest::Respond(char* buffer, int len) {
  // The waits on this client follow the core's rules for slow clients,
  // from a clean start for each request.
  ks::core::ClientClock clock;
  request_buffer_ = buffer;
  std::string user;
  int result;
  if (!header_.ScanHeader(buffer, len)) goto handoff;
  session_->set_client_may_send(header_.keep_alive != 0);
  // Input after a head whose answer ends the connection: closing with it
  // unread would reset the connection and the answer with it. The core
  // answers such a request and reads the input off before it closes. (An
  // answer may end the connection also when the keep-alive list has no room
  // for it.)
  if (header_.head_length < header_.length &&
      (!header_.keep_alive || http_get_keepalive_timeout() <= 0 || session_->MayBeRefused())) {
    goto handoff;
  }
  {
    const MultihomeDomain* d = session_->domain();
    // The reader leaves the bytes as they are (a request handed off is
    // read again by the core): the texts the lookups need are copied into
    // buffers kept with this request object.
    uri_text_.assign(header_.uri);
    host_text_.assign(header_.host);
    entry_ = accel_file_cache_lookup_uri(uri_text_.c_str(), header_.host.data() ? host_text_.c_str() : nullptr,
                                         &d->sa);
    if (!entry_ || entry_->acllist == nullptr) goto handoff;
    // The per-client checks of the functions that answered, for this client.
    char client_ip[16];
    _inet_ntoa(reinterpret_cast<const unsigned char*>(&session_->peer().inet.ip), client_ip);
    if (!accel_file_cache_client_passes(entry_, client_ip)) goto handoff;
    // Only what the fast path can log in full is answered here.
    for (const accel_log_t* l = entry_->logs; l; l = l->next) {
      if (!l->writer && !l->values_writer) goto handoff;
    }

    if (entry_->acllist != ACCEL_NO_ACL) {
      DaemonSession::Work work(session_);  // an evaluation may take time
      KSErr_s err{};
      pool_handle_t* pool = pool_create();
      ACLEvalHandle_t* eval = ACL_EvalNew(&err, pool);
      ACL_EvalSetACL(&err, eval, entry_->acllist);
      PList_t subject = PListCreate(pool, ACL_RESERVED_PROPS, 0, 0);
      PList_t resource = PListCreate(pool, ACL_RESERVED_PROPS, 0, 0);
      auto ip = static_cast<uintptr_t>(session_->peer().inet.ip);
      PListInitProp(subject, ACL_PROP_IP.index, ACL_PROP_IP.name, reinterpret_cast<const void*>(ip), nullptr);
      std::string authorization(header_.authorization);
      PListInitProp(subject, ACL_PROP_ACCEL_AUTHORIZATION.index, ACL_PROP_ACCEL_AUTHORIZATION.name,
                    header_.authorization.data() ? authorization.c_str() : nullptr, nullptr);
      ACL_EvalSetSubject(&err, eval, subject);
      ACL_EvalSetResource(&err, eval, resource);
      const char* rights[] = {"http_get", nullptr};
      const char* deny_type = nullptr;
      const char* deny_response = nullptr;
      const char* acl_tag = nullptr;
      int expr_num = 0;
      int allowed = ACL_EvalTestRights(&err, eval, rights, http_generic, &deny_type, &deny_response, &acl_tag,
                                       &expr_num);
      void* authuser = nullptr;
      if (PListGetValue(subject, ACL_PROP_USER.index, &authuser, nullptr) >= 0 && authuser) {
        user = static_cast<const char*>(authuser);
      }
      PListDestroy(subject);
      PListDestroy(resource);
      ACL_EvalDestroyNoDecrement(&err, pool, eval);
      kserrDispose(&err);
      pool_destroy(pool);
      if (allowed != ACL_RES_ALLOW) goto handoff;
    }

    if (header_.if_modified_since.data() && entry_->finfo.last_modified &&
        util_str_time_equal(std::string(header_.if_modified_since).c_str(), entry_->finfo.last_modified) == 0) {
      log_needed_ = 1;
      result = RespondNotModified();
      Cleanup(user.empty() ? nullptr : user.c_str(), nullptr);
      KeepPipelined(result);
      return result;
    }
    if (header_.range) goto handoff;

    log_needed_ = 1;
    int keep = header_.keep_alive;
    if (http_get_keepalive_timeout() <= 0 || (keep && !session_->MayKeep())) keep = 0;
    session_->set_keep_alive(keep);
    const accel_file_info_t& fi = entry_->finfo;
    // The header lines after the request line, for the hooks.
    const char* headers = header_.head.request_line.data() + header_.head.request_line.size();
    while (*headers == '\r' || *headers == '\n') ++headers;
    if (fi.before_send || fi.after_send) session_->HandBack();
    if (fi.before_send) {
      if (fi.before_send(entry_, headers, nullptr, fi.hook_data) < 0) {
        session_->set_keep_alive(0);
        session_->CloseClient();
        result = 0;
      } else {
        result = 1;
      }
    } else {
      // The answer may close the connection: its cipher is read first.
      const char* cipher = ks::core::conn_security_var(csd_, "cipher");
      cipher_ = cipher ? cipher : "";
      result = session_->HandleCachedResponse(csd_, entry_, keep, &bytes_sent_);
      if (!result) session_->set_keep_alive(0);
    }
    if (fi.after_send) fi.after_send(entry_, headers, nullptr, fi.hook_data);
    Cleanup(user.empty() ? nullptr : user.c_str(), nullptr);
    KeepPipelined(result);
    return result;
  }

handoff:
  result = UnacceleratedRespond();
  Cleanup(user.empty() ? nullptr : user.c_str(), nullptr);
  return result;
}

void HttpRequest::KeepPipelined(int kept) {
  // After the log line (which reads the request line where it lies): the
  // bytes after this head are the connection's next request.
  if (kept && session_->keep_alive() && header_.head_length < header_.length) {
    session_->KeepUnread(request_buffer_ + header_.head_length, header_.length - header_.head_length);
  }
}

int HttpRequest::RespondNotModified() {
  DaemonSession::Work work(session_);
  status_code_ = 304;
  char link[2048];
  char head[2048 + 128];
  if (CM_get_link_header(uri_text_.c_str(), link, sizeof link)) {
    std::snprintf(head, sizeof head, "%s%s \r\n%s%s", "HTTP/1.0 304 Use local copy\r\nServer: ",
                  ks::base::kServerVersion, link, "\r\n\r\n");
  } else {
    std::snprintf(head, sizeof head, "%s%s%s", "HTTP/1.0 304 Use local copy\r\nServer: ",
                  ks::base::kServerVersion, "\r\n\r\n");
  }
  status_text_ = "304 Use local copy";
  int n = static_cast<int>(std::strlen(head));
  PRInt32 sent = ks::core::client_send(csd_, head, n);
  if (sent != n) {
    ereport(DEGREE_FAILURE, "RespondNotModified(): Error writing to socket (%s)", system_errmsg());
    session_->set_keep_alive(0);
    session_->CloseClient();
    return 0;
  }
  bytes_sent_ = 0;
  if (header_.keep_alive && http_get_keepalive_timeout() > 0 && session_->MayKeep()) session_->set_keep_alive(1);
  return 1;
}

int HttpRequest::UnacceleratedRespond() {
  // The pipeline may take its time: the connections this thread took along
  // with this one go to other threads, and its accept place goes at its
  // first wait.
  DaemonSession::Work work(session_);
  const MultihomeDomain* d = session_->domain();
  int keep = 0;
  int unread = 0;
  char* buffer = session_->data();
  HandleSynchronousRequestSession(d->address, &d->sa, &session_->peer(), csd_, buffer, session_->bytes_read(), &keep,
                                  buffer, DaemonSession::sBuffer, &unread);
  if (keep == 1) {
    session_->set_keep_alive(1);
    session_->KeepUnread(buffer, unread);
  }
  return keep;
}

void HttpRequest::Cleanup(const char* user, const char* authorization) {
  if (cleaned_up_) return;
  cleaned_up_ = 1;
  if (!entry_) return;
  if (log_needed_) Log(user, authorization);
  accel_file_cache_use_decrement(entry_);
  entry_ = nullptr;
}

long long HttpRequest::Log(const char* user, const char* authorization) {
  char ip[16];
  _inet_ntoa(reinterpret_cast<const unsigned char*>(&session_->peer().inet.ip), ip);
  bool length_from_bytes = !entry_->content;
  std::string length = entry_->content ? entry_->content->length_text : std::to_string(bytes_sent_);
  // The request line, ended where its line end was (the head is read).
  const std::string_view line = header_.head.request_line;
  if (request_buffer_ && line.data()) request_buffer_[line.data() + line.size() - request_buffer_] = '\0';
  const char* request_line = line.data() ? line.data() : "";
  const char* status = status_text_ ? status_text_ : "200 OK";
  // The header values are views into the head: the logs get copies that
  // end where the values do.
  auto text = [](std::string_view v, std::string* keep) -> const char* {
    if (!v.data()) return nullptr;
    keep->assign(v);
    return keep->c_str();
  };
  std::string protocol, referer, user_agent, auth;
  accel_log_values_t values{};
  values.status = status;
  values.length = length.c_str();
  values.request = request_line;
  values.method = "GET";
  values.protocol = text(header_.protocol, &protocol);
  values.query = nullptr;
  values.uri = uri_text_.c_str();
  values.referer = text(header_.referer, &referer);
  values.user_agent = text(header_.user_agent, &user_agent);
  values.authorization = authorization ? authorization : text(header_.authorization, &auth);
  values.user = user;
  values.cipher = cipher_.empty() ? nullptr : cipher_.c_str();
  for (accel_log_t* l = entry_->logs; l; l = l->next) {
    char* found = nullptr;
    if (!l->iponly && !net_ip2host_cached(ip, 0, &found)) {
      session_->HandBack();  // a name lookup may take time
      found = net_ip2host(ip, 0);
    }
    const char* host = found ? found : ip;
    int rv = 0;
    if (l->values_writer) {
      values.host = host;
      rv = l->values_writer(l->name, &values);
    } else if (l->writer) {
      rv = l->writer(l->name, host, request_line, user, length.c_str(), status);
    }
    std::free(found);
    if (rv != 0) break;
  }
  long long bytes = length_from_bytes ? bytes_sent_ : (entry_->content ? entry_->content->length : 0);
  child_status2(status_code_ ? status_code_ : 200, bytes);
  return bytes;
}

void HandleSynchronousRequestSession(const char* listen_address, const struct sockaddr_in* local,
                                     const PRNetAddr* peer, PRFileDesc* csd, const char* data, int len,
                                     int* keep, char* unread, int unread_max, int* unread_length) {
  // The connection was made non-inheritable when it was accepted.
  *keep = 0;
  *unread_length = 0;
  struct sockaddr_in client {};
  client.sin_family = AF_INET;
  client.sin_port = peer->inet.port;
  client.sin_addr.s_addr = peer->inet.ip;
  Session* sn = session_create(csd, &client, local);
  if (!sn) return;
  netbuf* nb = sn->inbuf;
  std::memset(nb->address, 0, sizeof nb->address);
  if (listen_address) std::snprintf(nb->address, sizeof nb->address, "%s", listen_address);
  if (len > 0 && nb->pos >= nb->cursize) {
    if (!nb->inbuf) {
      nb->inbuf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(nb->maxsize)));
    }
    if (nb->inbuf) {
      int n = len < nb->maxsize ? len : nb->maxsize;
      std::memcpy(nb->inbuf, data, static_cast<size_t>(n));
      nb->pos = 0;
      nb->cursize = n;
    }
  }
  chcb(sn);
  if (sn->csd_open) {
    int left = nb->cursize - nb->pos;
    if (left <= unread_max) {
      if (left > 0) std::memcpy(unread, nb->inbuf + nb->pos, static_cast<size_t>(left));
      *unread_length = left > 0 ? left : 0;
      nb->pos = nb->cursize;
      *keep = 1;
    } else {
      // More pipelined bytes than the session's buffer holds: the answers
      // so far went out; the client sends the rest again. Closed in stages,
      // so that the close does not reset those answers.
      session_free(sn);
      net_close_staged(csd);
      return;
    }
  }
  session_free(sn);
}
