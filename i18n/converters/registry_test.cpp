// The encoding registry: its text files, aliases, listing, and converter
// libraries loaded from the converter directory.
#include "i18n/converters/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "i18n/converters/difftest.h"
#include "i18n/converters/encconv.h"
#include "i18n/converters/internal.h"
#include "i18n/converters/linker.h"
#include "i18n/converters/nlsenc.h"

namespace fs = std::filesystem;
using ks::nls::test::Bytes;
using ks::nls::test::Ours;

namespace {

// Each test gets a new temporary directory with a "conv30" subdirectory for its registry files and
// libraries. Write must come before Start, because the files are read during initialisation.
class RegistryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ks::nls::SetFailureReporting(false);
    char tmpl[] = "/tmp/ks-nls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "conv30");
  }
  void TearDown() override {
    // The framework is shut down while the directory still exists, so the registry and its linker
    // are not left working with deleted files, and the next test starts from nothing.
    NLS_EncTerminate();
    fs::remove_all(dir_);
    ks::nls::SetFailureReporting(true);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / "conv30" / name) << text;
  }
  // The parent directory is passed, not "conv30" itself, although that is where the files lie.
  void Start() { NLS_EncInitialize(nullptr, dir_.c_str()); }
  TEncodingRegistry* Registry() { return EncodingConverter::getEncodingRegistry(); }

  fs::path dir_;
};

const std::string kRot13Row = "x-test-rot13 ISO-10646-UCS-2 nlstest NewRot13ToUnicodeConverter #\n";

TEST_F(RegistryFiles, CompiledInOnlyWithoutFiles) {
  Start();
  EXPECT_EQ(Registry()->EncodingCount(), 14u);
  // 28 self-aliases and 39 listed ones make 67. Repeated names count each time, for example the
  // UCS-2 name that occurs in all 14 rows.
  EXPECT_EQ(Registry()->AliasCount(), 2u * 14u + 39u);  // both self-aliases of each row, the list
  EXPECT_EQ(Registry()->EnumerateEncodingConverters("*", "ISO-10646-UCS-2"), 7u);
  EXPECT_EQ(Registry()->EnumerateEncodingConverters("*", "*"), 14u);
  // No row joins these two directly; the 1 stands for the way through UCS-2.
  EXPECT_EQ(Registry()->EnumerateEncodingConverters("UTF-8", "ISO-10646-UCS-4"), 1u);
}

TEST_F(RegistryFiles, RecordsCommentsAndLimits) {
  std::string longName(64, 'n');
  // Covers one record spread over four lines, both comment forms, a name one character too long, a
  // good record right after it, and a record cut short by the end of the file.
  Write("encreg.txt",
        "// a comment line\n"
        "x-split-from\n   ISO-10646-UCS-2\n\tsomelib NewSplit\n#\n"
        "/ another comment\n" +
            longName + " ISO-10646-UCS-2 lib Entry #\n"
            "x-after-long ISO-10646-UCS-2 lib Entry #\n"
            "x-cut-short ISO-10646-UCS-2");
  // The 63 characters are the longest name that still fits. The last record is split over two
  // lines and has no final newline, yet it is complete, because the end of the file also ends a
  // field.
  Write("aliasreg.txt", "myalias x-split-from\n" + std::string(63, 'a') + " UTF-8\nlatin-x\n  ISO_8859-1:1987");
  Write("javareg.txt", "JavaSplit x-split-from\n");
  Start();
  TEncodingRegistry* r = Registry();
  ASSERT_EQ(r->GetStatus(), 1);
  const TEncodingEntry* e = r->FindEntry("x-split-from", "ISO-10646-UCS-2");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->fLibrary, "somelib");
  EXPECT_STREQ(e->fEntryPoint, "NewSplit");
  EXPECT_STREQ(e->fDetector, "#");
  EXPECT_EQ(r->FindEntry(longName.c_str(), "ISO-10646-UCS-2"), nullptr);
  EXPECT_NE(r->FindEntry("x-after-long", "ISO-10646-UCS-2"), nullptr);
  EXPECT_EQ(r->FindEntry("x-cut-short", "ISO-10646-UCS-2"), nullptr);
  // The 14 compiled-in rows plus "x-split-from" and "x-after-long"; the overlong and the cut-short
  // record add nothing.
  EXPECT_EQ(r->EncodingCount(), 16u);
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("MYALIAS"), "x-split-from");
  EXPECT_STREQ(NLS_GetNormalizedEncodingName(std::string(63, 'A').c_str()), "UTF-8");
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("Latin-X"), "ISO_8859-1:1987");
  EXPECT_STREQ(NLS_GetEncodingNameFromJava("javasplit"), "x-split-from");
  // The alias is resolved to "x-split-from" first, as javareg.txt has no row for "myalias".
  EXPECT_STREQ(NLS_GetJavaEncodingName("myalias"), "JavaSplit");
  EXPECT_EQ(NLS_GetJavaEncodingName("UTF-8"), nullptr);
  // A name no registry field can hold is not registered.
  EXPECT_STREQ(NLS_GetNormalizedEncodingName(longName.c_str()), "");
  // Listing: "*" matches any name; the capacity bounds what is stored.
  EXPECT_EQ(r->EnumerateEncodingConverters("*", "ISO-10646-UCS-2"), 9u);
  const char* from[3];
  const char* to[3];
  unsigned stored = 0;
  r->ListEncodingConverters("*", "*", from, to, 3, &stored);
  EXPECT_EQ(stored, 3u);
}

