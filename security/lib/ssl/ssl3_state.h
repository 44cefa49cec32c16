// The SSL 3.0 layer beneath the handshake messages: the per-connection
// state with its two cipher specs, the session keys made on a token, the
// record layer both ways, alerts and change cipher spec, the gatherer, and
// the handshake framing the client and server handlers share (building and
// parsing messages, reassembly, the running hashes, Finished and
// CertificateVerify hashes).
//
// Departures from the SSL 3.0 rules that peers rely on: the version bytes
// of incoming records are not checked; a warning close_notify is ignored;
// record bodies of up to 18437 bytes are read; handshake messages over
// 32767 bytes are refused; the first 4 bytes of a random value are the
// interval clock in seconds. The two FIPS RSA suites derive the master
// secret and key block with the TLS-style token mechanisms while records
// stay SSL 3.0.
//
// Application data is only handed to the reader after the peer's Finished
// of the connection's first handshake was verified: anything earlier is
// unauthenticated and gets a fatal unexpected_message alert.
#ifndef SECURITY_LIB_SSL_SSL3_STATE_H
#define SECURITY_LIB_SSL_SSL3_STATE_H

#include <atomic>
#include <cstdint>

#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/ssl/ssl_tables.h"

// Record content types, alert levels and descriptions, handshake types.
enum SSL3ContentType : int {
  content_change_cipher_spec = 20,
  content_alert = 21,
  content_handshake = 22,
  content_application_data = 23,
};
enum SSL3AlertLevel : int { alert_warning = 1, alert_fatal = 2 };
enum SSL3AlertDescription : int {
  close_notify = 0,
  unexpected_message = 10,
  bad_record_mac = 20,
  decompression_failure = 30,
  handshake_failure = 40,
  no_certificate = 41,
  bad_certificate = 42,
  unsupported_certificate = 43,
  certificate_revoked = 44,
  certificate_expired = 45,
  certificate_unknown = 46,
  illegal_parameter = 47,
};
enum SSL3HandshakeType : int {
  hello_request = 0,
  client_hello = 1,
  server_hello = 2,
  certificate = 11,
  server_key_exchange = 12,
  certificate_request = 13,
  server_hello_done = 14,
  certificate_verify = 15,
  client_key_exchange = 16,
  finished = 20,
};

// Handshake wait states.
enum SSL3WaitState : int {
  wait_client_hello = 0,
  wait_client_cert = 1,
  wait_client_key = 2,
  wait_cert_verify = 3,
  wait_change_cipher = 4,
  wait_finished = 5,
  wait_server_hello = 6,
  wait_server_cert = 7,
  wait_server_key = 8,
  wait_cert_request = 9,
  wait_hello_done = 10,
  idle_handshake = 11,
};

inline constexpr unsigned int SSL3_RANDOM_LENGTH = 32;
// SSL3_MASTER_SECRET_LENGTH (48) comes with the session record.
inline constexpr unsigned int SSL3_RECORD_HEADER_LENGTH = 5;
inline constexpr unsigned int MAX_FRAGMENT_LENGTH = 16384;
// Room writeBuf keeps beyond a fragment for MAC and padding.
inline constexpr unsigned int SSL3_BUFFER_FUDGE = 100;
// The longest record body read (16384 + 2048 + 5).
inline constexpr unsigned int MAX_CIPHER_LENGTH = 18437;
inline constexpr unsigned int MAX_HANDSHAKE_MSG_LEN = 32767;
inline constexpr unsigned int SSL3_FINISHED_LENGTH = 36;  // MD5 (16) then SHA-1 (20)
// Senders of the Finished hashes.
inline constexpr PRUint32 sender_client = 0x434C4E54;  // "CLNT"
inline constexpr PRUint32 sender_server = 0x53525652;  // "SRVR"

// Pads of the SSL 3.0 MAC and Finished computation: 48 bytes are used with
// MD5, 40 with SHA-1.
extern const unsigned char mac_pad_1[48];
extern const unsigned char mac_pad_2[48];

