// Session handle and options, errors and controls, UTF-8 helpers, text
// arrays, DNs, language variants and filter encoding, without a server.
#include "ldap/ldap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ldap/ldap_internal.h"
#include "tests/support/directory.h"
#include "tests/support/vectors.h"

namespace {

// Checks the client library's local behaviour by calling it in-process and comparing return codes,
// strings and encoded bytes with fixed expectations. Encoded requests and filters are compared as
// hex text. Responses go the other way: a test writes one with ber_printf, MakeMessage turns the
// bytes into an LDAPMessage, and the parsing calls read it back. Calls with a null session handle
// change process-wide defaults that ldap_init copies, so a test that sets them must put them back
// before it ends. Strings, arrays and messages the library returns are released with its own free
// functions.
std::string Hex(const char* p, size_t n) { return ks::testing::ToHex(reinterpret_cast<const uint8_t*>(p), n); }

std::string Unhex(const std::string& hex) {
  ks::testing::Bytes bytes = ks::testing::FromHex(hex);
  return std::string(bytes.begin(), bytes.end());
}

// Copies a null-terminated array into a vector for comparison. A null array also gives an empty
// vector, so a test that cares about the difference has to check the pointer itself.
std::vector<std::string> Strings(char** v) {
  std::vector<std::string> out;
  for (int i = 0; v && v[i]; ++i) out.push_back(v[i]);
  return out;
}

// A message as the result reader makes it, from the encoded LDAPMessage.
LDAPMessage* MakeMessage(const std::string& bytes, int type) {
  berval bv{static_cast<ber_len_t>(bytes.size()), const_cast<char*>(bytes.data())};
  BerElement* ber = ber_init(&bv);
  ber_len_t len;
  ber_int_t id;
  // Skipping the outer sequence tag and then reading the message id leaves the element positioned
  // at the operation, which is where the parsing calls expect to start.
  EXPECT_NE(ber_skip_tag(ber, &len), LBER_ERROR);
  EXPECT_NE(ber_get_int(ber, &id), LBER_ERROR);
  // Zeroed memory leaves lm_chain null, so the new message is a complete chain of one until a test
  // links more to it. ldap_msgfree releases it.
  auto* m = static_cast<LDAPMessage*>(calloc(1, sizeof(LDAPMessage)));
  m->lm_msgid = id;
  m->lm_msgtype = type;
  m->lm_ber = ber;
  return m;
}

TEST(Session, InitPortsVersionAndDefaults) {
  // errno is cleared before each call so that EINVAL can only come from that call. The two ports
  // sit just outside the valid range: 65535 is the highest, and -1 is below zero.
  errno = 0;
  EXPECT_EQ(ldap_init("h", 65536), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(ldap_init("h", -1), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ldap_version(nullptr), 310);
  LDAPVersion v;
  // Filling the struct with 0x55 first proves that ldap_version writes the zero fields itself,
  // including the reserved ones, instead of leaving them as they were.
  memset(&v, 0x55, sizeof v);
  EXPECT_EQ(ldap_version(&v), 310);
  EXPECT_EQ(v.sdk_version, 310);
  EXPECT_EQ(v.protocol_version, 300);
  EXPECT_EQ(v.SSL_version, 300);
  EXPECT_EQ(v.security_level, 0);
  EXPECT_EQ(v.reserved[3], 0);

  // A null host and port 0 are accepted, and port 0 turns into 389, as ld_defport shows below.
  LDAP* ld = ldap_init(nullptr, 0);
  ASSERT_NE(ld, nullptr);
  int n = -1;
  ldap_get_option(ld, LDAP_OPT_PROTOCOL_VERSION, &n);
  EXPECT_EQ(n, 2);
  ldap_get_option(ld, LDAP_OPT_REFERRALS, &n);
  EXPECT_EQ(n, 1);
  ldap_get_option(ld, LDAP_OPT_REFERRAL_HOP_LIMIT, &n);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(ld->ld_defport, 389);
  EXPECT_EQ(ld->ld_lberoptions, LBER_OPT_USE_DER);
  int zero = 0;
  // The reserved option number is accepted, while the unknown 0x7fff returns -1 and leaves
  // LDAP_PARAM_ERROR on the handle for ldap_get_lderrno to report.
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_RESERVED_0F, &zero), 0);
  EXPECT_EQ(ldap_set_option(ld, 0x7fff, &zero), -1);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
  int bad = 4;
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &bad), -1);
  ldap_unbind(ld);
}

