#include "platform/servercore/pblock.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/servercore/util.h"

namespace {

char* dup_text(const char* s) {
  size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(std::malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

// A parameter is one allocation: the record, then its name, then its
// value. A value replaced by a longer one moves to an allocation of its
// own; whether it still lies inside tells the two apart.
char* inline_area(pb_param* pp) { return reinterpret_cast<char*>(pp + 1); }

bool value_inline(pb_param* pp) { return pp->value == inline_area(pp) + std::strlen(pp->name) + 1; }

// Blocks freed on a thread are kept (empty, with their room for entries)
// for the next ones made there: every request makes and frees several.
constexpr size_t kKeptBlocks = 64;

struct BlockCache {
  std::vector<pblock*> blocks;
  ~BlockCache() {
    for (pblock* pb : blocks) delete pb;
  }
};

BlockCache& block_cache() {
  thread_local BlockCache cache;
  return cache;
}

}  // namespace

pb_param* param_create(const char* name, const char* value) {
  if (!name || !value) return nullptr;
  size_t n = std::strlen(name) + 1;
  size_t v = std::strlen(value) + 1;
  auto* pp = static_cast<pb_param*>(std::malloc(sizeof(pb_param) + n + v));
  if (!pp) return nullptr;
  pp->name = inline_area(pp);
  std::memcpy(pp->name, name, n);
  pp->value = pp->name + n;
  std::memcpy(pp->value, value, v);
  return pp;
}

int param_free(pb_param* pp) {
  if (!pp) return 1;
  // Blocks carry credentials (the Authorization header, the decoded
  // password): every value is wiped before its memory is released, so no
  // path that frees a block can forget one.
  bool own = !value_inline(pp);
  explicit_bzero(pp->value, std::strlen(pp->value));
  if (own) std::free(pp->value);
  std::free(pp);
  return 0;
}

pblock* pblock_create(int hint) {
  BlockCache& cache = block_cache();
  if (!cache.blocks.empty()) {
    pblock* pb = cache.blocks.back();
    cache.blocks.pop_back();
    return pb;
  }
  auto* pb = new pblock;
  if (hint > 0 && hint < 1024) pb->params.reserve(static_cast<size_t>(hint));
  return pb;
}

void pblock_free(pblock* pb) {
  if (!pb) return;
  for (pb_param* pp : pb->params) param_free(pp);
  pb->params.clear();
  BlockCache& cache = block_cache();
  if (cache.blocks.size() < kKeptBlocks && pb->params.capacity() <= 64) {
    cache.blocks.push_back(pb);
    return;
  }
  delete pb;
}

pb_param* pblock_nvinsert(const char* name, const char* value, pblock* pb) {
  if (!pb) return nullptr;
  pb_param* pp = param_create(name, value);
  if (pp) pb->params.push_back(pp);
  return pp;
}

pb_param* pblock_nninsert(const char* name, int value, pblock* pb) {
  char num[16];
  *std::to_chars(num, num + sizeof num - 1, value).ptr = '\0';
  return pblock_nvinsert(name, num, pb);
}

void pblock_pinsert(pb_param* pp, pblock* pb) {
  if (pp && pb) pb->params.push_back(pp);
}

pb_param* pblock_find(const char* name, const pblock* pb) {
  if (!name || !pb) return nullptr;
  for (pb_param* pp : pb->params) {
    if (pp->name[0] == name[0] && std::strcmp(pp->name, name) == 0) return pp;
  }
  return nullptr;
}

char* pblock_findval(const char* name, const pblock* pb) {
  pb_param* pp = pblock_find(name, pb);
  return pp ? pp->value : nullptr;
}

pb_param* pblock_remove(const char* name, pblock* pb) {
  if (!name || !pb) return nullptr;
  for (auto it = pb->params.begin(); it != pb->params.end(); ++it) {
    if ((*it)->name[0] == name[0] && std::strcmp((*it)->name, name) == 0) {
      pb_param* pp = *it;
      pb->params.erase(it);
      return pp;
    }
  }
  return nullptr;
}

pb_param* pblock_replace(const char* name, const char* value, pblock* pb) {
  pb_param* pp = pblock_find(name, pb);
  if (!pp) return pblock_nvinsert(name, value, pb);
  if (!value) return nullptr;
  size_t n = std::strlen(value);
  size_t old = std::strlen(pp->value);
  if (n <= old) {
    // Fits where the old value is (which may be what value points into);
    // what is left of the old value is wiped.
    std::memmove(pp->value, value, n + 1);
    explicit_bzero(pp->value + n, old - n);
    return pp;
  }
  char* v = dup_text(value);
  if (!v) return nullptr;
  explicit_bzero(pp->value, old);
  if (!value_inline(pp)) std::free(pp->value);
  pp->value = v;
  return pp;
}

int pblock_copy(const pblock* src, pblock* dst) {
  if (!src || !dst) return 0;
  // Copy from a snapshot so that copying a block into itself terminates.
  std::vector<pb_param*> snapshot = src->params;
  for (pb_param* pp : snapshot) pblock_nvinsert(pp->name, pp->value, dst);
  return 0;
}

int pblock_count(const pblock* pb) {
  return pb ? static_cast<int>(pb->params.size()) : 0;
}

char** pblock_pb2env(const pblock* pb, char** env) {
  int pos = 0;
  int n = pblock_count(pb);
  env = util_env_create(env, n, &pos);
  if (!env) return nullptr;
  if (pb) {
    for (pb_param* pp : pb->params) env[pos++] = util_env_str(pp->name, pp->value);
  }
  env[pos] = nullptr;
  return env;
}
