// For tests that run the daemon's sessions inside the test process: a
// processor that starts session threads without the process set-up of
// DaemonProcessorUX (no detach, pid file, signals or service threads), the
// listening start that both such tests take once the settings and the
// object set are in place, and its undoing for the next test.
#ifndef LIB_HTTPDAEMON_TESTING_H
#define LIB_HTTPDAEMON_TESTING_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "lib/httpdaemon/daemon.h"
#include "lib/httpdaemon/multihome.h"
#include "lib/httpdaemon/processor.h"
#include "lib/httpdaemon/session.h"
#include "platform/servercore/conf.h"
#include "platform/servercore/http.h"

namespace ks::httpdaemon::testing {

class InProcessProcessor : public DaemonProcessor {
 public:
  DaemonSession* NewAcceptSession(int index) override {
    DaemonSession* s = DaemonSessionUX::Obtain();
    if (!s) return nullptr;
    s->Bind(index, this);
    if (!s->StartThread()) {
      DaemonSession::MoveToSessionFreeList(s);
      return nullptr;
    }
    return s;
  }
};

// Opens the listen sockets of conf_globals (accepts one thread at a time,
// as the daemon runs), installs an InProcessProcessor as the global one and
// starts its least threads; the port listened on.
inline int StartSessionsInProcess() {
  chcb = http_handle_session;
  DaemonProcessor::single_accept = 1;
  EXPECT_EQ(DaemonSession::Initialize(), 1);
  DaemonProcessor::ReadThreadSettings();
  daemon_s ds{};
  conf_vars2daemon(&ds);
  EXPECT_EQ(DaemonProcessor::InitializeListenSockets(&ds), 1);
  for (unsigned i = 0; i < DaemonProcessor::cSocketListen; ++i) {
    DaemonProcessor::vpSocketListen[i].minimum = static_cast<int>(DaemonProcessor::cMinThreadsPerSocket);
  }
  PRNetAddr addr;
  EXPECT_EQ(PR_GetSockName(DaemonProcessor::vpSocketListen[0].socket, &addr), PR_SUCCESS);
  globalDaemonProcessor = new InProcessProcessor;
  DaemonProcessor::PostMinThreads(0);
  return ntohs(addr.inet.port);
}

// Undoes StartSessionsInProcess after the processor's termination, once no
// session is in progress (a session thread touches the pools and the
// processor no more once it has left): closes the pools' poll sets and the
// listen sockets, forgets the listen domains and frees the pools and the
// processor, so that the next start in the process begins as the first.
// False, with nothing freed, when sessions are still in progress after 20
// seconds.
inline bool StopSessionsInProcess() {
  {
    ks::base::MutexLock g(DaemonProcessor::sessionInProgressLock);
    if (!DaemonProcessor::sessionInProgressCvar.WaitFor(DaemonProcessor::sessionInProgressLock,
                                                        std::chrono::seconds(20),
                                                        [] { return DaemonProcessor::cSessionInProgress.load() == 0; })) {
      return false;
    }
  }
  for (unsigned i = 0; i < DaemonProcessor::cSocketListen; ++i) {
    listenSocketState& pool = DaemonProcessor::vpSocketListen[i];
    for (int* fd : {&pool.accept_poll, &pool.kept_poll, &pool.kept_wake}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  MultihomeCleanup();  // the listen sockets are the domains' sockets
  delete[] DaemonProcessor::vpSocketListen;
  DaemonProcessor::vpSocketListen = nullptr;
  DaemonProcessor::cSocketListen = 0;
  delete globalDaemonProcessor;
  globalDaemonProcessor = nullptr;
  return true;
}

}  // namespace ks::httpdaemon::testing

#endif  // LIB_HTTPDAEMON_TESTING_H
