// First use of the property tables, the locale-id map and the resource
// caches from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "i18n/unicode/locid.h"
#include "i18n/unicode/locmap.h"
#include "i18n/unicode/resbund.h"
#include "i18n/unicode/unicode.h"
#include "i18n/unicode/unistring.h"

namespace {

// Holds the threads at a spin barrier: each adds itself to ready and waits until the count reaches
// threads, so the bodies start close together and compete for first-use setup.
template <typename F>
void runTogether(int threads, F body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it; the references stay valid
    // because the joins below finish before those locals end.
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) {
      }
      body(t);
    });
  }
  for (auto& th : pool) th.join();
}

TEST(UnicodeThreads, FirstUseOfThePropertyTablesFromEightThreads) {
  std::atomic<long> sum{0};
  runTogether(8, [&](int t) {
    long local = 0;
    // Strides of 8 split the units without overlap: thread 3 reads 3, 11, 19 and so on up to
    // 65531. An unsigned short counter could not reach the limit 0x10000.
    for (int c = t; c < 0x10000; c += 8) {
      auto unit = static_cast<unsigned short>(c);
      local += Unicode::getType(unit) + Unicode::characterDirection(unit) +
               Unicode::toUpperCase(unit) + Unicode::toLowerCase(unit);
    }
    sum.fetch_add(local);
  });
  EXPECT_GT(sum.load(), 0);
  EXPECT_EQ(Unicode::getType('A'), Unicode::UPPERCASE_LETTER);
}

TEST(UnicodeThreads, SharedCachesFromEightThreads) {
  const std::string data = std::string(KS_SOURCE_DIR) + "/i18n/unicode/data";
  Locale::setDataDirectory(data.c_str());
  int status = 0;
  Locale::setDefault(Locale("en_US"), status);
  const char* locales[] = {"fr_CA", "de", "ja", "en_US", "fr", "en", "de_AT", "xx"};
  std::atomic<int> found{0};
  runTogether(8, [&](int t) {
    EXPECT_STRNE(IGlobalLocales::convertToPosix(1033), "??_??");
    Locale locale(locales[t]);
    UnicodeString display;
    locale.getDisplayLanguage(Locale("fr"), display);
    int count = 0;
    if (Locale::getAvailableLocales(count) != nullptr && count == 6) found.fetch_add(1);
    // The literal is split because a hex escape takes in any hex digits that follow, and e is one.
    UnicodeString upper("stra\xDF" "e");
    upper.toUpper();
  });
  EXPECT_EQ(found.load(), 8);
}

}  // namespace
