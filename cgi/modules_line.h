// The line in which the security-module listing task (brackwen) tells the
// administration console which modules the server's module database holds.
#ifndef CGI_MODULES_LINE_H
#define CGI_MODULES_LINE_H

#include <string>

namespace ks::cgi {

// "modules=" followed by the common names of every module of the process's
// module list, in list order, separated by "," and ended by a line end. The
// list is read under its read lock; names are taken as data, whatever they
// hold.
std::string ModulesLine();

}  // namespace ks::cgi

#endif  // CGI_MODULES_LINE_H
