// The process-wide state of the gateway, behind the pelk_ names.
//
// A program uses the defaults: output to standard output, the end of the
// program an exit with status 0. Tests send output to a string, turn the end
// of the program into an exception (PelkExit) and reset the state between
// cases.
#ifndef GATEWAY_CONTEXT_H
#define GATEWAY_CONTEXT_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/pelk_config.h"

namespace ks::gateway {

// Thrown by pelk_exit when tests intercept the end of the program.
struct PelkExit {};

struct Context {
  // Where every byte of a page goes.
  std::function<void(std::string_view)> sink;
  // Flushes the output (end of a page).
  std::function<void()> flush;
  // Ends the program; must not return.
  std::function<void()> exit;

  pelkconfig* config = nullptr;       // the record gc points at
  bool header_sent = false;           // http_hdr_sent
  std::vector<std::string> header_lines;  // queued lines; the first is the content type
  bool page_begun = false;
  bool posted = false;                // a form was read
  std::vector<std::string> posted_vars;   // "name=value", decoded
  std::string body_colors;            // pelk_html_body_colors
  std::vector<std::string> program_urls;  // pelk_getvp's table, once computed

  // Templates: whether plain lines are written, the conditional in force
  // (0 none, 1 IF part, 2 ELSE part, 3 ELIF part) and whether one of its
  // branches was taken. Both survive from one template file to the next.
  bool output_on = true;
  int cond_state = 0;
  bool cond_taken = false;
  // The included file being read, the file that included it, and the
  // include set it belongs to (null for a single INCLUDE) with the index of
  // the file being read.
  std::FILE* include_file = nullptr;
  std::FILE* include_from = nullptr;
  const pelkincludeset* include_set = nullptr;
  int include_index = 0;

  // The DN and password the directory session was last bound with by the
  // gateway's set-up (what the rebind callback hands out), and whether the
  // first successful bind has fixed the LDAP version.
  bool have_bind_credentials = false;
  std::string bind_dn, bind_pw;
  bool version_probed = false;

  // Renames a finished temporary file over the file it replaces
  // (std::rename when unset); tests make it fail.
  std::function<int(const char* from, const char* to)> rename_file;

  // Storage of the configuration's texts and records, released by Reset.
  std::vector<std::shared_ptr<void>> owned;
  char* Keep(std::string_view text);
  template <typename T>
  T* Make(size_t count = 1) {
    std::shared_ptr<T[]> p(new T[count]());
    owned.push_back(p);
    return p.get();
  }
};

Context& Ctx();

// Back to the state of a fresh process; output to standard output and the
// real exit unless a test says otherwise.
void Reset();
// Output into a string, and the end of the program as PelkExit.
void CaptureForTest(std::string* out);

// Writes to the sink.
void Write(std::string_view text);

}  // namespace ks::gateway

#endif  // GATEWAY_CONTEXT_H
