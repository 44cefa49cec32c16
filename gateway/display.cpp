// The entry display engine: templates split into header, entry part and
// trailer, the form script of edit and add pages, the entry directives and
// the search result page.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/context.h"
#include "gateway/escape.h"
#include "gateway/pelk.h"
#include "gateway/pelk_display.h"

using ks::gateway::HtmlEscape;
using ks::gateway::JsEscape;
using ks::gateway::MsgFormat;
using ks::gateway::UrlEscape;
using ks::gateway::Write;

// DS_DNATTR and DS_DNDESC write these two strings HTML-escaped, and write nothing while they are
// null.
char* pelk_dnattr = nullptr;
char* pelk_dndesc = nullptr;

namespace {

// The literal texts of the form script.
const char* const kScriptBegin =
    "<SCRIPT LANGUAGE=\"JavaScript\">\n<!-- Hide from non-JavaScript-capable browsers\nvar emptyFrame = '';\n";
const char* const kScriptEnd = "// End hiding -->\n</SCRIPT>\n";
// The start of the script function aChg, whose body WriteHeader joins from up to three pieces. On
// an add page the middle piece is left out, and the function just records that something has
// changed.
const char* const kChangeBegin =
    "var changesHaveBeenMade = 0;\n\nvar possiblyChangedAttr = null;\n\nfunction aChg(attr)\n{\n";
// Sets the form field changed_ followed by the attribute name to "true". If another attribute was
// noted by aFoc, it is marked as well; that inner call finds its own name noted and goes no
// deeper.
const char* const kChangeField =
    "    cmd = 'document.modifyEntryForm.changed_' + attr + '.value = \"true\"';\n    eval( cmd );\n"
    "    if ( possiblyChangedAttr != null ) {\n\t    if ( possiblyChangedAttr != attr ) {\n"
    "\t\taChg( possiblyChangedAttr );\n\t    }\n\t    possiblyChangedAttr = null;\n\t}\n";
const char* const kChangeEnd = "    changesHaveBeenMade = 1;\n}\n\n";
// aFoc notes the attribute whose field is being entered, after handing the one noted before it to
// aChg.
const char* const kFocus =
    "function aFoc(attr)\n{\n   if ( possiblyChangedAttr != null )  aChg(possiblyChangedAttr);\n"
    "   possiblyChangedAttr = attr;\n}\n\n";
// Put in front of submitting and of changesMade, so that the attribute last noted by aFoc is
// counted before the page is sent or closed.
const char* const kPending = "\tif ( possiblyChangedAttr != null ) aChg(possiblyChangedAttr);\n";
// Calls changesMade, which WriteHeader defines just before it. Both are written on editing pages
// only, which is why CloseButton uses closeIfOK there and nowhere else.
const char* const kClose =
    "function closeIfOK()\n{\n    if ( !changesMade() || confirm('Discard Changes?')) {\n\ttop.close();\n    }\n}\n"
    "document.onUnload = \"return ( !changesMade() || prompt( 'Discard Changes?' ));\"\n";
// Finishes authOrEdit, whose first half is in WriteHeader; its "} else {" closes the branch opened
// there. Without a cookie the page puts the edit URL into authdesturl, a field written by
// DS_EDITBUTTON, and submits editEntryForm to a new window.
const char* const kAuthOrEditEnd =
    "\topen(editURL, \"NewWindow\");\n\tdocument.clear();\n\tdocument.open();\n\tdocument.write('');\n"
    "\tdocument.close();\n    } else {\n\tdocument.editEntryForm.authdesturl.value = editURL\n"
    "\ta = open('', 'AuthWin');\n\ta.opener = self;\n\ta.closewin = true;\n"
    "\tdocument.editEntryForm.target = 'AuthWin';\n\tdocument.editEntryForm.submit();\n    }\n}\n";

const char* Arg(const char* name, int argc, char** argv) { return get_arg_by_name(name, argc, argv); }

std::string S(const char* s) { return s ? s : ""; }

// A script string inside an event-handler attribute.
std::string JsAttr(const std::string& text) { return HtmlEscape(JsEscape(text)); }

// A "label" argument in the template replaces the message text.
std::string Label(int argc, char** argv, int message) {
  const char* label = Arg("label", argc, argv);
  return label ? label : pelk_msg(message);
}

// Frees a list made by ToList: each string up to the null entry, then the array.
void FreeList(char** list) {
  if (!list) return;
  for (int i = 0; list[i]; ++i) std::free(list[i]);
  std::free(list);
}

bool Editing(const pelktmplinfo* ti) { return ti->pt_options & PELK_DISP_EDITING; }
bool Adding(const pelktmplinfo* ti) { return ti->pt_options & PELK_DISP_ADDING; }

std::string EscapedDn(const pelktmplinfo* ti) { return UrlEscape(S(ti->pt_dn)); }

// The type and the value (surrounding double quotes removed) of the DN's
// first RDN; a component without '=' is an empty type and the whole DN.
void FirstRdn(const char* dn, std::string* type, std::string* value) {
  type->clear();
  *value = S(dn);
  // The 0 keeps the attribute types, so the first part of "uid=joe,o=x" is "uid=joe", which gives
  // the type "uid" and the value "joe".
  char** parts = dn ? ldap_explode_dn(dn, 0) : nullptr;
  if (parts && parts[0]) {
    std::string first = parts[0];
    size_t eq = first.find('=');
    if (eq != std::string::npos) {
      *type = first.substr(0, eq);
      std::string v = first.substr(eq + 1);
      // A quoted value such as "Smith, J" loses its outer quotes. The size test keeps a lone quote
      // character from being taken as a pair.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      *value = v;
    }
  }
  if (parts) ldap_value_free(parts);
}

void WriteSearchDesc(const pelktmplinfo* ti) {
  std::string count;
  if (ti->pt_searchcount == 0) {
    count = pelk_msg(220);
  } else if (ti->pt_searchcount == 1) {
    count = pelk_msg(221);
  } else {
    count = MsgFormat(222, std::to_string(ti->pt_searchcount).c_str());
  }
  // PELK_DISP_NODESC leaves out the message in front of the description, not the description
  // itself.
  std::string after = (ti->pt_options & PELK_DISP_NODESC) ? "" : pelk_msg(223);
  Write(count + " " + after + HtmlEscape(S(ti->pt_searchdesc)) + "\n");
  if (ti->pt_searcherror && *ti->pt_searcherror) Write("<BR>" + HtmlEscape(ti->pt_searcherror) + "\n");
}

void PostedValue(int argc, char** argv) {
  const char* name = Arg("name", argc, argv);
  if (!name) {
    Write(MsgFormat(233, "name"));
    return;
  }
  char* v = pelk_get_cgi_var(name, 0);
  // Writes an attribute and not a whole tag, so the template line has to stand inside a tag of its
  // own. A variable that was not posted gives an empty value.
  Write("VALUE=\"" + HtmlEscape(S(v)) + "\"\n");
  std::free(v);
}

void CloseButton(const pelktmplinfo* ti, int argc, char** argv) {
  Write("<INPUT TYPE=\"button\" VALUE=\"" + Label(argc, argv, 234) + "\" onClick=\"" +
        (Editing(ti) ? "closeIfOK()" : "top.close()") + "\">");
}

// Directives of the header and the trailer.
void TrailerLine(pelktmplinfo* ti, const char* line) {
  int argc = 0;
  char** argv = nullptr;
  if (pelk_parse_line(line, &argc, &argv, 0, pelk_display_cond_is_true, ti) != -1) return;
  if (pelk_directive_is(line, "DS_SEARCHDESC")) {
    WriteSearchDesc(ti);
  } else if (pelk_directive_is(line, "DS_POSTEDVALUE")) {
    PostedValue(argc, argv);
  } else if (pelk_directive_is(line, "DS_HELPBUTTON")) {
    const char* topic = Arg("topic", argc, argv);
    pelk_emit_helpbutton(topic ? topic : "");
  } else if (pelk_directive_is(line, "DS_CLOSEBUTTON")) {
    CloseButton(ti, argc, argv);
  } else if (pelk_directive_is(line, "DS_OBJECTCLASS")) {
    // nothing
  } else {
    // A directive with no branch above goes out as it stands in the template.
    Write(line);
  }
  pelk_argv_free(argv);
}

void WriteHeader(pelktmplinfo* ti) {
  // Runs once for each page: the lines are taken out of ti here, so later calls return at once.
  // The first call comes from the first pelk_display_entry, or from pelk_display_done when no
  // entry was shown.
  if (!ti->pt_headerlines) return;
  pelksavelines* lines = ti->pt_headerlines;
  ti->pt_headerlines = nullptr;
  pelk_savelines_rewind(lines);
  while (char* line = pelk_savelines_next(lines)) TrailerLine(ti, line);
  pelk_savelines_free(lines);

  std::string out = kScriptBegin;
  // The header is written once, so on a page of several entries the script carries the DN of the
  // first.
  const std::string edn = EscapedDn(ti);
  const bool adding = Adding(ti);
  if (Editing(ti)) {
    out += kChangeBegin;
    if (!adding) out += kChangeField;
    out += kChangeEnd;
    if (!adding) {
      out += kFocus;
      if (ti->pt_dn) {
        out += "function renameEntry(tag, tmplname, oldname)\n{\n";
        out += "    var newurl = '" + JsEscape(pelk_getvp(10)) + "?' + tmplname + '&dn=" + edn + "';\n";
        out += "    window.location.href = newurl;\n}\n";
      }
    }
    // A null confirmmsg submits without asking, as DS_SAVEBUTTON does; DS_DELETEBUTTON passes its
    // prompt. The changetype set here goes into the hidden field written by DS_BEGIN_ENTRYFORM.
    out += "function submitModify(changetype, confirmmsg)\n{\n";
    out += "    if ( confirmmsg == null || confirm( confirmmsg )) {\n";
    if (!adding) out += kPending;
    out += "\tdocument.modifyEntryForm.changetype.value = changetype;\n";
    out += "\tdocument.modifyEntryForm.submit();\n    }\n}\n";
    // These functions have the DN fixed in their URLs, so they are left out when the context has
    // none.
    if (ti->pt_dn) {
      out += "function EditEntryAs(template)\n{\n";
      out += "    newurl = '" + JsEscape(pelk_getvp(PELK_PROG_EDIT)) + "?' + template + '&dn=" + edn + "';\n";
      out += "\twindow.location.href = newurl;\n}\n";
      // The target of DS_DNEDITBUTTON. EditorButton writes the call, and its three arguments must
      // stay in this order; the same holds for AVAEdit below.
      out += "function DNEdit(template, attr, desc)\n{\n";
      out += "    newurl = '" + JsEscape(pelk_getvp(9)) + "?template=' + template + '&dn=" + edn +
             "&ATTR=' + attr + '&DESC=' + escape(desc);\n";
      out += "\twindow.location.href = newurl;\n}\n";
      out += "function AVAEdit(template, attr, desc)\n{\n";
      out += "    newurl = '" + JsEscape(pelk_getvp(11)) + "?template=' + template + '&DN=" + edn +
             "&ATTR=' + attr + '&DESC=' + escape(desc);\n";
      out += "\twindow.location.href = newurl;\n}\n";
    }
    out += "function changesMade()\n{\n";
    if (!adding) out += kPending;
    out += "    return( changesHaveBeenMade );\n}\n";
    out += kClose;
  } else {
    // True when the cookie is there and its value does not start with the marker for an
    // unauthenticated user.
    out += "function haveAuthCookie()\n{\n";
    out += std::string("    return ( document.cookie.indexOf( '") + PELK_AUTH_COOKIE +
           "=' ) >= 0 && document.cookie.indexOf( '" + PELK_AUTH_COOKIE + "=" + PELK_UNAUTHENTICATED +
           "' ) < 0 );\n}\n\n";
    out += "function authOrEdit(encodeddn)\n{\n";
    out += "    editURL = location.protocol + \"//\" + location.host + \"" + JsEscape(pelk_getvp(PELK_PROG_EDIT)) +
           "?&dn=\" + encodeddn;\n";
    out += "    if ( haveAuthCookie()) {\n\tnw = open(editURL, \"NewWindow\");\n";
    out += kAuthOrEditEnd;
  }
  out += kScriptEnd;
  Write(out);
}

void ViewSwitcher(const pelktmplinfo* ti, int argc, char** argv) {
  // Looks for the first template set with a view that uses the page's own template, ignoring case.
  // The outer loop ends as soon as set is filled.
  const pelktmplset* set = nullptr;
  for (const pelktmplset* s = gc ? gc->gc_tmplsets : nullptr; s && !set; s = s->pt_next) {
    for (const pelktmplsetview* v = s->pt_views; v; v = v->pv_next) {
      if (v->pv_template && ti->pt_name && strcasecmp(v->pv_template, ti->pt_name) == 0) {
        set = s;
        break;
      }
    }
  }
  // With no set, or just one view, there is nothing to switch to and nothing is written.
  if (!set || set->pt_viewcount == 1) return;
  auto arg = [&](const char* name, const char* def) {
    const char* v = Arg(name, argc, argv);
    return std::string(v ? v : def);
  };
  std::string out = arg("prefix", "<TABLE CELLPADDING=6 BORDER=0><TR VALIGN=center>\n");
  for (const pelktmplsetview* v = set->pt_views; v; v = v->pv_next) {
    std::string label = HtmlEscape(S(v->pv_label));
    // The view being shown gets its label without a link.
    if (v->pv_template && ti->pt_name && strcasecmp(v->pv_template, ti->pt_name) == 0) {
      out += arg("curprefix", "<TD BGCOLOR=#808080><FONT COLOR=#000000><B>\n") + label +
             arg("currentsuffix", "</B></FONT></TD>\n");
      continue;
    }
    std::string href;
    if (v->pv_urlpattern) {
      std::string pattern = v->pv_urlpattern;
      const std::string edn = EscapedDn(ti);
      // The search goes on behind the inserted DN, so a DN that itself contains "--dn--" is not
      // replaced again. "x?dn=--dn--" with the DN "o%3Dx" becomes "x?dn=o%3Dx".
      for (size_t p = pattern.find("--dn--"); p != std::string::npos; p = pattern.find("--dn--", p + edn.size())) {
        pattern.replace(p, 6, edn);
      }
      href = pattern;
    } else {
      // A view without a URL pattern is reached through EditEntryAs, a function of the script that
      // WriteHeader writes.
      href = "javascript:EditEntryAs('" + JsEscape(S(v->pv_template)) + "')";
    }
    out += arg("altprefix", "<TD BGCOLOR=#B0B0B0>\n") + "\n<A HREF=\"" + HtmlEscape(href) + "\">" + label +
           "</A>\n" + arg("altsuffix", "</TD>\n");
  }
  out += arg("suffix", "</TR></TABLE>\n");
  Write(out);
}

// Shows one attribute once for each value of a named set, as if the template held one DS_ATTRIBUTE
// line for each, with value= in place of set=. Set names are compared without regard to case.
void AttrValSet(pelktmplinfo* ti, int argc, char** argv) {
  const char* name = Arg("set", argc, argv);
  if (!name) {
    Write(MsgFormat(236, "set"));
    return;
  }
  const pelkattrvset* set = nullptr;
  for (const pelkattrvset* s = gc ? gc->gc_attrvsets : nullptr; s; s = s->pa_next) {
    if (s->pa_name && strcasecmp(s->pa_name, name) == 0) {
      set = s;
      break;
    }
  }
  if (!set) {
    Write(MsgFormat(237, HtmlEscape(name).c_str()));
    return;
  }
  // The place of the set= argument, which each round below overwrites. The count of arguments
  // therefore stays argc.
  int pos = pelk_get_arg_pos_by_name("set", argc, argv);
  const char* prefix = Arg("prefix", argc, argv);
  const char* suffix = Arg("suffix", argc, argv);
  for (int i = 0; i < set->pa_count; ++i) {
    // A fresh copy each round leaves the caller's argv as it was. The pointers in av lead into
    // these strings, so args must not grow or go away before the call has returned.
    std::vector<std::string> args(argv, argv + argc);
    args[pos] = "value=" + S(set->pa_values[i]);
    std::vector<char*> av;
    for (std::string& a : args) av.push_back(a.data());
    // Ends the list with a null entry, as in an ordinary argv.
    av.push_back(nullptr);
    if (prefix) Write(prefix);
    // A set may have no prefixes at all, or none for this value; both give empty text.
    Write(HtmlEscape(S(set->pa_prefixes ? set->pa_prefixes[i] : nullptr)));
    pelk_display_attribute(ti, ti->pt_dn, ti->pt_options, argc, av.data());
    Write(HtmlEscape(S(set->pa_suffixes ? set->pa_suffixes[i] : nullptr)));
    if (suffix) Write(std::string(suffix) + "\n");
  }
}

// Writes the button that calls DNEdit or AVAEdit. Without desc= the attribute name serves as the
// description, and without attr= an HTML comment takes the button's place, so the mistake shows in
// the page source.
void EditorButton(const char* directive, const char* function, const char* deftemplate, int argc, char** argv) {
  const char* attr = Arg("attr", argc, argv);
  if (!attr) {
    Write(std::string("<!-- Error: missing attr= argument in ") + directive + " directive -->\n");
    return;
  }
  const char* tmpl = Arg("template", argc, argv);
  const char* desc = Arg("desc", argc, argv);
  Write("<INPUT TYPE=\"button\" VALUE=\"" + Label(argc, argv, 235) + "\" onClick=\"" + function + "('" +
        JsAttr(tmpl ? tmpl : deftemplate) + "', '" + JsAttr(attr) + "', '" + JsAttr(desc ? desc : attr) + "')\">\n");
}

// Runs the template's command (between the first two double quotes of the
// line) with its output in place.
void RunCommand(const char* line) {
  // A line with fewer than two double quotes runs nothing and writes nothing. Text after the
  // second quote is ignored.
  const char* a = std::strchr(line, '"');
  const char* b = a ? std::strchr(a + 1, '"') : nullptr;
  if (!b) return;
  std::string command(a + 1, b);
  auto& ctx = ks::gateway::Ctx();
  // Sends what has been written so far before the command starts, so earlier page text does not
  // wait for it to finish.
  if (ctx.flush) ctx.flush();
  std::fflush(stdout);
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) Write(std::string_view(buf, n));
  ::pclose(p);
}

