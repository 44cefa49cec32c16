// The authentication pages: the search form in which users name who they
// are, the password form for a known DN, the status banner of both, and
// the page of a failed or expired authentication.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/context.h"
#include "gateway/escape.h"
#include "gateway/pelk.h"
#include "gateway/pelk_auth.h"
#include "ldap/ldap.h"

using ks::gateway::HtmlEscape;
using ks::gateway::JsEscape;
using ks::gateway::Write;

namespace {

using Owned = std::unique_ptr<char, decltype(&std::free)>;

// Message text ready for HTML. Callers put it both between tags and inside quoted VALUE
// attributes, so it is escaped here; script strings take the raw pelk_msg text through JsEscape
// instead.
std::string Msg(int n) { return HtmlEscape(pelk_msg(n)); }

// Gives the friendly form of a DN, or the DN itself when ldap_dn2ufn returns null. The text is
// copied into out before the library's buffer is released. The result is not escaped, so callers
// pass it through HtmlEscape.
std::string Ufn(const std::string& dn) {
  char* u = ldap_dn2ufn(dn.c_str());
  std::string out = u ? u : dn;
  if (u) ldap_memfree(u);
  return out;
}

// The message lands inside a single-quoted script string, hence JsEscape and not Msg. The logout
// button that emit_authstatus writes calls doUnauth(), so a page showing the status banner needs
// this script in its head.
std::string UnauthScript(int confirm_msg) {
  return "function doUnauth()\n{\n    if (confirm('" + JsEscape(pelk_msg(confirm_msg)) +
         "')) {\n        top.location.href = '/ds/unauth';\n    }\n}\n";
}

// The row of buttons: submit, a closing button with a destination, help.
void Buttons(int border, const char* dest, int submit_plain, int submit_dest, int close_msg,
                    const char* help_topic) {
  std::string out = "<TABLE BORDER=" + std::to_string(border) + " WIDTH=\"100%\"><TR>\n";
  // Without a destination the row has two cells of 50% each; with one, the closing button makes it
  // three cells of 33%, 33% and 34%, which add up to 100%.
  const char* w1 = dest ? "33%" : "50%";
  out += std::string("<TD WIDTH=\"") + w1 + "\" ALIGN=\"center\"><INPUT TYPE=\"submit\" VALUE=\"" +
         Msg(dest ? submit_dest : submit_plain) + "\"></TD>\n";
  if (dest) {
    out += "<TD WIDTH=\"33%\" ALIGN=\"center\"><INPUT TYPE=\"button\" VALUE=\"" + Msg(close_msg) +
           "\" onClick=\"parent.close()\"></TD>\n";
  }
  out += std::string("<TD WIDTH=\"") + (dest ? "34%" : "50%") + "\" ALIGN=\"center\">";
  // pelk_emit_helpbutton writes straight to the page, so the text gathered so far must go out
  // first or the button would land ahead of its own table.
  Write(out);
  pelk_emit_helpbutton(help_topic);
  Write("</TD>\n</TR></TABLE>\n");
}

void DestinationField(const char* dest) {
  // The test is for null, not for empty: an empty destination still writes the field, just as the
  // callers' other checks count it as a destination.
  if (dest) Write("<INPUT TYPE=\"hidden\" NAME=\"authdesturl\" VALUE=\"" + HtmlEscape(dest) + "\">\n");
}

// Ends the markup and flushes the context. Both form pages call it last, after their closing FORM
// tag.
void EndPage() {
  Write("</BODY>\n</HTML>\n");
  ks::gateway::Ctx().flush();
}

}  // namespace

