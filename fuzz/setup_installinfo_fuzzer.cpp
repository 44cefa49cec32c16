// Reads arbitrary bytes as an install-information file in each of the three
// formats, uses the values as lists, converts the texts both ways under one
// of the table's locales (chosen by the first byte), writes the tree back and
// reads it again. No crash, leak or hang; the write must succeed (nothing
// read from a file can hold a newline). Values whose text starts with a
// separator do not survive a round trip: that is the format, not checked.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "setup/charconv.h"
#include "setup/installinfo.h"
#include "setup/nvpair.h"

namespace {

const char* const kLocales[] = {"C", "C.UTF-8", "ja", "ja_JP.PCK", "ko", "zh", "zh_TW"};
const char* gLocale = "C";
const char* FuzzLocale() { return gLocale; }

// The working directory, in memory where there is room (every write is
// synced to its disk); removed at exit. A plain array: it must outlive the
// exit handler.
char gDir[64];

void RemoveDirectory() {
  std::string base(gDir);
  unlink((base + "/in.inf").c_str());
  unlink((base + "/out.inf").c_str());
  rmdir(gDir);
}

const char* Directory() {
  if (gDir[0] == '\0') {
    std::snprintf(gDir, sizeof gDir, "/dev/shm/ks-setup-fuzz-XXXXXX");
    if (mkdtemp(gDir) == nullptr) {
      std::snprintf(gDir, sizeof gDir, "/tmp/ks-setup-fuzz-XXXXXX");
      if (mkdtemp(gDir) == nullptr) abort();
    }
    std::atexit(RemoveDirectory);
  }
  return gDir;
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  if (std::fclose(f) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = std::string(Directory()) + "/in.inf";
  const std::string out = std::string(Directory()) + "/out.inf";
  Put(in, data, size);
  gLocale = kLocales[size > 0 ? data[0] % (sizeof kLocales / sizeof kLocales[0]) : 0];
  SetLocaleQuery(FuzzLocale);

  for (int format = 0; format <= 2; ++format) {
    ADM_piTree* tree = ADM_pi_init(in.c_str(), format);
    if (!tree->values.empty()) ADM_pi_2List(tree, tree->values.front().name);
    ADM_pi_convertEncoding(tree, nullptr, 1);
    ADM_pi_convertEncoding(tree, nullptr, 0);
    if (ADM_pi_write(tree, out.c_str()) != 0) abort();
    ADM_piTree* again = ADM_pi_init(out.c_str(), format);
    ADM_pi_done(again);
    ADM_pi_done(tree);

    NVPair store;
    store.setFormat(format);
    store.read(in.c_str());
    for (int i = 0; i < store.numSections(); ++i) {
      NVPair* section = store.getSection(i);
      if (section->numName() > 0) section->numListItems(section->name(0));
      delete section;
    }
    store.toUTF8(nullptr);
  }
  unlink(out.c_str());
  return 0;
}
