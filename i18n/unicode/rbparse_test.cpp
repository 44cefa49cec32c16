/*
 * Feeds small inputs to the resource text parser and its character reader and checks what comes
 * out. Input text usually goes through parseBytes, which writes it to a temporary file and runs
 * ResourceBundle::parse with collect as the callback. collect stores each delivered block in a
 * Parsed, and value and list turn the stored tables back into plain strings for comparison. The
 * UCS-2 inputs are made by running the iconv command, so those checks need that program and a
 * shell. The last two tests call the reader classes directly, without the parser.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "i18n/unicode/rbdata.h"
#include "i18n/unicode/rbread.h"
#include "i18n/unicode/resbund.h"
#include "i18n/unicode/test_files.h"

namespace {

struct Parsed {
  // Must be 0 when parse is entered, because parse does nothing if it is handed a failure.
  int status = 0;
  // A vector of pairs rather than a map, so that file order and repeated block names survive.
  std::vector<std::pair<std::string, std::unique_ptr<Hashtable>>> blocks;

  // The cast is unchecked: a caller that wants a particular kind of value has to compare class
  // IDs, as list does. A block index past the end gives null.
  const ResourceValue* value(size_t block, const char* tag) const {
    if (block >= blocks.size()) return nullptr;
    return static_cast<const ResourceValue*>(
        blocks[block].second->get(UnicodeStringKey(UnicodeString(tag))));
  }
};

using ks_unicode_test::narrow;

// Wrapping the raw table in a unique_ptr makes this side its owner, so it is deleted together with
// the Parsed. The context is the Parsed whose address was passed to parse.
void collect(const UnicodeString& name, Hashtable* table, void* context) {
  static_cast<Parsed*>(context)->blocks.emplace_back(narrow(name), std::unique_ptr<Hashtable>(table));
}

Parsed parseBytes(const std::string& bytes) {
  // Has to outlive the parse call, since the input file is in this directory.
  ks_unicode_test::TempDir dir;
  std::string file = dir.write("t.txt", bytes);
  Parsed p;
  ResourceBundle::parse(file.c_str(), &collect, &p, p.status);
  return p;
}

// Null and values of another class both come back as an empty vector, so a comparison with a
// non-empty list also checks that the tag exists and holds a StringList.
std::vector<std::string> list(const ResourceValue* v) {
  std::vector<std::string> out;
  if (v == nullptr || v->getDynamicClassID() != StringList::getStaticClassID()) return out;
  auto* l = static_cast<const StringList*>(v);
  for (int i = 0; i < l->length(); ++i) out.push_back(narrow((*l)[i]));
  return out;
}

using Strings = std::vector<std::string>;

TEST(ResourceParser, SingleStringsAndArrays) {
  // A comma separates elements and one trailing comma adds none, so "x," is one element. Words
  // without a comma between them are joined, so "x y" is one element too.
  Parsed p = parseBytes("A { t { x } u { x, } v { x y } w { a, b, c } z { a, b, } }");
  ASSERT_EQ(p.status, 0);
  ASSERT_EQ(p.blocks.size(), 1u);
  EXPECT_EQ(p.blocks[0].first, "A");
  EXPECT_EQ(list(p.value(0, "t")), Strings{"x"});
  EXPECT_EQ(list(p.value(0, "u")), Strings{"x"});
  EXPECT_EQ(list(p.value(0, "v")), Strings{"x y"});
  EXPECT_EQ(list(p.value(0, "w")), (Strings{"a", "b", "c"}));
  EXPECT_EQ(list(p.value(0, "z")), (Strings{"a", "b"}));
}

TEST(ResourceParser, StringPiecesQuotesAndComments) {
  // In "c" the line comment swallows its newline and leaves nothing behind, which gives "abcdef".
  // In "f" the blanks around the comment still separate two pieces, which are joined by a single
  // space. The quoted braces and comma in "s" are plain text.
  Parsed p = parseBytes(
      "A {\n"
      "  q { \"abc\" \"def\" }\n"
      "  r { abc def }\n"
      "  s { \"a, {b}\" }\n"
      "  c { abc// comment\ndef }\n"
      "  d { a/b }\n"
      "  e { \"\" }\n"
      "  f { x /* c */ y }\n"
      "}\n");
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(list(p.value(0, "q")), Strings{"abc def"});
  EXPECT_EQ(list(p.value(0, "r")), Strings{"abc def"});
  EXPECT_EQ(list(p.value(0, "s")), Strings{"a, {b}"});
  EXPECT_EQ(list(p.value(0, "c")), Strings{"abcdef"});
  EXPECT_EQ(list(p.value(0, "d")), Strings{"a/b"});
  EXPECT_EQ(list(p.value(0, "e")), Strings{""});
  EXPECT_EQ(list(p.value(0, "f")), Strings{"x y"});
}