TEST(Session, DefaultsAreCopiedDeeplyIntoNewSessions) {
  // With a null handle, ldap_set_option changes the defaults that later ldap_init calls start
  // from, so these three settings must come before the session is made.
  int limit = 7;
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_SIZELIMIT, &limit), 0);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_HOST_NAME, "defaulthost"), 0);
  char oid[] = "1.2.3";
  LDAPControl c{oid, {0, nullptr}, 0};
  LDAPControl* ctrls[] = {&c, nullptr};
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_SERVER_CONTROLS, ctrls), 0);
  LDAP* a = ldap_init(nullptr, 0);
  int got = 0;
  ldap_get_option(a, LDAP_OPT_SIZELIMIT, &got);
  EXPECT_EQ(got, 7);
  char* host = nullptr;
  ldap_get_option(a, LDAP_OPT_HOST_NAME, &host);
  EXPECT_STREQ(host, "defaulthost");
  ldap_memfree(host);
  {
    // The field is read directly, not through ldap_get_option, so the test takes the lock that
    // guards it. The braces release that lock before the option calls that follow.
    SessionLockOf<LDAP_CTRL_LOCK> l(a);
    EXPECT_NE(a->ld_servercontrols, nullptr);
  }
  // Later changes of the defaults leave the session alone; owned fields are
  // not shared.
  int other = 9;
  // All three defaults change after the copy was made. If the session shared the host name or the
  // control list instead of owning them, the reads below would see freed or cleared values.
  ldap_set_option(nullptr, LDAP_OPT_SIZELIMIT, &other);
  ldap_set_option(nullptr, LDAP_OPT_HOST_NAME, nullptr);
  ldap_set_option(nullptr, LDAP_OPT_SERVER_CONTROLS, nullptr);
  ldap_get_option(a, LDAP_OPT_SIZELIMIT, &got);
  EXPECT_EQ(got, 7);
  ldap_get_option(a, LDAP_OPT_HOST_NAME, &host);
  EXPECT_STREQ(host, "defaulthost");
  ldap_memfree(host);
  LDAPControl** mine = nullptr;
  ldap_get_option(a, LDAP_OPT_SERVER_CONTROLS, &mine);
  ASSERT_NE(mine, nullptr);
  EXPECT_STREQ(mine[0]->ldctl_oid, "1.2.3");
  // ldap_get_option hands out a separate copy of the control list, which the caller frees; the
  // session keeps its own until ldap_unbind.
  ldap_controls_free(mine);
  ldap_unbind(a);
  int zero = 0;
  // The default is still 9 here and would leak into sessions made by later tests. The host name
  // and controls were already cleared above.
  ldap_set_option(nullptr, LDAP_OPT_SIZELIMIT, &zero);
}

// These counters are never reset, so the exact totals checked below hold only for the first
// session made with these hooks in the process.
int g_locks = 0, g_unlocks = 0, g_allocs = 0, g_frees = 0;
void* MutexAlloc() {
  ++g_allocs;
  return new std::mutex;
}
void MutexFree(void* m) {
  ++g_frees;
  delete static_cast<std::mutex*>(m);
}
// The mutex behind this hook is not recursive: a second lock by the same thread would be undefined
// behaviour. Nested locking must therefore be absorbed by the library before it reaches the hook.
int MutexLock(void* m) {
  ++g_locks;
  static_cast<std::mutex*>(m)->lock();
  return 0;
}
int MutexUnlock(void* m) {
  ++g_unlocks;
  static_cast<std::mutex*>(m)->unlock();
  return 0;
}

TEST(Session, ThreadHooksMakeTheLocksAndIoHooksAreCopied) {
  LDAPThreadFunctions tf{};
  tf.mutex_alloc = MutexAlloc;
  tf.mutex_free = MutexFree;
  tf.mutex_lock = MutexLock;
  tf.mutex_unlock = MutexUnlock;
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_THREAD_FN_PTRS, &tf), 0);
  // The locks are created inside ldap_init from the default hooks, so the hooks have to be
  // installed before this call. Removing them right after keeps other sessions from using them,
  // while this one goes on with its copy.
  LDAP* ld = ldap_init("h", 0);
  ldap_set_option(nullptr, LDAP_OPT_THREAD_FN_PTRS, nullptr);
  // One mutex is allocated for each lock index, and the same number must be freed by ldap_unbind
  // at the end of the test.
  EXPECT_EQ(g_allocs, LDAP_MAX_LOCK);
  int n = 3;
  ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &n);
  EXPECT_GT(g_locks, 0);
  EXPECT_EQ(g_locks, g_unlocks);
  // Re-entrant use of one lock calls the caller's lock once.
  int before = g_locks;
  ksldapi_lock(ld, LDAP_CONN_LOCK);
  ksldapi_lock(ld, LDAP_CONN_LOCK);
  ksldapi_unlock(ld, LDAP_CONN_LOCK);
  ksldapi_unlock(ld, LDAP_CONN_LOCK);
  // Two nested locks and two unlocks reach the hook as a single lock, because the library tracks
  // the nesting itself.
  EXPECT_EQ(g_locks, before + 1);
  LDAPIOFunctions io{};
  // A lambda without captures converts to a plain function pointer, so the pointer read back can
  // be compared for equality.
  io.io_close = [](int) { return 0; };
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_IO_FN_PTRS, &io), 0);
  LDAPIOFunctions back{};
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_IO_FN_PTRS, &back), 0);
  EXPECT_EQ(back.io_close, io.io_close);
  ldap_unbind(ld);
  EXPECT_EQ(g_frees, LDAP_MAX_LOCK);
}

