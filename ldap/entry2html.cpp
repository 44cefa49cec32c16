// An entry written as HTML: a heading with the entry's name and a table of
// its attributes and values, every text escaped for HTML.
#include <cstring>
#include <string>

#include "ldap/ldap_internal.h"
#include "platform/base/html.h"

namespace {

// Renders one search entry as a whole HTML page or as a bare fragment and passes it to a caller's
// write callback. The markup is first built in one string, so an early error means the callback
// has seen nothing. Names and values pass through Html, the DN in the link goes through UrlEscape,
// and a value that Printable rejects is replaced by a fixed note.
std::string Html(const char* s, size_t n) { return ks::base::HtmlEscape(std::string_view(s, n)); }

// A null pointer becomes an empty text, since strlen must not be given null.
std::string Html(const char* s) { return Html(s, s ? std::strlen(s) : 0); }

// Works byte by byte, so "cn=a b" gives "cn=a%20b" and a two-byte UTF-8 character gives two
// escapes. The result holds no quote, ampersand or angle bracket, so it can stand in the HREF
// without Html.
std::string UrlEscape(const char* s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned: with a signed char, a byte from 0x80 up would give a negative
  // index into hex.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || std::strchr("-_.=,", *p)) {
      out.push_back(static_cast<char>(*p));
    } else {
      out.push_back('%');
      out.push_back(hex[*p >> 4]);
      out.push_back(hex[*p & 15]);
    }
  }
  return out;
}

// Whether a value can be shown as text (no control bytes but tab and line
// breaks).
bool Printable(const berval* v) {
  for (ber_len_t i = 0; i < v->bv_len; ++i) {
    auto c = static_cast<unsigned char>(v->bv_val[i]);
    // Bytes from 0x80 up pass, so UTF-8 counts as text; an embedded zero byte makes the value
    // binary.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

int ldap_entry2html(LDAP* ld, char* buf, LDAPMessage* entry, ldap_disptmpl* tmpl, char** defattrs, char*** defvals,
                    writeptype writeproc, void* writeparm, const char* eol, int rdncount, unsigned long opts,
                    const char* urlprefix, const char* base) {
  (void)buf;
  (void)defattrs;
  (void)defvals;
  (void)base;
  if (!ld) return LDAP_PARAM_ERROR;
  if (!entry || !writeproc || entry->lm_msgtype != LDAP_MSG_ENTRY) return ksldapi_set_error(ld, LDAP_PARAM_ERROR);
  if (tmpl) return ksldapi_set_error(ld, LDAP_NOT_SUPPORTED);
  if (!eol) eol = "\n";
  std::string out;
  auto line = [&](const std::string& s) { out += s + eol; };
  char* dn = ldap_get_dn(ld, entry);
  if (!dn) return ldap_get_lderrno(ld, nullptr, nullptr);
  // The heading: the user-friendly form of the first rdncount RDNs.
  std::string title;
  // The 1 drops the attribute types: "cn=web,o=x" gives the title "web, x", or just "web" when
  // rdncount is 1.
  char** rdns = ldap_explode_dn(dn, 1);
  if (rdns) {
    for (int i = 0; rdns[i] && (rdncount <= 0 || i < rdncount); ++i) {
      if (i) title += ", ";
      title += rdns[i];
    }
    ldap_value_free(rdns);
  } else {
    title = dn;
  }
  if (!(opts & LDAP_DISP_OPT_HTMLBODYONLY)) {
    line("<HTML><HEAD><TITLE>" + Html(title.c_str()) + "</TITLE></HEAD><BODY>");
  }
  if (urlprefix) {
    line("<H3><A HREF=\"" + Html(urlprefix) + UrlEscape(dn) + "\">" + Html(title.c_str()) + "</A></H3>");
  } else {
    line("<H3>" + Html(title.c_str()) + "</H3>");
  }
  line("<TABLE>");
  BerElement* cursor = nullptr;
  for (char* a = ldap_first_attribute(ld, entry, &cursor); a; a = ldap_next_attribute(ld, entry, cursor)) {
    std::string cell;
    berval** vals = ldap_get_values_len(ld, entry, a);
    for (int i = 0; vals && vals[i]; ++i) {
      if (i) cell += "<BR>";
      cell += Printable(vals[i]) ? Html(vals[i]->bv_val, vals[i]->bv_len) : "(binary value)";
    }
    ldap_value_free_len(vals);
    line("<TR><TD VALIGN=\"top\"><B>" + Html(a) + "</B></TD><TD>" + cell + "</TD></TR>");
    ldap_memfree(a);
  }
  // The 0 frees the cursor but not the buffer it reads, which belongs to the entry.
  ldap_ber_free(cursor, 0);
  line("</TABLE>");
  if (!(opts & LDAP_DISP_OPT_HTMLBODYONLY)) line("</BODY></HTML>");
  ldap_memfree(dn);
  size_t off = 0;
  while (off < out.size()) {
    // The callback may take less than it is offered: 5000 bytes at 2000 a call need three calls.
    // Zero or a negative count ends the loop, which could otherwise spin forever.
    int n = writeproc(writeparm, out.data() + off, static_cast<int>(out.size() - off));
    if (n <= 0) return ksldapi_set_error(ld, LDAP_LOCAL_ERROR);
    off += static_cast<size_t>(n);
  }
  return ksldapi_set_error(ld, LDAP_SUCCESS);
}
