/*
 * Writes the server's access log in the common log format, with the cipher and the client's user
 * DN appended, and also user-agent and key-size lines. clf_init opens one log per parameter and
 * publishes the list through an atomic pointer; the recorders then pick their log from it by name.
 * Pipeline requests and fast-path answers meet in _clf_record, which builds the line and hands it
 * to the log's writer, while the other two kinds go straight to the file descriptor. clf_init has
 * to come before any recording, and clf_terminate after the last, since it frees the entries.
 */
#include "lib/safs/clf.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/base/ascii.h"
#include "platform/servercore/accel.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"
#include "platform/servercore/util.h"

namespace {

// The open logs, newest first. Session threads read the list while the
// server runs; a new clf_init publishes a fresh list and keeps the old one
// (its files stay open and its writers flushed at exit).
std::atomic<clf_log*> g_logs{nullptr};
// Only clf_init touches this chain, hence a plain pointer. A recording thread may still hold an
// entry it found before the swap, so entries are moved here rather than freed.
clf_log* g_retired = nullptr;

// These parameters are settings. clf_init takes the name of any other parameter as a log name and
// its value as a path to open.
bool IsBufferParam(const char* name) {
  return std::strcmp(name, "fn") == 0 || std::strcmp(name, "buffer-size") == 0 ||
         std::strcmp(name, "thread-buffer-size") == 0 || std::strcmp(name, "num-buffers") == 0;
}

// The acquire load pairs with the release store in clf_init, so a thread that sees a new head also
// sees its entries filled in. New entries go to the front, so of two logs with the same name the
// later parameter is found.
clf_log* FindLog(const char* name) {
  for (clf_log* l = g_logs.load(std::memory_order_acquire); l; l = l->next) {
    if (std::strcmp(l->name, name) == 0) return l;
  }
  return nullptr;
}

// A field of a log line: control characters (a user name may hold any byte)
// become '?', so no value can break a line or forge another.
void AppendField(std::string& line, const char* value) {
  for (const char* p = value; *p; ++p) {
    // Where plain char is signed, bytes from 0x80 up would be negative, compare below 0x20 and
    // turn into '?'; the cast keeps them as they are.
    unsigned char c = static_cast<unsigned char>(*p);
    line += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
}

// Frees the memory only. The writer and the descriptor must already be closed, as they cannot be
// reached afterwards.
void FreeLog(clf_log* l) {
  system_free_perm(l->name);
  system_free_perm(l->path);
  system_free_perm(l);
}

}  // namespace

namespace ks::safs {

// `date` must have room for 32 bytes, the limit passed to util_strftime.
void ClfDate(time_t t, char* date, char* sign, int* hours, int* minutes) {
  struct tm tm {};
  util_localtime(&t, &tm);
  util_strftime(date, 32, "%d/%b/%Y:%H:%M:%S", &tm);
  // Seconds east of UTC, as the conversion found them (daylight saving
  // included).
  long offset = tm.tm_gmtoff;
  *sign = offset >= 0 ? '+' : '-';
  // The sign is split off first so that division and remainder work on a positive number: an
  // offset of -12600 seconds gives '-', 3 hours and 30 minutes.
  long a = offset >= 0 ? offset : -offset;
  *hours = static_cast<int>(a / 3600);
  *minutes = static_cast<int>((a % 3600) / 60);
}

// Unlike AppendField this keeps the original byte recoverable: a quote becomes \x22. The backslash
// is escaped too, as \x5C, so a literal "\x22" in the value cannot be mistaken for an escape.
void AppendLogQuoted(std::string& line, std::string_view value) {
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
      line += "\\x";
      line += ks::base::HexDigitUpper(c >> 4);
      // The whole byte is passed, so this relies on HexDigitUpper using just the low four bits.
      line += ks::base::HexDigitUpper(c);
    } else {
      line += ch;
    }
  }
}

}  // namespace ks::safs

