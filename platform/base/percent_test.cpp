/*
 * Checks percent decoding with one table of texts, options, expected status and expected output.
 * Every row goes through PercentDecode into a separate string and through PercentDecodeInPlace on
 * a copy of the input. The two differ on a refusal: the first leaves its output empty, the second
 * leaves the text as it was.
 */
#include "platform/base/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ks::base::PercentBad;
using ks::base::PercentDecode;
using ks::base::PercentDecodeInPlace;
using ks::base::PercentNul;
using ks::base::PercentOptions;
using ks::base::PercentStatus;

// The defaults: '+' and bad escapes stay as written, and %00 becomes a NUL byte.
constexpr PercentOptions kLenient{};
constexpr PercentOptions kForm{true, PercentBad::kKeep, PercentNul::kKeep};
constexpr PercentOptions kStrict{false, PercentBad::kRefuse, PercentNul::kRefuse};
constexpr PercentOptions kStrictForm{true, PercentBad::kRefuse, PercentNul::kRefuse};

TEST(PercentDecode, Table) {
  struct Row {
    const char* name;
    PercentOptions opt;
    std::string in;
    PercentStatus status;
    std::string out;
  };
  // A kept '%' consumes one byte only, so in "%%41" the second '%' still starts an escape and
  // gives "%A".
  const Row rows[] = {
      {"lenient", kLenient, "a%20b%2c%2C", PercentStatus::kOk, "a b,,"},
      {"lenient", kLenient, "%41%62%7e%FF", PercentStatus::kOk, "Ab~\xff"},
      {"lenient", kLenient, "a+b", PercentStatus::kOk, "a+b"},
      {"lenient", kLenient, "%zz%4g", PercentStatus::kOk, "%zz%4g"},
      {"lenient", kLenient, "a%4", PercentStatus::kOk, "a%4"},
      {"lenient", kLenient, "100%", PercentStatus::kOk, "100%"},
      {"lenient", kLenient, "%%41", PercentStatus::kOk, "%A"},
      {"lenient", kLenient, "a%00b", PercentStatus::kOk, std::string("a\0b", 3)},
      {"form", kForm, "a+b%2Bc", PercentStatus::kOk, "a b+c"},
      {"form", kForm, "%zz+%4", PercentStatus::kOk, "%zz %4"},
      {"form", kForm, "a%00b", PercentStatus::kOk, "a%00b"},
      {"strict", kStrict, "a%20b+", PercentStatus::kOk, "a b+"},
      {"strict", kStrict, "a%zz", PercentStatus::kBadEscape, ""},
      {"strict", kStrict, "a%4", PercentStatus::kBadEscape, ""},
      {"strict", kStrict, "%", PercentStatus::kBadEscape, ""},
      {"strict", kStrict, "a%00", PercentStatus::kNulEscape, ""},
      {"strict form", kStrictForm, "x=1+2%3D3", PercentStatus::kOk, "x=1 2=3"},
      {"strict form", kStrictForm, "x=%g1", PercentStatus::kBadEscape, ""},
      {"any", kLenient, "", PercentStatus::kOk, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + ": " + r.in);
    // Old content shows that a refusal really empties the string.
    std::string out = "junk";
    EXPECT_EQ(PercentDecode(r.in, &out, r.opt), r.status);
    EXPECT_EQ(out, r.out);
    // In place, on a C text: the same result up to its first NUL, and an
    // untouched text on a refusal.
    std::string c = r.in;
    EXPECT_EQ(PercentDecodeInPlace(c.data(), r.opt), r.status);
    std::string want = r.status == PercentStatus::kOk ? r.out : r.in;
    // Compares as C texts: the lenient "a%00b" counts as "a" on both sides.
    EXPECT_STREQ(c.c_str(), want.c_str());
  }
  // Null is answered before the options are read, so even the strict set gives kOk.
  EXPECT_EQ(PercentDecodeInPlace(nullptr, kStrict), PercentStatus::kOk);
}

}  // namespace