TEST_F(RegistryFiles, MissingEncodingFileStopsReading) {
  Write("aliasreg.txt", "myalias UTF-8\n");
  Write("javareg.txt", "JavaUTF UTF-8\n");
  Start();
  // With encreg.txt absent, aliasreg.txt is never opened, so the name is unknown and is entered as
  // its own canonical name instead of leading to "UTF-8".
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("myalias"), "myalias");
  EXPECT_EQ(NLS_GetEncodingNameFromJava("JavaUTF"), nullptr);
}

TEST_F(RegistryFiles, NewNamesKeepTheirFirstSpelling) {
  Start();
  unsigned before = Registry()->AliasCount();
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("x-Fresh"), "x-Fresh");
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("X-FRESH"), "x-Fresh");
  // The second spelling finds the entry made by the first, so the two calls add only one alias.
  EXPECT_EQ(Registry()->AliasCount(), before + 1);
}

TEST_F(RegistryFiles, FileRowsWinOverCompiledInRows) {
  // The row has the same two names as a compiled-in one. It is added later, sits nearer the head
  // of the chain and is found first, so "ab" comes out as "no" in two-byte units instead of
  // unchanged.
  Write("encreg.txt", "UTF-8 ISO-10646-UCS-2 nlstest NewRot13ToUnicodeConverter #\n");
  fs::copy_file(KS_NLS_TESTLIB, dir_ / "conv30" / "libnlstest30.so");
  Start();
  ks::nls::test::Outcome o = Ours("UTF-8", "ISO-10646-UCS-2", Bytes{'a', 'b'});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, (Bytes{0, 'n', 0, 'o'}));
}

