// Converting from many threads on a fresh process, with nobody starting the
// framework first: the start-up is once-only and the registry stays
// consistent while names are added.
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <thread>
#include <vector>

#include "i18n/converters/nlsenc.h"

TEST(NLSThreads, ConcurrentFirstUseUtf8ToUcs4) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      const unsigned char in[] = {'k', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80};
      const unsigned char want[] = {0, 0, 0, 'k', 0, 0, 0, 0xE9, 0, 0, 0x20, 0xAC, 0, 1, 0xF6, 0};
      for (int i = 0; i < 200; ++i) {
        unsigned char out[32], back[16];
        unsigned n = 0, m = 0;
        if (NLS_ConvertBuffer("UTF-8", "ISO-10646-UCS-4", in, sizeof in, out, sizeof out, &n) != 1 ||
            n != sizeof want || std::memcmp(out, want, n) != 0)
          ++failures[t];
        if (NLS_ConvertBuffer("ISO-10646-UCS-4", "UTF-8", out, n, back, sizeof back, &m) != 1 ||
            m != sizeof in || std::memcmp(back, in, m) != 0)
          ++failures[t];
        // New names are added to the alias table while others read it.
        std::string name = "x-thread-" + std::to_string(t) + "-" + std::to_string(i % 7);
        if (std::string(NLS_GetNormalizedEncodingName(name.c_str())) != name) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  NLS_EncTerminate();
}
