// Crowds that make no progress, for measuring a server beside them.
//   crowd PORT SECONDS KIND:COUNT[:PATH] ...
// silent:N      connections that send nothing, each reopened as soon as the
//               server ends it
// trickle:N     a byte of a never-ending request head every 0.4 s, the first
//               0.4 s after the connect; reopened when ended
// noread:N:PATH a keep-alive GET of PATH with a 2 KiB receive buffer, never
//               read; reopened when the server ends it (or 3 s after its
//               connect: an end behind an unread answer is not seen)
// Prints how many connections each kind opened and how many the server ended.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Drives a table of non-blocking loopback connections from one thread, around one epoll set. The
// main loop builds the table from the arguments, and each connection is registered under its table
// index, which leads an event back to its member. Events reveal ended connections and send the
// noread request; a sweep about every 20 ms does the timed work: failed opens tried again, trickle
// bytes, and the renewal of old noread connections.
enum { SILENT, TRICKLE, NOREAD };
// An fd of -1 means no connection; the sweep in main tries such a member again.
struct member {
  int fd, kind, asked;
  double opened, next_byte;
  size_t sent;
  const char* path;
};
static int port, ep;
// Indexed by kind. A connect still in progress already counts as opened.
static long opened[3], ended[3], refused[3];

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void open_member(struct member* m, int idx) {
  m->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  m->asked = 0;
  m->sent = 0;
  if (m->fd < 0) return;
  if (m->kind == NOREAD) {
    int small = 2048;
    // Set before connect, because the window offered in the handshake depends on it.
    setsockopt(m->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  struct sockaddr_in sa = {0};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(m->fd, (struct sockaddr*)&sa, sizeof sa) != 0 && errno != EINPROGRESS) {
    ++refused[m->kind];
    close(m->fd);
    m->fd = -1;
    return;
  }
  m->opened = now();
  m->next_byte = m->opened + 0.4;
  ++opened[m->kind];
  struct epoll_event ev = {0};
  // Noread leaves EPOLLIN out: epoll is level-triggered here, so its unread answer would wake the
  // loop without pause.
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | (m->kind == NOREAD ? EPOLLOUT : EPOLLIN);
  ev.data.u32 = (unsigned)idx;
  epoll_ctl(ep, EPOLL_CTL_ADD, m->fd, &ev);
}

static void reopen(struct member* m, int idx) {
  // Closing the only descriptor of the socket also takes it out of the epoll set.
  if (m->fd >= 0) close(m->fd);
  m->fd = -1;
  open_member(m, idx);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: crowd PORT SECONDS KIND:COUNT[:PATH] ...\n");
    return 2;
  }
  port = atoi(argv[1]);
  double seconds = atof(argv[2]);
  int total = 0;
  struct member* ms = NULL;
  for (int a = 3; a < argc; ++a) {
    // Never freed, since the members' paths point into this copy.
    char* spec = strdup(argv[a]);
    char* kind = strtok(spec, ":");
    char* count = strtok(NULL, ":");
    // The empty delimiter set takes the whole rest, colons included: "noread:5:/a:b" gives "/a:b".
    char* path = strtok(NULL, "");
    int k = strcmp(kind, "silent") == 0 ? SILENT : strcmp(kind, "trickle") == 0 ? TRICKLE : NOREAD;
    int n = atoi(count);
    ms = realloc(ms, sizeof *ms * (size_t)(total + n));
    for (int i = 0; i < n; ++i) {
      ms[total + i] = (struct member){.fd = -1, .kind = k, .path = path ? path : "/"};
    }
    total += n;
  }
  ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < total; ++i) open_member(&ms[i], i);
  const char* head = "GET /?";
  double end = now() + seconds, last_sweep = 0;
  struct epoll_event evs[256];
  char buf[4096], ask[512];
  while (now() < end) {
    // The 20 ms limit keeps the sweep running when no event arrives.
    int n = epoll_wait(ep, evs, 256, 20);
    for (int e = 0; e < n; ++e) {
      int i = (int)evs[e].data.u32;
      struct member* m = &ms[i];
      if (m->fd < 0) continue;
      int gone = (evs[e].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
      if (!gone && (evs[e].events & EPOLLIN)) {
        ssize_t r = recv(m->fd, buf, sizeof buf, MSG_DONTWAIT);
        gone = r == 0 || (r < 0 && errno != EAGAIN);
      }
      if (!gone && m->kind == NOREAD && !m->asked && (evs[e].events & EPOLLOUT)) {
        int len = snprintf(ask, sizeof ask, "GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n", m->path);
        gone = send(m->fd, ask, (size_t)len, MSG_NOSIGNAL) != len;
        m->asked = 1;
        struct epoll_event ev = {0};
        // Without EPOLLOUT from here on, as a writable socket would end every wait at once.
        ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
        ev.data.u32 = (unsigned)i;
        epoll_ctl(ep, EPOLL_CTL_MOD, m->fd, &ev);
      }
      if (gone) {
        ++ended[m->kind];
        reopen(m, i);
      }
    }
    double t = now();
    static double last_report = 0;
    if (getenv("CROWD_PROGRESS") && t - last_report >= atof(getenv("CROWD_PROGRESS"))) {
      last_report = t;
      long live = 0;
      for (int i = 0; i < total; ++i) live += ms[i].fd >= 0;
      fprintf(stderr, "%.0f: opened %ld %ld %ld ended %ld %ld %ld live %ld\n", end - t, opened[0], opened[1], opened[2], ended[0], ended[1], ended[2], live);
    }
    if (t - last_sweep >= 0.02) {
      last_sweep = t;
      for (int i = 0; i < total; ++i) {
        struct member* m = &ms[i];
        if (m->fd < 0) {
          open_member(m, i);
          continue;
        }
        if (m->kind == TRICKLE && t >= m->next_byte) {
          // Bytes 0 to 5 come from head, all later ones are 'a', so the request line never ends.
          char byte = m->sent < strlen(head) ? head[m->sent] : 'a';
          ssize_t r = send(m->fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (r < 0 && errno != EAGAIN) {
            ++ended[m->kind];
            reopen(m, i);
            continue;
          }
          ++m->sent;
          // Counted from the due time, not from t, so delays don't add up: a byte due at 10.4 and
          // sent at 10.41 is followed by one due at 10.8.
          m->next_byte += 0.4;
        }
        // Not counted as ended, since the close comes from this side.
        if (m->kind == NOREAD && t - m->opened >= 3.0) reopen(m, i);
      }
    }
  }
  // In the order of the enum, whose values index the counters.
  const char* names[] = {"silent", "trickle", "noread"};
  for (int k = 0; k < 3; ++k) {
    if (opened[k]) printf("%s: opened %ld, ended by the server %ld, connect refused %ld\n", names[k], opened[k], ended[k], refused[k]);
  }
  return 0;
}