// (context, out, out length, out capacity, in, in length) -> 0 / -1.
using SSLCipher = SECStatus (*)(void* cx, unsigned char* out, unsigned int* outLen, unsigned int maxOut,
                                const unsigned char* in, unsigned int inLen);
using SSLDestroy = void (*)(void* cx, PRBool freeit);

// One direction's keys of a spec.
struct ssl3KeyMaterial {
  unsigned char write_iv[24];        // IV the token returned (iv_size bytes used)
  PK11SymKey* write_key;             // bulk cipher key, or null (null cipher)
  PK11SymKey* write_mac_key;         // MAC secret, or null
  PK11Context* write_mac_context;    // MAC (sign) context over this side's records, or null
};

// A cipher spec: what one direction of records uses.
struct ssl3CipherSpec {
  const ssl3BulkCipherDef* cipher_def;  // bulk cipher row
  const ssl3MACDef* mac_def;            // MAC row
  int mac_size;                         // MAC bytes per record
  SSLCipher encode;                     // encrypts with encodeContext
  void* encodeContext;
  SSLCipher decode;                     // decrypts with decodeContext
  void* decodeContext;
  SSLDestroy destroy;                   // frees the contexts; null when not owned
  PK11SymKey* master_secret;            // token key, or null
  PK11SymKey* keyBlock;                 // keeps the session the derived keys live in
  ssl3KeyMaterial client;               // the client's write side
  ssl3KeyMaterial server;               // the server's write side
  uint64_t write_seq_num;
  uint64_t read_seq_num;
};

// The decrypted handshake bytes of a record still to be parsed.
struct ssl3PendingRecord {
  const unsigned char* data;  // next byte
  unsigned int remaining;     // bytes from data on
};

struct SSL3State {
  ssl3CipherSpec specs[2];
  ssl3CipherSpec* crSpec;  // current read
  ssl3CipherSpec* prSpec;  // pending read
  ssl3CipherSpec* cwSpec;  // current write
  ssl3CipherSpec* pwSpec;  // pending write
  unsigned char server_random[SSL3_RANDOM_LENGTH];
  unsigned char client_random[SSL3_RANDOM_LENGTH];
  SSL3WaitState waitState;
  PK11Context* md5;               // running hashes over the handshake messages
  PK11Context* sha;
  const ssl3KEADef* kea_def;      // chosen key exchange row
  uint16_t cipher_suite;          // chosen suite
  const ssl3CipherSuiteDef* suite_def;
  int compression;                // always 0
  sslBuffer msg_body;             // a message being reassembled
  unsigned int header_bytes;      // bytes of its 4-byte header seen (0-4)
  int msg_type;
  unsigned int msg_len;
  ssl3PendingRecord pendingRecord;
  PRBool resuming;                // this handshake resumes a cached session
  PRBool stepUp;                  // a second handshake at policy 2 follows (client)
  CERTCertificate* clientCertificate;  // from the client-certificate hook (client)
  SECKEYPrivateKey* clientPrivateKey;
  CERTCertificateList* clientCertChain;
  int policy;                     // 1, or 2 after step-up
  PLArenaPool* peerCertArena;     // CA certificates of the peer's chain
  void* peerCertList;
  unsigned char fortezzaServerRandom[128];
  PK11SymKey* fortezzaTEK;
  // Secure renegotiation: the Finished bodies of the last completed
  // handshake and whether the peer signalled support.
  unsigned char clientFinished[SSL3_FINISHED_LENGTH];
  unsigned char serverFinished[SSL3_FINISHED_LENGTH];
  PRBool haveFinished;            // both values above are set
  PRBool peerSecureRenegotiation;
  // The peer's Finished of the first handshake was verified: application
  // data may be handed to the reader from now on.
  PRBool peerAuthenticated;
  PRBool sentFinished;            // own Finished sent since the last change cipher spec sent
  PRBool gotFinished;             // peer's Finished verified since the last change cipher spec received
  unsigned char expectedFinished[SSL3_FINISHED_LENGTH];  // hashes the peer's next Finished/CertificateVerify must give
};

