// Reads arbitrary bytes as an LDIF file entry by entry. No crash, leak or
// hang; every entry read holds at least one attribute, a stopped reader
// stays stopped, and the number of entries is bounded by the lines.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "setup/ldif.h"

namespace {

// The input file, in memory where there is room; removed at exit. A plain
// array: it must outlive the exit handler.
char gPath[64];

void RemoveFile() { unlink(gPath); }

const char* Path() {
  if (gPath[0] == '\0') {
    std::snprintf(gPath, sizeof gPath, "/dev/shm/ks-ldif-fuzz-XXXXXX");
    int fd = mkstemp(gPath);
    if (fd < 0) {
      std::snprintf(gPath, sizeof gPath, "/tmp/ks-ldif-fuzz-XXXXXX");
      fd = mkstemp(gPath);
      if (fd < 0) abort();
    }
    close(fd);
    std::atexit(RemoveFile);
  }
  return gPath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(Path(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  if (std::fclose(f) != 0) abort();

  size_t lines = 1;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';

  LdifEntry entry;
  size_t entries = 0;
  int rc = entry.read(Path());
  while (rc == 0) {
    if (entry.numList() == 0) abort();
    for (int i = 0; i < entry.numList(); ++i) {
      char** values = entry.getListItems(entry.list(i));
      NVPair::freeListItems(values);
    }
    if (++entries > lines) abort();
    rc = entry.nextEntry();
  }
  if (rc == -2 && entry.error().empty()) abort();
  if (entry.nextEntry() != -1) abort();
  return 0;
}
