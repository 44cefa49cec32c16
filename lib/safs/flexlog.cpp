// Flexible access logs (see flexlog.h).
#include "lib/safs/flexlog.h"

#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "lib/safs/clf.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/misc.h"

namespace {

constexpr char kDefaultFormat[] =
    "%Ses->client.ip% - %Req->vars.auth-user% [%SYSDATE%] \"%Req->reqpb.clf-request%\" "
    "%Req->srvhdrs.clf-status% %Req->srvhdrs.content-length%\n";

// The fast-path variables, by id (1-13); 14 is literal text.
const char* const kFastNames[] = {
    nullptr,
    "Req->srvhdrs.clf-status",
    "Req->srvhdrs.content-length",
    "Ses->client.ip",
    "Req->reqpb.clf-request",
    "Req->reqpb.method",
    "Req->reqpb.protocol",
    "Req->reqpb.query",
    "Req->reqpb.uri",
    "Req->headers.referer",
    "Req->headers.user-agent",
    "Req->headers.authorization",
    "Req->vars.auth-user",
    "SYSDATE",
};
constexpr int kClientId = 3;  // Ses->client.ip: the name, or the address
constexpr int kLiteralId = 14;

// Written in the Init stage, before the daemon's threads; read-only after.
fclog* fcl = nullptr;

std::string sysdate() {
  char date[32];
  char sign;
  int hours, minutes;
  ks::safs::ClfDate(ft_time(), date, &sign, &hours, &minutes);
  char zone[16];
  std::snprintf(zone, sizeof zone, " %c%02d%02d", sign, hours % 100, minutes % 100);
  return std::string(date) + zone;
}

std::string status_code(const char* status) {
  if (!status) return "";
  const char* sp = std::strchr(status, ' ');
  return sp ? std::string(status, static_cast<size_t>(sp - status)) : std::string(status);
}

// What the log shows of an Authorization header: the scheme word alone
// ("Basic"), never the credentials after it. A value that is not a scheme
// word followed by a blank may itself be a credential and shows as missing.
const char* auth_scheme(const char* value, std::string* out) {
  if (!value) return nullptr;
  size_t n = std::strspn(value, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-");
  if (n == 0 || (value[n] != ' ' && value[n] != '\t')) return nullptr;
  out->assign(value, n);
  return out->c_str();
}

fclog* find_log(const char* name) {
  for (fclog* l = fcl; l; l = l->next) {
    if (std::strcmp(l->name, name) == 0) return l;
  }
  return nullptr;
}

int fast_id(const std::string& var) {
  for (int id = 1; id <= 13; ++id) {
    if (var.compare(0, std::strlen(kFastNames[id]), kFastNames[id]) == 0) return id;
  }
  return 0;
}

// The fast ids of a log's tokens, or null when a variable has none.
int* tokens_to_ids(const fclog* log) {
  auto* ids = static_cast<int*>(std::calloc(static_cast<size_t>(log->ntokens) + 1, sizeof(int)));
  if (!ids) return nullptr;
  for (int i = 0; i < log->ntokens; ++i) {
    const flex_tokens& t = log->tokens[i];
    if (!t.variable) {
      ids[i] = kLiteralId;
      continue;
    }
    ids[i] = fast_id(std::string(log->format + t.offset, static_cast<size_t>(t.length)));
    if (ids[i] == 0) {
      std::free(ids);
      return nullptr;
    }
  }
  ids[log->ntokens] = 0;
  return ids;
}

// Whether a log with fast ids prints the client's name, which may cost a
// reverse lookup.
bool prints_client(const fclog* log) {
  for (int i = 0; i < log->ntokens; ++i) {
    if (log->fast_ids[i] == kClientId) return true;
  }
  return false;
}

const char* client_host(pblock* pb, Session* sn) {
  const char* ip = sn ? pblock_findval("ip", sn->client) : nullptr;
  if (pb && pblock_find("iponly", pb)) return ip;
  const char* host = sn ? session_dns_lookup(sn, 0) : nullptr;
  return host ? host : ip;
}

// The value of a variable for the generic expansion, or false when missing.
bool token_value(const std::string& var, const char* request, pblock* pb, Session* sn, Request* rq,
                 std::string* out) {
  auto take = [&](const char* v) {
    if (!v) return false;
    *out = v;
    return true;
  };
  if (var.compare(0, 7, "pblock.") == 0) return take(pb ? pblock_findval(var.c_str() + 7, pb) : nullptr);
  if (var.compare(0, 12, "Ses->client.") == 0) {
    if (var == "Ses->client.ip") return take(client_host(pb, sn));
    return take(sn ? pblock_findval(var.c_str() + 12, sn->client) : nullptr);
  }
  if (!rq) return false;
  if (var.compare(0, 10, "Req->vars.") == 0) return take(pblock_findval(var.c_str() + 10, rq->vars));
  if (var.compare(0, 11, "Req->reqpb.") == 0) {
    if (var == "Req->reqpb.clf-request") return take(request);
    return take(pblock_findval(var.c_str() + 11, rq->reqpb));
  }
  if (var.compare(0, 13, "Req->headers.") == 0) {
    const char* header = var.c_str() + 13;
    const char* v = pblock_findval(header, rq->headers);
    if (strcasecmp(header, "authorization") == 0 || strcasecmp(header, "proxy-authorization") == 0) {
      std::string scheme;
      return take(auth_scheme(v, &scheme));
    }
    return take(v);
  }
  if (var.compare(0, 13, "Req->srvhdrs.") == 0) {
    if (var == "Req->srvhdrs.clf-status") {
      const char* s = pblock_findval("status", rq->srvhdrs);
      if (!s) return false;
      *out = status_code(s);
      return true;
    }
    return take(pblock_findval(var.c_str() + 13, rq->srvhdrs));
  }
  if (var == "SYSDATE") {
    *out = sysdate();
    return true;
  }
  *out = "-";
  return true;
}

// Builds a line from the pieces of the format; reserve is what must stay
// free after each piece (4 on the generic path, 2 on the fast path).
template <typename ValueFn>
std::string build_line(const fclog* log, size_t reserve, ValueFn value) {
  std::string line;
  for (int i = 0; i < log->ntokens; ++i) {
    const flex_tokens& t = log->tokens[i];
    std::string piece;
    if (!t.variable) {
      piece.assign(log->format + t.offset, static_cast<size_t>(t.length));
    } else {
      std::string v;
      if (!value(i, std::string(log->format + t.offset, static_cast<size_t>(t.length)), &v)) v = "-";
      // The format may put any value between quotes: each is escaped as
      // the quoted fields of the common log are.
      if (log->delimit) piece = "%";
      ks::safs::AppendLogQuoted(piece, v);
      if (log->delimit) piece += "%";
    }
    if (line.size() + piece.size() + reserve > FLEX_MAX_LINE) {
      // The line is cut before this piece; it still ends with its line
      // feed so that the next record starts on a line of its own.
      ereport(DEGREE_NOTICE, "flex log buffer overflow- greater than %d characters", FLEX_MAX_LINE);
      break;
    }
    line += piece;
  }
  line += '\n';
  return line;
}

// The line of a log with fast ids from the values of ids 1-12 (index 0
// unused; authorization is reduced to its scheme word here).
std::string fast_line(const fclog* log, const char* const (&given)[13]) {
  const char* values[13];
  std::copy(std::begin(given), std::end(given), values);
  std::string code = status_code(values[1]);
  values[1] = code.empty() ? nullptr : code.c_str();
  std::string scheme;
  values[11] = auth_scheme(values[11], &scheme);
  return build_line(log, 2, [&](int i, const std::string&, std::string* out) {
    int id = log->fast_ids[i];
    if (id == 13) {
      *out = sysdate();
      return true;
    }
    if (id < 1 || id > 12 || !values[id]) return false;
    *out = values[id];
    return true;
  });
}

int write_line(fclog* log, const std::string& line) {
  return logbuf_write(log->writer, line.data(), static_cast<int>(line.size()));
}

// The daemon's fast path hands its answers' lines here.
int accel_values_writer(const char* name, const accel_log_values_t* v) {
  return flex_log_accel(name, v->status, v->length, v->host, v->request, v->method, v->protocol, v->query, v->uri,
                        v->referer, v->user_agent, v->authorization, v->user);
}

int init_error(pblock* pb, const char* fmt, const char* a, const char* b = nullptr) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  pblock_replace("error", buf, pb);
  return -1;
}

bool skipped_parameter(const char* name) {
  return std::strcmp(name, "fn") == 0 || std::strncmp(name, "format.", 7) == 0 ||
         std::strncmp(name, "delimit.", 8) == 0 || std::strcmp(name, "buffer-size") == 0 ||
         std::strcmp(name, "thread-buffer-size") == 0 || std::strcmp(name, "num-buffers") == 0 ||
         std::strcmp(name, "error") == 0;
}

}  // namespace