// ------------------------------------------------------------ state and keys

// Creates the socket's state when absent (policy 1, fresh specs, wait state
// by side, running hashes begun). -1 with -12215 / -12214 when a digest
// context cannot be made; nothing is kept then.
SECStatus ssl3_InitState(sslSocket* ss);
// Resets a spec to the null cipher and null MAC.
void ssl3_InitCipherSpec(ssl3CipherSpec* spec);
// Frees the contexts (when owned), keys and MAC contexts, and clears it.
void ssl3_DestroyCipherSpec(ssl3CipherSpec* spec);
// 4 bytes of interval-clock seconds, big-endian, then 28 random bytes.
// -1 with -12223.
SECStatus ssl3_GetNewRandom(unsigned char* random);
// Rows, MAC size, key sizes and cipher type from ssl3->cipher_suite.
// -1 (-12266) for an unknown suite.
SECStatus ssl3_SetupPendingCipherSpec(sslSocket* ss, SSL3State* ssl3);
// Derives the master secret (from pms, which stays the caller's; null: a
// fresh one) and the key block into the pending spec, and makes its
// contexts. A spec that already holds a master secret (a resumed session)
// keeps it and pms is not used. -1 with -12207, -12209 or -12212.
SECStatus InitPendingCipherSpec(sslSocket* ss, ssl3CipherSpec* pwSpec, PK11SymKey* pms);
// A 48-byte SSL 3.0 pre-master secret (version 3.0) on the slot, or on the
// best slot for it and the suite; null with -12204 (no slot) or -12219.
PK11SymKey* ssl3_GenerateRSAPMS(sslSocket* ss, ssl3CipherSpec* spec, PK11SlotInfo* slot);
// MD5 then SHA-1 (36 bytes) over client random, server random, and the
// modulus and exponent each behind a 2-byte length: what a server signs in
// its export ServerKeyExchange. -1 with -12220.
SECStatus ssl3_ComputeExportRSAKeyHash(const SECItem& modulus, const SECItem& exponent,
                                       const unsigned char* clientRandom, const unsigned char* serverRandom,
                                       unsigned char* hashes);

// ------------------------------------------------------------ records

// Sends data as records of one content type. 0 / -1.
SECStatus ssl3_SendPlainText(sslSocket* ss, int type, const unsigned char* buf, unsigned int len, int flags);
// The SSL 3.0 send procedure: application data. len / -1.
int ssl3_SendApplicationData(sslSocket* ss, const unsigned char* buf, unsigned int len, int flags);
// Sends the handshake output buffer as type 22 and empties it.
SECStatus ssl3_FlushHandshake(sslSocket* ss, int flags);
// Sends an alert; a fatal one first uncaches the session. 0 / -1.
SECStatus SSL3_SendAlert(sslSocket* ss, int level, int desc);
// A fatal illegal_parameter / handshake_failure alert and the side's bad
// data error (-12282 server, -12281 client); both return -1.
SECStatus ssl3_IllegalParameter(sslSocket* ss);
SECStatus ssl3_HandshakeFailure(sslSocket* ss);
SECStatus ssl3_SendChangeCipherSpecs(sslSocket* ss);
// Handles one record body of the named type (plaintext).
SECStatus ssl3_HandleChangeCipherSpecs(sslSocket* ss, const unsigned char* data, unsigned int len);
SECStatus ssl3_HandleAlert(sslSocket* ss, const unsigned char* data, unsigned int len);
// A received record: type and body (ciphertext). Null resumes the kept
// handshake bytes. 0 done (application data, when any, is in `plain` from
// offset 0 with plain->length bytes), -1 failure, other values a paused
// handler's answer.
int SSL3_HandleRecord(sslSocket* ss, int type, const unsigned char* body, unsigned int len, sslBuffer* plain);
// Reads one record into the gatherer: 1 complete, 0 end of stream, -1.
// The header goes to gs->hdr, the body to gs->inbuf (gs->count bytes). A
// gatherer handed over from SSL 2.0 is in GS_HEADER with the first
// gs->offset header bytes in gs->hdr and gs->remainder still wanted.
int ssl3_GatherData(sslSocket* ss, sslGather* gs, int flags);
// Gathers and handles records until application data waits (1), or
// end of stream (0), or a failure (-1).
int ssl3_GatherRecord(sslSocket* ss, int flags);
// The same until the handshake is idle or application data waits.
int ssl3_GatherHandshake(sslSocket* ss, int flags);

