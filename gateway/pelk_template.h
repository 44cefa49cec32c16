// The gateway's template language.
//
// Pages are made from HTML template files in which some lines are
// directives written as HTML comments: a line whose first five characters
// are "<!-- " followed at once by the directive name and double-quoted
// arguments ('>' outside quotes ends them). Generic directives (titles,
// colours, info boxes, submit bars, IF/ELSE/ELIF/ENDIF, language and version
// texts) are carried out here; every other directive is handed back to the
// caller with its arguments.
//
// Files: templates are looked up in <HTML directory><language>/<name> for
// the client's languages, then in <HTML directory><name>; configuration
// files likewise in the configuration directory. A name that begins with
// '/' or holds "//" or ".." is refused (gateway error 5, the program ends),
// and only regular files are opened. Lines are read whole, whatever their
// length. A line "<!-- INCLUDE name", "<!-- INCLUDESET set" or
// "<!-- INCLUDECONFIG name" is replaced by the lines of that file (of every
// file of the set, from pelk.conf); lines of an included file are never
// examined for further inclusion.
//
// The output flag, the conditional and the include state are process-wide
// (gateway/context.h) and survive from one template file to the next:
// conditionals do not nest, and one left open stays open.
#ifndef GATEWAY_PELK_TEMPLATE_H
#define GATEWAY_PELK_TEMPLATE_H

#include <cstddef>
#include <cstdio>

// Gateway error codes of the template files.
constexpr int PELK_ERR_BADFILENAME = 5;
constexpr int PELK_ERR_NOTEMPLATE = 11;

// The text the last directory operation left for the page ("<!--
// DS_LAST_OP_INFO -->" writes it, escaped); null when none.
extern char* pelk_last_op_info;

// A new path (free()): the localised file directory/<language>/name when one
// exists for the client's languages, else directory + name (a null
// directory counts as empty). A bad name is gateway error 5 with flag 1.
char* pelk_file2path(const char* directory, const char* name);
// As pelk_file2path, with "../html" + directory + "<language>/" + name as
// the localised form. Kept for callers that name a directory below the HTML
// root; templates are opened with pelk_open_html_file.
char* pelk_file2htmlpath(const char* directory, const char* name);
// Opens a template / a configuration file for reading. Failure is gateway
// error 11 / 6 with the path and the given flags (PELK_SILENT: nothing
// reported, null returned; PELK_EXIT: the program ends).
std::FILE* pelk_open_html_file(const char* name, int errflags);
std::FILE* pelk_open_config_file(const char* name, int errflags);

// Reads the next line of a template (line end kept, any length, inclusions
// followed) into *buffer, which grows with realloc (the caller frees it;
// *buffer may start null with *size 0). 1 with a line, 0 at the end.
int pelk_next_html_line(std::FILE* file, char** buffer, std::size_t* size);

// The condition function of IF and ELIF: (argc, argv, its argument) ->
// non-zero for true.
using pelk_cond_fn = int (*)(int argc, char** argv, void* arg);

// Parses one template line. A plain line is written (unless skip_generic
// is set or the output is off); a generic directive is carried out (unless
// skip_generic). Answers 0 when nothing is left for the caller, or -1 with
// a directive for the caller: *argc and *argv (null-terminated, free with
// pelk_argv_free) hold its arguments; *argv is null when the answer is 0.
int pelk_parse_line(const char* line, int* argc, char*** argv, int skip_generic, pelk_cond_fn cond,
                    void* cond_arg);
// 1 when the text after "<!-- " of a directive line begins with name.
int pelk_directive_is(const char* line, const char* name);
// The text after "name=" of the first argument "name=..." (name compared
// without regard to case), or null; pelk_get_arg_pos_by_name its index or -1.
char* get_arg_by_name(const char* name, int argc, char** argv);
int pelk_get_arg_pos_by_name(const char* name, int argc, char** argv);
// Frees an argument vector (null allowed).
void pelk_argv_free(char** argv);

// Saved lines, replayed from the start (the entry part of a template).
struct pelksavelines {
  int ps_count;    // lines saved
  int ps_pos;      // index of the next line pelk_savelines_next answers
  char** ps_lines; // ps_count owned copies
};
pelksavelines* pelk_savelines_alloc();
void pelk_savelines_save(pelksavelines* store, const char* line);
void pelk_savelines_rewind(pelksavelines* store);
// The next saved line (owned by the store), or null after the last.
char* pelk_savelines_next(pelksavelines* store);
void pelk_savelines_free(pelksavelines* store);

#endif  // GATEWAY_PELK_TEMPLATE_H
