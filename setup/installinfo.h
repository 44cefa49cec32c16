// The install-information text format: the line format of the small
// configuration files of an installation (the installer's answer cache,
// ".inf" files, adm.conf, ldap.conf, ds.conf, text dumps of directory
// entries). Files written by one program are read by another, so the format
// and its quirks are fixed; ADM_piTree is a file's parsed form.
//
// A file is a sequence of lines:
//   "#..."                  a comment (only in the first column); not kept
//   ""                      skipped
//   "[five or more words]"  a timestamp header: the tree's timestamp; a second
//                           one in the same tree ends the read
//   "[Name more words]"     a section of the top tree named by the FIRST
//                           word only ("[Server Group]" opens "Server");
//                           "[General]" returns to the top tree and
//                           "[(latest-installation-date)]" is ignored
//   anything else           a value line, laid out by the tree's format:
//     format 0 (default)  name, blanks, an optional "=", ":" or "?", blanks,
//                         value; "?" makes a boolean ("true" case ignored)
//     format 1            name "=" value (no "=": the whole line is the name)
//     format 2            name ":" value (no ":": the whole line is the name)
// Lists have no syntax of their own: a value "a, b,  c" becomes the list
// a, b, c the first time it is used as one (ADM_pi_2List). In formats 1 and
// 2 booleans are written as values and read back as values. Values cannot
// keep leading or trailing white space, nor a leading separator character.
//
// White space is ASCII white space; bytes of 0x80 and above never are.
// Names are compared without regard to ASCII case.
//
// Every text of a tree is a heap copy owned by the tree and zeroed before
// it is freed (these files carry passwords). A section tree returned by
// ADM_pi_section / ADM_pi_nsection / ADM_pi_addSection belongs to its
// parent: it DANGLES once the parent is freed with ADM_pi_done or the
// section is deleted.
//
// Allocation failures throw std::bad_alloc. Not thread-safe: a tree belongs
// to one thread at a time.
#pragma once

#include <vector>

struct ADM_piTree;

// A value: a name and its text.
struct ADM_piValue {
  char* name;
  char* text;  // never null in a tree
};

// A boolean flag.
struct ADM_piBoolean {
  char* name;
  unsigned char flag;  // 1 true, 0 false
};

// A list: a name and its items, in insertion order, no two equal (case
// ignored).
struct ADM_piList {
  char* name;
  std::vector<char*> items;  // never null texts
};

// A section: a name and the tree of its content.
struct ADM_piSection {
  char* name;
  ADM_piTree* tree;  // owned
};

// One file, or one section of a file.
struct ADM_piTree {
  int format = 0;             // 0 blank-separated, 1 "name=value", 2 "name: value"
  char* timestamp = nullptr;  // text of the timestamp header, or null
  std::vector<ADM_piValue> values;      // file order; a name may repeat
  std::vector<ADM_piBoolean> booleans;  // file order
  std::vector<ADM_piList> lists;        // creation order
  std::vector<ADM_piSection> sections;  // file order; a name may repeat

  ADM_piTree() = default;
  explicit ADM_piTree(int f) : format(f) {}
  ~ADM_piTree();
  ADM_piTree(const ADM_piTree&) = delete;
  ADM_piTree& operator=(const ADM_piTree&) = delete;
};

// Reading and writing.

// A new tree of the given format filled from the file; an empty tree when
// path is null or the file cannot be opened. Free it with ADM_pi_done.
ADM_piTree* ADM_pi_init(const char* path, int format);
ADM_piTree* ADM_pi_init(const char* path);  // format 0

// Writes the tree with its top format (sections too):
//   "[General]" first when the format is 1 and the tree has a value; then
//   the timestamp as "[text]"; each value ("name   text" in format 0,
//   "name=   text" in 1, "name:   text" in 2); each list ("name:   a,b,c",
//   "name=   a,b,c" in format 1); each boolean ("name?   true" in format 0,
//   as a value in 1 and 2); each section as an empty line, "[name]" and its
//   body by the same rules.
// With a path, the text goes to a new file in the target's directory,
// which then replaces the target by rename: a failure (no room, I/O error,
// no rights) returns -1 and leaves the old file as it was. An existing
// target keeps its mode and owner; a new one is created mode 0600. A target
// that exists and is not a regular file (a device) is written in place.
// With a null path the text goes to standard output (which stays open).
// A tree holding a newline in any name, text, item or timestamp cannot be
// written in this format and gives -1 before anything is written.
// Returns 0 on success, -1 on failure.
int ADM_pi_write(ADM_piTree* tree, const char* path);

