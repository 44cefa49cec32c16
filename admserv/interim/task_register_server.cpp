#include "admserv/admserv.h"

// The task-access check keeps nothing yet.
int task_register_server(const char*, const char*) { return 1; }
