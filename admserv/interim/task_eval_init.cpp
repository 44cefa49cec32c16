#include "admserv/admserv.h"

// The task-access check keeps nothing yet.
int task_eval_init(const char*, long) { return 1; }
