// LdifEntry: reads LDIF files (RFC 2849, as slapcat and ldapsearch write
// them) entry by entry into a name/value store: one list per attribute, the
// DN line included as the attribute "dn".
//
// Reading: lines starting with "#" are comments; an empty (or all blank)
// line ends an entry once it has an attribute line; a line starting with a
// space (or tab) continues the previous value without that one character;
// "name: value" lines are split at the first colon, the name trimmed of
// blanks, the value of its leading blanks; "name:: text" values are
// base64-decoded; "name:< url" values are kept as written (never followed);
// a leading "version: 1" is skipped; lines without a colon or without a
// name before it are skipped; a
// line may end in CR LF. Values of one attribute that differ only in ASCII
// case collapse into the first (the store compares them so).
//
// A value that cannot be stored (bad base64, a NUL byte once decoded, or a
// NUL byte in the name)
// stops the reader: nextEntry answers -2 and the file is closed.
//
// Not thread-safe.
#pragma once

#include <cstdio>
#include <string>

#include "setup/nvpair.h"

class LdifEntry : public NVPair {
 public:
  LdifEntry();                         // no file
  explicit LdifEntry(const char* path);  // opens path (no file when it cannot be)
  ~LdifEntry();
  LdifEntry(const LdifEntry&) = delete;
  LdifEntry& operator=(const LdifEntry&) = delete;

  // Closes any open file, opens path and reads its first entry: -1 for a
  // null path or a file that cannot be opened, else as nextEntry.
  int read(const char* path);
  // Clears the store and reads the next entry: 0 when one was read, -1 at
  // the end of the file or without a file, -2 when the entry holds a value
  // that cannot be stored (the reader then stops).
  int nextEntry();
  // Why the last nextEntry answered -2; empty otherwise.
  const std::string& error() const { return error_; }

 private:
  void closeFile();
  bool readLine(std::string& line);  // false at the end of the file
  bool store(const std::string& name, std::string& value, bool base64);

  std::FILE* file_ = nullptr;  // the open input, null when none
  bool atStart_ = true;        // no entry read yet (a "version: 1" may come)
  long lineNumber_ = 0;        // lines read so far
  std::string error_;
};
