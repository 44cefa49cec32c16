// ACL definitions and their evaluation: rules made from arbitrary text
// (rights, user and address expressions, methods) are defined or refused
// with a reason, and an evaluation of what was defined against an
// arbitrary address answers allow or deny, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/servercore/acl.h"
#include "platform/servercore/plist.h"

namespace {

// Splits the input at NUL bytes into texts.
std::vector<std::string> fields(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      out.emplace_back();
    } else {
      out.back() += static_cast<char>(data[i]);
    }
  }
  return out;
}

const char* or_null(const std::vector<std::string>& f, size_t i) {
  return i < f.size() && !f[i].empty() ? f[i].c_str() : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> f = fields(data, size);
  // Fields: address, then per rule: allow, rights, ip expression, method.
  // User conditions are left out: they would reach for a database.
  std::vector<ACLRule> rules;
  for (size_t i = 1; i + 3 < f.size() && rules.size() < 16; i += 4) {
    rules.push_back(ACLRule{f[i].size() % 2 == 0 ? 1 : 0, or_null(f, i + 1), nullptr, nullptr, or_null(f, i + 2),
                            or_null(f, i + 3), nullptr, nullptr});
  }
  KSErr_s err{};
  ACLListHandle_t* root = ACL_ListNew(&err);
  if (ACL_ListDefine(&err, root, "fuzz", rules.data(), static_cast<int>(rules.size())) == 0) {
    ACLListHandle_t* list = ACL_ListNew(&err);
    ACL_ListAppend(&err, list, ACL_ListFind(&err, root, "FUZZ", ACL_FIND_CASE_INSENSITIVE), 0);
    PList_t subject = PListCreate(nullptr, 44, 0, 0);
    PListInitProp(subject, 23, "ip", f[0].c_str(), nullptr);
    ACLEvalHandle_t* eval = ACL_EvalNew(&err, nullptr);
    ACL_EvalSetACL(&err, eval, list);
    ACL_EvalSetSubject(&err, eval, subject);
    for (const char** right = http_generic; *right; ++right) {
      const char* rights[] = {*right, nullptr};
      int rv = ACL_EvalTestRights(&err, eval, rights, http_generic, nullptr, nullptr, nullptr, nullptr);
      if (rv != ACL_RES_ALLOW && rv != ACL_RES_DENY) __builtin_trap();
    }
    ACL_EvalDestroyNoDecrement(&err, nullptr, eval);
    PListDestroy(subject);
    ACL_ListDestroy(&err, list);
  } else {
    char text[256];
    if (aclErrorFmt(&err, text, sizeof text, 1) == 0) __builtin_trap();  // refused without a reason
  }
  ACL_ListDestroy(&err, root);
  kserrDispose(&err);
  return 0;
}