// ------------------------------------------------------------ handshake framing

SECStatus ssl3_AppendHandshake(sslSocket* ss, const void* bytes, unsigned int len);
SECStatus ssl3_AppendHandshakeNumber(sslSocket* ss, PRUint32 num, int width);
SECStatus ssl3_AppendHandshakeVariable(sslSocket* ss, const unsigned char* src, unsigned int len, int width);
SECStatus ssl3_AppendHandshakeHeader(sslSocket* ss, int type, PRUint32 len);
SECStatus ssl3_ConsumeHandshake(sslSocket* ss, void* out, unsigned int bytes, const unsigned char** b,
                                unsigned int* length);
// The value, or -1 (alert sent, error set).
PRInt32 ssl3_ConsumeHandshakeNumber(sslSocket* ss, int width, const unsigned char** b, unsigned int* length);
// item points into the message (no copy); empty for length 0.
SECStatus ssl3_ConsumeHandshakeVariable(sslSocket* ss, SECItem* item, int width, const unsigned char** b,
                                        unsigned int* length);
SECStatus ssl3_UpdateHandshakeHashes(SSL3State* ssl3, const unsigned char* b, unsigned int l);
// Restarts both running hashes with these bytes.
SECStatus ssl3_StartHandshakeHash(sslSocket* ss, const unsigned char* buf, unsigned int len);
// The Finished (sender non-zero) or CertificateVerify (sender 0) hashes.
SECStatus ssl3_ComputeHandshakeHashes(SSL3State* ssl3, ssl3CipherSpec* spec, unsigned char* hashes,
                                      PRUint32 sender);
// Parses the plaintext of one handshake record (null: resume).
int ssl3_HandleHandshake(sslSocket* ss, const unsigned char* data, unsigned int len);
int ssl3_HandleHandshakeMessage(sslSocket* ss, const unsigned char* b, unsigned int length);
SECStatus ssl3_SendFinished(sslSocket* ss);
SECStatus ssl3_HandleFinished(sslSocket* ss, const unsigned char* b, unsigned int length);

// Handlers of the side-specific messages. Each side has its own table,
// defined in that side's file: `ssl3_clientHandlers` for the messages a
// client receives, `ssl3_serverHandlers` for those a server receives. The
// dispatch picks the table by the socket's side after refusing a message
// the side never receives. Null: the message is refused as unexpected.
// Tests may replace entries and must restore them.
using ssl3MessageHandler = SECStatus (*)(sslSocket* ss, const unsigned char* b, unsigned int length);
struct ssl3MessageHandlers {
  ssl3MessageHandler helloRequest, clientHello, serverHello, certificate, serverKeyExchange, certificateRequest,
      serverHelloDone, certificateVerify, clientKeyExchange;
  // Called after a verified Finished (the side's own continuation), or null.
  ssl3MessageHandler afterFinished;
};
extern ssl3MessageHandlers ssl3_clientHandlers;
extern ssl3MessageHandlers ssl3_serverHandlers;

