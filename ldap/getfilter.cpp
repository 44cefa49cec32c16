// Search-filter descriptors.
#include "ldap/ldap_internal.h"

void ldap_getfilter_free(LDAPFiltDesc* lfdp) { (void)lfdp; }