// Writes what one directive of the entry part stands for, in the mode given by pt_options. Buttons
// and fields that do not fit the mode write nothing, so one template can serve several modes.
void EntryDirective(pelktmplinfo* ti, const char* line, int argc, char** argv) {
  auto is = [&](const char* name) { return pelk_directive_is(line, name); };
  const bool editing = Editing(ti), adding = Adding(ti);
  const std::string edn = EscapedDn(ti);
  if (is("DS_ATTRIBUTE")) {
    pelk_display_attribute(ti, ti->pt_dn, ti->pt_options, argc, argv);
  } else if (is("DS_ATTRVAL_SET")) {
    AttrValSet(ti, argc, argv);
  } else if (is("DS_EMIT_BASE_HREF")) {
    std::string script = S(std::getenv("SCRIPT_NAME"));
    // Keeps the path up to the last slash: "/gw/bin/show" gives "/gw/bin", and the slash is added
    // again below. Without SCRIPT_NAME the base is the server URL and a slash.
    size_t slash = script.rfind('/');
    script = slash == std::string::npos ? std::string() : script.substr(0, slash);
    Write("<BASE HREF=\"" + HtmlEscape(S(std::getenv("SERVER_URL")) + script) + "/\">\n");
  } else if (is("DS_BEGIN_DNSEARCHFORM")) {
    Write("<FORM METHOD=POST ACCEPT-CHARSET=\"UTF-8\" NAME=\"searchForm\" ACTION=\"" + HtmlEscape(pelk_getvp(PELK_PROG_DOSEARCH)) +
          "\" TARGET=stagingFrame onSubmit=\"parent.processSearch(searchForm);\">\n"
          "<INPUT TYPE=\"hidden\" NAME=\"dn\" VALUE=\"" + edn + "\";>\n");
  } else if (is("DS_BEGIN_ENTRYFORM")) {
    // The form names are fixed by the page script: submitModify and aChg use modifyEntryForm,
    // authOrEdit uses editEntryForm.
    if (editing) {
      Write("<FORM METHOD=POST ACCEPT-CHARSET=\"UTF-8\" NAME=\"modifyEntryForm\" ACTION=\"/bin/user/admin/bin/domodify.cgi\">\n"
            "<INPUT TYPE=\"hidden\" NAME=\"changetype\">\n<INPUT TYPE=\"hidden\" NAME=\"dn\" VALUE=\"" +
            edn + "\">\n<INPUT TYPE=\"hidden\" NAME=\"newrdn\">\n");
    } else {
      Write("<FORM METHOD=POST ACCEPT-CHARSET=\"UTF-8\" NAME=\"editEntryForm\" ACTION=\"" + HtmlEscape(pelk_getvp(PELK_PROG_AUTH)) +
            "\" TARGET=\"_blank\" >\n");
    }
  } else if (is("DS_END_ENTRYFORM") || is("DS_END_DNSEARCHFORM")) {
    Write("</FORM>\n");
  } else if (is("DS_EDITBUTTON")) {
    if (editing) return;
    std::string out;
    // The 1 drops the attribute types, so "uid=joe,o=x" gives the hint "joe".
    char** rdn = ti->pt_dn ? ldap_explode_dn(ti->pt_dn, 1) : nullptr;
    if (rdn && rdn[0]) out += "<INPUT TYPE=\"hidden\" NAME=\"authhint\" VALUE=\"" + HtmlEscape(rdn[0]) + "\">\n";
    if (rdn) ldap_value_free(rdn);
    out += "<INPUT TYPE=\"hidden\" NAME=\"authdesturl\">\n<INPUT TYPE=\"button\" VALUE=\"" + Label(argc, argv, 224) +
           "\" onClick=\"authOrEdit('" + edn + "')\">\n";
    Write(out);
  } else if (is("DS_DELETEBUTTON")) {
    // An entry that is still being added cannot be deleted; the rename button below follows the
    // same rule.
    if (!editing || adding) return;
    const char* prompt = Arg("prompt", argc, argv);
    Write("<INPUT TYPE=\"button\" VALUE=\"" + Label(argc, argv, 228) + "\" onClick=\"submitModify('delete', '" +
          JsAttr(prompt ? prompt : pelk_msg(229)) + "' )\">\n");
  } else if (is("DS_RENAMEBUTTON")) {
    if (!editing || adding) return;
    // renameEntry is called with the type and the value of the first RDN: for "uid=joe,o=x" these
    // are "uid" and "joe".
    std::string type, value;
    FirstRdn(ti->pt_dn, &type, &value);
    const char* tmpl = Arg("template", argc, argv);
    Write("<INPUT TYPE=\"button\" VALUE=\"" + Label(argc, argv, 230) + "\" onClick=\"renameEntry('" + JsAttr(type) +
          "','" + JsAttr(S(tmpl)) + "','" + JsAttr(value) + "')\">\n");
  } else if (is("DS_EDITASBUTTON")) {
    if (!editing) return;
    Write("<INPUT TYPE=\"button\" VALUE=\"" + Label(argc, argv, 232) + "\" onClick=\"EditEntryAs('" +
          JsAttr(S(Arg("template", argc, argv))) + "')\">\n");
  } else if (is("DS_SAVEBUTTON")) {
    if (!editing) return;
    std::string out = "<INPUT TYPE=\"button\" VALUE=\"" + Label(argc, argv, 225) + "\" onClick=\"";
    // checksubmit is a script expression that guards the call. With checksubmit=ok() the button
    // runs "if (ok()) submitModify('modify', null )".
    if (const char* check = Arg("checksubmit", argc, argv)) out += std::string("if (") + check + ") ";
    out += std::string("submitModify('") + (adding ? "add" : "modify") + "', null )\">\n";
    Write(out);
  } else if (is("DS_POSTEDVALUE")) {
    PostedValue(argc, argv);
  } else if (is("DS_HELPBUTTON")) {
    const char* topic = Arg("topic", argc, argv);
    pelk_emit_helpbutton(topic ? topic : "");
  } else if (is("DS_CLOSEBUTTON")) {
    CloseButton(ti, argc, argv);
  } else if (is("DS_OBJECTCLASS")) {
    // nothing
  } else if (is("DS_NEWPASSWORD") || is("DS_CONFIRM_NEWPASSWORD") || is("DS_OLDPASSWORD")) {
    if (!editing) return;
    // The last name is the one for DS_CONFIRM_NEWPASSWORD, the directive left once the other two
    // are ruled out.
    const char* name = is("DS_NEWPASSWORD") ? "newpasswd" : is("DS_OLDPASSWORD") ? "passwd" : "newpasswdconfirm";
    pelk_emit_input_fields(argc, argv, name, nullptr, "", PELK_FIELD_PASSWORD, ti->pt_options);
  } else if (is("DS_DNATTR")) {
    if (pelk_dnattr) Write(HtmlEscape(pelk_dnattr));
  } else if (is("DS_DNDESC")) {
    if (pelk_dndesc) Write(HtmlEscape(pelk_dndesc));
  } else if (is("DS_DNEDITBUTTON")) {
    if (editing) EditorButton("DS_DNEDITBUTTON", "DNEdit", "dnedit", argc, argv);
  } else if (is("DS_AVAEDITBUTTON")) {
    if (editing) EditorButton("DS_AVAEDITBUTTON", "AVAEdit", "avaedit", argc, argv);
  } else if (is("DS_VIEW_SWITCHER")) {
    // A page for adding may have no entry and then gets no switcher.
    if (ti->pt_entry) ViewSwitcher(ti, argc, argv);
  } else if (is("DS_LANGUAGEPOPUP")) {
    pelk_emit_language_popup(ti->pt_ld, ti->pt_entry, argc, argv);
  } else if (is("DS_LANGUAGETABLES")) {
    pelk_emit_language_tables(argc, argv);
  } else if (is("DS_RUNCOMMAND")) {
    RunCommand(line);
  } else {
    Write(line);
  }
}

