/*
 * Gives the tests lower-level plumbing: a layer that captures sends instead of forwarding them,
 * loopback sockets, a slow byte sender and a shell runner. The capturing layer finds its Recorder
 * through the descriptor's secret field, so the test owns that record and must keep it alive while
 * sends can arrive. The slow sender runs on its own thread and shares only a stop flag, guarded by
 * a mutex, and an atomic count with the test.
 */
#include "security/lib/ssl/ssl_test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/runtime/errors.h"
#include "platform/runtime/interval.h"
#include "platform/runtime/socket.h"

namespace ks::ssltest {
namespace {

PRDescIdentity recorder_id = PR_INVALID_IO_LAYER;
PRIOMethods recorder_methods;
std::once_flag recorder_once;

PRInt32 RecordSend(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn, PRIntervalTime) {
  auto* rec = reinterpret_cast<Recorder*>(fd->secret);
  long taken = static_cast<long>(rec->data.size());
  long n = std::min<long>(amount, rec->maxPerSend);
  if (rec->blockAfter >= 0) {
    if (taken >= rec->blockAfter) {
      PR_SetError(PR_WOULD_BLOCK_ERROR, 0);
      return -1;
    }
    // Cuts the send at the limit, so a short send comes before the first would-block. With
    // blockAfter 13192 and 8192 bytes taken, a send of 11908 takes 5000 and the next one fails.
    n = std::min(n, rec->blockAfter - taken);
  }
  rec->sends.push_back(static_cast<int>(n));
  rec->data.append(static_cast<const char*>(buf), n);
  return static_cast<PRInt32>(n);
}

PRInt32 RecordWrite(PRFileDesc* fd, const void* buf, PRInt32 amount) {
  return RecordSend(fd, buf, amount, 0, PR_INTERVAL_NO_TIMEOUT);
}

}  // namespace

// The thread starts inside the initializer list. thread_ is the last member declared, so the
// mutex, condition and flag that Run uses exist by then.
Trickler::Trickler(PRFileDesc* fd, std::vector<unsigned char> bytes, PRIntervalTime gap)
    : fd_(fd), bytes_(std::move(bytes)), gap_(gap), thread_([this] { Run(); }) {}

Trickler::~Trickler() { Stop(); }

void Trickler::Stop() {
  {
    // Setting the flag under the mutex keeps Run from missing the wake-up between testing it and
    // going to sleep.
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Trickler::Run() {
  const auto gap = std::chrono::milliseconds(PR_IntervalToMilliseconds(gap_));
  for (size_t i = 0; i < bytes_.size(); ++i) {
    {
      std::unique_lock<std::mutex> l(mu_);
      // The first byte goes out without a gap. A true result means stopped; a time-out gives false
      // and the next byte is sent.
      if (i > 0 && cv_.wait_for(l, gap, [this] { return stop_; })) return;
      if (stop_) return;
    }
    // Sent with the mutex released, so Stop can set its flag meanwhile, though its join still
    // waits for this send.
    if (fd_->methods->send(fd_, &bytes_[i], 1, 0, PR_SecondsToInterval(10)) != 1) return;
    sent_.store(i + 1);
  }
}

bool PushRecorder(PRFileDesc* fd, Recorder* rec) {
  std::call_once(recorder_once, [] {
    recorder_id = PR_GetUniqueIdentity("recorder");
    recorder_methods = *PR_GetDefaultIOMethods();
    recorder_methods.send = RecordSend;
    recorder_methods.write = RecordWrite;
  });
  PRFileDesc* layer = PR_CreateIOLayerStub(recorder_id, &recorder_methods);
  if (layer == nullptr) return false;
  layer->secret = reinterpret_cast<PRFilePrivate*>(rec);
  if (PR_PushIOLayer(fd, PR_TOP_IO_LAYER, layer) != PR_SUCCESS) {
    layer->dtor(layer);
    return false;
  }
  return true;
}

SocketPair::SocketPair() {
  PRFileDesc* fds[2] = {nullptr, nullptr};
  if (PR_NewTCPSocketPair(fds) == PR_SUCCESS) {
    a = fds[0];
    b = fds[1];
  }
}

SocketPair::~SocketPair() {
  if (a != nullptr) PR_Close(a);
  if (b != nullptr) PR_Close(b);
}

PRFileDesc* ListenLoopback(PRUint16* port) {
  *port = 0;
  PRFileDesc* fd = PR_NewTCPSocket();
  if (fd == nullptr) return nullptr;
  PRNetAddr addr{};
  PR_InitializeNetAddr(PR_IpAddrLoopback, 0, &addr);
  // Binding to port 0 lets the system choose, so the real port is known only from PR_GetSockName
  // afterwards.
  if (PR_Bind(fd, &addr) != PR_SUCCESS || PR_Listen(fd, 16) != PR_SUCCESS || PR_GetSockName(fd, &addr) != PR_SUCCESS) {
    PR_Close(fd);
    return nullptr;
  }
  *port = static_cast<PRUint16>((addr.inet.port >> 8) | (addr.inet.port << 8));
  return fd;
}

PRFileDesc* ConnectLoopback(PRUint16 port) {
  PRFileDesc* fd = PR_NewTCPSocket();
  if (fd == nullptr) return nullptr;
  PRNetAddr addr{};
  PR_InitializeNetAddr(PR_IpAddrLoopback, port, &addr);
  if (PR_Connect(fd, &addr, PR_SecondsToInterval(10)) != PR_SUCCESS) {
    PR_Close(fd);
    return nullptr;
  }
  return fd;
}

std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

}  // namespace ks::ssltest
