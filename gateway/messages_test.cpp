// The English texts: every number the gateway fetches has one, and texts
// used as formats take the arguments the code gives them.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "gateway/pelk_error.h"

namespace {

std::map<int, std::string> Texts() {
  std::map<int, std::string> t;
  std::ifstream f(KS_SOURCE_DIR "/gateway/property/ks-admin/pelk_en.txt");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    t[std::stoi(line.substr(0, eq))] = line.substr(eq + 1);
  }
  return t;
}

std::string Source(const char* name) {
  std::ifstream f(std::string(KS_SOURCE_DIR "/gateway/") + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Conversions of a text: "s" and "d" in order.
std::string Conversions(const std::string& text) {
  std::string c;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text[i + 1] == '%') {
      ++i;
    } else if (text[i + 1] == 's' || text[i + 1] == 'd') {
      c += text[++i];
    }
  }
  return c;
}

TEST(Messages, EveryNumberHasAText) {
  auto texts = Texts();
  for (int n = 1; n <= 291; ++n) {
    EXPECT_TRUE(texts.count(n) && !texts[n].empty()) << n;
  }
  // Numbers the sources fetch directly.
  std::set<int> used;
  for (const char* src : {"config.cpp", "error.cpp", "html.cpp", "util.cpp"}) {
    std::string s = Source(src);
    for (const std::string call : {"pelk_msg(", "MsgFormat(", "pelk_msgfmt(", "wrong(", "msg = "}) {
      for (size_t p = s.find(call); p != std::string::npos; p = s.find(call, p + 1)) {
        size_t d = p + call.size();
        if (d < s.size() && std::isdigit(static_cast<unsigned char>(s[d]))) used.insert(std::stoi(s.substr(d)));
      }
    }
  }
  used.erase(0);  // "msg = 0": no text
  EXPECT_GT(used.size(), 30u);
  // Through the error and LDAP tables.
  for (int code = -1; code <= 60; ++code) used.insert(pelk_errmsg_number(code));
  for (int n : used) EXPECT_TRUE(texts.count(n)) << n;
}

TEST(Messages, FormatsTakeTheirArguments) {
  auto texts = Texts();
  std::map<int, std::string> formats = {
      {93, "s"},  {95, "s"},  {123, "s"}, {130, "s"}, {154, "s"}, {157, "s"}, {158, "s"}, {159, "ss"},
      {170, "s"}, {171, "ss"}, {172, "s"}, {173, "sd"}, {174, "d"}, {199, "s"}, {215, "s"}, {216, "ss"},
      {217, "s"}, {218, "s"}, {219, "s"}, {222, "d"}, {233, "s"}, {236, "s"}, {237, "s"}, {238, "s"},
      {254, "s"}, {261, "s"}, {285, "s"}, {289, "s"}};
  for (const auto& [n, conv] : formats) EXPECT_EQ(Conversions(texts[n]), conv) << n << ": " << texts[n];
  // Texts shown as they are carry no conversion that would show literally.
  for (const auto& [n, text] : texts) {
    if (formats.count(n) || (n >= 123 && n <= 171) || n == 140 || n == 145 || n == 146 || n == 153) continue;
    EXPECT_EQ(Conversions(text), "") << n << ": " << text;
  }
}

}  // namespace
