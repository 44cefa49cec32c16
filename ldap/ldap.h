// The LDAP client library: LDAP version 2 and 3 (RFC 1777, RFC 2251) through
// the C interface of RFC 1823 with the LDAPv3 additions (controls, `_ext`
// operations, parse functions).
//
// Conventions. Every call records its outcome in the session's error state
// (ldap_get_lderrno). `_ext` calls return a result code, plain asynchronous
// calls a message id or -1, synchronous `_s` calls the result code. Texts and
// arrays returned to the caller are freed with the library's free functions
// (ldap_memfree, ldap_value_free, ldap_msgfree, ...).
//
// Memory. All allocations go through two process-wide sets of replaceable
// hooks, each defaulting to the C library: the session-layer hooks
// (LDAP_OPT_KS_MEMALLOC_FN_PTRS) and the BER-layer hooks
// (LBER_OPT_MEMALLOC_FN_PTRS of ber_set_option). Everything an ldap_ call
// hands to the caller or keeps in the session (DNs, attribute types, value
// arrays, error texts, matched DNs, referral URLs, controls, URL
// descriptions, message records) comes from the session-layer hooks and is
// freed with the ldap_ free functions; BER elements (including the body of a
// message and an attribute cursor), socket buffers and what the ber_
// functions hand out (ber_scanf, ber_flatten, ber_bvdup, ...) come from the
// BER-layer hooks and are freed with ber_free, ber_bvfree and ber_bvecfree.
// No block made by one set is ever freed through the other, so the two may
// be set independently. ldap_set_lderrno and ldap_mods_free take blocks of
// the session-layer family.
//
// Threads. The library starts no threads. A session's shared state is guarded
// by fourteen internal locks made through the lock slots of the thread hooks
// (LDAP_OPT_THREAD_FN_PTRS) present when the session is created; when no
// lock-create slot is installed the library uses its own mutexes, so a
// session may be used from several threads either way. The defaults record
// (options set on a null session) and the memory hooks are process-wide and
// are set before sessions are used concurrently.
//
// Every internal lock is recursive: a lock records the thread that owns it
// and how deep. A thread is told apart by the thread-identity slot of the
// extra thread hooks when one is installed, else by the operating system.
//
// Hand-over of results. Without the extra thread hooks
// (LDAP_OPT_EXTRA_THREAD_FN_PTRS) threads calling ldap_result on one session
// take turns: each reads from the network in its turn and queues what belongs
// to others. When a session whose locks come from the lock hooks also has the
// try-lock slot of the extra hooks, only one thread at a time reads; the
// others sleep on a condition of their own (made by the condition slots) and
// the reader wakes each when its answer is queued, and hands the reading over
// to a sleeper when it is done. A sleeper's time-out is kept. Missing or
// failing condition slots make the call that would sleep fail with
// LDAP_NO_MEMORY (ldap_result returns -1). Install both sets of hooks before
// the session is shared between threads.
//
// I/O. Every operation on a connection goes through the I/O hooks
// (LDAP_OPT_IO_FN_PTRS) when they are installed, else through the operating
// system. A connect to a silent host blocks until the operating system gives
// up unless LDAP_OPT_KS_CONNECT_TIMEOUT is set (with a connect hook, the hook
// keeps to it: see ldap_get_connecting_info); a silent server holds a
// synchronous call until its own time-out (ldap_search_st, or the timeout of
// ldap_result) or forever when none is given.
#ifndef LDAP_LDAP_H
#define LDAP_LDAP_H

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "ldap/lber.h"

#define LDAP_VERSION1 1
#define LDAP_VERSION2 2
#define LDAP_VERSION3 3
#define LDAP_PORT 389
#define LDAPS_PORT 636