// Attribute names are compared without regard to case, as in LDAP, so "CN" is not added to a list
// that holds "cn".
void AddTo(std::vector<std::string>* list, const char* name) {
  for (const std::string& s : *list) {
    if (strcasecmp(s.c_str(), name) == 0) return;
  }
  list->emplace_back(name);
}

// Gives a null-terminated array of copies, the form ldap_search_s takes. FreeContext releases it
// through FreeList.
char** ToList(const std::vector<std::string>& list) {
  char** out = static_cast<char**>(pelk_ch_malloc((list.size() + 1) * sizeof(char*)));
  for (size_t i = 0; i < list.size(); ++i) out[i] = pelk_ch_strdup(list[i].c_str());
  out[list.size()] = nullptr;
  return out;
}

// Declared here because pelk_display_done calls it ahead of its definition.
void FreeContext(pelktmplinfo* ti);

// The comparison for ldap_multisort_entries; a null value sorts as an empty string.
int CaseCompare(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }

}  // namespace

pelktmplinfo* pelk_display_init(int kind, const char* name, int options) {
  // When adding, an edit template will do if there is no add template, so adding counts as editing
  // in the choice of file.
  int choice = options | ((options & PELK_DISP_ADDING) ? PELK_DISP_EDITING : 0);
  const std::string n = S(name);
  std::FILE* f = nullptr;
  // Adding an entry with the name "person" and the display kind tries add-person.html,
  // edit-person.html and display-person.html in turn. The first two tries are silent; the last one
  // ends the program if its file is missing.
  if ((choice & PELK_DISP_ADDING) && kind != PELK_KIND_ADD) {
    f = pelk_open_html_file(("add-" + n + ".html").c_str(), PELK_SILENT);
  }
  if (!f && (choice & PELK_DISP_EDITING) && kind != PELK_KIND_EDIT) {
    f = pelk_open_html_file(("edit-" + n + ".html").c_str(), PELK_SILENT);
  }
  if (!f) {
    const char* prefix = kind == PELK_KIND_LIST ? "list-" : kind == PELK_KIND_EDIT ? "edit-"
                         : kind == PELK_KIND_ADD ? "add-" : "display-";
    f = pelk_open_html_file((prefix + n + ".html").c_str(), PELK_EXIT);
  }
  // The context is made once a template is open (no template ends the
  // program).
  auto* ti = static_cast<pelktmplinfo*>(pelk_ch_malloc(sizeof(pelktmplinfo)));
  *ti = pelktmplinfo{};
  ti->pt_name = pelk_ch_strdup(S(name).c_str());
  ti->pt_kind = kind;
  ti->pt_options = options;
  ti->pt_searchdesc = pelk_ch_strdup("");
  ti->pt_file = f;
  ti->pt_headerlines = pelk_savelines_alloc();
  ti->pt_entrylines = pelk_savelines_alloc();

  // Asked for whatever the template shows, because pelk_display_results passes the values on to
  // pelk_read_entry.
  std::vector<std::string> attrs = {"objectClass"};
  bool in_entry = false;
  char* buffer = nullptr;
  size_t size = 0;
  // Sorts the template into header lines and entry lines without writing them. Lines are saved
  // unprocessed and parsed again on output, when the conditions can be answered for the entry at
  // hand.
  while (f && pelk_next_html_line(f, &buffer, &size)) {
    int argc = 0;
    char** argv = nullptr;
    int rc = pelk_parse_line(buffer, &argc, &argv, 1, pelk_display_cond_is_true, ti);
    bool keep = true;
    if (rc == -1) {
      // Stops reading here and leaves the file open at the first line of the trailer, which
      // pelk_display_done reads later.
      if (in_entry && pelk_directive_is(buffer, "DS_ENTRYEND")) {
        pelk_argv_free(argv);
        break;
      }
      if (pelk_directive_is(buffer, "DS_ENTRYBEGIN")) {
        in_entry = true;
        keep = false;
      } else if (pelk_directive_is(buffer, "DS_ATTRIBUTE") || pelk_directive_is(buffer, "DS_ATTRVAL_SET")) {
        // Collects the attributes the template shows, so that Search can ask the server for them.
        if (const char* attr = Arg("attr", argc, argv)) attrs.emplace_back(attr);
      } else if (pelk_directive_is(buffer, "DS_SORTENTRIES")) {
        keep = false;
        // pt_sortattrs is filled with at most two attributes, and further DS_SORTENTRIES lines are
        // ignored. One without attr= is kept as null and passed over when the sort list is built.
        if (ti->pt_sortcount < 2) {
          const char* attr = Arg("attr", argc, argv);
          ti->pt_sortattrs[ti->pt_sortcount++] = attr ? pelk_ch_strdup(attr) : nullptr;
        }
      }
    }
    pelk_argv_free(argv);
    if (keep) pelk_savelines_save(in_entry ? ti->pt_entrylines : ti->pt_headerlines, buffer);
  }
  std::free(buffer);
  for (int i = 0; i < ti->pt_sortcount; ++i) {
    // Attributes used for sorting have to be fetched even if the template does not show them.
    if (ti->pt_sortattrs[i]) AddTo(&attrs, ti->pt_sortattrs[i]);
  }
  ti->pt_attrs = ToList(attrs);
  // One flag for each entry of pt_attrs, at the same index, all starting at 0.
  ti->pt_attrflags = static_cast<int*>(pelk_ch_malloc(attrs.size() * sizeof(int)));
  for (size_t i = 0; i < attrs.size(); ++i) ti->pt_attrflags[i] = 0;
  return ti;
}

