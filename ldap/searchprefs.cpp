// Search preferences: reading the search objects of a preferences file (the
// format is described in ldap.h) and walking them.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ldap/ldap_internal.h"

namespace ks::ldap {
// Has to set *bad on every call: Lines passes an uninitialised flag and reads it right after.
std::vector<std::string> ConfigTokens(const std::string& line, bool* bad);
// A negative result stands for an unknown word; ReadObject relies on that.
int ScopeWord(const std::string& s);
}  // namespace ks::ldap

namespace {

// Also takes objects that were read only in part. Their remaining fields are null from calloc, so
// an installed free hook has to accept null. The so_next link is not followed.
void FreeObject(ldap_searchobj* so) {
  ksldapi_free(so->so_objtypeprompt);
  ksldapi_free(so->so_prompt);
  ksldapi_free(so->so_filterprefix);
  ksldapi_free(so->so_filtertag);
  ksldapi_free(so->so_defaultselectattr);
  ksldapi_free(so->so_defaultselecttext);
  for (ldap_searchattr* sa = so->so_salist; sa;) {
    ldap_searchattr* next = sa->sa_next;
    ksldapi_free(sa->sa_attrlabel);
    ksldapi_free(sa->sa_attr);
    ksldapi_free(sa->sa_selectattr);
    ksldapi_free(sa->sa_selecttext);
    ksldapi_free(sa);
    sa = next;
  }
  for (ldap_searchmatch* sm = so->so_smlist; sm;) {
    ldap_searchmatch* next = sm->sm_next;
    ksldapi_free(sm->sm_matchprompt);
    ksldapi_free(sm->sm_filter);
    ksldapi_free(sm);
    sm = next;
  }
  ksldapi_free(so);
}

// Lines of tokens, without comments and blank lines.
class Lines {
 public:
  explicit Lines(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      // A '#' starts a comment only in the first column.
      if (line.empty() || line[0] == '#') continue;
      bool bad;
      std::vector<std::string> t = ks::ldap::ConfigTokens(line, &bad);
      // One bad line spoils the whole text. Its tokens may still be stored, so ask bad() before
      // calling Next.
      if (bad) bad_ = true;
      if (!t.empty()) lines_.push_back(t);
    }
  }
  bool bad() const { return bad_; }
  // A false return leaves *t with its old contents.
  bool Next(std::vector<std::string>* t) {
    if (pos_ >= lines_.size()) return false;
    *t = lines_[pos_++];
    return true;
  }
  bool AtEnd() const { return pos_ >= lines_.size(); }

 private:
  std::vector<std::vector<std::string>> lines_;
  size_t pos_ = 0;
  bool bad_ = false;
};

char* Dup(const std::string& s) { return ksldapi_strdup(s.c_str()); }

// One text line of exactly one token.
bool One(Lines& in, char** out) {
  std::vector<std::string> t;
  if (!in.Next(&t) || t.size() != 1) return false;
  *out = Dup(t[0]);
  return *out != nullptr;
}

