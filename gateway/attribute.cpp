// The attribute renderer ("DS_ATTRIBUTE") and the form-field writers.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/context.h"
#include "gateway/escape.h"
#include "gateway/pelk_config.h"
#include "gateway/pelk_display.h"
#include "gateway/pelk_error.h"
#include "gateway/pelk_html.h"

using ks::gateway::HtmlEscape;
using ks::gateway::JsEscape;
using ks::gateway::MsgFormat;
using ks::gateway::Write;

// The position in this table is the field type: pelk_display_attribute stores the matching index
// as pai_type, and the switch in pelk_generic_edit compares it with the PELK_FIELD constants. The
// order must stay in step with them.
const char* const pelk_field_types[6] = {"hidden", "text", "textarea", "radio", "checkbox", "password"};

// Entries 0 to 7 are the plain prefixes and 8 to 15 the same ones with "mls_", in the same order,
// so adding 8 moves from one half to the other. pelk_prefix_index returns positions in the first
// half.
const char* const pelk_replace_prefixes[16] = {
    "replace_",         "replace_unique_",         "replace_en_",         "replace_lang_",
    "replace_phonetic_", "replace_unique_en_",     "replace_unique_lang_", "replace_unique_phonetic_",
    "replace_mls_",     "replace_mls_unique_",     "replace_mls_en_",     "replace_mls_lang_",
    "replace_mls_phonetic_", "replace_mls_unique_en_", "replace_mls_unique_lang_",
    "replace_mls_unique_phonetic_"};

// Same order as pelk_replace_prefixes, so that one index serves both tables.
const char* const pelk_add_prefixes[16] = {
    "add_",         "add_unique_",         "add_en_",         "add_lang_",
    "add_phonetic_", "add_unique_en_",     "add_unique_lang_", "add_unique_phonetic_",
    "add_mls_",     "add_mls_unique_",     "add_mls_en_",     "add_mls_lang_",
    "add_mls_phonetic_", "add_mls_unique_en_", "add_mls_unique_lang_", "add_mls_unique_phonetic_"};

namespace {

struct OptionName {
  const char* name;
  unsigned long bit;
};

// Names accepted in the comma-separated "options" argument, compared without regard to case.
const OptionName kOptions[] = {
    {"sort", PELK_OPT_SORT},         {"nolink", PELK_OPT_NOLINK},       {"dntags", PELK_OPT_DNTAGS},
    {"dateonly", PELK_OPT_DATEONLY}, {"readonly", PELK_OPT_READONLY},   {"dnpicker", PELK_OPT_DNPICKER},
    {"unique", PELK_OPT_UNIQUE},     {"langtag", PELK_OPT_LANGTAG},     {"phonetic", PELK_OPT_PHONETIC},
    {"entag", PELK_OPT_ENTAG},       {"en", PELK_OPT_EN},               {"lang", PELK_OPT_LANG},
    {"phntc", PELK_OPT_PHNTC},       {"quoted", PELK_OPT_QUOTED},       {"nofallback", PELK_OPT_NOFALLBACK},
    {"langinfo", PELK_OPT_LANGINFO},
};

const char* Arg(const char* name, int argc, char** argv) { return get_arg_by_name(name, argc, argv); }

int CountValues(char** values) {
  int n = 0;
  while (values && values[n]) ++n;
  return n;
}

// A leading number of a text (atoi's reading; 0 for none).
int Number(const char* text) { return text ? std::atoi(text) : 0; }

// Values the renderer owns: texts and the null-terminated array over them.
class ValueList {
 public:
  // A null becomes an empty text, so it still counts as a value and cannot end the array early.
  void Add(const char* v) { texts_.emplace_back(v ? v : ""); }
  void AddAll(char** vals) {
    for (int i = 0; vals && vals[i]; ++i) Add(vals[i]);
  }
  bool empty() const { return texts_.empty(); }
  // The array (null when there are no values); valid until the next Add.
  char** Array() {
    if (texts_.empty()) return nullptr;
    ptrs_.clear();
    // The pointers lead into texts_, so a later Add may leave them dangling when the vector grows.
    // Sorting the array moves only these pointers; another call would bring back the order in
    // which the values were added.
    for (std::string& t : texts_) ptrs_.push_back(t.data());
    ptrs_.push_back(nullptr);
    return ptrs_.data();
  }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> ptrs_;
};

// The onChange/onFocus handlers of a field. The attribute name is the
// template's; it is escaped for the script string and the attribute all
// the same.
std::string Handlers(const char* attr, int flags) {
  std::string out;
  // The script escaping comes first because a browser undoes the two in reverse: it decodes the
  // HTML attribute, then reads the result as script.
  std::string a = ks::gateway::HtmlEscape(JsEscape(attr ? attr : ""));
  if (flags & PELK_FF_CHANGE) out += " onChange=\"aChg('" + a + "')\"";
  if (flags & PELK_FF_FOCUS) out += " onFocus=\"aFoc('" + a + "')\"";
  return out;
}

// Runs fn with the output collected into a string.
template <typename F>
std::string Collect(F&& fn) {
  auto& ctx = ks::gateway::Ctx();
  std::string buffer;
  // The sink is put back on both the normal and the exception path. Left in place, it would refer
  // to a buffer that no longer exists.
  auto saved = ctx.sink;
  ctx.sink = [&buffer](std::string_view s) { buffer.append(s); };
  try {
    fn();
  } catch (...) {
    ctx.sink = saved;
    throw;
  }
  ctx.sink = saved;
  return buffer;
}

// Arguments are escaped here because they may come from the template; the formatted message itself
// is written as it is. A null argument stays null rather than turning into an empty text.
void WriteMessage(int n, const char* a1 = nullptr, const char* a2 = nullptr) {
  std::string e1 = a1 ? HtmlEscape(a1) : std::string();
  std::string e2 = a2 ? HtmlEscape(a2) : std::string();
  Write(MsgFormat(n, a1 ? e1.c_str() : nullptr, a2 ? e2.c_str() : nullptr));
}

}  // namespace

