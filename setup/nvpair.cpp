/*
 * Wraps an ADM_piTree of values, lists and nested sections in a class that either owns its tree or
 * is a view of a section inside another store's tree. ownsTree_ tells the two apart: a view writes
 * straight into the parent's tree, never frees it, and must not be used once that tree or section
 * is gone. List calls other than listExists first turn a plain value of the same name into a list
 * through AsList. Calls that replace the whole tree build the new one before they release the old
 * one.
 */
#include "setup/nvpair.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "setup/internal.h"

using ks::setup::DupText;
using ks::setup::FreeText;

namespace {

// Turns a value into a list before a list operation. The name and the item
// are copied first: callers may pass texts of the tree itself (name(i),
// get(name)), which the conversion frees.
class AsList {
 public:
  // The members copy both texts before the body runs the conversion, so the body must use
  // this->name() and not the parameter, which the conversion may free. The two flags keep a null
  // apart from an empty text, so that a null is passed on as null.
  AsList(ADM_piTree* tree, const char* name, const char* item = nullptr)
      : hasName_(name != nullptr), hasItem_(item != nullptr), name_(name ? name : ""),
        item_(item ? item : "") {
    ADM_pi_2List(tree, this->name());
  }
  // The item may be a password, so its copy is wiped.
  ~AsList() { ks::setup::Wipe(item_.data(), item_.size()); }
  AsList(const AsList&) = delete;
  AsList& operator=(const AsList&) = delete;
  const char* name() const { return hasName_ ? name_.c_str() : nullptr; }
  const char* item() const { return hasItem_ ? item_.c_str() : nullptr; }

 private:
  bool hasName_;
  bool hasItem_;
  std::string name_;
  std::string item_;
};

}  // namespace

NVPair::NVPair() : tree_(ADM_pi_init(nullptr, 0)) {}

NVPair::NVPair(const char* path) : tree_(ADM_pi_init(path, 0)) {
  try {
    path_ = DupText(path);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the tree is released
    // here.
    ADM_pi_done(tree_);
    throw;
  }
}

// Makes a view: with ownsTree_ at 0 the destructor leaves the section to the tree that holds it.
NVPair::NVPair(ADM_piTree* section, const char* id) : ownsTree_(0), tree_(section), id_(id) {}

NVPair::NVPair(const NVPair& other) : id_(other.id_), format_(other.format_) {
  auto tree = std::make_unique<ADM_piTree>(other.format_);
  ADM_pi_copy(tree.get(), other.tree_);
  path_ = DupText(other.path_);
  // Released last: if copying the tree or the path throws, the unique_ptr still frees the new
  // tree.
  tree_ = tree.release();
}

// The copy is complete before the old tree goes, so a failed copy changes nothing and other may be
// a view into this very tree. Assigning to a view detaches it: it then owns its copy and the
// parent's section stays as it was. Unlike the copy constructor, this keeps the store's own format
// and drops the path.
NVPair& NVPair::operator=(const NVPair& other) {
  if (&other == this) return *this;
  auto tree = std::make_unique<ADM_piTree>(format_);
  ADM_pi_copy(tree.get(), other.tree_);
  if (ownsTree_) ADM_pi_done(tree_);
  tree_ = tree.release();
  ownsTree_ = 1;
  id_ = other.tree_ != nullptr ? other.id_ : KSString();
  FreeText(path_);
  path_ = nullptr;
  return *this;
}

NVPair::~NVPair() {
  if (ownsTree_) ADM_pi_done(tree_);
  FreeText(path_);
}

// On a view this only detaches it; the section in the parent tree keeps its contents. The path and
// the format are reset as well.
void NVPair::clear() {
  auto tree = std::make_unique<ADM_piTree>(0);
  if (ownsTree_) ADM_pi_done(tree_);
  tree_ = tree.release();
  ownsTree_ = 1;
  id_.clear();
  FreeText(path_);
  path_ = nullptr;
  format_ = 0;
}

void NVPair::read(const char* path) {
  // Saved because clear() sets format_ back to 0.
  const int format = format_;
  char* copy = DupText(path);  // path may be this store's own path
  std::unique_ptr<ADM_piTree> tree;
  try {
    tree.reset(ADM_pi_init(path, format));
  } catch (...) {
    FreeText(copy);
    throw;
  }
  clear();  // owns an empty tree now, replaced by the one read
  ADM_pi_done(tree_);
  tree_ = tree.release();
  format_ = format;
  path_ = copy;
}

// Kept in format_ as well as in the tree, so that a later read or assignment builds its new tree
// with it.
void NVPair::setFormat(int format) {
  format_ = format;
  ADM_pi_setFormat(tree_, format);
}

// path_ is null after clear() or an assignment, and that null is then what write(path) gets.
int NVPair::write() { return write(path_); }

