// Gateway error reporting and message texts.
#include <cstdlib>
#include <string>

#include "gateway/context.h"
#include "gateway/error_internal.h"
#include "gateway/escape.h"
#include "gateway/pelk.h"
#include "platform/servercore/strdb.h"

using ks::gateway::HtmlEscape;
using ks::gateway::JsEscape;
using ks::gateway::Write;

namespace {

// Gateway error code -> message number (codes not listed give 52).
int ErrorMessageNumber(int code) {
  // Codes 1 to 9 are their own message numbers. Later codes are partly reordered, so a code must
  // not be used directly as a message number: 10 gives 12, and 24 and 32 swap.
  if (code >= 1 && code <= 9) return code;
  switch (code) {
    case 10: return 12;
    case 11: return 13;
    case 12: return 14;
    case 13: return 10;
    case 14: return 11;
    case 20: return 22;
    case 21: return 20;
    case 22: return 21;
    case 23: return 23;
    case 24: return 32;
    case 32: return 24;
    case 33: return 33;
    case 34: return 34;
    case 40: return 35;
    case 48: return 268;
    case 49: return 269;
    case 50: return 281;
    case 51: return 286;
    case 52: return 287;
    case 53: return 288;
    default: break;
  }
  if (code >= 15 && code <= 19) return code;
  if (code >= 25 && code <= 31) return code;
  // Codes 35 to 39 move up by one, giving 36 to 40, and code 40 takes the free number 35 in the
  // switch above.
  if (code >= 35 && code <= 39) return code + 1;
  if (code >= 41 && code <= 47) return code;
  // Reached for zero, negative codes and those above 53. Code 52 itself gives 287, so message 52
  // always means an unlisted code.
  return 52;
}

// LDAP result code -> message number; 0 for no text.
int LdapMessageNumber(int rc, bool ssl) {
  switch (rc) {
    case 0: return 53;
    case 1: return 54;
    case 2: return 55;
    case 3: return 56;
    case 4: return 57;
    case 5: case 6: case 17: case 18: case 21: case 33: case 35: case 36: case 54:
    case 64: case 67: case 69: case 70: case 80: case 82: case 89:
      // These codes deliberately differ from unknown ones: 80 gives 0 and so an empty text, while
      // an unlisted 92 falls to the default and gives 87.
      return 0;
    case 7: return 58;
    case 8: return 59;
    case 9: case 10: return 60;
    case 16: return 63;
    case 19: return 64;
    case 20: return 65;
    case 32: return 66;
    case 34: return 67;
    case 48: return 68;
    case 49: return 69;
    case 50: return 70;
    case 51: return 71;
    case 52: return 72;
    case 53: return 73;
    case 65: return 74;
    case 66: return 75;
    case 68: return 76;
    case 71: return 77;
    // Only codes 81 and 91, server down and connect error, have a separate text for SSL
    // connections.
    case 81: return ssl ? 275 : 78;
    case 83: return 79;
    case 84: return 80;
    case 85: return 81;
    case 86: return 82;
    case 87: return 83;
    case 88: return 84;
    case 90: return 85;
    case 91: return ssl ? 276 : 86;
    default: return 87;
  }
}

}  // namespace

namespace ks::gateway {

// Both %s and %d insert a string argument, in order, so numbers must be passed as text. For
// example, "%d of %s, 5%%" with "3" and "x" gives "3 of x, 5%". Inserted text is not scanned
// again, so a '%' inside an argument is harmless.
std::string Format(std::string_view format, const char* a1, const char* a2) {
  const char* args[2] = {a1, a2};
  int next = 0;
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      char k = format[i + 1];
      if (k == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (k == 's' || k == 'd') {
        // A null argument still uses up its place but prints nothing, as does a third or later
        // placeholder.
        const char* a = next < 2 ? args[next] : nullptr;
        ++next;
        if (a) out += a;
        ++i;
        continue;
      }
    }
    // A '%' at the end of the format, or before another character, lands here and is copied
    // unchanged.
    out += format[i];
  }
  return out;
}

std::string MsgFormat(int n, const char* a1, const char* a2) { return Format(pelk_msg(n), a1, a2); }