int flexOffsets(const char* format, flex_tokens* tokens, char delim) {
  int n = 0;
  const char* p = format ? format : "";
  auto add = [&](const char* start, const char* end, int variable) {
    if (n >= FLEX_MAX_TOKENS) return false;
    tokens[n++] = {static_cast<int>(start - format), static_cast<int>(end - start), variable};
    return true;
  };
  // The next unescaped delimiter at or after q, or the end.
  auto next_delim = [&](const char* q) {
    for (; *q; ++q) {
      if (*q == delim && (q == format || q[-1] != '\\')) return q;
    }
    return q;
  };
  bool truncated = false;
  while (true) {
    const char* lit_end = next_delim(p);
    if (!add(p, lit_end, 0)) {
      truncated = true;
      break;
    }
    if (!*lit_end) break;
    const char* var = lit_end + 1;
    const char* var_end = next_delim(var);
    if (!add(var, var_end, 1)) {
      truncated = true;
      break;
    }
    if (!*var_end) break;
    p = var_end + 1;
    if (!*p) break;
  }
  if (truncated) ereport(DEGREE_NOTICE, "Truncating log to %d tokens", FLEX_MAX_TOKENS);
  tokens[n] = {-1, 0, 0};
  return n;
}

int flex_init(pblock* pb, Session*, Request*) {
  bool as_root = ::geteuid() == 0;
  logbuf_init();
  // Answers of the daemon's fast path get their lines through the same
  // builder; a log without fast ids sends its requests to the pipeline.
  accel_register_log_values_writer(flex_log, accel_values_writer, flex_log_tokens);
  accel_register_log_host_test(flex_log, flex_log_prints_host);
  while (pb_param* pp = pblock_remove("server-version", pb)) param_free(pp);
  std::vector<std::pair<std::string, std::string>> logs;
  for (pb_param* pp : pb->params) {
    if (!skipped_parameter(pp->name)) logs.emplace_back(pp->name, pp->value);
  }
  int rv = 0;
  for (const auto& [name, path] : logs) {
    std::string format_key = "format." + name;
    const char* format = pblock_findval(format_key.c_str(), pb);
    if (!format) format = kDefaultFormat;
    SYS_FILE fd = system_fopenWA(path.c_str());
    if (fd == SYS_ERROR_FD) return init_error(pb, "can't open logfile %s (%s)", path.c_str(), system_errmsg());
    std::string header = std::string("format=") + format + "\n";
    if (header.size() > FLEX_MAX_LINE) header.resize(FLEX_MAX_LINE);
    // The header is checked and written under the file's lock, and the size
    // is read after the lock is taken: two processes opening the same new
    // log write one header between them.
    bool locked = system_flock(fd) == 0;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      SYS_FILE rd = system_fopenRO(path.c_str());
      if (rd == SYS_ERROR_FD) {
        std::string err = system_errmsg();
        if (locked) system_ulock(fd);
        system_fclose(fd);
        return init_error(pb, "can't open logfile %s (%s)", path.c_str(), err.c_str());
      }
      std::string first(header.size(), '\0');
      size_t got = 0;
      int n = 0;
      while (got < first.size() && (n = system_fread(rd, first.data() + got, static_cast<int>(first.size() - got))) > 0) {
        got += static_cast<size_t>(n);
      }
      std::string err = n < 0 ? system_errmsg() : "";
      system_fclose(rd);
      if (n < 0) {
        if (locked) system_ulock(fd);
        system_fclose(fd);
        return init_error(pb, "can't read logfile %s (%s)", path.c_str(), err.c_str());
      }
      // Lines of two formats under one header could not be read back: a
      // file that does not begin with exactly this format's header is left
      // alone and the log is not opened.
      if (got != header.size() || first != header) {
        if (locked) system_ulock(fd);
        system_fclose(fd);
        return init_error(pb, "must cycle logfile %s before changing format", path.c_str());
      }
    } else if (locked) {
      system_fwrite(fd, header.data(), static_cast<int>(header.size()));
    }
    if (locked) system_ulock(fd);
    auto* log = new fclog{};
    log->fd = fd;
    log->delimit = pblock_find(("delimit." + name).c_str(), pb) ? 1 : 0;
    log->name = system_strdup(name.c_str());
    log->format = system_strdup(format);
    log->writer = logbuf_new(pb, fd);
    log->path = system_strdup(path.c_str());
    log->ntokens = flexOffsets(log->format, log->tokens, '%');
    log->fast_ids = tokens_to_ids(log);
    log->next = fcl;
    fcl = log;
    if (as_root && conf_globals.userpw) {
      if (::chown(path.c_str(), conf_globals.userpw->pw_uid, conf_globals.userpw->pw_gid) != 0) {
        ereport(DEGREE_CONFIG, "flex-init: can't give logfile %s to its user (%s)", path.c_str(), system_errmsg());
      }
    }
  }
  return rv;
}

