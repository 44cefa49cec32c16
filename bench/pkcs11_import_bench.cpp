// Bulk imports and kept sessions on PKCS #11 modules loaded by path, through
// their function lists alone: the built-in token's module with a
// certificate database (libks_token_cert_module.so of this build, and of
// any other build given with --module), and SoftHSM2 as a peer.
//
// Import: one process stores N RSA-2048 key pairs with their certificates
// as pkcs11-tool and keytool -importkeystore do, one C_CreateObject for the
// private key and one for its certificate, each a token object in a
// read-write session after the user's login; wall time and the time per
// pair at the end.
//
// Kept session (then, over the same N pairs): a process that keeps its
// session, logged in, measures
//   - a search with nothing changed (class and label, one key found),
//   - its first call after another process changed one object: a search
//     after a pair was added, C_GetAttributeValue of a kept handle after the
//     key's label was changed,
//   - a listing (every object found, its label read) alone and while
//     another process writes 16 pairs.
// The other processes are this program run again. Each module runs in
// processes of its own, in turn, on the same keys; ratios are taken against
// the first module given.
//
//   pkcs11_import_bench [--pairs N,N...] [--module NAME=PATH]... [--no-softhsm]
//                       [--limit SECONDS] [--keys DIR] [--dir DIR]
//
// The databases are made in a new directory under --dir (default /tmp; a
// tmpfs such as /dev/shm takes the disk's flushes out of the figures).
// The key pairs and certificates are made once with libcrypto and kept in
// DIR (default /tmp/ks-pkcs11-import-bench-keys, or KS_PKCS11_BENCH_KEYS).
// An import that passes --limit seconds stops there and reports the pairs
// it stored.
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "security/lib/pkcs11/pkcs11_types.h"

extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr const char* kPin = "1234";
constexpr const char* kSoPin = "12345678";
const char* const kSoftHsmPaths[] = {"/usr/lib/softhsm/libsofthsm2.so",
                                     "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The CPU time of this process (user and system) and of the calling thread.
double ProcessCpu() {
  rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}
double ThreadCpu() {
  timespec t {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The databases the driver is filling, removed when it gives up.
std::string runningDir;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "pkcs11_import_bench: %s\n", what.c_str());
  if (!runningDir.empty()) (void)std::system(("rm -rf '" + runningDir + "'").c_str());
  std::exit(2);
}

// ------------------------------------------------------------ key material

std::string KeyFile(const std::string& dir, int i, const char* ext) {
  char name[64];
  std::snprintf(name, sizeof name, "/pair-%05d.%s", i, ext);
  return dir + name;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const unsigned char* p, size_t n) {
  const std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
  if (rename(tmp.c_str(), path.c_str()) != 0) Die("cannot write " + path);
}

// Key pair i: an RSA-2048 key (PKCS #8) and a self-signed certificate of a
// subject of its own.
void MakePair(const std::string& dir, int i) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) Die("libcrypto cannot make a key");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), i + 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  const std::string cn = "ks-import-bench-" + std::to_string(i);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) == 0) Die("libcrypto cannot sign a certificate");
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);
  WriteFile(KeyFile(dir, i, "p8"), der, n);
  OPENSSL_free(der);
  der = nullptr;
  n = i2d_X509(cert, &der);
  WriteFile(KeyFile(dir, i, "der"), der, n);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Makes the pairs the directory lacks, on four threads.
void EnsurePairs(const std::string& dir, int n) {
  mkdir(dir.c_str(), 0700);
  std::vector<int> missing;
  for (int i = 0; i < n; ++i) {
    struct stat st {};
    if (stat(KeyFile(dir, i, "der").c_str(), &st) != 0) missing.push_back(i);
  }
  if (missing.empty()) return;
  std::fprintf(stderr, "making %zu key pairs in %s\n", missing.size(), dir.c_str());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t k = t; k < missing.size(); k += 4) MakePair(dir, missing[k]);
    });
  }
  for (std::thread& t : threads) t.join();
}

