// SSL 2.0 records inside the engine: the MAC, the three send procedures,
// the gatherer's entry points beyond internal.h, the ERROR message and the
// switch of a socket to SSL 3.0 when an SSL 3.0 record arrives where an
// SSL 2.0 hello was expected.
//
// Record forms: a 2-byte header {0x80 | length high, length low} for a body
// of at most 32767 bytes; a 3-byte header {length high (top bit clear),
// length low, padding} for block-cipher records that carry padding.
// Encrypted bodies are MAC ‖ data ‖ padding; the MAC is
// MD5(secret ‖ data ‖ padding ‖ sequence number, 32 bits big-endian).
#ifndef SECURITY_LIB_SSL_SSL2_RECORDS_H
#define SECURITY_LIB_SSL_SSL2_RECORDS_H

#include "security/lib/ssl/internal.h"

// Most data bytes in one clear or stream record, and in one block record.
inline constexpr unsigned int SSL2_MAX_RECORD_DATA = 32736;
inline constexpr unsigned int SSL2_MAX_BLOCK_RECORD_DATA = 16352;
// Most body bytes a 2-byte header can name (a 3-byte header: 16383).
inline constexpr unsigned int SSL2_MAX_RECORD_BODY = 0x7fff;

// The MAC of one record into out (sec->hash->length bytes). Without a MAC
// digest, or one of length 0, nothing is computed and 0 is returned; a
// missing digest context gives -1.
SECStatus ssl2_CalcMAC(unsigned char* out, sslSecurityInfo* sec, const unsigned char* secret,
                       unsigned int secretLen, const unsigned char* data, unsigned int dataLen,
                       unsigned int padding, PRUint32 sequence);

// Send procedures (socket, data, length, flags) -> bytes accepted or -1.
// Each formats records into sec->writeBuf and sends them through the layer
// below; an unsent tail goes to ss->pendingBuf and counts as sent.
int ssl2_SendClear(sslSocket* ss, const unsigned char* buf, unsigned int len, int flags);
int ssl2_SendStream(sslSocket* ss, const unsigned char* buf, unsigned int len, int flags);
int ssl2_SendBlock(sslSocket* ss, const unsigned char* buf, unsigned int len, int flags);

// Marks the gatherer encrypted and installs the stream sender for a block
// size below 2, else the block sender.
void ssl2_ChooseProcs(sslSocket* ss);

// Gathers one record into gs: 1 a whole record (its data at
// buf.data[recordOffset, recordOffset + recordLen), also readOffset and
// writeOffset), 0 end of stream, -1 failure (the lower layer's
// would-block included), -2 an SSL 3.0 record arrived and the socket
// switched to SSL 3.0.
int ssl2_GatherData(sslSocket* ss, sslGather* gs, int flags);

// Raw mode: reads exactly count bytes into gs->buf with no header, MAC or
// decryption. Call again after would-block to go on. Results as
// ssl2_GatherData.
int ssl2_StartGatherBytes(sslSocket* ss, sslGather* gs, unsigned int count);
int ssl2_GatherBytesMore(sslSocket* ss, sslGather* gs, int flags);

// Switches the socket to SSL 3.0 after the gatherer read the first two
// bytes of an SSL 3.0 record: the gatherer keeps them and wants three more.
void ssl2_HandleV3Hello(sslSocket* ss);

// Sends the 3-byte ERROR message {0, code high, code low} through the
// current send procedure. 0 or negative.
int ssl2_SendErrorMessage(sslSocket* ss, int error);

// The SSL 2.0 handshake handlers of the first message each side waits for
// (the gatherer tells an SSL 3.0 answer from them).
int ssl2_HandleClientHelloMessage(sslSocket* ss);
int ssl2_HandleServerHelloMessage(sslSocket* ss);

#endif  // SECURITY_LIB_SSL_SSL2_RECORDS_H