int clf_init(pblock* pb, Session*, Request*) {
  if (!pb) return -1;
  bool root = ::geteuid() == 0;
  logbuf_init();
  // Answers of the daemon's fast path get their lines through the same
  // writer as those of the pipeline.
  accel_register_log_values_writer(clf_record, clf_record_accel_values, nullptr);
  // Left in the block, it would be opened as a log file by the loop below.
  if (pb_param* sv = pblock_remove("server-version", pb)) param_free(sv);

  // The logs of an earlier call are dropped from the list but kept.
  clf_log* old = g_logs.exchange(nullptr, std::memory_order_acq_rel);
  while (old) {
    clf_log* next = old->next;
    old->next = g_retired;
    g_retired = old;
    old = next;
  }

  clf_log* head = nullptr;
  std::string error;
  for (pb_param* pp : pb->params) {
    if (IsBufferParam(pp->name)) continue;
    SYS_FILE fd = system_fopenWA(pp->value);
    if (fd == SYS_ERROR_FD) {
      error = std::string("can't open logfile ") + pp->value + " (" + system_errmsg() + ")";
      break;
    }
    log_file_buf_t* writer = logbuf_new(pb, fd);
    auto* l = static_cast<clf_log*>(system_calloc_perm(sizeof(clf_log)));
    // Either allocation may have failed, so what exists is undone here; the writer goes before the
    // descriptor it was created on.
    if (!writer || !l) {
      system_free_perm(l);
      if (writer) logbuf_destroy(writer);
      system_fclose(fd);
      error = std::string("can't open logfile ") + pp->value + " (out of memory)";
      break;
    }
    l->fd = fd;
    l->name = system_strdup_perm(pp->name);
    l->path = system_strdup_perm(pp->value);
    l->writer = writer;
    l->next = head;
    head = l;
    // Files created while running as root would belong to root, so they are handed to the
    // configured server user. A failure is reported but the log stays in use.
    if (root && conf_globals.userpw) {
      if (::chown(pp->value, conf_globals.userpw->pw_uid, conf_globals.userpw->pw_gid) != 0) {
        ereport(DEGREE_CONFIG, "clf-init: cannot give %s to %s (%s)", pp->value, conf_globals.userpw->pw_name,
                system_errmsg());
      }
    }
  }
  // Reached after an error too: the logs opened before the failing one are published even though
  // the call returns -1.
  g_logs.store(head, std::memory_order_release);
  if (!error.empty()) {
    if (error.size() > 1024) error.resize(1024);
    pblock_nvinsert("error", error.c_str(), pb);
    return -1;
  }
  return 0;
}

// Returns -1 if the log is unknown or the write fails. A line looks like: h - bob [<date> +0200]
// "GET / HTTP/1.0" 200 512 - { - }. Missing optional values become "-"; `request` and `host` must
// not be null.
int _clf_record(const char* request, const char* user, const char* length, const char* status,
                const char* host, const char* logname, const char* cipher, const char* userdn) {
  clf_log* log = FindLog(logname);
  if (!log) return -1;
  // The date and zone text is made once a second per thread.
  thread_local time_t t_second = -1;
  thread_local char t_stamp[64];
  time_t now = std::time(nullptr);
  if (now != t_second) {
    char date[32];
    char sign;
    int hours, minutes;
    ks::safs::ClfDate(now, date, &sign, &hours, &minutes);
    // The stamp includes the closing bracket and the opening quote of the request, so only " [" is
    // written before it.
    std::snprintf(t_stamp, sizeof t_stamp, "%s %c%02d%02d] \"", date, sign, hours % 100, minutes);
    t_second = now;
  }

  // Kept per thread so that its capacity is reused from one line to the next.
  thread_local std::string line;
  line.clear();
  AppendField(line, host);
  line += " - ";
  AppendField(line, user ? user : "-");
  line += " [";
  line += t_stamp;
  ks::safs::AppendLogQuoted(line, request);
  line += "\" ";
  if (status) {
    // Only the code is wanted: "200 OK" gives "200". The fourth byte stays zero and ends the
    // string, and strnlen stops early on a shorter status.
    char code[4] = {};
    std::memcpy(code, status, ::strnlen(status, 3));
    AppendField(line, code);
  } else {
    line += '-';
  }
  line += ' ';
  AppendField(line, length ? length : "-");
  line += ' ';
  AppendField(line, cipher ? cipher : "-");
  line += " { ";
  AppendField(line, userdn ? userdn : "-");
  line += " }\n";
  return logbuf_write(log->writer, line.data(), static_cast<int>(line.size())) == 0 ? 0 : -1;
}