int flex_log(pblock* pb, Session* sn, Request* rq) {
  const char* name = pblock_findval("name", pb);
  if (!name) name = "global";
  const char* request = rq ? pblock_findval("clf-request", rq->reqpb) : nullptr;
  if (!request || !fcl) return KS_NOACTION;
  fclog* log = find_log(name);
  if (!log) {
    log_error(DEGREE_CONFIG, "common-log", sn, rq, "cannot find log named %s", name);
    return KS_ABORTED;
  }
  std::string line;
  if (log->fast_ids) {
    // The client's name may cost a reverse lookup: asked only when the
    // format prints it.
    const char* host = prints_client(log) ? client_host(pb, sn) : nullptr;
    const char* values[13] = {nullptr,
                              pblock_findval("status", rq->srvhdrs),
                              pblock_findval("content-length", rq->srvhdrs),
                              host,
                              request,
                              pblock_findval("method", rq->reqpb),
                              pblock_findval("protocol", rq->reqpb),
                              pblock_findval("query", rq->reqpb),
                              pblock_findval("uri", rq->reqpb),
                              pblock_findval("referer", rq->headers),
                              pblock_findval("user-agent", rq->headers),
                              pblock_findval("authorization", rq->headers),
                              pblock_findval("auth-user", rq->vars)};
    line = fast_line(log, values);
  } else {
    line = build_line(log, 4, [&](int, const std::string& var, std::string* out) {
      return token_value(var, request, pb, sn, rq, out);
    });
  }
  write_line(log, line);
  return KS_PROCEED;
}

