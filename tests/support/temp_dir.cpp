#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace ks::testing {
namespace {

// The directories made and not removed yet, with the process that made
// each. A process that exits from inside a test (a death test's child runs
// the test again up to the statement that ends it) or keeps one for its
// whole life never runs their destructors: they are removed at its exit.
struct Made {
  std::mutex lock;
  std::map<std::string, int> dirs;
};

Made& made() {
  static Made* m = new Made;  // never destroyed: used by the exit handler
  return *m;
}

void RemoveMadeAtExit() {
  Made& m = made();
  std::lock_guard<std::mutex> g(m.lock);
  for (const auto& [dir, owner] : m.dirs) {
    std::error_code ec;
    if (owner == ::getpid()) std::filesystem::remove_all(dir, ec);
  }
  m.dirs.clear();
}

}  // namespace

std::string TempDirPattern(const std::string& prefix) {
  const char* tag = std::getenv("KS_TEST_TMP_TAG");
  std::string pattern = "/tmp/" + prefix;
  if (tag && *tag) pattern.append("-").append(tag);
  return pattern + "-XXXXXX";
}

TempDir::TempDir() {
  std::string pattern = TempDirPattern("ks-test");
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary directory";
    return;
  }
  path_ = pattern;
  owner_ = static_cast<int>(::getpid());
  Made& m = made();
  std::lock_guard<std::mutex> g(m.lock);
  static bool registered = std::atexit(RemoveMadeAtExit) == 0;
  (void)registered;
  m.dirs[path_] = owner_;
}

TempDir::~TempDir() {
  if (path_.empty() || owner_ != static_cast<int>(::getpid())) return;
  {
    Made& m = made();
    std::lock_guard<std::mutex> g(m.lock);
    m.dirs.erase(path_);
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

void TempDir::Write(const std::string& name, const std::vector<uint8_t>& data) const {
  std::ofstream out(File(name), std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) ADD_FAILURE() << "cannot write " << File(name);
}

std::vector<uint8_t> TempDir::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ks::testing
