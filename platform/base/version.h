// The version texts of the administration server, defined once: the
// product token every "Server:" header and the -v output carry, and the
// build of the HTTP daemon the start-up checks its settings against.
#ifndef PLATFORM_BASE_VERSION_H
#define PLATFORM_BASE_VERSION_H

namespace ks::base {

inline constexpr char kServerVersion[] = "Kestrane-Administrator/4.0";
inline constexpr char kDaemonVersion[] = "98.323.0402";

}  // namespace ks::base

#endif  // PLATFORM_BASE_VERSION_H
