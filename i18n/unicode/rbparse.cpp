// The resource-file parser: a table-driven state machine over the tokens of
// ResourceFormatReader that builds one locale table per locale block.
#include <memory>
#include <vector>

#include "i18n/unicode/rbdata.h"
#include "i18n/unicode/rbread.h"
#include "i18n/unicode/resbund.h"

namespace {

// What parse does on a transition. The state has already moved on when the action runs, and kNone
// moves the state only.
enum Action {
  kNone = 0x0100,
  kOpenLocale = 0x0200,
  kCloseLocale = 0x0300,
  kTag = 0x0400,
  kListStart = 0x1100,
  kListPut = 0x1200,
  kListAdd = 0x1300,
  kSinglePut = 0x1400,
  k2dStart = 0x2100,
  k2dPut = 0x2200,
  k2dAdd = 0x2300,
  k2dNewRow = 0x2400,
  kTaggedStart = 0x3100,
  kTaggedPut = 0x3200,
  kTaggedItemTag = 0x3300,
  kTaggedItem = 0x3400,
};

// Collects the strings of an array value.
class StringListBuilder {
 public:
  virtual ~StringListBuilder() {}
  virtual void reset() { fStrings.clear(); }
  void add(const UnicodeString& s) { fStrings.push_back(s); }
  // Copies the strings into a new array that the returned list owns. The builder keeps its own
  // strings until reset.
  StringList* createList() const {
    auto* strings = new UnicodeString[fStrings.size()];
    for (size_t i = 0; i < fStrings.size(); ++i) strings[i] = fStrings[i];
    return new StringList(strings, static_cast<int>(fStrings.size()));
  }

 protected:
  std::vector<UnicodeString> fStrings;
};

// Collects the rows of a two-dimensional array value.
class String2dListBuilder : public StringListBuilder {
 public:
  // Both vectors must be cleared together, since the row ends are positions in the string list.
  void reset() override {
    StringListBuilder::reset();
    fRowEnds.clear();
  }
  // Ends the current row by noting how many strings have been collected so far in all rows.
  void newRow() { fRowEnds.push_back(fStrings.size()); }
  // Null when the rows differ in length.
  String2dList* create2dList() {
    // Closes the last row, which no further "{" has ended, so fRowEnds has at least one entry
    // below. Call this once per reset. Rows of "a", "b" and "c", "d" give ends 2 and 4, hence two
    // columns each; ends 2 and 3 would give null.
    newRow();
    size_t columns = fRowEnds[0];
    size_t previous = 0;
    for (size_t end : fRowEnds) {
      if (end - previous != columns) return nullptr;
      previous = end;
    }
    auto** rows = new UnicodeString*[fRowEnds.size()];
    for (size_t r = 0; r < fRowEnds.size(); ++r) {
      rows[r] = new UnicodeString[columns];
      // The strings lie in one flat list, and with equal rows string c of row r is at r * columns
      // + c.
      for (size_t c = 0; c < columns; ++c) rows[r][c] = fStrings[r * columns + c];
    }
    return new String2dList(rows, static_cast<int>(fRowEnds.size()), static_cast<int>(columns));
  }

 private:
  std::vector<size_t> fRowEnds;
};

}  // namespace

#define T(state, action) \
  { state, action }
#define ERR T(0, kNone)
// The row is the current state and the column the token type, so the columns must keep the order
// of the reader's type values. An array such as en { Tag { "a", "b" } } takes the states 1, 2, 3,
// 4, 5, 6, 7, 8, 3, 1. After the first string of a value, the next mark decides: "}" means a
// single string, "," an array and "{" a tagged array.
const ResourceBundle::Transition ResourceBundle::kTransitionTable[ResourceBundle::kStateCount][4] = {
    //  string               "{"                   "}"                  ","
    {ERR, ERR, ERR, ERR},                                                          // 0 error
    {T(2, kOpenLocale), ERR, ERR, ERR},                                            // 1 between blocks
    {ERR, T(3, kNone), ERR, ERR},                                                  // 2 after a locale name
    {T(4, kTag), ERR, T(1, kCloseLocale), ERR},                                    // 3 in a block
    {ERR, T(5, kNone), ERR, ERR},                                                  // 4 after a tag
    {T(6, kNone), T(13, k2dStart), ERR, ERR},                                      // 5 value opened
    {ERR, T(9, kTaggedStart), T(3, kSinglePut), T(7, kListStart)},                 // 6 after the first string
    {T(8, kListAdd), ERR, T(3, kListPut), ERR},                                    // 7 array, after ","
    {ERR, ERR, T(3, kListPut), T(7, kNone)},                                       // 8 array, after a string
    {T(10, kTaggedItem), ERR, ERR, ERR},                                           // 9 tagged item opened
    {ERR, ERR, T(11, kNone), ERR},                                                 // 10 after an item's string
    {T(12, kNone), ERR, T(3, kTaggedPut), ERR},                                    // 11 after an item
    {ERR, T(9, kTaggedItemTag), ERR, ERR},                                         // 12 after a further item tag
    {T(14, k2dAdd), ERR, T(15, kNone), ERR},                                       // 13 in a row
    {ERR, ERR, T(15, kNone), T(13, kNone)},                                        // 14 row, after a string
    {ERR, T(13, k2dNewRow), T(3, k2dPut), T(16, kNone)},                           // 15 after a row
    {ERR, T(13, k2dNewRow), T(3, k2dPut), ERR},                                    // 16 after "," behind a row
};
#undef ERR
#undef T

