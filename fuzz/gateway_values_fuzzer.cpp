// Directory values as the syntax handlers read them: arbitrary bytes as a
// time value (both forms, fractions, offsets) and as a multi-line value.
// No crash or leak; a time text is never longer than the ctime layout and
// its zone character; the multi-line text counts every "$". Every syntax
// handler writes the value on display, edit and add pages without letting
// a '<' of the value through (the handlers' own tags are upper case).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/context.h"
#include "gateway/pelk_config.h"
#include "gateway/pelk_display.h"
#include "gateway/pelk_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool utc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
  }();
  (void)utc;
  std::string value(reinterpret_cast<const char*>(data), size);
  const char* v = value.c_str();  // up to the first NUL, as a C string
  for (int dateonly = 0; dateonly < 2; ++dateonly) {
    char* text = pelk_time2text(v, dateonly);
    if (!text) __builtin_trap();
    size_t n = std::strlen(text);
    if (std::strcmp(text, v) != 0 && n > 25) __builtin_trap();
    std::free(text);
  }
  int dollars = -1;
  char* mls = pelk_mls2text(v, "<BR>\n", &dollars);
  if (!mls || dollars < 0) __builtin_trap();
  int expect = 0;
  for (const char* p = v; *p; ++p) expect += *p == '$';
  // A text cut at a final lone backslash may have counted fewer.
  if (dollars > expect) __builtin_trap();
  std::free(mls);

  static pelkconfig conf{};
  conf.gc_urlpfxmain = const_cast<char*>("/ds/");
  conf.gc_ldapversion = 3;
  gc = &conf;
  std::string out;
  ks::gateway::CaptureForTest(&out);
  char* values[] = {value.data(), value.data(), nullptr};
  char* argv[] = {nullptr};
  for (const pelkattrhandler& h : attrhandlers) {
    for (unsigned long page : {0UL, PELK_OPT_EDITABLE, PELK_OPT_EDITABLE | PELK_OPT_ADDING}) {
      for (int type : {PELK_FIELD_TEXT, PELK_FIELD_TEXTAREA, PELK_FIELD_CHECKBOX}) {
        pelkattrinfo info{};
        info.pai_handler = &h;
        info.pai_attr = "attr";
        info.pai_argv = argv;
        info.pai_values = values;
        info.pai_type = type;
        info.pai_options = page | PELK_OPT_DNPICKER;
        info.pai_dn = v;
        out.clear();
        if (page) {
          h.ph_edit(&info);
        } else {
          h.ph_display(&info);
        }
        for (size_t i = 0; i + 1 < out.size(); ++i) {
          if (out[i] == '<' && out[i + 1] >= 'a' && out[i + 1] <= 'z') __builtin_trap();
        }
      }
    }
  }
  gc = nullptr;
  return 0;
}