TEST(ResourceParser, Escapes) {
  Parsed p = parseBytes(
      "A { u { \\u00e9 } x { \\x41 } z { \\u41Z } n { \"a\\nb\\tc\" } q { \"\\\"\\\\\" } "
      "o { \\q } e { \\u } }");
  ASSERT_EQ(p.status, 0);
  auto* u = static_cast<const StringList*>(p.value(0, "u"));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ((*u)[0].length(), 1);
  EXPECT_EQ((*u)[0][0], 0x00E9);
  EXPECT_EQ(list(p.value(0, "x")), Strings{"A"});
  EXPECT_EQ(list(p.value(0, "z")), Strings{"AZ"});
  EXPECT_EQ(list(p.value(0, "n")), Strings{"a\nb\tc"});
  EXPECT_EQ(list(p.value(0, "q")), Strings{"\"\\"});
  EXPECT_EQ(list(p.value(0, "o")), Strings{"q"});
  // An escape without digits has the value 0. The expected string is built with a count because a
  // "\0" literal would end at its first character.
  EXPECT_EQ(list(p.value(0, "e")), Strings{std::string(1, '\0')});
}

TEST(ResourceParser, TwoDimensionalArrays) {
  // Commas between rows are optional, and one may follow the last row.
  Parsed p = parseBytes("A { g { { a, b }, { c, d }, } h { {a,b}{c,d}{e,f} } }");
  ASSERT_EQ(p.status, 0);
  auto* g = static_cast<const String2dList*>(p.value(0, "g"));
  ASSERT_NE(g, nullptr);
  // Confirms that the cast above was right before any String2dList method is used.
  ASSERT_EQ(g->getDynamicClassID(), String2dList::getStaticClassID());
  EXPECT_EQ(g->getRowCount(), 2);
  EXPECT_EQ(g->getColumnCount(), 2);
  // The row comes first, then the column, both from 0: (1, 0) is the start of "{ c, d }".
  EXPECT_EQ(narrow(g->getString(1, 0)), "c");
  auto* h = static_cast<const String2dList*>(p.value(0, "h"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->getRowCount(), 3);
  EXPECT_EQ(narrow(h->getString(2, 1)), "f");
}

TEST(ResourceParser, TaggedArrays) {
  // Tagged items follow each other without commas, and their values may be quoted or not.
  Parsed p = parseBytes("A { l { en { English } fr { \"French\" } } }");
  ASSERT_EQ(p.status, 0);
  auto* l = static_cast<const TaggedList*>(p.value(0, "l"));
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->getDynamicClassID(), TaggedList::getStaticClassID());
  EXPECT_EQ(l->count(), 2);
  EXPECT_EQ(narrow(*l->get(UnicodeString("fr"))), "French");
}

TEST(ResourceParser, SeveralBlocksInFileOrder) {
  // The two "A" blocks are not merged: each closed block is delivered on its own, so the second
  // one is found at index 2.
  Parsed p = parseBytes("A { t { 1 } } B { t { 2 } } A { t { 3 } }");
  ASSERT_EQ(p.status, 0);
  ASSERT_EQ(p.blocks.size(), 3u);
  EXPECT_EQ(p.blocks[1].first, "B");
  EXPECT_EQ(list(p.value(2, "t")), Strings{"3"});
}

