/*
 * Keeps the table that maps function names to server functions, runs functions from it, and builds
 * the object sets whose directives are grouped by stage. func_exec takes the name from a
 * directive's "fn" parameter, finds it with func_find and calls it through run_function, which
 * applies the cacheability rule. Object sets own the parameter blocks given to them until
 * objset_free releases everything.
 */
#include "platform/servercore/func.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/servercore/ereport.h"
#include "platform/servercore/http.h"

namespace {

// is_transparent, together with std::equal_to<>, lets func_find search with a string_view without
// building a std::string for each lookup.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using FuncMap = std::unordered_map<std::string, FuncPtr, NameHash, std::equal_to<>>;

// The table is looked up for every directive of every request and changed
// only by registrations (at start-up): lookups read the current table
// without a lock; a registration publishes a new copy. Replaced copies are
// kept, so that a lookup under way never reads freed memory.
struct FuncTable {
  ks::base::Mutex lock;  // registrations
  // Never null: it starts as an empty map, so lookups work before the first registration.
  std::atomic<const FuncMap*> current{new FuncMap};
  std::vector<std::unique_ptr<const FuncMap>> replaced GUARDED_BY(lock);
};

FuncTable& table() {
  // Never deleted, so the table outlives static destructors that may still look functions up.
  static FuncTable* t = new FuncTable;
  return *t;
}

const char* const kStageNames[NUM_STAGES] = {"AuthTrans", "NameTrans", "PathCheck", "ObjectType",
                                             "Service",   "AddLog",    "Error"};

}  // namespace

int func_init(const FuncStruct* rows) {
  if (!rows) return 0;
  FuncTable& t = table();
  // Held from copy to publication; otherwise two registrations could copy the same map and the
  // later store would lose the other's rows.
  ks::base::MutexLock g(t.lock);
  const FuncMap* old = t.current.load(std::memory_order_acquire);
  auto fresh = std::make_unique<FuncMap>(*old);
  for (const FuncStruct* r = rows; r->name; ++r) (*fresh)[r->name] = r->func;
  // The release store pairs with the acquire load in func_find: a reader that sees the new pointer
  // also sees the filled map.
  t.current.store(fresh.release(), std::memory_order_release);
  t.replaced.emplace_back(old);
  return 0;
}

FuncPtr func_find(const char* name) {
  if (!name) return nullptr;
  const FuncMap* funcs = table().current.load(std::memory_order_acquire);
  auto it = funcs->find(std::string_view(name));
  return it == funcs->end() ? nullptr : it->second;
}

namespace ks::core {

int run_function(FuncPtr fn, pblock* pb, Session* sn, Request* rq) {
  if (!rq) return fn(pb, sn, rq);
  rq->directive_is_cacheable = 0;
  int rv = fn(pb, sn, rq);
  // The request flag is only ever cleared here, so one function that does not mark itself makes
  // the whole request uncacheable, whatever later ones do.
  if (!rq->directive_is_cacheable) rq->request_is_cacheable = 0;
  return rv;
}

}  // namespace ks::core

int func_exec(pblock* pb, Session* sn, Request* rq) {
  const char* name = pblock_findval("fn", pb);
  FuncPtr fn = func_find(name);
  if (!fn) {
    log_error(DEGREE_CONFIG, "func_exec", sn, rq, "cannot find function named %s",
              name ? name : "(none given)");
    return KS_ABORTED;
  }
  return ks::core::run_function(fn, pb, sn, rq);
}

int directive_name2num(const char* stage) {
  if (!stage) return -1;
  // The index is the stage number, so the order of kStageNames must match the stage numbering used
  // for dt. Case is ignored: "service" gives 4.
  for (int i = 0; i < NUM_STAGES; ++i) {
    if (strcasecmp(stage, kStageNames[i]) == 0) return i;
  }
  return -1;
}

httpd_objset* objset_create() { return new httpd_objset; }

httpd_object* objset_new_object(pblock* name, httpd_objset* os) {
  if (!os) return nullptr;
  auto* obj = new httpd_object;
  // A missing name gets an empty block, which objset_findbyname passes over and objset_free
  // releases like any other.
  obj->name = name ? name : pblock_create(1);
  os->obj.push_back(obj);
  return obj;
}

int object_add_directive(int stage, pblock* param, pblock* client, httpd_object* obj) {
  // On -1 nothing has been taken and the caller still owns both blocks.
  if (!obj || stage < 0 || stage >= NUM_STAGES || !param) return -1;
  obj->dt[stage].push_back(directive{param, client, nullptr});
  return 0;
}

httpd_object* objset_findbyname(const char* name, httpd_objset*, httpd_objset* os) {
  if (!name || !os) return nullptr;
  for (httpd_object* obj : os->obj) {
    const char* n = pblock_findval("name", obj->name);
    // The first match in order of creation wins when two objects share a name.
    if (n && std::strcmp(n, name) == 0) return obj;
  }
  return nullptr;
}

void objset_free(httpd_objset* os) {
  if (!os) return;
  for (httpd_object* obj : os->obj) {
    pblock_free(obj->name);
    for (auto& stage : obj->dt) {
      // Each block is freed once per directive holding it, so a block must not be shared between
      // directives.
      for (directive& d : stage) {
        pblock_free(d.param);
        pblock_free(d.client);
      }
    }
    delete obj;
  }
  delete os;
}
