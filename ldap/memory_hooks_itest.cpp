// The two families of memory hooks (session layer and BER layer) against the
// fixture slapd: every block is freed through the family that made it, with
// either family's hooks installed alone or both together, and nothing is
// left over after unbind.
#include "ldap/ldap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/directory.h"

namespace {

using ks::testing::Directory;

enum Family : uint32_t { kSession = 1, kBer = 2 };
const char* Name(uint32_t f) { return f == kSession ? "session" : "BER"; }

// Every hooked block carries this header in front of it.
struct alignas(16) Header {
  uint32_t magic;
  uint32_t family;
  size_t size;
};
constexpr uint32_t kMagic = 0x4b534d48;

// Live hooked blocks by address (so that a free can tell a block of the
// other family, or a C-library block, from its own without reading outside
// it), and every free that reached the wrong family.
struct Registry {
  std::mutex mu;
  std::map<void*, uint32_t> live;
  std::vector<std::string> foreign;
};
Registry& Blocks() {
  static Registry* r = new Registry;
  return *r;
}

template <uint32_t F>
void* Malloc(size_t n) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + n));
  if (!h) return nullptr;
  h->magic = kMagic;
  h->family = F;
  h->size = n;
  void* p = h + 1;
  std::lock_guard<std::mutex> l(Blocks().mu);
  Blocks().live[p] = F;
  return p;
}

template <uint32_t F>
void* Calloc(size_t count, size_t size) {
  void* p = Malloc<F>(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

// Releases any block: a hooked one of either family (its header checked) or
// one of the C library. Returns its family, or 0 for the C library.
uint32_t Release(void* p, size_t* size) {
  uint32_t family = 0;
  {
    std::lock_guard<std::mutex> l(Blocks().mu);
    auto it = Blocks().live.find(p);
    if (it != Blocks().live.end()) {
      family = it->second;
      Blocks().live.erase(it);
    }
  }
  if (!family) {
    if (size) *size = malloc_usable_size(p);
    return 0;
  }
  Header* h = static_cast<Header*>(p) - 1;
  EXPECT_EQ(h->magic, kMagic);
  EXPECT_EQ(h->family, family);
  if (size) *size = h->size;
  return family;
}

void Forget(void* p, uint32_t family) {
  if (family) {
    std::free(static_cast<Header*>(p) - 1);
  } else {
    std::free(p);
  }
}

template <uint32_t F>
void Note(void* p, uint32_t family) {
  if (family == F) return;
  std::lock_guard<std::mutex> l(Blocks().mu);
  Blocks().foreign.push_back(std::string("a ") + (family ? Name(family) : "C-library") + " block reached the " +
                             Name(F) + " hooks");
  (void)p;
}

template <uint32_t F>
void Free(void* p) {
  if (!p) return;
  uint32_t family = Release(p, nullptr);
  Note<F>(p, family);
  Forget(p, family);
}

template <uint32_t F>
void* Realloc(void* p, size_t n) {
  if (!p) return Malloc<F>(n);
  size_t old = 0;
  uint32_t family = Release(p, &old);
  Note<F>(p, family);
  void* q = Malloc<F>(n);
  if (q) std::memcpy(q, p, old < n ? old : n);
  Forget(p, family);
  return q;
}

enum class Hooks { kSessionOnly, kBerOnly, kBoth };
void PrintTo(Hooks h, std::ostream* os) {
  *os << (h == Hooks::kSessionOnly ? "session hooks only" : h == Hooks::kBerOnly ? "BER hooks only" : "both");
}

void Install(Hooks which) {
  LDAPMemoryHooks session{Malloc<kSession>, Calloc<kSession>, Realloc<kSession>, Free<kSession>};
  LBERMemoryHooks ber{Malloc<kBer>, Calloc<kBer>, Realloc<kBer>, Free<kBer>};
  LDAPMemoryHooks no_session{};
  LBERMemoryHooks no_ber{};
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_KS_MEMALLOC_FN_PTRS, which == Hooks::kBerOnly ? &no_session : &session),
            0);
  ASSERT_EQ(ber_set_option(nullptr, LBER_OPT_MEMALLOC_FN_PTRS, which == Hooks::kSessionOnly ? &no_ber : &ber), 0);
}

void Uninstall() {
  ldap_set_option(nullptr, LDAP_OPT_KS_MEMALLOC_FN_PTRS, nullptr);
  LBERMemoryHooks none{};
  ber_set_option(nullptr, LBER_OPT_MEMALLOC_FN_PTRS, &none);
}

class MemoryHooksTest : public ::testing::TestWithParam<Hooks> {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> l(Blocks().mu);
      Blocks().live.clear();
      Blocks().foreign.clear();
    }
    Install(GetParam());
  }
  void TearDown() override {
    Uninstall();
    std::lock_guard<std::mutex> l(Blocks().mu);
    for (const std::string& f : Blocks().foreign) ADD_FAILURE() << f;
    EXPECT_TRUE(Blocks().live.empty()) << Blocks().live.size() << " hooked blocks left after unbind";
  }
};

// A paged-results request control (size 2, empty cookie): slapd answers it
// with a control on the search result.
struct PagedControl {
  PagedControl() {
    BerElement* ber = ber_alloc_t(LBER_OPT_USE_DER);
    EXPECT_NE(ber_printf(ber, "{is}", 2, ""), -1);
    EXPECT_EQ(ber_flatten(ber, &value), 0);
    ber_free(ber, 1);
    ctrl.ldctl_oid = oid;
    ctrl.ldctl_value = *value;
    ctrl.ldctl_iscritical = 0;
  }
  ~PagedControl() { ber_bvfree(value); }
  char oid[32] = "1.2.840.113556.1.4.319";
  berval* value = nullptr;
  LDAPControl ctrl{};
  LDAPControl* list[2] = {&ctrl, nullptr};
};

