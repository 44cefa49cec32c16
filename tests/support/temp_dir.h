// A private temporary directory for a test, removed with its files when the
// object goes, or else when the process that made it exits.
//
// Under CTest the directories of a build tree carry its tag (the
// environment variable KS_TEST_TMP_TAG, set for every test): the test
// "temporary_files_left" runs after all others and fails when one is left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ks::testing {

class TempDir {
 public:
  // Made under /tmp; a failure to make it fails the test.
  TempDir();
  // Removes the directory, unless the process that made it is another (a
  // child that ends the test here must not remove its parent's).
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of a file in the directory.
  std::string File(const std::string& name) const;
  void Write(const std::string& name, const std::vector<uint8_t>& data) const;
  // The file's bytes; empty when it cannot be read.
  std::vector<uint8_t> Read(const std::string& name) const;

 private:
  std::string path_;
  int owner_ = 0;  // the process that made it
};

// The mkdtemp pattern of a temporary directory whose name begins with
// prefix: "/tmp/<prefix>-XXXXXX", with the build tree's tag under CTest
// ("/tmp/<prefix>-<tag>-XXXXXX").
std::string TempDirPattern(const std::string& prefix);

}  // namespace ks::testing
