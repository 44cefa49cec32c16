// Registration of servers in the configuration directory: the helpers the
// installer routines and the removal routines (setup/removal.h) share.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The search filter of the administration group that holds a server root:
// "(&(objectclass=ksAdminGroup)(ksConfigRoot=<server root>))", the server
// root escaped as a filter value (RFC 4515) so that "(", ")", "*" and "\"
// in a path match themselves. A new text (ksSetupFree); null for null.
char* configRootGroupFilter(const char* serverRoot);

#ifdef __cplusplus
}
#endif