// Gives a position from 0 to 7 in the prefix tables. If several language options are set, lang
// wins over en, and en over phntc: unique with en gives 5, "replace_unique_en_". Without a
// configuration, or below LDAP version 3, the language options are ignored and only unique counts.
int pelk_prefix_index(unsigned long o) {
  bool unique = o & PELK_OPT_UNIQUE;
  if (!gc || gc->gc_ldapversion < 3) return unique ? 1 : 0;
  if (unique) {
    if (o & PELK_OPT_LANG) return 6;
    if (o & PELK_OPT_EN) return 5;
    if (o & PELK_OPT_PHNTC) return 7;
    return 1;
  }
  if (o & PELK_OPT_LANG) return 3;
  if (o & PELK_OPT_EN) return 2;
  if (o & PELK_OPT_PHNTC) return 4;
  return 0;
}

const char* pelk_field_prefix(const pelkattrinfo* info, int mls) {
  // For example, lang with mls set gives 3 + 8 = 11, "replace_mls_lang_", or "add_mls_lang_" when
  // adding.
  int index = pelk_prefix_index(info->pai_options) + (mls ? 8 : 0);
  return (info->pai_options & PELK_OPT_ADDING) ? pelk_add_prefixes[index] : pelk_replace_prefixes[index];
}

// Works out how many input fields to draw from "numfields". With 3 values, "+2" gives 5, ">5"
// gives 5 and "2" is raised to 3. A leading space is read like a plus. The result is at least 1
// and at least count, so callers have room for each value.
int pelk_numfields(int argc, char** argv, int count) {
  int n = count;
  if (const char* nf = Arg("numfields", argc, argv)) {
    if (nf[0] == '+' || nf[0] == ' ') {
      n = count + Number(nf + 1);
    } else if (nf[0] == '>') {
      n = Number(nf + 1);
    } else {
      n = Number(nf);
    }
  }
  if (n < 1) n = 1;
  if (n < count) n = count;
  return n;
}

