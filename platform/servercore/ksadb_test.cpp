/*
 * Runs the user database against real files in temporary directories, and its record encoders and
 * decoders on bytes in memory. The file tests open a database through the Db wrapper, make changes
 * with the public functions and check return codes, stored records and error texts. The commands
 * db_dump185 and openssl must be installed, since they give an outside view of the file and real
 * certificates. A writer holds an exclusive lock, so its Db has to go out of scope before the same
 * file is opened again.
 */
#include "platform/servercore/ksadb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/servercore/pwenc.h"
#include "tests/support/directory.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// The first text of an error frame, or "".
std::string Reason(KSErr_s* err) {
  char text[512] = {};
  aclErrorFmt(err, text, sizeof text, 1);
  return text;
}

// An open database closed when the test is done with it.
struct Db {
  void* db = nullptr;
  KSErr_s err{};
  // The open may fail: db is then null, which ksadbClose ignores, and the test looks at open_rc.
  // Do not copy a Db, as both copies would close the same handle.
  Db(const std::string& path, int flags) { open_rc = ksadbOpen(&err, path.c_str(), flags, &db); }
  ~Db() {
    ksadbClose(db, 0);
    kserrDispose(&err);
  }
  int open_rc;
};

// A client certificate's DER made by OpenSSL.
std::vector<unsigned char> MakeCertificate(const ks::testing::TempDir& dir, const std::string& cn) {
  std::string der = dir.File(cn + ".der");
  int status = -1;
  // 2>&1 brings openssl's messages into out, so a failure shows its cause.
  std::string out = RunCommand("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + ShellQuote(dir.File(cn + ".key")) +
                                   " -subj " + ShellQuote("/CN=" + cn) + " -days 1 -outform DER -out " +
                                   ShellQuote(der) + " 2>&1",
                               &status);
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. The
  // caller checks that the result is not empty.
  EXPECT_EQ(status, 0) << out;
  auto bytes = dir.Read(cn + ".der");
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

TEST(Ksadb, UsersAreWrittenToAPrivateFileThatDbDumpReads) {
  ks::testing::TempDir dir;
  const std::string path = dir.File("users.db");
  {
    // The block ends the writer here: its destructor syncs the file and frees the lock. Without it
    // the reader further down would wait for ever on the lock of its own process.
    Db w(path, KSADB_OPEN_CREATE);
    ASSERT_EQ(w.open_rc, 0) << Reason(&w.err);
    EXPECT_EQ(ksadbAddUser(&w.err, w.db, "alice", "alice-secret"), 0) << Reason(&w.err);
    EXPECT_EQ(ksadbAddUser(&w.err, w.db, "bob", "first"), 0);
    EXPECT_EQ(ksadbAddUser(&w.err, w.db, "bob", "bob-secret"), 0);  // a new password replaces the old
    EXPECT_EQ(ksadbAddUser(&w.err, w.db, "carol", "carol-secret"), 0);
    EXPECT_EQ(ksadbRemoveUser(&w.err, w.db, "carol"), 0);
    EXPECT_EQ(ksadbRemoveUser(&w.err, w.db, "carol"), -1);
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // db_dump185 -p prints a header, then each key and value on a line of
  // its own (after a blank), then DATA=END.
  int status = -1;
  std::string dump = RunCommand("db_dump185 -p " + ShellQuote(path), &status);
  ASSERT_EQ(status, 0) << dump;
  size_t data = dump.find("HEADER=END\n");
  ASSERT_NE(data, std::string::npos) << dump;
  std::vector<std::string> lines;
  // Moves one line at a time, with p at its start and e at its newline; 11 is the length of
  // "HEADER=END\n". A last line without a newline ends at the end of the dump, and e + 1 then
  // stops the loop.
  for (size_t p = data + 11, e; p < dump.size(); p = e + 1) {
    e = dump.find('\n', p);
    if (e == std::string::npos) e = dump.size();
    std::string line = dump.substr(p, e - p);
    if (line == "DATA=END") break;
    lines.push_back(line.empty() || line[0] != ' ' ? line : line.substr(1));
  }
  // alice and bob remain. A count of four also shows that bob's second password replaced his
  // record and that carol's removal left nothing.
  ASSERT_EQ(lines.size(), 4u) << dump;  // two records, key and value each
  // Keys are on the even lines. They are sorted because a hash file gives its records in no useful
  // order.
  std::vector<std::string> keys{lines[0], lines[2]};
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"Ualice", "Ubob"})) << dump;
  // The passwords of the three users still or last set contain "secret", so one search covers
  // them.
  EXPECT_EQ(dump.find("secret"), std::string::npos) << "a clear password in the file";

  Db r(path, 0);
  ASSERT_EQ(r.open_rc, 0) << Reason(&r.err);
  // matches is looked at only for a user who is found. The pair for bob shows that the new
  // password works and the replaced one does not.
  struct Case {
    const char* name;
    const char* password;
    bool found;
    bool matches;
  } cases[] = {{"alice", "alice-secret", true, true}, {"alice", "wrong", true, false}, {"bob", "bob-secret", true, true},
               {"bob", "first", true, false},         {"carol", "carol-secret", false, false}, {"nobody", "x", false, false}};
  for (const Case& c : cases) {
    void* obj = nullptr;
    EXPECT_EQ(ksadbFindByName(&r.err, r.db, c.name, KSADB_KIND_USER, &obj), c.found ? 0 : -1) << c.name;
    auto* u = static_cast<UserObj_s*>(obj);
    ASSERT_EQ(u != nullptr, c.found) << c.name;
    if (!u) continue;
    EXPECT_STREQ(u->name, c.name);
    EXPECT_EQ(pw_cmp(c.password, u->password) == 0, c.matches) << c.name << " " << c.password;
    userFree(u);
  }
  void* obj = nullptr;
  // alice exists, so only the kind, 1 instead of KSADB_KIND_USER, can make this fail.
  EXPECT_EQ(ksadbFindByName(&r.err, r.db, "alice", 1, &obj), -1);
  // A reader cannot write.
  EXPECT_EQ(ksadbAddUser(&r.err, r.db, "eve", "x"), -1);
  EXPECT_NE(Reason(&r.err).find("reading only"), std::string::npos) << Reason(&r.err);
}