// ---------------------------------------------------------------------------
// Options (ldap_set_option / ldap_get_option).
//
// The numbers follow the usual C LDAP API numbering; numbers from 0x70 up are
// this library's own. Values are passed as pointers unless said "by value".
#define LDAP_OPT_DESC 0x01              // get: int, descriptor of the default connection
#define LDAP_OPT_DEREF 0x02             // int*: alias dereferencing sent in searches
#define LDAP_OPT_SIZELIMIT 0x03         // int*: size limit of searches
#define LDAP_OPT_TIMELIMIT 0x04         // int*: time limit of searches (seconds)
#define LDAP_OPT_THREAD_FN_PTRS 0x05    // LDAPThreadFunctions*: copied
#define LDAP_OPT_REBIND_FN 0x06         // LDAP_REBINDPROC_CALLBACK (the value itself)
#define LDAP_OPT_REBIND_ARG 0x07        // void* (the value itself)
#define LDAP_OPT_REFERRALS 0x08         // LDAP_OPT_ON/OFF by value: chase referrals
#define LDAP_OPT_RESTART 0x09           // ON/OFF by value: restart a select interrupted by a signal
#define LDAP_OPT_SSL 0x0A               // ON/OFF by value: secure default connection
#define LDAP_OPT_IO_FN_PTRS 0x0B        // LDAPIOFunctions*: copied (get copies out)
#define LDAP_OPT_CACHE_FN_PTRS 0x0C     // LDAPCacheFunctions*: the external cache hooks
#define LDAP_OPT_CACHE_STRATEGY 0x0D    // int*: 2 = answers only from the external cache
#define LDAP_OPT_CACHE_ENABLE 0x0E      // int*: external cache on or off
#define LDAP_OPT_RESERVED_0F 0x0F       // accepted and ignored (callers set it to 0)
#define LDAP_OPT_REFERRAL_HOP_LIMIT 0x10  // int*: default 5
#define LDAP_OPT_PROTOCOL_VERSION 0x11  // int*: 2 or 3
#define LDAP_OPT_SERVER_CONTROLS 0x12   // LDAPControl**: default server controls (copied)
#define LDAP_OPT_CLIENT_CONTROLS 0x13   // LDAPControl**: default client controls (copied)
#define LDAP_OPT_HOST_NAME 0x30         // char*: the default host list (get: new copy)
#define LDAP_OPT_ERROR_NUMBER 0x31      // int*
#define LDAP_OPT_ERROR_STRING 0x32      // char* (get: new copy)
#define LDAP_OPT_MATCHED_DN 0x33        // char* (get: new copy)
#define LDAP_OPT_EXTRA_THREAD_FN_PTRS 0x65  // LDAPExtraThreadFunctions*: copied (get copies out)
// This library's own options.
#define LDAP_OPT_KS_ASYNC_CONNECT 0x70   // ON/OFF by value: non-blocking connects and first writes
#define LDAP_OPT_KS_RECONNECT 0x71       // ON/OFF by value: see LDAP_BITOPT_NORECONNECT
#define LDAP_OPT_KS_DNS_FN_PTRS 0x72     // LDAPDNSFunctions*: host-name lookup hook
#define LDAP_OPT_KS_MEMALLOC_FN_PTRS 0x73  // LDAPMemoryHooks*: session-layer memory hooks (process-wide)
#define LDAP_OPT_KS_MEMCACHE 0x74        // LDAPMemoryCache*: attach (set) or read (get)
#define LDAP_OPT_KS_CONNECT_TIMEOUT 0x75 // int*: milliseconds a connect may take; <= 0 means no limit
#define LDAP_OPT_KS_SOCKBUF 0x76         // get: Sockbuf* of the default connection
#define LDAP_OPT_KS_MAX_INCOMING 0x77    // int*: largest incoming message (bytes); 0 = no limit

#define LDAP_OPT_ON ((void*)1)
#define LDAP_OPT_OFF ((void*)0)

// Option bits of a session (internal word, shown for documentation).
#define LDAP_BITOPT_REFERRALS 0x80000000U
#define LDAP_BITOPT_SSL 0x40000000U
#define LDAP_BITOPT_RESTART 0x10000000U
#define LDAP_BITOPT_NORECONNECT 0x08000000U
#define LDAP_BITOPT_ASYNC 0x04000000U

#define LDAP_DEREF_NEVER 0
#define LDAP_DEREF_SEARCHING 1
#define LDAP_DEREF_FINDING 2
#define LDAP_DEREF_ALWAYS 3
#define LDAP_NO_LIMIT 0
#define LDAP_DEFAULT_REFHOPLIMIT 5

// ---------------------------------------------------------------------------
// Result codes (ldap_err2string gives their texts).
#define LDAP_SUCCESS 0x00
#define LDAP_OPERATIONS_ERROR 0x01
#define LDAP_PROTOCOL_ERROR 0x02
#define LDAP_TIMELIMIT_EXCEEDED 0x03
#define LDAP_SIZELIMIT_EXCEEDED 0x04
#define LDAP_COMPARE_FALSE 0x05
#define LDAP_COMPARE_TRUE 0x06
#define LDAP_STRONG_AUTH_NOT_SUPPORTED 0x07
#define LDAP_STRONG_AUTH_REQUIRED 0x08
#define LDAP_PARTIAL_RESULTS 0x09
#define LDAP_REFERRAL 0x0a
#define LDAP_ADMINLIMIT_EXCEEDED 0x0b
#define LDAP_UNAVAILABLE_CRITICAL_EXTENSION 0x0c
#define LDAP_CONFIDENTIALITY_REQUIRED 0x0d
#define LDAP_SASL_BIND_IN_PROGRESS 0x0e
#define LDAP_NO_SUCH_ATTRIBUTE 0x10
#define LDAP_UNDEFINED_TYPE 0x11
#define LDAP_INAPPROPRIATE_MATCHING 0x12
#define LDAP_CONSTRAINT_VIOLATION 0x13
#define LDAP_TYPE_OR_VALUE_EXISTS 0x14
#define LDAP_INVALID_SYNTAX 0x15
#define LDAP_NO_SUCH_OBJECT 0x20
#define LDAP_ALIAS_PROBLEM 0x21
#define LDAP_INVALID_DN_SYNTAX 0x22
#define LDAP_IS_LEAF 0x23
#define LDAP_ALIAS_DEREF_PROBLEM 0x24
#define LDAP_INAPPROPRIATE_AUTH 0x30
#define LDAP_INVALID_CREDENTIALS 0x31
#define LDAP_INSUFFICIENT_ACCESS 0x32
#define LDAP_BUSY 0x33
#define LDAP_UNAVAILABLE 0x34
#define LDAP_UNWILLING_TO_PERFORM 0x35
#define LDAP_LOOP_DETECT 0x36
#define LDAP_SORT_CONTROL_MISSING 0x3C
#define LDAP_INDEX_RANGE_ERROR 0x3D
#define LDAP_NAMING_VIOLATION 0x40
#define LDAP_OBJECT_CLASS_VIOLATION 0x41
#define LDAP_NOT_ALLOWED_ON_NONLEAF 0x42
#define LDAP_NOT_ALLOWED_ON_RDN 0x43
#define LDAP_ALREADY_EXISTS 0x44
#define LDAP_NO_OBJECT_CLASS_MODS 0x45
#define LDAP_RESULTS_TOO_LARGE 0x46
#define LDAP_AFFECTS_MULTIPLE_DSAS 0x47
#define LDAP_OTHER 0x50
#define LDAP_SERVER_DOWN 0x51
#define LDAP_LOCAL_ERROR 0x52
#define LDAP_ENCODING_ERROR 0x53
#define LDAP_DECODING_ERROR 0x54
#define LDAP_TIMEOUT 0x55
#define LDAP_AUTH_UNKNOWN 0x56
#define LDAP_FILTER_ERROR 0x57
#define LDAP_USER_CANCELLED 0x58
#define LDAP_PARAM_ERROR 0x59
#define LDAP_NO_MEMORY 0x5a
#define LDAP_CONNECT_ERROR 0x5b
#define LDAP_NOT_SUPPORTED 0x5c
#define LDAP_CONTROL_NOT_FOUND 0x5d
#define LDAP_NO_RESULTS_RETURNED 0x5e
#define LDAP_MORE_RESULTS_TO_RETURN 0x5f
#define LDAP_CLIENT_LOOP 0x60
#define LDAP_REFERRAL_LIMIT_EXCEEDED 0x61