int clf_record(pblock* pb, Session* sn, Request* rq) {
  if (!rq || !sn) return KS_NOACTION;
  const char* request = pblock_findval("clf-request", rq->reqpb);
  if (!request || !g_logs.load(std::memory_order_acquire)) return KS_NOACTION;
  const char* user = pblock_findval("auth-user", rq->vars);
  const char* length = pblock_findval("content-length", rq->srvhdrs);
  const char* status = pblock_findval("status", rq->srvhdrs);
  // Its presence alone counts: "iponly" set to "0" also skips the DNS lookup.
  bool iponly = pb && pblock_find("iponly", pb);
  const char* name = pb ? pblock_findval("name", pb) : nullptr;
  if (!name) name = "global";
  const char* cipher = pblock_findval("cipher", sn->client);
  const char* userdn = pblock_findval("user_dn", sn->client);

  const char* host = iponly ? nullptr : session_dns_lookup(sn, 0);
  if (!host) host = pblock_findval("ip", sn->client);
  if (!host) host = "-";

  // Checked here as well because _clf_record returns the same -1 for an unknown log as for a
  // failed write, and logs nothing.
  if (!FindLog(name)) {
    log_error(DEGREE_CONFIG, "common-log", sn, rq, "cannot find log named %s", name);
    return KS_ABORTED;
  }
  return _clf_record(request, user, length, status, host, name, cipher, userdn) == 0 ? KS_PROCEED : KS_ABORTED;
}

int clf_record_accel(const char* logname, const char* host, const char* request, const char* user,
                     const char* length, const char* status) {
  if (!request) return -1;
  return _clf_record(request, user, length, status, host ? host : "error getting host",
                     logname ? logname : "global", nullptr, nullptr);
}

// Registered by clf_init as the fast path's callback. It differs from clf_record_accel in passing
// the cipher on; the user DN is "-" in both.
int clf_record_accel_values(const char* logname, const accel_log_values_t* values) {
  if (!values || !values->request) return -1;
  return _clf_record(values->request, values->user, values->length, values->status,
                     values->host ? values->host : "error getting host", logname ? logname : "global", values->cipher,
                     nullptr);
}

int record_useragent(pblock* pb, Session* sn, Request* rq) {
  if (!sn || !rq) return KS_ABORTED;
  const char* name = pb ? pblock_findval("name", pb) : nullptr;
  if (!name) name = "global";
  clf_log* log = FindLog(name);
  if (!log) {
    log_error(DEGREE_CONFIG, "record-useragent", sn, rq, "cannot find log named %s", name);
    return KS_ABORTED;
  }
  char* agent = nullptr;
  if (request_header("user-agent", &agent, sn, rq) == -1) return KS_ABORTED;
  std::string line;
  AppendField(line, pblock_findval("ip", sn->client) ? pblock_findval("ip", sn->client) : "-");
  line += ' ';
  AppendField(line, agent ? agent : "(none given)");
  // With the newline a line is at most 511 bytes. The cut comes before the newline is added, so a
  // long agent text cannot lose its line end.
  if (line.size() > 510) line.resize(510);
  line += '\n';
  system_fwrite_atomic(log->fd, line.data(), static_cast<int>(line.size()));
  return KS_PROCEED;
}

int record_keysize(pblock* pb, Session* sn, Request* rq) {
  if (!conf_globals.security) return KS_NOACTION;
  if (!sn || !rq) return KS_ABORTED;
  char date[32];
  char sign;
  int hours, minutes;
  ks::safs::ClfDate(std::time(nullptr), date, &sign, &hours, &minutes);
  const char* name = pb ? pblock_findval("name", pb) : nullptr;
  if (!name) name = "global";
  clf_log* log = FindLog(name);
  if (!log) {
    log_error(DEGREE_CONFIG, "record-keysize", sn, rq, "cannot find log named %s", name);
    return KS_ABORTED;
  }
  const char* keysize = pblock_findval("keysize", sn->client);
  // A session without a key size is noted but returns KS_PROCEED, whereas a missing log aborts.
  if (!keysize) {
    log_error(DEGREE_NOTICE, "record-keysize", sn, rq, "Cannot get security info for session");
    return KS_PROCEED;
  }
  std::string line;
  AppendField(line, pblock_findval("ip", sn->client) ? pblock_findval("ip", sn->client) : "-");
  char zone[16];
  std::snprintf(zone, sizeof zone, " %c%02d%02d]", sign, hours % 100, minutes);
  line += ": [";
  line += date;
  line += zone;
  line += " using keysize ";
  AppendField(line, keysize);
  line += '\n';
  system_fwrite_atomic(log->fd, line.data(), static_cast<int>(line.size()));
  return KS_PROCEED;
}

void clf_terminate(void*) {
  // Detaching the list first makes later lookups find nothing. Each writer is then closed before
  // its descriptor, so that buffered lines can still reach the file.
  clf_log* l = g_logs.exchange(nullptr, std::memory_order_acq_rel);
  while (l) {
    clf_log* next = l->next;
    logbuf_close(l->writer);
    system_fclose(l->fd);
    FreeLog(l);
    l = next;
  }
}
