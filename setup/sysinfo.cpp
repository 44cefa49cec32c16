/*
 * Builds the two host descriptions of SysInfo once, in the constructor, by asking a replaceable
 * query for one item at a time. The default query answers from uname(2) and two firmware files.
 * Each answer passes through a fixed buffer, and a result below 1 means "not available", which
 * drops an optional part or turns the whole description into "Unknown".
 */
#include "setup/sysinfo.h"

#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::atomic<SysInfo::Query> g_query{SysInfo::systemQuery};

constexpr long kBufferSize = 512;

// An empty text counts as not available. A longer one is cut to fit: "abcdef" with size 4 stores
// "abc" and returns 4.
long Put(const std::string& text, char* buffer, long size) {
  if (text.empty() || size < 1) return -1;
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<long>(n) + 1;
}

// The first line of a small file, without trailing blanks, NULs and line
// ends; empty when it cannot be read.
std::string FirstLine(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  const std::size_t nul = line.find('\0');
  if (nul != std::string::npos) line.resize(nul);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  return line;
}

std::string Ask(SysInfo::Query query, int item, bool* available) {
  char buffer[kBufferSize];
  const long n = query(item, buffer, kBufferSize);
  *available = n >= 1;
  if (!*available) return {};
  // Ends the text even when a replaced query filled the whole buffer without a NUL.
  buffer[kBufferSize - 1] = '\0';
  return buffer;
}

}  // namespace

long SysInfo::systemQuery(int item, char* buffer, long size) {
  struct utsname u {};
  switch (item) {
    case kSysName:
    case kRelease:
    case kVersion:
    case kMachine:
      if (::uname(&u) != 0) return -1;
      return Put(item == kSysName   ? u.sysname
                 : item == kRelease ? u.release
                 : item == kVersion ? u.version
                                    : u.machine,
                 buffer, size);
    case kPlatform: {
      std::string name = FirstLine("/sys/class/dmi/id/product_name");
      if (name.empty()) name = FirstLine("/proc/device-tree/model");
      return Put(name, buffer, size);
    }
    default:
      return -1;  // the instruction-set architecture among them
  }
}

// The exchange swaps and returns the old query in one step, so no concurrent change is lost
// between the two.
SysInfo::Query SysInfo::setQuery(Query query) { return g_query.exchange(query != nullptr ? query : systemQuery); }

SysInfo::SysInfo() {
  // Loaded once, so that all items of one object come from the same query even if setQuery runs
  // meanwhile.
  const Query query = g_query.load();
  bool available = false;
  std::string os = Ask(query, kSysName, &available);
  if (available) {
    bool more = false;
    const std::string release = Ask(query, kRelease, &more);
    if (more) os += " " + release;
    const std::string version = Ask(query, kVersion, &more);
    if (more) os += " " + version;
  } else {
    os = "Unknown";
  }
  std::string hw = Ask(query, kMachine, &available);
  if (available) {
    bool more = false;
    const std::string isa = Ask(query, kArchitecture, &more);
    if (more) hw += " " + isa;
    const std::string platform = Ask(query, kPlatform, &more);
    if (more) hw += " " + platform;
  } else {
    hw = "Unknown";
  }
  set("osVersion", os.c_str());
  set("hardwarePlatform", hw.c_str());
}