// Changes just what is given: a negative count or a null text leaves the old value. An empty error
// text clears an earlier error, and both texts are copied.
void pelk_set_searchinfo(pelktmplinfo* ti, int count, const char* description, const char* error) {
  if (!ti) return;
  if (count >= 0) ti->pt_searchcount = count;
  if (description) {
    std::free(ti->pt_searchdesc);
    ti->pt_searchdesc = pelk_ch_strdup(description);
  }
  if (error) {
    std::free(ti->pt_searcherror);
    ti->pt_searcherror = pelk_ch_strdup(error);
  }
}

void pelk_display_entry(pelktmplinfo* ti, LDAP* ld, LDAPMessage* entry, const char* dn) {
  // The entry may be null only while adding, where there is nothing to read yet.
  if (!entry && !(ti->pt_options & PELK_DISP_ADDING)) pelk_error(4, nullptr, PELK_EXIT, 0);
  ti->pt_ld = ld;
  ti->pt_entry = entry;
  std::free(ti->pt_dn);
  ti->pt_dn = nullptr;
  // A DN passed in goes before the entry's own. With neither, a placeholder keeps pt_dn from being
  // null.
  if (dn) {
    ti->pt_dn = pelk_ch_strdup(dn);
  } else if (entry) {
    char* d = ldap_get_dn(ld, entry);
    if (!d) pelk_ldap_error(ld, PELK_EXIT);
    ti->pt_dn = pelk_ch_strdup(d ? d : "");
    if (d) ldap_memfree(d);
  } else {
    ti->pt_dn = pelk_ch_strdup("dn=unknown");
  }
  if (ti->pt_options & PELK_DISP_ADDING) {
    // Rebuilt from the new pt_dn; the values of the entry shown before are released first.
    if (ti->pt_rdnvals) ldap_value_free(ti->pt_rdnvals);
    ti->pt_rdnvals = pelk_rdn_values(ti->pt_dn);
  }
  WriteHeader(ti);
  // Each entry starts again at the first saved line, so one reading of the template serves every
  // entry of a list.
  pelk_savelines_rewind(ti->pt_entrylines);
  while (char* line = pelk_savelines_next(ti->pt_entrylines)) {
    int argc = 0;
    char** argv = nullptr;
    if (pelk_parse_line(line, &argc, &argv, 0, pelk_display_cond_is_true, ti) == -1) {
      EntryDirective(ti, line, argc, argv);
    }
    pelk_argv_free(argv);
  }
}

