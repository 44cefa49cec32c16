// The records the server core shares with the server functions: sessions,
// requests, input buffers, object sets and the server-function results.
//
// A Session lives for one request of a connection (the daemon makes one per
// request); what belongs to the connection itself (the client certificate,
// the local user object, the SSL variables of the client block) is kept with
// the connection's descriptor and re-attached to every Session made for it.
#ifndef PLATFORM_SERVERCORE_RECORDS_H
#define PLATFORM_SERVERCORE_RECORDS_H

#include <netinet/in.h>
#include <sys/stat.h>

#include <vector>

#include "platform/servercore/pblock.h"
#include "platform/servercore/system.h"

struct PRFileDesc;
typedef PRFileDesc* SYS_NETFD;

struct UserObj_s;
struct ACLListHandle;
typedef ACLListHandle ACLListHandle_t;

// Results of server functions.
constexpr int KS_PROCEED = 0;     // done, go on
constexpr int KS_ABORTED = -1;    // stop; the Error stage answers
constexpr int KS_NOACTION = -2;   // not applicable
constexpr int KS_EXIT = -3;       // sending failed: give the connection up
constexpr int KS_RESTART = -4;    // run the pipeline again (request_restart_internal)

// Size of a session's input buffer.
constexpr int NET_BUFFERSIZE = 8192;

// A reader on a socket.
struct netbuf {
  SYS_NETFD sd;
  int pos;                 // next unread byte of inbuf
  int cursize;             // bytes held in inbuf
  int maxsize;             // capacity of inbuf
  int rdtmout;             // read time-out in seconds (<= 0: none)
  char address[64];        // the listen address text, or empty
  unsigned char* inbuf;
  char* errmsg;            // text of the last error, or null
};

// Client authentication of a connection. Setting either member releases the
// previous value (clauth_set_cert, clauth_set_user).
struct ClAuth_s {
  void* cert;                       // the client's certificate, or null
  void (*cert_destroy)(void* cert); // how to release it
  UserObj_s* user;                  // the local user object, or null (userFree)
};

struct Session {
  pblock* client;              // "ip", "dns", "cipher", "keysize", "secret-keysize", "ssl-id", "user_dn"
  SYS_NETFD csd;               // the client socket
  netbuf* inbuf;               // the request bytes
  int csd_open;                // 1 while the core keeps the connection open
  struct in_addr iaddr;        // the client's address
  struct sockaddr_in local_addr;  // the listen address the connection came to
  ClAuth_s* clauth;            // per connection; outlives the session
  pool_handle_t* pool;         // per-session allocations
  int ssl;                     // 1 when the connection is SSL (set by the daemon)
  void* conn;                  // core: the connection's state
};

// Pipeline stages (directive_name2num).
constexpr int STAGE_AUTHTRANS = 0;
constexpr int STAGE_NAMETRANS = 1;
constexpr int STAGE_PATHCHECK = 2;
constexpr int STAGE_OBJECTTYPE = 3;
constexpr int STAGE_SERVICE = 4;
constexpr int STAGE_ADDLOG = 5;
constexpr int STAGE_ERROR = 6;
constexpr int NUM_STAGES = 7;

struct Request;
typedef int (*FuncPtr)(pblock* pb, Session* sn, Request* rq);

struct directive {
  pblock* param;    // the directive's parameters ("fn" names the function)
  pblock* client;   // client conditions, or null (not evaluated here)
  FuncPtr fn;       // resolved on first use
};

struct httpd_object {
  pblock* name;                            // "name" = the object's name
  std::vector<directive> dt[NUM_STAGES];   // directives of each stage, in order
};

struct httpd_objset {
  std::vector<httpd_object*> obj;
};

struct Request {
  pblock* vars;       // server-function variables ("path", "ppath", "url", ...)
  pblock* reqpb;      // "method", "uri", "protocol", "query", "clf-request", ...
  pblock* headers;    // request headers, names lower-case
  pblock* srvhdrs;    // response headers, names lower-case; "status" = "NNN Reason"
  httpd_objset* os;   // the object set the request runs through

  int protocol_num;   // major * 100 + minor (101 = HTTP/1.1)
  int status_num;     // response status, 0 until one is set

  struct stat* finfo; // request_stat_path's result
  char* statpath;     // the path finfo belongs to
  char* staterr;      // text of the last stat failure

  // Access control.
  ACLListHandle_t* acllist;   // ACLs to evaluate, or null
  int aclstate;
  int acldirno;
  char* aclname;
  pblock* aclpb;

  // Cacheability: the pipeline clears directive_is_cacheable before every
  // function; a function that may be cached marks it. Any function that
  // does not clears request_is_cacheable for the request.
  int request_is_cacheable;
  int directive_is_cacheable;
  char* cached_headers;       // the response head without Date and Connection, when cacheable
  int cached_headers_len;

  int senthdrs;               // 1 once the response head was written

  // Core bookkeeping.
  int restarts;               // internal restarts so far
  char* restart_uri;          // set by request_restart_internal
  pblock* restart_headers;
  long long bytes_sent;       // body bytes written to the client
  int keep_alive;             // the response said the connection stays
  int body_known;             // the response length was known at its start
  long long body_length;      // that length (-1 when none is due)

  // The response head while it waits to go out with the first body bytes
  // (requests run by http_handle_session only), or null.
  char* pending_head;
  int pending_head_len;
};

// Sets the connection's client certificate, releasing an earlier one.
void clauth_set_cert(ClAuth_s* ca, void* cert, void (*destroy)(void* cert));
// Sets the connection's local user object, releasing an earlier one.
void clauth_set_user(ClAuth_s* ca, UserObj_s* user);

#endif