struct Pair {
  std::string label;
  Bytes id, n, e, d, p, q, dp, dq, qinv;  // big-endian, unsigned
  Bytes cert, subject, issuer, serial;    // DER
};

Bytes BnParam(EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) == 0) Die(std::string("no RSA parameter ") + param);
  Bytes out(BN_num_bytes(bn));
  BN_bn2bin(bn, out.data());
  BN_clear_free(bn);
  return out;
}

template <class T, class F>
Bytes Der(const T* value, F encode) {
  unsigned char* der = nullptr;
  const int n = encode(value, &der);
  if (n <= 0) Die("libcrypto cannot encode");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Pair LoadPair(const std::string& dir, int i) {
  Pair pair;
  pair.label = "ks-import-bench-" + std::to_string(i);
  pair.id.assign(pair.label.begin(), pair.label.end());
  const Bytes p8 = ReadFile(KeyFile(dir, i, "p8"));
  const unsigned char* p = p8.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(p8.size()));
  if (key == nullptr) Die("cannot read " + KeyFile(dir, i, "p8"));
  pair.n = BnParam(key, OSSL_PKEY_PARAM_RSA_N);
  pair.e = BnParam(key, OSSL_PKEY_PARAM_RSA_E);
  pair.d = BnParam(key, OSSL_PKEY_PARAM_RSA_D);
  pair.p = BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  pair.q = BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  pair.dp = BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  pair.dq = BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  pair.qinv = BnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  EVP_PKEY_free(key);
  pair.cert = ReadFile(KeyFile(dir, i, "der"));
  p = pair.cert.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(pair.cert.size()));
  if (cert == nullptr) Die("cannot read " + KeyFile(dir, i, "der"));
  pair.subject = Der(X509_get_subject_name(cert), i2d_X509_NAME);
  pair.issuer = Der(X509_get_issuer_name(cert), i2d_X509_NAME);
  pair.serial = Der(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER);
  X509_free(cert);
  return pair;
}

// -------------------------------------------------------------- a module

struct Module {
  std::string name;
  std::string path;
  bool softhsm = false;
};

