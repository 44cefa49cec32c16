// Stand-ins for the protocol steps whose code is not built yet. Each fails
// the way a socket with nothing to offer fails, so a secure socket gives a
// clear error instead of hanging. Whoever builds a step deletes its
// stand-in here. Every step is built now.
#include "security/lib/ssl/internal.h"
