// Our LDAP client on the server's per-request cycle and on a bulk search.
// The directory comes from the environment (bench/ldap_bench.py sets it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "ldap/ldap.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// init, bind as the administrator, read its entry, unbind: what the server
// does for each authenticated request.
void BM_RequestCycle(benchmark::State& state) {
  std::string host = Env("KS_LDAP_HOST");
  int port = std::atoi(Env("KS_LDAP_PORT").c_str());
  std::string dn = Env("KS_LDAP_ADMIN_DN"), pw = Env("KS_LDAP_ADMIN_PASSWORD");
  for (auto _ : state) {
    LDAP* ld = ldap_init(host.c_str(), port);
    int v3 = 3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    if (ldap_simple_bind_s(ld, dn.c_str(), pw.c_str()) != LDAP_SUCCESS) state.SkipWithError("bind failed");
    LDAPMessage* res = nullptr;
    if (ldap_search_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res) != LDAP_SUCCESS) {
      state.SkipWithError("search failed");
    }
    benchmark::DoNotOptimize(ldap_count_entries(ld, res));
    ldap_msgfree(res);
    ldap_unbind(ld);
  }
}
BENCHMARK(BM_RequestCycle)->UseRealTime();

// A one-level search returning 10,000 entries, every value read.
void BM_BulkSearch(benchmark::State& state) {
  std::string host = Env("KS_LDAP_HOST");
  int port = std::atoi(Env("KS_LDAP_PORT").c_str());
  std::string base = "ou=Bulk," + Env("KS_LDAP_SUFFIX");
  LDAP* ld = ldap_init(host.c_str(), port);
  int v3 = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  ldap_simple_bind_s(ld, nullptr, nullptr);
  for (auto _ : state) {
    LDAPMessage* res = nullptr;
    if (ldap_search_s(ld, base.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=person)", nullptr, 0, &res) !=
        LDAP_SUCCESS) {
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
      ldap_ber_free(ber, 0);
    }
    if (ldap_count_entries(ld, res) != 10000) state.SkipWithError("expected 10000 entries");
    benchmark::DoNotOptimize(values);
    ldap_msgfree(res);
  }
  ldap_unbind(ld);
}
BENCHMARK(BM_BulkSearch)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