// Derives the width from "cols", or "size" if that is absent, and the height from "rows". A plain
// number is taken as it is, "+n" adds to what the values need, and ">n" is a minimum. If the
// longest value has 12 bytes the base is 13, so "+5" gives 18 and ">20" gives 20. Either output
// pointer may be null.
void pelk_field_size(int argc, char** argv, char** values, int count, int* rows, int* cols) {
  const char* w = Arg("cols", argc, argv);
  if (!w) w = Arg("size", argc, argv);
  int width;
  if (w && w[0] != '+' && w[0] != ' ' && w[0] != '>') {
    width = Number(w);
  } else if (count > 0) {
    int base = 0;
    for (int i = 0; i < count && values && values[i]; ++i) {
      int len = static_cast<int>(std::strlen(values[i]));
      if (len > base) base = len;
    }
    base += 1;
    if (!w) {
      width = base;
    } else if (w[0] == '>') {
      int n = Number(w + 1);
      width = n > base ? n : base;
    } else {
      width = base + Number(w + 1);
    }
  } else {
    // Without values there is nothing to measure: only a minimum gives a width, and "+n" or no
    // argument gives 0, which the callers take as leaving the size attribute out.
    width = (w && w[0] == '>') ? Number(w + 1) : 0;
  }
  if (cols) *cols = width;
  if (rows) {
    // Rows follow the same three forms, measured against count. No lower limit is applied, so no
    // values and no argument give 0.
    const char* r = Arg("rows", argc, argv);
    if (!r) {
      *rows = count;
    } else if (r[0] == '+' || r[0] == ' ') {
      *rows = count + Number(r + 1);
    } else if (r[0] == '>') {
      int n = Number(r + 1);
      *rows = n > count ? n : count;
    } else {
      *rows = Number(r);
    }
  }
}

// Writes one INPUT per value, plus blank ones up to what pelk_numfields asks for. The names must
// differ by position: with the prefix "replace_" and the attribute "cn" they are "replace_cn",
// "replace_1_cn", "replace_2_cn".
void pelk_emit_input_fields(int argc, char** argv, const char* attr, char** values, const char* prefix,
                            int fieldtype, int flags) {
  if (fieldtype < 0 || fieldtype > 5) return;
  const char* syntax = Arg("syntax", argc, argv);
  bool ntdomain = syntax && strcasecmp(syntax, "ntdomain") == 0;
  ValueList shown;
  for (int i = 0; values && values[i]; ++i) {
    std::string v = values[i];
    // Only the part before the first colon is shown; a value without a colon is kept whole.
    if (ntdomain) v = v.substr(0, v.find(':'));
    shown.Add(v.c_str());
  }
  int count = CountValues(values);
  // This is null when there are no values, which is fine below because vals is read only for
  // positions under count. The width is measured on these shortened texts, not on the originals.
  char** vals = shown.Array();
  int cols = 0;
  pelk_field_size(argc, argv, vals, count, nullptr, &cols);
  int fields = pelk_numfields(argc, argv, count);
  bool quoted = flags & PELK_FF_QUOTED;
  std::string name = HtmlEscape(prefix ? prefix : "");
  std::string a = HtmlEscape(attr ? attr : "");
  std::string out;
  for (int i = 0; i < fields; ++i) {
    out += "<INPUT TYPE=\"" + std::string(pelk_field_types[fieldtype]) + "\"";
    if (i == 0) {
      out += " NAME=\"" + name + a + "\"";
    } else {
      out += " NAME=\"" + name + std::to_string(i) + "_" + a + "\"";
    }
    if (cols > 0) out += " SIZE=" + std::to_string(cols);
    if (i < count) out += " VALUE=\"" + HtmlEscape(vals[i]) + "\"";
    out += Handlers(attr, flags);
    // A line break goes between visible fields only, not after the last one and not between hidden
    // ones. Quoted output gets no newlines of its own, as it ends up inside a script string.
    bool more = i + 1 < fields && fieldtype != PELK_FIELD_HIDDEN;
    if (quoted) {
      out += more ? "><BR>" : ">";
    } else {
      out += more ? ">\n<BR>\n" : ">\n";
    }
  }
  Write(out);
}

// Puts all values into one TEXTAREA, one per line, stopping at count or at a null entry, whichever
// comes first.
void pelk_emit_textarea(int argc, char** argv, const char* attr, char** values, int count, const char* prefix,
                        int flags) {
  int rows = 0, cols = 0;
  pelk_field_size(argc, argv, values, count, &rows, &cols);
  std::string out = "<TEXTAREA NAME=\"" + HtmlEscape(prefix ? prefix : "") + HtmlEscape(attr ? attr : "") + "\"";
  // One row would leave no room to see that the text goes on.
  if (rows > 0) out += " ROWS=" + std::to_string(rows == 1 ? 2 : rows);
  if (cols > 0) out += " COLS=" + std::to_string(cols);
  out += Handlers(attr, flags & (PELK_FF_CHANGE | PELK_FF_FOCUS)) + ">\n";
  for (int i = 0; i < count && values && values[i]; ++i) out += HtmlEscape(values[i]) + "\n";
  out += "</TEXTAREA>\n";
  Write(out);
}