void pelk_display_done(pelktmplinfo* ti) {
  if (!ti) return;
  // Writes the header if no entry was shown; otherwise its lines are already gone and this does
  // nothing.
  WriteHeader(ti);
  char* buffer = nullptr;
  size_t size = 0;
  while (ti->pt_file && pelk_next_html_line(ti->pt_file, &buffer, &size)) TrailerLine(ti, buffer);
  std::free(buffer);
  // A posted "completion_javascript" is deliberately not run: script chosen
  // by whoever sends the request must not run in the server's pages.
  auto& ctx = ks::gateway::Ctx();
  if (ctx.flush) ctx.flush();
  FreeContext(ti);
}

namespace {

// Releases what the context owns, then the context, so ti must not be used afterwards. pt_ld and
// pt_entry belong to the caller and are left alone.
void FreeContext(pelktmplinfo* ti) {
  pelk_savelines_free(ti->pt_entrylines);
  if (ti->pt_headerlines) pelk_savelines_free(ti->pt_headerlines);
  if (ti->pt_file) std::fclose(ti->pt_file);
  FreeList(ti->pt_attrs);
  std::free(ti->pt_attrflags);
  if (ti->pt_rdnvals) ldap_value_free(ti->pt_rdnvals);
  for (char* s : ti->pt_sortattrs) std::free(s);
  std::free(ti->pt_name);
  std::free(ti->pt_searchdesc);
  std::free(ti->pt_searcherror);
  std::free(ti->pt_dn);
  std::free(ti);
}

}  // namespace

