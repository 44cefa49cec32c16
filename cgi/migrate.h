// The parts of the configuration-migration task (oxblend) that do not need
// the directory: reading the old server's "ks-admin.conf", mapping its
// keywords to attributes of the administration server's entry, the
// attribute lists that collect the changes, the port rewrite of the local
// "adm.conf" and the copy of the old certificate-mapping file.
#ifndef CGI_MIGRATE_H
#define CGI_MIGRATE_H

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/adminutil/admconf.h"
#include "platform/adminutil/util.h"

namespace ks::cgi {

// The longest line of an old configuration file, line end included.
inline constexpr int kOldConfMaxLine = 1024;

// The attribute of the port, which also changes "adminurl" and adm.conf.
inline constexpr char kPortAttribute[] = "configuration.ksServerPort";
inline constexpr char kAdminUrlAttribute[] = "adminurl";

// The attribute of the administration server's entry that an old keyword
// sets (keywords compared without regard to case), or null for a keyword
// the migration does not know.
const char* MigrationAttribute(std::string_view keyword);

// One setting of an old configuration file.
struct OldSetting {
  std::string keyword;    // the text up to the first blank
  std::string value;      // the rest of the line after that blank
  const char* attribute;  // MigrationAttribute(keyword); never null
};

// The setting of one line, or nothing for a line without a blank or with a
// keyword the migration does not know.
std::optional<OldSetting> ParseOldSetting(std::string_view line);

// Reads the lines of an old configuration file and hands each known setting
// to visit in file order; visit answers false to stop the read. 0 at the
// end of the file (or when visit stopped it), -1 on a read error or a line
// of kOldConfMaxLine characters or more, with the reason in *error.
int ReadOldSettings(std::FILE* file, const std::function<bool(const OldSetting&)>& visit, std::string* error);

// An attribute list with one place per attribute: a name given again
// replaces its earlier value (the last line of a file wins), so a list of
// `capacity` places holds any number of lines naming at most that many
// attributes. Owns the list.
class SingleValueList {
 public:
  explicit SingleValueList(int capacity);
  ~SingleValueList();
  SingleValueList(const SingleValueList&) = delete;
  SingleValueList& operator=(const SingleValueList&) = delete;

  // Sets name to value; false when the list is full or out of memory.
  bool Put(const char* name, const char* value);
  int size() const { return used_; }
  AttributeList list() const { return list_; }

 private:
  AttributeList list_;
  int capacity_;
  int used_ = 0;
};

// The administration URL with its part after the last ':' replaced by port,
// or nothing when it holds no ':'.
std::optional<std::string> ReplaceUrlPort(std::string_view url, std::string_view port);

// The connection file at path with its port line set ("port: <value>" in
// place of the first line named port, whatever its case; "Port: <value>"
// appended when there is none) and every other line kept, not yet written.
// Nothing, with the reason, when the file cannot be read or the value would
// change the meaning of the file.
std::optional<ks::adminutil::AdmConf> AdmConfWithPort(const std::string& path, std::string_view port,
                                                      std::string* error);

// AdmConfWithPort, then the file written anew (mode 0600, renamed into
// place). False with the reason on failure.
bool RewriteAdmConfPort(const std::string& path, std::string_view port, std::string* error);

// What CopyCertmap did.
enum class CopyResult {
  kCopied,
  kNoSource,  // the old file is missing, unreadable or not a regular file
  kFailed,    // the target could not be written; it is unchanged
};

// Copies the bytes of the regular file source over target through a new
// file in target's directory renamed into place, so that target is either
// the old file or a whole copy, and a link at target's place is replaced
// rather than followed. The new file keeps the mode of the target it
// replaces (0644 when there was none). *error tells why a copy failed.
CopyResult CopyCertmap(const std::string& source, const std::string& target, std::string* error);

}  // namespace ks::cgi

#endif  // CGI_MIGRATE_H
