// The local connection file "adm.conf" of a server's configuration directory:
// "name: value" lines (names compared without regard to case), blank lines
// and '#' comments. The file is read into an AdmConf, which keeps every line
// in order so that a rewrite changes only what was set and loses nothing.
// platform/adminutil/README.md lists the names this library understands.
#ifndef PLATFORM_ADMINUTIL_ADMCONF_H
#define PLATFORM_ADMINUTIL_ADMCONF_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks::adminutil {

// The administration server's id, the name of its directory under a server
// root.
inline constexpr char kAdminServerId[] = "vevad-izav";

// The configuration directory of a server under a server root:
// "<root>/<server id>/config" (the administration server's by default).
std::string ServerConfigDir(std::string_view server_root, std::string_view server_id = kAdminServerId);

// Bounds on what a connection file may hold; larger files are refused.
inline constexpr std::size_t kAdmConfMaxBytes = 1 << 20;
inline constexpr std::size_t kAdmConfMaxLine = 16384;

class AdmConf {
 public:
  AdmConf() = default;
  AdmConf(const AdmConf&) = default;
  AdmConf& operator=(const AdmConf&) = default;
  ~AdmConf();  // wipes the values: the file holds passwords

  // Parses the text of a file. On failure returns false and, when error is
  // given, describes the first fault with its line number.
  bool Parse(std::string_view text, std::string* error);

  // Reads and parses a file; a missing or unreadable file is an error.
  bool ReadFile(const std::string& path, std::string* error);

  // The text of the file: every line in its original order, entries as
  // "name: value".
  std::string Serialize() const;

  // Writes the file: a new file of mode 0600 beside it, then renamed over
  // it, so a reader never sees half a file and the secrets it holds are
  // never readable by others.
  bool WriteFile(const std::string& path, std::string* error) const;

  // The value of the last line of that name, or nothing.
  std::optional<std::string> Get(std::string_view name) const;

  // Sets a value: the first line of that name takes it and later lines of
  // the same name go; without such a line one is appended. Refuses (false)
  // a name that is not a plain word and a value holding a line end or NUL,
  // which would change the meaning of the file.
  bool Set(std::string_view name, std::string_view value);

  // Removes every line of that name.
  void Remove(std::string_view name);

  struct Line {
    bool entry = false;    // a "name: value" line; otherwise kept as text
    std::string name;      // as written
    std::string value;
    std::string text;      // the whole line of a comment or blank line
  };
  const std::vector<Line>& lines() const { return lines_; }

 private:
  std::vector<Line> lines_;
};

// Zero-fills a string's characters (for texts that held a secret).
void Wipe(std::string& s);

// Case-insensitive ASCII comparison.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace ks::adminutil

#endif  // PLATFORM_ADMINUTIL_ADMCONF_H