// Writes the banner in two steps: first the request's cookie is sorted into one of three states,
// then the text is built. The password form names binddn; the section on the present login appears
// only when there is no destination. It writes body content, so the caller must have sent the
// header and the BODY tag.
void emit_authstatus(int hasDestination, int passwordForm, char* binddn) {
  // The state of the request's cookie.
  enum { kNone, kAuthenticated, kExpired } state = kNone;
  std::string cookie_dn;
  Owned cookie(pelk_get_auth_cookie(), &std::free);
  if (cookie) {
    char *random = nullptr, *dn = nullptr;
    // A cookie that does not parse, or that holds no DN, leaves the state at kNone, so the page
    // treats the user as not authenticated.
    if (pelk_parse_cookie(cookie.get(), &random, &dn) == 0 && dn) {
      char* pw = nullptr;
      int rc = pelk_ckdn2passwd(random, dn, &pw);
      if (pw) {
        // Only the return code matters here. The password that comes with it is wiped before it is
        // freed; explicit_bzero is used because an optimizer may drop a plain memset on memory
        // about to be released.
        explicit_bzero(pw, std::strlen(pw));
        std::free(pw);
      }
      // Result 0 means authenticated and PELK_CK_EXPIRED means expired; every other code counts as
      // no login at all.
      state = rc == 0 ? kAuthenticated : rc == PELK_CK_EXPIRED ? kExpired : kNone;
      cookie_dn = dn;
    }
    // Both are freed on every path, also when parsing failed; free accepts a null pointer.
    std::free(random);
    std::free(dn);
  }
  std::string out = "<CENTER><FONT SIZE=\"+2\">" + Msg(203) + "</FONT></CENTER>\n<P>\n";
  if (passwordForm) {
    out += Msg(204) + " <B>" + HtmlEscape(Ufn(binddn ? binddn : "")) + "</B>. " + Msg(205) + "\n";
  } else {
    out += Msg(hasDestination ? 206 : 207) + "\n";
  }
  if (!hasDestination) {
    out += "<HR>\n<CENTER><FONT SIZE=\"+2\">" + Msg(208) + "</FONT></CENTER>\n<P>\n";
    if (state == kAuthenticated) {
      out += Msg(209) + " <B>" + HtmlEscape(Ufn(cookie_dn)) + "</B>" + Msg(210) +
             "\n<CENTER><FORM><INPUT TYPE=\"button\" VALUE=\"" + Msg(211) +
             "\" onClick=\"doUnauth()\"></FORM></CENTER>\n<HR>\n";
    } else if (state == kExpired) {
      // The expired login is shown with the DN exactly as the cookie holds it, while the
      // authenticated branch shows the friendly form.
      out += Msg(212) + " <B>" + HtmlEscape(cookie_dn) + "</B> " + Msg(213) + "\n";
    } else {
      out += Msg(214) + "\n";
    }
  }
  Write(out);
}

void emit_authsearchform(char* authdesturl, char* authhint) {
  pelk_send_header();
  std::string out = "<HTML>\n<HEAD>\n<TITLE>" + Msg(189) + "</TITLE>\n<SCRIPT LANGUAGE=\"JavaScript\">\n";
  out += UnauthScript(190);
  // init() puts the cursor in the search field. If the window has a single history entry, was
  // opened by another window and has closewin set, it also reopens and closes the opener's
  // document, which empties it. Clearing closewin afterwards keeps a second call from doing that
  // again.
  out +=
      "function init()\n{\n"
      "    document.authSearchForm.searchstring.focus();\n"
      "    if (window.history.length == 1 && window.opener && window.opener != window &&\n"
      "        window.closewin) {\n"
      "        window.opener.document.open();\n"
      "        window.opener.document.close();\n"
      "    }\n"
      "    window.closewin = false;\n"
      "}\n</SCRIPT>\n</HEAD>\n";
  out += std::string("<BODY ") + pelk_html_body_colors + " onLoad=\"setTimeout('init()', 10)\">\n";
  Write(out);
  emit_authstatus(authdesturl != nullptr, 0, nullptr);
  Write("<FORM NAME=\"authSearchForm\" ACTION=\"/ds/dosearch\" METHOD=\"post\">\n"
        "<INPUT TYPE=\"hidden\" NAME=\"mode\" VALUE=\"auth\">\n");
  DestinationField(authdesturl);
  Write(Msg(192) + "\n<INPUT TYPE=\"text\" NAME=\"searchstring\" SIZE=40 VALUE=\"" +
        HtmlEscape(authhint ? authhint : "") + "\">\n<P>\n");
  Buttons(1, authdesturl, 193, 194, 195, "AUTHHELP_ID");
  Write("</FORM>\n");
  // The second form appears only when a non-empty root DN is configured. It stands after the first
  // form's end tag because HTML forms cannot nest, and so it carries its own copy of the
  // destination. It sends a flag, not the DN.
  if (gc && gc->gc_rootdn && *gc->gc_rootdn) {
    Write("<FORM NAME=\"AuthAsRootDNForm\" METHOD=\"post\" ACTION=\"/ds/auth\">\n");
    DestinationField(authdesturl);
    Write("<INPUT TYPE=\"hidden\" NAME=\"authasrootdn\" VALUE=\"true\">\n<INPUT TYPE=\"submit\" VALUE=\"" + Msg(196) +
          "\">\n</FORM>\n");
  }
  EndPage();
}