int pelk_display_cond_is_true(int argc, char** argv, void* arg) {
  auto* ti = static_cast<pelktmplinfo*>(arg);
  if (argc < 1 || !argv || !argv[0]) return 0;
  const char* c = argv[0];
  auto is = [&](const char* name) { return strcasecmp(c, name) == 0; };
  // A null context counts as having no options, so "Displaying" is true for it.
  const int o = ti ? ti->pt_options : 0;
  if (is("FoundEntries")) return ti && ti->pt_searchcount > 0;
  if (is("Adding")) return (o & PELK_DISP_ADDING) != 0;
  // "Editing" is false while an entry is being added, even though adding pages may have the
  // editing option set; "Adding" covers them.
  if (is("Editing")) return (o & PELK_DISP_EDITING) && !(o & PELK_DISP_ADDING);
  if (is("Displaying")) return !(o & PELK_DISP_EDITING);
  if (is("Bound")) return pelk_get_bind_credentials(nullptr, nullptr) ? 1 : 0;
  if (is("BoundAsThisEntry")) return pelk_bound_as_dn(ti ? ti->pt_dn : nullptr, 0);
  if (is("AttributeHasValues")) {
    if (!ti || !ti->pt_entry || argc < 2) return 0;
    char** vals = ldap_get_values(ti->pt_ld, ti->pt_entry, argv[1]);
    int n = ldap_count_values(vals);
    if (vals) ldap_value_free(vals);
    // The optional third word is a minimum: with 3, two values are not enough. When it is missing,
    // 0, 1 or not a number, a single value will do.
    int want = argc >= 3 ? std::atoi(argv[2]) : 0;
    return n > 0 && (want <= 1 || n >= want);
  }
  if (is("AttributeHasThisValue")) {
    if (argc < 4) return 0;
    // The words are the condition, the attribute, the syntax and the value. The handler of the
    // syntax decides what counts as equal, so the test need not be byte for byte.
    const pelkattrhandler* h = pelk_syntax2handler(argv[2]);
    if (!h) {
      Write(MsgFormat(238, HtmlEscape(argv[2]).c_str()));
      return 0;
    }
    if (!ti || !ti->pt_entry) return 0;
    char** vals = ldap_get_values(ti->pt_ld, ti->pt_entry, argv[1]);
    bool found = false;
    const char* want = argv[3];
    for (int i = 0; vals && vals[i] && !found; ++i) {
      const char* v = vals[i];
      // The comparison takes pointers to the strings, in the manner of qsort. The loop ends at the
      // first match.
      found = h->ph_compare(&v, &want) == 0;
    }
    if (vals) ldap_value_free(vals);
    return found;
  }
  // Names not known here are left to the general conditions.
  return pelk_simple_cond_is_true(argc, argv);
}

