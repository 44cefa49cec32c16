// The template language: finding template files per language, reading
// their lines with inclusion, and parsing and carrying out directives.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/context.h"
#include "gateway/escape.h"
#include "gateway/pelk.h"
#include "gateway/pelk_template.h"
#include "platform/servercore/strdb.h"

using ks::gateway::Ctx;
using ks::gateway::HtmlEscape;
using ks::gateway::Write;

// Plain text for the DS_LAST_OP_INFO directive, which escapes it for HTML when writing. While it
// is null the directive writes nothing, not even its prefix and suffix.
char* pelk_last_op_info = nullptr;

namespace {

// A file name a template or the configuration may ask for: relative, and
// never leaving the directory it is looked up in.
bool SafeName(const char* name) {
  // The test for ".." looks at the whole text and not at path parts, so a name like "a..b.html" is
  // refused too.
  return name && name[0] != '/' && !std::strstr(name, "//") && !std::strstr(name, "..");
}

// A language set in gc wins over the one the client asks for. The result is never null, so it can
// go straight into the file lookup.
const char* ClientLanguages() {
  if (gc && gc->gc_ClientLanguage) return gc->gc_ClientLanguage;
  const char* l = GetClientLanguage();
  return l ? l : "";
}

// The localised form of pattern ("$$LANGDIR" in it), or fallback.
char* Localise(const std::string& pattern, const std::string& fallback) {
  std::vector<char> out(pattern.size() + 1);
  // A negative result means no localised file was found. The fallback is then returned without
  // checking that it exists; either way the caller frees the string.
  if (GetFileForLanguage(pattern.c_str(), ClientLanguages(), out.data()) >= 0) return pelk_ch_strdup(out.data());
  return pelk_ch_strdup(fallback.c_str());
}

// Opens path for reading when it is a regular file.
std::FILE* OpenRegular(const char* path) {
  // Opening a FIFO for reading would wait for a writer; O_NONBLOCK avoids that until the type is
  // known, and the flag is taken off again for regular files.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  // Checks the open descriptor rather than the path, so the file examined is the same one that is
  // read later.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "r");
  // fdopen takes over the descriptor only when it succeeds; after a failure it still has to be
  // closed here.
  if (!f) ::close(fd);
  return f;
}

std::FILE* OpenIn(const char* directory, const char* name, int errflags, int errcode) {
  std::unique_ptr<char, decltype(&std::free)> path(pelk_file2path(directory, name), &std::free);
  std::FILE* f = OpenRegular(path.get());
  // The path is still owned by the smart pointer here, so the message can use it. If errflags let
  // pelk_error return, the caller gets null.
  if (!f) pelk_error(errcode, path.get(), errflags, 0);
  return f;
}

// Reads one physical line (line end kept) into line; false at the end.
bool ReadLine(std::FILE* f, std::string* line) {
  line->clear();
  int c;
  while ((c = std::getc(f)) != EOF) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  // A last line without a newline still counts: "a\nb" gives "a\n", then "b", then false.
  return !line->empty();
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  // The length is checked first because a view need not end in a null character, and strncasecmp
  // could otherwise read past it.
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The word at pos, up to the next blank or the end of the line.
std::string WordAt(const std::string& line, size_t pos) {
  // pos may equal the line length, which gives an empty word, but substr throws beyond that;
  // callers check the length first. From position 13 of "<!-- INCLUDE head.html -->" this gives
  // "head.html".
  size_t end = pos;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  return line.substr(pos, end - pos);
}

// Opens the first file of an include set that has one; false when none does.
void StartIncludeFile(std::FILE* from, const pelkincludeset* set, int index, const std::string& name) {
  auto& c = Ctx();
  c.include_file = pelk_open_html_file(name.c_str(), PELK_EXIT);
  // The file that held the directive. pelk_next_html_line compares against it, so the included
  // lines go to the reader of that file and to no other.
  c.include_from = from;
  c.include_set = set;
  c.include_index = index;
}

void ClearInclude() {
  auto& c = Ctx();
  // include_from is only forgotten, not closed, because it belongs to whoever is reading the outer
  // file.
  if (c.include_file) std::fclose(c.include_file);
  c.include_file = nullptr;
  c.include_from = nullptr;
  c.include_set = nullptr;
  c.include_index = 0;
}

// Reads the next line of the open included file into line; at its end goes
// on with the next file of the set. false when the inclusion is over.
bool NextIncludedLine(std::string* line) {
  auto& c = Ctx();
  // Loops rather than recursing, so an empty file in a set is passed over and the next one is
  // tried at once.
  while (c.include_file) {
    if (ReadLine(c.include_file, line)) return true;
    const pelkincludeset* set = c.include_set;
    int next = c.include_index + 1;
    std::FILE* from = c.include_from;
    std::fclose(c.include_file);
    // Cleared before the next open, so the context does not hold a closed stream while
    // StartIncludeFile is at work.
    c.include_file = nullptr;
    // A plain inclusion has no set and ends after its one file; a null entry in a set ends it
    // early.
    if (set && next < set->pi_count && set->pi_filenames[next]) {
      StartIncludeFile(from, set, next, set->pi_filenames[next]);
    } else {
      ClearInclude();
    }
  }
  return false;
}

void Store(const std::string& line, char** buffer, std::size_t* size) {
  // The buffer grows but does not shrink, so a caller can pass the same one for line after line
  // and free it once. The extra byte is for the terminating null.
  if (*size < line.size() + 1 || !*buffer) {
    *buffer = static_cast<char*>(pelk_ch_realloc(*buffer, line.size() + 1));
    *size = line.size() + 1;
  }
  std::memcpy(*buffer, line.data(), line.size());
  (*buffer)[line.size()] = '\0';
}

// ---- Directives --------------------------------------------------------

struct Directive {
  // Compared as a prefix of the text after "<!-- ". The trailing space in "ELEM " keeps it from
  // matching "ELEMADD "; names without one, such as "HELPBUTTON", also match longer words that
  // begin with them.
  const char* name;
  const char* replacement;  // "FUNC <handler>" or a format with up to four %s
};

// Searched from the top, and the first match wins. No name is a prefix of another at present, so
// the order does not matter; a new entry that breaks this has to be placed with care. A literal
// percent sign in a format is written "%%".
const Directive kDirectives[] = {
    {"IF ", "FUNC conditional"},
    {"ELSE ", "FUNC conditional"},
    {"ELIF ", "FUNC conditional"},
    {"ENDIF ", "FUNC conditional"},
    {"TITLE ", "FUNC title"},
    {"BODY ", "FUNC body"},
    {"COLORS ", "FUNC colors"},
    {"PAGEHEADER ", "FUNC pageheader"},
    {"BEGININFO ",
     "<table border=2 width=100%% cellpadding=2>\n<tr><td align=center colspan=2><b><FONT "
     "size=+1>%s</FONT></b></td></tr><td colspan=2>\n"},
    {"ADDINFO ", "</td></tr><tr><td colspan=2>"},
    {"ENDINFO ", "</td></tr></table>\n<hr width=10%%>\n"},
    {"SUBMIT ", "FUNC submit\n"},
    {"BEGINELEM ", "<pre>"},
    {"ELEM ", "\n<b>%s</b>"},
    {"ENDELEM ", "</pre>\n"},
    {"ELEMADD ", "<b>%s</b>"},
    {"ELEMDIV ", "\n"},
    {"INDEX ", "<a href=\"index\">%s</a>\n"},
    {"HELPBUTTON", "FUNC helpbutton"},
    {"DIALOGSUBMIT", "FUNC dialogsubmit"},
    {"DS_LAST_OP_INFO", "FUNC emit_last_op_info"},
    {"DS_GATEWAY_VERSION", "FUNC emit_version_str"},
    {"DS_LANGUAGE_TAG", "FUNC emit_language_tag"},
    {"DS_LANGUAGE_TYPE", "FUNC emit_language_type"},
    {"DS_LANGUAGE_NAME", "FUNC emit_language_name"},
    {"ENDHTML", "</BODY></HTML>"},
};

// Must stand at the very start of the line with exactly one space; an indented comment counts as
// ordinary text.
constexpr std::string_view kDirectiveStart = "<!-- ";

// Quoted arguments of text: a '"' not preceded by a backslash opens and
// closes one; outside an argument '>' ends the list. A value after '=' is
// URL-decoded; an argument left open is dropped.
std::vector<std::string> ParseArguments(std::string_view text) {
  std::vector<std::string> args;
  bool inside = false;
  char prev = ' ';
  std::string cur;
  for (char ch : text) {
    // An escaped quote is kept as text together with its backslash, so "say \"hi\"" gives one
    // argument that still contains both backslashes.
    if (ch == '"' && prev != '\\') {
      if (inside) {
        size_t eq = cur.find('=');
        // Only the part after the first '=' is decoded. The name before it stays as written, and
        // so does an argument without '='.
        if (eq != std::string::npos) cur = cur.substr(0, eq + 1) + ks::gateway::FormUnescape(cur.substr(eq + 1));
        args.push_back(cur);
        cur.clear();
      }
      inside = !inside;
    } else if (inside) {
      cur += ch;
    } else if (ch == '>') {
      break;
    }
    prev = ch;
  }
  return args;
}

char** ToArgv(const std::vector<std::string>& args) {
  // One extra slot for the null at the end, which pelk_argv_free needs to find where to stop. An
  // empty list therefore still gives a vector that has to be freed.
  auto** argv = static_cast<char**>(pelk_ch_malloc((args.size() + 1) * sizeof(char*)));
  for (size_t i = 0; i < args.size(); ++i) argv[i] = pelk_ch_strdup(args[i].c_str());
  argv[args.size()] = nullptr;
  return argv;
}

// Format with "%s" taking the next of four arguments (absent ones empty)
// and "%%" a percent sign.
std::string FormatArgs(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (format[i + 1] == 's') {
        if (next < 4 && next < args.size()) out += args[next];
        // Counts on even when the argument is absent, so each later %s keeps its own position. Any
        // other character after '%' is copied along with it.
        ++next;
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

const std::string* ArgByName(const std::vector<std::string>& args, const char* name) {
  size_t n = std::strlen(name);
  for (const auto& a : args) {
    // The '=' has to follow the name directly, so "prefix" does not match "prefixes=x". The size
    // test comes first to keep a[n] within the text.
    if (a.size() > n && a[n] == '=' && strncasecmp(a.c_str(), name, n) == 0) return &a;
  }
  return nullptr;
}

std::string ArgValue(const std::vector<std::string>& args, const char* name) {
  const std::string* a = ArgByName(args, name);
  // An absent argument and one with an empty value look the same to the caller: both give an empty
  // string.
  return a ? a->substr(std::strlen(name) + 1) : std::string();
}

bool EvalCondition(std::vector<std::string>& args, pelk_cond_fn cond, void* cond_arg) {
  // A condition without arguments, or a caller without a condition function, counts as true, so
  // the branch is shown.
  if (args.empty() || !cond) return true;
  char** argv = ToArgv(args);
  // With "!x" the function is asked about "x", and its answer is turned round at the end.
  bool invert = argv[0][0] == '!';
  // The function sees the condition without its '!'; the vector is freed
  // as a whole afterwards.
  char* saved = argv[0];
  if (invert) argv[0] = saved + 1;
  bool result = cond(static_cast<int>(args.size()), argv, cond_arg) != 0;
  // Put back before freeing, since free accepts only the address that was allocated and not the
  // one a character further on.
  argv[0] = saved;
  pelk_argv_free(argv);
  return invert ? !result : result;
}

void CondError(int n) {
  // Copied into a string first, so it does not depend on what the second pelk_msg call does with
  // its storage.
  std::string inner = pelk_msg(n);
  Write(ks::gateway::Format(pelk_msg(254), inner.c_str()));
}

void Conditional(std::string_view name, std::vector<std::string>& args, pelk_cond_fn cond, void* cond_arg) {
  auto& c = Ctx();
  if (name == "IF ") {
    // cond_state is 0 outside a conditional, 1 after IF, 2 after ELSE and 3 after ELIF.
    // Conditionals do not nest: an IF inside another is reported, and the open one stays in force.
    if (c.cond_state != 0) return CondError(248);
    c.cond_taken = EvalCondition(args, cond, cond_arg);
    c.output_on = c.cond_taken;
    c.cond_state = 1;
  } else if (name == "ELSE ") {
    if (c.cond_state == 0) return CondError(249);
    if (c.cond_state == 2) return CondError(250);
    // cond_taken remembers whether any branch so far was chosen. For IF false, ELIF true, ELSE,
    // the output goes off, on, off.
    c.output_on = !c.cond_taken;
    c.cond_state = 2;
  } else if (name == "ELIF ") {
    if (c.cond_state == 0) return CondError(251);
    if (c.cond_state == 2) return CondError(252);
    // Once a branch has been taken, later conditions are not evaluated at all, so the condition
    // function is not called for them.
    if (!c.cond_taken) {
      c.cond_taken = EvalCondition(args, cond, cond_arg);
      c.output_on = c.cond_taken;
    } else {
      c.output_on = false;
    }
    c.cond_state = 3;
  } else {  // ENDIF
    // Reported but not left early: output is switched on and the state reset even for an ENDIF
    // without an IF.
    if (c.cond_state == 0) CondError(253);
    c.output_on = true;
    c.cond_state = 0;
  }
}

std::string Arg1(const std::vector<std::string>& args) { return args.empty() ? std::string() : args[0]; }

// Expects second to be finished table cell markup. It also writes the closing form tag, so the
// form must have been opened earlier in the page.
void Bar(int ok_msg, const std::string& second) {
  std::string out = "<center><table border=2 width=100%><tr>";
  out += "<td width=50% align=center><input type=submit value=\"" + HtmlEscape(pelk_msg(ok_msg)) + "\"></td>\n";
  out += second;
  out += "</tr></table></center>\n</form>\n<SCRIPT language=JavaScript>\n</SCRIPT>\n";
  Write(out);
}

void PrefixSuffix(const std::vector<std::string>& args, const std::string& text) {
  // With "prefix=(" and "suffix=)" the text en comes out as (en). Both are optional and are
  // written even when the text is empty.
  Write(ArgValue(args, "prefix") + text + ArgValue(args, "suffix"));
}

// Runs a built-in handler; false when there is none of that name.
bool RunHandler(std::string_view handler, std::string_view name, std::vector<std::string>& args, pelk_cond_fn cond,
                void* cond_arg) {
  const pelklanguage* lang = gc ? gc->gc_currentlang : nullptr;
  auto& c = Ctx();
  if (handler == "conditional") {
    // Four directives share this handler, so it also needs the directive's name to tell them
    // apart.
    Conditional(name, args, cond, cond_arg);
  } else if (handler == "title") {
    Write("<HEAD>" + ks::gateway::CharsetMeta() + "<TITLE>" + Arg1(args) + "</TITLE></HEAD>\n<HTML>\n<BODY " + pelk_html_body_colors + ">\n");
  } else if (handler == "body") {
    if (args.empty()) {
      Write(std::string("<BODY ") + pelk_html_body_colors + ">\n");
    } else {
      Write(std::string("<BODY ") + pelk_html_body_colors + " " + args[0] + ">\n");
    }
  } else if (handler == "colors") {
    c.body_colors = Arg1(args);
    // Points into the string held by the context, so it has to be set again after every
    // assignment, which may move the characters. TITLE and BODY use the new colours only when they
    // come after this directive.
    pelk_html_body_colors = c.body_colors.c_str();
  } else if (handler == "pageheader") {
    Write("<center><table border=2 width=100%>\n<tr><td align=center width=100%><hr size=0 width=0><FONT "
          "size=+2><b>" +
          Arg1(args) + "</b></FONT><hr size=0 width=0></td></tr></table></center>\n");
  } else if (handler == "submit") {
    Bar(243, "<td width=50% align=center><input type=reset value=\"" + HtmlEscape(pelk_msg(245)) + "\"></td>\n");
  } else if (handler == "dialogsubmit") {
    Bar(246, "<td width=50% align=center><input type=button value=\"" + HtmlEscape(pelk_msg(247)) +
                 "\" onClick=\"top.close()\"></td>\n");
  } else if (handler == "helpbutton") {
    // Without an argument there is no topic to link to; false makes pelk_parse_line hand the
    // directive to its caller.
    if (args.empty()) return false;
    pelk_emit_helpbutton(args[0].c_str());
  } else if (handler == "emit_last_op_info") {
    if (pelk_last_op_info) PrefixSuffix(args, HtmlEscape(pelk_last_op_info));
  } else if (handler == "emit_version_str") {
    Write(PELK_VERSION);
  } else if (handler == "emit_language_tag") {
    PrefixSuffix(args, lang && lang->pl_tag ? HtmlEscape(lang->pl_tag) : "");
  } else if (handler == "emit_language_type") {
    PrefixSuffix(args, std::to_string(lang ? lang->pl_type : 0));
  } else if (handler == "emit_language_name") {
    PrefixSuffix(args, lang && lang->pl_name ? HtmlEscape(lang->pl_name) : "");
  } else {
    return false;
  }
  return true;
}

}  // namespace

// directory is joined to name as it stands, so it must bring its own trailing slash: "/t/" and
// "a.html" give the pattern "/t/$$LANGDIR/a.html" and the fallback "/t/a.html". The caller frees
// the result.
char* pelk_file2path(const char* directory, const char* name) {
  if (!SafeName(name)) pelk_error(PELK_ERR_BADFILENAME, name ? name : "", PELK_EXIT, 0);
  // A null directory counts as empty, since a std::string must not be built from a null pointer.
  std::string dir = directory ? directory : "";
  return Localise(dir + "$$LANGDIR/" + name, dir + name);
}

char* pelk_file2htmlpath(const char* directory, const char* name) {
  if (!SafeName(name)) pelk_error(PELK_ERR_BADFILENAME, name ? name : "", PELK_EXIT, 0);
  std::string dir = directory ? directory : "";
  return Localise("../html" + dir + "$$LANGDIR/" + name, dir + name);
}

std::FILE* pelk_open_html_file(const char* name, int errflags) {
  return OpenIn(gc ? gc->gc_tmpldir : nullptr, name, errflags, PELK_ERR_NOTEMPLATE);
}

std::FILE* pelk_open_config_file(const char* name, int errflags) {
  return OpenIn(gc ? gc->gc_configdir : nullptr, name, errflags, PELK_ERR_CONFIG);
}

int pelk_next_html_line(std::FILE* file, char** buffer, std::size_t* size) {
  auto& c = Ctx();
  std::string line;
  for (;;) {
    // Lines of an included file are returned without being searched for INCLUDE directives, so
    // inclusion goes one level deep.
    if (c.include_file && c.include_from == file) {
      if (NextIncludedLine(&line)) {
        Store(line, buffer, size);
        return 1;
      }
    }
    if (!ReadLine(file, &line)) return 0;
    // The context holds one inclusion at a time. While another file's is open, an INCLUDE line
    // read here is returned as plain text instead of replacing it.
    if (c.include_file) break;  // a file included by another file is open
    if (line.size() > 13 && StartsWithNoCase(line, "<!-- INCLUDE ")) {
      StartIncludeFile(file, nullptr, 0, WordAt(line, 13));
      // The directive line itself is not returned. The next pass reads from the included file or,
      // if that is empty, goes on with the line after the directive.
      continue;
    }
    // No clash with the test above, whose prefix ends in a blank after INCLUDE. This one and
    // INCLUDECONFIG are matched in upper case only.
    if (line.size() >= 17 && StartsWith(line, "<!-- INCLUDESET ")) {
      std::string setname = WordAt(line, 16);
      const pelkincludeset* set = nullptr;
      for (const pelkincludeset* s = gc ? gc->gc_includesets : nullptr; s; s = s->pi_next) {
        if (s->pi_name && strcasecmp(s->pi_name, setname.c_str()) == 0) {
          set = s;
          break;
        }
      }
      // An unknown or empty set is no error here: the directive line is handed to the caller like
      // any other line.
      if (!set || set->pi_count < 1 || !set->pi_filenames[0]) break;
      StartIncludeFile(file, set, 0, set->pi_filenames[0]);
      continue;
    }
    if (line.size() > 19 && StartsWith(line, "<!-- INCLUDECONFIG ")) {
      c.include_file = pelk_open_config_file(WordAt(line, 19).c_str(), PELK_EXIT);
      c.include_from = file;
      c.include_set = nullptr;
      c.include_index = 0;
      continue;
    }
    break;
  }
  Store(line, buffer, size);
  return 1;
}

// Returns 0 when the line has been dealt with and -1 when the caller must act on the directive.
// After -1 the caller owns argv, even with argc 0, and releases it with pelk_argv_free; after 0 it
// is null.
int pelk_parse_line(const char* line, int* argc, char*** argv, int skip_generic, pelk_cond_fn cond,
                    void* cond_arg) {
  *argc = 0;
  *argv = nullptr;
  auto& c = Ctx();
  std::string_view text = line ? line : "";
  if (!StartsWith(text, kDirectiveStart)) {
    // With skip_generic set, ordinary text is not written here, and built-in directives are passed
    // to the caller like unknown ones.
    if (!skip_generic && c.output_on) Write(ks::gateway::WithCharsetMeta(text));
    return 0;
  }
  std::string_view rest = text.substr(kDirectiveStart.size());
  if (!skip_generic) {
    for (const Directive& d : kDirectives) {
      std::string_view name = d.name;
      if (!StartsWith(rest, name)) continue;
      std::vector<std::string> args = ParseArguments(rest.substr(name.size()));
      std::string_view repl = d.replacement;
      if (StartsWith(repl, "FUNC ")) {
        std::string_view handler = repl.substr(5);
        while (!handler.empty() && IsBlank(handler.back())) handler.remove_suffix(1);
        // A handler that returns false has the directive passed on to the caller with its parsed
        // arguments.
        if (RunHandler(handler, name, args, cond, cond_arg)) return 0;
        *argc = static_cast<int>(args.size());
        *argv = ToArgv(args);
        return -1;
      }
      if (c.output_on) Write(FormatArgs(repl, args));
      return 0;
    }
  }
  // Inside a branch that is switched off, a directive that was not handled above is dropped, so
  // the caller does not act on it.
  if (!c.output_on) return 0;
  std::vector<std::string> args = ParseArguments(rest);
  *argc = static_cast<int>(args.size());
  *argv = ToArgv(args);
  return -1;
}

int pelk_directive_is(const char* line, const char* name) {
  if (!line || !name) return 0;
  std::string_view text = line;
  // A prefix test that minds case: "ELEM" is also true for an ELEMADD line unless the name is
  // given with its trailing space.
  return StartsWith(text, kDirectiveStart) && StartsWith(text.substr(kDirectiveStart.size()), name) ? 1 : 0;
}

int pelk_get_arg_pos_by_name(const char* name, int argc, char** argv) {
  if (!name || !argv) return -1;
  size_t n = std::strlen(name);
  for (int i = 0; i < argc && argv[i]; ++i) {
    // When the first n characters match, the string has at least that many, so index n is at worst
    // its terminating null.
    if (strncasecmp(argv[i], name, n) == 0 && argv[i][n] == '=') return i;
  }
  return -1;
}

char* get_arg_by_name(const char* name, int argc, char** argv) {
  int i = pelk_get_arg_pos_by_name(name, argc, argv);
  // Points into argv just past the '=' and is not a copy, so it is valid only until
  // pelk_argv_free.
  return i < 0 ? nullptr : argv[i] + std::strlen(name) + 1;
}

void pelk_argv_free(char** argv) {
  if (!argv) return;
  // Stops at the null entry and takes no count, so a null put in the middle of the vector would
  // leave the strings after it unfreed.
  for (char** p = argv; *p; ++p) std::free(*p);
  std::free(argv);
}

pelksavelines* pelk_savelines_alloc() {
  auto* s = static_cast<pelksavelines*>(pelk_ch_malloc(sizeof(pelksavelines)));
  s->ps_count = 0;
  s->ps_pos = 0;
  s->ps_lines = nullptr;
  return s;
}

void pelk_savelines_save(pelksavelines* store, const char* line) {
  if (!store) return;
  // Grows by one slot per line. A move of the pointer array leaves the strings where they are, so
  // lines already handed out stay valid.
  store->ps_lines = static_cast<char**>(
      pelk_ch_realloc(store->ps_lines, (static_cast<size_t>(store->ps_count) + 1) * sizeof(char*)));
  // Stores a copy, so the caller can reuse its line buffer for the next read; a null line is kept
  // as an empty one.
  store->ps_lines[store->ps_count++] = pelk_ch_strdup(line ? line : "");
}

void pelk_savelines_rewind(pelksavelines* store) {
  // Only the reading position goes back. The lines stay, so the same block can be gone through
  // once for each repetition.
  if (store) store->ps_pos = 0;
}

char* pelk_savelines_next(pelksavelines* store) {
  if (!store || store->ps_pos >= store->ps_count) return nullptr;
  // The store keeps ownership: the caller must not free the line or use it after
  // pelk_savelines_free.
  return store->ps_lines[store->ps_pos++];
}

void pelk_savelines_free(pelksavelines* store) {
  if (!store) return;
  for (int i = 0; i < store->ps_count; ++i) std::free(store->ps_lines[i]);
  std::free(store->ps_lines);
  std::free(store);
}