// Fields are found by their position in the file, so the order of the reads is the format. *out is
// set before any parsing, and the caller must free it on failure too.
int ReadObject(Lines& in, ldap_searchobj** out) {
  auto* so = static_cast<ldap_searchobj*>(ksldapi_calloc(1, sizeof(ldap_searchobj)));
  if (!so) return LDAP_SEARCHPREF_ERR_MEM;
  *out = so;
  std::vector<std::string> t;
  char* options = nullptr;
  if (!One(in, &so->so_objtypeprompt) || !One(in, &options)) return LDAP_SEARCHPREF_ERR_SYNTAX;
  // Copied so that the block can be freed before any of the returns below.
  std::string opt(options);
  ksldapi_free(options);
  if (opt == "internal") {
    so->so_options |= LDAP_SEARCHOBJ_OPT_INTERNAL;
  } else if (!opt.empty()) {
    // An empty token means no options; any word but "internal" is an error.
    return LDAP_SEARCHPREF_ERR_SYNTAX;
  }
  if (!One(in, &so->so_prompt) || !One(in, &so->so_filterprefix) || !One(in, &so->so_filtertag)) {
    return LDAP_SEARCHPREF_ERR_SYNTAX;
  }
  if (!in.Next(&t) || t.size() != 2) return LDAP_SEARCHPREF_ERR_SYNTAX;
  // Empty tokens are stored as null, so readers of the record have to allow for that.
  so->so_defaultselectattr = t[0].empty() ? nullptr : Dup(t[0]);
  so->so_defaultselecttext = t[1].empty() ? nullptr : Dup(t[1]);
  if (!in.Next(&t) || t.size() != 1 || ks::ldap::ScopeWord(t[0]) < 0) return LDAP_SEARCHPREF_ERR_SYNTAX;
  so->so_defaultscope = static_cast<short>(ks::ldap::ScopeWord(t[0]));
  // Points at the link to fill next, which keeps the entries in file order without walking the
  // list.
  ldap_searchattr** satail = &so->so_salist;
  for (;;) {
    // The text must not run out before the END line.
    if (!in.Next(&t)) return LDAP_SEARCHPREF_ERR_SYNTAX;
    if (t.size() == 1 && t[0] == "END") break;
    if (t.size() != 3 && t.size() != 5) return LDAP_SEARCHPREF_ERR_SYNTAX;
    auto* sa = static_cast<ldap_searchattr*>(ksldapi_calloc(1, sizeof(ldap_searchattr)));
    if (!sa) return LDAP_SEARCHPREF_ERR_MEM;
    *satail = sa;
    // The entry is linked before it is filled, so a syntax error further down still frees it along
    // with the object.
    satail = &sa->sa_next;
    sa->sa_attrlabel = Dup(t[0]);
    sa->sa_attr = Dup(t[1]);
    const std::string& bits = t[2];
    // Keeps the shift below within the width of the bitmap, 64 characters where unsigned long has
    // 64 bits.
    if (bits.empty() || bits.size() > 8 * sizeof(unsigned long)) return LDAP_SEARCHPREF_ERR_SYNTAX;
    for (size_t i = 0; i < bits.size(); ++i) {
      if (bits[i] == '1') {
        // The first character is bit 0: "101" gives 1 + 4 = 5, and "01" gives 2.
        sa->sa_matchtypebitmap |= 1UL << i;
      } else if (bits[i] != '0') {
        return LDAP_SEARCHPREF_ERR_SYNTAX;
      }
    }
    if (t.size() == 5) {
      sa->sa_selectattr = t[3].empty() ? nullptr : Dup(t[3]);
      sa->sa_selecttext = t[4].empty() ? nullptr : Dup(t[4]);
    }
  }
  ldap_searchmatch** smtail = &so->so_smlist;
  for (;;) {
    if (!in.Next(&t)) return LDAP_SEARCHPREF_ERR_SYNTAX;
    if (t.size() == 1 && t[0] == "END") break;
    // The second list has rows of two tokens and its own END line.
    if (t.size() != 2) return LDAP_SEARCHPREF_ERR_SYNTAX;
    auto* sm = static_cast<ldap_searchmatch*>(ksldapi_calloc(1, sizeof(ldap_searchmatch)));
    if (!sm) return LDAP_SEARCHPREF_ERR_MEM;
    *smtail = sm;
    smtail = &sm->sm_next;
    sm->sm_matchprompt = Dup(t[0]);
    sm->sm_filter = Dup(t[1]);
  }
  return 0;
}

}  // namespace

int ldap_init_searchprefs_buf(const char* buf, long buflen, ldap_searchobj** solistp) {
  if (!solistp) return LDAP_SEARCHPREF_ERR_SYNTAX;
  *solistp = nullptr;
  // A null buffer or a length of 0 or less counts as empty text, which then fails as a version
  // error.
  Lines in(std::string(buf ? buf : "", buf && buflen > 0 ? static_cast<size_t>(buflen) : 0));
  if (in.bad()) return LDAP_SEARCHPREF_ERR_SYNTAX;
  std::vector<std::string> t;
  if (!in.Next(&t) || t.size() != 2 || t[0] != "Version") return LDAP_SEARCHPREF_ERR_VERSION;
  if (t[1] != "1") return LDAP_SEARCHPREF_ERR_VERSION;
  ldap_searchobj* head = nullptr;
  ldap_searchobj** tail = &head;
  while (!in.AtEnd()) {
    ldap_searchobj* so = nullptr;
    int rc = ReadObject(in, &so);
    // A failed object is linked as well, so that freeing the list from head releases it.
    if (so) {
      *tail = so;
      tail = &so->so_next;
    }
    if (rc != 0) {
      // All or nothing: the objects read so far are dropped and *solistp stays null.
      ldap_free_searchprefs(head);
      return rc;
    }
  }
  *solistp = head;
  return 0;
}

int ldap_init_searchprefs(const char* file, ldap_searchobj** solistp) {
  if (solistp) *solistp = nullptr;
  // Binary mode hands the bytes on as they are in the file.
  std::ifstream in(file ? file : "", std::ios::binary);
  if (!file || !in) return LDAP_SEARCHPREF_ERR_FILE;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  return ldap_init_searchprefs_buf(text.data(), static_cast<long>(text.size()), solistp);
}

void ldap_free_searchprefs(ldap_searchobj* solist) {
  while (solist) {
    // The link is read before the object that holds it is freed.
    ldap_searchobj* next = solist->so_next;
    FreeObject(solist);
    solist = next;
  }
}

ldap_searchobj* ldap_first_searchobj(ldap_searchobj* solist) { return solist; }

// The walk needs only the link in so; a null so ends it.
ldap_searchobj* ldap_next_searchobj(ldap_searchobj* solist, ldap_searchobj* so) {
  (void)solist;
  return so ? so->so_next : nullptr;
}