// ---------------------------------------------------------------------------
// Protocol tags.
#define LDAP_REQ_BIND 0x60U
#define LDAP_REQ_UNBIND 0x42U
#define LDAP_REQ_SEARCH 0x63U
#define LDAP_REQ_MODIFY 0x66U
#define LDAP_REQ_ADD 0x68U
#define LDAP_REQ_DELETE 0x4aU
#define LDAP_REQ_MODRDN 0x6cU
#define LDAP_REQ_COMPARE 0x6eU
#define LDAP_REQ_ABANDON 0x50U

#define LDAP_RES_BIND 0x61
#define LDAP_RES_SEARCH_ENTRY 0x64
#define LDAP_RES_SEARCH_RESULT 0x65
#define LDAP_RES_MODIFY 0x67
#define LDAP_RES_ADD 0x69
#define LDAP_RES_DELETE 0x6b
#define LDAP_RES_MODRDN 0x6d
#define LDAP_RES_COMPARE 0x6f
#define LDAP_RES_SEARCH_REFERENCE 0x73
#define LDAP_RES_EXTENDED 0x78
// Message types as handed to callers (lm_msgtype).
#define LDAP_MSG_ENTRY 100
#define LDAP_MSG_RESULT 101
#define LDAP_MSG_REFERENCE 115

#define LDAP_TAG_REFERRAL 0xa3U
#define LDAP_TAG_SASL_RES_CREDS 0x87U
#define LDAP_TAG_EXOP_RES_OID 0x8aU
#define LDAP_TAG_EXOP_RES_VALUE 0x8bU
#define LDAP_TAG_CONTROLS 0xa0U
#define LDAP_TAG_NEWSUPERIOR 0x80U

#define LDAP_AUTH_NONE 0x00
#define LDAP_AUTH_SIMPLE 0x80

#define LDAP_SCOPE_BASE 0
#define LDAP_SCOPE_ONELEVEL 1
#define LDAP_SCOPE_SUBTREE 2

#define LDAP_MOD_ADD 0x00
#define LDAP_MOD_DELETE 0x01
#define LDAP_MOD_REPLACE 0x02
#define LDAP_MOD_BVALUES 0x80

#define LDAP_MSGID_ANY (-1)

#define LDAP_CACHE_CHECK 0
#define LDAP_CACHE_POPULATE 1
#define LDAP_CACHE_LOCALDB 2

// ---------------------------------------------------------------------------
// Records.

struct LDAP;         // a session (opaque)
struct LDAPMessage;  // a response message; chains are freed with ldap_msgfree

struct LDAPMod {
  int mod_op;  // LDAP_MOD_ADD/DELETE/REPLACE, plus LDAP_MOD_BVALUES for berval values
  char* mod_type;
  union {
    char** modv_strvals;
    berval** modv_bvals;
  } mod_vals;
};
#define mod_values mod_vals.modv_strvals
#define mod_bvalues mod_vals.modv_bvals

struct LDAPControl {
  char* ldctl_oid;
  berval ldctl_value;
  char ldctl_iscritical;
};

#define LDAP_URL_OPT_SECURE 0x01U

