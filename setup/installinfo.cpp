/*
 * Parses installation text files into a tree of heap-copied texts, edits that tree, and writes it
 * back out. Reading goes line by line: a bracketed line may switch the current tree, and other
 * lines are cut up in place and appended to it. Lists do not come from the reader; they appear
 * when a caller adds items, splits a value or copies a tree. Writing first checks the whole tree,
 * then builds the full output in a self-wiping buffer, and opens or flushes a target after that.
 * Edits make the new copy before freeing the old text, because arguments may point into the tree
 * itself.
 */
#include "setup/installinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "setup/charconv.h"
#include "setup/internal.h"

using ks::setup::DupText;
using ks::setup::EqualIgnoreCase;
using ks::setup::FreeText;
using ks::setup::IsAsciiSpace;

// Deleting a section's tree runs this destructor again, so a whole hierarchy goes with its top
// tree. The entry structs have no destructors of their own, which is why each text is freed by
// hand here.
ADM_piTree::~ADM_piTree() {
  FreeText(timestamp);
  for (ADM_piValue& v : values) {
    FreeText(v.name);
    FreeText(v.text);
  }
  for (ADM_piBoolean& b : booleans) FreeText(b.name);
  for (ADM_piList& l : lists) {
    FreeText(l.name);
    for (char* item : l.items) FreeText(item);
  }
  for (ADM_piSection& s : sections) {
    FreeText(s.name);
    delete s.tree;
  }
}