TEST(Ksadb, CertificateTable) {
  ks::testing::TempDir dir;
  const std::string path = dir.File("users.db");
  std::vector<unsigned char> a = MakeCertificate(dir, "alice"), b = MakeCertificate(dir, "bob");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  std::vector<unsigned char> a_changed = a;
  // Flips one bit and keeps the length. The whole DER is the key, so even this must not find
  // alice.
  a_changed[a_changed.size() / 2] ^= 1;
  // These only point into the vectors, which must stay alive and unchanged while the certificates
  // are in use.
  KsadbCert ca{a.data(), static_cast<unsigned>(a.size())}, cb{b.data(), static_cast<unsigned>(b.size())},
      ca_changed{a_changed.data(), static_cast<unsigned>(a_changed.size())};

  Db w(path, KSADB_OPEN_CREATE);
  ASSERT_EQ(w.open_rc, 0);
  ASSERT_EQ(ksadbAddUser(&w.err, w.db, "alice", "pw"), 0);
  ASSERT_EQ(ksadbAddUser(&w.err, w.db, "bob", "pw"), 0);
  // The rows run in order and build on each other. The last one also shows that the two refused
  // tries with cb stored nothing: a record left for alice or nobody would make bob's fail with
  // KSADB_ERR_CERT_TAKEN.
  struct Put {
    KsadbCert* cert;
    const char* user;
    int rc;
  } puts[] = {
      {&ca, "alice", 0},
      {&ca, "alice", 0},                     // the same pair again
      {&ca, "bob", KSADB_ERR_CERT_TAKEN},    // another user's certificate
      {&cb, "alice", KSADB_ERR_CERT_TAKEN},  // a second certificate for a user
      {&cb, "nobody", -1},                   // no such user
      {&cb, "bob", 0},
  };
  for (const Put& p : puts) EXPECT_EQ(ksadbPutUserByCert(&w.err, w.db, p.cert, p.user), p.rc) << p.user;

  struct Get {
    KsadbCert* cert;
    const char* user;
  } gets[] = {{&ca, "alice"}, {&cb, "bob"}, {&ca_changed, nullptr}};
  for (const Get& g : gets) {
    char* user = nullptr;
    EXPECT_EQ(ksadbGetUserByCert(&w.err, w.db, g.cert, &user), g.user ? 0 : -1);
    // EXPECT_STREQ takes two null pointers as equal, which covers the changed certificate; free
    // accepts null as well.
    EXPECT_STREQ(user, g.user);
    std::free(user);
  }
  // Removing a user removes its certificate: the certificate is free again.
  EXPECT_EQ(ksadbRemoveUser(&w.err, w.db, "alice"), 0);
  char* user = nullptr;
  EXPECT_EQ(ksadbGetUserByCert(&w.err, w.db, &ca, &user), -1);
  EXPECT_EQ(user, nullptr);
  ASSERT_EQ(ksadbAddUser(&w.err, w.db, "carol", "pw"), 0);
  // Succeeds only if alice's removal deleted the certificate record; otherwise alice would still
  // be its owner and the result KSADB_ERR_CERT_TAKEN.
  EXPECT_EQ(ksadbPutUserByCert(&w.err, w.db, &ca, "carol"), 0);
}

