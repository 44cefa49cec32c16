// brackwen: tells the administration console which security modules the
// administration server's module database holds, as one line
// "modules=<name>,<name>,...". The module database (and the external
// modules it lists) is loaded whatever the method; only a POST naming the
// server instance ("sie") gets the line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cgi/messages.h"
#include "cgi/modules_line.h"
#include "lib/libadmsslutil/ssl_init.h"
#include "platform/adminutil/cgi.h"
#include "platform/adminutil/report.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/memory.h"

int main() {
  ADMUTIL_Init();
  const char* env_root = std::getenv("HALCYTE_ROOT");
  const std::string root = env_root ? env_root : "";
  const ks::cgi::Messages msg(root + "/bin/admin/admin/bin/property", "brackwen");

  PORT_SetUCS4_UTF8ConversionFunction(LQ_nlsConvertUCS4UTF8);
  LQ_sslSecmodInit((root + "/vevad-izav/config/secmod.db").c_str());
  // External modules are finalised before the libraries' own exit handlers
  // run (those were registered when they loaded, so this one runs first),
  // also when a report ends the program.
  std::atexit(SECMOD_Shutdown);

  ks::adminutil::WriteCgiHeader(stdout);
  const char* method = std::getenv("REQUEST_METHOD");
  if (!method || std::string(method) != "POST") return 0;

  post_begin(stdin);
  const std::string text1 = msg.Text("brackwen1", "The request does not name a server instance (sie).");
  const std::string text2 = msg.Text("brackwen2", "The security-module list is given only for a named server instance.");
  get_cgi_var("sie", text1.c_str(), text2.c_str());

  const std::string line = ks::cgi::ModulesLine();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}