namespace {

// Owns a text until it is handed to a tree.
struct TextFree {
  void operator()(char* p) const { FreeText(p); }
};
using Text = std::unique_ptr<char, TextFree>;

Text Copy(const char* text) { return Text(DupText(text)); }

// Returns the first match as a pointer into the vector. An append to or erase from tree->values
// can invalidate it, so callers finish with it before changing the vector.
ADM_piValue* FindValue(ADM_piTree* tree, const char* name) {
  for (ADM_piValue& v : tree->values) {
    if (EqualIgnoreCase(v.name, name)) return &v;
  }
  return nullptr;
}

ADM_piBoolean* FindBoolean(ADM_piTree* tree, const char* name) {
  for (ADM_piBoolean& b : tree->booleans) {
    if (EqualIgnoreCase(b.name, name)) return &b;
  }
  return nullptr;
}

ADM_piList* FindList(ADM_piTree* tree, const char* name) {
  for (ADM_piList& l : tree->lists) {
    if (EqualIgnoreCase(l.name, name)) return &l;
  }
  return nullptr;
}

// The copies stay owned by n and t until push_back has succeeded. If it throws, they are freed;
// releasing them earlier would leak, and not releasing them would free texts the tree now holds.
void AppendValue(ADM_piTree* tree, const char* name, const char* text) {
  Text n = Copy(name);
  Text t = Copy(text);
  tree->values.push_back({n.get(), t.get()});
  n.release();
  t.release();
}

void AppendBoolean(ADM_piTree* tree, const char* name, bool flag) {
  Text n = Copy(name);
  tree->booleans.push_back({n.get(), static_cast<unsigned char>(flag ? 1 : 0)});
  n.release();
}

// The returned tree is owned by its parent's entry. The vector stores a pointer to it, so the
// address stays good when later sections make the vector grow.
ADM_piTree* AppendSection(ADM_piTree* tree, const char* name, int format) {
  Text n = Copy(name);
  auto section = std::make_unique<ADM_piTree>(format);
  tree->sections.push_back({n.get(), section.get()});
  n.release();
  return section.release();
}

// --- reading -------------------------------------------------------------

// Does the text hold at least five white-space separated words?
bool HasFiveWords(const char* p) {
  int words = 0;
  while (*p != '\0') {
    while (IsAsciiSpace(*p)) ++p;
    if (*p == '\0') break;
    ++words;
    while (*p != '\0' && !IsAsciiSpace(*p)) ++p;
  }
  return words >= 5;
}

// One header line ("[" first). Returns false when the read must stop.
bool ReadHeader(ADM_piTree* top, ADM_piTree*& current, char* line) {
  // The last "]" is the one that counts: "[a]b]" becomes the text "a]b", and whatever follows that
  // bracket is dropped.
  char* close = std::strrchr(line, ']');
  if (close != nullptr) *close = '\0';
  char* text = line + 1;
  // Word count alone separates the two kinds of header, and it is tested first. "[a b c d e]" is a
  // timestamp, while "[Server Group]" has two words and goes on to the section code.
  if (HasFiveWords(text)) {
    // The check is against the current tree, so the top tree and each section may have one
    // timestamp apiece.
    if (current->timestamp != nullptr) return false;
    // The text without the newline a header lacking "]" still carries.
    std::size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    current->timestamp = DupText(text, n);
    return true;
  }
  // The section name is the line's first word, split at "[" and white space.
  char* p = line;
  while (*p == '[' || IsAsciiSpace(*p)) ++p;
  char* end = p;
  while (*end != '\0' && *end != '[' && !IsAsciiSpace(*end)) ++end;
  // The current tree is unchanged here, so the value lines that follow still go to whichever tree
  // was open before.
  if (end == p) return true;  // "[]": no name, nothing to open
  *end = '\0';
  if (EqualIgnoreCase(p, "(latest-installation-date)")) return true;
  if (EqualIgnoreCase(p, "General")) {
    current = top;
    return true;
  }
  // New sections hang off top, not off current, so a tree filled from a file is one level deep.
  // They take the top's format because their lines are laid out the same way. A repeated name
  // opens another section instead of reopening the first.
  current = AppendSection(top, p, top->format);
  return true;
}

// Cuts the line in place into name and value by writing NULs into the getline buffer; the append
// helpers then copy both parts.
void ReadValueLine(ADM_piTree* tree, char* line) {
  std::size_t n = std::strlen(line);
  while (n > 0 && IsAsciiSpace(line[n - 1])) --n;
  line[n] = '\0';
  char* p = line;
  while (IsAsciiSpace(*p)) ++p;
  if (*p == '\0') return;

  char* name = p;
  // The format decides where the name ends. For "Full Name=x", format 1 scans to "=" and gets the
  // name "Full Name"; format 0 stops at the blank, giving the name "Full" and the value "Name=x".
  switch (tree->format) {
    case 1:
      while (*p != '\0' && *p != '=') ++p;
      break;
    case 2:
      while (*p != '\0' && *p != ':') ++p;
      break;
    default:
      while (*p != '\0' && !IsAsciiSpace(*p) && *p != '=' && *p != '?' && *p != ':') ++p;
      break;
  }
  // Needed for formats 1 and 2, whose scan runs over blanks: "a b = c" in format 1 stops at "=",
  // and this step takes the name back to "a b".
  char* nameEnd = p;
  while (nameEnd > name && IsAsciiSpace(nameEnd[-1])) --nameEnd;
  // A line such as "=x" has no name and is dropped.
  if (nameEnd == name) return;

  while (IsAsciiSpace(*p)) ++p;
  char separator = '=';
  // One separator character is consumed at most, so "a == b" gives the value "= b". A "?" can be
  // met here only in format 0, since the scans of formats 1 and 2 stop at their own separator or
  // at the end. With no separator the default "=" makes the line a plain value, with empty text if
  // nothing follows the name.
  if (*p == ':' || *p == '=' || *p == '?') separator = *p++;
  while (IsAsciiSpace(*p)) ++p;
  const char* value = p;
  *nameEnd = '\0';  // after the scan: the name may end where the separator stands

  if (separator == '?') {
    // Anything but "true" counts as false here, so "x? yes" stores false. ADM_pi_setBoolean is
    // stricter and ignores such a text.
    AppendBoolean(tree, name, EqualIgnoreCase(value, "true"));
  } else {
    AppendValue(tree, name, value);
  }
}

void ReadStream(ADM_piTree* top, FILE* in) {
  ADM_piTree* current = top;
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t got;
  // getline reuses and grows one buffer for all lines. A negative result means end of file or a
  // read error; both end the loop and keep what was parsed so far.
  while ((got = getline(&line, &capacity, in)) >= 0) {
    // A NUL byte ends the line's text.
    if (line[0] == '#' || line[0] == '\n' || line[0] == '\0') continue;
    if (line[0] == '[') {
      if (!ReadHeader(top, current, line)) break;
    } else {
      ReadValueLine(current, line);
    }
  }
  if (line != nullptr) {
    // The whole capacity is wiped, not just the last line's length, because a longer earlier line
    // may have left its tail in the buffer.
    ks::setup::Wipe(line, capacity);
    std::free(line);
  }
}

// --- writing -------------------------------------------------------------

// The text being written; zeroed when it goes (it holds passwords).
class Output {
 public:
  ~Output() { ks::setup::Wipe(text_.data(), text_.capacity()); }
  void add(const char* s) { add(s, std::strlen(s)); }
  void add(const char* s, std::size_t n) {
    // Growth is done by hand because a plain append would free the old buffer with its contents
    // intact. The old buffer is wiped before the swap, and the append below then fits the reserved
    // space. For example, with size 90, capacity 100 and 20 bytes to add, max(200, 110) reserves
    // 200.
    if (text_.size() + n > text_.capacity()) {
      std::string bigger;
      bigger.reserve(std::max(text_.capacity() * 2, text_.size() + n));
      bigger.assign(text_);
      ks::setup::Wipe(text_.data(), text_.capacity());
      text_.swap(bigger);
    }
    text_.append(s, n);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

bool HasNewline(const char* s) { return s != nullptr && std::strchr(s, '\n') != nullptr; }

// Checks the tree and its sections before any output exists. A newline inside a text would start a
// new line in the file: the value "a\n[x]" would read back as the value "a" followed by a section
// "x".
bool Writable(const ADM_piTree* tree) {
  if (HasNewline(tree->timestamp)) return false;
  for (const ADM_piValue& v : tree->values) {
    if (HasNewline(v.name) || HasNewline(v.text)) return false;
  }
  for (const ADM_piBoolean& b : tree->booleans) {
    if (HasNewline(b.name)) return false;
  }
  for (const ADM_piList& l : tree->lists) {
    if (HasNewline(l.name)) return false;
    for (const char* item : l.items) {
      if (HasNewline(item)) return false;
    }
  }
  for (const ADM_piSection& s : tree->sections) {
    if (HasNewline(s.name) || (s.tree != nullptr && !Writable(s.tree))) return false;
  }
  return true;
}

// The format is passed down from the top tree, and the format stored in a section's own tree is
// not consulted. ReadStream likewise parses a whole file with one format.
void WriteBody(Output& out, const ADM_piTree* tree, int format) {
  // Format 0 needs a different separator for each kind: "?" is what makes the reader build a
  // boolean, and a list is written with ":", so it reads back as a value "a,b,c". Formats 1 and 2
  // have no "?" syntax, so a boolean goes out as "name=   true" or "name:   true".
  const char* valueSep = format == 1 ? "=   " : format == 2 ? ":   " : "   ";
  const char* listSep = format == 1 ? "=   " : ":   ";
  const char* boolSep = format == 1 ? "=   " : format == 2 ? ":   " : "?   ";
  // The timestamp has to come before the tree's sections and right under its own header, since the
  // reader attaches it to the tree open at that point.
  if (tree->timestamp != nullptr) {
    out.add("[");
    out.add(tree->timestamp);
    out.add("]\n");
  }
  for (const ADM_piValue& v : tree->values) {
    out.add(v.name);
    out.add(valueSep);
    if (v.text != nullptr) out.add(v.text);
    out.add("\n");
  }
  for (const ADM_piList& l : tree->lists) {
    out.add(l.name);
    out.add(listSep);
    for (std::size_t i = 0; i < l.items.size(); ++i) {
      if (i > 0) out.add(",");
      out.add(l.items[i]);
    }
    out.add("\n");
  }
  for (const ADM_piBoolean& b : tree->booleans) {
    out.add(b.name);
    out.add(boolSep);
    out.add(b.flag ? "true" : "false");
    out.add("\n");
  }
  for (const ADM_piSection& s : tree->sections) {
    out.add("\n[");
    out.add(s.name);
    out.add("]\n");
    // Nested sections are written with the same flat "[name]" header, so the reader returns them
    // as sections of the top tree, beside their former parent.
    if (s.tree != nullptr) WriteBody(out, s.tree, format);
  }
}

// write may take fewer bytes than asked: if 6 of 10 are accepted, the loop goes on at p + 6 with 4
// left. An interrupted call is retried, and a result of 0 counts as failure so that the loop
// cannot spin.
bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a device or other non-regular target in place.
int WriteInPlace(const char* path, const std::string& text) {
  // The target is known to exist, so there is no O_CREAT. O_NOCTTY keeps a terminal given as the
  // path from becoming the process's controlling terminal.
  int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  bool ok = WriteAll(fd, text);
  // close can report a write error that write itself did not, so its result counts too.
  if (::close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

// Writes text to a new file beside path and renames it over path.
int WriteReplacing(const char* path, const std::string& text) {
  // A symbolic link is followed: the file it names is the one replaced.
  std::string target = path;
  struct stat old {};
  bool exists = ::stat(path, &old) == 0;
  if (exists) {
    if (!S_ISREG(old.st_mode)) return WriteInPlace(path, text);
    struct stat link {};
    // stat has followed the link but rename would not: it would replace the link itself. The
    // resolved path makes the real file the target, and the temporary file is then created in that
    // file's directory.
    if (::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
      char* resolved = ::realpath(path, nullptr);
      if (resolved == nullptr) return -1;
      target = resolved;
      std::free(resolved);
    }
  } else if (errno != ENOENT) {
    return -1;
  }

  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // The temporary file shares the target's directory because rename cannot cross file systems.
  // "/etc/adm.conf" gives "/etc/.adm.conf.XXXXXX", and a bare "adm.conf" gives ".adm.conf.XXXXXX".
  std::string temp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";
  // Replaces the six X characters inside temp with a unique suffix, so temp afterwards holds the
  // name used by rename and unlink.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return -1;

  bool ok = true;
  if (exists) {
    // Ownership is set before the mode, since changing the owner can clear the set-user-ID and
    // set-group-ID bits. If the old owner cannot be restored, the write fails and the old file
    // stays in place.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      ok = false;
    }
    if (ok && ::fchmod(fd, old.st_mode & 07777) != 0) ok = false;
  }
  // The data is flushed to disk before the rename, so that after a crash the target's name does
  // not refer to a file whose contents were not yet stored.
  ok = ok && WriteAll(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return -1;
  }
  return 0;
}

int WriteStandardOutput(const std::string& text) {
  // The text goes straight to the descriptor, so anything stdio still has buffered must go out
  // first to keep the output in order.
  if (std::fflush(stdout) != 0) return -1;
  return WriteAll(STDOUT_FILENO, text) ? 0 : -1;
}

// Converts one text in place; false when it could not be converted.
bool ConvertText(char*& text, int toUTF8) {
  if (text == nullptr) return true;
  // The old text is replaced only after a successful conversion. Pointers a caller obtained
  // earlier, for example from ADM_pi_value, dangle from then on.
  char* converted = toUTF8 ? localToUTF8(text) : UTF8ToLocal(text);
  if (converted == nullptr) return false;
  FreeText(text);
  text = converted;
  return true;
}

}  // namespace

ADM_piTree* ADM_pi_init(const char* path, int format) {
  auto tree = std::make_unique<ADM_piTree>(format);
  if (path != nullptr) {
    FILE* in = std::fopen(path, "re");
    if (in != nullptr) {
      // The FILE has no owning object, so an exception from parsing must close it here; the
      // half-filled tree is freed by its unique_ptr.
      try {
        ReadStream(tree.get(), in);
      } catch (...) {
        std::fclose(in);
        throw;
      }
      std::fclose(in);
    }
  }
  return tree.release();
}

ADM_piTree* ADM_pi_init(const char* path) { return ADM_pi_init(path, 0); }

int ADM_pi_write(ADM_piTree* tree, const char* path) {
  if (tree == nullptr || !Writable(tree)) return -1;
  Output out;
  // The reader takes "[General]" as a return to the top tree, so the extra header does not change
  // what is read back. Lists and booleans alone do not trigger it.
  if (tree->format == 1 && !tree->values.empty()) out.add("[General]\n");
  WriteBody(out, tree, tree->format);
  if (path == nullptr) return WriteStandardOutput(out.text());
  return WriteReplacing(path, out.text());
}

void ADM_pi_done(ADM_piTree* tree) { delete tree; }

// The result is the tree's own text, not a copy: it stops being valid when the value is replaced,
// converted, split or deleted.
char* ADM_pi_value(ADM_piTree* tree, const char* name) {
  if (tree == nullptr || name == nullptr) return nullptr;
  ADM_piValue* v = FindValue(tree, name);
  return v != nullptr ? v->text : nullptr;
}

char* ADM_pi_when(ADM_piTree* tree) { return tree != nullptr ? tree->timestamp : nullptr; }

// Values are not searched. After a read, a list still stored as the value "a,b" answers -1 until
// ADM_pi_2List splits it, and so does a boolean from a format 1 or 2 file, because it was read as
// a value.
int ADM_pi_canDo(ADM_piTree* tree, const char* name, const char* item) {
  if (tree == nullptr || name == nullptr) return -1;
  if (item == nullptr) {
    ADM_piBoolean* b = FindBoolean(tree, name);
    return b != nullptr ? b->flag : -1;
  }
  ADM_piList* l = FindList(tree, name);
  if (l == nullptr) return -1;
  for (const char* it : l->items) {
    if (EqualIgnoreCase(it, item)) return 1;
  }
  return 0;
}

int ADM_pi_list(ADM_piTree* tree, const char* name, char*** items) {
  // Cleared before any check, so the caller's pointer is defined even when the result is -1.
  if (items != nullptr) *items = nullptr;
  if (tree == nullptr || name == nullptr) return -1;
  ADM_piList* l = FindList(tree, name);
  if (l == nullptr) return -1;
  if (items != nullptr) *items = l->items.data();
  return static_cast<int>(l->items.size());
}

ADM_piTree* ADM_pi_section(ADM_piTree* tree, const char* name) {
  if (tree == nullptr || name == nullptr) return nullptr;
  // Searches from the back, whereas ADM_pi_delSection searches from the front. With two sections
  // of one name, this returns the second and a deletion removes the first.
  for (auto it = tree->sections.rbegin(); it != tree->sections.rend(); ++it) {
    if (EqualIgnoreCase(it->name, name)) return it->tree;
  }
  return nullptr;
}

ADM_piTree* ADM_pi_nsection(ADM_piTree* tree, int i) {
  if (tree == nullptr || i < 0 || static_cast<std::size_t>(i) >= tree->sections.size()) {
    return nullptr;
  }
  return tree->sections[i].tree;
}

char* ADM_pi_sectName(ADM_piTree* tree, int i) {
  if (tree == nullptr || i < 0 || static_cast<std::size_t>(i) >= tree->sections.size()) {
    return nullptr;
  }
  return tree->sections[i].name;
}

void ADM_pi_setValue(ADM_piTree* tree, const char* name, const char* text) {
  if (tree == nullptr || name == nullptr || text == nullptr) return;
  ADM_piValue* v = FindValue(tree, name);
  if (v != nullptr) {
    if (v->text == text) return;
    char* copy = DupText(text);  // text may lie inside the old one
    FreeText(v->text);
    v->text = copy;
    return;
  }
  // Matches the reader, which drops lines without a name. The test comes after the lookup, so it
  // applies to new values only.
  if (*name == '\0') return;
  AppendValue(tree, name, text);
}

void ADM_pi_setBoolean(ADM_piTree* tree, const char* name, const char* text) {
  if (tree == nullptr || name == nullptr || text == nullptr) return;
  bool flag;
  if (EqualIgnoreCase(text, "true")) {
    flag = true;
  } else if (EqualIgnoreCase(text, "false")) {
    flag = false;
  } else {
    return;
  }
  ADM_piBoolean* b = FindBoolean(tree, name);
  if (b != nullptr) {
    b->flag = flag ? 1 : 0;
  } else {
    AppendBoolean(tree, name, flag);
  }
}

void ADM_pi_setCapability(ADM_piTree* tree, const char* list, const char* item) {
  if (tree == nullptr || list == nullptr || *list == '\0' || item == nullptr) return;
  ADM_piList* l = FindList(tree, list);
  if (l == nullptr) {
    Text n = Copy(list);
    tree->lists.push_back({n.get(), {}});
    n.release();
    // Taken after push_back, because the append may have moved the vector's elements.
    l = &tree->lists.back();
  }
  for (const char* it : l->items) {
    if (EqualIgnoreCase(it, item)) return;
  }
  Text copy = Copy(item);
  l->items.push_back(copy.get());
  copy.release();
}

void ADM_pi_delCapability(ADM_piTree* tree, const char* list, const char* item) {
  if (tree == nullptr || list == nullptr || item == nullptr) return;
  ADM_piList* l = FindList(tree, list);
  if (l == nullptr) return;
  for (auto it = l->items.begin(); it != l->items.end(); ++it) {
    if (EqualIgnoreCase(*it, item)) {
      FreeText(*it);
      l->items.erase(it);
      // The erase has invalidated the iterator, so the loop must not continue.
      return;
    }
  }
}

void ADM_pi_2List(ADM_piTree* tree, const char* name) {
  if (tree == nullptr || name == nullptr) return;
  ADM_piValue* v = FindValue(tree, name);
  if (v == nullptr) return;
  // The value goes before its pieces are added: name may be the value's
  // own name text, so the list is named by a copy.
  Text listName = Copy(v->name);
  // Takes the text over from the tree, so it survives the erase while being split and is freed on
  // return. From the next line on, name may dangle and listName is used instead.
  Text text(v->text);
  FreeText(v->name);
  // v points into the vector, so its distance from data() is the index to erase.
  tree->values.erase(tree->values.begin() + (v - tree->values.data()));
  char* p = text.get();
  while (*p != '\0') {
    while (*p == ',' || IsAsciiSpace(*p)) ++p;
    if (*p == '\0') break;
    char* start = p;
    while (*p != '\0' && *p != ',' && !IsAsciiSpace(*p)) ++p;
    Text piece(DupText(start, static_cast<std::size_t>(p - start)));
    // Pieces join an existing list of that name, and repeats are skipped: "a,b,A" yields a and b.
    // A text of nothing but commas and blanks removes the value without creating a list.
    ADM_pi_setCapability(tree, listName.get(), piece.get());
  }
}

void ADM_pi_delValue(ADM_piTree* tree, const char* name) {
  if (tree == nullptr || name == nullptr) return;
  for (auto it = tree->values.begin(); it != tree->values.end(); ++it) {
    if (EqualIgnoreCase(it->name, name)) {
      FreeText(it->name);
      FreeText(it->text);
      tree->values.erase(it);
      return;
    }
  }
}

void ADM_pi_delList(ADM_piTree* tree, const char* name) {
  if (tree == nullptr || name == nullptr) return;
  for (auto it = tree->lists.begin(); it != tree->lists.end(); ++it) {
    if (EqualIgnoreCase(it->name, name)) {
      FreeText(it->name);
      for (char* item : it->items) FreeText(item);
      tree->lists.erase(it);
      return;
    }
  }
}

void ADM_pi_delSection(ADM_piTree* tree, const char* name) {
  if (tree == nullptr || name == nullptr) return;
  for (auto it = tree->sections.begin(); it != tree->sections.end(); ++it) {
    if (EqualIgnoreCase(it->name, name)) {
      FreeText(it->name);
      delete it->tree;
      tree->sections.erase(it);
      return;
    }
  }
}

ADM_piTree* ADM_pi_addSection(ADM_piTree* tree, const char* name) {
  if (tree == nullptr || name == nullptr) return nullptr;
  // Format 0 applies whatever the parent's format is. It matters when the section is passed to
  // ADM_pi_write by itself; as part of its parent it is written in the top tree's format.
  return AppendSection(tree, name, 0);
}

void ADM_pi_rename(ADM_piTree* tree, const char* oldName, const char* newName) {
  if (tree == nullptr || oldName == nullptr || newName == nullptr) return;
  // The old name may be one of the texts renamed here: compare against a copy.
  Text old = Copy(oldName);
  if (ADM_piValue* v = FindValue(tree, old.get())) {
    // The copy is made first because newName may be the very text being freed.
    char* copy = DupText(newName);
    FreeText(v->name);
    v->name = copy;
    return;
  }
  if (ADM_piBoolean* b = FindBoolean(tree, old.get())) {
    char* copy = DupText(newName);
    FreeText(b->name);
    b->name = copy;
    return;
  }
  // Reached only when no value or boolean matched. There is no return in these loops, so lists and
  // sections of that name are both renamed, repeats included.
  for (ADM_piList& l : tree->lists) {
    if (EqualIgnoreCase(l.name, old.get())) {
      char* copy = DupText(newName);
      FreeText(l.name);
      l.name = copy;
    }
  }
  for (ADM_piSection& s : tree->sections) {
    if (EqualIgnoreCase(s.name, old.get())) {
      char* copy = DupText(newName);
      FreeText(s.name);
      s.name = copy;
    }
  }
}

void ADM_pi_timeStamp(ADM_piTree* tree, const char* text) {
  // Equal pointers mean there is nothing to change: either the caller passed the tree's own
  // timestamp, or both are null.
  if (tree == nullptr || text == tree->timestamp) return;
  char* copy = DupText(text);
  FreeText(tree->timestamp);
  tree->timestamp = copy;
}

void ADM_pi_setFormat(ADM_piTree* tree, int format) {
  if (tree != nullptr) tree->format = format;
}

void ADM_pi_copy(ADM_piTree* dst, ADM_piTree* src) {
  if (dst == nullptr || src == nullptr || dst == src) return;
  if (src->timestamp != nullptr) ADM_pi_timeStamp(dst, src->timestamp);
  // Appends directly instead of using ADM_pi_setValue, which would merge values that share a name;
  // repeats and their order are kept.
  for (const ADM_piValue& v : src->values) AppendValue(dst, v.name, v.text);
  for (const ADM_piBoolean& b : src->booleans) AppendBoolean(dst, b.name, b.flag != 0);
  for (const ADM_piList& l : src->lists) {
    Text n = Copy(l.name);
    dst->lists.push_back({n.get(), {}});
    n.release();
    ADM_piList& copy = dst->lists.back();
    copy.items.reserve(l.items.size());
    for (const char* item : l.items) {
      Text t = Copy(item);
      copy.items.push_back(t.get());
      t.release();
    }
  }
  for (const ADM_piSection& s : src->sections) {
    // The new section takes its source section's format, though dst itself keeps its own. A
    // section without a tree becomes an empty one, as the recursive call returns at once on a null
    // source.
    ADM_piTree* section = AppendSection(dst, s.name, s.tree != nullptr ? s.tree->format : 0);
    ADM_pi_copy(section, s.tree);
  }
}

int ADM_pi_convertEncoding(ADM_piTree* tree, const char* name, int toUTF8) {
  if (tree == nullptr) return 0;
  int left = 0;
  if (name != nullptr) {
    // A matching value settles the call with 0 or 1, and a list of the same name is then left
    // untouched.
    if (ADM_piValue* v = FindValue(tree, name)) return ConvertText(v->text, toUTF8) ? 0 : 1;
    if (ADM_piList* l = FindList(tree, name)) {
      for (char*& item : l->items) {
        if (!ConvertText(item, toUTF8)) ++left;
      }
    }
    return left;
  }
  for (ADM_piValue& v : tree->values) {
    if (!ConvertText(v.text, toUTF8)) ++left;
  }
  for (ADM_piList& l : tree->lists) {
    for (char*& item : l.items) {
      if (!ConvertText(item, toUTF8)) ++left;
    }
  }
  // The null name makes each section convert everything in it, and the failures add up: 1 here and
  // 2 in a section give 3.
  for (ADM_piSection& s : tree->sections) left += ADM_pi_convertEncoding(s.tree, nullptr, toUTF8);
  return left;
}
