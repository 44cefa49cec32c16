// The gateway's configuration reader: arbitrary bytes as pelk.conf (logical
// lines, words, keywords, includes), read with and without international
// support in the file. No crash, leak or hang; a bad file ends in the
// gateway's error page through its exit path.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "gateway/context.h"
#include "gateway/pelk.h"

namespace {

// <dir>/bin is the working directory, <dir>/config/pelk.conf the file. A
// plain array: it must outlive the exit handler.
char gDir[64];

void RemoveDirectory() {
  std::string cmd = std::string("rm -rf '") + gDir + "'";
  if (std::system(cmd.c_str()) != 0) std::perror("rm");
}

bool Setup() {
  std::snprintf(gDir, sizeof gDir, "%s", "/tmp/pelk-fuzz-XXXXXX");
  if (!::mkdtemp(gDir)) return false;
  std::string d = gDir;
  if (std::system(("mkdir -p '" + d + "/bin' '" + d + "/config'").c_str()) != 0) return false;
  if (::chdir((d + "/bin").c_str()) != 0) return false;
  std::atexit(RemoveDirectory);
  ::unsetenv("SERVER_SOFTWARE");
  ::setenv("HTTP_USER_AGENT", "fuzz", 1);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  if (!ready) return 0;
  FILE* f = std::fopen("../config/pelk.conf", "we");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string out;
  ks::gateway::Reset();
  ks::gateway::CaptureForTest(&out);
  try {
    pelkconfig* c = pelk_read_config();
    // Walk what was built.
    for (pelktemplate* t = c->gc_templates; t; t = t->pt_next) {
      for (char** p = t->pt_objclasses; *p; ++p) (void)**p;
    }
    for (int i = 0; i < c->gc_loccount; ++i) (void)*c->gc_locations[i].pl_dn;
    for (pelknewtype* n = c->gc_newtypes; n; n = n->pn_next) {
      for (int i = 0; i < n->pn_loccount; ++i) {
        if (n->pn_locations[i] < 0 || n->pn_locations[i] >= c->gc_loccount) __builtin_trap();
      }
    }
    if (!c->gc_languages) __builtin_trap();
  } catch (const ks::gateway::PelkExit&) {
    if (out.rfind("Content-type: text/html", 0) != 0) __builtin_trap();
  }
  ks::gateway::Reset();
  return 0;
}