struct LDAPURLDesc {
  char* lud_host;     // null when the URL names none
  int lud_port;       // 0 when absent
  char* lud_dn;
  char** lud_attrs;
  int lud_scope;      // LDAP_SCOPE_*, -1 when not given (referral parser)
  char* lud_filter;
  unsigned int lud_options;  // LDAP_URL_OPT_SECURE for "ldaps://"
  char* lud_string;   // private copy of the URL; the texts above point into it
};

// I/O hooks (LDAP_OPT_IO_FN_PTRS). A null slot means the operating system.
typedef int (*LDAP_IOF_SELECT_CALLBACK)(int nfds, fd_set* readfds, fd_set* writefds,
                                        fd_set* errorfds, struct timeval* timeout);
typedef int (*LDAP_IOF_SOCKET_CALLBACK)(int domain, int type, int protocol);
typedef int (*LDAP_IOF_IOCTL_CALLBACK)(int fd, unsigned long request, void* arg);
typedef int (*LDAP_IOF_CONNECT_CALLBACK)(int fd, const struct sockaddr* addr, int addrlen);
typedef int (*LDAP_IOF_CLOSE_CALLBACK)(int fd);
typedef int (*LDAP_IOF_SSL_ENABLE_CALLBACK)(int fd);

struct LDAPIOFunctions {
  LDAP_IOF_READ_CALLBACK io_read;         // (fd, buffer, length): bytes read, <= 0 failure
  LDAP_IOF_WRITE_CALLBACK io_write;       // (fd, bytes, length): bytes written, <= 0 failure
  LDAP_IOF_SELECT_CALLBACK io_select;     // as select(2); sets cover descriptors 0-1023
  LDAP_IOF_SOCKET_CALLBACK io_socket;     // (AF_INET, SOCK_STREAM, 0)
  LDAP_IOF_IOCTL_CALLBACK io_ioctl;       // (fd, FIONBIO, int* 1) in asynchronous mode
  // (fd, IPv4 address, 16): 0 connected, -1 failed with the error in
  // errno (get_errno). In asynchronous mode (LDAP_OPT_KS_ASYNC_CONNECT) a
  // failure with EINPROGRESS or EAGAIN means "in progress": the library
  // waits for the socket to become writable before its first write.
  LDAP_IOF_CONNECT_CALLBACK io_connect;
  LDAP_IOF_CLOSE_CALLBACK io_close;
  LDAP_IOF_SSL_ENABLE_CALLBACK io_ssl_enable;  // called on a new socket of a secure server
};

// What the library is connecting to, for I/O hooks that need it (a secure
// layer checks the server certificate against the host name). While the
// library calls the socket, ssl-enable and connect hooks of a new
// connection, ldap_get_connecting_info() gives the calling thread this
// record; at any other time it gives null. The record and its text belong
// to the library and are valid only during that hook call.
struct LDAPConnectingInfo {
  // The host name as the caller gave it in the host list, or as the
  // referral URL names it; never the result of a reverse lookup. Null when
  // the connection was opened to an address without a name (no host given).
  const char* lci_host;
  int lci_port;        // the port connected to (host order)
  // LDAP_OPT_KS_CONNECT_TIMEOUT of the session: milliseconds the connect
  // may take; <= 0 means no limit. A connect hook is expected to keep to it.
  int lci_connect_timeout_ms;
};
const LDAPConnectingInfo* ldap_get_connecting_info();

// Thread hooks (LDAP_OPT_THREAD_FN_PTRS). A null slot means not provided.
struct LDAPThreadFunctions {
  void* (*mutex_alloc)();
  void (*mutex_free)(void* mutex);
  int (*mutex_lock)(void* mutex);
  int (*mutex_unlock)(void* mutex);
  int (*get_errno)();
  void (*set_errno)(int err);
  int (*get_lderrno)(char** matched, char** errmsg, void* arg);
  void (*set_lderrno)(int err, char* matched, char* errmsg, void* arg);
  void* lderrno_arg;
};

// Extra thread hooks (LDAP_OPT_EXTRA_THREAD_FN_PTRS), used beside the lock
// slots of LDAPThreadFunctions. A null slot means not provided.
struct LDAPExtraThreadFunctions {
  // Takes a mutex of the lock-create slot without waiting: 0 when taken,
  // nonzero when another thread holds it.
  int (*mutex_trylock)(void* mutex);
  // A new condition, or null on failure.
  void* (*cond_alloc)();
  void (*cond_free)(void* cond);
  // Releases the mutex (held by the caller), sleeps until the condition is
  // signalled or, with a non-null time-out, until that much time has passed,
  // and takes the mutex again before returning. Returns 0 on waking for any
  // reason (the library checks why itself), nonzero on failure; on failure
  // the mutex is still held.
  int (*cond_wait)(void* cond, void* mutex, const struct timeval* timeout);
  // Wakes the thread sleeping on the condition; 0 on success.
  int (*cond_signal)(void* cond);
  // The calling thread's identity: a value, never null, that no other live
  // thread has.
  void* (*thread_id)();
};

// Session-layer memory hooks (LDAP_OPT_KS_MEMALLOC_FN_PTRS).
struct LDAPMemoryHooks {
  void* (*ldapmem_malloc)(size_t size);
  void* (*ldapmem_calloc)(size_t count, size_t size);
  void* (*ldapmem_realloc)(void* block, size_t size);
  void (*ldapmem_free)(void* block);
};

