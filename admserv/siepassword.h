// The runtime command "change-sie-password": changes the password of the
// server's own instance entry everywhere it is kept: in the configuration
// directory, in "adm.conf" (its "siepid:" line), in the local superuser file
// "admpw" (encoded) and in the running server's record (the adm.conf
// snapshot and the configuration directory's bind password). The command
// never runs the SSL start-up again: the one of the start-up serves it.
//
// Everything that can be checked is checked before the directory is
// changed (the new password fits the "siepid:" line, adm.conf has that line
// and at most 50 pieces, admpw names a user), and the new adm.conf and
// admpw are written beside the old ones ("<file>.new", mode 0600, synced)
// before the directory entry changes; only then are they renamed over the
// old ones. A failure before the directory change removes the new files and
// changes nothing; a rename that fails after it is logged (degree config)
// with which place holds which password. Every message also goes to the
// error log under "change-sie-password"; none holds the password. Runs are
// serialised.
#ifndef ADMSERV_SIEPASSWORD_H
#define ADMSERV_SIEPASSWORD_H

#include "platform/servercore/records.h"

// (command name, new password, configuration directory, request): 1, or 0
// after a message on standard error and in the error log.
int change_sie_password(const char* name, const char* query, void* data, Request* rq);
int update_ds(const char* confdir, const char* password, Request* rq);
int update_adm_conf(const char* confdir, const char* password);
int update_admpwd(const char* confdir, const char* user, const char* encoded);

#endif