TEST(Errors, TextsAndPerror) {
  EXPECT_STREQ(ldap_err2string(32), "No such object");
  // Code 15 is a gap in the numbering and gets a generic text. ldap_perror treats unknown numbers
  // differently: 1234 below is printed as a number.
  EXPECT_STREQ(ldap_err2string(15), "Unknown error");
  EXPECT_STREQ(ldap_err2string(97), "Referral hop limit exceeded");
  EXPECT_STREQ(ldap_err2string(61), "Search results exceed the range specified by the offsets");
  LDAP* ld = ldap_init("h", 0);
  // The copying variant is used because the texts are string literals, which the session could not
  // free later.
  ldap_set_lderrno_copy(ld, 49, "", "bad password text");
  testing::internal::CaptureStderr();
  ldap_perror(ld, "login");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "login: Invalid credentials\nlogin: additional info: bad password text\n");
  // This variant keeps the pointer it is given, hence the heap copy that the test never frees. It
  // also replaces the earlier additional text, so only the matched line follows the error. A null
  // prefix drops the "login: " part.
  ldap_set_lderrno(ld, 32, ksldapi_strdup("o=x"), nullptr);
  testing::internal::CaptureStderr();
  ldap_perror(ld, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No such object\nmatched: o=x\n");
  ldap_set_lderrno(ld, 1234, nullptr, nullptr);
  testing::internal::CaptureStderr();
  ldap_perror(ld, "p");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "p: Not an LDAP errno 1234\n");
  EXPECT_EQ(ldap_set_lderrno(nullptr, 1, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_lderrno(nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
  ldap_unbind(ld);
}

TEST(Controls, EncodedForV3RefusedCriticalOnV2) {
  LDAP* ld = ldap_init("h", 0);
  char oid[] = "1.2.840.113556.1.4.319";
  // The value is five raw bytes. Its length is passed explicitly in the control, since the array
  // also holds a terminating NUL that must not be sent.
  char val[] = "\x30\x03\x02\x01\x05";
  LDAPControl c{oid, {5, val}, 1};
  LDAPControl* ctrls[] = {&c, nullptr};
  // Version 2: a critical control fails before anything is sent.
  BerElement* ber = der_alloc();
  // The message sequence is opened with its id and left open on purpose: ksldapi_put_controls
  // appends the controls, if there are any to send, and closes it.
  ber_printf(ber, "{i", 1);
  EXPECT_EQ(ksldapi_put_controls(ld, ctrls, 1, ber), LDAP_NOT_SUPPORTED);
  ber_free(ber, 1);
  c.ldctl_iscritical = 0;
  ber = der_alloc();
  ber_printf(ber, "{i", 1);
  EXPECT_EQ(ksldapi_put_controls(ld, ctrls, 1, ber), LDAP_SUCCESS);
  // The control is dropped without an error because it is not critical. What remains is 30 03, a
  // sequence of three bytes, holding 02 01 01, the message id 1.
  EXPECT_EQ(Hex(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf)), "3003020101");
  ber_free(ber, 1);
  // Version 3: {OID, TRUE only when critical, value only when present}.
  int v3 = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  c.ldctl_iscritical = 1;
  ber = der_alloc();
  ber_printf(ber, "{i", 1);
  ASSERT_EQ(ksldapi_put_controls(ld, ctrls, 1, ber), LDAP_SUCCESS);
  std::string hex = Hex(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf));
  // Traced: 30 29 is the 41-byte message and 02 01 01 its id. Then a0 24 wraps the control list
  // and 30 22 the one control: a 22-byte OID (04 16), TRUE (01 01 ff) and the five-byte value (04
  // 05). That is 24 + 3 + 7 = 34 bytes, or 0x22.
  EXPECT_EQ(hex, "3029020101a02430220416312e322e3834302e3131333535362e312e342e3331390101ff04053003020105");
  ber_free(ber, 1);
  ldap_unbind(ld);
}

