// Attribute syntax handlers: the value conversions and the handler of
// every syntax.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "gateway/context.h"
#include "gateway/escape.h"
#include "gateway/pelk_display.h"
#include "gateway/pelk_html.h"
#include "gateway/pelk_syntax.h"
#include "gateway/pelk_template.h"
#include "gateway/pelk_util.h"

namespace {

// Gregorian rule: 2000 is a leap year (divisible by 400), 1900 is not (divisible by 100 only).
bool IsLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the first of January of year y (negative before).
long long DaysToYear(long long y) {
  // Counts year by year: 1970 gives 0, 1972 gives 730, 1969 gives -365. The loop stays short
  // because pelk_gm_mktime refuses years above 9999.
  long long days = 0;
  if (y >= 1970) {
    for (long long k = 1970; k < y; ++k) days += IsLeap(k) ? 366 : 365;
  } else {
    for (long long k = y; k < 1970; ++k) days -= IsLeap(k) ? 366 : 365;
  }
  return days;
}

// Reads n decimal digits at s; false when one is not a digit.
bool Digits(const char* s, int n, int* out) {
  // A NUL is not a digit, so reading stops at the end of a short text. *out is set only on
  // success, and n must be small enough for the number to fit an int.
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool AllDigits(const char* s, int n) {
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Uses malloc because callers release the result with free(). Null when memory runs out.
char* Dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

time_t pelk_gm_mktime(const struct tm* tm) {
  // Days before each month in a common year. The leap day is added separately below, from March
  // (tm_mon 2) on.
  static const int kMonthDays[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // A null tm is refused as well. Note that -1 is also the correct answer for 1969-12-31 23:59:59,
  // so a caller that accepts such times has to tell the two apart, as pelk_time2text does.
  if (!tm || tm->tm_sec < 0 || tm->tm_sec > 59 || tm->tm_min < 0 || tm->tm_min > 59 || tm->tm_hour < 0 ||
      tm->tm_hour > 24 || tm->tm_mday < 1 || tm->tm_mday > 31 || tm->tm_mon < 0 || tm->tm_mon > 11 ||
      tm->tm_year < 0 || tm->tm_year > 9999) {
    return -1;
  }
  long long year = tm->tm_year < 100 ? tm->tm_year + 1900 : tm->tm_year;
  // For 1 March 2000: 10957 days to the year, 59 to March, 1 leap day and 1 - 1 for the day give
  // 11017, or 951868800 seconds at midnight.
  long long days = DaysToYear(year) + kMonthDays[tm->tm_mon] + (tm->tm_mon >= 2 && IsLeap(year) ? 1 : 0) +
                   tm->tm_mday - 1;
  return static_cast<time_t>(((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec);
}

char* pelk_time2text(const char* value, int dateonly) {
  if (!value) return nullptr;
  const size_t len = std::strlen(value);
  auto as_written = [&] { return Dup(value); };
  // The shortest form is 12 digits and a zone character, 13 in all. From here the length alone
  // chooses the form: 15 or more is read with a four-digit year, 13 or 14 with a two-digit one.
  if (len < 13) return as_written();
  struct tm tm{};
  int fields[6];
  char zone;
  long offset = 0;  // seconds east of UTC
  if (len >= 15) {
    // All 14 digits are checked at once, so the results of the Digits calls below need no test.
    if (!AllDigits(value, 14)) return as_written();
    Digits(value, 4, &fields[0]);
    // Field i starts at 2 + 2 * i: the month at 4, the day at 6, and so on to the seconds at 12.
    for (int i = 1; i < 6; ++i) Digits(value + 2 + 2 * i, 2, &fields[i]);
    const char* p = value + 14;
    if (*p == '.' || *p == ',') {
      // A fraction of a second: read past it, it is not shown.
      ++p;
      if (*p < '0' || *p > '9') return as_written();
      while (*p >= '0' && *p <= '9') ++p;
      // A zone must follow the fraction; "20240101120000.5" is returned as written.
      if (!*p) return as_written();
    }
    zone = *p;
    if (zone == '+' || zone == '-') {
      int hh, mm;
      // The length is tested first so that both Digits calls stay inside the text.
      if (std::strlen(p) < 5 || !Digits(p + 1, 2, &hh) || !Digits(p + 3, 2, &mm) || hh > 23 || mm > 59) {
        return as_written();
      }
      // "+0130" becomes 5400 seconds, which are subtracted further down to reach UTC. The zone is
      // then set to 'Z' so that no sign is appended to the text.
      offset = (zone == '+' ? 1 : -1) * (hh * 3600L + mm * 60L);
      zone = 'Z';
    }
  } else {
    // The short form: two-digit year, and one zone character after it.
    for (int i = 0; i < 6; ++i) {
      if (!Digits(value + 2 * i, 2, &fields[i])) return as_written();
    }
    // The century is settled here because pelk_gm_mktime would count any year below 100 from 1900.
    fields[0] += fields[0] < 50 ? 2000 : 1900;
    zone = value[12];
  }
  tm.tm_year = fields[0];
  // A month of "00" becomes -1, which pelk_gm_mktime refuses.
  tm.tm_mon = fields[1] - 1;
  tm.tm_mday = fields[2];
  tm.tm_hour = fields[3];
  tm.tm_min = fields[4];
  tm.tm_sec = fields[5];
  time_t t = pelk_gm_mktime(&tm);
  // The second before 1970 legitimately gives -1. Any other -1 means a field out of range.
  if (t == -1 && !(tm.tm_year == 1969 && tm.tm_mon == 11 && tm.tm_mday == 31 && tm.tm_hour == 23 &&
                   tm.tm_min == 59 && tm.tm_sec == 59)) {
    return as_written();
  }
  t -= offset;
  char buf[64];
  if (!ctime_r(&t, buf)) return as_written();
  std::string text = buf;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (zone != 'Z') text += zone;
  // In "Thu Jan  1 00:00:00 1970" the first 11 characters are the date and its blank; the next 9
  // are the time and its blank. Removing them leaves the year and any appended zone character.
  if (dateonly && text.size() >= 20) text.erase(11, 9);
  return Dup(text);
}

int pelk_href_or_within(int argc, char** argv, const char* text, const char* value) {
  // "href" wins when both arguments are given. Display handlers call this first and write their
  // own form only when it answers 0.
  if (const char* href = get_arg_by_name("href", argc, argv)) {
    pelk_html_href(nullptr, href, text, value, get_arg_by_name("hrefextra", argc, argv));
    return 1;
  }
  if (const char* within = get_arg_by_name("within", argc, argv)) {
    pelk_substitute_and_output(within, "--value--", value ? value : "", 1);
    return 1;
  }
  return 0;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace ks::gateway {

// A non-null value gives one line more than it has "$": "a$b" gives two lines and a count of 1,
// and an empty value gives one empty line. Null gives no lines.
std::vector<std::string> MlsLines(const char* value, int* count) {
  if (count) *count = 0;
  std::vector<std::string> lines;
  if (!value) return lines;
  lines.emplace_back();
  for (const char* p = value; *p; ++p) {
    if (*p == '$') {
      lines.emplace_back();
      if (count) ++*count;
    } else if (*p == '\\') {
      // Stops at a cut-off escape and keeps what was decoded so far. The test also keeps p[2] from
      // being read past the end.
      if (!p[1] || !p[2]) break;
      int hi = HexDigit(p[1]), lo = HexDigit(p[2]);
      // "\00" is refused because a NUL byte would end the text for C callers. Only the backslash
      // is consumed, so the characters after it are read normally: in "\$5" the "$" still ends a
      // line.
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
        lines.back() += '\\';  // not an escape: kept as written
        continue;
      }
      // "\24" gives 2 * 16 + 4 = 36, a "$" that belongs to the line and does not end it. The
      // loop's own step passes the backslash, p += 2 the digits.
      lines.back() += static_cast<char>(hi * 16 + lo);
      p += 2;
    } else {
      lines.back() += *p;
    }
  }
  return lines;
}

}  // namespace ks::gateway

char* pelk_mls2text(const char* value, const char* sep, int* count) {
  if (count) *count = 0;
  if (!value) return nullptr;
  std::string out;
  bool first = true;
  for (const std::string& line : ks::gateway::MlsLines(value, count)) {
    // A null sep joins the lines with nothing between them.
    if (!first) out += sep ? sep : "";
    first = false;
    out += line;
  }
  return Dup(out);
}

int pelk_strcmp_values(const char** a, const char** b) { return std::strcmp(*a, *b); }

// The syntax handlers.

namespace {

using ks::gateway::HtmlEscape;
using ks::gateway::UrlEscape;
using ks::gateway::Write;

const char* Arg(const pelkattrinfo* info, const char* name) {
  return get_arg_by_name(name, info->pai_argc, info->pai_argv);
}

int Count(char** values) {
  int n = 0;
  while (values && values[n]) ++n;
  return n;
}

const char* HrefExtra(const pelkattrinfo* info) { return Arg(info, "hrefextra"); }

// Writes each value through fn, with "<BR>\n" between them.
template <typename F>
void EachValue(const pelkattrinfo* info, int limit, const char* between, F&& fn) {
  // A negative limit means all values. The separator is written between values, not after the
  // last.
  int n = Count(info->pai_values);
  if (limit >= 0 && limit < n) n = limit;
  for (int i = 0; i < n; ++i) {
    fn(info->pai_values[i]);
    if (i + 1 < n) Write(between);
  }
}

void TextDisplay(pelkattrinfo* info) {
  // These types show a choice of controls instead of the values, which pelk_emit_toggle writes.
  if (info->pai_type == PELK_FIELD_RADIO || info->pai_type == PELK_FIELD_CHECKBOX) {
    pelk_emit_toggle(info, "", info->pai_type);
    return;
  }
  int shown = pelk_numfields(info->pai_argc, info->pai_argv, Count(info->pai_values));
  EachValue(info, shown, "<BR>\n", [&](const char* v) {
    if (!pelk_href_or_within(info->pai_argc, info->pai_argv, v, v)) Write(HtmlEscape(v));
  });
}

void DomainDisplay(pelkattrinfo* info) {
  EachValue(info, -1, "<BR>\n", [&](const char* v) {
    std::string domain(v);
    // "A:b" is shown as "A"; without a colon, find answers npos and the whole value stays. The
    // template's link still gets the full value.
    domain = domain.substr(0, domain.find(':'));
    if (!pelk_href_or_within(info->pai_argc, info->pai_argv, domain.c_str(), v)) Write(HtmlEscape(domain));
  });
}

// The lines of a multi-line value, each escaped, joined by sep.
std::string MlsHtml(const char* value, const char* sep) {
  std::string out;
  bool first = true;
  // Escapes line by line so that sep can be markup: escaping the joined text would turn "<BR>"
  // into visible characters.
  for (const std::string& line : ks::gateway::MlsLines(value, nullptr)) {
    if (!first) out += sep;
    first = false;
    out += HtmlEscape(line);
  }
  return out;
}

void MlsDisplay(pelkattrinfo* info) {
  // Values are two breaks apart because one break already separates the lines within a value. The
  // decoded text with line feeds serves the template's link; the page itself gets the lines from
  // MlsHtml.
  EachValue(info, -1, "<BR><BR>\n", [&](const char* v) {
    char* text = pelk_mls2text(v, "\n", nullptr);
    if (!pelk_href_or_within(info->pai_argc, info->pai_argv, text, v)) Write(MlsHtml(v, "<BR>\n"));
    std::free(text);
  });
}

void MlsEdit(pelkattrinfo* info) {
  const char* prefix = pelk_field_prefix(info, 1);
  // The quoted option is passed on as its own bit among the field flags. The focus flag is left
  // out when an entry is being added.
  int flags = static_cast<int>(info->pai_options & PELK_OPT_QUOTED) |
              ((info->pai_options & PELK_OPT_ADDING) ? PELK_FF_CHANGE : PELK_FF_CHANGE | PELK_FF_FOCUS);
  std::vector<std::string> converted;
  for (int i = 0; info->pai_values && info->pai_values[i]; ++i) {
    char* text = pelk_mls2text(info->pai_values[i], "\n", nullptr);
    converted.emplace_back(text ? text : "");
    std::free(text);
  }
  std::vector<char*> vals;
  // The pointers are taken only once converted is complete, since a growing vector may move its
  // strings. Do not change converted while vals is in use.
  for (std::string& s : converted) vals.push_back(s.data());
  vals.push_back(nullptr);
  if (info->pai_type == PELK_FIELD_TEXTAREA) {
    // Without values one empty text area is still written, so that a value can be entered.
    if (converted.empty()) {
      pelk_emit_textarea(info->pai_argc, info->pai_argv, info->pai_attr, nullptr, 0, prefix, flags);
      return;
    }
    for (size_t i = 0; i < converted.size(); ++i) {
      char* one[2] = {vals[i], nullptr};
      pelk_emit_textarea(info->pai_argc, info->pai_argv, info->pai_attr, one, 1, prefix, flags);
      if (i + 1 < converted.size()) Write("<BR>\n");
    }
    return;
  }
  // Without values null is passed, not an array holding just the terminator.
  pelk_emit_input_fields(info->pai_argc, info->pai_argv, info->pai_attr, converted.empty() ? nullptr : vals.data(),
                         prefix, info->pai_type, flags);
}

// The link text of a DN value: "label", or its first "dncomponents"
// components (with their types under "dntags"), or the value itself.
std::string DnText(const pelkattrinfo* info, const char* value) {
  if (const char* label = Arg(info, "label")) return label;
  if (!std::strchr(value, '=')) return value;
  // The last argument of ldap_explode_dn drops the attribute types when it is 1.
  char** parts = ldap_explode_dn(value, (info->pai_options & PELK_OPT_DNTAGS) ? 0 : 1);
  if (!parts) return value;
  const char* dc = Arg(info, "dncomponents");
  // One component by default; 0, which atoi also gives for a word, means all, and a negative
  // number leaves the text empty. With 2, "cn=a,ou=b,o=c" becomes "a, b", or "cn=a, ou=b" under
  // "dntags".
  int wanted = dc ? std::atoi(dc) : 1;
  std::string text;
  if (wanted >= 0) {
    for (int i = 0; parts[i] && (wanted == 0 || i < wanted); ++i) {
      if (i) text += ", ";
      text += parts[i];
    }
  }
  ldap_value_free(parts);
  return text;
}

void DnDisplay(pelkattrinfo* info) {
  // Only the prefix from pelk_build_urlprefix is ours to free. The text from pelk_getvp is kept by
  // that function, so built stays null in that case.
  char* built = nullptr;
  const char* prefix;
  if (info->pai_options & PELK_OPT_EDITLINKS) {
    prefix = pelk_getvp(PELK_PROG_EDIT);
  } else {
    built = pelk_build_urlprefix(pelk_getvp(PELK_PROG_DOSEARCH));
    prefix = built;
  }
  bool picker = info->pai_options & PELK_OPT_DNPICKER;
  std::string attr = info->pai_attr ? info->pai_attr : "";
  std::string attr_html = HtmlEscape(attr);
  // With the picker each value is a table row with a checkbox, so no break is written between
  // them.
  EachValue(info, -1, picker ? "" : "<BR>\n", [&](const char* v) {
    std::string text = DnText(info, v);
    if (picker) Write("<TR><TD>");
    if (!pelk_href_or_within(info->pai_argc, info->pai_argv, text.c_str(), v)) {
      // A value without "=" cannot be a DN and is shown as plain text.
      if (!(info->pai_options & PELK_OPT_NOLINK) && std::strchr(v, '=')) {
        pelk_html_href(prefix, v, text.c_str(), v, HrefExtra(info));
      } else {
        Write(HtmlEscape(text));
      }
    }
    if (picker) {
      // The name is escaped for the script first and for HTML second, because the browser undoes
      // them in the opposite order when it reads the onClick attribute.
      Write("</TD>\n<TD ALIGN=CENTER><INPUT TYPE=CHECKBOX VALUE=\"" + HtmlEscape(v) + "\" NAME=\"delete_" +
            attr_html + "\" onClick=\"aChg('" + HtmlEscape(ks::gateway::JsEscape(attr)) + "');\"></TD>\n</TR>\n");
    }
  });
  if (picker) {
    // The values for the page's script, URL-escaped (which leaves nothing
    // that could end the string).
    std::string js = ks::gateway::JsEscape(attr);
    std::string out = "<SCRIPT LANGUAGE=\"JavaScript\">\n<!-- Hide from non-JavaScript-capable browsers\n";
    out += "var " + js + "_values = new Object;\n";
    int n = Count(info->pai_values);
    for (int i = 0; i < n; ++i) {
      // The indexes follow the order of the rows above. The count is written even when it is 0, so
      // the page's script can rely on it.
      out += js + "_values[" + std::to_string(i) + "] = \"" + UrlEscape(info->pai_values[i]) + "\";\n";
    }
    out += js + "_values.count = " + std::to_string(n) + ";\n// End hiding -->\n</SCRIPT>\n";
    Write(out);
  }
  std::free(built);
}

void DnEdit(pelkattrinfo* info) {
  // The picker's rows already hold their form controls, so the display handler serves as the edit
  // form.
  if (info->pai_options & PELK_OPT_DNPICKER) {
    DnDisplay(info);
  } else {
    pelk_generic_edit(info);
  }
}

void AvaDisplay(pelkattrinfo* info) {
  char* prefix = pelk_build_urlprefix(pelk_getvp(11));
  EachValue(info, -1, "<BR>\n", [&](const char* v) {
    std::string copy = v;
    size_t brace = copy.find('{');
    const char* from = copy.c_str();
    // Whatever stands before the brace is skipped: "x{cn=a,o=b" is read from the brace on, which
    // is now a blank. from points into copy, so copy must not change after this.
    if (brace != std::string::npos) {
      copy[brace] = ' ';
      from = copy.c_str() + brace;
    }
    char* ufn = ldap_dn2ufn(from);
    std::string friendly = ufn ? ufn : from;
    if (ufn) ldap_memfree(ufn);
    // A text of more than 45 characters is cut to 41 plus "...", 44 in all.
    if (friendly.size() > 45) friendly = friendly.substr(0, 41) + "...";
    // The target joins the entry's DN and the raw value, including the part before the brace that
    // the link text omits.
    std::string target = std::string(info->pai_dn ? info->pai_dn : "") + "/" + v;
    // Leaves only the lambda; EachValue goes on with the next value.
    if (pelk_href_or_within(info->pai_argc, info->pai_argv, friendly.c_str(), v)) return;
    if (info->pai_options & PELK_OPT_NOLINK) {
      Write(HtmlEscape(target));
    } else {
      pelk_html_href(prefix, target.c_str(), friendly.c_str(), target.c_str(), HrefExtra(info));
    }
  });
  std::free(prefix);
}

void MailDisplay(pelkattrinfo* info) {
  EachValue(info, -1, "<BR>\n", [&](const char* v) {
    // The template gets the bare address; "mailto:" is added only to the link built below.
    if (pelk_href_or_within(info->pai_argc, info->pai_argv, v, v)) return;
    if (info->pai_options & PELK_OPT_NOLINK) {
      Write(HtmlEscape(v));
    } else {
      // pelk_html_href quotes and escapes the target for its attribute.
      pelk_html_href(nullptr, (std::string("mailto:") + v).c_str(), v, nullptr, HrefExtra(info));
    }
  });
}

void UrlDisplay(pelkattrinfo* info) {
  EachValue(info, -1, "<BR>\n", [&](const char* v) {
    std::string url = v, label;
    // A value is a URL, optionally followed by a blank and a label. When the label is missing or
    // empty, the URL itself is the link text.
    size_t blank = url.find(' ');
    if (blank != std::string::npos) {
      label = url.substr(blank + 1);
      url.erase(blank);
    }
    const std::string& text = label.empty() ? url : label;
    if (pelk_href_or_within(info->pai_argc, info->pai_argv, text.c_str(), v)) return;
    if (info->pai_options & PELK_OPT_NOLINK) {
      Write(HtmlEscape(url));
    } else if (pelk_is_link_url(url.c_str())) {
      pelk_html_href(nullptr, url.c_str(), text.c_str(), nullptr, HrefExtra(info));
    } else {
      // Any other scheme (javascript:, data:, ...) is never a link.
      Write(HtmlEscape(v));
    }
  });
}

void BoolDisplay(pelkattrinfo* info) {
  // Only the first value counts, and without one nothing is written, not even controls. Anything
  // not beginning with "T" or "t" is false.
  if (!info->pai_values || !info->pai_values[0]) return;
  const char* v = info->pai_values[0];
  bool truth = v[0] == 'T' || v[0] == 't';
  const char* yes = Arg(info, "true");
  const char* no = Arg(info, "false");
  if (!yes) yes = "true";
  if (!no) no = "false";
  std::string prefix, handler;
  // Only an editable page gets the field prefix and the change handler; elsewhere the controls
  // carry the bare attribute name.
  if (info->pai_options & PELK_OPT_EDITABLE) {
    prefix = HtmlEscape(pelk_field_prefix(info, 0));
    handler = " onClick=\"aChg('" + HtmlEscape(ks::gateway::JsEscape(info->pai_attr)) + "')\"";
  }
  std::string name = prefix + HtmlEscape(info->pai_attr);
  if (info->pai_type == PELK_FIELD_RADIO) {
    Write("<INPUT TYPE=\"radio\" NAME=\"" + name + "\" VALUE=\"TRUE\"" + (truth ? " CHECKED" : "") + handler + ">" +
          yes + "<BR>\n");
    Write("<INPUT TYPE=\"radio\" NAME=\"" + name + "\" VALUE=\"FALSE\"" + (truth ? "" : " CHECKED") + handler + ">" +
          no + "<BR>\n");
  } else if (info->pai_type == PELK_FIELD_CHECKBOX) {
    // A browser sends nothing for an unchecked box, so this field by itself can submit TRUE but
    // not FALSE.
    Write("<INPUT TYPE=\"checkbox\" NAME=\"" + name + "\" VALUE=\"TRUE\"" + (truth ? " CHECKED" : "") + handler +
          ">" + yes + "\n");
  } else {
    const char* label = truth ? yes : no;
    if (!pelk_href_or_within(info->pai_argc, info->pai_argv, label, v)) Write(label);
  }
}

void BoolEdit(pelkattrinfo* info) {
  // BoolDisplay writes real form controls for these two types, so it serves both pages; other
  // types get the generic fields.
  if (info->pai_type == PELK_FIELD_RADIO || info->pai_type == PELK_FIELD_CHECKBOX) {
    BoolDisplay(info);
  } else {
    pelk_generic_edit(info);
  }
}

void TimeDisplay(pelkattrinfo* info) {
  EachValue(info, -1, "<BR>\n", [&](const char* v) {
    char* text = pelk_time2text(v, (info->pai_options & PELK_OPT_DATEONLY) ? 1 : 0);
    // A null text can only mean that memory ran out, as values in no known form come back as
    // written.
    if (!pelk_href_or_within(info->pai_argc, info->pai_argv, text, v)) Write(HtmlEscape(text ? text : ""));
    std::free(text);
  });
}

}  // namespace

// "url" and "ces" compare by bytes, the rest without regard to case. The size is also in the
// header's declaration, so a new row means changing both.
const pelkattrhandler attrhandlers[11] = {
    {"cis", TextDisplay, pelk_generic_edit, ldap_sort_strcasecmp},
    {"dn", DnDisplay, DnEdit, ldap_sort_strcasecmp},
    {"mail", MailDisplay, pelk_generic_edit, ldap_sort_strcasecmp},
    {"mls", MlsDisplay, MlsEdit, ldap_sort_strcasecmp},
    {"tel", TextDisplay, pelk_generic_edit, ldap_sort_strcasecmp},
    {"url", UrlDisplay, pelk_generic_edit, pelk_strcmp_values},
    {"ces", TextDisplay, pelk_generic_edit, pelk_strcmp_values},
    {"bool", BoolDisplay, BoolEdit, ldap_sort_strcasecmp},
    {"time", TimeDisplay, pelk_generic_edit, ldap_sort_strcasecmp},
    {"ntdomain", DomainDisplay, pelk_generic_edit, ldap_sort_strcasecmp},
    {"ava", AvaDisplay, pelk_generic_edit, ldap_sort_strcasecmp},
};

const pelkattrhandler* pelk_syntax2handler(const char* name) {
  if (!name) return nullptr;
  // The answer points into the constant table and is not to be freed.
  for (const pelkattrhandler& h : attrhandlers) {
    if (strcasecmp(h.ph_syntax, name) == 0) return &h;
  }
  return nullptr;
}
