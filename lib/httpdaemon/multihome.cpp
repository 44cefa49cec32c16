/*
 * Keeps the listen domains in one growable array with a used count and a capacity, held in
 * permanent memory and shared by all functions here without a lock. A build empties the array but
 * keeps its storage, then appends one entry per matching directive. Cleanup closes the sockets
 * first and releases the storage last.
 */
#include "lib/httpdaemon/multihome.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "platform/runtime/runtime.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/func.h"

namespace {

// Growing may move the array, so a pointer into it holds only until the next append.
MultihomeDomain* g_domains = nullptr;
int g_count = 0;
int g_capacity = 0;

// Capacity goes 0, 16, 32, 64. When the allocation fails, the old array and capacity stay in
// force.
bool Grow() {
  int cap = g_capacity == 0 ? 16 : g_capacity * 2;
  void* p = system_realloc_perm(g_domains, sizeof(MultihomeDomain) * static_cast<size_t>(cap));
  if (!p) return false;
  g_domains = static_cast<MultihomeDomain*>(p);
  g_capacity = cap;
  return true;
}

// A flag parameter: its decimal value as 0/1, or the configured switch.
int Flag(pblock* pb, const char* name, int dflt) {
  const char* v = pblock_findval(name, pb);
  if (!v) return dflt ? 1 : 0;
  // "2" gives 1; "0" or a text that does not start with a number gives 0.
  return std::atoi(v) != 0 ? 1 : 0;
}

}  // namespace

namespace ks::httpdaemon {
int MultihomeCapacity() { return g_capacity; }
}  // namespace ks::httpdaemon

int AddMultihomeDomain(const char* address, const char* docroot, int port, int secure, int client_auth,
                       int ssl3, int ssl2) {
  if (g_count == g_capacity && !Grow()) return 0;
  MultihomeDomain* d = &g_domains[g_count];
  // The slot may be fresh from the allocator or left from an earlier build, so it holds old bytes
  // until cleared.
  std::memset(d, 0, sizeof *d);
  d->address = address ? system_strdup_perm(address) : nullptr;
  d->docroot = docroot ? system_strdup_perm(docroot) : nullptr;
  d->socket = nullptr;
  d->port = port;
  d->secure = secure;
  d->client_auth = client_auth;
  d->ssl3 = ssl3;
  d->ssl2 = ssl2;
  d->sa.sin_family = AF_INET;
  d->sa.sin_port = htons(static_cast<uint16_t>(port));
  // inet_addr reads numeric IPv4 text and returns network byte order already, so only the port
  // needs htons.
  d->sa.sin_addr.s_addr = address ? ::inet_addr(address) : 0;
  d->accept_lock = PR_NewLock();
  ++g_count;
  return 1;
}

// Forgets the domains of an earlier build of the table (their sockets
// belong to the daemon processor, which closes them).
static void ForgetDomains() {
  for (int i = 0; i < g_count; ++i) {
    MultihomeDomain* d = &g_domains[i];
    if (d->accept_lock) PR_DestroyLock(d->accept_lock);
    system_free_perm(d->address);
    system_free_perm(d->docroot);
  }
  g_count = 0;
}

int MultihomeInit() {
  // Allocates ahead of the scan, so the table exists even if no directive matches.
  if (g_capacity == 0 && !Grow()) return 0;
  ForgetDomains();
  const char* name = conf_globals.default_objname ? conf_globals.default_objname : "default";
  httpd_object* obj = conf_globals.objset ? objset_findbyname(name, nullptr, conf_globals.objset) : nullptr;
  if (!obj) return 0;
  for (const directive& d : obj->dt[STAGE_NAMETRANS]) {
    const char* fn = pblock_findval("fn", d.param);
    const char* address = pblock_findval("address", d.param);
    if (!fn || std::strcmp(fn, "document-root") != 0 || !address) continue;
    const char* port = pblock_findval("port", d.param);
    AddMultihomeDomain(address, pblock_findval("docroot", d.param), port ? std::atoi(port) : conf_globals.port,
                       Flag(d.param, "secure", conf_globals.security),
                       Flag(d.param, "secure_auth", conf_globals.client_auth), Flag(d.param, "ssl3", conf_globals.ssl3),
                       Flag(d.param, "ssl2", conf_globals.ssl2));
  }
  // Counts only the configured domains, as this runs before the server's own address is appended.
  if (g_count > 1) conf_setGlobal("VirtualServers", "on");
  return 1;
}

MultihomeDomain* GetMultihomeDomains() { return g_domains; }
int GetCountMultihomeDomains() { return g_count; }

void MultihomeCleanup() {
  for (int i = 0; i < g_count; ++i) {
    // Must come before ForgetDomains, which sets the count to 0 and leaves sockets open.
    if (g_domains[i].socket) PR_Close(g_domains[i].socket);
  }
  ForgetDomains();
  system_free_perm(g_domains);
  g_domains = nullptr;
  g_count = 0;
  g_capacity = 0;
}