// Host-name lookup hook (LDAP_OPT_KS_DNS_FN_PTRS): fills the host entry from
// the buffer and returns it, or null with *errnop set.
struct hostent;
struct LDAPDNSFunctions {
  struct hostent* (*dns_gethostbyname)(const char* name, struct hostent* result, char* buffer,
                                       int buflen, int* errnop, void* extradata);
  int dns_bufsize;
  void* dns_extradata;
};

// External result-cache hooks (LDAP_OPT_CACHE_FN_PTRS); each is called under
// the cache lock and only while the cache is enabled.
struct LDAPCacheFunctions {
  int (*cache_bind)(LDAP* ld, int msgid, unsigned long tag, const char* dn, berval* creds, int method);
  int (*cache_unbind)(LDAP* ld, int unused1, unsigned long unused2);
  int (*cache_search)(LDAP* ld, int msgid, unsigned long tag, const char* base, int scope,
                      const char* filter, char** attrs, int attrsonly);
  int (*cache_compare)(LDAP* ld, int msgid, unsigned long tag, const char* dn, const char* attr,
                       berval* value);
  int (*cache_add)(LDAP* ld, int msgid, unsigned long tag, const char* dn, LDAPMod** attrs);
  int (*cache_delete)(LDAP* ld, int msgid, unsigned long tag, const char* dn);
  int (*cache_modify)(LDAP* ld, int msgid, unsigned long tag, const char* dn, LDAPMod** mods);
  int (*cache_modrdn)(LDAP* ld, int msgid, unsigned long tag, const char* dn, const char* newrdn,
                      int deleteoldrdn);
  int (*cache_result)(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result);
  int (*cache_flush)(LDAP* ld, const char* dn, const char* filter);
};

struct LDAPVersion {
  int sdk_version;
  int protocol_version;
  int SSL_version;
  int security_level;
  int reserved[4];
};

// Rebind callback: supplies credentials for a connection opened to follow a
// referral (freeit 0), then releases them (freeit 1). Returns 0 or an LDAP
// result code.
typedef int (*LDAP_REBINDPROC_CALLBACK)(LDAP* ld, char** dnp, char** passwdp, int* authmethodp,
                                        int freeit, void* arg);

// ---------------------------------------------------------------------------
// Sessions and options.
LDAP* ldap_init(const char* defhost, int defport);
LDAP* ldap_open(const char* host, int port);
int ldap_version(LDAPVersion* ver);
int ldap_set_option(LDAP* ld, int option, const void* optdata);
int ldap_get_option(LDAP* ld, int option, void* optdata);
void ldap_set_rebind_proc(LDAP* ld, LDAP_REBINDPROC_CALLBACK rebindproc, void* arg);

// Errors.
int ldap_get_lderrno(LDAP* ld, char** matched, char** errmsg);
// Takes ownership of `matched` and `errmsg` (they are freed by the library
// later): pass texts allocated by this library's memory hooks, or null.
int ldap_set_lderrno(LDAP* ld, int err, char* matched, char* errmsg);
// Like ldap_set_lderrno, but copies the texts, so callers may pass literals
// or texts they keep.
int ldap_set_lderrno_copy(LDAP* ld, int err, const char* matched, const char* errmsg);
char* ldap_err2string(int err);
void ldap_perror(LDAP* ld, const char* s);
int ldap_result2error(LDAP* ld, LDAPMessage* r, int freeit);
int ldap_parse_result(LDAP* ld, LDAPMessage* res, int* errcodep, char** matcheddnp,
                      char** errmsgp, char*** referralsp, LDAPControl*** serverctrlsp, int freeit);

// Controls.
void ldap_control_free(LDAPControl* ctrl);
void ldap_controls_free(LDAPControl** ctrls);

// Bind, update and session end.
int ldap_simple_bind(LDAP* ld, const char* who, const char* passwd);
int ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd);
int ldap_bind(LDAP* ld, const char* who, const char* cred, int method);
int ldap_bind_s(LDAP* ld, const char* who, const char* cred, int method);
int ldap_add_ext(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls,
                 LDAPControl** clientctrls, int* msgidp);
int ldap_add_ext_s(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls,
                   LDAPControl** clientctrls);
int ldap_add(LDAP* ld, const char* dn, LDAPMod** attrs);
int ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs);
int ldap_delete_ext(LDAP* ld, const char* dn, LDAPControl** serverctrls, LDAPControl** clientctrls,
                    int* msgidp);
int ldap_delete_ext_s(LDAP* ld, const char* dn, LDAPControl** serverctrls, LDAPControl** clientctrls);
int ldap_delete(LDAP* ld, const char* dn);
int ldap_delete_s(LDAP* ld, const char* dn);
int ldap_modify_ext(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                    LDAPControl** clientctrls, int* msgidp);
int ldap_modify_ext_s(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                      LDAPControl** clientctrls);
int ldap_modify(LDAP* ld, const char* dn, LDAPMod** mods);
int ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods);
int ldap_rename(LDAP* ld, const char* dn, const char* newrdn, const char* newparent,
                int deleteoldrdn, LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp);
