/*
 * Reads text lines into fixed buffers and manages attribute lists in malloc'ed memory.
 * createAttributeList hides the capacity in front of the list it returns; adding checks the index
 * against it, and deleting uses it to reach entries behind empty slots.
 */
#include "platform/adminutil/util.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ks::adminutil {

int getline(std::FILE* file, int maxlen, int lineno, char* buf) {
  // Below 2 there is no room for a character and its NUL; buf is still made an empty text where it
  // can be.
  if (!file || !buf || maxlen < 2) {
    if (buf && maxlen > 0) buf[0] = '\0';
    return -1;
  }
  int len = 0;
  for (;;) {
    int c = std::getc(file);
    if (c == EOF) {
      // getc returns EOF for a failure as well, so the stream has to be asked which it was.
      if (std::ferror(file)) {
        std::snprintf(buf, static_cast<std::size_t>(maxlen), "read error at line %d: %s", lineno,
                      std::strerror(errno));
        return -1;
      }
      buf[len] = '\0';
      return len == 0 ? 1 : 0;  // a last line without its line end still counts
    }
    if (c == '\n') {
      if (len > 0 && buf[len - 1] == '\r') --len;
      buf[len] = '\0';
      return 0;
    }
    // The line end is tested first, so a line of exactly maxlen - 1 characters still fits. On this
    // error the rest of the line stays unread, and another call would start in the middle of it.
    if (len == maxlen - 1) {
      std::snprintf(buf, static_cast<std::size_t>(maxlen), "line %d is too long", lineno);
      return -1;
    }
    buf[len++] = static_cast<char>(c);
  }
}

void FreeStringList(char** list) {
  if (!list) return;
  for (char** p = list; *p; ++p) std::free(*p);
  std::free(list);
}

}  // namespace ks::adminutil

namespace {

// Also frees half-built entries, as calloc leaves the missing parts null.
void FreeEntry(AttributePtr e) {
  if (!e) return;
  std::free(e->attrName);
  ks::adminutil::FreeStringList(e->attrVal);
  std::free(e);
}

}  // namespace

// A list is preceded by a hidden slot that holds its capacity, so that an
// index can be checked and the list freed whatever slots are empty.
AttributeList createAttributeList(int n) {
  if (n < 0 || n > 1 << 20) return nullptr;
  // Two extra slots: for n = 2 the block is capacity, slot 0, slot 1 and the closing null, and the
  // caller gets the address of slot 0.
  auto* block = static_cast<AttributePtr*>(
      std::calloc(static_cast<std::size_t>(n) + 2, sizeof(AttributePtr)));
  if (!block) return nullptr;
  block[0] = reinterpret_cast<AttributePtr>(static_cast<std::uintptr_t>(n));
  return block + 1;
}

namespace {

// Works only on a pointer returned by createAttributeList, since it reads the slot before it.
std::size_t Capacity(AttributeList list) {
  return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(list[-1]));
}

char* Dup(const char* s) {
  std::size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(std::malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

}  // namespace

int addSingleValueAttribute(AttributeList list, int index, const char* name, const char* value) {
  if (!list || !name || !value || index < 0 || static_cast<std::size_t>(index) >= Capacity(list))
    return -1;
  auto* e = static_cast<AttributePtr>(std::calloc(1, sizeof(AttributeEntry)));
  if (!e) return -1;
  e->attrName = Dup(name);
  e->attrVal = static_cast<char**>(std::calloc(2, sizeof(char*)));
  if (e->attrVal) e->attrVal[0] = Dup(value);
  if (!e->attrName || !e->attrVal || !e->attrVal[0]) {
    FreeEntry(e);
    return -1;
  }
  // The old entry goes only once the new one is complete, so a failed allocation leaves the slot
  // as it was. It also allows name or value to point into the old entry.
  FreeEntry(list[index]);
  list[index] = e;
  return 0;
}

void deleteAttributeList(AttributeList list) {
  if (!list) return;
  std::size_t n = Capacity(list);
  // Goes by the capacity, not the first null, which may be just a gap.
  for (std::size_t i = 0; i < n; ++i) FreeEntry(list[i]);
  std::free(list - 1);
}
