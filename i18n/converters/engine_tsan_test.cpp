// Table converters from many threads at once while the shared lookup plans
// are made: some threads walk the tables while another makes the plan, and
// every result is the one a single thread got before.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "i18n/converters/nlsenc.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Convert(const char* from, const char* to, const Bytes& in, std::int32_t* status) {
  Bytes out(in.size() * 4 + 16);
  unsigned written = 0;
  *status = NLS_ConvertBuffer(from, to, in.data(), static_cast<unsigned>(in.size()), out.data(),
                              static_cast<unsigned>(out.size()), &written);
  out.resize(written);
  return out;
}

TEST(NLSThreads, TablePlansMadeWhileOthersConvert) {
  NLS_EncInitialize(nullptr, nullptr);
  NLS_RegisterStaticLibrary(_STATICLINK_KSJPN_);
  NLS_RegisterStaticLibrary(_STATICLINK_KSCCK_);
  const char* const sets[] = {"Shift_JIS", "Big5", "KS_C_5601-1987"};
  // UCS-2 text of ASCII, kana, hangul and ideographs, 2048 units: each call
  // is well below the work after which an encoding plan is made, so the
  // plans come into being while the threads run.
  Bytes ucs2;
  for (unsigned i = 0; i < 2048; ++i) {
    unsigned u = i % 5 == 0 ? 'a' + i % 26 : i % 5 == 1 ? 0x3041 + i % 80 : i % 5 == 2 ? 0xAC00 + i % 500 : 0x4E00 + i * 7 % 3000;
    ucs2.push_back(static_cast<unsigned char>(u >> 8));
    ucs2.push_back(static_cast<unsigned char>(u));
  }
  std::vector<Bytes> native, back;
  for (const char* set : sets) {
    std::int32_t s = 0;
    native.push_back(Convert("ISO-10646-UCS-2", set, ucs2, &s));
    ASSERT_EQ(s, 1) << set;
    back.push_back(Convert(set, "ISO-10646-UCS-2", native.back(), &s));
    ASSERT_EQ(s, 1) << set;
  }
  std::vector<int> failures(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        for (std::size_t k = 0; k < 3; ++k) {
          std::int32_t s = 0;
          if (Convert("ISO-10646-UCS-2", sets[k], ucs2, &s) != native[k] || s != 1) ++failures[t];
          if (Convert(sets[k], "ISO-10646-UCS-2", native[k], &s) != back[k] || s != 1) ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  NLS_EncTerminate();
}

}  // namespace