int ldap_rename_s(LDAP* ld, const char* dn, const char* newrdn, const char* newparent,
                  int deleteoldrdn, LDAPControl** serverctrls, LDAPControl** clientctrls);
int ldap_modrdn(LDAP* ld, const char* dn, const char* newrdn);
int ldap_modrdn_s(LDAP* ld, const char* dn, const char* newrdn);
int ldap_modrdn2(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn);
int ldap_modrdn2_s(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn);
int ldap_compare_ext(LDAP* ld, const char* dn, const char* attr, const berval* bvalue,
                     LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp);
int ldap_compare_ext_s(LDAP* ld, const char* dn, const char* attr, const berval* bvalue,
                       LDAPControl** serverctrls, LDAPControl** clientctrls);
int ldap_compare(LDAP* ld, const char* dn, const char* attr, const char* value);
int ldap_compare_s(LDAP* ld, const char* dn, const char* attr, const char* value);
int ldap_abandon_ext(LDAP* ld, int msgid, LDAPControl** serverctrls, LDAPControl** clientctrls);
int ldap_abandon(LDAP* ld, int msgid);
int ldap_unbind(LDAP* ld);
int ldap_unbind_s(LDAP* ld);
void ldap_mods_free(LDAPMod** mods, int freemods);

// Search. A filter is one filter of the RFC 2254 text form: text after it,
// or a negation "(!...)" holding anything but exactly one filter, is a
// filter error (87) and nothing is sent.
int ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                    int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                    struct timeval* timeoutp, int sizelimit, int* msgidp);
int ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                      int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                      struct timeval* timeoutp, int sizelimit, LDAPMessage** res);
int ldap_search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly);
int ldap_search_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                  int attrsonly, LDAPMessage** res);
int ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                   int attrsonly, struct timeval* timeout, LDAPMessage** res);
int ldap_build_search_req(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                          int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                          struct timeval* timeoutp, int sizelimit, int msgid, BerElement** berp);

// Results.
int ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result);
int ldap_msgfree(LDAPMessage* lm);
int ldap_msgdelete(LDAP* ld, int msgid);
int ldap_msgtype(LDAPMessage* lm);
int ldap_msgid(LDAPMessage* lm);

// Entries, attributes and values.
LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* chain);
LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry);
int ldap_count_entries(LDAP* ld, LDAPMessage* chain);
LDAPMessage* ldap_first_message(LDAP* ld, LDAPMessage* chain);
LDAPMessage* ldap_next_message(LDAP* ld, LDAPMessage* msg);
int ldap_count_messages(LDAP* ld, LDAPMessage* chain);
char* ldap_get_dn(LDAP* ld, LDAPMessage* entry);
char* ldap_first_attribute(LDAP* ld, LDAPMessage* entry, BerElement** ber);
char* ldap_next_attribute(LDAP* ld, LDAPMessage* entry, BerElement* ber);
char** ldap_get_values(LDAP* ld, LDAPMessage* entry, const char* target);
berval** ldap_get_values_len(LDAP* ld, LDAPMessage* entry, const char* target);
char** ldap_get_lang_values(LDAP* ld, LDAPMessage* entry, const char* target, char** type);
berval** ldap_get_lang_values_len(LDAP* ld, LDAPMessage* entry, const char* target, char** type);
int ldap_count_values(char** vals);
int ldap_count_values_len(berval** vals);
void ldap_value_free(char** vals);
void ldap_value_free_len(berval** vals);
void ldap_memfree(void* p);
void ldap_ber_free(BerElement* ber, int freebuf);
int ldap_get_entry_controls(LDAP* ld, LDAPMessage* entry, LDAPControl*** serverctrlsp);

// DNs.
char** ldap_explode_dn(const char* dn, int notypes);
char** ldap_explode_rdn(const char* rdn, int notypes);
char** ldap_explode_dns(const char* dn);
int ldap_is_dns_dn(const char* dn);
char* ldap_dn2ufn(const char* dn);

// Search references.
LDAPMessage* ldap_first_reference(LDAP* ld, LDAPMessage* chain);
LDAPMessage* ldap_next_reference(LDAP* ld, LDAPMessage* ref);
int ldap_count_references(LDAP* ld, LDAPMessage* chain);
int ldap_parse_reference(LDAP* ld, LDAPMessage* ref, char*** referralsp,
                         LDAPControl*** serverctrlsp, int freeit);

// LDAP URLs, the older form: [<][URL:]ldap[s]://[host[:port]][/dn[?attrs
// [?scope[?filter]]]][>], without IPv6 literals or extensions. Parse
// results: 0 success, 1 not an LDAP URL or not one that can be read exactly
// (a port that is not 1-65535 in digits, a "%" escape that is not two
// hexadecimal digits, "%00"), 2 no DN part, 3 unknown scope, 4 out of
// memory, 5 null argument.
int ldap_is_ldap_url(const char* url);
int ldap_url_parse(const char* url, LDAPURLDesc** ludpp);
void ldap_free_urldesc(LDAPURLDesc* ludp);
int ldap_url_search(LDAP* ld, const char* url, int attrsonly);
int ldap_url_search_s(LDAP* ld, const char* url, int attrsonly, LDAPMessage** res);
int ldap_url_search_st(LDAP* ld, const char* url, int attrsonly, struct timeval* timeout, LDAPMessage** res);