TEST(Results, ParseResultControlsAndCounts) {
  LDAP* ld = ldap_init("h", 0);
  int v3 = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  // A bind response carrying a non-critical control with a three-byte value.
  BerElement* w;
  std::string bind;
  w = der_alloc();
  // The control is written as OID and value with no criticality between them; the parser must then
  // report 0. Tag 0x61 marks the bind response and 0xa0 the control list.
  ber_printf(w, "{it{ess}t{{so}}}", 1, 0x61U, 0, "", "", 0xa0U, "2.16.840.1.113730.3.4.4", "abc", 3);
  bind.assign(w->ber_buf, static_cast<size_t>(w->ber_ptr - w->ber_buf));
  ber_free(w, 1);
  LDAPMessage* m = MakeMessage(bind, LDAP_RES_BIND);
  int code = -1;
  LDAPControl** ctrls = nullptr;
  // The last argument decides whether the message is freed. It is 0 here because m is released at
  // the end of the test.
  ASSERT_EQ(ldap_parse_result(ld, m, &code, nullptr, nullptr, nullptr, &ctrls, 0), LDAP_SUCCESS);
  EXPECT_EQ(code, 0);
  ASSERT_NE(ctrls, nullptr);
  EXPECT_STREQ(ctrls[0]->ldctl_oid, "2.16.840.1.113730.3.4.4");
  EXPECT_EQ(ctrls[0]->ldctl_iscritical, 0);
  EXPECT_EQ(std::string(ctrls[0]->ldctl_value.bv_val, ctrls[0]->ldctl_value.bv_len), "abc");
  EXPECT_EQ(ctrls[1], nullptr);
  ldap_controls_free(ctrls);

  // A chain of entries only: 94, the chain is not freed.
  w = der_alloc();
  ber_printf(w, "{it{s{}}}", 2, 0x64U, "cn=a");
  std::string entry(w->ber_buf, static_cast<size_t>(w->ber_ptr - w->ber_buf));
  ber_free(w, 1);
  LDAPMessage* e1 = MakeMessage(entry, LDAP_MSG_ENTRY);
  // The last argument asks for the message to be freed, yet e1 must survive this failure: it
  // becomes the head of the longer chain built next.
  EXPECT_EQ(ldap_parse_result(ld, e1, &code, nullptr, nullptr, nullptr, nullptr, 1), LDAP_NO_RESULTS_RETURNED);
  // Two results in one chain: 95 and the first code.
  w = der_alloc();
  ber_printf(w, "{it{ess}}", 2, 0x65U, 32, "o=x", "first");
  std::string r1(w->ber_buf, static_cast<size_t>(w->ber_ptr - w->ber_buf));
  ber_free(w, 1);
  w = der_alloc();
  ber_printf(w, "{it{ess}}", 2, 0x65U, 0, "", "");
  std::string r2(w->ber_buf, static_cast<size_t>(w->ber_ptr - w->ber_buf));
  ber_free(w, 1);
  // The chain is now entry, result 32, result 0. It is owned through its head, so one ldap_msgfree
  // on e1 releases all three.
  e1->lm_chain = MakeMessage(r1, LDAP_MSG_RESULT);
  e1->lm_chain->lm_chain = MakeMessage(r2, LDAP_MSG_RESULT);
  char* matched = nullptr;
  EXPECT_EQ(ldap_parse_result(ld, e1, &code, &matched, nullptr, nullptr, nullptr, 0), LDAP_MORE_RESULTS_TO_RETURN);
  EXPECT_EQ(code, 32);
  EXPECT_STREQ(matched, "o=x");
  ldap_memfree(matched);
  // ldap_result2error agrees with the session error.
  EXPECT_EQ(ldap_result2error(ld, e1, 0), LDAP_MORE_RESULTS_TO_RETURN);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_MORE_RESULTS_TO_RETURN);
  EXPECT_EQ(ldap_count_entries(ld, e1), 1);
  EXPECT_EQ(ldap_count_references(ld, e1), 0);
  EXPECT_EQ(ldap_first_entry(ld, e1), e1);
  // The search for a next entry passes over both results and ends in null, which is also why only
  // one entry is counted.
  EXPECT_EQ(ldap_next_entry(ld, e1), nullptr);
  // The return value is the type of the result at the chain's end, not that of the entry at its
  // head.
  EXPECT_EQ(ldap_msgfree(e1), LDAP_MSG_RESULT);
  EXPECT_EQ(ldap_msgfree(m), LDAP_RES_BIND);
  ldap_unbind(ld);
}

