// Reading of the gateway's configuration files, shared by the readers of
// pelk.conf and the other gateway configuration files.
#ifndef GATEWAY_CONFIG_INTERNAL_H
#define GATEWAY_CONFIG_INTERNAL_H

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ks::gateway {

// Logical lines: a physical line (read whole, its line end removed) and
// every following line that begins with a blank or a tab, appended as it
// is; the first following line that does not is kept for the next call.
class LineReader {
 public:
  explicit LineReader(std::FILE* f);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // false at the end; *lineno is the number of the logical line's first
  // physical line.
  bool Next(std::string* line, int* lineno);

 private:
  bool ReadPhysical(std::string* out);
  std::FILE* f_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  int count_ = 0;
  std::string pending_;
  int pending_line_ = 0;
  bool have_pending_ = false;
};

// Splits a line into words at blanks and tabs; a double quote starts and
// ends a stretch where they do not separate (the quotes are removed); a
// backslash is removed and the character after it taken as it stands.
// false when the line has more than 100 words.
bool SplitWords(const std::string& line, std::vector<std::string>* words);

// The text for a dbswitch.conf reader's failure (dbconf.h codes) with the
// file's path; empty for codes without one.
std::string DbconfErrorText(int rc, const std::string& path);

}  // namespace ks::gateway

#endif  // GATEWAY_CONFIG_INTERNAL_H
