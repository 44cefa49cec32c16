// Sorting entries of a search result by attribute values or DN, and sorting
// value arrays.
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

#include "ldap/ldap_internal.h"

namespace {

struct Keyed {
  LDAPMessage* msg;
  // Slot i holds the values of sort attribute i, so the vectors of one sort have equal length.
  std::vector<char**> values;  // one array per sort attribute (null when absent)
};

// The first differing value decides. If one array is a prefix of the other, the shorter sorts
// first: {"a"} comes before {"a", "b"}.
int CompareArrays(char** a, char** b, LDAP_CMP_CALLBACK cmp) {
  if (!a || !b) return a ? -1 : (b ? 1 : 0);  // entries without the attribute go last
  for (int i = 0;; ++i) {
    if (!a[i] || !b[i]) return a[i] ? 1 : (b[i] ? -1 : 0);
    int c = cmp(a[i], b[i]);
    if (c) return c;
  }
}

}  // namespace

// Keys are fetched once per entry, before the sort. Null attrs sorts by DN; an empty list leaves
// the entries in their existing order.
int ldap_multisort_entries(LDAP* ld, LDAPMessage** chain, char** attrs, LDAP_CMP_CALLBACK cmp) {
  if (!ld || !chain || !cmp) return ld ? ksldapi_set_error(ld, LDAP_PARAM_ERROR) : LDAP_PARAM_ERROR;
  std::vector<Keyed> entries;
  std::vector<LDAPMessage*> others;
  for (LDAPMessage* m = *chain; m; m = m->lm_chain) {
    // Messages that are not entries are put back after the sorted entries, in their original
    // order.
    if (m->lm_msgtype != LDAP_MSG_ENTRY) {
      others.push_back(m);
      continue;
    }
    Keyed k{m, {}};
    if (!attrs) {
      char* dn = ldap_get_dn(ld, m);
      auto** v = static_cast<char**>(ksldapi_calloc(2, sizeof(char*)));
      // If the allocation fails, the null slot makes this entry sort last.
      if (v) {
        v[0] = dn;
      } else {
        ldap_memfree(dn);
      }
      k.values.push_back(v);
    } else {
      for (int i = 0; attrs[i]; ++i) k.values.push_back(ldap_get_values(ld, m, attrs[i]));
    }
    entries.push_back(std::move(k));
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const Keyed& a, const Keyed& b) {
    for (size_t i = 0; i < a.values.size(); ++i) {
      int c = CompareArrays(a.values[i], b.values[i], cmp);
      if (c) return c < 0;
    }
    return false;
  });
  // link is the slot to fill next, starting with the caller's head pointer. The closing null
  // matters: the last message may still point to one now ahead of it, which would make a loop.
  LDAPMessage** link = chain;
  for (Keyed& k : entries) {
    *link = k.msg;
    link = &k.msg->lm_chain;
    for (char** v : k.values) ldap_value_free(v);
  }
  for (LDAPMessage* m : others) {
    *link = m;
    link = &m->lm_chain;
  }
  *link = nullptr;
  return ksldapi_set_error(ld, LDAP_SUCCESS);
}

int ldap_sort_entries(LDAP* ld, LDAPMessage** chain, const char* attr, LDAP_CMP_CALLBACK cmp) {
  char* attrs[2] = {const_cast<char*>(attr), nullptr};
  return ldap_multisort_entries(ld, chain, attr ? attrs : nullptr, cmp);
}

int ldap_sort_values(LDAP* ld, char** vals, LDAP_VALCMP_CALLBACK cmp) {
  if (!vals || !cmp) return ld ? ksldapi_set_error(ld, LDAP_PARAM_ERROR) : LDAP_PARAM_ERROR;
  int n = 0;
  while (vals[n]) ++n;
  // This callback takes addresses of string pointers, as ldap_sort_strcasecmp does, hence the
  // local copies.
  std::stable_sort(vals, vals + n, [&](char* a, char* b) {
    const char* pa = a;
    const char* pb = b;
    return cmp(&pa, &pb) < 0;
  });
  return LDAP_SUCCESS;
}

int ldap_sort_strcasecmp(const char** a, const char** b) { return strcasecmp(*a, *b); }