// The extra text must already be HTML, since it is inserted without HTML escaping; pelk_error is
// the entry for plain text. An ldaprc of 0 means no LDAP line.
void ReportError(int code, const std::string* extra_html, int flags, int ldaprc) {
  std::string title = pelk_msg(48);
  // Silence wins over PELK_EXIT: this returns before the exit check at the end.
  if (flags & PELK_SILENT) return;
  std::string message = pelk_errmsg(code);
  std::string ldaptext;
  if (ldaprc) {
    ldaptext = pelk_ldap_result_text(ldaprc);
    // The page branch puts this text in a quoted JavaScript string, which cannot span lines.
    for (char& c : ldaptext) {
      if (c == '\n' || c == '\r') c = ' ';
    }
  }
  std::string out;
  // Inline output is only a fragment, with no header or closing tags, so the caller must already
  // have begun the page.
  if (flags & PELK_INLINE) {
    out = "<FONT SIZE=\"+1\">\n" + HtmlEscape(message) + ".\n</FONT>\n";
    if (extra_html) out += "<BR>(" + *extra_html + ")";
    if (ldaprc) out += "<P>" + HtmlEscape(ldaptext);
    Write(out);
  } else {
    // The header comes first: an error raised before it was sent would
    // otherwise reach the browser without a content type.
    pelk_send_header();
    // Ends a script or document that may still be open; inside an open script, the new page would
    // be read as script text.
    out = "</SCRIPT></HTML>";
    out += "\n<HTML>\n<HEAD>\n";
    out += "<TITLE>" + HtmlEscape(title) + "</TITLE>\n";
    // Into the gateway's frame set when there is one, into this window's
    // own document otherwise (a program in a window of its own).
    out +=
        "<SCRIPT LANGUAGE=\"JavaScript\">\nfunction errPrint()\n{\n"
        "    var d = document;\n"
        "    try {\n"
        "        if (top.frames.length > 1 && top.frames[1].frames.length > 1)\n"
        "            d = top.frames[1].frames[1].document;\n"
        "    } catch (e) {}\n"
        "    d.open('text/html');\n    d.writeln('<HTML>');\n    d.writeln('<HEAD>');\n";
    // Without a context or a charset, the META line is left out.
    if (gc && gc->gc_charset && *gc->gc_charset) {
      out += "    d.writeln('<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html;charset=" +
             JsEscape(HtmlEscape(gc->gc_charset)) + "\">');\n";
    }
    out += "    d.writeln('</HEAD>');\n    d.writeln('<BODY BGCOLOR=\"#C0C0C0\">');\n";
    out +=
        "    d.writeln('<CENTER>');\n    d.writeln('<TABLE BORDER=\"2\" CELLPADDING=\"10\" WIDTH=100%>');\n"
        "    d.writeln('<TR>');\n    d.writeln('<TD ALIGN=\"center\" WIDTH=\"100%\">');\n"
        "    d.writeln('<FONT SIZE=\"+2\">');\n";
    // HTML escaping comes first and JavaScript escaping second, because the browser undoes them in
    // reverse: it reads the string literal, then parses what writeln wrote as HTML.
    out += "    d.writeln('<B>" + JsEscape(HtmlEscape(title)) + "</B></FONT>');\n";
    out += "    d.writeln('</TD></TR></TABLE></CENTER><P>');\n";
    out += "    d.writeln('<FONT SIZE=\"+1\">');\n";
    out += "    d.writeln('" + JsEscape(HtmlEscape(message)) + ".');\n";
    out += "    d.writeln('</FONT>');\n";
    // Already HTML, so it needs only the JavaScript step.
    if (extra_html) out += "    d.writeln('<BR>(" + JsEscape(*extra_html) + ")');\n";
    if (ldaprc) out += "    d.writeln('<P>" + JsEscape(HtmlEscape(ldaptext)) + "');\n";
    out += "    d.writeln('</BODY></HTML>');\n    d.close();\n}\n</SCRIPT>\n";
    // The visible report is written by errPrint once this body has loaded.
    out += std::string("</HEAD>\n<BODY ") + pelk_html_body_colors + " onLoad=\"errPrint()\">\n";
    Write(out);
    pelk_html_end();
  }
  if (flags & PELK_EXIT) pelk_exit();
}

}  // namespace ks::gateway

// A null extra leaves the bracketed part out, while an empty string still prints "()".
void pelk_error(int code, const char* extra, int flags, int ldaprc) {
  if (extra) {
    std::string html = HtmlEscape(extra);
    ks::gateway::ReportError(code, &html, flags, ldaprc);
  } else {
    ks::gateway::ReportError(code, nullptr, flags, ldaprc);
  }
}

int pelk_errmsg_number(int code) { return ErrorMessageNumber(code); }

const char* pelk_errmsg(int code) { return pelk_msg(ErrorMessageNumber(code)); }

const char* pelk_ldap_result_text(int ldaprc) {
  // With no context, the plain texts are chosen rather than the SSL ones.
  int n = LdapMessageNumber(ldaprc, gc && gc->gc_ldapssl);
  return n ? pelk_msg(n) : "";
}

// The language is looked up on each call, so the same number can give different text for different
// clients.
const char* pelk_msg(int n) { return XP_GetStringFromDatabase("pelk", GetClientLanguage(), n); }

char* pelk_msgfmt(int n, const char* a1, const char* a2) {
  // The formatted string is a temporary that dies with this statement, so the caller gets its own
  // copy.
  return pelk_ch_strdup(ks::gateway::MsgFormat(n, a1, a2).c_str());
}

void pelk_exit() {
  ks::gateway::Ctx().exit();
  // Ends with status 0 even after an error, and runs no atexit handlers or static destructors, so
  // final cleanup belongs in the hook.
  std::_Exit(0);  // the exit hook must not return
}