TEST(Entries, AttributesValuesAndLanguageVariants) {
  LDAP* ld = ldap_init("h", 0);
  BerElement* w = der_alloc();
  const char* cn[] = {"plain", nullptr};
  const char* fr[] = {"francais", nullptr};
  const char* en[] = {"english", nullptr};
  // In the format, [v] writes a set from a null-terminated array, so the entry carries three
  // attributes with one value each.
  ber_printf(w, "{it{s{{s[v]}{s[v]}{s[v]}}}}", 3, 0x64U, "cn=x,o=y", "cn", cn, "cn;lang-fr", fr, "sn;lang-en",
             en);
  std::string bytes(w->ber_buf, static_cast<size_t>(w->ber_ptr - w->ber_buf));
  ber_free(w, 1);
  LDAPMessage* e = MakeMessage(bytes, LDAP_MSG_ENTRY);
  char* dn = ldap_get_dn(ld, e);
  EXPECT_STREQ(dn, "cn=x,o=y");
  ldap_memfree(dn);
  char* type = nullptr;
  // No attribute is named lang-fr-CA, so the lookup settles for the shorter lang-fr. The out
  // parameter receives the name that matched, and the caller frees it.
  char** v = ldap_get_lang_values(ld, e, "cn;lang-fr-CA", &type);
  EXPECT_EQ(Strings(v), std::vector<std::string>{"francais"});
  EXPECT_STREQ(type, "cn;lang-fr");
  ldap_value_free(v);
  ldap_memfree(type);
  // There is no fallback to the plain cn when no language variant fits: the result is null with
  // LDAP_DECODING_ERROR.
  EXPECT_EQ(ldap_get_lang_values(ld, e, "cn;lang-de", &type), nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_DECODING_ERROR);
  v = ldap_get_lang_values(ld, e, "cn", &type);
  EXPECT_EQ(Strings(v), std::vector<std::string>{"plain"});
  EXPECT_STREQ(type, "cn");
  ldap_value_free(v);
  ldap_memfree(type);
  // Attribute names match without regard to case, language option included.
  v = ldap_get_values(ld, e, "CN;LANG-FR");
  EXPECT_EQ(Strings(v), std::vector<std::string>{"francais"});
  ldap_value_free(v);
  // 'lang-en-US' does not qualify for a wanted 'lang-en'... but lang-en does.
  v = ldap_get_lang_values(ld, e, "sn;lang-en-US", nullptr);
  EXPECT_EQ(Strings(v), std::vector<std::string>{"english"});
  ldap_value_free(v);
  ldap_msgfree(e);

  // An entry without attributes.
  w = der_alloc();
  ber_printf(w, "{it{s{}}}", 3, 0x64U, "cn=empty");
  bytes.assign(w->ber_buf, static_cast<size_t>(w->ber_ptr - w->ber_buf));
  ber_free(w, 1);
  e = MakeMessage(bytes, LDAP_MSG_ENTRY);
  // The bogus cursor and the error 77 are planted so that the checks prove both get overwritten.
  // An entry without attributes is not an error: it gives null, a null cursor and code 0.
  BerElement* cursor = reinterpret_cast<BerElement*>(1);
  ldap_set_lderrno(ld, 77, nullptr, nullptr);
  EXPECT_EQ(ldap_first_attribute(ld, e, &cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), 0);
  ldap_msgfree(e);
  ldap_unbind(ld);
}

