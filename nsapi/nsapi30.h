// Our own declaration of the NSAPI 3.0 plug-in interface: the records a server hands to a
// plug-in and the dispatch table through which the plug-in calls the server back.
//
// A plug-in never links against the server: every operation below is a macro that calls
// through the table `__nsapi30_table`, which the server (nshost, or a test's fake table)
// defines and fills before it loads any plug-in. Only the operations the tarnel adapter
// needs are declared, plus net_flush and log_error.
//
// Access-log items: a plug-in hands name/value pairs to the server's access log by
// inserting them with pblock_nvinsert into the request's `logvars` block. The server
// appends every entry of that block, in insertion order, as name="value" to the request's
// access log line. The block is empty when a request enters and is cleared after logging.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NSAPI_PUBLIC __attribute__((visibility("default")))

// Results of server application functions (Init, PathCheck, Service ...).
#define REQ_PROCEED 0    // done: the request was served / the step succeeded
#define REQ_ABORTED -1   // error: the server sends its error page with the status set
#define REQ_NOACTION -2  // not for this function: the server tries the next directive
#define REQ_EXIT -3      // the client went away: close the connection, stop processing

// Results of the I/O operations.
#define IO_OKAY 1
#define IO_ERROR -1
#define NETBUF_EOF -1
#define NETBUF_ERROR -2

// Degrees of log_error.
#define LOG_WARN 0
#define LOG_MISCONFIG 1
#define LOG_SECURITY 2
#define LOG_FAILURE 3
#define LOG_CATASTROPHE 4
#define LOG_INFORM 5
#define LOG_VERBOSE 6

// HTTP status codes the server and plug-ins commonly set.
#define PROTOCOL_OK 200
#define PROTOCOL_NO_RESPONSE 204
#define PROTOCOL_REDIRECT 302
#define PROTOCOL_NOT_MODIFIED 304
#define PROTOCOL_BAD_REQUEST 400
#define PROTOCOL_UNAUTHORIZED 401
#define PROTOCOL_FORBIDDEN 403
#define PROTOCOL_NOT_FOUND 404
#define PROTOCOL_SERVER_ERROR 500
#define PROTOCOL_NOT_IMPLEMENTED 501
#define PROTOCOL_SERVICE_UNAVAILABLE 503

// One name/value parameter.
typedef struct pb_param {
    char *name;
    char *value;
} pb_param;

// A chain link of a parameter block bucket.
typedef struct pb_entry {
    pb_param *param;
    struct pb_entry *next;
} pb_entry;

// Parameter block: a hash table of `hsize` buckets, each a chain of entries ending with a
// null `next`. Entries of one bucket keep their insertion order. The server owns the
// memory; plug-ins only read it or change it through the operations below.
typedef struct pblock {
    int hsize;
    pb_entry **ht;
} pblock;

// Opaque handles of the server.
typedef struct netbuf netbuf;  // buffered client input
typedef void *SYS_NETFD;       // client connection
typedef void *SYS_THREAD;      // a server thread

// The client session: one per connection while a request is processed.
typedef struct Session {
    pblock *client;  // "ip", and with TLS "cipher", "ssl-id"
    SYS_NETFD csd;   // the client connection, for net_write / net_flush
    netbuf *inbuf;   // the client input, for netbuf_getbytes (request body, decoded)
    int csd_open;
} Session;

// One request.
typedef struct Request {
    pblock *vars;     // server variables: "auth-type", "auth-user", "auth-cert", "path"
    pblock *reqpb;    // request line: "method", "uri", "protocol", "query", "clf-request"
    int loadhdrs;     // the request headers are loaded (always 1 in this server)
    pblock *headers;  // request headers, names in lower case, in arrival order
    int senthdrs;     // the status line and reply headers have been sent
    pblock *srvhdrs;  // reply headers; "content-type" is preset to the default type
    pblock *logvars;  // items for the access log line (see the top of this file)
} Request;

// The server's global configuration.
typedef struct conf_global_vars_s {
    int Vport;               // the port the server listens on
    char *Vserver_hostname;  // the server's host name (ServerName)
    int Vsecurity_active;    // the server speaks TLS
    int Vprocesses;          // how many server processes serve requests (0: not known)
    int Vpool_maxthreads;    // request threads of each process (0: not known)
} conf_global_vars_s;

// Signature of a server application function named in magnus.conf / obj.conf.
typedef int(FuncPtr)(pblock *pb, Session *sn, Request *rq);