int NVPair::write(const char* path) {
  if (tree_ == nullptr) return -1;
  return ADM_pi_write(tree_, path);
}

int NVPair::isEmpty() const {
  if (tree_ == nullptr) return 1;
  // A time stamp alone makes the store count as not empty.
  return tree_->timestamp == nullptr && tree_->values.empty() && tree_->booleans.empty() &&
                 tree_->lists.empty() && tree_->sections.empty()
             ? 1
             : 0;
}

const char* NVPair::get(const char* name) const { return ADM_pi_value(tree_, name); }

const char* NVPair::timeStamp() const { return ADM_pi_when(tree_); }

int NVPair::numName() const {
  return tree_ != nullptr ? static_cast<int>(tree_->values.size()) : 0;
}

const char* NVPair::name(int i) const {
  if (tree_ == nullptr || i < 0 || static_cast<std::size_t>(i) >= tree_->values.size()) {
    return nullptr;
  }
  return tree_->values[i].name;
}

int NVPair::numList() const { return tree_ != nullptr ? static_cast<int>(tree_->lists.size()) : 0; }

const char* NVPair::list(int i) const {
  if (tree_ == nullptr || i < 0 || static_cast<std::size_t>(i) >= tree_->lists.size()) {
    return nullptr;
  }
  return tree_->lists[i].name;
}

// Although const, this may change the tree: a plain value under the name becomes a list, and texts
// taken earlier from name(i) or get(name) may be freed by that.
int NVPair::numListItems(const char* name) const {
  AsList list(tree_, name);
  char** items = nullptr;
  const int n = ADM_pi_list(tree_, list.name(), &items);
  return n > 0 ? n : 0;
}

// Gives a copy that the caller must release with freeListItems, or null when there are no items.
char** NVPair::getListItems(const char* name) const {
  AsList list(tree_, name);
  char** items = nullptr;
  const int n = ADM_pi_list(tree_, list.name(), &items);
  if (n <= 0) return nullptr;
  // The extra zeroed slot ends the array. As calloc clears all slots, freeListItems also stops
  // correctly on an array that is only partly filled when DupText throws.
  char** copy = static_cast<char**>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(char*)));
  if (copy == nullptr) throw std::bad_alloc();
  try {
    for (int i = 0; i < n; ++i) copy[i] = DupText(items[i]);
  } catch (...) {
    freeListItems(copy);
    throw;
  }
  return copy;
}

void NVPair::freeListItems(char** items) {
  if (items == nullptr) return;
  for (char** p = items; *p != nullptr; ++p) FreeText(*p);
  std::free(items);
}

// The text returned belongs to the tree, so the caller must not free it. When n is 0 or less,
// every i fails the range check and items is not read.
const char* NVPair::getListItem(const char* name, int i) const {
  AsList list(tree_, name);
  char** items = nullptr;
  const int n = ADM_pi_list(tree_, list.name(), &items);
  if (i < 0 || i >= n) return nullptr;
  return items[i];
}

// Skips the conversion, so asking does not turn a value into a list.
int NVPair::listExists(const char* name) const {
  char** items = nullptr;
  return ADM_pi_list(tree_, name, &items) > 0 ? 1 : 0;
}

int NVPair::inList(const char* name, const char* item) const {
  AsList list(tree_, name, item);
  return item != nullptr && ADM_pi_canDo(tree_, list.name(), list.item()) == 1 ? 1 : 0;
}

int NVPair::numSections() const {
  return tree_ != nullptr ? static_cast<int>(tree_->sections.size()) : 0;
}

void NVPair::set(const char* name, const char* text) { ADM_pi_setValue(tree_, name, text); }

void NVPair::set(const char* name, long number) {
  // A 64-bit long needs at most 20 characters with its sign, plus the NUL.
  char text[32];
  std::snprintf(text, sizeof text, "%ld", number);
  set(name, text);
}

void NVPair::set(const char* name, const KSString& text) { set(name, text.data()); }

// Finds the section or creates it, so setting or adding under a new section name makes that
// section. A null name gives null, and the callers then do nothing.
ADM_piTree* NVPair::sectionFor(const char* section) {
  if (section == nullptr) return nullptr;
  ADM_piTree* tree = ADM_pi_section(tree_, section);
  return tree != nullptr ? tree : ADM_pi_addSection(tree_, section);
}

void NVPair::set(const char* section, const char* name, const char* text) {
  if (ADM_piTree* tree = sectionFor(section)) ADM_pi_setValue(tree, name, text);
}

void NVPair::set(const char* section, const char* name, long number) {
  char text[32];
  std::snprintf(text, sizeof text, "%ld", number);
  set(section, name, text);
}

void NVPair::set(const char* section, const char* name, const KSString& text) {
  set(section, name, text.data());
}

