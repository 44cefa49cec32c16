// The peer of our SSL 2.0 record layer sending any bytes: the first input
// byte picks clear records, encrypted stream records or encrypted block
// records (8-byte blocks, MD5 MAC), and whether the socket waits for a
// hello (so an SSL 3.0 record is taken over); the rest arrives from an
// in-memory lower layer in pieces and is read through the layer until it
// ends or fails. Nothing may be read outside a record.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/runtime/errors.h"
#include "platform/runtime/socket.h"
#include "security/lib/ssl/ssl2_records.h"
#include "security/lib/util/item.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at;
};

PRDescIdentity input_id = PR_INVALID_IO_LAYER;
PRIOMethods input_methods;
std::once_flag input_once;

PRInt32 InputRecv(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn, PRIntervalTime) {
  auto* in = reinterpret_cast<Input*>(fd->secret);
  if (in->at >= in->size) return 0;
  // Pieces of 1-7 bytes so every gatherer state sees partial input.
  size_t n = 1 + (in->at * 7 + in->data[in->at]) % 7;
  n = std::min({n, in->size - in->at, static_cast<size_t>(amount)});
  std::memcpy(buf, in->data + in->at, n);
  in->at += n;
  return static_cast<PRInt32>(n);
}

PRInt32 InputSend(PRFileDesc*, const void*, PRInt32 amount, PRIntn, PRIntervalTime) { return amount; }

// A keyed byte-wise "cipher": enough to exercise in-place decryption.
SECStatus Xor(void* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut, const unsigned char* in,
              unsigned int inLen) {
  if (maxOut < inLen) return SEC_FAILURE;
  const auto key = static_cast<unsigned char>(reinterpret_cast<uintptr_t>(cx));
  for (unsigned int i = 0; i < inLen; ++i) out[i] = static_cast<unsigned char>(in[i] ^ key);
  *outLen = inLen;
  return SEC_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::call_once(input_once, [] {
    input_id = PR_GetUniqueIdentity("fuzz input");
    input_methods = *PR_GetDefaultIOMethods();
    input_methods.recv = InputRecv;
    input_methods.send = InputSend;
  });
  const uint8_t mode = data[0];
  Input input{data + 1, size - 1, 0};
  PRFileDesc* fds[2] = {nullptr, nullptr};
  if (PR_NewTCPSocketPair(fds) != PR_SUCCESS) abort();
  PRFileDesc* layer = PR_CreateIOLayerStub(input_id, &input_methods);
  layer->secret = reinterpret_cast<PRFilePrivate*>(&input);
  if (PR_PushIOLayer(fds[0], PR_TOP_IO_LAYER, layer) != PR_SUCCESS) abort();
  if (SSL_ImportFD(nullptr, fds[0]) != fds[0] || SSL_Enable(fds[0], SSL_OPT_SECURITY, 1) != 0) abort();
  sslSocket* ss = ssl_FindSocket(fds[0]);
  ss->connected = 1;
  ss->handshake = ss->securityHandshake = nullptr;
  ss->nextHandshake = nullptr;
  sslSecurityInfo* sec = ss->sec;
  // Start with no record buffer, so it is grown to exactly what a header
  // announces and any read beyond a record is caught.
  ssl_FreeBuf(&ss->gather->buf);
  if (mode & 1) {
    static const unsigned char kSecret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    sec->hash = &SECRawHashObjects[SEC_HASH_MD5];
    sec->hashcx = sec->hash->create();
    SECItem secret{0, const_cast<unsigned char*>(kSecret), sizeof kSecret};
    SECITEM_CopyItem(nullptr, &sec->rcvSecret, &secret);
    SECITEM_CopyItem(nullptr, &sec->sendSecret, &secret);
    sec->readcx = sec->writecx = reinterpret_cast<void*>(uintptr_t{0x5c});
    sec->enc = sec->dec = Xor;
    sec->blockSize = (mode & 2) ? 8 : 1;
    sec->blockShift = (mode & 2) ? 3 : 0;
    ssl2_ChooseProcs(ss);
  }
  if (mode & 4) {
    sec->isServer = (mode & 8) ? PR_TRUE : PR_FALSE;
    ss->gather->state = GS_INIT;
    for (;;) {
      ss->nextHandshake = sec->isServer ? ssl2_HandleClientHelloMessage : ssl2_HandleServerHelloMessage;
      int rv = ssl_GatherRecord(ss, 0);
      if (rv != 1) break;
    }
    ss->nextHandshake = nullptr;
  } else {
    unsigned char buf[4096];
    while (PR_Read(fds[0], buf, sizeof buf) > 0) {
    }
  }
  PR_Close(fds[0]);
  PR_Close(fds[1]);
  return 0;
}
