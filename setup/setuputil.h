// Service functions of the setup library for installer programs: naming of
// administration domains and the release of the texts the library hands
// out.
//
// Every text returned is a new heap text; release it with ksSetupFree,
// which wipes it first (some of them are passwords).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Frees a text returned by the setup library; nothing for null.
void ksSetupFree(void* pointer);

// The DN of an administration domain: a copy of domain when it already is a
// DN (holds "=" or ","), else "ou=<domain>, o=KestraneRoot". Null for null.
char* formAdminDomainDN(const char* domain);

#ifdef __cplusplus
}
#endif
