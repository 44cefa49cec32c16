// The portable runtime layer: one include for every part of it.
//
//   types.h      fixed-width integers, PRBool, PRStatus, PRTime
//   memory.h     heap blocks (PR_Malloc, PR_Free, ...)
//   errors.h     per-thread error code and the runtime's error numbers
//   interval.h   interval ticks (1 ms) and time-outs
//   sync.h       locks, condition variables, monitors, PR_CallOnce
//   atomic.h     atomic counters
//   thread.h     threads, thread-private indexes, PR_Sleep, affinity
//   arena.h      arena pools and their allocation macros
//   calendar.h   wall-clock time: PR_Now, explode, implode, PR_FormatTime
//   text.h       PL_str* string helpers
//   format.h     printf family (PR_snprintf, PR_smprintf, ...)
//   library.h    shared libraries loaded at run time
//   host.h       system information and byte order
//   process.h    PR_Init, PR_Abort
//   netaddr.h    network addresses, host-name look-ups
//   descriptor.h descriptors, I/O layers, calls through them, PR_Poll,
//                per-descriptor user data
//   socket.h     TCP sockets and socket options
//   file.h       files, file information, memory maps, PR_fprintf
#pragma once

#include "platform/runtime/arena.h"
#include "platform/runtime/atomic.h"
#include "platform/runtime/calendar.h"
#include "platform/runtime/descriptor.h"
#include "platform/runtime/errors.h"
#include "platform/runtime/file.h"
#include "platform/runtime/format.h"
#include "platform/runtime/host.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/library.h"
#include "platform/runtime/memory.h"
#include "platform/runtime/netaddr.h"
#include "platform/runtime/process.h"
#include "platform/runtime/socket.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/text.h"
#include "platform/runtime/thread.h"
#include "platform/runtime/types.h"
