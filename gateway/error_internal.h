// Error reporting inside the gateway library.
#ifndef GATEWAY_ERROR_INTERNAL_H
#define GATEWAY_ERROR_INTERNAL_H

#include <string>

namespace ks::gateway {

// pelk_error with a detail that is already HTML (escaped by the caller),
// such as the collected configuration errors with their "<BR>" separators.
void ReportError(int code, const std::string* extra_html, int flags, int ldaprc);

}  // namespace ks::gateway

#endif  // GATEWAY_ERROR_INTERNAL_H