void pelk_display_results(pelktmplinfo* ti, LDAP* ld, int rc, LDAPMessage* result, int options) {
  int count = result ? ldap_count_entries(ld, result) : 0;
  char* err = rc ? pelk_ldaperr2string(rc) : nullptr;
  // Passes an empty text when there was no error, which clears one set before; null would keep it.
  pelk_set_searchinfo(ti, count, nullptr, err ? err : "");
  std::free(err);
  // A single hit is read again by its DN and shown as a full entry, unless PELK_DISP_LIST asks for
  // a list.
  if (count == 1 && !(options & PELK_DISP_LIST)) {
    LDAPMessage* e = ldap_first_entry(ld, result);
    char* dn = ldap_get_dn(ld, e);
    char** ocs = ldap_get_values(ld, e, "objectClass");
    // The DN is copied here and ocs is an allocation of its own, so the result can be freed before
    // the entry is read.
    std::string d = dn ? dn : "";
    if (dn) ldap_memfree(dn);
    ldap_msgfree(result);
    if (gc) gc->gc_currentlang = nullptr;
    pelk_read_entry(ld, d.data(), ocs, nullptr, options);
    if (ocs) ldap_value_free(ocs);
    // Nothing of the list page has been written yet, so its context is dropped without
    // pelk_display_done.
    FreeContext(ti);
    return;
  }
  std::string script;
  if (count > 0) {
    char* sortattrs[3] = {nullptr, nullptr, nullptr};
    int n = 0;
    // Closes up the null entries, since ldap_multisort_entries stops at the first null. Of (null,
    // "sn") just "sn" remains.
    for (int i = 0; i < ti->pt_sortcount; ++i) {
      if (ti->pt_sortattrs[i]) sortattrs[n++] = ti->pt_sortattrs[i];
    }
    // Has to come before the loop, because it reorders the chain that the loop walks. With a null
    // list the entries are sorted by DN.
    ldap_multisort_entries(ld, &result, n ? sortattrs : nullptr, CaseCompare);
    int i = 0;
    for (LDAPMessage* e = ldap_first_entry(ld, result); e; e = ldap_next_entry(ld, e), ++i) {
      pelk_display_entry(ti, ld, e, nullptr);
      // Each entry also becomes an element of the script array dnlist, where i matches its place
      // on the page.
      if (!(options & PELK_DISP_DNLIST)) continue;
      const std::string k = std::to_string(i);
      script += "dnlist[" + k + "] = new Object\n";
      script += "dnlist[" + k + "].edn = '" + UrlEscape(S(ti->pt_dn)) + "';\n";
      char** rdn = ldap_explode_dn(ti->pt_dn, 1);
      // Shows the first two DN parts without their types: "uid=ann,ou=People,o=x" gives "ann,
      // People". A DN with one part gives that part alone.
      if (rdn && rdn[0] && rdn[1]) {
        script += "dnlist[" + k + "].rdn = '" + JsEscape(rdn[0]) + ", " + JsEscape(rdn[1]) + "';\n";
      } else {
        script += "dnlist[" + k + "].rdn = '" + JsEscape(rdn && rdn[0] ? rdn[0] : "") + "';\n";
      }
      if (rdn) ldap_value_free(rdn);
      char** sn = ldap_get_values(ld, e, "sn");
      script += "dnlist[" + k + "].sn = '" + JsEscape(sn && sn[0] ? sn[0] : "") + "';\n";
      if (sn) ldap_value_free(sn);
      script += "dnlist[" + k + "].selected = false;\n";
    }
  }
  if (options & PELK_DISP_DNLIST) {
    Write("<SCRIPT LANGUAGE=\"JavaScript\">\nvar dnlist = new Array;\n" + script + "dnlist.count = " +
          std::to_string(count) + ";\n</SCRIPT>\n");
  }
  if (result) ldap_msgfree(result);
  pelk_display_done(ti);
}

