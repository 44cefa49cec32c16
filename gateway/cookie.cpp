// The authentication cookie database (format in gateway/pelk_cookie.h).
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/context.h"
#include "gateway/cookie_internal.h"
#include "gateway/escape.h"
#include "gateway/pelk.h"
#include "gateway/pelk_cookie.h"
#include "platform/runtime/calendar.h"
#include "security/lib/crypto/des.h"
#include "security/lib/hash/digests.h"
#include "security/lib/hash/hmac.h"
#include "security/lib/hash/random.h"

using ks::gateway::Write;

namespace ks::gateway {

namespace {

// A "lastpurge:" line has a single colon, so SplitRecord would refuse it as a malformed record.
// Code that walks the file has to deal with this line before it splits any others.
constexpr std::string_view kLastPurge = "lastpurge:";
// In seconds. pelk_storecookie starts a purge once the last one is more than this long ago: not
// after exactly 600 seconds, but after 601.
constexpr unsigned kPurgeInterval = 600;
// In seconds. With an expiry of 1000, the last accepted second is 1300 when gc_program is
// PELK_PROG_DOMODIFY and 1000 otherwise.
constexpr unsigned kModifyGrace = 300;
constexpr auto kLockWait = std::chrono::seconds(10);

// A string whose bytes are wiped before its memory is released.
struct Secret {
  std::string s;
  ~Secret() { explicit_bzero(s.data(), s.size()); }
};

// Writes two lower-case digits a byte, high half first, so 0x3a gives "3a". The result holds no
// ':' and no line end, which lets keys and sealed passwords stand as fields of a record line.
std::string Hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Takes digits of either case; empty text gives an empty vector and true. After a false result
// *out may hold the bytes decoded before the bad character, so it must not be used.
bool Unhex(std::string_view text, std::vector<unsigned char>* out) {
  if (text.size() % 2) return false;
  out->clear();
  auto v = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = v(text[i]), lo = v(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

// HMAC-SHA1 into exactly 20 bytes, which the caller must provide. A tag of any other length counts
// as a failure, and the context is destroyed on success and failure alike.
bool Mac(std::string_view key, const unsigned char* data, size_t n, unsigned char out[20]) {
  HMACContext* cx =
      HMAC_Create(OIDTAG_SHA1, reinterpret_cast<const unsigned char*>(key.data()), static_cast<unsigned>(key.size()));
  if (!cx) return false;
  HMAC_Begin(cx);
  HMAC_Update(cx, data, static_cast<unsigned>(n));
  unsigned len = 0;
  bool ok = HMAC_Finish(cx, out, &len, 20) == SEC_SUCCESS && len == 20;
  HMAC_Destroy(cx);
  return ok;
}

bool Mac(std::string_view key, std::string_view label, unsigned char out[20]) {
  return Mac(key, reinterpret_cast<const unsigned char*>(label.data()), label.size(), out);
}

// The keys of one random string: 24 bytes for triple DES, 20 for the tag.
struct Keys {
  unsigned char des[24];
  unsigned char mac[20];
  ~Keys() {
    explicit_bzero(des, sizeof des);
    explicit_bzero(mac, sizeof mac);
  }
  // Uses the random string as the HMAC key over three fixed labels, one result for each label.
  // Changing a label changes the keys, and the passwords already sealed in the file would no
  // longer open.
  bool Derive(std::string_view random) {
    unsigned char second[20];
    bool ok = Mac(random, "pelk-cookie-key-1", des) && Mac(random, "pelk-cookie-key-2", second) &&
              Mac(random, "pelk-cookie-mac", mac);
    // One HMAC gives 20 bytes but triple DES takes 24, so the last 4 are the first 4 bytes of the
    // second HMAC.
    std::memcpy(des + 20, second, 4);
    explicit_bzero(second, sizeof second);
    return ok;
  }
};

bool RandomBytes(unsigned char* out, size_t n) {
  RNGContext* rng = RNG_CreateContext();
  if (!rng) return false;
  bool ok = RNG_GenerateRandomBytes(rng, out, n) == SEC_SUCCESS;
  RNG_DestroyContext(rng, PR_TRUE);
  return ok;
}

unsigned long Now() { return static_cast<unsigned long>(PR_Now() / 1000000); }

// The result is 32 bytes long: 11 for "lastpurge: ", 20 for the padded number and 1 for the
// newline. Twenty digits hold the largest 64-bit value, so a purge can overwrite the line in place
// without moving the records.
std::string LastPurgeLine(unsigned long t) {
  char line[64];
  std::snprintf(line, sizeof line, "lastpurge: %-20lu\n", t);
  return line;
}

// pwrite leaves the file offset alone, so callers can write while a Lines object reads through a
// stream on the same descriptor. Short writes are continued; after a false result part of the text
// may already be in the file.
bool WriteAt(int fd, std::string_view text, off_t at) {
  while (!text.empty()) {
    ssize_t n = ::pwrite(fd, text.data(), text.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return true;
}

// Reads lines of any length; the line end is not kept. *end_offset is the
// file offset after the line (its newline included).
class Lines {
 public:
  explicit Lines(std::FILE* f) : f_(f) {}
  ~Lines() {
    if (buf_) explicit_bzero(buf_, cap_);
    std::free(buf_);
  }
  bool Next(std::string_view* line, bool* had_newline = nullptr) {
    // getline reuses and may move buf_, so the view given out is valid until the next call. A
    // newline stays in buf_ just behind the view, and pelk_purgedatabase relies on that to write
    // whole lines.
    ssize_t n = ::getline(&buf_, &cap_, f_);
    if (n < 0) return false;
    offset_ += n;
    bool nl = n > 0 && buf_[n - 1] == '\n';
    if (had_newline) *had_newline = nl;
    *line = std::string_view(buf_, static_cast<size_t>(nl ? n - 1 : n));
    return true;
  }
  off_t offset() const { return offset_; }

 private:
  std::FILE* f_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  off_t offset_ = 0;
};

}  // namespace

// The file holds this digest instead of the random string, from which the password's keys are
// derived. Its 40 digits also let KeyMatches tell it from a 32-character plain key.
std::string CookieKey(std::string_view random) {
  std::string text = "pelk-cookie-id:" + std::string(random);
  unsigned char digest[20];
  SHA1_HashBuf(digest, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
  return Hex(digest, sizeof digest);
}

// The field is the hexadecimal form of an 8-byte IV, the ciphertext and a 20-byte tag. A password
// of 6 bytes is padded to 8, which makes 36 bytes and 72 digits.
bool SealPassword(std::string_view random, std::string_view password, std::string* field) {
  Keys k;
  if (!k.Derive(random)) return false;
  unsigned char iv[8];
  if (!RandomBytes(iv, sizeof iv)) return false;
  Secret padded{std::string(password)};
  // The padding is 1 to 8 bytes, each holding the padding length: 5 bytes get three 0x03, and 8
  // bytes get a whole block of 0x08. The last plaintext byte therefore tells OpenPassword how much
  // to remove.
  size_t pad = 8 - padded.s.size() % 8;
  padded.s.append(pad, static_cast<char>(pad));
  std::vector<unsigned char> data(8 + padded.s.size() + 20);
  std::memcpy(data.data(), iv, 8);
  DESContext* cx = DES_CreateContext(k.des, iv, DES_EDE3_CBC, PR_TRUE);
  if (!cx) return false;
  unsigned out = 0;
  bool ok = DES_Encrypt(cx, data.data() + 8, &out, static_cast<unsigned>(padded.s.size()),
                        reinterpret_cast<const unsigned char*>(padded.s.data()),
                        static_cast<unsigned>(padded.s.size())) == SEC_SUCCESS &&
            out == padded.s.size();
  DES_DestroyContext(cx, PR_TRUE);
  // The tag covers the IV and the ciphertext, so OpenPassword can check it before it decrypts
  // anything.
  ok = ok && Mac(std::string_view(reinterpret_cast<const char*>(k.mac), sizeof k.mac), data.data(), 8 + out,
                 data.data() + 8 + out);
  if (!ok) return false;
  *field = Hex(data.data(), data.size());
  return true;
}

bool OpenPassword(std::string_view random, std::string_view field, std::string* password) {
  std::vector<unsigned char> data;
  // 28 bytes are fixed, 8 of IV and 20 of tag; the rest must be whole blocks and at least one. A
  // field blanked by pelk_delcookie fails here too, since 'x' is not a hexadecimal digit.
  if (!Unhex(field, &data) || data.size() < 8 + 8 + 20 || (data.size() - 28) % 8) return false;
  Keys k;
  if (!k.Derive(random)) return false;
  size_t n = data.size() - 28;
  unsigned char tag[20];
  if (!Mac(std::string_view(reinterpret_cast<const char*>(k.mac), sizeof k.mac), data.data(), 8 + n, tag)) return false;
  unsigned diff = 0;
  // Collects the differences of all 20 bytes instead of stopping at the first, so the time taken
  // does not depend on where the tags differ.
  for (int i = 0; i < 20; ++i) diff |= tag[i] ^ data[8 + n + static_cast<size_t>(i)];
  if (diff) return false;
  DESContext* cx = DES_CreateContext(k.des, data.data(), DES_EDE3_CBC, PR_FALSE);
  if (!cx) return false;
  Secret plain{std::string(n, '\0')};
  unsigned out = 0;
  bool ok = DES_Decrypt(cx, reinterpret_cast<unsigned char*>(plain.s.data()), &out, static_cast<unsigned>(n),
                        data.data() + 8, static_cast<unsigned>(n)) == SEC_SUCCESS &&
            out == n;
  DES_DestroyContext(cx, PR_TRUE);
  unsigned char pad = ok && n ? static_cast<unsigned char>(plain.s[n - 1]) : 0;
  if (!ok || pad < 1 || pad > 8) return false;
  password->assign(plain.s.data(), n - pad);
  return true;
}

// Cuts at the first three colons, so a DN may hold colons itself: "k:9:p:cn=a:b" gives the DN
// "cn=a:b". The views last as long as the line's own memory.
bool SplitRecord(std::string_view line, CookieRecord* r) {
  size_t a = line.find(':');
  if (a == std::string_view::npos) return false;
  size_t b = line.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  size_t c = line.find(':', b + 1);
  if (c == std::string_view::npos) return false;
  r->key = line.substr(0, a);
  r->expiry = line.substr(a + 1, b - a - 1);
  r->password = line.substr(b + 1, c - b - 1);
  r->dn = line.substr(c + 1);
  return true;
}

// Without the length test, a 40-digit key field sent as a cookie would match its own record.
bool KeyMatches(std::string_view key, std::string_view random, const std::string& digest) {
  return key == digest || (key.size() == 32 && key == random);
}

// 0 lies in the past, so a record whose expiry is empty or not a number is treated as expired by
// lookup, listing and purge.
unsigned long ExpiryValue(std::string_view field) {
  unsigned long v = 0;
  for (char ch : field) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + static_cast<unsigned long>(ch - '0');
  }
  return v;
}

}  // namespace ks::gateway

using ks::gateway::CookieRecord;

char* pelk_mkrndstr() {
  unsigned char bytes[16];
  if (!ks::gateway::RandomBytes(bytes, sizeof bytes)) return nullptr;
  std::string s = ks::gateway::Hex(bytes, sizeof bytes);
  explicit_bzero(bytes, sizeof bytes);
  return strdup(s.c_str());
}

std::FILE* pelk_opencookiedb() {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_CLOEXEC
  // keeps the descriptor, and with it the lock, out of programs started later.
  int fd = ::open(PELK_COOKIE_DB, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return nullptr;
  }
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  auto deadline = std::chrono::steady_clock::now() + ks::gateway::kLockWait;
  for (;;) {
    // This lock belongs to the open file description, not to the process. A second
    // pelk_opencookiedb in the same process would also wait for it, so callers must close the
    // database before calling a function that opens it. The call does not block, hence the retry
    // every 5 milliseconds until the deadline.
    if (::fcntl(fd, F_OFD_SETLK, &lk) == 0) break;
    if ((errno != EINTR && errno != EAGAIN && errno != EACCES) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::FILE* f = ::fdopen(fd, "r+");
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  // Done under the lock: of two processes that create the file together, one writes the first line
  // and the other then finds a size above zero.
  if (::fstat(fd, &st) == 0 && st.st_size == 0) {
    std::string first = ks::gateway::LastPurgeLine(ks::gateway::Now());
    if (!ks::gateway::WriteAt(fd, first, 0)) {
      std::fclose(f);
      return nullptr;
    }
  }
  return f;
}

void pelk_closecookiedb(std::FILE* db) {
  if (db) std::fclose(db);  // closing the description releases its lock
}

int pelk_ckdn2passwd(const char* cookie, const char* dn, char** password) {
  if (password) *password = nullptr;
  if (!cookie || !password) return PELK_CK_NOTFOUND;
  // Success without a password: *password stays null, so a status of 0 alone does not mean that
  // there is a password to use.
  if (std::strcmp(cookie, PELK_UNAUTHENTICATED) == 0) return 0;
  std::FILE* db = pelk_opencookiedb();
  if (!db) return PELK_CK_NOOPEN;
  // Declared before lines and so destroyed after it; every return below closes the stream and
  // releases the lock.
  struct Closer {
    std::FILE* f;
    ~Closer() { pelk_closecookiedb(f); }
  } closer{db};
  std::string digest = ks::gateway::CookieKey(cookie);
  ks::gateway::Lines lines(db);
  std::string_view line;
  while (lines.Next(&line)) {
    if (line.substr(0, ks::gateway::kLastPurge.size()) == ks::gateway::kLastPurge) continue;
    size_t colon = line.find(':');
    // A line without a colon is compared as a whole. Lines of other keys are passed over even when
    // malformed, so a damaged line does not hide the records behind it.
    if (!ks::gateway::KeyMatches(line.substr(0, colon == std::string_view::npos ? line.size() : colon), cookie, digest)) {
      continue;
    }
    CookieRecord r;
    if (!ks::gateway::SplitRecord(line, &r)) return PELK_CK_MALFORMED;
    if (!dn || r.dn != dn) return PELK_CK_NOTFOUND;
    unsigned long expiry = ks::gateway::ExpiryValue(r.expiry);
    unsigned long now = ks::gateway::Now();
    unsigned long grace = gc && gc->gc_program == PELK_PROG_DOMODIFY ? ks::gateway::kModifyGrace : 0;
    if (now > expiry + grace) return PELK_CK_EXPIRED;
    ks::gateway::Secret plain;
    // A plain record holds its password URL-escaped instead of sealed: "old%3Apass%20word" gives
    // "old:pass word".
    if (r.key.size() == 32 && r.key == cookie) {
      plain.s = ks::gateway::FormUnescape(r.password);
    } else if (!ks::gateway::OpenPassword(cookie, r.password, &plain.s)) {
      return PELK_CK_MALFORMED;
    }
    *password = strdup(plain.s.c_str());
    return *password ? 0 : PELK_CK_MALFORMED;
  }
  return PELK_CK_NOTFOUND;
}

int pelk_storecookie(const char* cookie, const char* dn, const char* password, int lifetime) {
  if (!cookie || !dn || !password) return PELK_CK_NOWRITE;
  // A line end in the DN would start a record of its own.
  if (std::strpbrk(dn, "\r\n") || std::strpbrk(cookie, ":\r\n")) return PELK_CK_NOWRITE;
  ks::gateway::Secret field;
  if (!ks::gateway::SealPassword(cookie, password, &field.s)) return PELK_CK_NOWRITE;
  std::FILE* db = pelk_opencookiedb();
  if (!db) return PELK_CK_NOOPEN;
  unsigned long expiry = ks::gateway::Now() + static_cast<unsigned long>(lifetime < 0 ? 0 : lifetime);
  ks::gateway::Secret line{ks::gateway::CookieKey(cookie) + ":" + std::to_string(expiry) + ":" + field.s + ":" + dn +
                           "\n"};
  int fd = ::fileno(db);
  off_t end = ::lseek(fd, 0, SEEK_END);
  bool ok = end >= 0 && ks::gateway::WriteAt(fd, line.s, end);
  pelk_closecookiedb(db);
  if (!ok) return PELK_CK_NOWRITE;
  // The database was closed above because pelk_purgedatabase takes the lock itself. If this open
  // fails, the record is already stored, so the purge is left out and the result is still 0.
  db = pelk_opencookiedb();
  unsigned long last = pelk_getlastpurged(db);
  pelk_closecookiedb(db);
  if (db && last + ks::gateway::kPurgeInterval < ks::gateway::Now()) pelk_purgedatabase(nullptr);
  return 0;
}

// Expects "name=random:escaped DN" and does not check the name. Returns -1 when the value has
// another form or the database cannot be used, and PELK_CK_NOTFOUND when no record was blanked.
int pelk_delcookie(char* cookieHeaderValue) {
  if (!cookieHeaderValue) return -1;
  std::string_view v = cookieHeaderValue;
  size_t eq = v.find('=');
  if (eq == std::string_view::npos) return -1;
  size_t colon = v.find(':', eq + 1);
  if (colon == std::string_view::npos) return -1;
  std::string random(v.substr(eq + 1, colon - eq - 1));
  std::string dn = ks::gateway::FormUnescape(v.substr(colon + 1));
  std::FILE* db = pelk_opencookiedb();
  if (!db) return -1;
  int fd = ::fileno(db);
  std::string digest = ks::gateway::CookieKey(random);
  int matched = 0;
  {
    ks::gateway::Lines lines(db);
    std::string_view line;
    if (!lines.Next(&line) || line.substr(0, ks::gateway::kLastPurge.size()) != ks::gateway::kLastPurge) {
      pelk_closecookiedb(db);
      return -1;
    }
    // The offset of the record about to be read. It must be taken before Next, which moves
    // offset() past that record.
    off_t start = lines.offset();
    while (lines.Next(&line)) {
      CookieRecord r;
      if (ks::gateway::SplitRecord(line, &r) && ks::gateway::KeyMatches(r.key, random, digest) && r.dn == dn) {
        // Expiry as '0's, password as 'x's, each of the same length.
        off_t at = start + static_cast<off_t>(r.key.size() + 1);
        // Equal lengths keep every later record at its offset. The zero expiry ends the cookie at
        // once, even if the purge below stops at a malformed line and leaves the record in place.
        std::string blank = std::string(r.expiry.size(), '0') + ":" + std::string(r.password.size(), 'x');
        if (ks::gateway::WriteAt(fd, blank, at)) ++matched;
      }
      start = lines.offset();
    }
  }
  pelk_closecookiedb(db);
  if (!matched) return PELK_CK_NOTFOUND;
  // Drops every record of the DN that the purge reaches, so the user's other sessions end as well.
  pelk_purgedatabase(dn.c_str());
  return 0;
}

// A null stream, an empty file or another first line gives 0, which reads as a purge long ago.
// pread leaves the stream's position as it was.
unsigned long pelk_getlastpurged(std::FILE* db) {
  if (!db) return 0;
  char line[64];
  ssize_t n = ::pread(::fileno(db), line, sizeof line - 1, 0);
  if (n <= 0) return 0;
  line[n] = '\0';
  if (std::strncmp(line, "lastpurge:", 10) != 0) return 0;
  return std::strtoul(line + 10, nullptr, 10);
}

// Compacts the file in place and returns the number of records dropped, or -1. A null dn drops
// expired records and nothing else.
int pelk_purgedatabase(const char* dn) {
  std::FILE* db = pelk_opencookiedb();
  if (!db) return -1;
  int fd = ::fileno(db);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    pelk_closecookiedb(db);
    return -1;
  }
  // The new first line overwrites the old one: only a first line of the
  // same length may be there.
  char first[33] = {};
  if (::pread(fd, first, 32, 0) != 32 || std::strncmp(first, "lastpurge:", 10) != 0 || first[31] != '\n') {
    pelk_closecookiedb(db);
    return -1;
  }
  unsigned long now = ks::gateway::Now();
  // The next write position. Kept lines move towards the start and never pass what Lines has
  // already read, so no unread record is overwritten.
  off_t out = 32;
  bool ok = ks::gateway::WriteAt(fd, ks::gateway::LastPurgeLine(now), 0);
  int dropped = 0;
  bool malformed = false;
  {
    ks::gateway::Lines lines(db);
    std::string_view line;
    bool nl = true;
    while (ok && lines.Next(&line, &nl)) {
      std::string_view whole(line.data(), line.size() + (nl ? 1 : 0));
      if (malformed) {
        ok = ks::gateway::WriteAt(fd, whole, out);
        out += static_cast<off_t>(whole.size());
        continue;
      }
      if (line.substr(0, ks::gateway::kLastPurge.size()) == ks::gateway::kLastPurge) continue;
      CookieRecord r;
      if (!ks::gateway::SplitRecord(line, &r)) {
        // Kept as it is, with every line after it.
        malformed = true;
        ok = ks::gateway::WriteAt(fd, whole, out);
        out += static_cast<off_t>(whole.size());
        continue;
      }
      if ((dn && r.dn == dn) || now > ks::gateway::ExpiryValue(r.expiry)) {
        ++dropped;
        continue;
      }
      ok = ks::gateway::WriteAt(fd, whole, out);
      out += static_cast<off_t>(whole.size());
    }
  }
  if (ok && out < st.st_size) {
    // Overwrites the freed end before cutting it off. If 500 bytes shrink to 380, the last 120
    // become 'x' first.
    ok = ks::gateway::WriteAt(fd, std::string(static_cast<size_t>(st.st_size - out), 'x'), out) &&
         ::ftruncate(fd, out) == 0;
  }
  ::fsync(fd);
  pelk_closecookiedb(db);
  if (!ok || malformed) return -1;
  return dropped;
}

// Shows stars in place of each password. It stops at the first malformed line, so the totals count
// the records before it.
void pelk_traverse_db() {
  std::FILE* db = pelk_opencookiedb();
  if (!db) {
    std::fputs("can't open db\n", stderr);
    return;
  }
  ks::gateway::Lines lines(db);
  std::string_view line;
  if (!lines.Next(&line) || line.substr(0, ks::gateway::kLastPurge.size()) != ks::gateway::kLastPurge) {
    Write("Cookie database is empty (no lastpurge line)\n");
    pelk_closecookiedb(db);
    return;
  }
  Write(std::string(line) + "\n");
  int entries = 0, expired = 0;
  unsigned long now = ks::gateway::Now();
  while (lines.Next(&line)) {
    CookieRecord r;
    if (!ks::gateway::SplitRecord(line, &r)) break;
    bool old = now > ks::gateway::ExpiryValue(r.expiry);
    ++entries;
    if (old) ++expired;
    Write(std::string(r.key) + ":" + std::string(r.expiry) + ":********:" + std::string(r.dn) +
          (old ? " (expired)\n" : "\n"));
  }
  Write(std::to_string(entries) + " entries, " + std::to_string(expired) + " expired\n");
  pelk_closecookiedb(db);
}

// Returns a heap string that the caller frees. The header carries the random string and the
// escaped DN but not the password, which stays sealed in the database; a null password is stored
// as an empty one.
char* pelk_mkcookie(const char* dn, const char* password, int lifetime, int* error) {
  int dummy;
  if (!error) error = &dummy;
  *error = 0;
  if (!dn || !*dn) {
    *error = PELK_CK_NODN;
    return nullptr;
  }
  char* random = pelk_mkrndstr();
  if (!random) {
    *error = PELK_CK_NORANDOM;
    return nullptr;
  }
  std::string r = random;
  std::free(random);
  int rc = pelk_storecookie(r.c_str(), dn, password ? password : "", lifetime);
  if (rc != 0) {
    *error = rc;
    return nullptr;
  }
  std::string header =
      std::string("Set-cookie: ") + PELK_AUTH_COOKIE + "=" + r + ":" + ks::gateway::UrlEscape(dn) + "; path=/";
  return strdup(header.c_str());
}

char* pelk_t2gmts() {
  time_t t = static_cast<time_t>(PR_Now() / 1000000);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%A, %d-%b-%y %T GMT", &tm);
  return strdup(buf);
}
