// The same workloads as ldap_bench.cpp through OpenLDAP's libldap, the
// peer the LDAP client is measured against.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#define LDAP_DEPRECATED 0
#include <ldap.h>

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

LDAP* Open() {
  LDAP* ld = nullptr;
  std::string uri = Env("KS_LDAP_URI");
  ldap_initialize(&ld, uri.c_str());
  int v3 = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  return ld;
}

int Bind(LDAP* ld, const std::string& dn, const std::string& pw) {
  berval cred{pw.size(), const_cast<char*>(pw.c_str())};
  return ldap_sasl_bind_s(ld, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

void BM_RequestCycle(benchmark::State& state) {
  std::string dn = Env("KS_LDAP_ADMIN_DN"), pw = Env("KS_LDAP_ADMIN_PASSWORD");
  for (auto _ : state) {
    LDAP* ld = Open();
    if (Bind(ld, dn, pw) != LDAP_SUCCESS) state.SkipWithError("bind failed");
    LDAPMessage* res = nullptr;
    if (ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                          nullptr, 0, &res) != LDAP_SUCCESS) {
      state.SkipWithError("search failed");
    }
    benchmark::DoNotOptimize(ldap_count_entries(ld, res));
    ldap_msgfree(res);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
}
BENCHMARK(BM_RequestCycle)->UseRealTime();

// The one-level search base holding `entries` entries (10 or 10,000).
std::string Base(int64_t entries) { return (entries == 10 ? "ou=Small," : "ou=Bulk,") + Env("KS_LDAP_SUFFIX"); }

void BM_BulkSearch(benchmark::State& state) {
  std::string base = Base(state.range(0));
  LDAP* ld = Open();
  Bind(ld, "", "");
  for (auto _ : state) {
    LDAPMessage* res = nullptr;
    if (ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=person)", nullptr, 0, nullptr,
                          nullptr, nullptr, 0, &res) != LDAP_SUCCESS) {
      state.SkipWithError("search failed");
    }
    long values = 0;
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
      BerElement* ber = nullptr;
      for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
        berval** v = ldap_get_values_len(ld, e, a);
        values += ldap_count_values_len(v);
        ldap_value_free_len(v);
        ldap_memfree(a);
      }
      ber_free(ber, 0);
    }
    if (ldap_count_entries(ld, res) != state.range(0)) state.SkipWithError("unexpected number of entries");
    benchmark::DoNotOptimize(values);
    ldap_msgfree(res);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  ldap_unbind_ext_s(ld, nullptr, nullptr);
}
BENCHMARK(BM_BulkSearch)->Arg(10)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Eight threads on one handle, each sending a base search and collecting its
// own answer. A whole search comes back as one chain; libldap reports the
// type of its first message (the entry).
LDAP* g_shared = nullptr;

void BM_SharedSession(benchmark::State& state) {
  std::string dn = Env("KS_LDAP_ADMIN_DN");
  if (state.thread_index() == 0) {
    g_shared = Open();
    if (Bind(g_shared, dn, Env("KS_LDAP_ADMIN_PASSWORD")) != LDAP_SUCCESS) state.SkipWithError("bind failed");
  }
  for (auto _ : state) {
    int id = -1;
    LDAPMessage* res = nullptr;
    if (ldap_search_ext(g_shared, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, nullptr,
                        nullptr, 0, &id) != LDAP_SUCCESS ||
        ldap_result(g_shared, id, LDAP_MSG_ALL, nullptr, &res) <= 0 ||
        ldap_count_entries(g_shared, res) != 1) {
      state.SkipWithError("search failed");
    }
    ldap_msgfree(res);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ldap_unbind_ext_s(g_shared, nullptr, nullptr);
    g_shared = nullptr;
  }
}
BENCHMARK(BM_SharedSession)->Threads(8)->UseRealTime();

// The bulk search again once the threads above have run in this process:
// the cost per entry must not grow with what other threads left behind.
void BM_BulkSearchAfterThreads(benchmark::State& state) { BM_BulkSearch(state); }
BENCHMARK(BM_BulkSearchAfterThreads)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
