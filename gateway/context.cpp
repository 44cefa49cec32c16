/*
 * Holds the one Context of the process and returns it to its starting state. Ctx builds it on
 * first use, and Write hands text to its sink. Output and exit are replaceable functions, which is
 * how CaptureForTest redirects them; Reset installs the defaults again, so a capture has to come
 * after it.
 */
#include "gateway/context.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/pelk_html.h"

pelkconfig* gc = nullptr;
const char* pelk_html_body_colors = PELK_DEFAULT_COLORS;

namespace ks::gateway {

namespace {

void InstallDefaults(Context& c) {
  c.sink = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
  c.flush = [] {
    std::fflush(stdout);
    std::fflush(stderr);
  };
  c.exit = [] {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(0);
  };
}

Context* MakeContext() {
  auto* c = new Context;  // lives as long as the process
  InstallDefaults(*c);
  return c;
}

}  // namespace

Context& Ctx() {
  static Context* c = MakeContext();
  return *c;
}

char* Context::Keep(std::string_view text) {
  // Make fills the array with zeros, so the extra byte already ends the text. The copy lives until
  // Reset.
  char* p = Make<char>(text.size() + 1);
  std::memcpy(p, text.data(), text.size());
  return p;
}

void Reset() {
  Context& c = Ctx();
  // The password is overwritten here because owned.clear() below releases its storage, after which
  // it could no longer be reached.
  if (c.config && c.config->gc_bindpw) std::memset(c.config->gc_bindpw, 0, std::strlen(c.config->gc_bindpw));
  c.config = nullptr;
  c.header_sent = false;
  c.header_lines.clear();
  c.page_begun = false;
  c.posted = false;
  c.posted_vars.clear();
  c.body_colors = PELK_DEFAULT_COLORS;
  c.program_urls.clear();
  c.output_on = true;
  c.cond_state = 0;
  c.cond_taken = false;
  if (c.include_file) std::fclose(c.include_file);
  c.include_file = nullptr;
  c.include_from = nullptr;
  c.include_set = nullptr;
  c.include_index = 0;
  c.rename_file = nullptr;
  explicit_bzero(c.bind_pw.data(), c.bind_pw.size());
  c.bind_pw.clear();
  c.bind_dn.clear();
  c.have_bind_credentials = false;
  c.version_probed = false;
  c.owned.clear();
  InstallDefaults(c);
  gc = nullptr;
  pelk_html_body_colors = PELK_DEFAULT_COLORS;
}

void CaptureForTest(std::string* out) {
  Context& c = Ctx();
  c.sink = [out](std::string_view text) { out->append(text); };
  c.flush = [] {};
  c.exit = [] { throw PelkExit{}; };
}

void Write(std::string_view text) { Ctx().sink(text); }

}  // namespace ks::gateway