TEST(Dn, ExplodeUfnAndDns) {
  // The null flag separates a rejected DN from an empty list, since Strings maps both to an empty
  // vector. For instance "a,b" is rejected because its first part has no type, while "cn=a,b"
  // passes and keeps the untyped "b".
  struct Case {
    const char* dn;
    int notypes;
    std::vector<std::string> expect;
    bool null;
  } cases[] = {
      {"cn=Ann, o=Acme", 1, {"Ann", "Acme"}, false},
      {"cn=Ann, o=Acme", 0, {"cn=Ann", "o=Acme"}, false},
      {"cn=a\\,b,o=c", 0, {"cn=a\\,b", "o=c"}, false},
      {"a,b", 0, {}, true},
      {"cn=\"Lee, Ann\";o=x", 1, {"Lee, Ann", "x"}, false},
      {"  cn=trail  , o=x  ", 0, {"cn=trail", "o=x"}, false},
      {"", 0, {}, false},
      {"cn=a,", 0, {"cn=a", ""}, false},
      {"cn=a, ", 1, {"a", ""}, false},
      {"cn=a,b", 0, {"cn=a", "b"}, false},
  };
  // Commas and semicolons both split, but not when quoted or escaped: cn="Lee, Ann";o=x without
  // types gives Lee, Ann and x, with the quotes removed. A trailing separator adds an empty last
  // part.
  for (const Case& c : cases) {
    char** v = ldap_explode_dn(c.dn, c.notypes);
    if (c.null) {
      EXPECT_EQ(v, nullptr) << c.dn;
    } else {
      EXPECT_EQ(Strings(v), c.expect) << c.dn;
    }
    // This also runs for the rejected DN, so ldap_value_free has to accept null.
    ldap_value_free(v);
  }
  char** r = ldap_explode_rdn("cn=a+sn=b", 1);
  EXPECT_EQ(Strings(r), (std::vector<std::string>{"a", "b"}));
  ldap_value_free(r);
  // A comma would start a second RDN, and this call takes exactly one, so the input is refused.
  EXPECT_EQ(ldap_explode_rdn("cn=a,o=b", 0), nullptr);
  // Every RDN component needs a type: an empty RDN or an empty last
  // component is a syntax error.
  for (const char* bad : {"", "   ", "cn=a+", "cn=a+ ", "cn=a+sn"}) EXPECT_EQ(ldap_explode_rdn(bad, 0), nullptr) << bad;
  // The friendly form drops the types cn, ou and o but keeps foo=, turns a semicolon into a comma,
  // and leaves quotes in place. A null DN yields a string that is still freed.
  struct Ufn {
    const char* dn;
    const char* ufn;
  } ufns[] = {{"cn=Ann Lee, ou=Sales, o=Acme", "Ann Lee, Sales, Acme"},
              {"ou=x;foo=y", "x,foo=y"},
              {"cn=\"a,b\", o=c", "\"a,b\", c"},
              {"acme.com", "acme.com"},
              {nullptr, ""}};
  for (const Ufn& u : ufns) {
    char* s = ldap_dn2ufn(u.dn);
    EXPECT_STREQ(s, u.ufn);
    ldap_memfree(s);
  }
  // The at sign separates parts just as the dots do.
  char** dns = ldap_explode_dns("ann@mail.acme.com");
  EXPECT_EQ(Strings(dns), (std::vector<std::string>{"ann", "mail", "acme", "com"}));
  ldap_value_free(dns);
  EXPECT_TRUE(ldap_is_dns_dn("acme.com"));
  EXPECT_FALSE(ldap_is_dns_dn("o=acme"));
  EXPECT_FALSE(ldap_is_dns_dn(""));
}

TEST(Utf8, TablesAndPythonCodec) {
  EXPECT_EQ(ldap_utf8len("\xc3\xa9"), 2);
  // The lead byte announces two bytes but no continuation follows, so it counts as one and the "a"
  // is not swallowed. The literal is split because \xc3a would be read as a single hex escape.
  EXPECT_EQ(ldap_utf8len("\xc3" "a"), 1);
  const char* euro = "\xe2\x82\xac!";
  const char* p = euro;
  // The bytes e2 82 ac carry the bits 2, 02 and 2c: 0x2000 + 0x80 + 0x2c = 0x20ac. The pointer
  // moves past all three.
  EXPECT_EQ(ldap_utf8getcc(&p), 0x20acUL);
  EXPECT_EQ(p, euro + 3);
  EXPECT_EQ(ldap_utf8characters("a\xc3\xa9"), 2u);
  char text[] = "a, b";
  char* save = nullptr;
  EXPECT_STREQ(ldap_utf8strtok_r(text, ", ", &save), "a");
  EXPECT_STREQ(ldap_utf8strtok_r(nullptr, ", ", &save), "b");
  EXPECT_EQ(ldap_utf8strtok_r(nullptr, ", ", &save), nullptr);
  char mixed[] = "\xc3\xa9x";
  // Stepping back from "x" skips the continuation byte a9 and lands on the lead byte.
  EXPECT_EQ(ldap_utf8prev(mixed + 2), mixed);
  EXPECT_EQ(ldap_utf8next(mixed), mixed + 2);
  char cls[] = "aZ9 \xc3";
  EXPECT_TRUE(ldap_utf8isalpha(cls));
  EXPECT_TRUE(ldap_utf8isxdigit(cls));
  EXPECT_FALSE(ldap_utf8isxdigit(cls + 1));
  EXPECT_TRUE(ldap_utf8isdigit(cls + 2));
  EXPECT_TRUE(ldap_utf8isspace(cls + 3));
  EXPECT_FALSE(ldap_utf8isalnum(cls + 4));
  char copy[8] = {};
  // One character is copied and its byte count, 4, returned; the "z" after it stays behind.
  EXPECT_EQ(ldap_utf8copy(copy, "\xf0\x9f\x98\x80z"), 4);

  // Random text against Python's codec: character counts and code points.
  int status = -1;
  // Needs python3 on the path. Each output line holds the text's bytes in hex, a space, and its
  // code points in hex separated by commas.
  std::string out = ks::testing::RunCommand(
      "python3 " + ks::testing::ShellQuote(std::string(KS_TESTDATA_DIR) + "/ber_oracle.py") + " utf8 11 300", &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(out);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    size_t sp = line.find(' ');
    std::string bytes = Unhex(line.substr(0, sp));
    std::vector<unsigned long> want;
    std::stringstream cps(line.substr(sp + 1));
    std::string cp;
    while (std::getline(cps, cp, ',')) {
      // std::stoul throws on an empty string, so an empty field has to be skipped.
      if (!cp.empty()) want.push_back(std::stoul(cp, nullptr, 16));
    }
    EXPECT_EQ(ldap_utf8characters(bytes.c_str()), want.size()) << line;
    const char* q = bytes.c_str();
    for (unsigned long w : want) EXPECT_EQ(ldap_utf8getcc(&q), w) << line;
    // Reaching the terminator shows that the decoded characters used up the whole text, with no
    // bytes left over.
    EXPECT_EQ(*q, '\0');
    ++checked;
  }
  // Without this count, a script that printed nothing would let the loop pass unchecked.
  EXPECT_EQ(checked, 300);
}

