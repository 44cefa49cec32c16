#include "setup/preuninstall.h"

#include <unistd.h>

#include <string>

#include "setup/ldapconn.h"
#include "setup/nvpair.h"
#include "setup/procstop.h"
#include "setup/removal.h"

namespace ks::setup {

namespace {

// Stops the processes of both pid files below the server root.
void StopProcesses(const std::string& serverRoot, std::FILE* err, const PreUninstallOptions& options) {
  for (const char* file : {"vevad-izav/logs/pid", "vevad-izav/logs/pid_masteragt"}) {
    const StopResult result = StopServerFromPidFile(serverRoot, file, options.grace);
    if (!result.message.empty()) {
      std::fflush(nullptr);
      std::fprintf(err, "%s\n", result.message.c_str());
    }
  }
}

// Removes the instance from the configuration directory (the messages of
// the directory steps).
void RemoveInstance(const NVPair& cache, const NVPair& admConf, std::FILE* out) {
  const char* url = cache.get("ConfigDirectoryLdapURL");
  const char* sie = admConf.get("sie");
  const char* siePassword = admConf.get("siepid");
  const char* isie = admConf.get("isie");
  if (url == nullptr || sie == nullptr || isie == nullptr) {
    std::fputs("[Admin] LDAP information not found\n", out);
    return;
  }
  LdapError error;
  Ldap ldap(error, url, cache.get("ConfigDirectoryAdminID"), cache.get("ConfigDirectoryAdminPwd"), sie,
            siePassword);
  if (error.code() != 0) {
    std::fprintf(out, "[Admin] Ldap authentication failed (%ld:%s)\n", static_cast<long>(error.code()),
                 error.message().data() != nullptr ? error.message().data() : "");
    return;
  }
  const int removed = removeSIE(&ldap, sie, 1);
  if (removed != 0) std::fprintf(out, "[Admin] Cannot remove Admin server instance (%ld)\n", static_cast<long>(removed));
}

}  // namespace

int PreUninstallMain(int argc, char** argv, std::FILE* out, std::FILE* err, const PreUninstallOptions& options) {
  NVPair cache;
  bool haveCache = false;
  // The server root as the file holds it: it names a path on this host,
  // so it is not converted with the rest of the answer cache.
  std::string serverRoot;
  bool haveServerRoot = false;

  optind = 0;  // a full restart of the option parser
  int c;
  while ((c = ::getopt(argc, argv, "f:")) != -1) {
    if (c != 'f') continue;  // the parser has said what was wrong
    cache.read(optarg);
    haveCache = true;
    const char* root = cache.get("ServerRoot");
    haveServerRoot = root != nullptr;
    serverRoot = haveServerRoot ? root : "";
    cache.toUTF8();
  }

  if (!haveCache || cache.isEmpty()) {
    std::fputs("[Admin] Answer cache not found\n", out);
    std::fflush(out);
    return 0;
  }
  if (!haveServerRoot) return 0;

  {
    NVPair admConf;
    admConf.read((serverRoot + "/vevad-izav/config/adm.conf").c_str());
    if (!admConf.isEmpty()) RemoveInstance(cache, admConf, out);
  }
  std::fflush(out);
  StopProcesses(serverRoot, err, options);
  std::fflush(out);
  return 0;
}

}  // namespace ks::setup
