/*
 * Keeps properties in an ordered map by index, with a hash from name to index beside it, so a
 * named property can be reached either way. Insertion and deletion work on both maps, while
 * lookups by name go through the hash first. Values are borrowed pointers, neither copied nor
 * freed here. Calls that work on one property return its index on success and an ERRPL code
 * otherwise.
 */
#include "platform/servercore/plist.h"

#include <map>
#include <string>
#include <unordered_map>

namespace {

struct Prop {
  std::string name;
  const void* value;
  PList_t type;
};

}  // namespace

struct PListStruct_s {
  // Only stored and handed back; the list itself comes from new.
  pool_handle_t* pool;
  int resvprop;
  int maxprop;
  std::map<int, Prop> props;                   // by index
  std::unordered_map<std::string, int> names;  // name -> index (named ones)
  int next_free;                               // where index 0 starts looking
};

PList_t PListCreate(pool_handle_t* pool, int resvprop, int maxprop, int) {
  // A maxprop of 0 means no upper limit, so resvprop is not compared with it.
  if (resvprop < 0 || maxprop < 0 || (maxprop && resvprop > maxprop)) return nullptr;
  auto* pl = new PListStruct_s;
  pl->pool = pool;
  pl->resvprop = resvprop;
  pl->maxprop = maxprop;
  pl->next_free = resvprop + 1;
  return pl;
}

PList_t PListNew(pool_handle_t* pool) { return PListCreate(pool, 0, 0, 0); }

void PListDestroy(PList_t plist) { delete plist; }

int PListInitProp(PList_t pl, int pindex, const char* pname, const void* pvalue, PList_t ptype) {
  if (!pl || pindex < 0) return ERRPLINVPI;
  if (pname && pl->names.count(pname)) return ERRPLEXIST;
  if (pindex == 0) {
    // Explicit inserts may already hold indexes here: with resvprop 2 and 3 taken, index 0 yields
    // 4 and next_free becomes 5.
    pindex = pl->next_free;
    while (pl->props.count(pindex)) ++pindex;
    pl->next_free = pindex + 1;
  } else if (pl->props.count(pindex)) {
    return ERRPLEXIST;
  }
  // The limit bounds the index, not the count: with maxprop 10, index 11 is refused even in an
  // empty list.
  if (pl->maxprop && pindex > pl->maxprop) return ERRPLFULL;
  pl->props[pindex] = Prop{pname ? pname : "", pvalue, ptype};
  if (pname) pl->names[pname] = pindex;
  return pindex;
}

int PListSetValue(PList_t pl, int pindex, const void* pvalue, PList_t ptype) {
  if (!pl) return ERRPLINVPI;
  auto it = pl->props.find(pindex);
  if (it == pl->props.end()) return ERRPLUNDEF;
  it->second.value = pvalue;
  it->second.type = ptype;
  return pindex;
}

int PListFindValue(PList_t pl, const char* pname, void** pvalue, PList_t* ptype) {
  if (!pl || !pname) return ERRPLUNDEF;
  auto it = pl->names.find(pname);
  if (it == pl->names.end()) return ERRPLUNDEF;
  const Prop& p = pl->props[it->second];
  if (pvalue) *pvalue = const_cast<void*>(p.value);
  if (ptype) *ptype = p.type;
  return it->second;
}

int PListGetValue(PList_t pl, int pindex, void** pvalue, PList_t* ptype) {
  if (!pl) return ERRPLINVPI;
  auto it = pl->props.find(pindex);
  if (it == pl->props.end()) return ERRPLUNDEF;
  if (pvalue) *pvalue = const_cast<void*>(it->second.value);
  if (ptype) *ptype = it->second.type;
  return pindex;
}

// A nonzero pindex decides alone; pname is then ignored.
int PListDeleteProp(PList_t pl, int pindex, const char* pname) {
  if (!pl) return ERRPLINVPI;
  if (pindex == 0) {
    if (!pname) return ERRPLINVPI;
    auto n = pl->names.find(pname);
    if (n == pl->names.end()) return ERRPLUNDEF;
    pindex = n->second;
  }
  auto it = pl->props.find(pindex);
  if (it == pl->props.end()) return ERRPLUNDEF;
  if (!it->second.name.empty()) pl->names.erase(it->second.name);
  pl->props.erase(it);
  // The lowest freed index is reused first, but reserved ones are never handed out automatically.
  if (pindex > pl->resvprop && pindex < pl->next_free) pl->next_free = pindex;
  return pindex;
}

void PListEnumerate(PList_t pl, void (*fn)(char*, const void*, void*), void* arg) {
  if (!pl || !fn) return;
  // Runs in ascending index order; fn must not delete the property it is visiting, as that
  // invalidates the iterator.
  for (auto& [index, p] : pl->props) fn(p.name.data(), p.value, arg);
}

pool_handle_t* PListGetPool(PList_t pl) { return pl ? pl->pool : nullptr; }