TEST_F(RegistryFiles, LibraryFromAbsoluteDirectoryLoadsOnce) {
  Write("encreg.txt", kRot13Row);
  fs::copy_file(KS_NLS_TESTLIB, dir_ / "conv30" / "libnlstest30.so");
  Start();
  for (int i = 0; i < 2; ++i) {
    // The row leads only to UCS-2, so the conversion to UTF-8 takes a second, compiled-in step.
    // The second round must reuse the loaded library, which the reference count of 1 confirms
    // below.
    ks::nls::test::Outcome o = Ours("x-test-rot13", "UTF-8", Bytes{'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(std::string(o.out.begin(), o.out.end()), "uryyb");
  }
  NLS_Library* lib = Registry()->Linker()->NLS_FindLibrary("nlstest");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->refCount, 1);
  EXPECT_EQ(Registry()->Linker()->LibraryFileName("nlstest"),
            (dir_ / "conv30" / "libnlstest30.so").string());
  // A symbol differing only in case comes from the cache; the library
  // itself is asked for exact names only.
  EXPECT_NE(Registry()->Linker()->NLS_FindSymbolInLibrary("nlstest", "newrot13tounicodeconverter"), nullptr);
  EXPECT_EQ(Registry()->Linker()->NLS_FindSymbolInLibrary("nlstest", "NoSuchEntry"), nullptr);
  EXPECT_EQ(Registry()->Linker()->GetStatus(), NLS_SYMBOL_NOT_FOUND);
}

TEST_F(RegistryFiles, LibraryFromRelativeDirectoryIsNotLoaded) {
  Write("encreg.txt", kRot13Row);
  fs::copy_file(KS_NLS_TESTLIB, dir_ / "conv30" / "libnlstest30.so");
  fs::path cwd = fs::current_path();
  // From here "." is the very directory that holds "conv30", so a relative path would find the row
  // and the library if it were accepted.
  fs::current_path(dir_);
  // Neither a relative argument nor a relative environment value is used:
  // the installation's own directory is, which knows no "x-test-rot13".
  NLS_EncInitialize(nullptr, ".");
  ks::nls::test::Outcome o = Ours("x-test-rot13", "UTF-8", Bytes{'a'});
  EXPECT_EQ(o.status, NLS_NO_CONVERTER);
  setenv("KS_NLS_DATADIRECTORY", ".", 1);
  NLS_EncInitialize(nullptr, nullptr);
  o = Ours("x-test-rot13", "UTF-8", Bytes{'a'});
  EXPECT_EQ(o.status, NLS_NO_CONVERTER);
  unsetenv("KS_NLS_DATADIRECTORY");
  // The old working directory is restored before TearDown removes the one the test was standing
  // in.
  fs::current_path(cwd);
}

TEST_F(RegistryFiles, LibraryNamesCannotLeaveTheDirectory) {
  Write("encreg.txt",
        "x-test-rot13 ISO-10646-UCS-2 ../conv30/nlstest NewRot13ToUnicodeConverter #\n");
  // The library file is in place, so the failed conversion is not due to a missing file.
  fs::copy_file(KS_NLS_TESTLIB, dir_ / "conv30" / "libnlstest30.so");
  Start();
  EXPECT_EQ(Ours("x-test-rot13", "UTF-8", Bytes{'a'}).status, NLS_NO_CONVERTER);
  EXPECT_EQ(Registry()->Linker()->LibraryFileName("../x"), "");
}

TEST_F(RegistryFiles, EnvironmentDirectoryIsUsed) {
  // The empty file is needed: without encreg.txt the reading would end before aliasreg.txt.
  Write("encreg.txt", "");
  Write("aliasreg.txt", "fromenv UTF-8\n");
  setenv("KS_NLS_DATADIRECTORY", dir_.c_str(), 1);
  NLS_EncInitialize(nullptr, nullptr);
  // The variable can go at once, since the files have been read by the time NLS_EncInitialize
  // returns.
  unsetenv("KS_NLS_DATADIRECTORY");
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("FROMENV"), "UTF-8");
}

TEST(ShippedRegistry, KoreanAndCharmapNamesResolve) {
  ks::nls::SetFailureReporting(false);
  NLS_EncInitialize(nullptr, KS_SOURCE_DIR "/i18n/converters/data");
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("EUC-KR"), "KS_C_5601-1987");
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("ISO-8859-5"), "ISO_8859-5:1988");
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("SJIS"), "Shift_JIS");
  EXPECT_STREQ(NLS_GetNormalizedEncodingName("MACINTOSH"), "x-mac-roman");
  EXPECT_STREQ(NLS_GetJavaEncodingName("Shift_JIS"), "SJIS");
  EXPECT_STREQ(NLS_GetEncodingNameFromJava("EUC_KR"), "KS_C_5601-1987");
  NLS_EncTerminate();
  ks::nls::SetFailureReporting(true);
}

// Malformed registry text never crashes the reader and keeps every good
// record (the fuzz target runs the same reader).
TEST(RegistryReader, ToleratesHostileText) {
  // The inputs are a field of zero bytes, a comment without a line end, a record cut short, a
  // field far over the limit, ten fields that form two full records, and bytes above 127. The
  // first string needs its explicit length, or it would be empty.
  const std::string inputs[] = {std::string("\0\0\0", 3), "/", "a", std::string(10000, 'x'),
                                "a b c d e f g h i j", "\xff\xfe /\n//\n"};
  for (const std::string& in : inputs) {
    std::FILE* f = fmemopen(const_cast<char*>(in.data()), in.size(), "r");
    ASSERT_NE(f, nullptr);
    // A registry built directly, without Initialize, holds just the compiled-in rows, so no file
    // on disk affects the result.
    TEncodingRegistry r;
    // Skipped and cut-short records are not failures, so each input must end with success.
    EXPECT_EQ(r.ReadEncodingRegistry(f), 1);
    std::fclose(f);
  }
}

}  // namespace
