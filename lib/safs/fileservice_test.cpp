// "send-file" through the core's pipeline: whole files, HEAD, 304, byte
// ranges (single, several, unsatisfiable, malformed) and a sparse file over
// 2 GiB.
#include "lib/safs/fileservice.h"

#include <fcntl.h>

#include "lib/safs/safs_fixture.h"

namespace {

using namespace safs_fixture;
using ks::safs::ByteRange;
using ks::safs::ParseByteRanges;

// The parser is called directly, without a server. The rows fix when the total is taken: "0-5,5-9"
// on 10 bytes asks for 6 + 5 = 11 bytes and gives 0, although merged it would be just 0-9, while
// "6-7,0-2,1-3" asks for 8 and is merged into 0-3 and 6-7.
TEST(ParseByteRanges, Table) {
  struct Case {
    const char* spec;
    long long size;
    int result;
    std::vector<std::pair<long long, long long>> ranges;
  } cases[] = {
      {"0-0", 10, 1, {{0, 0}}},
      {"-4", 10, 1, {{6, 9}}},
      {"-40", 10, 1, {{0, 9}}},
      {"5-100", 10, 1, {{5, 9}}},
      {"5-", 10, 1, {{5, 9}}},
      {"0-1,4-5", 10, 1, {{0, 1}, {4, 5}}},
      {" 0-1 , 4-5 ", 10, 1, {{0, 1}, {4, 5}}},
      {"0-1,20-30", 10, 1, {{0, 1}}},  // the unsatisfiable one is dropped
      {"10-20", 10, -1, {}},
      {"-0", 10, -1, {}},
      {"0-0", 0, -1, {}},
      {"99999999999999999999999-", 10, -1, {}},
      {"5-3", 10, 0, {}},  // reversed: the header is ignored
      {"3", 10, 0, {}},
      {"a-b", 10, 0, {}},
      {"", 10, 0, {}},
      {"1-2,x", 10, 0, {}},
      {"0-9223372036854775807", 3LL << 30, 1, {{0, (3LL << 30) - 1}}},
      {"2684354560-2684354569", 3LL << 30, 1, {{2684354560LL, 2684354569LL}}},
      // Overlapping and adjacent ranges are merged; others keep their order.
      {"0-1,1-2", 10, 1, {{0, 2}}},
      {"2-3,0-1", 10, 1, {{0, 3}}},
      {"6-7,0-2,1-3", 10, 1, {{0, 3}, {6, 7}}},
      {"4-5,0-1", 10, 1, {{4, 5}, {0, 1}}},
      {"0-1,0-1", 10, 1, {{0, 1}}},
      // More bytes asked for than the file holds: the whole file, once.
      {"0-,0-", 10, 0, {}},
      {"0-5,5-9", 10, 0, {}},
      {"-6,-6", 10, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<ByteRange> out;
    EXPECT_EQ(ParseByteRanges(c.spec, c.size, &out), c.result) << c.spec;
    // ByteRange has no operator==, so the result is copied into pairs, which EXPECT_EQ can
    // compare.
    std::vector<std::pair<long long, long long>> got;
    for (const ByteRange& r : out) got.emplace_back(r.first, r.last);
    // What out holds is checked for a result of 1 only; after 0 or -1 the test expects nothing of
    // it.
    if (c.result == 1) {
      EXPECT_EQ(got, c.ranges) << c.spec;
    }
  }
  // 33 ranges, "0-0" to "32-32", one more than kMaxRanges. They ask for 33 of 100 bytes, so
  // neither the total nor the file's end can be the reason for the 0. They are adjacent and would
  // merge into 0-32, so the limit counts the ranges as they were sent.
  std::string many;
  for (int i = 0; i < ks::safs::kMaxRanges + 1; ++i) many += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
  std::vector<ByteRange> out;
  EXPECT_EQ(ParseByteRanges(many.c_str(), 100, &out), 0);
}

// func_init gets no count, so the row of nulls marks the end of the table and must stay last.
const FuncStruct kFuncs[] = {
    {"send-file", service_plain_file, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
};

// The files are made once for the whole suite and shared by its tests, so a test must not change
// them.
class FileServiceTest : public SafsServer {
 protected:
  // In ten.txt each byte is the digit of its own offset, so a body shows directly which offsets
  // were sent.
  static void SetUpTestSuite() {
    MakeRoot("safs-file");
    WriteFile(g_root + "/ten.txt", "0123456789");
    WriteFile(g_root + "/empty.txt", "");
    ks::testing::RunCommand("mkdir -p " + g_root + "/dir");
    // A sparse file of 3 GiB with a marker at 2.5 GiB.
    int fd = ::open((g_root + "/sparse.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "MARKER", 6, 2684354560LL), 6);
    // The write leaves the file ending at 2684354566; this grows it to 3221225472 bytes without
    // storing data. The holes read as zeros, which the test of the large file counts on before the
    // marker and at the end.
    ASSERT_EQ(::ftruncate(fd, 3LL << 30), 0);
    ::close(fd);
  }
  static void TearDownTestSuite() { RemoveRoot(); }

  // The Service directive added here names GET alone, yet the HEAD tests expect send-file to
  // answer them as well.
  void BuildObject(httpd_object* obj) override {
    func_init(kFuncs);
    add(obj, "AuthTrans", {"fn", "t-auth"});
    AddDocroot(obj);
    add(obj, "ObjectType", {"fn", "t-type"});
    add(obj, "Service", {"fn", "send-file", "method", "GET"});
    add(obj, "AddLog", {"fn", "t-record"});
  }

  // Each header in headers must bring its own "\r\n", since only the blank line that ends the head
  // is added here. The request says HTTP/1.0, but the answers are expected to begin with HTTP/1.1.
  std::string Get(const std::string& uri, const std::string& headers = "") {
    return Raw("GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
  }
};

// The "\r\n" fixes the end of the line, so "Content-Length: 10" does not match a length of 100.
// The start is not fixed, and the body is searched too.
bool Has(const std::string& answer, const std::string& line) {
  return answer.find(line + "\r\n") != std::string::npos;
}

TEST_F(FileServiceTest, WholeFileHeadAndNotModified) {
  std::string out = Get("/ten.txt");
  // rfind with position 0 can match at the start only, so a result of 0 means that the answer
  // begins with this text.
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_TRUE(Has(out, "Accept-Ranges: bytes")) << out;
  EXPECT_TRUE(Has(out, "Content-Length: 10")) << out;
  EXPECT_TRUE(Has(out, "Content-Type: text/plain")) << out;
  EXPECT_EQ(Body(out), "0123456789");
  size_t lm = out.find("Last-Modified: ");
  ASSERT_NE(lm, std::string::npos);
  // 15 is the length of "Last-Modified: "; the date runs from there to the end of that line.
  std::string date = out.substr(lm + 15, out.find("\r\n", lm) - lm - 15);

  out = Raw("HEAD /ten.txt HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(Has(out, "Content-Length: 10")) << out;
  EXPECT_EQ(Body(out), "");

  // The date goes back exactly as the server wrote it, so the test needs no knowledge of the
  // file's real time.
  out = Get("/ten.txt", "If-Modified-Since: " + date + "\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 304 ", 0), 0u) << out;
  EXPECT_EQ(Body(out), "");

  EXPECT_EQ(Get("/missing.txt").rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(Get("/dir").rfind("HTTP/1.1 403 ", 0), 0u);
  // Without a Range header an empty file is an ordinary 200; only a range turns it into a 416, as
  // a later test shows.
  EXPECT_EQ(Get("/empty.txt").rfind("HTTP/1.1 200 ", 0), 0u);
}

TEST_F(FileServiceTest, SingleRanges) {
  struct Case {
    const char* range;
    const char* content_range;
    const char* body;
  } cases[] = {
      {"bytes=0-0", "bytes 0-0/10", "0"},
      {"bytes=-4", "bytes 6-9/10", "6789"},
      {"bytes=-40", "bytes 0-9/10", "0123456789"},
      {"bytes=5-100", "bytes 5-9/10", "56789"},
      {"bytes=7-", "bytes 7-9/10", "789"},
  };
  for (const Case& c : cases) {
    std::string out = Get("/ten.txt", std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << c.range << out;
    EXPECT_TRUE(Has(out, std::string("Content-Range: ") + c.content_range)) << out;
    // The length expected is that of the part sent, not of the file: "bytes=7-" gives 3, for
    // offsets 7, 8 and 9.
    EXPECT_TRUE(Has(out, "Content-Length: " + std::to_string(std::strlen(c.body)))) << out;
    EXPECT_EQ(Body(out), c.body) << c.range;
  }
  // A range request is never answered 304, and HEAD gets the head only.
  std::string out = Get("/ten.txt", "Range: bytes=1-2\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n");
  EXPECT_EQ(Body(out), "12");
  out = Raw("HEAD /ten.txt HTTP/1.0\r\nRange: bytes=1-2\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 206 ", 0), 0u) << out;
  EXPECT_EQ(Body(out), "");
  // curl agrees on what it got.
  EXPECT_EQ(Curl("-r 2-4 " + Url("/ten.txt")), "234");
}

TEST_F(FileServiceTest, SeveralRangesMakeAMultipartBody) {
  std::string out = Get("/ten.txt", "Range: bytes=0-1,4-5\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 206 ", 0), 0u) << out;
  size_t ct = out.find("Content-Type: multipart/x-byteranges; boundary=");
  ASSERT_NE(ct, std::string::npos) << out;
  // The boundary is taken from the answer, as the test can't know it beforehand. It is read up to
  // the end of the line, so it has to be the last parameter there.
  size_t b = ct + std::strlen("Content-Type: multipart/x-byteranges; boundary=");
  std::string boundary = out.substr(b, out.find("\r\n", b) - b);
  // The whole body is compared, which also fixes the line ends: "\r\n" around the boundaries, a
  // bare "\n" within the head of a part.
  EXPECT_EQ(Body(out), "\r\n--" + boundary + "\r\nContent-type: text/plain\nRange: bytes 0-1/10\n\n01" +
                           "\r\n--" + boundary + "\r\nContent-type: text/plain\nRange: bytes 4-5/10\n\n45" +
                           "\r\n--" + boundary + "--\r\n");
}

TEST_F(FileServiceTest, UnsatisfiableMalformedAndRefusedRanges) {
  std::string out = Get("/ten.txt", "Range: bytes=10-20\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 416 ", 0), 0u) << out;
  EXPECT_TRUE(Has(out, "Content-Range: bytes */10")) << out;
  EXPECT_EQ(Body(out), "");
  EXPECT_EQ(Get("/empty.txt", "Range: bytes=0-\r\n").rfind("HTTP/1.1 416 ", 0), 0u);
  // Reversed, without '-', not "bytes=", or too many: the whole file.
  for (const char* r : {"bytes=5-3", "bytes=3", "items=0-1", "bytes=x-y"}) {
    out = Get("/ten.txt", std::string("Range: ") + r + "\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << r << out;
    EXPECT_EQ(Body(out), "0123456789") << r;
  }
  std::string many = "bytes=";
  // 40 ranges break the limit of 32, and their 40 bytes are also more than the file's 10. Either
  // rule leads to the whole file; the parser's table test covers the count alone.
  for (int i = 0; i < 40; ++i) many += std::to_string(i % 10) + "-" + std::to_string(i % 10) + ",";
  many.pop_back();
  EXPECT_EQ(Body(Get("/ten.txt", "Range: " + many + "\r\n")), "0123456789");
  // The "x" would make the set malformed and give a 200, so the ';' has to be noticed before that
  // rule applies.
  EXPECT_EQ(Get("/ten.txt", "Range: bytes=0-1;x\r\n").rfind("HTTP/1.1 501 ", 0), 0u);
  // Unless-Modified-Since with another date: the whole file.
  out = Get("/ten.txt", "Range: bytes=0-1\r\nUnless-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 200 ", 0), 0u) << out;
  EXPECT_EQ(Body(out), "0123456789");
}

TEST_F(FileServiceTest, RangesOfAFileOver2GiB) {
  // HEAD shows the 64-bit length without sending 3 GiB.
  std::string out = Raw("HEAD /sparse.bin HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(Has(out, "Content-Length: 3221225472")) << out;
  // The range begins two bytes before the marker at 2684354560 and ends on its last letter, 8
  // bytes in all. An offset that is off by one would shift the body.
  out = Get("/sparse.bin", "Range: bytes=2684354558-2684354565\r\n");
  EXPECT_TRUE(Has(out, "Content-Range: bytes 2684354558-2684354565/3221225472")) << out;
  // The length 8 is given because the text starts with a NUL, at which a plain C string would end.
  EXPECT_EQ(Body(out), std::string("\0\0MARKER", 8));
  out = Get("/sparse.bin", "Range: bytes=-3\r\n");
  EXPECT_TRUE(Has(out, "Content-Range: bytes 3221225469-3221225471/3221225472")) << out;
  EXPECT_EQ(Body(out), std::string(3, '\0'));
}

}  // namespace