TEST(ResourceParser, MalformedFilesStopWithStatus3) {
  // The last entry puts a comma after a complete block. A single trailing comma inside a value is
  // accepted elsewhere in these tests; it is the second one in a row that fails here.
  const char* cases[] = {
      "A { t { } }",                      // empty value
      "A { t { x }",                      // end inside a block
      "A { t { x } t { y } }",            // duplicate tag
      "A { g { { a, b } { c } } }",       // rows of different lengths
      "A { l { en { x } , fr { y } } }",  // comma between tagged items
      "A { l { en { x } en { y } } }",    // duplicate item tag
      "A { t { \"open }",                 // end inside quotes
      "A { t { x, y, z, , } }",           // two commas
      "{ }",                              // no locale name
      "A B",                              // no brace
      "A { t { x } } }",                  // stray brace
      "A { t { x } } ,",
  };
  for (const char* text : cases) {
    Parsed p = parseBytes(text);
    EXPECT_EQ(p.status, ResourceBundle::kInvalidFormat) << text;
  }
  // Blocks delivered before the error stay delivered.
  Parsed partial = parseBytes("A { t { x } } B { t { } }");
  EXPECT_EQ(partial.status, 3);
  // "A" was handed to the callback when it was closed, before the empty value in "B" was reached.
  ASSERT_EQ(partial.blocks.size(), 1u);
  EXPECT_EQ(partial.blocks[0].first, "A");
}

TEST(ResourceParser, EmptyAndCommentOnlyFiles) {
  // The line comment needs its newline here, since input that ends inside a comment gives the
  // reader a different status from a normal end.
  for (const char* text : {"", "  \n\t ", "// nothing\n/* here */  "}) {
    Parsed p = parseBytes(text);
    EXPECT_EQ(p.status, 0) << text;
    EXPECT_TRUE(p.blocks.empty());
  }
}

TEST(ResourceParser, BlockCommentEndsOnlyAtAStarSlashPair) {
  // "**/" does not close the comment: after the first "*" the next
  // character is consumed, so the closing pair is the later one.
  Parsed p = parseBytes("/* a **/ A { t { x } } */ B { t { y } }");
  ASSERT_EQ(p.status, 0);
  ASSERT_EQ(p.blocks.size(), 1u);
  EXPECT_EQ(p.blocks[0].first, "B");
}

TEST(ResourceParser, UnopenableFile) {
  Parsed p;
  ResourceBundle::parse("/nonexistent/dir/file.txt", &collect, &p, p.status);
  EXPECT_EQ(p.status, ResourceBundle::kFileAccessError);
  p.status = 5;  // entered with a failure: nothing happens
  ResourceBundle::parse("/nonexistent/dir/file.txt", &collect, &p, p.status);
  EXPECT_EQ(p.status, 5);
}

// UCS-2 files with a byte-order mark, made by iconv from the 8-bit text.
std::string iconvTo(const std::string& text, const char* charset) {
  ks_unicode_test::TempDir dir;
  std::string in = dir.write("in.txt", text);
  std::string out = dir.path() + "out.txt";
  std::string command = std::string("iconv -f ISO-8859-1 -t ") + charset + " " + in + " > " + out;
  // A failed command is reported but does not stop the function, which is why the file pointer is
  // checked for null below.
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::FILE* f = std::fopen(out.c_str(), "rb");
  std::string bytes;
  // An int, so that a 0xFF byte, which occurs in byte-order marks, stays distinct from EOF.
  int c;
  while (f != nullptr && (c = std::fgetc(f)) != EOF) bytes += static_cast<char>(c);
  if (f != nullptr) std::fclose(f);
  return bytes;
}