// A module loaded in this process, its user logged in to a read-write
// session on the token the benchmark uses.
class Token {
 public:
  // Loads the module over the database directory (made and given its PIN
  // when `fresh`).
  Token(const Module& m, const std::string& dbdir, bool fresh) {
    if (m.softhsm) {
      const std::string conf = dbdir + "/softhsm2.conf";
      if (fresh) {
        mkdir((dbdir + "/tokens").c_str(), 0700);
        std::ofstream(conf) << "directories.tokendir = " << dbdir << "/tokens/\nobjectstore.backend = file\n"
                            << "log.level = ERROR\nslots.removable = false\n";
      }
      setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    } else {
      setenv("KS_TOKEN_DBDIR", dbdir.c_str(), 1);
    }
    lib_ = dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) Die("cannot load " + m.path + ": " + dlerror());
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
    if (get == nullptr || get(&f_) != CKR_OK) Die(m.path + " has no function list");
    Check(f_->C_Initialize(nullptr), "C_Initialize");
    if (m.softhsm) {
      slot_ = SoftHsmSlot(fresh);
    } else {
      slot_ = 2;  // the key and certificate slot
      if (fresh) InitOurToken();
    }
    Check(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_), "C_OpenSession");
    Check(f_->C_Login(s_, CKU_USER, Utf8(kPin), std::strlen(kPin)), "C_Login");
  }
  ~Token() {
    f_->C_Logout(s_);
    f_->C_CloseSession(s_);
    f_->C_Finalize(nullptr);
  }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  CK_FUNCTION_LIST_PTR f() const { return f_; }
  CK_SESSION_HANDLE s() const { return s_; }

  static void Check(CK_RV rv, const char* what) {
    if (rv != CKR_OK) {
      char text[96];
      std::snprintf(text, sizeof text, "%s: 0x%lx", what, static_cast<unsigned long>(rv));
      Die(text);
    }
  }

  // The pair's private key, then its certificate, each one C_CreateObject.
  void Store(const Pair& pair) {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY, certClass = CKO_CERTIFICATE;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    auto attr = [](CK_ATTRIBUTE_TYPE t, const Bytes& b) {
      return CK_ATTRIBUTE{t, const_cast<unsigned char*>(b.data()), b.size()};
    };
    CK_ATTRIBUTE label{CKA_LABEL, const_cast<char*>(pair.label.data()), pair.label.size()};
    std::vector<CK_ATTRIBUTE> key = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                     {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                     {CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_PRIVATE, &yes, sizeof yes},
                                     {CKA_SENSITIVE, &yes, sizeof yes},
                                     {CKA_SIGN, &yes, sizeof yes},
                                     label,
                                     attr(CKA_ID, pair.id),
                                     attr(CKA_MODULUS, pair.n),
                                     attr(CKA_PUBLIC_EXPONENT, pair.e),
                                     attr(CKA_PRIVATE_EXPONENT, pair.d),
                                     attr(CKA_PRIME_1, pair.p),
                                     attr(CKA_PRIME_2, pair.q),
                                     attr(CKA_EXPONENT_1, pair.dp),
                                     attr(CKA_EXPONENT_2, pair.dq),
                                     attr(CKA_COEFFICIENT, pair.qinv)};
    CK_OBJECT_HANDLE h = 0;
    Check(f_->C_CreateObject(s_, key.data(), key.size(), &h), "C_CreateObject of a private key");
    std::vector<CK_ATTRIBUTE> cert = {{CKA_CLASS, &certClass, sizeof certClass},
                                      {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      label,
                                      attr(CKA_ID, pair.id),
                                      attr(CKA_SUBJECT, pair.subject),
                                      attr(CKA_ISSUER, pair.issuer),
                                      attr(CKA_SERIAL_NUMBER, pair.serial),
                                      attr(CKA_VALUE, pair.cert)};
    Check(f_->C_CreateObject(s_, cert.data(), cert.size(), &h), "C_CreateObject of a certificate");
  }

  // The handles a template finds.
  std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> t) {
    std::vector<CK_OBJECT_HANDLE> found;
    Check(f_->C_FindObjectsInit(s_, t.data(), t.size()), "C_FindObjectsInit");
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG n = 0;
    while (f_->C_FindObjects(s_, batch, 64, &n) == CKR_OK && n > 0) found.insert(found.end(), batch, batch + n);
    Check(f_->C_FindObjectsFinal(s_), "C_FindObjectsFinal");
    return found;
  }
  std::vector<CK_OBJECT_HANDLE> FindKey(const std::string& label) {
    static CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    return Find({{CKA_CLASS, &keyClass, sizeof keyClass},
                 {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
  }
  std::string Label(CK_OBJECT_HANDLE h) {
    char buf[256];
    CK_ATTRIBUTE a{CKA_LABEL, buf, sizeof buf};
    Check(f_->C_GetAttributeValue(s_, h, &a, 1), "C_GetAttributeValue");
    return std::string(buf, a.ulValueLen);
  }
  void SetLabel(CK_OBJECT_HANDLE h, const std::string& label) {
    CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
    Check(f_->C_SetAttributeValue(s_, h, &a, 1), "C_SetAttributeValue");
  }
  // Every object, each one's label read: the number of objects.
  size_t List() {
    const std::vector<CK_OBJECT_HANDLE> all = Find({});
    for (CK_OBJECT_HANDLE h : all) {
      char buf[256];
      CK_ATTRIBUTE a{CKA_LABEL, buf, sizeof buf};
      (void)f_->C_GetAttributeValue(s_, h, &a, 1);
    }
    return all.size();
  }

 private:
  static CK_UTF8CHAR_PTR Utf8(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

  // A new key database: the security officer's empty PIN, then the user's.
  void InitOurToken() {
    CK_SESSION_HANDLE so = 0;
    Check(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &so), "C_OpenSession");
    Check(f_->C_Login(so, CKU_SO, Utf8(""), 0), "C_Login of the security officer");
    Check(f_->C_InitPIN(so, Utf8(kPin), std::strlen(kPin)), "C_InitPIN");
    f_->C_Logout(so);
    f_->C_CloseSession(so);
  }

  // SoftHSM2's token of the benchmark, initialised first when fresh.
  CK_SLOT_ID SoftHsmSlot(bool fresh) {
    CK_SLOT_ID slots[16];
    CK_ULONG n = 16;
    Check(f_->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
    const char label[] = "ks-import-bench";
    CK_UTF8CHAR padded[32];
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded, label, sizeof label - 1);
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_TOKEN_INFO info{};
      if (f_->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
      const bool initialised = (info.flags & CKF_TOKEN_INITIALIZED) != 0;
      if (!fresh && initialised && std::memcmp(info.label, padded, sizeof padded) == 0) return slots[i];
      if (fresh && !initialised) {
        Check(f_->C_InitToken(slots[i], Utf8(kSoPin), std::strlen(kSoPin), padded), "C_InitToken");
        CK_SESSION_HANDLE so = 0;
        Check(f_->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &so),
              "C_OpenSession");
        Check(f_->C_Login(so, CKU_SO, Utf8(kSoPin), std::strlen(kSoPin)), "C_Login of the security officer");
        Check(f_->C_InitPIN(so, Utf8(kPin), std::strlen(kPin)), "C_InitPIN");
        f_->C_Logout(so);
        f_->C_CloseSession(so);
        return SoftHsmSlot(false);  // the initialised token has a slot of its own
      }
    }
    Die("SoftHSM2 has no token for the benchmark");
  }

  void* lib_ = nullptr;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE s_ = 0;
};

// ------------------------------------------------------------ processes

std::string self;

Module ModuleArg(const std::string& name, const std::string& path, const std::string& kind) {
  return Module{name, path, kind == "softhsm"};
}

// Runs this program with the arguments; its standard output.
std::string Run(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) Die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(self.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) Die("cannot run " + self);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("a step failed: " + args[0] + " " + args[1]);
  return text;
}