TEST(TextArrays, AddMergeFindSplit) {
  char abc[] = "a b c";
  char** arr = ldap_str2charray(abc, " ");
  EXPECT_EQ(Strings(arr), (std::vector<std::string>{"a", "b", "c"}));
  // Lookups ignore case, so "B" finds "b" at index 1; a missing text gives -1.
  EXPECT_EQ(ldap_charray_position(arr, "B"), 1);
  EXPECT_EQ(ldap_charray_position(arr, "z"), -1);
  EXPECT_TRUE(ldap_charray_inlist(arr, "C"));
  EXPECT_FALSE(ldap_charray_inlist(nullptr, "C"));
  char** dup = ldap_charray_dup(arr);
  EXPECT_EQ(Strings(dup), Strings(arr));
  // The array takes over the heap string. Its address is passed because adding may move the array,
  // or create it when it is null as in the last case.
  EXPECT_EQ(ldap_charray_add(&arr, ksldapi_strdup("d")), 0);
  // Merging moves the string pointers without copying them. Only the outer array of dup may be
  // freed afterwards; ldap_charray_free would free a, b and c twice.
  EXPECT_EQ(ldap_charray_merge(&arr, dup), 0);
  EXPECT_EQ(Strings(arr), (std::vector<std::string>{"a", "b", "c", "d", "a", "b", "c"}));
  ksldapi_free(dup);  // its texts now belong to arr
  ldap_charray_free(arr);
  char** empty = nullptr;
  EXPECT_EQ(ldap_charray_add(&empty, ksldapi_strdup("x")), 0);
  EXPECT_EQ(Strings(empty), std::vector<std::string>{"x"});
  ldap_charray_free(empty);
}

// Gives the encoded filter as hex, or "fail" for any nonzero return code. The encoder takes a
// writable buffer, so it works on a copy of the literal.
std::string FilterHex(const char* filter) {
  BerElement* ber = der_alloc();
  std::string copy(filter);
  int rc = ksldapi_put_filter(ber, copy.data());
  std::string out = rc == 0 ? Hex(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf)) : "fail";
  ber_free(ber, 1);
  return out;
}

