// Server-side image maps (see imagemap.h).
#include "lib/safs/imagemap.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/servercore/ereport.h"
#include "platform/servercore/filebuf.h"
#include "platform/servercore/http.h"
#include "platform/servercore/net.h"
#include "platform/servercore/util.h"

namespace {

constexpr int kMaxPoints = 100;
constexpr int kLineMax = 500;

const char kNoCoords[] =
    "<TITLE>Imagemap Error</TITLE><H1>Imagemap Error</H1>Your client did not send any coordinates. Either your "
    "client doesn't support imagemap or the map file was not accessed as a map.";
const char kMissingY[] = "Missing y value.";

void imap_die(const char* text, Session* sn, Request* rq) {
  http_status(sn, rq, 200, nullptr);
  pblock_replace("content-length", std::to_string(std::strlen(text)).c_str(), rq->srvhdrs);
  pblock_replace("content-type", "text/html", rq->srvhdrs);
  if (http_start_response(sn, rq) == 0) net_write(sn->csd, text, static_cast<int>(std::strlen(text)));
}

// Turns the chosen URL into the reply. An absolute URL gets a 302 as it stands, even in ncsa mode,
// because it is tested first. Outside that mode a local path is normalised and completed to a full
// URL before the redirect.
int imap_handle(const std::string& url, Session* sn, Request* rq, const char* map, bool ncsa) {
  (void)map;
  if (util_is_url(url.c_str())) {
    pblock_replace("url", url.c_str(), rq->vars);
    http_status(sn, rq, 302, nullptr);
    return KS_ABORTED;
  }
  if (ncsa) {
    request_restart_internal(url.c_str(), nullptr);
    return KS_RESTART;
  }
  std::string target = url;
  if (target.empty() || target[0] != '/') {
    const char* uri = pblock_findval("uri", rq->reqpb);
    std::string base = uri ? uri : "/";
    // Keeps everything through the last slash: /maps/nav.map becomes /maps/, so sub/page.html ends
    // up as /maps/sub/page.html. Without a slash, npos + 1 wraps to 0 and leaves an empty base.
    base.resize(base.rfind('/') + 1);
    target = base + target;
  }
  std::string normal = target;
  util_uri_parse(normal.data());
  // util_uri_parse works in place and can leave the text shorter, so the string is cut back to its
  // terminator.
  normal.resize(std::strlen(normal.c_str()));
  char* full = http_uri2url_dynamic(normal.c_str(), "", sn, rq);
  pblock_replace("url", full, rq->vars);
  std::free(full);
  http_status(sn, rq, 302, nullptr);
  return KS_ABORTED;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

int service_is_CM_req(const char* query) {
  static const char* const kWords[] = {"properties", "wp-sys-prop", "wp-toc", "wp-ver-info",
                                       "wp-link-info", "wp-custom-info", "wp-usr-prop"};
  if (!query) return 0;
  for (const char* w : kWords) {
    if (std::strcmp(query, w) == 0) return 1;
  }
  return 0;
}

// Counts the edges crossed by a ray from the point towards larger x; an odd count means inside.
// The list ends at an x of -1.0 or after kMaxPoints points.
int pointinpoly(double tx, double ty, const double (*poly)[2]) {
  int n = 0;
  while (n < kMaxPoints && poly[n][0] != -1.0) ++n;
  if (n == 0) return 0;
  int crossings = 0;
  for (int i = 0; i < n; ++i) {
    double ax = poly[i][0], ay = poly[i][1];
    double bx = poly[(i + 1) % n][0], by = poly[(i + 1) % n][1];
    // An end exactly at ty counts with the larger y values, so a corner on the ray is not counted
    // once for each of its edges. Horizontal edges drop out here too, which keeps by - ay from
    // being zero below.
    if ((ay >= ty) == (by >= ty)) continue;
    if (ax >= tx && bx >= tx) {
      ++crossings;
    } else if (ax >= tx || bx >= tx) {
      // For the point (290,210) and the edge from (300,300) to (200,200) this gives 300 - 90 *
      // -100 / -100 = 210, left of the point, so no crossing.
      if (ax - (ay - ty) * (bx - ax) / (by - ay) >= tx) ++crossings;
    }
  }
  return crossings & 1;
}

int service_imagemap(pblock* pb, Session* sn, Request* rq) {
  const char* q = pblock_findval("query", rq->reqpb);
  const char* path = pblock_findval("path", rq->vars);
  bool ncsa = pblock_find("ncsa-compat", pb) != nullptr;
  // Declines before the content type is removed, so another Service function still finds it.
  if (q && service_is_CM_req(q)) return KS_NOACTION;
  while (pb_param* pp = pblock_remove("content-type", rq->srvhdrs)) param_free(pp);
  std::string query = q ? q : "";
  size_t comma = query.find(',');
  if (comma == std::string::npos || !all_digits(query.substr(0, comma)) || !all_digits(query.substr(comma + 1))) {
    imap_die(kNoCoords, sn, rq);
    return KS_PROCEED;
  }
  double x = std::atof(query.substr(0, comma).c_str());
  double y = std::atof(query.substr(comma + 1).c_str());
  std::string map = path ? path : "";
  SYS_FILE fd = system_fopenRO(map.c_str());
  if (fd == SYS_ERROR_FD) {
    http_status(sn, rq, file_notfound() ? 404 : 403, nullptr);
    log_error(DEGREE_NOTICE, "imagemap", sn, rq, "error opening %s (%s)", map.c_str(), system_errmsg());
    return KS_ABORTED;
  }
  filebuf* buf = filebuf_open(fd, 4096);
  // Until the buffer exists the descriptor has to be closed here; from then on every way out
  // closes buf instead.
  if (!buf) {
    system_fclose(fd);
    http_status(sn, rq, 403, nullptr);
    log_error(DEGREE_NOTICE, "imagemap", sn, rq, "error opening buffer from %s (%s)", map.c_str(), system_errmsg());
    return KS_ABORTED;
  }
  std::string answer;
  bool have_answer = false;
  bool seen_point = false;
  double best = 0;
  char line[kLineMax];
  double pts[kMaxPoints + 1][2];
  for (int ln = 1;; ++ln) {
    int r = util_getline(buf, ln, kLineMax, line);
    if (r == -1) {
      filebuf_close(buf);
      log_error(DEGREE_NOTICE, "imagemap", sn, rq, "cannot read imagemap file %s (%s)", map.c_str(), line);
      return KS_ABORTED;
    }
    if (r != 0) break;
    const char* p = line;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (!*p || *p == '#') continue;
    std::string type, url;
    while (*p && !std::isspace(static_cast<unsigned char>(*p))) type += *p++;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    while (*p && !std::isspace(static_cast<unsigned char>(*p))) url += *p++;
    // Compared with case, unlike the shapes below. A later default replaces an earlier one, but
    // none counts once a point with coordinates has been read.
    if (type == "default") {
      if (!seen_point) {
        answer = url;
        have_answer = true;
      }
      continue;
    }
    int n = 0;
    while (n < kMaxPoints) {
      while (*p && (std::isspace(static_cast<unsigned char>(*p)) || *p == ',')) ++p;
      // Only a digit starts a number, so a negative x ends the list and cannot be mistaken for the
      // -1.0 end mark.
      if (!std::isdigit(static_cast<unsigned char>(*p))) break;
      pts[n][0] = std::strtod(p, const_cast<char**>(&p));
      while (*p && (std::isspace(static_cast<unsigned char>(*p)) || *p == ',')) ++p;
      if (!std::isdigit(static_cast<unsigned char>(*p))) {
        filebuf_close(buf);
        imap_die(kMissingY, sn, rq);
        return KS_PROCEED;
      }
      pts[n][1] = std::strtod(p, const_cast<char**>(&p));
      ++n;
    }
    pts[n][0] = -1.0;
    // Lines with fewer points than their test needs match nothing.
    bool hit = false;
    if (strcasecmp(type.c_str(), "poly") == 0) {
      hit = n >= 3 && pointinpoly(x, y, pts);
    } else if (strcasecmp(type.c_str(), "circle") == 0) {
      if (n >= 2) {
        // The first pair is the centre and the second a point on the rim. Squares are compared, so
        // no root is needed: 100,100 100,110 gives 100.
        double r2 = (pts[0][0] - pts[1][0]) * (pts[0][0] - pts[1][0]) + (pts[0][1] - pts[1][1]) * (pts[0][1] - pts[1][1]);
        double d2 = (pts[0][0] - x) * (pts[0][0] - x) + (pts[0][1] - y) * (pts[0][1] - y);
        hit = d2 <= r2;
      }
    } else if (strcasecmp(type.c_str(), "rect") == 0) {
      hit = n >= 2 && x >= pts[0][0] && x <= pts[1][0] && y >= pts[0][1] && y <= pts[1][1];
    } else if (strcasecmp(type.c_str(), "point") == 0) {
      if (n >= 1) {
        double d2 = (pts[0][0] - x) * (pts[0][0] - x) + (pts[0][1] - y) * (pts[0][1] - y);
        // The first point replaces any default answer; of equally near points the earlier one
        // stays.
        if (!seen_point || d2 < best) {
          best = d2;
          answer = url;
          have_answer = true;
        }
        seen_point = true;
      }
    }
    // A shape that contains the click wins at once, even over points read before it, while points
    // and defaults wait for the end of the file.
    if (hit) {
      filebuf_close(buf);
      return imap_handle(url, sn, rq, map.c_str(), ncsa);
    }
  }
  filebuf_close(buf);
  if (!have_answer) {
    http_status(sn, rq, 204, nullptr);
    http_start_response(sn, rq);
    return KS_PROCEED;
  }
  return imap_handle(answer, sn, rq, map.c_str(), ncsa);
}