// Starts this program with the arguments without waiting; its process.
pid_t Start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(self.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) Die("cannot run " + self);
  return pid;
}

// Results are lines "name value" on standard output.
std::map<std::string, double> Results(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream lines(text);
  for (std::string name; lines >> name;) lines >> out[name];
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ------------------------------------------------------------ the steps

// import MODULE-ARGS DBDIR KEYS N LIMIT: a new token, N pairs stored.
int StepImport(const Module& m, const std::string& dbdir, const std::string& keys, int n, double limit) {
  std::vector<Pair> pairs;
  for (int i = 0; i < n; ++i) pairs.push_back(LoadPair(keys, i));
  Token token(m, dbdir, true);
  const double cpu = ProcessCpu();
  const Clock::time_point start = Clock::now();
  Clock::time_point tenth = start;
  int done = 0;
  for (; done < n; ++done) {
    if (done == n - n / 10) tenth = Clock::now();
    token.Store(pairs[done]);
    if (limit > 0 && Seconds(Clock::now() - start) > limit) {
      ++done;
      break;
    }
  }
  const Clock::time_point end = Clock::now();
  std::printf("pairs %d\nseconds %.3f\ncpu_seconds %.3f\nlast_tenth_ms_per_pair %.3f\n", done, Seconds(end - start),
              ProcessCpu() - cpu, done == n && n >= 10 ? 1000 * Seconds(end - tenth) / (n / 10) : 0.0);
  return 0;
}

// write MODULE-ARGS DBDIR KEYS FROM COUNT: another process stores pairs.
int StepWrite(const Module& m, const std::string& dbdir, const std::string& keys, int from, int count) {
  Token token(m, dbdir, false);
  for (int i = from; i < from + count; ++i) token.Store(LoadPair(keys, i));
  return 0;
}

// rename MODULE-ARGS DBDIR LABEL NEW: another process changes a key's label.
int StepRename(const Module& m, const std::string& dbdir, const std::string& label, const std::string& renamed) {
  Token token(m, dbdir, false);
  const std::vector<CK_OBJECT_HANDLE> key = token.FindKey(label);
  if (key.size() != 1) Die("no key " + label);
  token.SetLabel(key[0], renamed);
  return 0;
}

// kept MODULE-ARGS DBDIR KEYS N: the kept session's figures over N pairs.
int StepKept(const std::vector<std::string>& moduleArgs, const Module& m, const std::string& dbdir,
             const std::string& keys, int n) {
  Token token(m, dbdir, false);
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, moduleArgs.begin(), moduleArgs.end());
    return args;
  };
  // Wall time of a call; its thread's CPU time added to *cpu when given.
  auto time = [](auto&& call, std::vector<double>* cpu = nullptr) {
    const double c = ThreadCpu();
    const Clock::time_point start = Clock::now();
    call();
    const double wall = Seconds(Clock::now() - start);
    if (cpu != nullptr) cpu->push_back(ThreadCpu() - c);
    return wall;
  };
  // A search with nothing changed, after a first one.
  const std::string middle = "ks-import-bench-" + std::to_string(n / 2);
  if (token.FindKey(middle).size() != 1) Die("the kept session does not find " + middle);
  std::vector<double> search;
  for (int i = 0; i < 2000; ++i) search.push_back(time([&] { (void)token.FindKey(middle); }));
  std::printf("search_unchanged_us %.3f\n", 1e6 * Median(search));

  // The first call after another process added a pair: a search for it.
  std::vector<double> afterAdd, afterAddCpu, next;
  int extra = n, unseen = 0;
  for (int k = 0; k < 5; ++k, ++extra) {
    (void)Run(with({"write", dbdir, keys, std::to_string(extra), "1"}));
    const std::string label = "ks-import-bench-" + std::to_string(extra);
    size_t found = 0;
    afterAdd.push_back(time([&] { found = token.FindKey(label).size(); }, &afterAddCpu));
    if (found != 1) ++unseen;  // a module that does not follow other processes
    next.push_back(time([&] { (void)token.FindKey(label); }));
  }
  std::printf("first_search_after_add_ms %.3f\nfirst_search_after_add_cpu_ms %.3f\nnext_search_us %.3f\n"
              "added_pairs_not_found %d\n",
              1e3 * Median(afterAdd), 1e3 * Median(afterAddCpu), 1e6 * Median(next), unseen);

  // The first use of a kept handle after another process renamed its key.
  std::vector<double> afterRename, afterRenameCpu;
  const CK_OBJECT_HANDLE kept = token.FindKey(middle).at(0);
  std::string name = middle;
  int stale = 0;
  for (int k = 0; k < 5; ++k) {
    const std::string renamed = middle + "-r" + std::to_string(k);
    (void)Run(with({"rename", dbdir, name, renamed}));
    std::string seen;
    afterRename.push_back(time([&] { seen = token.Label(kept); }, &afterRenameCpu));
    if (seen != renamed) ++stale;  // the handle answered the label it had
    name = renamed;
  }
  std::printf("first_attribute_after_rename_ms %.3f\nfirst_attribute_after_rename_cpu_ms %.3f\n"
              "stale_labels_after_rename %d\n",
              1e3 * Median(afterRename), 1e3 * Median(afterRenameCpu), stale);

  // Listings alone, and while another process writes 16 pairs.
  std::vector<double> alone;
  for (int k = 0; k < 5; ++k) alone.push_back(time([&] { (void)token.List(); }));
  const pid_t writer = Start(with({"write", dbdir, keys, std::to_string(extra), "16"}));
  std::vector<double> during;
  int status = 0;
  while (waitpid(writer, &status, WNOHANG) == 0) {
    during.push_back(time([&] { (void)token.List(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the writer failed");
  std::printf("listing_alone_ms %.3f\nlisting_during_writes_ms %.3f\nlisting_during_writes_max_ms %.3f\n"
              "listings_during_writes %zu\n",
              1e3 * Median(alone), 1e3 * Median(during),
              during.empty() ? 0.0 : 1e3 * *std::max_element(during.begin(), during.end()), during.size());
  return 0;
}

// ------------------------------------------------------------ the driver

std::vector<int> ParseList(const std::string& s) {
  std::vector<int> out;
  std::istringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

void Table(const char* title, const std::vector<Module>& modules, const std::vector<std::map<std::string, double>>& r,
           const char* key, const char* unit, int decimals) {
  std::printf("%-44s", title);
  for (size_t i = 0; i < modules.size(); ++i) {
    const auto it = r[i].find(key);
    if (it == r[i].end()) {
      std::printf("  %22s", "-");
      continue;
    }
    char cell[64];
    if (i == 0 || r[0].count(key) == 0 || r[0].at(key) == 0) {
      std::snprintf(cell, sizeof cell, "%.*f %s", decimals, it->second, unit);
    } else {
      std::snprintf(cell, sizeof cell, "%.*f %s (%.2fx)", decimals, it->second, unit, it->second / r[0].at(key));
    }
    std::printf("  %22s", cell);
  }
  std::printf("\n");
}

int Drive(int argc, char** argv) {
  std::vector<int> sizes = {500, 2000};
  std::vector<Module> modules = {Module{"this build", KS_TOKEN_CERT_MODULE, false}};
  bool softhsm = true;
  double limit = 0;
  const char* env = std::getenv("KS_PKCS11_BENCH_KEYS");
  std::string keys = env != nullptr ? env : "/tmp/ks-pkcs11-import-bench-keys";
  std::string base = "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) Die(a + " needs a value");
      return std::string(argv[++i]);
    };
    if (a == "--pairs") {
      sizes = ParseList(value());
    } else if (a == "--module") {
      const std::string v = value();
      const size_t eq = v.find('=');
      if (eq == std::string::npos) Die("--module NAME=PATH");
      modules.push_back(Module{v.substr(0, eq), v.substr(eq + 1), false});
    } else if (a == "--no-softhsm") {
      softhsm = false;
    } else if (a == "--limit") {
      limit = std::stod(value());
    } else if (a == "--keys") {
      keys = value();
    } else if (a == "--dir") {
      base = value();
    } else {
      Die("unknown argument " + a);
    }
  }
  if (softhsm) {
    for (const char* path : kSoftHsmPaths) {
      struct stat st {};
      if (stat(path, &st) == 0) {
        modules.push_back(Module{"SoftHSM2", path, true});
        break;
      }
    }
    if (modules.back().name != "SoftHSM2") std::printf("SoftHSM2 is not installed: no peer column\n");
  }
  const int most = *std::max_element(sizes.begin(), sizes.end());
  EnsurePairs(keys, most + 32);

  std::printf("Each module in processes of its own; one process stores N RSA-2048 pairs (a private key and its\n"
              "certificate, one C_CreateObject each, token objects), then a process keeps its session over them.\n"
              "Ratios against the first column (above 1: slower than it).\n\n");
  for (int n : sizes) {
    std::vector<std::map<std::string, double>> results;
    for (const Module& m : modules) {
      std::string tmpl = base + "/ks-pkcs11-import-bench.XXXXXX";
      if (mkdtemp(tmpl.data()) == nullptr) Die("cannot make a directory in " + base);
      const std::string dbdir = tmpl;
      runningDir = dbdir;
      const std::vector<std::string> moduleArgs = {m.path, m.softhsm ? "softhsm" : "ks"};
      std::vector<std::string> import = {"import"};
      import.insert(import.end(), moduleArgs.begin(), moduleArgs.end());
      import.insert(import.end(), {dbdir, keys, std::to_string(n), std::to_string(limit)});
      std::map<std::string, double> r = Results(Run(import));
      if (static_cast<int>(r["pairs"]) == n) {
        std::vector<std::string> kept = {"kept"};
        kept.insert(kept.end(), moduleArgs.begin(), moduleArgs.end());
        kept.insert(kept.end(), {dbdir, keys, std::to_string(n)});
        for (const auto& [k, v] : Results(Run(kept))) r[k] = v;
      }
      results.push_back(r);
      (void)std::system(("rm -rf '" + dbdir + "'").c_str());
      runningDir.clear();
      std::fprintf(stderr, "%s, %d pairs: %.1f s\n", m.name.c_str(), n, r["seconds"]);
    }
    std::printf("%d pairs%*s", n, 36 - static_cast<int>(std::to_string(n).size()), "");
    for (const Module& m : modules) std::printf("  %22s", m.name.c_str());
    std::printf("\n");
    Table("pairs stored", modules, results, "pairs", "", 0);
    Table("import, wall", modules, results, "seconds", "s", 2);
    Table("import, CPU of the process", modules, results, "cpu_seconds", "s", 2);
    Table("import, per pair at the end", modules, results, "last_tenth_ms_per_pair", "ms", 2);
    Table("search, nothing changed", modules, results, "search_unchanged_us", "us", 2);
    Table("first search after another adds a pair", modules, results, "first_search_after_add_ms", "ms", 2);
    Table("  its CPU", modules, results, "first_search_after_add_cpu_ms", "ms", 2);
    Table("  of 5 added pairs, not found", modules, results, "added_pairs_not_found", "", 0);
    Table("the search after it", modules, results, "next_search_us", "us", 2);
    Table("first attribute read after a rename", modules, results, "first_attribute_after_rename_ms", "ms", 2);
    Table("  its CPU", modules, results, "first_attribute_after_rename_cpu_ms", "ms", 2);
    Table("  of 5 reads, the old label", modules, results, "stale_labels_after_rename", "", 0);
    Table("listing alone", modules, results, "listing_alone_ms", "ms", 2);
    Table("listing while another writes 16 pairs", modules, results, "listing_during_writes_ms", "ms", 2);
    Table("  the slowest of them", modules, results, "listing_during_writes_max_ms", "ms", 2);
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  self = "/proc/self/exe";
  char path[4096];
  const ssize_t len = readlink("/proc/self/exe", path, sizeof path - 1);
  if (len > 0) self.assign(path, static_cast<size_t>(len));
  if (argc >= 4 && (std::strcmp(argv[1], "import") == 0 || std::strcmp(argv[1], "write") == 0 ||
                    std::strcmp(argv[1], "rename") == 0 || std::strcmp(argv[1], "kept") == 0)) {
    const std::string step = argv[1];
    const Module m = ModuleArg("", argv[2], argv[3]);
    std::vector<std::string> rest(argv + 4, argv + argc);
    auto at = [&](size_t i) {
      if (i >= rest.size()) Die("missing argument for " + step);
      return rest[i];
    };
    if (step == "import") return StepImport(m, at(0), at(1), std::stoi(at(2)), std::stod(at(3)));
    if (step == "write") return StepWrite(m, at(0), at(1), std::stoi(at(2)), std::stoi(at(3)));
    if (step == "rename") return StepRename(m, at(0), at(1), at(2));
    return StepKept({argv[2], argv[3]}, m, at(0), at(1), std::stoi(at(2)));
  }
  return Drive(argc, argv);
}
