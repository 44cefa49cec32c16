#include "platform/adminutil/cgi.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/adminutil/admconf.h"
#include "platform/adminutil/report.h"
#include "platform/base/percent.h"

namespace ks::adminutil {

namespace {

// The variables of the program's input and their "name=value" list.
struct Input {
  std::mutex mu;
  FormVariables vars;
  std::vector<std::string> pairs;
  std::vector<char*> list{nullptr};
  bool have = false;
};

Input& TheInput() {
  static Input* input = new Input;  // lives as long as the program
  return *input;
}

bool Decode(std::string_view in, std::string* out, std::string* error) {
  constexpr ks::base::PercentOptions kForm{true, ks::base::PercentBad::kRefuse, ks::base::PercentNul::kRefuse};
  switch (ks::base::PercentDecode(in, out, kForm)) {
    case ks::base::PercentStatus::kOk: return true;
    case ks::base::PercentStatus::kBadEscape:
      if (error) *error = "'%' not followed by two hexadecimal digits";
      return false;
    case ks::base::PercentStatus::kNulEscape:
      if (error) *error = "encoded NUL byte";
      return false;
  }
  return false;
}

void WipeLocked(Input& in) {
  for (auto& [name, value] : in.vars) Wipe(value);
  for (std::string& p : in.pairs) Wipe(p);
}

void Store(FormVariables vars) {
  Input& in = TheInput();
  std::lock_guard<std::mutex> lock(in.mu);
  WipeLocked(in);
  in.vars = std::move(vars);
  in.pairs.clear();
  for (const auto& [name, value] : in.vars) in.pairs.push_back(name + "=" + value);
  in.list.clear();
  for (std::string& p : in.pairs) in.list.push_back(p.data());
  in.list.push_back(nullptr);
  in.have = true;
}

int Begin(std::string_view text) {
  FormVariables vars;
  if (!SplitFormInput(text, &vars, nullptr)) {
    ResetCgiInput();
    return -1;
  }
  Store(std::move(vars));
  return 0;
}

}  // namespace

bool SplitFormInput(std::string_view text, FormVariables* out, std::string* error) {
  out->clear();
  if (text.size() > kMaxCgiInput) {
    if (error) *error = "input larger than " + std::to_string(kMaxCgiInput) + " bytes";
    return false;
  }
  if (text.find('\0') != std::string_view::npos) {
    if (error) *error = "NUL byte in input";
    return false;
  }
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string name, value;
    if (!Decode(piece.substr(0, eq), &name, error)) return false;
    if (eq != std::string_view::npos && !Decode(piece.substr(eq + 1), &value, error)) return false;
    out->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

void ResetCgiInput() {
  Input& in = TheInput();
  std::lock_guard<std::mutex> lock(in.mu);
  WipeLocked(in);
  in.vars.clear();
  in.pairs.clear();
  in.list.assign(1, nullptr);
  in.have = false;
}

}  // namespace ks::adminutil

int ADMUTIL_Init(void) { return 0; }

int post_begin(std::FILE* in) {
  using namespace ks::adminutil;
  const char* type = std::getenv("CONTENT_TYPE");
  if (type && *type) {
    std::string_view t(type);
    std::string_view want = "application/x-www-form-urlencoded";
    std::size_t end = t.find(';');
    std::string_view base = t.substr(0, end);
    while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.remove_suffix(1);
    if (!EqualsIgnoreCase(base, want)) {
      ResetCgiInput();
      return -1;
    }
  }
  const char* len = std::getenv("CONTENT_LENGTH");
  if (!in || !len || !*len || std::strlen(len) > 9) {
    ResetCgiInput();
    return -1;
  }
  std::size_t length = 0;
  for (const char* p = len; *p; ++p) {
    if (*p < '0' || *p > '9') {
      ResetCgiInput();
      return -1;
    }
    length = length * 10 + static_cast<std::size_t>(*p - '0');
  }
  if (length > kMaxCgiInput) {
    ResetCgiInput();
    return -1;
  }
  std::string body(length, '\0');
  std::size_t got = length ? std::fread(body.data(), 1, length, in) : 0;
  if (got != length) {
    ResetCgiInput();
    return -1;
  }
  int rc = Begin(body);
  Wipe(body);  // forms may carry passwords
  return rc;
}

int get_begin(const char* query) {
  if (!query) {
    ks::adminutil::ResetCgiInput();
    return -1;
  }
  return ks::adminutil::Begin(query);
}

char** get_input_ptr(void) {
  auto& in = ks::adminutil::TheInput();
  std::lock_guard<std::mutex> lock(in.mu);
  return in.list.data();
}

char* get_cgi_var(const char* name, const char* text1, const char* text2) {
  auto& in = ks::adminutil::TheInput();
  if (name) {
    std::lock_guard<std::mutex> lock(in.mu);
    for (std::size_t i = 0; i < in.vars.size(); ++i)
      if (in.vars[i].first == name && !in.vars[i].second.empty())
        return in.pairs[i].data() + in.vars[i].first.size() + 1;
  }
  if (text1 || text2) rpt_err(RPT_INCORRECT_USAGE, text1, text2, nullptr);
  return nullptr;
}