// Draws one radio button or checkbox, checked if some value of the attribute equals the "value"
// argument, which defaults to "TRUE". Equality is decided by the syntax handler's compare
// function, or by a case-insensitive one without a handler.
void pelk_emit_toggle(const pelkattrinfo* info, const char* prefix, int fieldtype) {
  const char* value = Arg("value", info->pai_argc, info->pai_argv);
  if (!value) value = "TRUE";
  bool checked = false;
  if (!info->pai_values || !info->pai_values[0]) {
    // With no values the box is checked only if its own value is the empty text, so a button with
    // value="" can stand for "not set".
    checked = !*value;
  } else {
    LDAP_VALCMP_CALLBACK cmp = info->pai_handler ? info->pai_handler->ph_compare : ldap_sort_strcasecmp;
    for (int i = 0; info->pai_values[i]; ++i) {
      const char* a = info->pai_values[i];
      // The compare function follows the sort-callback form, taking the addresses of the string
      // pointers and returning 0 for equal.
      if (cmp(&a, &value) == 0) checked = true;
    }
  }
  std::string a = HtmlEscape(info->pai_attr ? info->pai_attr : "");
  Write("<INPUT TYPE=\"" + std::string(fieldtype == PELK_FIELD_RADIO ? "radio" : "checkbox") + "\" NAME=\"" +
        HtmlEscape(prefix ? prefix : "") + a + "\" VALUE=\"" + HtmlEscape(value) + "\"" + (checked ? " CHECKED" : "") +
        " onClick=\"aChg('" + HtmlEscape(JsEscape(info->pai_attr ? info->pai_attr : "")) + "')\">\n");
}

void pelk_generic_edit(pelkattrinfo* info) {
  const char* prefix = pelk_field_prefix(info, 0);
  // The quoted option is passed on by its bit, so it reaches the writers only if PELK_OPT_QUOTED
  // and PELK_FF_QUOTED have the same value. The focus handler is left out when adding.
  int flags = static_cast<int>(info->pai_options & PELK_OPT_QUOTED) |
              ((info->pai_options & PELK_OPT_ADDING) ? PELK_FF_CHANGE : PELK_FF_CHANGE | PELK_FF_FOCUS);
  switch (info->pai_type) {
    case PELK_FIELD_RADIO:
    case PELK_FIELD_CHECKBOX:
      pelk_emit_toggle(info, prefix, info->pai_type);
      break;
    case PELK_FIELD_HIDDEN:
    case PELK_FIELD_TEXT:
      pelk_emit_input_fields(info->pai_argc, info->pai_argv, info->pai_attr, info->pai_values, prefix,
                             info->pai_type, flags);
      break;
    case PELK_FIELD_TEXTAREA:
      pelk_emit_textarea(info->pai_argc, info->pai_argv, info->pai_attr, info->pai_values,
                         CountValues(info->pai_values), prefix, flags);
      break;
    default:
      // The password type ends here as well, since the switch has no case for it. A type outside
      // the table is named by the last entry, to keep the index in range.
      WriteMessage(219, pelk_field_types[info->pai_type >= 0 && info->pai_type < 6 ? info->pai_type : 5]);
  }
}