TEST(ResourceParser, ByteOrderMarkFilesParseLikeTheirEightBitText) {
  // The bytes 0xE9 and 0xE7 put characters above ASCII into both a block name and a value.
  const std::string text = "caf\xE9 { Days { Mon, Tue } Name { \"gar\xE7on\" } }";
  Parsed plain = parseBytes(text);
  ASSERT_EQ(plain.status, 0);
  for (const char* charset : {"UCS-2BE", "UCS-2LE"}) {
    std::string body = iconvTo(text, charset);
    std::string mark = std::string(charset) == "UCS-2BE" ? "\xFE\xFF" : "\xFF\xFE";
    // The charsets with a fixed byte order produce no mark, so the matching one is put in front by
    // hand.
    Parsed p = parseBytes(mark + body);
    ASSERT_EQ(p.status, 0) << charset;
    ASSERT_EQ(p.blocks.size(), 1u);
    EXPECT_EQ(p.blocks[0].first, plain.blocks[0].first) << charset;  // the mark is not part of it
    EXPECT_EQ(list(p.value(0, "Days")), (Strings{"Mon", "Tue"}));
    EXPECT_EQ(list(p.value(0, "Name")), list(plain.value(0, "Name")));
  }
  // iconv's own "UTF-16" writes a mark of its choice.
  Parsed withMark = parseBytes(iconvTo(text, "UTF-16"));
  ASSERT_EQ(withMark.status, 0);
  EXPECT_EQ(withMark.blocks[0].first, plain.blocks[0].first);
  // A U+0000 ends UCS-2 input.
  std::string cut = "\xFE\xFF" + iconvTo("A { t { x } }", "UCS-2BE") + std::string("\0\0", 2) +
                    iconvTo("B { t { y } }", "UCS-2BE");
  // The two zero bytes are one UCS-2 unit. Input stops there as at a normal end of file, so the
  // status stays 0 and "B" is not seen.
  Parsed ended = parseBytes(cut);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.blocks.size(), 1u);
}

TEST(ResourceParser, EightBitFileStartingWithHighBytes) {
  // 0xFE 0x41 is no mark: the file is 8-bit from its first byte.
  Parsed p = parseBytes("\xFE\x41 { t { x } }");
  ASSERT_EQ(p.status, 0);
  ASSERT_EQ(p.blocks.size(), 1u);
  // Both bytes are still in the name, which shows that the reader went back to the start after
  // testing them for a mark.
  EXPECT_EQ(p.blocks[0].first, "\xFE\x41");
}

// U+2029 counts as whitespace but the no-break space does not, and a tab is whitespace without
// being a newline.
TEST(ResourceFormatReader, CharacterClasses) {
  EXPECT_TRUE(ResourceFormatReader::isWhitespace(0x2029));
  EXPECT_FALSE(ResourceFormatReader::isWhitespace(0x00A0));
  EXPECT_TRUE(ResourceFormatReader::isNewline('\r'));
  EXPECT_FALSE(ResourceFormatReader::isNewline('\t'));
  EXPECT_TRUE(ResourceFormatReader::isHexDigit('f'));
  EXPECT_FALSE(ResourceFormatReader::isHexDigit('g'));
}

TEST(UnicodeStreamReader, ResetDropsTheMark) {
  ks_unicode_test::TempDir dir;
  // The literal is split because "\xFE" directly followed by "a" would be read as one longer hex
  // escape. The length is given because of the embedded zeros.
  std::string file = dir.write("m.txt", std::string("\xFF\xFE" "a\0b\0", 6));
  // The reader closes the file. Being declared after dir, it is destroyed first.
  UnicodeStreamReader reader(std::fopen(file.c_str(), "r"), UnicodeStreamReader::kDetect);
  EXPECT_EQ(reader.format(), UnicodeStreamReader::kLittleEndian);
  short status = 0;
  EXPECT_EQ(reader.get(status), 'a');
  // In UCS-2 the character goes into a slot in the reader, not into the file, so it need not be
  // the one just read.
  reader.putback('z', status);
  EXPECT_EQ(reader.get(status), 'z');
  reader.reset();
  EXPECT_EQ(reader.get(status), 'a');
  EXPECT_EQ(reader.get(status), 'b');
  EXPECT_EQ(reader.get(status), 0);
  EXPECT_EQ(status, UnicodeStreamReader::kStatusEnd);
  EXPECT_EQ(reader.get(status), 0);  // stays at the end
}

}  // namespace
