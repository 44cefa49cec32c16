// A gateway program for the end-to-end tests: starts like every gateway
// program and then shows what it read. Query strings choose extra steps:
//   post   accept POST requests (otherwise GET and HEAD only)
//   oom    ask for more memory than there is (gateway error 3)
// The page lists the posted variables and the configuration it read, each
// escaped for HTML.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/pelk.h"

// Memory requests that cannot be met answer null under the address
// sanitizer too, as they do in a plain build.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

int main(int argc, char** argv) {
  const char* q = std::getenv("QUERY_STRING");
  std::string query = q ? q : "";
  int methods = query.find("post") != std::string::npos ? 3 : 1;
  int method = pelk_init(argc, argv, methods);
  if (query.find("oom") != std::string::npos) {
    volatile size_t huge = SIZE_MAX / 2;
    pelk_ch_malloc(huge);
  }
  pelk_send_header();
  pelk_html_begin("probe", 1);
  pelk_printf("<P ID=\"method\">%d</P>\n", method);
  pelk_output("<UL ID=\"posted\">\n");
  int i = 0;
  char* value = nullptr;
  while (char* name = pelk_next_cgi_var(&i, &value)) {
    pelk_output("<LI>");
    pelk_output_escaped(name);
    pelk_output("=");
    pelk_output_escaped(value ? value : "(none)");
    pelk_output("</LI>\n");
    std::free(name);
  }
  pelk_output("</UL>\n<P ID=\"base\">");
  pelk_output_escaped(gc->gc_ldapsearchbase ? gc->gc_ldapsearchbase : "");
  pelk_output("</P>\n<P ID=\"host\">");
  pelk_output_escaped(gc->gc_ldapserver ? gc->gc_ldapserver : "");
  pelk_printf("</P>\n<P ID=\"port\">%d</P>\n", gc->gc_ldapport);
  pelk_html_end();
  return 0;
}
