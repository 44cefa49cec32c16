// Test helpers: a fresh directory of resource files, removed afterwards,
// and the low bytes of a string for comparing with 8-bit text.
#ifndef KS_I18N_UNICODE_TEST_FILES_H
#define KS_I18N_UNICODE_TEST_FILES_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "i18n/unicode/unistring.h"

namespace ks_unicode_test {

// Each unit's low byte, as a std::string.
inline std::string narrow(const UnicodeString& s) {
  std::string out;
  for (int i = 0; i < s.length(); ++i) out += static_cast<char>(s[i] & 0xFF);
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ks-unicode-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made != nullptr) fPath = made;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory with its trailing "/".
  std::string path() const { return fPath + "/"; }
  UnicodeString upath() const { return UnicodeString(path().c_str()); }

  std::string write(const std::string& name, const std::string& bytes) const {
    std::string file = path() + name;
    std::ofstream out(file, std::ios::binary);
    out << bytes;
    return file;
  }

 private:
  std::string fPath;
};

}  // namespace ks_unicode_test

#endif