// Entries between the SSL 2.0 start and the SSL 3.0 handshake.
// Client: send the SSL 3.0 ClientHello (a resumed SSL 3.0 session, or a
// renegotiation). 0 or -1 with the error set.
SECStatus SSL3_SendClientHello(sslSocket* ss);
// Server: take over a client whose first hello came in the SSL 2.0 format
// announcing version 3.0 (`buffer` is the whole SSL 2.0 record body, type
// byte first). 0 or -1 with the error set.
SECStatus SSL3_HandleV2ClientHello(sslSocket* ss, unsigned char* buffer, int length);

// The SSL 3.0 branches of SSL_RestartHandshakeAfterCertReq (takes the
// certificate and chain, copies the key) and
// SSL_RestartHandshakeAfterServerCert, called on a paused SSL 3.0 client;
// both parse the rest of the paused record. 0, -2 when a hook paused the
// handshake again, or -1 with the error set (SECERR_INVALID_ARGS for a
// socket that is no SSL 3.0 client).
SECStatus ssl3_RestartHandshakeAfterCertReq(sslSocket* ss, CERTCertificate* cert, SECKEYPrivateKey* key,
                                            CERTCertificateList* certChain);
SECStatus ssl3_RestartHandshakeAfterServerCert(sslSocket* ss);

// ------------------------------------------------------------ client side

// Session-cache statistics of the client, process-wide: the ClientHello's
// look-up (sch) and the ServerHello's answer (hsh).
extern std::atomic<long> ssl3_sch_sid_cache_hits;
extern std::atomic<long> ssl3_sch_sid_cache_misses;
extern std::atomic<long> ssl3_sch_sid_cache_not_ok;
extern std::atomic<long> ssl3_hsh_sid_cache_hits;
extern std::atomic<long> ssl3_hsh_sid_cache_misses;
extern std::atomic<long> ssl3_hsh_sid_cache_not_ok;

// Tests only: a client that sends neither secure-renegotiation signal (no
// 0x00FF suite value in any hello form, no renegotiation_info extension),
// as an old client would. Such a client never renegotiates.
extern std::atomic<bool> ssl3_testClientSendsNoRenegotiationSignal;


// ------------------------------------------------------------ card key exchange messages

// Written and read in ssl3_fortezza.cpp (the exchange itself: ssl3_fortezza.h).
// The Fortezza ClientKeyExchange body: y_c behind a 1-byte length (empty
// when the client certificate is itself a card certificate), then 312
// bytes of fixed fields in this order.
struct SSL3FortezzaKeys {
  SECItem y_c;                                  // our KEA public value, at most 128 bytes
  unsigned char r_c[128];                       // our KEA random
  unsigned char y_signature[40];                // signature of SHA-1(y_c), or zeros
  unsigned char wrapped_client_write_key[12];   // under the token encryption key
  unsigned char wrapped_server_write_key[12];
  unsigned char client_write_iv[24];
  unsigned char server_write_iv[24];
  unsigned char master_secret_iv[24];           // IV of the pre-master secret's wrapping
  unsigned char encrypted_preMasterSecret[48];  // SKIPJACK CBC64 under the token encryption key
};
// The fixed part: the 1-byte y_c length and the 312 bytes that follow y_c.
inline constexpr unsigned int SSL3_FORTEZZA_CKE_FIXED_LENGTH = 313;
// Appends the message (type 16, length y_c + 313). -1 with
// SECERR_INVALID_ARGS for a y_c over 128 bytes.
SECStatus ssl3_FortezzaAppendHandshake(sslSocket* ss, const SSL3FortezzaKeys& keys);
// Reads a Fortezza ClientKeyExchange body into keys: y_c then points into
// the body (which must outlive it) and the fixed fields are copied. The
// body must be exactly y_c + 313 bytes with y_c at most 128 bytes; else -1
// with SSL_ERROR_RX_MALFORMED_CLIENT_KEY_EXCH and keys zeroed.
SECStatus ssl3_FortezzaParseKeyExchange(const unsigned char* b, unsigned int length, SSL3FortezzaKeys* keys);

#endif  // SECURITY_LIB_SSL_SSL3_STATE_H