TEST(Ksadb, FilesThatAreNoDatabaseGiveTheError) {
  ks::testing::TempDir dir;
  const std::string good = dir.File("users.db");
  {
    Db w(good, KSADB_OPEN_CREATE);
    ASSERT_EQ(w.open_rc, 0);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(ksadbAddUser(&w.err, w.db, ("user" + std::to_string(i)).c_str(), "pw"), 0);
  }
  std::ofstream(dir.File("text.db")) << "alice:$6$abc$def\n";
  std::ofstream(dir.File("empty.db"));
  RunCommand("head -c 100 " + ShellQuote(good) + " > " + ShellQuote(dir.File("truncated.db")));
  ::mkdir(dir.File("adir.db").c_str(), 0700);
  // The files fail at different points of ksadbOpen: missing.db at the open, adir.db as not a
  // regular file, empty.db by its size, and the text and truncated files in the library. All must
  // give the same opening words and a null handle.
  for (const char* name : {"text.db", "empty.db", "truncated.db", "adir.db", "missing.db"}) {
    Db r(dir.File(name), 0);
    EXPECT_EQ(r.open_rc, -1) << name;
    EXPECT_EQ(r.db, nullptr) << name;
    EXPECT_NE(Reason(&r.err).find("cannot open user database"), std::string::npos) << name << ": " << Reason(&r.err);
  }
  // Opening for reading never creates the file.
  EXPECT_NE(::access(dir.File("missing.db").c_str(), F_OK), 0);
}

TEST(Ksadb, DamagedRecordsAreRefusedWhole) {
  using ks::servercore::DecodeCertRecord;
  using ks::servercore::DecodeUserRecord;
  // The certificate holds a zero byte, so its length is given explicitly, and the round trip shows
  // that NUL is allowed there.
  ks::servercore::KsadbUserRecord rec{"$6$salt$hash", "Alice A.", 1000, 3, std::string("\x30\x03\x02\x01\x00", 5)};
  std::string bytes = ks::servercore::EncodeUserRecord(rec);
  auto back = DecodeUserRecord(bytes.data(), bytes.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->password, rec.password);
  EXPECT_EQ(back->real_name, rec.real_name);
  EXPECT_EQ(back->uid, 1000);
  EXPECT_EQ(back->flags, 3);
  EXPECT_EQ(back->cert_der, rec.cert_der);
  // The record is 46 bytes: 1 for the format, 4 + 12 password, 4 + 8 real name, 4 uid, 4 flags, 4
  // + 5 certificate. Each shorter length, from 0 to 45, must be refused.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(DecodeUserRecord(bytes.data(), n)) << "cut at " << n;
  std::string longer = bytes + "x";
  EXPECT_FALSE(DecodeUserRecord(longer.data(), longer.size()));
  std::string other = bytes;
  other[0] = 2;
  EXPECT_FALSE(DecodeUserRecord(other.data(), other.size()));
  std::string huge = bytes;
  // Byte 1 is the top byte of the password length, so 12 becomes 0x7f00000c.
  huge[1] = '\x7f';  // a password length past the end
  EXPECT_FALSE(DecodeUserRecord(huge.data(), huge.size()));
  // The length 3 is needed: without it the string would end at the NUL and be the valid password
  // "a".
  std::string nul = ks::servercore::EncodeUserRecord({std::string("a\0b", 3), "", 0, 0, ""});
  EXPECT_FALSE(DecodeUserRecord(nul.data(), nul.size()));
  std::string cert = ks::servercore::EncodeCertRecord("alice");
  EXPECT_EQ(DecodeCertRecord(cert.data(), cert.size()).value_or(""), "alice");
  for (size_t n = 0; n < cert.size(); ++n) EXPECT_FALSE(DecodeCertRecord(cert.data(), n));
}

}  // namespace
