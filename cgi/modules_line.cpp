/*
 * Walks the process's default module list and joins the modules' names into one line.
 */
#include "cgi/modules_line.h"

#include "security/lib/pkcs11/modules.h"

namespace ks::cgi {

std::string ModulesLine() {
  std::string line = "modules=";
  SECMODListLock* lock = SECMOD_GetDefaultModuleListLock();
  if (lock) SECMOD_GetReadLock(lock);
  bool first = true;
  for (SECMODModuleListElement* e = SECMOD_GetDefaultModuleList(); e; e = e->next) {
    // Skipped before the comma is added, so an entry without a name leaves no empty place.
    if (!e->module || !e->module->commonName) continue;
    if (!first) line += ',';
    line += e->module->commonName;
    first = false;
  }
  if (lock) SECMOD_ReleaseReadLock(lock);
  line += '\n';
  return line;
}

}  // namespace ks::cgi