namespace {

// The search of a result page: the context's requested attributes; the
// result is always handed back (null when there is none).
int Search(pelktmplinfo* ti, LDAP* ld, const char* base, int scope, const char* filter, LDAPMessage** res) {
  *res = nullptr;
  // Asks for the attributes collected from the template. The 0 means values are wanted as well as
  // types.
  return ldap_search_s(ld, base, scope, filter, ti ? ti->pt_attrs : nullptr, 0, res);
}

// The list page of a search: the posted "listtemplate", or name.
pelktmplinfo* ListPage(const char* name, int options) {
  // A posted list template name goes before the caller's. pelk_display_init copies the name, so
  // the posted string can be freed afterwards.
  char* posted = pelk_get_cgi_var("listtemplate", 0);
  pelktmplinfo* ti = pelk_display_init(PELK_KIND_LIST, posted ? posted : name, options);
  std::free(posted);
  return ti;
}

}  // namespace

void pelk_smart_search(LDAP* ld, ldap_searchobj* so, LDAPFiltDesc* lfdp, const char* base, const char* value,
                       int options) {
  ldap_setfilteraffixes(lfdp, so->so_filterprefix, nullptr);
  pelktmplinfo* ti = ListPage(so->so_objtypeprompt, options);
  LDAPMessage* res = nullptr;
  int rc = LDAP_SUCCESS;
  bool any = false;
  std::string last;
  // Tries the filters for this value in order until one finds an entry or the search fails. The
  // page then shows the result and description of the last filter tried.
  for (LDAPFiltInfo* fi = ldap_getfirstfilter(lfdp, so->so_filtertag, value); fi; fi = ldap_getnextfilter(lfdp)) {
    // Drops the empty result of the filter before. The result of the last search is passed on to
    // pelk_display_results, which frees it.
    if (res) ldap_msgfree(res);
    any = true;
    // Copied because the filter text is still needed after the loop, when the kind of match is
    // checked.
    last = S(fi->lfi_filter);
    std::string desc = S(fi->lfi_desc) + " '" + S(value) + "'";
    pelk_set_searchinfo(ti, -1, desc.c_str(), nullptr);
    rc = Search(ti, ld, base, so->so_defaultscope, last.c_str(), &res);
    if (rc != LDAP_SUCCESS || (res && ldap_count_entries(ld, res) > 0)) break;
  }
  if (!any) {
    // No filter fits the value, so no search was made and there is no page to finish.
    FreeContext(ti);
    pelk_error(10, so->so_objtypeprompt, PELK_EXIT, 0);
    return;
  }
  // An approximate match finds look-alikes: they are listed, never shown
  // as if the one match were the entry asked for.
  if (last.find("~=") != std::string::npos) options |= PELK_DISP_LIST;
  pelk_display_results(ti, ld, rc, res, options);
}

void pelk_pattern_search(LDAP* ld, ldap_searchobj* so, ldap_searchattr* sa, ldap_searchmatch* sm, const char* base,
                         int scope, const char* value, const char* description, int options) {
  pelktmplinfo* ti = ListPage(so->so_objtypeprompt, options);
  char filter[4096];
  ldap_build_filter(filter, sizeof filter, sm->sm_filter, so->so_filterprefix, nullptr, sa->sa_attr, value, nullptr);
  // The count of -1 leaves the number of hits open until pelk_display_results sets it.
  pelk_set_searchinfo(ti, -1, description, nullptr);
  LDAPMessage* res = nullptr;
  int rc = Search(ti, ld, base, scope, filter, &res);
  pelk_display_results(ti, ld, rc, res, options);
}

void pelk_complex_search(LDAP* ld, ldap_searchobj* so, ldap_searchattr* sa, ldap_searchmatch* sm, const char* base,
                         int scope, const char* value, int options) {
  // Builds the text shown above the results: the label "Name", the prompt "contains" and the value
  // "ann" give "Name contains 'ann'".
  std::string desc = S(sa->sa_attrlabel) + " " + S(sm->sm_matchprompt) + " '" + S(value) + "'";
  pelk_pattern_search(ld, so, sa, sm, base, scope, value, desc.c_str(), options);
}