TEST_P(MemoryHooksTest, BindSearchEntriesValuesDnsControlsAndUnbind) {
  const Directory& d = Directory::Shared();
  LDAP* ld = ldap_init(d.host.c_str(), d.port);
  ASSERT_NE(ld, nullptr);
  int v3 = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);

  // A failed bind keeps the server's text as the session error.
  EXPECT_EQ(ldap_simple_bind_s(ld, d.admin_dn.c_str(), "wrong"), LDAP_INVALID_CREDENTIALS);
  char* text = nullptr;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &text), 0);
  ldap_memfree(text);
  EXPECT_EQ(ldap_simple_bind_s(ld, d.admin_dn.c_str(), d.admin_password.c_str()), LDAP_SUCCESS);

  // A search below a missing entry: a matched DN.
  LDAPMessage* res = nullptr;
  std::string missing = "ou=missing,ou=People," + d.suffix;
  EXPECT_EQ(ldap_search_s(ld, missing.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
            LDAP_NO_SUCH_OBJECT);
  char* matched = nullptr;
  char* errmsg = nullptr;
  int code = -1;
  ASSERT_EQ(ldap_parse_result(ld, res, &code, &matched, &errmsg, nullptr, nullptr, 1), LDAP_SUCCESS);
  EXPECT_EQ(code, LDAP_NO_SUCH_OBJECT);
  EXPECT_NE(matched, nullptr);
  ldap_memfree(matched);
  ldap_memfree(errmsg);

  // A search with a control the server answers, default controls set and
  // read back.
  PagedControl paged;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, paged.list), 0);
  LDAPControl** got = nullptr;
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SERVER_CONTROLS, &got), 0);
  ldap_controls_free(got);
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, nullptr), 0);
  res = nullptr;
  ASSERT_EQ(ldap_search_ext_s(ld, d.suffix.c_str(), LDAP_SCOPE_SUBTREE, "(uid=jdoe)", nullptr, 0, paged.list, nullptr,
                              nullptr, -1, &res),
            LDAP_SUCCESS);
  LDAPMessage* e = ldap_first_entry(ld, res);
  ASSERT_NE(e, nullptr);
  char* dn = ldap_get_dn(ld, e);
  ASSERT_NE(dn, nullptr);
  char** rdns = ldap_explode_dn(dn, 0);
  EXPECT_GE(ldap_count_values(rdns), 2);
  char** parts = ldap_explode_rdn(rdns[0], 1);
  EXPECT_STREQ(parts[0], "jdoe");
  ldap_value_free(parts);
  ldap_value_free(rdns);
  char* ufn = ldap_dn2ufn(dn);
  ldap_memfree(ufn);
  ldap_memfree(dn);
  BerElement* cursor = nullptr;
  int attrs = 0;
  for (char* a = ldap_first_attribute(ld, e, &cursor); a; a = ldap_next_attribute(ld, e, cursor)) {
    ++attrs;
    char** vals = ldap_get_values(ld, e, a);
    EXPECT_GT(ldap_count_values(vals), 0) << a;
    ldap_value_free(vals);
    berval** bvals = ldap_get_values_len(ld, e, a);
    EXPECT_GT(ldap_count_values_len(bvals), 0) << a;
    ldap_value_free_len(bvals);
    ldap_memfree(a);
  }
  ldap_ber_free(cursor, 0);
  EXPECT_GT(attrs, 2);
  char* chosen = nullptr;
  char** cn = ldap_get_lang_values(ld, e, "cn;lang-en", &chosen);
  ldap_value_free(cn);
  ldap_memfree(chosen);
  LDAPControl** ectrls = nullptr;
  EXPECT_EQ(ldap_get_entry_controls(ld, e, &ectrls), LDAP_SUCCESS);
  ldap_controls_free(ectrls);
  LDAPControl** rctrls = nullptr;
  char** refs = nullptr;
  ASSERT_EQ(ldap_parse_result(ld, res, &code, &matched, &errmsg, &refs, &rctrls, 0), LDAP_SUCCESS);
  ASSERT_NE(rctrls, nullptr);
  EXPECT_STREQ(rctrls[0]->ldctl_oid, "1.2.840.113556.1.4.319");
  ldap_controls_free(rctrls);
  ldap_value_free(refs);
  ldap_memfree(matched);
  ldap_memfree(errmsg);
  EXPECT_EQ(ldap_result2error(ld, res, 1), LDAP_SUCCESS);

  // An asynchronous search abandoned, a compare, and the session's end.
  int id = ldap_search(ld, d.suffix.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
  EXPECT_GT(id, 0);
  EXPECT_EQ(ldap_abandon(ld, id), 0);
  EXPECT_EQ(ldap_compare_s(ld, d.admin_dn.c_str(), "uid", "admin"), LDAP_COMPARE_TRUE);
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Families, MemoryHooksTest,
                         ::testing::Values(Hooks::kSessionOnly, Hooks::kBerOnly, Hooks::kBoth),
                         [](const ::testing::TestParamInfo<Hooks>& info) {
                           switch (info.param) {
                             case Hooks::kSessionOnly: return std::string("SessionHooksOnly");
                             case Hooks::kBerOnly: return std::string("BerHooksOnly");
                             default: return std::string("BothHooks");
                           }
                         });

}  // namespace
