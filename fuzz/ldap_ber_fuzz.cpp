// Arbitrary bytes through the LDAP client's parsers of outside input: the
// message reader (socket buffer, fed in uneven pieces), ber_scanf with the
// formats the library uses, result, reference, entry and control parsing,
// the filter, DN and URL parsers, and the filter-configuration and
// search-preference readers.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap/ldap.h"
#include "ldap/ldap_internal.h"

namespace {

struct Feed {
  const uint8_t* data;
  size_t size;
  size_t pos;
};
Feed g_feed;

// Reads in pieces of 1 to 7 bytes, then "would block" once per piece.
int FeedRead(int, void* buf, int len) {
  static bool block = false;
  if (g_feed.pos >= g_feed.size) return 0;
  block = !block;
  if (block) {
    errno = EAGAIN;
    return -1;
  }
  size_t piece = 1 + g_feed.data[g_feed.pos] % 7;
  if (piece > static_cast<size_t>(len)) piece = static_cast<size_t>(len);
  if (piece > g_feed.size - g_feed.pos) piece = g_feed.size - g_feed.pos;
  std::memcpy(buf, g_feed.data + g_feed.pos, piece);
  g_feed.pos += piece;
  return static_cast<int>(piece);
}

void ScanAll(BerElement* ber, LDAP* ld, int msgtype) {
  static const char* kFormats[] = {"{iaa", "{a{", "{v}", "{V}", "iBx", "{ioOn}", "{bte}", "T{l", "[s]"};
  for (const char* fmt : kFormats) {
    BerElement* copy = ber_dup(ber);
    if (!copy) continue;
    char* a = nullptr;
    char* b = nullptr;
    char** v = nullptr;
    berval** bv = nullptr;
    berval o{};
    berval* O = nullptr;
    ber_int_t i = 0;
    ber_len_t l = 0;
    ber_tag_t t = 0;
    char buf[32];
    ber_len_t buflen = sizeof buf;
    std::string f(fmt);
    if (f == "{iaa") ber_scanf(copy, fmt, &i, &a, &b);
    if (f == "{a{") ber_scanf(copy, fmt, &a);
    if (f == "{v}") ber_scanf(copy, fmt, &v);
    if (f == "{V}") ber_scanf(copy, fmt, &bv);
    if (f == "iBx") ber_scanf(copy, fmt, &i, &a, &l);
    if (f == "{ioOn}") ber_scanf(copy, fmt, &i, &o, &O);
    if (f == "{bte}") ber_scanf(copy, fmt, &i, &t, &i);
    if (f == "T{l") ber_scanf(copy, fmt, &t, &l);
    if (f == "[s]") ber_scanf(copy, fmt, buf, &buflen);
    free(a);
    free(b);
    free(o.bv_val);
    ber_bvfree(O);
    ldap_value_free(v);
    ber_bvecfree(bv);
    ber_free(copy, 0);
  }
  // The response parsers, as the result reader and the entry readers run them.
  auto* m = static_cast<LDAPMessage*>(calloc(1, sizeof(LDAPMessage)));
  m->lm_msgtype = msgtype;
  m->lm_ber = ber_dup(ber);
  int code;
  char *matched = nullptr, *text = nullptr, **refs = nullptr;
  LDAPControl** ctrls = nullptr;
  if (ldap_parse_result(ld, m, &code, &matched, &text, &refs, &ctrls, 0) == LDAP_SUCCESS) {
    ldap_memfree(matched);
    ldap_memfree(text);
    ldap_value_free(refs);
    ldap_controls_free(ctrls);
  }
  char** urls = nullptr;
  if (ksldapi_parse_reference(ld, m->lm_ber, &urls, &ctrls) == LDAP_SUCCESS) {
    ldap_value_free(urls);
    ldap_controls_free(ctrls);
  }
  m->lm_msgtype = LDAP_MSG_ENTRY;
  ldap_memfree(ldap_get_dn(ld, m));
  BerElement* cursor = nullptr;
  for (char* a = ldap_first_attribute(ld, m, &cursor); a; a = ldap_next_attribute(ld, m, cursor)) {
    ldap_value_free_len(ldap_get_values_len(ld, m, a));
    ldap_memfree(a);
  }
  ldap_ber_free(cursor, 0);
  char* chosen = nullptr;
  ldap_value_free(ldap_get_lang_values(ld, m, "cn;lang-en-US", &chosen));
  ldap_memfree(chosen);
  if (ldap_get_entry_controls(ld, m, &ctrls) == LDAP_SUCCESS) ldap_controls_free(ctrls);
  ber_free(m->lm_ber, 0);
  free(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LDAP* ld = ldap_init("127.0.0.1", 389);
  // Messages through a socket buffer, in pieces, as from a server.
  g_feed = {data, size, 0};
  Sockbuf* sb = ber_sockbuf_alloc();
  int max = 1 << 20;
  ber_sockbuf_set_option(sb, LBER_SOCKBUF_OPT_MAX_INCOMING_SIZE, &max);
  ber_sockbuf_set_option(sb, LBER_SOCKBUF_OPT_READ_FN, reinterpret_cast<void*>(&FeedRead));
  BerElement* ber = ber_alloc_t(0);
  for (int guard = 0; guard < 4096 && ber; ++guard) {
    ber_len_t len;
    errno = 0;
    ber_tag_t tag = ber_get_next(sb, &len, ber);
    if (tag == LBER_DEFAULT) {
      if (errno == EAGAIN) continue;
      break;
    }
    ber_int_t id;
    if (ber_get_int(ber, &id) != LBER_ERROR) {
      ber_len_t l;
      ber_tag_t op = ber_peek_tag(ber, &l);
      ScanAll(ber, ld, static_cast<int>(op == LBER_ERROR ? 0x65 : op));
    }
    ber_free(ber, 1);
    ber = ber_alloc_t(0);
  }
  ber_free(ber, 1);
  ber_sockbuf_free(sb);

  // The same bytes as filter, DN and URL texts.
  std::string text(reinterpret_cast<const char*>(data), size);
  BerElement* f = der_alloc();
  if (ksldapi_put_filter(f, text.data()) == 0) {
    // An accepted text is exactly one filter: one element filling the whole
    // encoding, never a second filter after it.
    berval enc{static_cast<ber_len_t>(f->ber_ptr - f->ber_buf), f->ber_buf};
    BerElement* r = ber_init(&enc);
    ber_len_t len = 0;
    if (!r || ber_skip_tag(r, &len) == LBER_ERROR || r->ber_ptr + len != r->ber_end) __builtin_trap();
    ber_free(r, 1);
  }
  ber_free(f, 1);
  ldap_value_free(ldap_explode_dn(text.c_str(), 0));
  ldap_value_free(ldap_explode_rdn(text.c_str(), 1));
  ldap_memfree(ldap_dn2ufn(text.c_str()));
  LDAPURLDesc* lud = nullptr;
  if (ksldapi_url_parse(text.c_str(), &lud, 0) == 0) ldap_free_urldesc(lud);
  ldap_utf8characters(text.c_str());
  // And as configuration files.
  if (LDAPFiltDesc* fd = ldap_init_getfilter_buf(text.data(), static_cast<long>(text.size()))) {
    for (LDAPFiltInfo* fi = ldap_getfirstfilter(fd, ".*", "a b(c)*"); fi; fi = ldap_getnextfilter(fd)) {
    }
    ldap_getfilter_free(fd);
  }
  ldap_searchobj* so = nullptr;
  if (ldap_init_searchprefs_buf(text.data(), static_cast<long>(text.size()), &so) == 0) ldap_free_searchprefs(so);
  char out[256];
  ldap_build_filter(out, sizeof out, text.c_str(), "(&", ")", "cn", "v(*)", nullptr);
  return 0;
}