// In-memory search-result cache. A cache keeps complete answers of searches
// for `ttl` seconds (0: no expiry) within `size` bytes (0: no limit),
// optionally only for searches below the given base DNs; attach it to
// sessions with ldap_memcache_set (or LDAP_OPT_KS_MEMCACHE). Results are
// LDAP result codes (4 when the size limit cannot even hold the cache's own
// bookkeeping).
struct LDAPMemoryCache;
int ldap_memcache_init(unsigned long ttl, unsigned long size, char** baseDNs, LDAPThreadFunctions* thread_fns,
                       LDAPMemoryCache** cachep);
int ldap_memcache_set(LDAP* ld, LDAPMemoryCache* cache);
int ldap_memcache_get(LDAP* ld, LDAPMemoryCache** cachep);
void ldap_memcache_update(LDAPMemoryCache* cache);
void ldap_memcache_flush(LDAPMemoryCache* cache, char* dn, int scope);
// Destroy detaches every session first; a session being unbound on another
// thread meanwhile is detached by one of the two, never used once freed.
void ldap_memcache_destroy(LDAPMemoryCache* cache);

// External cache.
int ldap_cache_flush(LDAP* ld, const char* dn, const char* filter);

// UTF-8.
int ldap_utf8len(const char* s);
char* ldap_utf8next(char* s);
char* ldap_utf8prev(char* s);
int ldap_utf8copy(char* dst, const char* src);
size_t ldap_utf8characters(const char* s);
unsigned long ldap_utf8getcc(const char** src);
char* ldap_utf8strtok_r(char* src, const char* brk, char** next);
int ldap_utf8isalnum(char* s);
int ldap_utf8isalpha(char* s);
int ldap_utf8isdigit(char* s);
int ldap_utf8isxdigit(char* s);
int ldap_utf8isspace(char* s);

// Text arrays.
int ldap_charray_add(char*** a, char* s);
int ldap_charray_merge(char*** a, char** s);
void ldap_charray_free(char** array);
int ldap_charray_inlist(char** a, const char* s);
char** ldap_charray_dup(char** a);
char** ldap_str2charray(char* str, const char* brkstr);
int ldap_charray_position(char** a, const char* s);

// ---------------------------------------------------------------------------
// Search-filter configuration (ldap_init_getfilter).
//
// A filter configuration file turns what a user typed into a list of LDAP
// filters to try in order. The file is read line by line; blank lines and
// lines starting with "#" are ignored. Each line holds one to five tokens,
// separated by blanks or tabs; a token is a run of non-blank characters or
// a text in double quotes (a backslash keeps the next character).
//   one token            starts a filter list and names its tag;
//   four or five tokens  "value pattern" "delimiters" "filter template"
//                        "description" [scope] start a new pattern of the
//                        current list with its first filter;
//   two or three tokens  "filter template" "description" [scope] add a
//                        filter to the current pattern.
// The value pattern is a POSIX extended regular expression the typed value
// must match; the delimiters split the value into words. In a filter
// template, %v stands for the whole value, %v1 ... %v9 for one word, %v$
// for the last word, %vN- for the words from N on, and %a for the
// attribute (ldap_build_filter). The scope is "base", "onelevel" or
// "subtree" (the default). Every substituted value is escaped (parentheses,
// backslash and "*" become \28 \29 \5c \2a): a "*" is a wildcard only where
// the template itself has one.

struct LDAPFiltInfo {
  char* lfi_filter;  // the filter, built from the template
  char* lfi_desc;
  int lfi_scope;     // LDAP_SCOPE_*
  int lfi_isexact;   // the template holds no "*" and no "~="
  LDAPFiltInfo* lfi_next;
};

struct LDAPFiltList {
  char* lfl_tag;
  char* lfl_pattern;
  char* lfl_delims;
  LDAPFiltInfo* lfl_ilist;
  LDAPFiltList* lfl_next;
};

#define LDAP_FILT_MAXSIZ 4096

struct LDAPFiltDesc {
  LDAPFiltList* lfd_filtlist;
  LDAPFiltInfo* lfd_curfip;
  LDAPFiltInfo lfd_retfi;
  char lfd_filter[LDAP_FILT_MAXSIZ];
  char* lfd_curval;
  char* lfd_curvalcopy;
  char** lfd_curvalwords;
  char* lfd_filtprefix;
  char* lfd_filtsuffix;
};