// The dispatch table. Slot order is fixed: servers and plug-ins must agree on it.
typedef struct nsapi30_dispatch_t {
    // Parameter blocks.
    char *(*f_pblock_findval)(const char *name, const pblock *pb);
    pb_param *(*f_pblock_nvinsert)(const char *name, const char *value, pblock *pb);
    pb_param *(*f_pblock_remove)(const char *name, pblock *pb);
    void (*f_param_free)(pb_param *pp);  // accepts null

    // Request data.
    int (*f_request_header)(char *name, char **value, Session *sn, Request *rq);
    char *(*f_session_dns_lookup)(Session *sn, int verify);
    conf_global_vars_s *(*f_conf_getglobals)(void);
    const char *(*f_system_version)(void);
    int (*f_shexp_cmp)(const char *str, const char *exp);  // 0 match, 1 no match, -1 invalid

    // Reply.
    void (*f_protocol_status)(Session *sn, Request *rq, int n, const char *r);
    int (*f_protocol_start_response)(Session *sn, Request *rq);

    // Client I/O.
    int (*f_netbuf_getbytes)(netbuf *buf, char *buffer, int size);
    int (*f_net_write)(SYS_NETFD sd, const void *buf, int sz);
    int (*f_net_flush)(SYS_NETFD sd);

    // Threads, restart, logging.
    SYS_THREAD (*f_systhread_start)(int prio, int stksz, void (*fn)(void *), void *arg);
    void (*f_systhread_sleep)(int milliseconds);
    void (*f_daemon_atrestart)(void (*fn)(void *), void *data);
    int (*f_log_error)(int degree, const char *func, Session *sn, Request *rq, const char *fmt, ...)
        __attribute__((format(printf, 5, 6)));
} nsapi30_dispatch_t;

// The server's table; defined and filled by the server before any plug-in is loaded.
NSAPI_PUBLIC extern nsapi30_dispatch_t *__nsapi30_table;

#ifdef __cplusplus
}
#endif

// Returns the value of `name` in `pb`, or null when absent.
#define pblock_findval (*__nsapi30_table->f_pblock_findval)
// Adds a name/value pair (both copied) to `pb`; returns the new parameter.
#define pblock_nvinsert (*__nsapi30_table->f_pblock_nvinsert)
// Unlinks the first parameter called `name` from `pb` and returns it (or null); the caller
// hands it to param_free.
#define pblock_remove (*__nsapi30_table->f_pblock_remove)
#define param_free (*__nsapi30_table->f_param_free)
// Looks up a request header (lower-case name): REQ_PROCEED with *value set (null when
// absent), or REQ_ABORTED on failure.
#define request_header (*__nsapi30_table->f_request_header)
// The client's host name from a reverse lookup, or null.
#define session_dns_lookup (*__nsapi30_table->f_session_dns_lookup)
#define session_dns(sn) session_dns_lookup((sn), 0)
#define conf_getglobals (*__nsapi30_table->f_conf_getglobals)
#define system_version (*__nsapi30_table->f_system_version)
// Shell expressions: * ? [set] [^set] [a-z] (alt1|alt2) and \ to escape.
#define shexp_cmp (*__nsapi30_table->f_shexp_cmp)
// Sets the reply status; a null reason takes the standard text.
#define protocol_status (*__nsapi30_table->f_protocol_status)
// Sends the status line and `srvhdrs` (once); REQ_NOACTION when no body may follow (HEAD,
// 204, 304), REQ_ABORTED when the client is gone.
#define protocol_start_response (*__nsapi30_table->f_protocol_start_response)
// Reads up to `size` bytes of the (decoded) request body: the count, NETBUF_EOF at its end,
// NETBUF_ERROR when the client failed.
#define netbuf_getbytes (*__nsapi30_table->f_netbuf_getbytes)
// Writes reply body bytes (buffered; the server frames them): `sz`, or IO_ERROR.
#define net_write (*__nsapi30_table->f_net_write)
// Pushes buffered output to the client: 0, or IO_ERROR.
#define net_flush (*__nsapi30_table->f_net_flush)
// Starts a detached server thread running fn(arg); null on failure.
#define systhread_start (*__nsapi30_table->f_systhread_start)
#define systhread_sleep (*__nsapi30_table->f_systhread_sleep)
// Registers fn(data) to run once in each server process when it stops or restarts.
#define daemon_atrestart (*__nsapi30_table->f_daemon_atrestart)
#define magnus_atrestart daemon_atrestart
#define log_error (*__nsapi30_table->f_log_error)