int flex_log_accel(const char* name, const char* status, const char* length, const char* host, const char* request,
                   const char* method, const char* protocol, const char* query, const char* uri,
                   const char* referer, const char* user_agent, const char* authorization, const char* user) {
  fclog* log = name ? find_log(name) : nullptr;
  if (!log) {
    ereport(DEGREE_CONFIG, "flex-log cannot find log named %s", name ? name : "(none)");
    return -1;
  }
  if (!log->fast_ids) {
    // The daemon asks flex_log_tokens before it answers on the fast path;
    // a caller that did not is told once.
    if (!log->accel_refused.exchange(1)) {
      ereport(DEGREE_CONFIG, "flex-log log named %s cannot take lines of the fast path", log->name);
    }
    return -1;
  }
  const char* values[13] = {nullptr, status, length, host, request, method, protocol,
                            query,   uri,    referer, user_agent, authorization, user};
  write_line(log, fast_line(log, values));
  return 0;
}

int flex_log_tokens(const char* name) {
  fclog* log = name ? find_log(name) : nullptr;
  return log && log->fast_ids ? 1 : 0;
}

int flex_log_prints_host(const char* name) {
  fclog* log = name ? find_log(name) : nullptr;
  return log && log->fast_ids && !prints_client(log) ? 0 : 1;
}

void flexTerminate(void*) {
  while (fclog* l = fcl) {
    fcl = l->next;
    // The writer goes first: it may still hold lines for the file.
    if (l->writer) logbuf_close(l->writer);
    system_fclose(l->fd);
    std::free(l->name);
    std::free(l->format);
    std::free(l->fast_ids);
    std::free(l->path);
    delete l;
  }
}
