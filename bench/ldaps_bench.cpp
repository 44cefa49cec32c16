// Our LDAP client's search rate over SSL 3.0 through a relay, with one
// session and with sixteen (one per thread, as the server's request threads
// hold them), and the same over plain LDAP. bench/ldaps_bench.py sets the
// environment: KS_LDAP_PORT (slapd), KS_LDAPS_RELAY_PORT (the relay on
// "localhost"), KS_LDAPS_DBDIR (our databases trusting the relay's CA),
// KS_LDAP_ADMIN_DN and KS_LDAP_ADMIN_PASSWORD.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "ldap/libraries/libssldap/ldapssl.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A bound session: over SSL through the relay, or plain to slapd.
LDAP* Open(bool secure) {
  static std::once_flag once;
  static int started = -1;
  std::call_once(once, [] { started = ldapssl_client_init(Env("KS_LDAPS_DBDIR").c_str(), nullptr); });
  if (started != 0) return nullptr;
  LDAP* ld = secure ? ldapssl_init("localhost", std::atoi(Env("KS_LDAPS_RELAY_PORT").c_str()), 1)
                    : ldap_init("localhost", std::atoi(Env("KS_LDAP_PORT").c_str()));
  if (!ld) return nullptr;
  int v3 = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  if (ldap_simple_bind_s(ld, Env("KS_LDAP_ADMIN_DN").c_str(), Env("KS_LDAP_ADMIN_PASSWORD").c_str()) !=
      LDAP_SUCCESS) {
    ldap_unbind(ld);
    return nullptr;
  }
  return ld;
}

// Reads the administrator's entry again and again on the thread's own
// session.
void Searches(benchmark::State& state, bool secure) {
  LDAP* ld = Open(secure);
  if (!ld) {
    state.SkipWithError("no session");
    return;
  }
  const std::string dn = Env("KS_LDAP_ADMIN_DN");
  for (auto _ : state) {
    LDAPMessage* res = nullptr;
    if (ldap_search_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res) != LDAP_SUCCESS) {
      state.SkipWithError("search failed");
    }
    benchmark::DoNotOptimize(ldap_count_entries(ld, res));
    ldap_msgfree(res);
  }
  state.SetItemsProcessed(state.iterations());
  ldap_unbind(ld);
}

void BM_SearchOverSsl(benchmark::State& state) { Searches(state, true); }
void BM_SearchPlain(benchmark::State& state) { Searches(state, false); }
BENCHMARK(BM_SearchOverSsl)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_SearchPlain)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