void emit_authpwform(char* binddn, char* authdesturl) {
  // Decodes in place, so binddn must be writable, and the caller's buffer is changed. It has to
  // come before the copy into dn and before emit_authstatus, which both need the decoded text.
  if (binddn) pelk_form_unescape(binddn);
  std::string dn = binddn ? binddn : "";
  pelk_send_header();
  std::string out = "<HTML>\n<HEAD>\n<TITLE>" + Msg(197) + "</TITLE>\n<SCRIPT LANGUAGE=\"JavaScript\">\n";
  out += UnauthScript(198);
  out += "</SCRIPT>\n</HEAD>\n";
  out += std::string("<BODY ") + pelk_html_body_colors + " onLoad=\"document.authPwForm.password.focus()\">\n";
  Write(out);
  emit_authstatus(authdesturl != nullptr, 1, binddn);
  Write("<FORM NAME=\"authPwForm\" ACTION=\"/ds/doauth\" METHOD=\"post\">\n");
  DestinationField(authdesturl);
  // The prompt names the user by the first component's value: cn="Smith, <Joe>", o=x gives Smith,
  // <Joe>, since the 1 asks for values without attribute names. If the DN cannot be split, the
  // whole DN is shown.
  std::string first = dn;
  if (char** parts = ldap_explode_dn(dn.c_str(), 1)) {
    if (parts[0]) first = parts[0];
    ldap_value_free(parts);
  }
  Write("<INPUT TYPE=\"hidden\" NAME=\"binddn\" VALUE=\"" + HtmlEscape(dn) + "\">\n<P>" +
        ks::gateway::Format(pelk_msg(199), HtmlEscape(first).c_str()) +
        "\n<INPUT TYPE=\"password\" NAME=\"password\" SIZE=16>\n<P>\n");
  Buttons(2, authdesturl, 200, 201, 202, "AUTHHELP_PW");
  Write("</FORM>\n");
  EndPage();
}

// A null binddn leads to the search form, any other to the password form. The two CGI values stay
// owned here while the page is written, as the forms only borrow the pointers.
void pelk_emit_auth_form(char* binddn) {
  Owned dest(pelk_get_cgi_var("authdesturl", 0), &std::free);
  Owned hint(pelk_get_cgi_var("authhint", 0), &std::free);
  if (binddn) {
    emit_authpwform(binddn, dest.get());
  } else {
    emit_authsearchform(dest.get(), hint.get());
  }
}

void pelk_dn2passwd_error(int code) {
  // The presented cookie is deleted on the gateway's side before any output. The script below then
  // overwrites the browser's copy, so neither side keeps the failed login.
  if (Owned cookie{pelk_get_auth_cookie(), &std::free}) pelk_delcookie(cookie.get());
  pelk_send_header();
  pelk_html_begin(pelk_msg(49), 1);
  std::string out = "<SCRIPT LANGUAGE=\"JavaScript\">\n<!-- hide\n\n";
  out += std::string("document.cookie = '") + PELK_AUTH_COOKIE + "=" + PELK_UNAUTHENTICATED + "; path=/';\n\n";
  out += "function reAuth()\n{\n    a = open( '" + JsEscape(pelk_getvp(PELK_PROG_AUTH)) +
         "', 'AuthWin');\n    a.opener = self;\n    a.closewin = false;\n}\n// end hiding -->\n</SCRIPT>\n";
  out += HtmlEscape(pelk_errmsg(code)) + "\n";
  Write(out);
  int program = gc ? gc->gc_program : 0;
  // Writes the message, a caller-supplied first cell and a help cell. The message goes out
  // unescaped, unlike those passed through Msg.
  auto bar = [](int msg, const std::string& button) {
    Write(std::string(pelk_msg(msg)) +
          "<P>\n<FORM>\n<CENTER><TABLE border=2 width=\"100%\"><TR>\n<TD WIDTH=\"50%\" ALIGN=\"center\">\n" + button +
          "<TD WIDTH=\"50%\" ALIGN=\"center\">\n");
    pelk_emit_helpbutton("AUTHEXPIRED");
    Write("\n</TABLE></CENTER></FORM>\n");
  };
  // A failed search sends the top window back to the authentication page, while a failed edit or
  // modify offers to close its window. Other programs, or a null gc, normally get just the error
  // text.
  if (program == PELK_PROG_DOSEARCH) {
    bar(50, "<INPUT TYPE=\"button\" VALUE=\"" + Msg(239) +
                "\" onClick=\"top.document.location.href='/dshtml/auth.html'\">\n");
  } else if (program == PELK_PROG_EDIT || program == PELK_PROG_DOMODIFY) {
    bar(51, "<INPUT TYPE=\"button\" VALUE=\"" + Msg(240) + "\" onClick=\"top.close();\">\n");
  }
  pelk_html_end();
}
