// Sessions: one thread paired with one listen socket at a time.
//
// A session's thread accepts a connection, reads the first bytes, lets its
// request object answer, keeps the connection for further requests while
// keep-alive applies, and then accepts again or parks itself when its pool
// has threads enough. Session objects and their threads are reused, never
// destroyed while the process runs: parked sessions wait on a free list and
// are handed out again, re-bound to whichever listen socket needs a thread.
//
// The client socket carries a thin layer of the session's own, whose close
// clears the session's socket field under the session's socket lock. So a
// thread that wants to wake a session blocked on its connection (shutdown,
// the keep-alive list) shuts the connection down under that lock and never
// touches a descriptor that has been closed and reused meanwhile; only the
// owning thread closes its connection.
//
// Connections waiting for their next request are kept in a bounded list;
// when it is full the oldest waiting connection is shut down (its thread
// then closes it) and counted as flushed.
#ifndef LIB_HTTPDAEMON_SESSION_H
#define LIB_HTTPDAEMON_SESSION_H

#include <condition_variable>
#include <mutex>

#include "lib/httpdaemon/request.h"

struct MultihomeDomain;
struct keepAliveInfo;

// The list of connections waiting for their next request.
class KeepAliveList {
 public:
  // Lives in the waiting session's stack frame.
  struct keepAliveItem {
    PRFileDesc* socket = nullptr;
    int state = 0;  // 1 listed, 0 not listed, -1 flushed (its connection was shut down)
    keepAliveItem* prev = nullptr;
    keepAliveItem* next = nullptr;
  };

  explicit KeepAliveList(int maximum) : max_(maximum) {}
  void AddKeepAliveItem(keepAliveItem* item);
  // Caller holds the lock.
  void RemoveKeepAliveItem(keepAliveItem* item, int count_hit);
  void DelKeepAliveItem(keepAliveItem* item, int count_hit);
  int GetKeepAliveInfo(keepAliveInfo* info);

 private:
  keepAliveItem* oldest_ = nullptr;
  keepAliveItem* newest_ = nullptr;
  int max_;
  int count_ = 0;
  int hits_ = 0;
  int flushes_ = 0;
  std::mutex lock_;
};

class DaemonSession {
 public:
  DaemonSession();
  virtual ~DaemonSession();
  // Sends a cached file (the fast path). *result is the bytes written, or
  // -1. 1 when the connection stays open for another request, 0 when it
  // has been closed.
  virtual int HandleCachedResponse(PRFileDesc* csd, accel_file_cache_entry_t* entry, int keep,
                                   long long* result) = 0;

  // Reads the settings and creates the lists (class-wide): 1 or 0.
  static int Initialize();

  // A parked session from the free list (now on the busy list), or null.
  static DaemonSession* MoveToSessionBusyList();
  static void MoveToSessionFreeList(DaemonSession* session);
  // Wakes every session blocked on a connection (shutdown).
  static void KillOpenSessionSockets();
  // Wakes every parked session at termination, so that its thread ends.
  static void WakeParkedSessions();
  // Sessions whose thread has not ended.
  static int SessionsInProgress();

  // Binds the session to a listen socket and a processor (what a fresh
  // construction does; the thread, the buffer and the park state stay).
  void Bind(int index, DaemonProcessor* processor);
  // Wakes the parked thread or starts one: 1 or 0.
  int StartThread();
  static void CThreadMain(void* arg);
  void ThreadMain();
  int GetConnection();
  int Respond();
  int HandleKeepAlive();

  // Closes the client connection (when it is still open).
  void CloseClient();
  PRFileDesc* client_socket() const { return client_socket_; }
  const PRNetAddr& peer() const { return peer_; }
  char* data() { return data_; }
  int bytes_read() const { return bytes_read_; }
  int index() const { return index_; }
  const MultihomeDomain* domain() const;
  void set_keep_alive(int keep) { keep_alive_ = keep; }

  static int sBuffer;     // HeaderBufferSize
  static int nbDataRaw;   // sBuffer + 64
  static PRIntervalTime acceptTimeoutInterval;
  static PRIntervalTime keepAliveTimeoutInterval;
  static KeepAliveList* KAList;

 protected:
  friend PRStatus SessionSocketClose(PRFileDesc* fd);
  bool AttachClient(PRFileDesc* csd);
  // A new session: its buffer, and a place on the busy list (every live
  // session is on the busy list until it parks, so that a shutdown reaches
  // the connections of sessions that never parked). False when out of memory.
  static bool Adopt(DaemonSession* s);
  void Park();

  int index_ = 0;
  PRFileDesc* listen_socket_ = nullptr;
  PRFileDesc* client_socket_ = nullptr;  // written under sock_lock_
  PRNetAddr peer_{};
  int buffer_size_ = 0;
  char* data_ = nullptr;
  int bytes_read_ = 0;
  const char* domain_address_ = nullptr;
  int domain_port_ = 0;
  DaemonProcessor* processor_ = nullptr;
  PRThread* thread_ = nullptr;  // under park_lock_
  int keep_alive_ = 0;
  HttpRequest request_{nullptr, this};
  int park_state_ = 1;          // 0 parked, 1 running, 2 wake-up requested
  std::mutex park_lock_;
  std::condition_variable park_cv_;
  std::mutex sock_lock_;
  DaemonSession* free_next_ = nullptr;
  DaemonSession* busy_next_ = nullptr;
  DaemonSession* busy_prev_ = nullptr;
  bool on_busy_list_ = false;
};

class DaemonSessionUX : public DaemonSession {
 public:
  int HandleCachedResponse(PRFileDesc* csd, accel_file_cache_entry_t* entry, int keep,
                           long long* result) override;
  // A session for a listen socket: a parked one or a new one; null when
  // none can be had.
  static DaemonSession* Obtain();
};

#endif  // LIB_HTTPDAEMON_SESSION_H
