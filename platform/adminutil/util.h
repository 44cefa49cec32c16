// Line reading and attribute lists of the administration utility library.
#ifndef PLATFORM_ADMINUTIL_UTIL_H
#define PLATFORM_ADMINUTIL_UTIL_H

#include <cstdio>

// One attribute with its values: the records of attribute lists and of the
// installed-server lists (getInstalledServerDNListSSL).
struct AttributeEntry {
  char* attrName;
  char** attrVal;  // null-terminated
};
typedef AttributeEntry* AttributePtr;
typedef AttributePtr* AttributeList;  // null-terminated

// A list with room for n attributes (all slots empty), or null.
AttributeList createAttributeList(int n);
// Puts (name, value) in slot index (from 0), replacing what was there;
// 0, or -1 for an index outside the list or a null argument.
int addSingleValueAttribute(AttributeList list, int index, const char* name, const char* value);
// Frees a list made by createAttributeList or by this library.
void deleteAttributeList(AttributeList list);

namespace ks::adminutil {

// One line of file, without its line end ("\n" or "\r\n"), into buf of size
// maxlen: 0 a line, 1 end of file, -1 an error, with the reason in buf
// (a read error, or a line of maxlen characters or more). lineno only
// names the line in that reason. Called by its system name through this
// namespace, beside the C library's getline.
int getline(std::FILE* file, int maxlen, int lineno, char* buf);

// Frees a null-terminated list of malloc'ed texts and the list.
void FreeStringList(char** list);

}  // namespace ks::adminutil

#endif  // PLATFORM_ADMINUTIL_UTIL_H