void NVPair::add(const char* name, const char* item) {
  AsList list(tree_, name, item);
  ADM_pi_setCapability(tree_, list.name(), list.item());
}

void NVPair::add(const char* name, const KSString& item) { add(name, item.data()); }

void NVPair::add(const char* name, const char* const* items) {
  // Without an array the method returns before the conversion, so a plain value stays one.
  if (items == nullptr) return;
  AsList list(tree_, name);
  for (; *items != nullptr; ++items) ADM_pi_setCapability(tree_, list.name(), *items);
}

void NVPair::add(const char* section, const char* name, const char* item) {
  if (ADM_piTree* tree = sectionFor(section)) {
    // The conversion must run on the section's tree, not on tree_, since the item is added there.
    AsList list(tree, name, item);
    ADM_pi_setCapability(tree, list.name(), list.item());
  }
}

void NVPair::add(const char* section, const char* name, const KSString& item) {
  add(section, name, item.data());
}

void NVPair::add(const char* section, const char* name, const char* const* items) {
  // Checked before sectionFor, so a null array creates no section; an array whose first element is
  // null still does.
  if (items == nullptr) return;
  if (ADM_piTree* tree = sectionFor(section)) {
    AsList list(tree, name);
    for (; *items != nullptr; ++items) ADM_pi_setCapability(tree, list.name(), *items);
  }
}

void NVPair::remove(const char* name) { ADM_pi_delValue(tree_, name); }

void NVPair::rename(const char* oldName, const char* newName) {
  ADM_pi_rename(tree_, oldName, newName);
}

void NVPair::delList(const char* name) {
  // Because of the conversion, a plain value of this name is deleted as well.
  AsList list(tree_, name);
  ADM_pi_delList(tree_, list.name());
}

void NVPair::delListItem(const char* name, const char* item) {
  AsList list(tree_, name, item);
  ADM_pi_delCapability(tree_, list.name(), list.item());
}

void NVPair::id(const char* text) { id_ = text; }

void NVPair::stampTime() {
  char now[32];
  get_gmtime(now, sizeof now);
  ADM_pi_timeStamp(tree_, now);
}

int NVPair::toUTF8(const char* name) { return ADM_pi_convertEncoding(tree_, name, 1); }

int NVPair::toLocal(const char* name) { return ADM_pi_convertEncoding(tree_, name, 0); }

// The view returned is allocated with new and belongs to the caller, who must delete it before
// this store's tree is replaced or freed.
NVPair* NVPair::getSection(int i) const {
  ADM_piTree* section = ADM_pi_nsection(tree_, i);
  if (section == nullptr) return nullptr;
  return new NVPair(section, ADM_pi_sectName(tree_, i));
}

NVPair* NVPair::getSection(const char* name) const {
  ADM_piTree* section = ADM_pi_section(tree_, name);
  if (section == nullptr) return nullptr;
  return new NVPair(section, name);
}

// Opens the section if it exists, with its contents kept, and creates it otherwise. The caller
// deletes the view.
NVPair* NVPair::createSection(const char* name) {
  ADM_piTree* section = sectionFor(name);
  if (section == nullptr) return nullptr;
  return new NVPair(section, name);
}

// With a name, the section is replaced by a copy of source; without one, the values and lists of
// source are merged into this tree, while its sections, booleans and time stamp are left out. A
// null source changes nothing.
void NVPair::addSection(const char* name, const NVPair* source) {
  if (source == nullptr || source->tree_ == nullptr) return;
  if (name != nullptr) {
    // Copied aside first: source may be a view of the section replaced.
    auto copy = std::make_unique<ADM_piTree>(0);
    ADM_pi_copy(copy.get(), source->tree_);
    // Deleted first so that nothing of the old section mixes with the copy. Views of the old
    // section, source included, must not be used from here on.
    ADM_pi_delSection(tree_, name);
    ADM_piTree* section = ADM_pi_addSection(tree_, name);
    ADM_pi_copy(section, copy.get());
    return;
  }
  // Merging a tree into itself would change the vectors that the loops below walk.
  if (source->tree_ == tree_) return;
  for (const ADM_piValue& v : source->tree_->values) ADM_pi_setValue(tree_, v.name, v.text);
  for (const ADM_piList& l : source->tree_->lists) {
    // A plain value here under the same name becomes a list, which then takes the items.
    ADM_pi_2List(tree_, l.name);
    for (const char* item : l.items) ADM_pi_setCapability(tree_, l.name, item);
  }
}

// Writes the UTC time as 14 digits and a "Z", which needs 16 bytes with the NUL. A smaller buffer
// gets a shortened but terminated text: with 9 bytes only the date digits remain.
void get_gmtime(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
  // Starts empty, so a failing gmtime_r yields an empty text.
  char text[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) != nullptr) std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
  std::snprintf(buffer, size, "%s", text);
}