// Frees the tree, its texts and its sections; null is allowed.
void ADM_pi_done(ADM_piTree* tree);

// Queries.

// The first value of that name, or null.
char* ADM_pi_value(ADM_piTree* tree, const char* name);
// The timestamp, or null.
char* ADM_pi_when(ADM_piTree* tree);
// item null: the boolean's flag (1 or 0), -1 when there is none.
// item given: 1 when the list of that name holds it (case ignored), 0 when
// not, -1 when there is no such list.
int ADM_pi_canDo(ADM_piTree* tree, const char* name, const char* item);
// The item count of the list of that name and its items (not copied; valid
// until the list changes), or -1 when there is no such list.
int ADM_pi_list(ADM_piTree* tree, const char* name, char*** items);
// The tree of the LAST section of that name, or null.
ADM_piTree* ADM_pi_section(ADM_piTree* tree, const char* name);
// The tree / the name of section i (from 0), null when out of range.
ADM_piTree* ADM_pi_nsection(ADM_piTree* tree, int i);
char* ADM_pi_sectName(ADM_piTree* tree, int i);

// Changes.

// Replaces the first value of that name with a copy of text, or appends
// one; nothing when an argument is null, when text is that value's own
// text, or (for a new value) when the name is empty.
void ADM_pi_setValue(ADM_piTree* tree, const char* name, const char* text);
// text "true" or "false" (case ignored), anything else ignored; sets or
// appends the boolean.
void ADM_pi_setBoolean(ADM_piTree* tree, const char* name, const char* text);
// Adds a copy of item to the list, creating the list; an item already there
// (case ignored) is not added again; a null or empty list name is ignored.
void ADM_pi_setCapability(ADM_piTree* tree, const char* list, const char* item);
// Removes the first matching item (case ignored); the list stays.
void ADM_pi_delCapability(ADM_piTree* tree, const char* list, const char* item);
// When a value of that name exists: splits its text at every run of commas
// and white space, adds each piece to the list of that name as
// ADM_pi_setCapability does, and deletes the value (its name and text are
// freed: pointers to them, ADM_pi_value's answer included, dangle).
void ADM_pi_2List(ADM_piTree* tree, const char* name);
// Removes the first value / the first list / the FIRST section of that name.
void ADM_pi_delValue(ADM_piTree* tree, const char* name);
void ADM_pi_delList(ADM_piTree* tree, const char* name);
void ADM_pi_delSection(ADM_piTree* tree, const char* name);
// Appends a section with a new empty tree of format 0 and returns that tree
// (without looking for an existing section of that name); null for a null
// tree or name.
ADM_piTree* ADM_pi_addSection(ADM_piTree* tree, const char* name);
// Renames the first value named old when there is one; else the first
// boolean; else every list and every section named old.
void ADM_pi_rename(ADM_piTree* tree, const char* oldName, const char* newName);
// Replaces the timestamp with a copy of text (null removes it).
void ADM_pi_timeStamp(ADM_piTree* tree, const char* text);
// Sets the format of this tree only.
void ADM_pi_setFormat(ADM_piTree* tree, int format);
// Copies timestamp, values, booleans, lists and sections (deeply) from src
// into dst, which is expected to be empty; the format is not copied.
void ADM_pi_copy(ADM_piTree* dst, ADM_piTree* src);
// Converts texts between the host's character set and UTF-8 (toUTF8 1:
// host to UTF-8; 0: UTF-8 to host), see setup/charconv.h. With a null name:
// every value text and list item of the tree and, recursively, of its
// sections (names, booleans and timestamps stay). With a name: the first
// value of that name when there is one, else every item of the first list
// of that name. A text that cannot be converted keeps its original; the
// result is the number of such texts (0 when all converted).
int ADM_pi_convertEncoding(ADM_piTree* tree, const char* name, int toUTF8);
