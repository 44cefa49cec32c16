// NVPair: the name/value store, the object interface over a parsed
// install-information file (setup/installinfo.h). It reads a file, answers
// and changes values, booleans, lists and sections, converts texts between
// the host character set and UTF-8, and writes the file back.
//
// Lists: a value "a, b" becomes a list the first time its name is used as a
// list (numListItems, getListItems, getListItem, inList, delList,
// delListItem, add); from then on get() of that name answers null.
// listExists does not turn a value into a list.
//
// SECTION VIEWS: getSection and createSection return a new NVPair that
// points at a section inside this store without owning it. Deleting a view
// leaves the section in place; the view DANGLES (any use is undefined) once
// the owning store is destroyed, cleared, read or assigned, or the section
// is deleted. Views belong to the caller, who deletes them.
//
// Texts returned as pointers (get, name, list, getListItem, timeStamp)
// point into the tree: valid until it changes.
//
// Not thread-safe.
#pragma once

#include <cstddef>

#include "setup/installinfo.h"
#include "setup/ksstring.h"

class NVPair {
 public:
  NVPair();                             // empty store, format 0, no path
  explicit NVPair(const char* path);    // read in format 0; an unreadable file gives an empty store
  NVPair(const NVPair& other);          // deep copy of the tree, path, id and format
  NVPair& operator=(const NVPair& other);  // deep copy of the tree and id; no path; format kept
  ~NVPair();

  void clear();                  // empty tree, empty id, no path, format 0
  void read(const char* path);   // clears and reads the file in the store's format
  void setFormat(int format);    // 0, 1 or 2 (setup/installinfo.h)
  // Writes to the store's own path (standard output when it has none) /
  // to path (standard output for null). 0, or -1 on failure
  // (ADM_pi_write).
  int write();
  int write(const char* path);

  // Queries.
  int isEmpty() const;  // no timestamp, values, booleans, lists or sections
  const char* get(const char* name) const;  // first value of that name, or null
  const char* timeStamp() const;
  int numName() const;               // number of values
  const char* name(int i) const;     // name of value i, null out of range
  int numList() const;               // number of lists
  const char* list(int i) const;     // name of list i, null out of range
  int numListItems(const char* name) const;
  // A new null-terminated array of copies of the list's items, null when
  // the list is missing or empty; release it with freeListItems.
  char** getListItems(const char* name) const;
  static void freeListItems(char** items);
  const char* getListItem(const char* name, int i) const;
  int listExists(const char* name) const;  // 1 when the list has an item
  int inList(const char* name, const char* item) const;  // case ignored
  int numSections() const;

  // Changes.
  void set(const char* name, const char* text);
  void set(const char* name, long number);  // formatted with "%ld"
  void set(const char* name, const KSString& text);
  // The same inside the named section, created when missing; nothing for a
  // null section name.
  void set(const char* section, const char* name, const char* text);
  void set(const char* section, const char* name, long number);
  void set(const char* section, const char* name, const KSString& text);
  // Adds items to the list of that name; duplicates (case ignored) are
  // ignored. items is null-terminated.
  void add(const char* name, const char* item);
  void add(const char* name, const KSString& item);
  void add(const char* name, const char* const* items);
  void add(const char* section, const char* name, const char* item);
  void add(const char* section, const char* name, const KSString& item);
  void add(const char* section, const char* name, const char* const* items);
  void remove(const char* name);  // the first value of that name
  void rename(const char* oldName, const char* newName);
  void delList(const char* name);
  void delListItem(const char* name, const char* item);
  void id(const char* text);
  const KSString& id() const { return id_; }
  void stampTime();  // timestamp := get_gmtime()
  // Converts the texts of that name (all texts for null) toward UTF-8 /
  // toward the host character set; returns how many could not be
  // converted and kept their original (0 when all converted).
  int toUTF8(const char* name = nullptr);
  int toLocal(const char* name = nullptr);

  // Sections (views: see above).
  NVPair* getSection(int i) const;             // null out of range
  NVPair* getSection(const char* name) const;  // the last of that name, or null
  NVPair* createSection(const char* name);     // created empty when missing
  // With a name: replaces the first section of that name by a new one at
  // the end holding a copy of source's tree. With a null name: sets each of
  // source's values here and adds each item of each of its lists (booleans
  // and sections are not merged). Nothing for a null source.
  void addSection(const char* name, const NVPair* source);

  ADM_piTree* tree() const { return tree_; }

 private:
  NVPair(ADM_piTree* section, const char* id);  // a view
  ADM_piTree* sectionFor(const char* section);  // found or created; null for null

  int ownsTree_ = 1;             // 1 when the store frees its tree; 0 for a view
  ADM_piTree* tree_ = nullptr;   // the content; always present
  KSString id_;                  // section name of a view; empty for a file
  char* path_ = nullptr;         // copy of the file path read, or null
  int format_ = 0;               // line layout used for reading
};

// Writes the current time as UTC, "%Y%m%d%H%M%SZ" (fourteen digits and a
// "Z"), into buffer, at most size bytes with the terminating NUL.
void get_gmtime(char* buffer, std::size_t size);