LDAPFiltDesc* ldap_init_getfilter(const char* fname);
LDAPFiltDesc* ldap_init_getfilter_buf(const char* buf, long buflen);
void ldap_setfilteraffixes(LDAPFiltDesc* lfdp, const char* prefix, const char* suffix);
// The filters of the first list whose tag matches `tagpat` (a regular
// expression) and whose value pattern matches `value`; null when none.
LDAPFiltInfo* ldap_getfirstfilter(LDAPFiltDesc* lfdp, const char* tagpat, const char* value);
LDAPFiltInfo* ldap_getnextfilter(LDAPFiltDesc* lfdp);
void ldap_getfilter_free(LDAPFiltDesc* lfdp);
// Builds prefix + pattern (with %a, %v... substituted, values escaped) +
// suffix into buf. Returns LDAP_SUCCESS, or LDAP_SIZELIMIT_EXCEEDED when it
// does not fit (buf then holds an empty text), or LDAP_PARAM_ERROR.
int ldap_build_filter(char* buf, size_t buflen, const char* pattern, const char* prefix, const char* suffix,
                      const char* attr, const char* value, char** valwords);

// ---------------------------------------------------------------------------
// Search preferences (ldap_init_searchprefs).
//
// A search preferences file describes, per kind of object, how a search form
// offers it. It starts with the line "Version 1"; "#" lines and blank lines
// are ignored; tokens are as in the filter configuration. Then, per object,
// these lines in this order:
//   "object type name"
//   "options"                 ("" or "internal")
//   "prompt"
//   "filter prefix"
//   "filter tag"              (a tag of the filter configuration)
//   "default select attribute" "default select text"   (both may be "")
//   "scope"                   ("base", "onelevel" or "subtree")
//   one line per search attribute: "label" "attribute" "match bitmap"
//                             ["select attribute" "select text"], then END
//   one line per match: "prompt" "filter pattern", then END
// The match bitmap is a string of 0 and 1, one per match in order.

#define LDAP_SEARCHPREF_VERSION 1
#define LDAP_SEARCHPREF_ERR_VERSION 1
#define LDAP_SEARCHPREF_ERR_MEM 2
#define LDAP_SEARCHPREF_ERR_SYNTAX 3
#define LDAP_SEARCHPREF_ERR_FILE 4
#define LDAP_SEARCHOBJ_OPT_INTERNAL 0x00000001UL

struct ldap_searchattr {
  char* sa_attrlabel;
  char* sa_attr;
  unsigned long sa_matchtypebitmap;
  char* sa_selectattr;
  char* sa_selecttext;
  ldap_searchattr* sa_next;
};

struct ldap_searchmatch {
  char* sm_matchprompt;
  char* sm_filter;
  ldap_searchmatch* sm_next;
};

struct ldap_searchobj {
  char* so_objtypeprompt;
  unsigned long so_options;
  char* so_prompt;
  short so_defaultscope;
  char* so_filterprefix;
  char* so_filtertag;
  char* so_defaultselectattr;
  char* so_defaultselecttext;
  ldap_searchattr* so_salist;
  ldap_searchmatch* so_smlist;
  ldap_searchobj* so_next;
};

int ldap_init_searchprefs(const char* file, ldap_searchobj** solistp);
int ldap_init_searchprefs_buf(const char* buf, long buflen, ldap_searchobj** solistp);
void ldap_free_searchprefs(ldap_searchobj* solist);
ldap_searchobj* ldap_first_searchobj(ldap_searchobj* solist);
ldap_searchobj* ldap_next_searchobj(ldap_searchobj* solist, ldap_searchobj* so);

// ---------------------------------------------------------------------------
// Sorting. Entries are sorted in place along the chain (other messages keep
// their order after the entries); a null attribute (list) sorts by DN.
// Entries without the attribute sort after those that have it.
typedef int (*LDAP_CMP_CALLBACK)(const char* a, const char* b);
typedef int (*LDAP_VALCMP_CALLBACK)(const char** a, const char** b);
int ldap_sort_entries(LDAP* ld, LDAPMessage** chain, const char* attr, LDAP_CMP_CALLBACK cmp);
int ldap_multisort_entries(LDAP* ld, LDAPMessage** chain, char** attrs, LDAP_CMP_CALLBACK cmp);
int ldap_sort_values(LDAP* ld, char** vals, LDAP_VALCMP_CALLBACK cmp);
int ldap_sort_strcasecmp(const char** a, const char** b);

// ---------------------------------------------------------------------------
// An entry as HTML. Display templates are not supported: pass null, and
// every attribute of the entry is shown. The DN and every value are escaped
// for HTML. `writeproc` receives the output (it returns the count written,
// or -1); `eol` ends each line; `rdncount` limits the RDNs of the heading
// (0: all); with LDAP_DISP_OPT_HTMLBODYONLY no <HTML>/<HEAD>/<BODY> frame is
// written; with a `urlprefix` the heading links to urlprefix + the DN
// (URL-escaped). Returns an LDAP result code (LDAP_LOCAL_ERROR when
// writing fails).
struct ldap_disptmpl;
typedef int (*writeptype)(void* writeparm, char* p, int len);
#define LDAP_DISP_OPT_AUTOLABELWIDTH 0x00000001UL
#define LDAP_DISP_OPT_HTMLBODYONLY 0x00000002UL
int ldap_entry2html(LDAP* ld, char* buf, LDAPMessage* entry, ldap_disptmpl* tmpl, char** defattrs, char*** defvals,
                    writeptype writeproc, void* writeparm, const char* eol, int rdncount, unsigned long opts,
                    const char* urlprefix, const char* base);

#endif  // LDAP_LDAP_H
