/*
 * Exercises KSString's construction, concatenation, sharing, assignment and comparison.
 * ExpectHolds checks a string's whole visible state, while comparing data() pointers shows whether
 * a buffer is shared or kept. Some faults, such as a leaked buffer or a use after free, surface
 * reliably only when the tests run under a sanitizer.
 */
#include "setup/ksstring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {


// Checks pointer, length and comparison together. A null text stands for the empty string, which
// must have null data and equal both null and "".
void ExpectHolds(const KSString& s, const char* text, const char* what) {
  SCOPED_TRACE(what);
  if (text == nullptr) {
    EXPECT_EQ(s.data(), nullptr);
    EXPECT_EQ(s.length(), 0);
    EXPECT_TRUE(s == nullptr);
    EXPECT_TRUE(s == "");
    return;
  }
  // Leaves the helper at once when data is null, because building a std::string from null below is
  // undefined. The calling test itself goes on.
  ASSERT_NE(s.data(), nullptr);
  EXPECT_EQ(std::string(s.data()), text);
  EXPECT_EQ(s.length(), static_cast<int>(std::strlen(text)));
  EXPECT_TRUE(s == text);
  EXPECT_FALSE(s == nullptr);
}

// One row for each way to build a string. Where the count claims more than is there, as in "abc"
// with 10 or a null piece with 5, only the bytes present may appear.
TEST(KSString, Construction) {
  const char abc[] = "abc";
  struct Row {
    const char* what;
    KSString value;
    const char* expect;  // null: the empty string
  } rows[] = {
      {"default", KSString(), nullptr},
      {"null text", KSString(static_cast<const char*>(nullptr)), nullptr},
      {"empty text", KSString(""), nullptr},
      {"text", KSString(abc), "abc"},
      {"count shorter", KSString(abc, 2), "ab"},
      {"count longer", KSString(abc, 10), "abc"},
      {"count zero", KSString(abc, 0), nullptr},
      {"count negative", KSString(abc, -1), nullptr},
      {"null with count", KSString(nullptr, 3), nullptr},
      {"two pieces", KSString("ab", 2, "cd", 2), "abcd"},
      {"null first piece", KSString(nullptr, 5, "cd", 2), "cd"},
      {"null second piece", KSString("ab", 2, nullptr, 7), "ab"},
      {"two empty pieces", KSString("", 0, "", 0), nullptr},
      {"string + string", KSString("ab") + KSString("c"), "abc"},
      {"string + text", KSString("ab") + "c", "abc"},
      {"text + string", "a" + KSString("bc"), "abc"},
      {"text + empty string", abc + KSString(), "abc"},
      {"empty string + text", KSString() + abc, "abc"},
      {"string + null text", KSString("ab") + static_cast<const char*>(nullptr), "ab"},
      {"null text + string", static_cast<const char*>(nullptr) + KSString("ab"), "ab"},
      {"two empty strings", KSString() + KSString(), nullptr},
      {"empty string + empty text", KSString() + "", nullptr},
      {"empty text + empty string", "" + KSString(), nullptr},
  };
  for (const Row& row : rows) ExpectHolds(row.value, row.expect, row.what);

  // A concatenation owns its buffer: the operand text is not shared.
  KSString sum = abc + KSString();
  EXPECT_NE(sum.data(), abc);
}

TEST(KSString, CopiesShareOneBufferThatOutlivesTheOriginal) {
  // Held by pointer so that the original can be destroyed in the middle of the test while its
  // copies live on.
  auto first = std::make_unique<KSString>("secret");
  KSString copy(*first);
  KSString assigned;
  assigned = *first;
  EXPECT_EQ(copy.data(), first->data());
  EXPECT_EQ(assigned.data(), first->data());
  // The count falls from 3 to 2 here, to 1 at copy.clear(), and to 0 when assigned takes the empty
  // string.
  first.reset();  // ASan reports any use of a freed buffer below
  ExpectHolds(copy, "secret", "copy after original gone");
  copy.clear();
  ExpectHolds(copy, nullptr, "cleared copy");
  ExpectHolds(assigned, "secret", "last share");
  assigned = KSString();
  ExpectHolds(assigned, nullptr, "assigned empty");
}

TEST(KSString, AssignmentToItself) {
  KSString s("abc");
  const char* before = s.data();
  s = s.data();  // its own data: nothing happens
  EXPECT_EQ(s.data(), before);
  ExpectHolds(s, "abc", "own data");
  // The assignment through alias reaches the KSString overload, whereas s.data() above reaches the
  // const char* one; each has its own check for self-assignment.
  KSString& alias = s;
  s = alias;
  EXPECT_EQ(s.data(), before);
  s.assign(alias);
  EXPECT_EQ(s.data(), before);
  // This pointer differs from data(), so the early return does not apply: "bc" is copied first,
  // then the buffer holding "abc" is wiped.
  s = s.data() + 1;  // a text inside its own buffer is copied before release
  ExpectHolds(s, "bc", "tail of own data");
  s = static_cast<const char*>(nullptr);
  ExpectHolds(s, nullptr, "null text");
}

TEST(KSString, AssignReleasesWhatItHeld) {
  KSString a("one"), b("two");
  a.assign(b);  // LeakSanitizer reports "one" if it were not released
  EXPECT_EQ(a.data(), b.data());
  // The move takes over a's share without changing the count, so b still holds "two" beside moved.
  KSString moved(std::move(a));
  ExpectHolds(moved, "two", "moved");
  ExpectHolds(a, nullptr, "moved-from");
}

// Each row runs against the raw text and against a KSString built from it, covering both overloads
// of == and !=. "abc" and "abcd" appear in both orders, so a comparison that stopped at the
// shorter length would fail.
TEST(KSString, Comparison) {
  struct Row {
    const char* left;   // null: the empty string
    const char* right;  // compared as a text
    bool equal;
  } rows[] = {
      {nullptr, nullptr, true}, {nullptr, "", true},      {nullptr, "a", false},
      {"a", nullptr, false},    {"a", "", false},         {"abc", "abc", true},
      {"abc", "ABC", false},    {"abc", "abcd", false},   {"abcd", "abc", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.left ? row.left : "(empty)") + " vs " +
                 (row.right ? row.right : "(null)"));
    KSString left(row.left);
    EXPECT_EQ(left == row.right, row.equal);
    EXPECT_EQ(left != row.right, !row.equal);
    KSString right(row.right);
    EXPECT_EQ(left == right, row.equal);
    EXPECT_EQ(left != right, !row.equal);
  }
}

}  // namespace