void ResourceBundle::parse(const char* filename, ParseCallback callback, void* context,
                           int& status) {
  // A positive status is an earlier failure, and nothing is opened then.
  if (status > 0) return;
  FILE* file = filename != nullptr ? std::fopen(filename, "r") : nullptr;
  if (file == nullptr) {
    status = kFileAccessError;
    return;
  }
  parse(file, callback, context, status);
}

// Takes over file, which is closed here even when an earlier failure stops the parse. Locale
// tables are handed out block by block, so the callback may already have received some when a
// later block fails.
void ResourceBundle::parse(FILE* file, ParseCallback callback, void* context, int& status) {
  if (status > 0) {
    if (file != nullptr) std::fclose(file);
    return;
  }
  if (file == nullptr) {
    status = kFileAccessError;
    return;
  }
  ResourceFormatReader reader(file, UnicodeStreamReader::kDetect);
  // Held by smart pointers so that the early returns below free a half-built table or tagged list.
  std::unique_ptr<Hashtable> table;
  std::unique_ptr<TaggedList> taggedList;
  StringListBuilder listBuilder;
  String2dListBuilder builder2d;
  UnicodeString token, localeName, tag, itemTag;
  int state = 1;
  for (;;) {
    short readerStatus = UnicodeStreamReader::kStatusOk;
    short type = reader.getNextToken(token, readerStatus);
    if (type == ResourceFormatReader::kEndOfInput) {
      // Input may end only between blocks. Input without tokens therefore succeeds, and the
      // callback is not called.
      status = state == 1 ? 0 : kInvalidFormat;
      return;
    }
    if (type == ResourceFormatReader::kError) {
      status = kInvalidFormat;
      return;
    }
    // End of input and errors have returned above, so type is one of the four columns here. State
    // 0 returns below and is not used as a row.
    const Transition& t = kTransitionTable[state][type];
    state = t.nextState;
    if (state == 0) {
      status = kInvalidFormat;
      return;
    }
    switch (t.action) {
      case kOpenLocale:
        localeName = token;
        table.reset(new RBHashtable);
        break;
      case kCloseLocale:
        if (callback != nullptr) {
          // The callback receives ownership of the table. Without a callback the table is dropped,
          // and the parse merely checks the format.
          callback(localeName, table.release(), context);
        } else {
          table.reset();
        }
        break;
      case kTag:
        tag = token;
        // A repeated tag in one locale block fails here, before its value is read, so an earlier
        // value is not replaced.
        if (table->get(UnicodeStringKey(tag)) != nullptr) {
          status = kInvalidFormat;
          return;
        }
        break;
      case kListStart:
        listBuilder.reset();
        // The current mark is ",", yet token must still hold the first string. This relies on
        // getNextToken leaving token unchanged for marks, as do kSinglePut, kTaggedStart and
        // kTaggedItemTag.
        listBuilder.add(token);
        break;
      case kListPut:
        table->put(new UnicodeStringKey(tag), listBuilder.createList());
        listBuilder.reset();
        break;
      case kListAdd:
        listBuilder.add(token);
        break;
      case kSinglePut:
        listBuilder.reset();
        listBuilder.add(token);
        table->put(new UnicodeStringKey(tag), listBuilder.createList());
        listBuilder.reset();
        break;
      case k2dStart:
        // Runs at the "{" of the first row, so that row needs no newRow call.
        builder2d.reset();
        break;
      case k2dPut: {
        String2dList* list = builder2d.create2dList();
        if (list == nullptr) {
          status = kInvalidFormat;
          return;
        }
        table->put(new UnicodeStringKey(tag), list);
        builder2d.reset();
        break;
      }
      case k2dAdd:
        builder2d.add(token);
        break;
      case k2dNewRow:
        // Runs at the "{" of each further row and ends the one before it. A "," after the last row
        // thus adds no empty row.
        builder2d.newRow();
        break;
      case kTaggedStart:
        taggedList.reset(new TaggedList);
        // In Tag { a { "x" } b { "y" } } the name a was read as a possible string value; the
        // second "{" shows that it is the first item's tag.
        itemTag = token;
        break;
      case kTaggedPut:
        table->put(new UnicodeStringKey(tag), taggedList.release());
        break;
      case kTaggedItemTag:
        itemTag = token;
        // Needed for further items only, as the first one goes into a new list. A repeated item
        // tag fails the whole parse.
        if (taggedList->get(itemTag) != nullptr) {
          status = kInvalidFormat;
          return;
        }
        break;
      case kTaggedItem:
        taggedList->put(itemTag, new UnicodeString(token));
        break;
      default:
        break;
    }
  }
}
