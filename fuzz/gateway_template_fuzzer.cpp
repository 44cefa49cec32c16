// The gateway's template reader and directive parser: the input is split
// into a main template and up to three files it may include (by INCLUDE,
// INCLUDESET or INCLUDECONFIG), separated by the byte 0xFF; every line is
// read through the inclusion logic and parsed with a condition function,
// as a page would be. No crash, leak or hang; a bad file name or a missing
// file ends in the gateway's error page through its exit path.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/context.h"
#include "gateway/pelk.h"

namespace {

char gDir[64];

void RemoveDirectory() {
  std::string cmd = std::string("rm -rf '") + gDir + "'";
  if (std::system(cmd.c_str()) != 0) std::perror("rm");
}

bool Setup() {
  std::snprintf(gDir, sizeof gDir, "%s", "/tmp/pelk-tfuzz-XXXXXX");
  if (!::mkdtemp(gDir)) return false;
  std::string d = gDir;
  if (std::system(("mkdir -p '" + d + "/html/de' '" + d + "/config'").c_str()) != 0) return false;
  std::atexit(RemoveDirectory);
  return true;
}

void Save(const std::string& path, std::string_view data) {
  if (std::FILE* f = std::fopen(path.c_str(), "we")) {
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
}

int Condition(int argc, char** argv, void*) { return argc > 1 && std::strlen(argv[0]) % 2; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  if (!ready) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t pos = 0;;) {
    size_t sep = in.find('\xff', pos);
    parts.push_back(in.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos));
    if (sep == std::string_view::npos || parts.size() == 4) break;
    pos = sep + 1;
  }
  std::string d = gDir;
  Save(d + "/html/main.html", parts[0]);
  Save(d + "/html/a.html", parts.size() > 1 ? parts[1] : "");
  Save(d + "/html/de/a.html", parts.size() > 2 ? parts[2] : "");
  Save(d + "/config/c.conf", parts.size() > 3 ? parts[3] : "");

  std::string out;
  ks::gateway::Reset();
  ks::gateway::CaptureForTest(&out);
  std::string html = d + "/html/", config = d + "/config/";
  pelkconfig conf{};
  conf.gc_tmpldir = html.data();
  conf.gc_configdir = config.data();
  conf.gc_ClientLanguage = const_cast<char*>(size % 2 ? "de" : "");
  char name[] = "set";
  char f1[] = "a.html";
  char f2[] = "main.html";  // a set that includes the main template again
  char* files[] = {f1, f2};
  pelkincludeset set{name, 2, files, nullptr};
  conf.gc_includesets = &set;
  gc = &conf;
  std::FILE* f = nullptr;
  char* buf = nullptr;
  size_t cap = 0;
  pelksavelines* saved = pelk_savelines_alloc();
  try {
    f = pelk_open_html_file("main.html", PELK_EXIT);
    while (pelk_next_html_line(f, &buf, &cap)) {
      pelk_savelines_save(saved, buf);
      int argc = 0;
      char** argv = nullptr;
      if (pelk_parse_line(buf, &argc, &argv, 0, Condition, nullptr) == -1) {
        for (int i = 0; i < argc; ++i) {
          if (!argv[i]) __builtin_trap();
        }
        if (argv[argc]) __builtin_trap();
        (void)get_arg_by_name("name", argc, argv);
      }
      pelk_argv_free(argv);
    }
    // The saved lines replay in order.
    pelk_savelines_rewind(saved);
    while (char* line = pelk_savelines_next(saved)) {
      int argc = 0;
      char** argv = nullptr;
      pelk_parse_line(line, &argc, &argv, 1, nullptr, nullptr);
      pelk_argv_free(argv);
    }
  } catch (const ks::gateway::PelkExit&) {
  }
  pelk_savelines_free(saved);
  std::free(buf);
  if (f) std::fclose(f);
  gc = nullptr;
  ks::gateway::Reset();
  return 0;
}