// Works in stages: parse the type and options, collect the values, fill a pelkattrinfo, then let
// the syntax handler display or edit it. Values come from the entry first, then when adding from
// the RDN parts, then from "defaultvalue"; a later source is tried only while the list is empty.
void pelk_display_attribute(pelktmplinfo* ti, const char* dn, int options, int argc, char** argv) {
  const char* attr = Arg("attr", argc, argv);
  if (!attr) {
    WriteMessage(215, "attr");
    return;
  }
  int type = PELK_FIELD_TEXT;
  if (const char* t = Arg("type", argc, argv)) {
    type = -1;
    for (int i = 0; i < 6; ++i) {
      if (strcasecmp(t, pelk_field_types[i]) == 0) type = i;
    }
    if (type < 0) {
      WriteMessage(216, "type", t);
      return;
    }
  }
  unsigned long o = 0;
  if (const char* list = Arg("options", argc, argv)) {
    std::string names = list;
    size_t start = 0;
    // The last name ends at the end of the text, which moves start one past the size and ends the
    // loop. For "sort,en", of size 7, start goes 0, 5, 8. Empty names between commas are skipped.
    while (start <= names.size()) {
      size_t end = names.find(',', start);
      if (end == std::string::npos) end = names.size();
      std::string name = names.substr(start, end - start);
      start = end + 1;
      if (name.empty()) continue;
      unsigned long bit = 0;
      for (const OptionName& opt : kOptions) {
        if (strcasecmp(name.c_str(), opt.name) == 0) bit = opt.bit;
      }
      if (!bit) {
        WriteMessage(217, name.c_str());
        // An unknown name stops the parsing but not the rendering: options before it stay in force
        // and those after it are ignored.
        break;
      }
      o |= bit;
    }
  }
  // A readonly option in the template overrides the editing mode. The adding bit is set only
  // together with the editable one, and it later selects the "add_" prefixes.
  if ((options & PELK_DISP_EDITING) && !(o & PELK_OPT_READONLY)) {
    o |= PELK_OPT_EDITABLE;
    if (options & PELK_DISP_ADDING) o |= PELK_OPT_ADDING;
  }
  if (options & PELK_DISP_EDITLINKS) o |= PELK_OPT_EDITLINKS;

  // The type to read: a language subtype under "international Y".
  std::string read_type = attr;
  // For "cn" with the current language "ja" and phonetic set, this gives "cn;lang-ja;phonetic".
  // Phonetic has no effect without a current language tag, and entag is looked at only when
  // langtag does not apply.
  if (gc && gc->gc_international) {
    if ((o & PELK_OPT_LANGTAG) && gc->gc_currentlang && gc->gc_currentlang->pl_tag) {
      read_type += std::string(";lang-") + gc->gc_currentlang->pl_tag;
      if (o & PELK_OPT_PHONETIC) read_type += ";phonetic";
    } else if (o & PELK_OPT_ENTAG) {
      read_type += ";lang-en";
    }
  } else {
    // Clearing these bits sends the reading below to the plain attribute.
    o &= ~(PELK_OPT_LANGTAG | PELK_OPT_PHONETIC | PELK_OPT_ENTAG | PELK_OPT_LANGINFO);
  }

  LDAP* ld = ti ? ti->pt_ld : nullptr;
  LDAPMessage* entry = ti ? ti->pt_entry : nullptr;
  ValueList values;
  auto add_ldap_values = [&](const char* t) {
    char** v = ldap_get_values(ld, entry, t);
    values.AddAll(v);
    if (v) ldap_value_free(v);
  };
  // "dn" is not read from the entry: the caller's DN is the value, and it is forced to read-only
  // even in an edit form.
  if (strcasecmp(read_type.c_str(), "dn") == 0) {
    if (dn) values.Add(dn);
    o &= ~(PELK_OPT_EDITABLE | PELK_OPT_ADDING);
    o |= PELK_OPT_READONLY;
  } else if (!entry) {
    // The add form: no values yet.
  } else if (!gc || gc->gc_ldapversion < 3) {
    add_ldap_values(attr);
  } else if (o & PELK_OPT_LANGINFO) {
    // Which language subtype the entry has: the last one other than "en",
    // or "en" when that is all there is.
    std::string found;
    size_t attrlen = std::strlen(attr);
    BerElement* ber = nullptr;
    for (char* t = ldap_first_attribute(ld, entry, &ber); t; t = ldap_next_attribute(ld, entry, ber)) {
      if (strncasecmp(t, attr, attrlen) == 0) {
        if (const char* lang = std::strstr(t, "lang-")) {
          std::string sub(lang + 5);
          // The text after "lang-" is cut at the next semicolon, so "cn;lang-ja;phonetic" yields
          // "ja".
          sub = sub.substr(0, sub.find(';'));
          if (strcasecmp(sub.c_str(), "en") != 0) {
            found = sub;
          } else if (found.empty()) {
            found = "en";
          }
        }
      }
      ldap_memfree(t);
    }
    // The zero leaves the underlying buffer alone, because it belongs to the entry, and frees only
    // the iteration state.
    if (ber) ldap_ber_free(ber, 0);
    if (!found.empty()) values.Add(found.c_str());
  } else if (!(o & (PELK_OPT_LANGTAG | PELK_OPT_PHONETIC | PELK_OPT_ENTAG))) {
    add_ldap_values(attr);
  } else {
    char* subtype = nullptr;
    char** v = ldap_get_lang_values(ld, entry, read_type.c_str(), &subtype);
    values.AddAll(v);
    if (v) ldap_value_free(v);
    if (subtype) ldap_memfree(subtype);
    // Without a value in the wanted language the plain attribute is used, unless "nofallback" asks
    // for the gap to show.
    if (values.empty() && !(o & PELK_OPT_NOFALLBACK)) add_ldap_values(attr);
  }
  if (values.empty() && (options & PELK_DISP_ADDING) && ti && ti->pt_rdnvals) {
    size_t attrlen = std::strlen(attr);
    for (int i = 0; ti->pt_rdnvals[i]; ++i) {
      const char* part = ti->pt_rdnvals[i];
      const char* eq = std::strchr(part, '=');
      // The length check makes the whole name match, so "c" does not pick up "cn=Ann". The text
      // after the equals sign is the value, and only the first match is taken.
      if (eq && static_cast<size_t>(eq - part) == attrlen && strncasecmp(part, attr, attrlen) == 0) {
        values.Add(eq + 1);
        break;
      }
    }
  }
  if (values.empty()) {
    if (const char* def = Arg("defaultvalue", argc, argv)) values.Add(def);
  }
  // With nothing to show, a read-only attribute becomes a non-breaking space. An editable one goes
  // on, so that blank fields are drawn.
  if (values.empty() && !(o & PELK_OPT_EDITABLE)) {
    Write(gc && gc->gc_nbsp ? gc->gc_nbsp : "&nbsp;");
    return;
  }

  const char* syntax = Arg("syntax", argc, argv);
  if (!syntax) syntax = "cis";
  bool quoted = o & PELK_OPT_QUOTED;
  pelkattrinfo info{};
  info.pai_attr = attr;
  info.pai_argc = argc;
  info.pai_argv = argv;
  // The array points into values, so nothing may be added to the list from here on.
  info.pai_values = values.Array();
  info.pai_type = type;
  info.pai_options = o;
  info.pai_dn = dn;
  auto render = [&] {
    info.pai_handler = pelk_syntax2handler(syntax);
    if (!info.pai_handler) {
      WriteMessage(218, syntax);
      return;
    }
    // Sorting needs at least two values. The handler supplies the comparison, so the order follows
    // the syntax.
    if ((o & PELK_OPT_SORT) && info.pai_values && info.pai_values[0] && info.pai_values[1]) {
      ldap_sort_values(ld, info.pai_values, info.pai_handler->ph_compare);
    }
    if (!(o & PELK_OPT_EDITABLE)) {
      info.pai_handler->ph_display(&info);
      return;
    }
    if (!(options & PELK_DISP_ADDING) && ti && ti->pt_attrs) {
      for (int i = 0; ti->pt_attrs[i]; ++i) {
        if (strcasecmp(ti->pt_attrs[i], attr) != 0) continue;
        // Bit 0 of the flag records that the hidden "changed_" field has been written, so an
        // attribute shown twice for the same template data gets it once. It comes before the edit
        // fields and is not written when adding.
        if (ti->pt_attrflags && !(ti->pt_attrflags[i] & 1)) {
          Write("<INPUT TYPE=\"hidden\" NAME=\"changed_" + HtmlEscape(attr) + "\" VALUE=\"false\">" +
                (quoted ? "" : "\n"));
          ti->pt_attrflags[i] |= 1;
        }
        break;
      }
    }
    info.pai_handler->ph_edit(&info);
  };
  if (!quoted) {
    render();
    return;
  }
  // The whole output is one single-quoted script string: collected, then
  // escaped for the string, so no value can end it.
  std::string text = Collect(render);
  Write("'");
  Write(JsEscape(text));
  Write("'");
}
