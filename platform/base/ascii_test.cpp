#include "platform/base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64DigitValue, AlphabetAndOthers) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int c = -128; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    const std::size_t at = alphabet.find(ch);
    SCOPED_TRACE(c);
    EXPECT_EQ(ks::base::Base64DigitValue(ch), at == std::string::npos ? -1 : static_cast<int>(at));
  }
  // Padding, the URL-safe digits and NUL are not digits of this alphabet.
  for (char c : {'=', '-', '_', '\0', ' '}) EXPECT_EQ(ks::base::Base64DigitValue(c), -1) << int(c);
}

}  // namespace
