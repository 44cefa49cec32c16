// Entries, attributes and values of search results, language variants,
// search references, and DNs (splitting into RDNs, the user-friendly form).
//
// Readers never consume a message: each works on a copy of the message's
// reading state, and an attribute cursor shares the message's buffer.
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "ldap/ldap_internal.h"

namespace {

// A reading copy of a message body (never frees the shared buffer).
BerElement ReaderOf(const LDAPMessage* m) {
  BerElement ber;
  // Copies only the members before ber_inline. The copied pointers still lead into the message's
  // buffer, so reading moves this copy's position and leaves the message's own untouched.
  std::memcpy(static_cast<void*>(&ber), m->lm_ber, offsetof(BerElement, ber_inline));
  // The copy starts with no open sequences instead of sharing the message's nesting state.
  ber.ber_sos = nullptr;
  ber.ber_sos_depth = 0;
  return ber;
}

bool IsEntry(const LDAPMessage* m) { return m && m->lm_msgtype == LDAP_MSG_ENTRY; }

// Positions a reader at the first attribute of an entry; *end is the end of
// the attribute list.
bool EnterAttributes(BerElement* ber, char** end) {
  // The three reads follow the entry's layout: the outer tag, the DN, then the tag of the
  // attribute list, whose length gives *end.
  ber_len_t len;
  if (ber_skip_tag(ber, &len) == LBER_ERROR) return false;  // entry
  if (ber_scanf(ber, "x") == LBER_ERROR) return false;       // DN
  if (ber_skip_tag(ber, &len) == LBER_ERROR) return false;  // attribute list
  *end = ber->ber_ptr + len;
  return true;
}

// Reads one attribute's type and leaves the reader at its values (*vend is
// the end of the attribute).
char* ReadType(BerElement* ber, char** vend) {
  // The returned type is a separate allocation that the caller frees with ksldapi_free. *vend is
  // set once the attribute's tag has been read, so it may be used only after a non-null result.
  ber_len_t len;
  if (ber_skip_tag(ber, &len) == LBER_ERROR) return nullptr;
  *vend = ber->ber_ptr + len;
  char* type = nullptr;
  if (ksldapi_scanf(ber, "a", &type) == LBER_ERROR) return nullptr;
  // A type that runs past its own attribute means the lengths disagree.
  if (ber->ber_ptr > *vend) {
    ksldapi_free(type);
    return nullptr;
  }
  return type;
}

template <typename Values>
Values* FindValues(LDAP* ld, LDAPMessage* entry, const char* target, bool texts) {
  // Scans the attributes for one whose whole type equals target, ignoring case. Options count as
  // part of the type, so "cn" does not find "cn;lang-en". A missing attribute and malformed data
  // both end in null with LDAP_DECODING_ERROR.
  if (!ld) return nullptr;
  if (!IsEntry(entry) || !target) {
    ksldapi_set_error(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  BerElement ber = ReaderOf(entry);
  char* end;
  if (!EnterAttributes(&ber, &end)) {
    ksldapi_set_error(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  size_t tlen = std::strlen(target);
  while (ber.ber_ptr < end) {
    // Compare the type where it lies: no copy per attribute.
    ber_len_t alen, ylen;
    if (ber_skip_tag(&ber, &alen) == LBER_ERROR) break;
    char* vend = ber.ber_ptr + alen;
    if (ber_skip_tag(&ber, &ylen) == LBER_ERROR || ber.ber_ptr + ylen > vend) break;
    // The type in the buffer has no terminator, so the lengths must agree before the bytes are
    // compared.
    bool match = ylen == tlen && strncasecmp(ber.ber_ptr, target, tlen) == 0;
    ber.ber_ptr += ylen;
    if (match) {
      Values* vals = nullptr;
      // Format "v" builds an array of C strings, "V" an array of berval that keeps each length and
      // so suits binary values.
      ber_tag_t rc = texts ? ksldapi_scanf(&ber, "v", reinterpret_cast<char***>(&vals))
                           : ksldapi_scanf(&ber, "V", reinterpret_cast<berval***>(&vals));
      if (rc == LBER_ERROR) break;
      ksldapi_set_error(ld, LDAP_SUCCESS);
      return vals;
    }
    ber.ber_ptr = vend;
  }
  ksldapi_set_error(ld, LDAP_DECODING_ERROR);
  return nullptr;
}

}  // namespace

namespace {

// Walks of a result chain for the messages of one type (entries or
// references); a null session gives null, or -1 for the count.

LDAPMessage* NextOfType(LDAP* ld, LDAPMessage* after, int type) {
  // The search begins behind the given message, so passing the last result back moves the walk
  // forward.
  if (!ld || !after) return nullptr;
  for (LDAPMessage* m = after->lm_chain; m; m = m->lm_chain) {
    if (m->lm_msgtype == type) return m;
  }
  return nullptr;
}

LDAPMessage* FirstOfType(LDAP* ld, LDAPMessage* chain, int type) {
  if (!ld || !chain) return nullptr;
  if (chain->lm_msgtype == type) return chain;
  return NextOfType(ld, chain, type);
}

// Counts from the given message to the end of the chain, so a message from the middle gives the
// number remaining, itself included. A null chain counts as 0.
int CountOfType(LDAP* ld, LDAPMessage* chain, int type) {
  if (!ld) return -1;
  int n = 0;
  for (LDAPMessage* m = chain; m; m = m->lm_chain) {
    if (m->lm_msgtype == type) ++n;
  }
  return n;
}

}  // namespace

LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* chain) { return FirstOfType(ld, chain, LDAP_MSG_ENTRY); }

LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry) { return NextOfType(ld, entry, LDAP_MSG_ENTRY); }

int ldap_count_entries(LDAP* ld, LDAPMessage* chain) { return CountOfType(ld, chain, LDAP_MSG_ENTRY); }

// Unlike the entry and reference walks, these two step over the chain without regard to message
// type.
LDAPMessage* ldap_first_message(LDAP* ld, LDAPMessage* chain) { return ld ? chain : nullptr; }
LDAPMessage* ldap_next_message(LDAP* ld, LDAPMessage* msg) { return ld && msg ? msg->lm_chain : nullptr; }

int ldap_count_messages(LDAP* ld, LDAPMessage* chain) {
  if (!ld) return -1;
  int n = 0;
  for (LDAPMessage* m = chain; m; m = m->lm_chain) ++n;
  return n;
}

// Returns an allocated copy of the DN for the caller to free with ldap_memfree. Success leaves the
// session's error code as it was.
char* ldap_get_dn(LDAP* ld, LDAPMessage* entry) {
  if (!ld) return nullptr;
  if (!IsEntry(entry)) {
    ksldapi_set_error(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  BerElement ber = ReaderOf(entry);
  char* dn = nullptr;
  if (ksldapi_scanf(&ber, "{a", &dn) == LBER_ERROR) {
    ksldapi_set_error(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  return dn;
}

// Creates the cursor that ldap_next_attribute advances and returns the first type name. An entry
// without attributes gives null with LDAP_SUCCESS, so the error code tells it from a failure. The
// caller owns both the name and the cursor; on a null return *berp stays null if berp was given.
char* ldap_first_attribute(LDAP* ld, LDAPMessage* entry, BerElement** berp) {
  if (!ld) return nullptr;
  if (!berp || !IsEntry(entry)) {
    ksldapi_set_error(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  *berp = nullptr;
  BerElement* cursor = nullptr;
  if (ksldapi_alloc_ber_with_options(ld, &cursor) != LDAP_SUCCESS) return nullptr;
  // The cursor takes over only the buffer pointers, so the message must outlive it.
  BerElement reader = ReaderOf(entry);
  cursor->ber_buf = reader.ber_buf;
  cursor->ber_ptr = reader.ber_ptr;
  cursor->ber_end = reader.ber_end;
  cursor->ber_flags |= kBerFlagInlineBuf;  // the buffer belongs to the message
  char* end;
  if (!EnterAttributes(cursor, &end)) {
    ber_free(cursor, 0);
    ksldapi_set_error(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  // Moves the cursor's end from the end of the message to the end of the attribute list. Without
  // it, ldap_next_attribute would read whatever follows the list as further attributes.
  ber_len_t remaining = static_cast<ber_len_t>(end - cursor->ber_ptr);
  ber_set_option(cursor, LBER_OPT_REMAINING_BYTES, &remaining);
  if (cursor->ber_ptr >= cursor->ber_end) {
    ber_free(cursor, 0);
    ksldapi_set_error(ld, LDAP_SUCCESS);
    return nullptr;
  }
  char* vend;
  char* type = ReadType(cursor, &vend);
  if (!type) {
    ber_free(cursor, 0);
    ksldapi_set_error(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  // Skips the values, leaving the cursor at the next attribute.
  cursor->ber_ptr = vend;
  *berp = cursor;
  ksldapi_set_error(ld, LDAP_SUCCESS);
  return type;
}

// Takes its position from ber alone; entry is only checked for its type. The end of the list gives
// null with LDAP_SUCCESS. The cursor is not freed here, not even at the end, so the caller still
// has to release it.
char* ldap_next_attribute(LDAP* ld, LDAPMessage* entry, BerElement* ber) {
  if (!ld) return nullptr;
  if (!ber || !IsEntry(entry)) {
    ksldapi_set_error(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  if (ber->ber_ptr >= ber->ber_end) {
    ksldapi_set_error(ld, LDAP_SUCCESS);
    return nullptr;
  }
  char* vend;
  char* type = ReadType(ber, &vend);
  // The order matters: vend is read only when ReadType succeeded and has set it.
  if (!type || vend > ber->ber_end) {
    ksldapi_free(type);
    ksldapi_set_error(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  ber->ber_ptr = vend;
  ksldapi_set_error(ld, LDAP_SUCCESS);
  return type;
}

// The caller frees the array with ldap_value_free, and the berval form below with
// ldap_value_free_len.
char** ldap_get_values(LDAP* ld, LDAPMessage* entry, const char* target) {
  return FindValues<char*>(ld, entry, target, true);
}

berval** ldap_get_values_len(LDAP* ld, LDAPMessage* entry, const char* target) {
  return FindValues<berval*>(ld, entry, target, false);
}

namespace {

// Splits a type at its semicolons: "cn;lang-en;binary" puts "cn" in *base and returns "lang-en"
// and "binary". A type without options returns an empty list.
std::vector<std::string> SplitOptions(const std::string& type, std::string* base) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t semi = type.find(';', start);
    parts.push_back(type.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    // A part is pushed before this exit, so even an empty type leaves a first element to take as
    // the base.
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  *base = parts.front();
  parts.erase(parts.begin());
  return parts;
}

bool IsLangOption(const std::string& o) { return o.size() >= 5 && strncasecmp(o.c_str(), "lang-", 5) == 0; }

// Score of an attribute type against the wanted base, language option and
// other options; -1 when it does not qualify.
int ScoreType(const std::string& attr, const std::string& base, const std::string& lang,
              const std::vector<std::string>& others) {
  // The base must match in full and be followed by the end or by ";". Wanted "cn" accepts
  // "cn;lang-en" but not "cnx".
  if (attr.size() < base.size() || strncasecmp(attr.c_str(), base.c_str(), base.size()) != 0) return -1;
  if (attr.size() > base.size() && attr[base.size()] != ';') return -1;
  std::string dummy;
  std::vector<std::string> opts = SplitOptions(attr, &dummy);
  std::string alang;
  int langs = 0;
  for (const std::string& o : opts) {
    if (IsLangOption(o)) {
      ++langs;
      alang = o;
    }
  }
  // Each further wanted option must be present, in any order. Additional non-language options on
  // the attribute do not rule it out.
  for (const std::string& w : others) {
    bool found = false;
    for (const std::string& o : opts) {
      if (o.size() == w.size() && strcasecmp(o.c_str(), w.c_str()) == 0) found = true;
    }
    if (!found) return -1;
  }
  // A type without a language qualifies with the lowest score; one with several languages does not
  // qualify.
  if (langs == 0) return 0;
  if (langs > 1) return -1;
  size_t i = 0;
  // Counts the common prefix, ignoring case. For wanted "lang-en-us", "lang-en" scores 7 and
  // "lang-en-us" scores 10, so the closer variant wins. "lang-en-gb" stops matching at 8 of its 10
  // characters and is rejected by the test below.
  while (i < alang.size() && i < lang.size() &&
         std::toupper(static_cast<unsigned char>(alang[i])) == std::toupper(static_cast<unsigned char>(lang[i]))) {
    ++i;
  }
  if (i != alang.size()) return -1;                    // the attribute's option must end here
  if (i != lang.size() && lang[i] != '-') return -1;   // the wanted one ends or continues with "-"
  return static_cast<int>(i);
}

template <typename Values>
Values* LangValues(LDAP* ld, LDAPMessage* entry, const char* target, char** typep, bool texts) {
  // Finds the best language variant in one pass over the types, then reads its values in a second.
  // *typep, when asked for, receives an allocated copy of the type used, or null when no values
  // are returned.
  if (typep) *typep = nullptr;
  if (!ld) return nullptr;
  if (!IsEntry(entry) || !target) {
    ksldapi_set_error(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  std::string base;
  std::vector<std::string> opts = SplitOptions(target, &base);
  std::string lang;
  std::vector<std::string> others;
  bool invalid = false;
  for (const std::string& o : opts) {
    if (IsLangOption(o)) {
      if (!lang.empty()) invalid = true;
      lang = o;
    } else {
      others.push_back(o);
    }
  }
  // With no language option, or more than one, the target is looked up literally.
  if (lang.empty() || invalid) {
    Values* v = FindValues<Values>(ld, entry, target, texts);
    if (v && typep) *typep = ksldapi_strdup(target);
    return v;
  }
  BerElement ber = ReaderOf(entry);
  char* end;
  if (!EnterAttributes(&ber, &end)) {
    ksldapi_set_error(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  // Starting at 0 with a strict comparison leaves out types without a language, and among equal
  // scores the first in the entry wins.
  int best = 0;
  std::string besttype;
  while (ber.ber_ptr < end) {
    char* vend;
    char* type = ReadType(&ber, &vend);
    // An unreadable attribute ends the scan, but a match found before it is still used.
    if (!type) break;
    int score = ScoreType(type, base, lang, others);
    if (score > best) {
      best = score;
      besttype = type;
    }
    ksldapi_free(type);
    ber.ber_ptr = vend;
  }
  if (best <= 0) {
    ksldapi_set_error(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  // Looks up the type as the entry spells it, since the target may name a longer language tag,
  // such as "lang-en-us" for a stored "lang-en".
  Values* v = FindValues<Values>(ld, entry, besttype.c_str(), texts);
  if (v && typep) *typep = ksldapi_strdup(besttype.c_str());
  return v;
}

}  // namespace

char** ldap_get_lang_values(LDAP* ld, LDAPMessage* entry, const char* target, char** type) {
  return LangValues<char*>(ld, entry, target, type, true);
}

berval** ldap_get_lang_values_len(LDAP* ld, LDAPMessage* entry, const char* target, char** type) {
  return LangValues<berval*>(ld, entry, target, type, false);
}

// A null array counts as 0, so the result of a failed lookup can be passed directly.
int ldap_count_values(char** vals) {
  int n = 0;
  if (vals) {
    while (vals[n]) ++n;
  }
  return n;
}

int ldap_count_values_len(berval** vals) {
  int n = 0;
  if (vals) {
    while (vals[n]) ++n;
  }
  return n;
}

// Also serves the DN component arrays and referral lists, which are built as the same
// null-terminated arrays of separately allocated strings.
void ldap_value_free(char** vals) {
  if (!vals) return;
  for (int i = 0; vals[i]; ++i) ksldapi_free(vals[i]);
  ksldapi_free(vals);
}

// Each value is two allocations, the bytes and the berval that points to them; the bytes go first
// because their pointer lives in the berval.
void ldap_value_free_len(berval** vals) {
  if (!vals) return;
  for (int i = 0; vals[i]; ++i) {
    ksldapi_free(vals[i]->bv_val);
    ksldapi_free(vals[i]);
  }
  ksldapi_free(vals);
}

void ldap_memfree(void* p) { ksldapi_free(p); }
void ldap_ber_free(BerElement* ber, int freebuf) { ber_free(ber, freebuf); }

// Reads the controls sent with an entry, not its attributes. An entry without any gives
// LDAP_SUCCESS and a null list.
int ldap_get_entry_controls(LDAP* ld, LDAPMessage* entry, LDAPControl*** serverctrlsp) {
  if (!ld) return LDAP_PARAM_ERROR;
  if (!serverctrlsp || !IsEntry(entry)) return ksldapi_set_error(ld, LDAP_PARAM_ERROR);
  BerElement ber = ReaderOf(entry);
  ber_len_t len;
  if (ber_skip_tag(&ber, &len) == LBER_ERROR) return ksldapi_set_error(ld, LDAP_DECODING_ERROR);
  // Jumps over the whole entry body, because the controls lie directly behind it.
  ber.ber_ptr += len;
  return ksldapi_set_error(ld, ksldapi_get_controls(&ber, serverctrlsp));
}

// ---------------------------------------------------------------------------
// Search references.

LDAPMessage* ldap_first_reference(LDAP* ld, LDAPMessage* chain) { return FirstOfType(ld, chain, LDAP_MSG_REFERENCE); }

LDAPMessage* ldap_next_reference(LDAP* ld, LDAPMessage* ref) { return NextOfType(ld, ref, LDAP_MSG_REFERENCE); }

int ldap_count_references(LDAP* ld, LDAPMessage* chain) { return CountOfType(ld, chain, LDAP_MSG_REFERENCE); }

int ksldapi_parse_reference(LDAP* ld, BerElement* rber, char*** referralsp, LDAPControl*** serverctrlsp) {
  (void)ld;
  BerElement ber;
  // Works on a copy of the reading state, as ReaderOf does, so rber keeps its position and can be
  // parsed again.
  std::memcpy(static_cast<void*>(&ber), rber, offsetof(BerElement, ber_inline));
  ber.ber_sos = nullptr;
  ber.ber_sos_depth = 0;
  char** refs = nullptr;
  ber_len_t len;
  // The tag is read once just to learn where the reference ends, then the position is restored,
  // because the "v" format reads that tag itself.
  char* save = ber.ber_ptr;
  if (ber_skip_tag(&ber, &len) == LBER_ERROR) return LDAP_DECODING_ERROR;
  char* end = ber.ber_ptr + len;
  ber.ber_ptr = save;
  // The reference is [APPLICATION 19] SEQUENCE OF URL: read it as a sequence.
  if (ksldapi_scanf(&ber, "v", &refs) == LBER_ERROR) return LDAP_DECODING_ERROR;
  int rc = LDAP_SUCCESS;
  if (serverctrlsp) {
    ber.ber_ptr = end;
    rc = ksldapi_get_controls(&ber, serverctrlsp);
  }
  // The URL list passes to the caller only when it was asked for and the controls decoded too;
  // otherwise it is freed here.
  if (referralsp && rc == LDAP_SUCCESS) {
    *referralsp = refs;
  } else {
    ldap_value_free(refs);
  }
  return rc;
}

// Both outputs are cleared up front, so a decoding failure leaves them null. A message of another
// type is refused before freeit is considered and stays with the caller.
int ldap_parse_reference(LDAP* ld, LDAPMessage* ref, char*** referralsp, LDAPControl*** serverctrlsp, int freeit) {
  if (!ld || !ref || ref->lm_msgtype != LDAP_MSG_REFERENCE) return LDAP_PARAM_ERROR;
  if (referralsp) *referralsp = nullptr;
  if (serverctrlsp) *serverctrlsp = nullptr;
  int rc = ksldapi_parse_reference(ld, ref->lm_ber, referralsp, serverctrlsp);
  // The message can go now, because the results are separate allocations.
  if (freeit) ldap_msgfree(ref);
  return ksldapi_set_error(ld, rc);
}

// Forwards to the session's cache callback, passing a null dn as "". With no callback installed
// there is nothing to flush, which counts as success. The cache lock is held while the callback
// runs.
int ldap_cache_flush(LDAP* ld, const char* dn, const char* filter) {
  if (!ld) return LDAP_PARAM_ERROR;
  if (!dn) dn = "";
  if (!ld->ld_cache.cache_flush) return LDAP_SUCCESS;
  SessionLockOf<LDAP_CACHE_LOCK> l(ld);
  return ld->ld_cache.cache_flush(ld, dn, filter);
}

// ---------------------------------------------------------------------------
// DNs.

namespace {

// Copies the parts into a null-terminated array that the caller frees with ldap_value_free. No
// parts gives an array holding only the terminator, so null means the allocation failed.
char** ToArray(const std::vector<std::string>& parts) {
  auto** arr = static_cast<char**>(ksldapi_calloc(parts.size() + 1, sizeof(char*)));
  if (!arr) return nullptr;
  for (size_t i = 0; i < parts.size(); ++i) {
    arr[i] = ksldapi_strdup(parts[i].c_str());
    if (!arr[i]) {
      ldap_value_free(arr);
      return nullptr;
    }
  }
  return arr;
}

// Cuts one component out of the DN text and trims trailing blanks. With notypes, the component
// cn="Babs Jensen" becomes Babs Jensen, without type or quotes; without notypes, both stay.
std::string Component(const char* start, const char* end, int notypes) {
  std::string comp(start, static_cast<size_t>(end - start));
  if (notypes) {
    // Drop the type up to the first unquoted, unescaped "=".
    bool quoted = false;
    for (size_t i = 0; i < comp.size(); ++i) {
      if (comp[i] == '\\') {
        // Steps over the escaped character, so an escaped "=" or quote has no effect here.
        ++i;
      } else if (comp[i] == '"') {
        quoted = !quoted;
      } else if (comp[i] == '=' && !quoted) {
        comp.erase(0, i + 1);
        break;
      }
    }
    size_t last = comp.find_last_not_of(' ');
    std::string trimmed = last == std::string::npos ? std::string() : comp.substr(0, last + 1);
    if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') {
      return trimmed.substr(1, trimmed.size() - 2);
    }
    return trimmed;
  }
  size_t last = comp.find_last_not_of(' ');
  if (last == std::string::npos) return std::string();
  // A blank kept by an escape stays.
  if (last + 1 < comp.size() && comp[last] == '\\') ++last;
  return comp.substr(0, last + 1);
}

// Splits a DN at "," or ";", or an RDN at "+", outside quotes and escapes. For example,
// cn=a\,b,o=c gives cn=a\,b and o=c. A syntax error and a failed allocation both return null.
char** Explode(const char* dn, int notypes, bool rdn) {
  if (!dn) dn = "";
  std::vector<std::string> parts;
  const char* p = dn;
  while (*p == ' ') ++p;
  // An empty RDN has no "=": a syntax error. An empty DN has no components.
  if (!*p) return rdn ? nullptr : ToArray(parts);
  const char* start = p;
  bool quoted = false, haseq = false;
  for (;;) {
    char c = *p;
    if (c == '\\' && p[1]) {
      // Skips the escape together with the whole UTF-8 character behind it, so an escaped
      // separator does not split.
      p += 1 + ldap_utf8len(p + 1);
      continue;
    }
    // Moves on to the terminator, which then ends the component with the backslash included.
    if (c == '\\') {  // trailing backslash
      ++p;
      continue;
    }
    bool endcomp = false;
    // Tested before the quote state, so an unclosed quote still ends with the text.
    if (c == '\0') {
      endcomp = true;
    } else if (!quoted) {
      if (c == '"') {
        quoted = true;
      } else if (c == '=') {
        haseq = true;
      } else if (rdn ? c == '+' : (c == ',' || c == ';')) {
        endcomp = true;
      } else if (rdn && (c == ',' || c == ';')) {
        // An unquoted DN separator means the text holds more than one RDN.
        return nullptr;
      }
    } else if (c == '"') {
      quoted = false;
    }
    if (endcomp) {
      // Every RDN component needs a type; a DN component only when a
      // separator ends it. The end of the text ends the last component even
      // when it is empty ("cn=a," has two; "cn=a+" is an RDN error).
      if (!haseq && (rdn || c != '\0')) return nullptr;
      parts.push_back(Component(start, p, notypes));
      if (c == '\0') break;
      // Blanks after a separator belong to neither component, and the new one must show its own
      // "=".
      ++p;
      while (*p == ' ') ++p;
      start = p;
      haseq = false;
      continue;
    }
    p += ldap_utf8len(p);
  }
  return ToArray(parts);
}

}  // namespace

char** ldap_explode_dn(const char* dn, int notypes) { return Explode(dn, notypes, false); }
char** ldap_explode_rdn(const char* rdn, int notypes) { return Explode(rdn, notypes, true); }

// Splits at "@" and "." and drops empty pieces: "a.b@c" gives a, b and c, and "a..b" gives a and
// b.
char** ldap_explode_dns(const char* dn) {
  std::vector<std::string> parts;
  std::string cur;
  for (const char* p = dn ? dn : ""; *p; ++p) {
    if (*p == '@' || *p == '.') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(*p);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return ToArray(parts);
}

// Judges by characters alone: non-empty text without "=" or "," counts as a DNS-style name.
int ldap_is_dns_dn(const char* dn) {
  return dn && *dn && !std::strchr(dn, '=') && !std::strchr(dn, ',');
}

// Drops the first type whatever it is, and later ones only if they are in the list below:
// "uid=bob,ou=People,dc=x" becomes "bob,People,dc=x". The result is allocated, and text without
// "=" is returned as a plain copy.
char* ldap_dn2ufn(const char* dn) {
  if (!dn) dn = "";
  if (ldap_is_dns_dn(dn) || !std::strchr(dn, '=')) return ksldapi_strdup(dn);
  const char* p = std::strchr(dn, '=') + 1;
  std::string out;
  bool quoted = false;
  while (*p) {
    char c = *p;
    if (c == '\\') {
      if (!p[1]) break;  // trailing backslash dropped
      int n = ldap_utf8len(p + 1);
      // Escapes are copied unchanged, so an escaped "," or "=" is never taken for syntax.
      out.append(p, static_cast<size_t>(1 + n));
      p += 1 + n;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      // Quotes stay in the output; while one is open, separators and "=" are copied as ordinary
      // text.
      out.push_back(c);
      ++p;
      continue;
    }
    if (!quoted) {
      if (c == ',' || c == ';') {
        out.push_back(',');
        ++p;
        continue;
      }
      if (c == '=') {
        // The type name has already been copied to out by the time its "=" appears, so walk back
        // to the preceding blank or separator to find where it starts. With out at "bob,ou", t
        // becomes 4 and the type is "ou".
        size_t t = out.size();
        while (t > 0 && out[t - 1] != ' ' && out[t - 1] != ',' && out[t - 1] != ';') --t;
        std::string type = out.substr(t);
        static const char* const kDropped[] = {"c", "o", "ou", "st", "l", "cn"};
        bool drop = false;
        for (const char* d : kDropped) {
          if (strcasecmp(type.c_str(), d) == 0) drop = true;
        }
        if (drop) {
          // Cuts the type off again and leaves out the "=", so the value follows the separator
          // directly.
          out.resize(t);
        } else {
          out.push_back('=');
        }
        ++p;
        continue;
      }
    }
    int n = ldap_utf8len(p);
    out.append(p, static_cast<size_t>(n));
    p += n;
  }
  return ksldapi_strdup(out.c_str());
}
