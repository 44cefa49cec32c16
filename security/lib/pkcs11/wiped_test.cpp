// The token's holder of key bytes (Wiped, internal.h) zeroes every block it
// lets go: when it grows past its capacity, when it gives memory back, and
// when it goes. A binary of its own: it replaces the global allocation
// functions so that a block can be looked at just before it is freed, while
// it is still the caller's memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "security/lib/pkcs11/internal.h"

namespace {

// The block being watched and what its release found in it.
struct Watch {
  const void* block = nullptr;
  size_t length = 0;
  bool freed = false;
  bool zero = false;
};
Watch watch;

void Release(void* p) noexcept {
  if (p != nullptr && p == watch.block) {
    const auto* b = static_cast<const unsigned char*>(p);
    watch.freed = true;
    watch.zero = std::all_of(b, b + watch.length, [](unsigned char c) { return c == 0; });
    watch.block = nullptr;
  }
  std::free(p);
}

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace {

using ks::pkcs11::Wiped;

TEST(WipedTest, EveryBlockLetGoIsZeroedFirst) {
  const std::vector<unsigned char> more(200, 0x3c);
  const struct {
    const char* what;
    void (*change)(std::optional<Wiped>& w, const std::vector<unsigned char>& more);
  } cases[] = {
      {"push_back past the capacity", [](auto& w, auto&) { w->v.push_back(1); }},
      {"insert past the capacity", [](auto& w, auto& m) { w->v.insert(w->v.end(), m.begin(), m.end()); }},
      {"resize past the capacity", [](auto& w, auto&) { w->v.resize(64); }},
      {"reserve", [](auto& w, auto&) { w->v.reserve(1000); }},
      {"assign of more than the capacity", [](auto& w, auto& m) { w->v.assign(m.begin(), m.end()); }},
      // clear keeps the bytes in the block; giving it back must not.
      {"shrink_to_fit after clear", [](auto& w, auto&) {
         w->v.clear();
         w->v.shrink_to_fit();
       }},
      // The bytes past a shrink are in the block the holder releases.
      {"the holder goes after a shrink", [](auto& w, auto&) {
         w->v.resize(4);
         w.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Wiped> key;
    key.emplace(16);
    std::fill(key->v.begin(), key->v.end(), 0xa5);
    ASSERT_EQ(key->v.capacity(), 16u);
    watch = Watch{key->v.data(), key->v.capacity()};
    c.change(key, more);
    const Watch seen = watch;
    watch = Watch{};
    ASSERT_TRUE(seen.freed) << "the old block was released";
    EXPECT_TRUE(seen.zero) << "key bytes reached freed memory";
    if (key && !key->v.empty()) {
      EXPECT_NE(key->v.front(), 0) << "the bytes kept are not the ones wiped";
    }
  }
}

}  // namespace
