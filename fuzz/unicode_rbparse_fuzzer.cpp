// Feeds arbitrary bytes to the resource-file parser and walks every table it
// delivers. Malformed input must end in status 3 (or 0), never a crash or
// hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "i18n/unicode/rbdata.h"
#include "i18n/unicode/resbund.h"

namespace {

// Writing the sum to a volatile keeps the compiler from dropping the reads that consume makes.
volatile unsigned gSink;

// The parser calls this for each table it delivers, and the table is then this function's to
// delete. Each value is cast only after its class ID is matched, and a class other than the three
// known ones aborts. Lengths, counts and hash codes are summed just to touch the stored data.
void consume(const UnicodeString& name, Hashtable* table, void*) {
  Hashtable::Enumeration e(*table);
  Hashkey* key = nullptr;
  void* value = nullptr;
  unsigned sink = static_cast<unsigned>(name.length());
  while (e.nextElement(key, value)) {
    auto* v = static_cast<ResourceValue*>(value);
    if (v->getDynamicClassID() == StringList::getStaticClassID()) {
      auto* list = static_cast<StringList*>(v);
      for (int i = 0; i < list->length(); ++i) sink += static_cast<unsigned>((*list)[i].hashCode());
    } else if (v->getDynamicClassID() == String2dList::getStaticClassID()) {
      auto* grid = static_cast<String2dList*>(v);
      for (int r = 0; r < grid->getRowCount(); ++r) {
        for (int c = 0; c < grid->getColumnCount(); ++c) sink += static_cast<unsigned>(grid->getString(r, c).length());
      }
    } else if (v->getDynamicClassID() == TaggedList::getStaticClassID()) {
      sink += static_cast<unsigned>(static_cast<TaggedList*>(v)->count());
    } else {
      std::abort();
    }
  }
  gSink = sink;
  delete table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The cast only drops const for fmemopen's signature; the stream is opened for reading, so the
  // input is not written.
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (file == nullptr) return 0;  // fmemopen refuses a zero-length buffer
  int status = 0;
  ResourceBundle::parse(file, &consume, nullptr, status);
  // Either outcome is fine for arbitrary bytes; another status means the parser reported something
  // it should not.
  if (status != 0 && status != ResourceBundle::kInvalidFormat) std::abort();
  return 0;
}