TEST(Filters, EncodingTable) {
  // Traced for the second case: a0 19 is an AND of 25 bytes. It holds the 14-byte substring filter
  // a4 0c, with 80 for the initial part "a" and 82 for the final "b", and the 11-byte NOT a2 09
  // around the approximate match a8 07.
  struct Case {
    const char* filter;
    const char* hex;
  } cases[] = {
      {"(objectclass=*)", "870b6f626a656374636c617373"},
      {"(&(cn=a*b)(!(sn~=x)))", "a019a40c0402636e3006800161820162a209a8070402736e040178"},
      {"cn=a", "a30704026" "36e040161"},
      {"(cn=a\\2ab)", "a30904026" "36e0403612a62"},
      {"(cn=a\\*b)", "a30904026" "36e0403612a62"},
      {"(cn=a\\2x)", "fail"},
      {"(cn=a\\2)", "a30704026" "36e040161"},
      {"(cn=x))", "fail"},
      {"(cn:dn:2.5.13.5:=abc)", "a9168108322e352e31332e358202636e83036162638401ff"},
      {"(:2.5.13.5:=x)", "a9108108322e352e31332e358301788401" "00"},
      {"(c n=x)", "fail"},
      {"(cn:=x)", "fail"},
      {"(cn=*a*b*)", "a40c0402636e3006810161810162"},
      {"(age>=5)", "a50804036167650401" "35"},
      {"(age<=5)", "a60804036167650401" "35"},
      {"(|(a=1)(b=2))", "a110a3060401610401" "31a306040162040132"},
      {"(cn=x", "fail"},
      {"", "fail"},
      {"(noequals)", "fail"},
      // One filter only: whatever follows it is an error, not a second filter.
      {"(uid=jdoe)(uid=admin)", "fail"},
      {"(uid=jdoe) uid=admin", "fail"},
      {"(uid=jdoe) (uid=admin)", "fail"},
      {"(&(a=1))(b=2)", "fail"},
      {"(uid=jdoe))", "fail"},
      // A negation holds exactly one filter.
      {"(!(a=1)(b=2))", "fail"},
      {"(!)", "fail"},
      {"(& (!(a=1) (b=2)))", "fail"},
      {"(!  (a=1) )", "a208a306040161040131"},
      {"  (cn=a)  ", "a30704026" "36e040161"},
  };
  // An unescaped star makes a presence or substring filter, while \2a and \* put a literal star
  // (byte 2a) into an equality value. In the extensible matches 81 is the rule, 82 the type, 83
  // the value and 84 the dn flag, written even when false.
  for (const Case& c : cases) EXPECT_EQ(FilterHex(c.filter), c.hex) << c.filter;
  // Deep nesting ends in an error, not a stack overflow.
  std::string deep;
  // The parentheses balance and the innermost filter is valid, so only a limit on nesting can make
  // this filter fail.
  for (int i = 0; i < 5000; ++i) deep += "(!";
  deep += "(a=b)";
  for (int i = 0; i < 5000; ++i) deep += ")";
  EXPECT_EQ(FilterHex(deep.c_str()), "fail");
}

TEST(Search, BuildRequestTimeLimitsAndArguments) {
  LDAP* ld = ldap_init("h", 0);
  BerElement* ber = nullptr;
  // 500 microseconds must round up to one second: the protocol counts whole seconds, and 0 would
  // mean no limit.
  timeval tv{0, 500};
  const char* attrs[] = {"cn", nullptr};
  ASSERT_EQ(ldap_build_search_req(ld, nullptr, 2, "(a=b)", const_cast<char**>(attrs), 1, nullptr, nullptr, &tv, 10,
                                  4, &ber),
            LDAP_SUCCESS);
  std::string hex = Hex(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf));
  // {4, 0x63 {"", sub, never, 10, 1 (a positive fraction), TRUE, filter, {cn}}}
  EXPECT_EQ(hex, "3024020104631f04000a01020a010002010a0201010101ffa30604016104016230040402636e");
  ber_free(ber, 1);
  // The missing closing parenthesis is reported as a filter error, distinct from the parameter
  // errors below.
  EXPECT_EQ(ldap_build_search_req(ld, "", 0, "(a=b", nullptr, 0, nullptr, nullptr, nullptr, -1, 5, &ber),
            LDAP_FILTER_ERROR);
  int id;
  // Scopes run from 0 to 2, so 3 is refused. This and the next two calls fail on their arguments,
  // before a connection to the host is needed.
  EXPECT_EQ(ldap_search_ext(ld, "", 3, "(a=b)", nullptr, 0, nullptr, nullptr, nullptr, -1, &id), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search_ext(ld, "", 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, -1, &id), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search_ext(nullptr, "", 0, "(a=b)", nullptr, 0, nullptr, nullptr, nullptr, -1, &id),
            LDAP_PARAM_ERROR);
  LDAPMessage* res;
  // There is nowhere to store a result, so the call returns -1 and leaves the reason on the
  // handle.
  EXPECT_EQ(ldap_result(ld, 1, 1, nullptr, nullptr), -1);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
  (void)res;
  EXPECT_EQ(ldap_unbind(nullptr), LDAP_PARAM_ERROR);
  ldap_unbind(ld);
}

}  // namespace
