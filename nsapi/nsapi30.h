// Our declaration of the binary interface that NSAPI 3.x web servers give their plug-ins
// (64-bit Linux): the records a server hands to a plug-in and the two dispatch tables
// through which a plug-in calls the server.
//
// A plug-in never links against the server: every public function name below is a macro
// that calls through a slot of the table behind `__nsapi30_table` (or, for the functions of
// interface level 3.2, `__nsapi302_table`), which the server defines and fills before it
// loads any plug-in. A plug-in built for one order of slots calls the wrong function in a
// server with another, so the slot order, the signatures and the record layouts here are
// the published ones; tests/nsapi/abi/ holds them as data and a test compares.
//
// Servers of level 3.0 do not export `__nsapi302_table`: a plug-in that wants net_flush
// checks that the table exists (a weak reference) and is not null, and does without it
// otherwise.
//
// Access-log items: a plug-in inserts them into `Request.vars` under names of its own; the
// server's access-log format names them (`%Req->vars.NAME%`).
#pragma once

#include <netinet/in.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Puts a symbol in the dynamic symbol table even when its module is built with hidden visibility
// by default. The two table pointers at the end carry it, because a plug-in finds the server
// through those symbols alone: if they were hidden, its references could not be bound when it is
// loaded.
#define NSAPI_PUBLIC __attribute__((visibility("default")))
// Lets the compiler check arguments against a printf format through a function pointer too. Both
// numbers are parameter positions counted from 1. In f_log_error the format follows degree, func,
// sn and rq, so it is number 5 and the variadic arguments start at 6. Adding a parameter before
// the format means moving both numbers. The forms that take a va_list carry no check.
#define NSAPI_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// Results of server application functions (Init, NameTrans, PathCheck, Service ...).
#define REQ_PROCEED 0    // done: the request was served / the step succeeded
// The REQ_ values share their numbers with the I/O results below: -1 is also IO_ERROR and
// NETBUF_EOF, and -2 is also NETBUF_ERROR. A server application function therefore translates an
// I/O result and does not return it as it came; NETBUF_ERROR passed on unchanged would read as
// REQ_NOACTION and send the server to the next directive.
#define REQ_ABORTED -1   // error: the server sends its error page with the status set
#define REQ_NOACTION -2  // not for this function: the server tries the next directive
#define REQ_EXIT -3      // the client went away: close the connection, stop processing

// Results of the I/O operations.
#define IO_OKAY 1
// Success is 1 here but 0 among the REQ_ values, so a test for zero does not carry over from one
// set to the other.
#define IO_ERROR -1
// End of input has the number that IO_ERROR has, and a netbuf error is -2. Compare such a result
// with the NETBUF_ names: a test against IO_ERROR would take a normal end of input for a failure
// and overlook the real failure. Both are negative, so they stay apart from a byte count of zero
// or more.
#define NETBUF_EOF -1
#define NETBUF_ERROR -2

// Degrees of log_error and ereport.
#define LOG_WARN 0
// The numbers do not rise with severity throughout: LOG_INFORM (5) and LOG_VERBOSE (6) lie above
// LOG_CATASTROPHE (4). A filter such as degree >= LOG_FAILURE would let informational messages
// through, so compare with the single names. A degree of zero means a warning, not an unset value.
#define LOG_MISCONFIG 1
#define LOG_SECURITY 2
#define LOG_FAILURE 3
#define LOG_CATASTROPHE 4
#define LOG_INFORM 5
#define LOG_VERBOSE 6

// HTTP status codes the server and plug-ins commonly set.
#define PROTOCOL_OK 200
// HTTP allows no body in a 204 reply, so a function that sets this status sends headers only.
#define PROTOCOL_NO_RESPONSE 204
#define PROTOCOL_REDIRECT 302
// Like 204, a 304 reply has no body; the client goes on using the copy it has. It answers a
// conditional request, for which util_later_than can compare the file's time with the header's
// date.
#define PROTOCOL_NOT_MODIFIED 304
#define PROTOCOL_BAD_REQUEST 400
// HTTP requires a 401 reply to carry a WWW-Authenticate header. In this interface reply headers go
// into Request.srvhdrs, and must be there before the response is started.
#define PROTOCOL_UNAUTHORIZED 401
#define PROTOCOL_FORBIDDEN 403
#define PROTOCOL_NOT_FOUND 404
#define PROTOCOL_SERVER_ERROR 500
#define PROTOCOL_NOT_IMPLEMENTED 501
#define PROTOCOL_SERVICE_UNAVAILABLE 503

// Declared so that the signatures below name them at file scope.
struct stat;
struct passwd;
struct sockaddr;
// Already complete through time.h, as struct timeval is through sys/select.h. Naming a struct tag
// again after its definition is legal and changes nothing.
struct tm;
struct timeval;

// Handles of the server: a plug-in only passes them back. All are pointer-sized.
typedef void *SYS_NETFD;  // a client or server socket
// The same type as SYS_NETFD to the compiler, since both are void *. Passing a file where a socket
// is expected, or a stdio FILE * where either is expected, compiles without a warning, so the
// caller has to keep the kinds apart.
typedef void *SYS_FILE;   // an open file
// Comes from systhread_start, systhread_current or systhread_attach and goes back to
// systhread_detach or systhread_terminate. It is not a pthread_t, and the compiler would not
// notice an unrelated pointer in its place.
typedef void *SYS_THREAD;
typedef void *CRITICAL;  // a mutex
// Tied to one CRITICAL when condvar_init creates it. That is why the wait and notify functions
// take the CONDVAR alone, and why the mutex has to outlive it.
typedef void *CONDVAR;
// Belongs to the cs_ functions, while SEMAPHORE belongs to the sem_ functions. Both are void *, so
// handing one to the other family compiles, yet the two kinds are not interchangeable.
typedef void *COUNTING_SEMAPHORE;
typedef void *SEMAPHORE;
// An alias of void itself, not of a pointer: pool_handle_t * is void *. No object of this type can
// be declared, and a pointer to any object converts to it silently, so swapped arguments in
// pool_free(pool, ptr) would go unnoticed by the compiler.
typedef void pool_handle_t;

// Records of the server that a plug-in sees only through pointers.
typedef struct filebuffer filebuffer;
// A second spelling of the same type. The filebuf_ slots use filebuf_t, while util_getline and
// objset_scan_buffer use filebuffer; a pointer moves between them without a cast.
typedef filebuffer filebuf_t;
// An incomplete type, like the others in this group: the compiler accepts pointers to it but
// rejects sizeof and field access. A plug-in thus cannot come to depend on a layout that this
// header does not fix.
typedef struct cinfo cinfo;
typedef struct shmem_s shmem_s;
typedef struct NSAPIIOVec NSAPIIOVec;
typedef struct httpd_object httpd_object;
typedef struct httpd_objset httpd_objset;
typedef struct directive directive;
typedef struct dtable dtable;
// The typedef and the struct tag have the same name, so FuncStruct and struct FuncStruct are one
// type; the slots below use both spellings.
typedef struct FuncStruct FuncStruct;
typedef struct ACLListHandle ACLListHandle;
typedef struct VirtualServer VirtualServer;
typedef struct VSInitFunc VSInitFunc;
typedef struct VSDestroyFunc VSDestroyFunc;
typedef struct VSDirectiveInitFunc VSDirectiveInitFunc;
typedef struct VSDirectiveDestroyFunc VSDirectiveDestroyFunc;
typedef struct sendfiledata sendfiledata;
// The Filter types are used only by the slots of the second table, as is sendfiledata above. Code
// that needs them therefore also needs a server of interface level 3.2.
typedef struct Filter Filter;
typedef struct FilterMethods FilterMethods;
typedef struct FilterLayer FilterLayer;
typedef struct PListStruct_s PListStruct_s;
typedef struct PRNetAddr PRNetAddr;

// One name/value parameter.
typedef struct pb_param {
    char *name;
    char *value;
} pb_param;

// A chain link of a parameter block bucket.
typedef struct pb_entry {
    // The link points at the pair and does not contain it. That lets pblock_pinsert take a
    // pb_param made on its own by param_create, and lets pblock_remove hand one back to the caller
    // without exposing the link.
    pb_param *param;
    struct pb_entry *next;
} pb_entry;

// Parameter block: a hash table of `hsize` buckets, each a chain of entries ending with a
// null `next`. A plug-in may walk it to read every entry; it adds and removes entries only
// through the table's functions.
typedef struct pblock {
    // The loop bound for reading the whole block, and also the number over which names are spread
    // when they are hashed. Changing it by hand would make lookups search the wrong bucket, so it
    // is only to be read.
    int hsize;
    // An array of chain heads. With hsize 3, a full walk visits ht[0], ht[1] and ht[2], and
    // follows next from each head until it is null. A bucket without entries has a null head, so
    // test the pointer before reading param. The order in which entries turn up follows the hash,
    // not the order of insertion.
    struct pb_entry **ht;
} pblock;

// Buffered input of a socket (the client's request body behind Session.inbuf).
typedef struct netbuf {
    SYS_NETFD sd;
    // Index in inbuf of the next unread byte, while cursize counts the valid bytes. The unread
    // part is cursize - pos: with pos 10 and cursize 25, 15 bytes wait in the buffer. When the two
    // are equal the buffer is used up and netbuf_next has to fetch more.
    int pos;
    int cursize;
    // The size of the buffer, an upper limit for cursize. The four ints from pos to rdtimeout fill
    // bytes 8 to 23, which puts inbuf at offset 24 without padding.
    int maxsize;
    int rdtimeout;
    // Unsigned, so a byte such as 0xFF reads as 255. As a signed char it would read as -1 and look
    // like NETBUF_EOF.
    unsigned char *inbuf;
    char *errmsg;
    // Stored inside the record, not behind a pointer: it takes bytes 40 to 103 and makes the
    // record 104 bytes long. Its length is part of the binary interface even for code that never
    // reads it.
    char address[64];
} netbuf;

// The client session: one per connection while a request is processed.
typedef struct Session {
    pblock *client;  // "ip", and with TLS "cipher", "ssl-id"
    // An opaque handle and not a descriptor number; net_native_handle gives the int when a system
    // call needs one.
    SYS_NETFD csd;   // the client connection, for net_write
    // Body bytes that arrived together with the request headers may already lie in this buffer.
    // Reading csd directly with net_read would skip them, so the request body is read through
    // here.
    netbuf *inbuf;   // the client input, for netbuf_getbytes
    int csd_open;
    // A struct in_addr holds four bytes, an IPv4 address in network byte order. Together with
    // csd_open it fills bytes 24 to 31, so pool follows at offset 32.
    struct in_addr iaddr;
    // The handle to pass as the first argument of the pool_ functions when the memory is to come
    // from this session's pool.
    pool_handle_t *pool;
    void *clauth;
    struct Session *next;
    int fill;
    // Embedded by value, which is why netinet/in.h must be included above: the compiler needs the
    // full 16 bytes. It starts at offset 60, right after fill, and ends at 76; four bytes of
    // padding then bring subject to 80. Replacing it with a larger address type would move the
    // fields that follow.
    struct sockaddr_in local_addr;
    PListStruct_s *subject;
    int ssl;
    int clientauth;
    // NSPR's address type can also describe IPv6, for which iaddr has no room. The two pointers
    // lie at offsets 96 and 104 and end the record at 112 bytes.
    PRNetAddr *pr_client_addr;
    PRNetAddr *pr_local_addr;
} Session;

// Flags of the server about a request; not for plug-ins.
struct rq_attr {
    // Eight bytes with eight-byte alignment on 64-bit Linux. The struct lies by value in Request
    // at offset 168, which puts hostname at 176. With a four-byte member it would fit at 164, and
    // hostname and the fields after it would move down by 8.
    unsigned long bits;
};

// One request.
typedef struct Request {
    pblock *vars;     // server variables ("auth-type", "auth-user", "auth-cert") and the
                      // plug-ins' access-log items
    pblock *reqpb;    // request line: "method", "uri", "protocol", "query", "clf-request"
    // While this is not set, headers may be incomplete. request_header takes the session and the
    // request for that reason and is the way to ask for a header; a direct lookup in headers
    // relies on this flag.
    int loadhdrs;     // the request headers are loaded
    // Because names are kept in lower case and pblock lookups compare them exactly, search for
    // "content-length"; a search for "Content-Length" finds nothing.
    pblock *headers;  // request headers, names in lower case
    // Once set, a change to srvhdrs or to the status no longer reaches the client. The order is
    // therefore status, reply headers, http_start_response, and then the body with net_write.
    int senthdrs;     // the status line and reply headers have been sent
    // To replace a header such as "content-type", remove the old entry, free it, and then insert
    // the new one. pblock_nvinsert adds an entry without dropping one of the same name, so leaving
    // out the removal would give the reply two of them.
    pblock *srvhdrs;  // reply headers
    httpd_objset *os;
    httpd_objset *tmpos;
    char *statpath;
    char *staterr;
    // Reading a field such as the file size needs sys/stat.h in the plug-in, because struct stat
    // is incomplete in this header.
    struct stat *finfo;
    int aclstate;
    int acldirno;
    char *aclname;
    pblock *aclpb;
    ACLListHandle *acllist;
    int request_is_cacheable;
    int directive_is_cacheable;
    char *cached_headers;
    // A separate length for cached_headers. As a single int before a pointer it is followed by
    // four bytes of padding, from 140 to 143.
    int cached_headers_len;
    // Keeps its place in the record. Without it req_start would move from offset 152 to 144, and
    // the fields after it would be read from the wrong place.
    char *unused;
    time_t req_start;
    // This and method_num are two-byte integers at offsets 160 and 162. Four bytes of padding
    // follow, because rq_attr needs an offset that is a multiple of 8. Widening the two shorts to
    // int would use up that gap without moving rq_attr, but would still put method_num at 164.
    short protv_num;
    short method_num;
    struct rq_attr rq_attr;
    char *hostname;
    int allowed;
    int byterange;
    // A short is wide enough for an HTTP status. Two bytes of padding follow it, so staterrno
    // starts at 196.
    short status_num;
    int staterrno;
    // The last field, at offset 200 of a 208-byte record. To find out whether a request was made
    // inside the server, ask request_is_internal and draw no conclusion from this pointer.
    struct Request *orig_rq;
} Request;

// The server's global configuration, from conf_getglobals().
typedef struct conf_global_vars_s {
    // Four bytes of padding follow, since Vaddr needs eight-byte alignment and starts at offset 8.
    // The same happens wherever an odd run of ints comes before a pointer in this record.
    int Vport;  // the port the server listens on
    char *Vaddr;
    struct passwd *Vuserpw;
    char *Vchr;
    char *Vpidfn;
    int Vpool_max;
    int Vpool_min;
    int Vpool_life;
    // The limit is per process, so a plug-in that shares something among processes has to
    // multiply: 4 processes with 128 threads each can run 512 requests at once. For a table
    // private to one process, this number alone is the bound.
    int Vpool_maxthreads;  // request threads of each server process
    int Vpool_minthreads;
    char *Vsecure_keyfn;
    char *Vsecure_certfn;
    // Decides between https and http when a plug-in builds a URL of its own from Vserver_hostname
    // and Vport. The default port to leave out of the URL depends on it too: 443 with TLS, 80
    // without.
    int Vsecurity_active;  // the server speaks TLS
    int Vssl3_active;
    int Vssl2_active;
    int Vsecure_auth;
    int Vsecurity_session_timeout;
    // A long, unlike the int timeout before it: eight bytes at offset 104, after four bytes of
    // padding. Declared as int it would fit at 100, and the record would still look right in the
    // source while the value was read from the wrong address.
    long Vssl3_session_timeout;
    char *Vserver_hostname;  // the server's host name
    char *Vroot_object;
    httpd_objset *Vstd_os;
    void *Vacl_root;
    char *Vmaster_error_log;
    char *Vserver_root;
    char *Vserver_id;
    char *Vadmin_users;
    char *Vnetsite_root;
    int digest_stale_timeout;
    int single_accept;
    int num_keep_alives;
    int log_verbose;
    int mmap_flags;
    int mmap_prots;
    // This and unused2 hold offsets 208 and 212. Dropping both would move accept_language from 216
    // to 208 and mtahost from 224 to 216, and the rest of the record with them.
    int unused1;
    int unused2;
    int accept_language;
    char *mtahost;
    char *nntphost;
    void *Vacl_root_30;
    char *agentFilePath;
    int Allowed;
    pblock *genericGlobals;
    char *agentsACLFile;
    int wait_for_cgi;
    int cgiwatch_timeout;
    int started_by_watchdog;
    int restarted_by_watchdog;
    int old_accel_cache_enabled;
    int Vssl_cache_entries;
    int blocking_listen_socket;
    pblock **initfns;
    // Ends the record: offset 320, total size 328 bytes on 64-bit Linux. A field inserted anywhere
    // above changes this offset or uses up padding, and either way leaves the published layout.
    char *vs_config_file;
} conf_global_vars_s;

// A server application function named in magnus.conf or obj.conf.
typedef int (*FuncPtr)(pblock *pb, Session *sn, Request *rq);

// The table behind __nsapi30_table: 308 slots in published order (the comment is the
// index). A slot declared `(void)` with a `void *` or `int` result keeps the place of a
// function the interface gives no portable signature.
typedef struct nsapi30_dispatch_t {
    /*   0 */ char *(*f_system_version)(void);
    /*   1 */ void *(*f_system_malloc)(int size);
    /*   2 */ void *(*f_system_calloc)(int size);
    /*   3 */ void *(*f_system_realloc)(void *ptr, int size);
    /*   4 */ void (*f_system_free)(void *ptr);
    /*   5 */ char *(*f_system_strdup)(const char *ptr);
    /*   6 */ void *(*f_system_malloc_perm)(int size);
    /*   7 */ void *(*f_system_calloc_perm)(int size);
    /*   8 */ void *(*f_system_realloc_perm)(void *ptr, int size);
    /*   9 */ void (*f_system_free_perm)(void *ptr);
    /*  10 */ char *(*f_system_strdup_perm)(const char *ptr);
    /*  11 */ int (*f_getThreadMallocKey)(void);
    /*  12 */ void (*f_magnus_atrestart)(void (*fn)(void *), void *data);
    /*  13 */ filebuf_t *(*f_filebuf_open)(SYS_FILE fd, int sz);
    /*  14 */ netbuf *(*f_netbuf_open)(SYS_NETFD sd, int sz);
    /*  15 */ filebuf_t *(*f_filebuf_create)(SYS_FILE fd, char *mmap_ptr, int mmap_len, int bufsz);
    /*  16 */ void (*f_filebuf_close_buffer)(filebuf_t *buf, int clean_mmap);
    /*  17 */ filebuf_t *(*f_filebuf_open_nostat)(SYS_FILE fd, int sz, struct stat *finfo);
    /*  18 */ void *(*f_pipebuf_open)(void);
    /*  19 */ int (*f_filebuf_next)(void);
    /*  20 */ int (*f_netbuf_next)(netbuf *buf, int advance);
    /*  21 */ int (*f_pipebuf_next)(void);
    /*  22 */ void (*f_filebuf_close)(filebuf_t *buf);
    /*  23 */ void (*f_netbuf_close)(netbuf *buf);
    /*  24 */ void (*f_pipebuf_close)(void);
    /*  25 */ int (*f_filebuf_grab)(filebuf_t *buf, int sz);
    /*  26 */ int (*f_netbuf_grab)(netbuf *buf, int sz);
    /*  27 */ int (*f_pipebuf_grab)(void);
    /*  28 */ int (*f_netbuf_buf2sd)(netbuf *buf, SYS_NETFD sd, int len);
    /*  29 */ int (*f_filebuf_buf2sd)(filebuf_t *buf, SYS_NETFD sd);
    /*  30 */ int (*f_pipebuf_buf2sd)(void);
    /*  31 */ int (*f_pipebuf_netbuf2sd)(void);
    /*  32 */ int (*f_pipebuf_netbuf2pipe)(void);
    /*  33 */ void (*f_cinfo_init)(void);
    /*  34 */ void (*f_cinfo_terminate)(void);
    /*  35 */ char *(*f_cinfo_merge)(char *fn);
    /*  36 */ cinfo *(*f_cinfo_find)(char *uri);
    /*  37 */ cinfo *(*f_cinfo_lookup)(char *type);
    /*  38 */ void (*f_cinfo_dump_database)(FILE *dump);
    /*  39 */ CRITICAL (*f_crit_init)(void);
    /*  40 */ void (*f_crit_enter)(CRITICAL id);
    /*  41 */ void (*f_crit_exit)(CRITICAL id);
    /*  42 */ void (*f_crit_terminate)(CRITICAL id);
    /*  43 */ CONDVAR (*f_condvar_init)(CRITICAL id);
    /*  44 */ void (*f_condvar_wait)(CONDVAR cv);
    /*  45 */ void (*f_condvar_notify)(CONDVAR cv);
    /*  46 */ void (*f_condvar_notifyAll)(CONDVAR cv);
    /*  47 */ void (*f_condvar_terminate)(CONDVAR cv);
    /*  48 */ COUNTING_SEMAPHORE (*f_cs_init)(int initial_count);
    /*  49 */ void (*f_cs_terminate)(COUNTING_SEMAPHORE csp);
    /*  50 */ int (*f_cs_wait)(COUNTING_SEMAPHORE csp);
    /*  51 */ int (*f_cs_trywait)(COUNTING_SEMAPHORE csp);
    /*  52 */ int (*f_cs_release)(COUNTING_SEMAPHORE csp);
    /*  53 */ void (*f_daemon_atrestart)(void (*fn)(void *), void *data);
    /*  54 */ void (*f_servssl_init)(void);
    /*  55 */ int (*f_ereport)(int degree, const char *fmt, ...) NSAPI_PRINTF(2, 3);
    /*  56 */ int (*f_ereport_v)(int degree, const char *fmt, va_list args);
    /*  57 */ char *(*f_ereport_init)(const char *err_fn, const char *email, struct passwd *pwuser,
                                      const char *version, int restart);
    /*  58 */ void (*f_ereport_terminate)(void);
    /*  59 */ SYS_FILE (*f_ereport_getfd)(void);
    /*  60 */ SYS_FILE (*f_system_fopenRO)(const char *path);
    /*  61 */ SYS_FILE (*f_system_fopenWA)(const char *path);
    /*  62 */ SYS_FILE (*f_system_fopenRW)(const char *path);
    /*  63 */ SYS_FILE (*f_system_fopenWT)(const char *path);
    /*  64 */ int (*f_system_fread)(SYS_FILE fd, void *buf, int sz);
    /*  65 */ int (*f_system_fwrite)(SYS_FILE fd, const void *buf, int sz);
    /*  66 */ int (*f_system_fwrite_atomic)(SYS_FILE fd, const void *buf, int sz);
    /*  67 */ int (*f_system_lseek)(SYS_FILE fd, int off, int wh);
    /*  68 */ int (*f_system_fclose)(SYS_FILE fd);
    /*  69 */ int (*f_system_stat)(const char *name, struct stat *finfo);
    /*  70 */ int (*f_system_rename)(const char *oldpath, const char *newpath);
    /*  71 */ int (*f_system_unlink)(const char *path);
    /*  72 */ int (*f_system_tlock)(SYS_FILE fd);
    /*  73 */ int (*f_system_flock)(SYS_FILE fd);
    /*  74 */ int (*f_system_ulock)(SYS_FILE fd);
    /*  75 */ void *(*f_dir_open)(void);
    /*  76 */ void *(*f_dir_read)(void);
    /*  77 */ void (*f_dir_close)(void);
    /*  78 */ int (*f_dir_create_all)(char *dir);
    /*  79 */ void *(*f_system_winsockerr)(void);
    /*  80 */ void *(*f_system_winerr)(void);
    /*  81 */ int (*f_system_pread)(void);
    /*  82 */ int (*f_system_pwrite)(void);
    /*  83 */ void (*f_file_unix2local)(void);
    /*  84 */ int (*f_system_nocoredumps)(void);
    /*  85 */ int (*f_file_setinherit)(SYS_FILE fd, int value);
    /*  86 */ int (*f_file_notfound)(void);
    /*  87 */ char *(*f_system_errmsg)(void);
    /*  88 */ int (*f_system_errmsg_fn)(char **buff, size_t maxlen);
    /*  89 */ SYS_NETFD (*f_net_socket)(int domain, int type, int protocol);
    /*  90 */ int (*f_net_listen)(SYS_NETFD s, int backlog);
    /*  91 */ SYS_NETFD (*f_net_create_listener)(const char *ipaddr, int port);
    /*  92 */ int (*f_net_connect)(SYS_NETFD s, const void *sockaddr, int namelen);
    /*  93 */ int (*f_net_getpeername)(SYS_NETFD s, struct sockaddr *name, int *namelen);
    /*  94 */ int (*f_net_close)(SYS_NETFD s);
    /*  95 */ int (*f_net_bind)(SYS_NETFD s, const struct sockaddr *name, int namelen);
    /*  96 */ SYS_NETFD (*f_net_accept)(SYS_NETFD s, struct sockaddr *addr, int *addrlen);
    /*  97 */ int (*f_net_read)(SYS_NETFD sd, void *buf, int sz, int timeout);
    /*  98 */ int (*f_net_write)(SYS_NETFD sd, const void *buf, int sz);
    /*  99 */ int (*f_net_writev)(SYS_NETFD sd, const NSAPIIOVec *iov, int iovlen);
    /* 100 */ int (*f_net_isalive)(SYS_NETFD sd);
    /* 101 */ char *(*f_net_ip2host)(const char *ip, int verify);
    /* 102 */ int (*f_net_getsockopt)(SYS_NETFD s, int level, int optname, void *optval,
                                      int *optlen);
    /* 103 */ int (*f_net_setsockopt)(SYS_NETFD s, int level, int optname, const void *optval,
                                      int optlen);
    /* 104 */ int (*f_net_select)(int nfds, fd_set *r, fd_set *w, fd_set *e,
                                  struct timeval *timeout);
    /* 105 */ int (*f_net_ioctl)(SYS_NETFD s, int tag, void *result);
    /* 106 */ pb_param *(*f_param_create)(const char *name, const char *value);
    /* 107 */ int (*f_param_free)(pb_param *pp);
    /* 108 */ pblock *(*f_pblock_create)(int n);
    /* 109 */ void (*f_pblock_free)(pblock *pb);
    /* 110 */ char *(*f_pblock_findval)(const char *name, const pblock *pb);
    /* 111 */ pb_param *(*f_pblock_nvinsert)(const char *name, const char *value, pblock *pb);
    /* 112 */ pb_param *(*f_pblock_nninsert)(const char *name, int value, pblock *pb);
    /* 113 */ void (*f_pblock_pinsert)(pb_param *pp, pblock *pb);
    /* 114 */ int (*f_pblock_str2pblock)(const char *str, pblock *pb);
    /* 115 */ char *(*f_pblock_pblock2str)(const pblock *pb, char *str);
    /* 116 */ int (*f_pblock_copy)(const pblock *src, pblock *dst);
    /* 117 */ pblock *(*f_pblock_dup)(const pblock *src);
    /* 118 */ char **(*f_pblock_pb2env)(const pblock *pb, char **env);
    /* 119 */ pb_param *(*f_pblock_fr)(const char *name, pblock *pb, int remove);
    /* 120 */ char *(*f_pblock_replace)(const char *name, char *new_value, pblock *pb);
    /* 121 */ pool_handle_t *(*f_pool_create)(void);
    /* 122 */ void (*f_pool_destroy)(pool_handle_t *pool_handle);
    /* 123 */ int (*f_pool_enabled)(void);
    /* 124 */ void *(*f_pool_malloc)(pool_handle_t *pool_handle, size_t size);
    /* 125 */ void (*f_pool_free)(pool_handle_t *pool_handle, void *ptr);
    /* 126 */ void *(*f_pool_calloc)(pool_handle_t *pool_handle, size_t nelem, size_t elsize);
    /* 127 */ void *(*f_pool_realloc)(pool_handle_t *pool_handle, void *ptr, size_t size);
    /* 128 */ char *(*f_pool_strdup)(pool_handle_t *pool_handle, const char *orig_str);
    /* 129 */ int (*f_regexp_valid)(const char *exp);
    /* 130 */ int (*f_regexp_match)(const char *str, const char *exp);
    /* 131 */ int (*f_regexp_cmp)(const char *str, const char *exp);
    /* 132 */ int (*f_regexp_casecmp)(const char *str, const char *exp);
    /* 133 */ SEMAPHORE (*f_sem_init)(char *name, int number);
    /* 134 */ void (*f_sem_terminate)(SEMAPHORE id);
    /* 135 */ int (*f_sem_grab)(SEMAPHORE id);
    /* 136 */ int (*f_sem_tgrab)(SEMAPHORE id);
    /* 137 */ int (*f_sem_release)(SEMAPHORE id);
    /* 138 */ Session *(*f_session_alloc)(SYS_NETFD csd, struct sockaddr_in *sac);
    /* 139 */ Session *(*f_session_fill)(Session *sn);
    /* 140 */ Session *(*f_session_create)(SYS_NETFD csd, struct sockaddr_in *sac);
    /* 141 */ void (*f_session_free)(Session *sn);
    /* 142 */ char *(*f_session_dns_lookup)(Session *sn, int verify);
    /* 143 */ int (*f_shexp_valid)(const char *exp);
    /* 144 */ int (*f_shexp_match)(const char *str, const char *exp);
    /* 145 */ int (*f_shexp_cmp)(const char *str, const char *exp);
    /* 146 */ int (*f_shexp_casecmp)(const char *str, const char *exp);
    /* 147 */ shmem_s *(*f_shmem_alloc)(char *name, int size, int expose);
    /* 148 */ void (*f_shmem_free)(shmem_s *region);
    /* 149 */ SYS_THREAD (*f_systhread_start)(int prio, int stksz, void (*fn)(void *), void *arg);
    /* 150 */ SYS_THREAD (*f_systhread_current)(void);
    /* 151 */ void (*f_systhread_yield)(void);
    /* 152 */ SYS_THREAD (*f_systhread_attach)(void);
    /* 153 */ void (*f_systhread_detach)(SYS_THREAD thr);
    /* 154 */ void (*f_systhread_terminate)(SYS_THREAD thr);
    /* 155 */ void (*f_systhread_sleep)(int milliseconds);
    /* 156 */ void (*f_systhread_init)(char *name);
    /* 157 */ void (*f_systhread_timerset)(int usec);
    /* 158 */ int (*f_systhread_newkey)(void);
    /* 159 */ void *(*f_systhread_getdata)(int key);
    /* 160 */ void (*f_systhread_setdata)(int key, void *data);
    /* 161 */ void (*f_systhread_set_default_stacksize)(unsigned long size);
    /* 162 */ int (*f_util_getline)(filebuffer *buf, int lineno, int maxlen, char *l);
    /* 163 */ char **(*f_util_env_create)(char **env, int n, int *pos);
    /* 164 */ char *(*f_util_env_str)(const char *name, const char *value);
    /* 165 */ void (*f_util_env_replace)(char **env, const char *name, const char *value);
    /* 166 */ void (*f_util_env_free)(char **env);
    /* 167 */ char **(*f_util_env_copy)(char **src, char **dst);
    /* 168 */ char *(*f_util_env_find)(char **env, const char *name);
    /* 169 */ char *(*f_util_hostname)(void);
    /* 170 */ int (*f_util_chdir2path)(char *path);
    /* 171 */ int (*f_util_is_mozilla)(char *ua, char *major, char *minor);
    /* 172 */ int (*f_util_is_url)(const char *url);
    /* 173 */ int (*f_util_later_than)(const struct tm *lms, const char *ims);
    /* 174 */ int (*f_util_time_equal)(const struct tm *lms, const char *ims);
    /* 175 */ int (*f_util_str_time_equal)(const char *t1, const char *t2);
    /* 176 */ int (*f_util_uri_is_evil)(const char *t);
    /* 177 */ void (*f_util_uri_parse)(char *uri);
    /* 178 */ void (*f_util_uri_unescape)(char *s);
    /* 179 */ char *(*f_util_uri_escape)(char *d, const char *s);
    /* 180 */ char *(*f_util_url_escape)(char *d, const char *s);
    /* 181 */ char *(*f_util_sh_escape)(char *s);
    /* 182 */ int (*f_util_mime_separator)(char *sep);
    /* 183 */ int (*f_util_itoa)(int i, char *a);
    /* 184 */ int (*f_util_vsprintf)(char *s, const char *fmt, va_list args);
    /* 185 */ int (*f_util_sprintf)(char *s, const char *fmt, ...) NSAPI_PRINTF(2, 3);
    /* 186 */ int (*f_util_vsnprintf)(char *s, int n, const char *fmt, va_list args);
    /* 187 */ int (*f_util_snprintf)(char *s, int n, const char *fmt, ...) NSAPI_PRINTF(3, 4);
    /* 188 */ int (*f_util_strftime)(char *s, const char *format, const struct tm *t);
    /* 189 */ char *(*f_util_strtok)(char *s1, const char *s2, char **lasts);
    /* 190 */ struct tm *(*f_util_localtime)(const time_t *clock, struct tm *res);
    /* 191 */ char *(*f_util_ctime)(const time_t *clock, char *buf, int buflen);
    /* 192 */ char *(*f_util_strerror)(int errnum, char *msg, int buflen);
    /* 193 */ struct tm *(*f_util_gmtime)(const time_t *clock, struct tm *res);
    /* 194 */ char *(*f_util_asctime)(const struct tm *tm, char *buf, int buflen);
    /* 195 */ int (*f_util_strcasecmp)(void);
    /* 196 */ int (*f_util_strncasecmp)(void);
    /* 197 */ int (*f_util_can_exec)(struct stat *finfo, uid_t uid, gid_t gid);
    /* 198 */ struct passwd *(*f_util_getpwnam)(const char *name, struct passwd *result,
                                                char *buffer, int buflen);
    /* 199 */ pid_t (*f_util_waitpid)(pid_t pid, int *statptr, int options);
    /* 200 */ void (*f_util_delete_directory)(void);
    /* 201 */ void *(*f_conf_init)(void);
    /* 202 */ void *(*f_conf_run_init_functions)(void);
    /* 203 */ void (*f_conf_terminate)(void);
    /* 204 */ conf_global_vars_s *(*f_conf_getglobals)(void);
    /* 205 */ void (*f_func_init)(struct FuncStruct *func_standard);
    /* 206 */ FuncPtr (*f_func_find)(char *name);
    /* 207 */ int (*f_func_exec)(pblock *pb, Session *sn, Request *rq);
    /* 208 */ struct FuncStruct *(*f_func_insert)(char *name, FuncPtr fn);
    /* 209 */ int (*f_object_execute)(directive *inst, Session *sn, Request *rq);
    /* 210 */ void *(*f_http_find_request)(void);
    /* 211 */ int (*f_http_parse_request)(char *t, Request *rq, Session *sn);
    /* 212 */ int (*f_http_scan_headers)(void);
    /* 213 */ int (*f_http_start_response)(Session *sn, Request *rq);
    /* 214 */ char **(*f_http_hdrs2env)(pblock *pb);
    /* 215 */ void (*f_http_status)(Session *sn, Request *rq, int n, const char *r);
    /* 216 */ int (*f_http_set_finfo)(Session *sn, Request *rq, struct stat *finfo);
    /* 217 */ char *(*f_http_dump822)(pblock *pb, char *t, int *pos, int tsz);
    /* 218 */ void (*f_http_finish_request)(Session *sn, Request *rq);
    /* 219 */ void (*f_http_handle_session)(void);
    /* 220 */ char *(*f_http_uri2url)(const char *prefix, const char *suffix);
    /* 221 */ char *(*f_http_uri2url_dynamic)(const char *prefix, const char *suffix, Session *sn,
                                              Request *rq);
    /* 222 */ void (*f_http_set_keepalive_timeout)(int secs);
    /* 223 */ int (*f_log_error_v)(int degree, const char *func, Session *sn, Request *rq,
                                   const char *fmt, va_list args);
    /* 224 */ int (*f_log_error)(int degree, const char *func, Session *sn, Request *rq,
                                 const char *fmt, ...) NSAPI_PRINTF(5, 6);
    /* 225 */ int (*f_log_ereport_v)(int degree, const char *fmt, va_list args);
    /* 226 */ int (*f_log_ereport)(int degree, const char *fmt, ...) NSAPI_PRINTF(2, 3);
    /* 227 */ httpd_object *(*f_object_create)(int nd, pblock *name);
    /* 228 */ void (*f_object_free)(httpd_object *obj);
    /* 229 */ void (*f_object_add_directive)(int dc, pblock *p, pblock *c, httpd_object *obj);
    /* 230 */ httpd_objset *(*f_objset_scan_buffer)(filebuffer *buf, char *errstr,
                                                    httpd_objset *os);
    /* 231 */ httpd_objset *(*f_objset_create)(void);
    /* 232 */ void (*f_objset_free)(httpd_objset *os);
    /* 233 */ void (*f_objset_free_setonly)(httpd_objset *os);
    /* 234 */ httpd_object *(*f_objset_new_object)(pblock *name, httpd_objset *os);
    /* 235 */ void (*f_objset_add_object)(httpd_object *obj, httpd_objset *os);
    /* 236 */ void (*f_objset_add_init)(pblock *initfn, httpd_objset *os);
    /* 237 */ httpd_object *(*f_objset_findbyname)(const char *name, httpd_objset *ign,
                                                   httpd_objset *os);
    /* 238 */ httpd_object *(*f_objset_findbyppath)(char *ppath, httpd_objset *ign,
                                                    httpd_objset *os);
    /* 239 */ Request *(*f_request_create)(void);
    /* 240 */ void (*f_request_free)(Request *req);
    /* 241 */ Request *(*f_request_restart_internal)(const char *uri, Request *rq);
    /* 242 */ int (*f_request_header)(char *name, char **value, Session *sn, Request *rq);
    /* 243 */ struct stat *(*f_request_stat_path)(const char *path, Request *rq);
    /* 244 */ const char *(*f_conf_getServerString)(void);
    /* 245 */ FuncPtr (*f_func_replace)(char *funcname, FuncPtr fn);
    /* 246 */ int (*f_net_socketpair)(SYS_NETFD *pair);
    /* 247 */ SYS_NETFD (*f_net_dup2)(SYS_NETFD prfd, int osfd);
    /* 248 */ int (*f_net_is_STDOUT)(SYS_NETFD prfd);
    /* 249 */ int (*f_net_is_STDIN)(SYS_NETFD prfd);
    /* 250 */ int (*f_func_set_native_thread_flag)(char *name, int flags);
    /* 251 */ void *(*f_random_create)(void);
    /* 252 */ void (*f_random_update)(void);
    /* 253 */ void (*f_random_generate)(void);
    /* 254 */ void (*f_random_destroy)(void);
    /* 255 */ void *(*f_md5hash_create)(void);
    /* 256 */ void *(*f_md5hash_copy)(void);
    /* 257 */ void (*f_md5hash_begin)(void);
    /* 258 */ void (*f_md5hash_update)(void);
    /* 259 */ void (*f_md5hash_end)(void);
    /* 260 */ void (*f_md5hash_destroy)(void);
    /* 261 */ void (*f_md5hash_data)(void);
    /* 262 */ int (*f_ACL_SetupEval)(struct ACLListHandle *acllist, Session *sn, Request *rq,
                                     char **rights, char **map_generic, const char *user);
    /* 263 */ int (*f_netbuf_getbytes)(netbuf *buf, char *buffer, int size);
    /* 264 */ char *(*f_servact_translate_uri)(char *uri, Session *sn);
    /* 265 */ int (*f_rsa_set_priv_fn)(void);
    /* 266 */ int (*f_net_native_handle)(SYS_NETFD s);
    /* 267 */ int (*f_internal_request)(Request *rq);
    /* 268 */ char *(*f_util_cookie_find)(char *cookie, const char *name);
    /* 269 */ char *(*f_util_cookie_next)(char *cookie, char **name, char **value);
    /* 270 */ char *(*f_util_cookie_next_av_pair)(char *cookie, char **name, char **value);
    /* 271 */ int (*f_objset_get_number_objects)(const httpd_objset *objset);
    /* 272 */ const httpd_object *(*f_objset_get_object)(const httpd_objset *objset, int pos);
    /* 273 */ const pblock *const *(*f_objset_get_initfns)(const httpd_objset *objset);
    /* 274 */ const pblock *(*f_object_get_name)(const httpd_object *object);
    /* 275 */ int (*f_object_get_num_directives)(const httpd_object *object);
    /* 276 */ const dtable *(*f_object_get_directive_table)(const httpd_object *object, int n);
    /* 277 */ int (*f_directive_table_get_num_directives)(const dtable *dt);
    /* 278 */ const directive *(*f_directive_table_get_directive)(const dtable *dt, int pos);
    /* 279 */ const pblock *(*f_directive_get_pblock)(const directive *);
    /* 280 */ const FuncStruct *(*f_directive_get_funcstruct)(const directive *);
    /* 281 */ const pblock *(*f_directive_get_client_pblock)(const directive *);
    /* 282 */ int (*f_vs_register_cb)(VSInitFunc *vs_init_func, VSDestroyFunc *vs_destroy_func);
    /* 283 */ const char *(*f_vs_get_id)(const VirtualServer *vs);
    /* 284 */ const char *(*f_vs_lookup_config_var)(const VirtualServer *vs, const char *name);
    /* 285 */ int (*f_vs_alloc_slot)(void);
    /* 286 */ void *(*f_vs_set_data)(const VirtualServer *vs, int *slot, void *data);
    /* 287 */ void *(*f_vs_get_data)(const VirtualServer *vs, int slot);
    /* 288 */ const VirtualServer *(*f_request_get_vs)(Request *rq);
    /* 289 */ httpd_objset *(*f_vs_get_httpd_objset)(VirtualServer *vs);
    /* 290 */ httpd_object *(*f_vs_get_default_httpd_object)(VirtualServer *vs);
    /* 291 */ char *(*f_vs_get_doc_root)(const VirtualServer *vs);
    /* 292 */ char *(*f_vs_translate_uri)(const VirtualServer *vs, const char *uri);
    /* 293 */ char *(*f_vs_get_mime_type)(const VirtualServer *vs, const char *uri);
    /* 294 */ int (*f_vs_is_default_vs)(const VirtualServer *vs);
    /* 295 */ void *(*f_vs_get_acllist)(const VirtualServer *vs);
    /* 296 */ void (*f_vs_set_acllist)(VirtualServer *vs, void *acllist);
    /* 297 */ int (*f_file_is_path_abs)(const char *path);
    /* 298 */ char *(*f_file_canonicalize_path)(const char *path);
    /* 299 */ int (*f_file_are_files_distinct)(SYS_FILE fd1, SYS_FILE fd2);
    /* 300 */ int (*f_vs_directive_register_cb)(FuncPtr func, VSDirectiveInitFunc *vs_init_func,
                                                VSDirectiveDestroyFunc *vs_destroy_func);
    /* 301 */ char *(*f_vs_substitute_vars)(const VirtualServer *vs, const char *string);
    /* 302 */ const char *(*f_conf_getfilename)(void);
    /* 303 */ const char *(*f_conf_getstring)(const char *name, const char *def);
    /* 304 */ int (*f_conf_getboolean)(const char *name, int def);
    /* 305 */ int (*f_conf_getinteger)(const char *name, int def);
    /* 306 */ int (*f_conf_getboundedinteger)(const char *name, int min, int max, int def);
    /* 307 */ void (*f_prepare_nsapi_thread)(Request *rq, Session *sn);
} nsapi30_dispatch_t;

// The table behind __nsapi302_table (interface level 3.2 and later): 9 slots.
typedef struct nsapi302_dispatch_t {
    /*   0 */ int (*f_net_flush)(SYS_NETFD sd);
    /*   1 */ int (*f_net_sendfile)(SYS_NETFD sd, sendfiledata *sfd);
    /*   2 */ const Filter *(*f_filter_create)(const char *name, int order,
                                               const FilterMethods *methods);
    /*   3 */ const char *(*f_filter_name)(const Filter *filter);
    /*   4 */ const Filter *(*f_filter_find)(const char *name);
    /*   5 */ FilterLayer *(*f_filter_layer)(SYS_NETFD sd, const Filter *filter);
    /*   6 */ int (*f_filter_insert)(SYS_NETFD sd, pblock *pb, Session *sn, Request *rq, void *data,
                                     const Filter *filter);
    /*   7 */ int (*f_filter_remove)(SYS_NETFD sd, const Filter *filter);
    /*   8 */ SYS_NETFD (*f_filter_create_stack)(Session *sn);
} nsapi302_dispatch_t;

// Every slot's name without its `f_` prefix, in order: X(system_version) X(system_malloc) ...
// for code that handles each slot alike (a server filling its table, the layout test).
// clang-format off
#define NSAPI30_SLOTS(X)                                                                         \
    X(system_version) X(system_malloc) X(system_calloc) X(system_realloc) X(system_free)         \
    X(system_strdup) X(system_malloc_perm) X(system_calloc_perm) X(system_realloc_perm)          \
    X(system_free_perm) X(system_strdup_perm) X(getThreadMallocKey) X(magnus_atrestart)          \
    X(filebuf_open) X(netbuf_open) X(filebuf_create) X(filebuf_close_buffer)                     \
    X(filebuf_open_nostat) X(pipebuf_open) X(filebuf_next) X(netbuf_next) X(pipebuf_next)        \
    X(filebuf_close) X(netbuf_close) X(pipebuf_close) X(filebuf_grab) X(netbuf_grab)             \
    X(pipebuf_grab) X(netbuf_buf2sd) X(filebuf_buf2sd) X(pipebuf_buf2sd) X(pipebuf_netbuf2sd)    \
    X(pipebuf_netbuf2pipe) X(cinfo_init) X(cinfo_terminate) X(cinfo_merge) X(cinfo_find)         \
    X(cinfo_lookup) X(cinfo_dump_database) X(crit_init) X(crit_enter) X(crit_exit)               \
    X(crit_terminate) X(condvar_init) X(condvar_wait) X(condvar_notify) X(condvar_notifyAll)     \
    X(condvar_terminate) X(cs_init) X(cs_terminate) X(cs_wait) X(cs_trywait) X(cs_release)       \
    X(daemon_atrestart) X(servssl_init) X(ereport) X(ereport_v) X(ereport_init)                  \
    X(ereport_terminate) X(ereport_getfd) X(system_fopenRO) X(system_fopenWA) X(system_fopenRW)  \
    X(system_fopenWT) X(system_fread) X(system_fwrite) X(system_fwrite_atomic) X(system_lseek)   \
    X(system_fclose) X(system_stat) X(system_rename) X(system_unlink) X(system_tlock)            \
    X(system_flock) X(system_ulock) X(dir_open) X(dir_read) X(dir_close) X(dir_create_all)       \
    X(system_winsockerr) X(system_winerr) X(system_pread) X(system_pwrite) X(file_unix2local)    \
    X(system_nocoredumps) X(file_setinherit) X(file_notfound) X(system_errmsg)                   \
    X(system_errmsg_fn) X(net_socket) X(net_listen) X(net_create_listener) X(net_connect)        \
    X(net_getpeername) X(net_close) X(net_bind) X(net_accept) X(net_read) X(net_write)           \
    X(net_writev) X(net_isalive) X(net_ip2host) X(net_getsockopt) X(net_setsockopt)              \
    X(net_select) X(net_ioctl) X(param_create) X(param_free) X(pblock_create) X(pblock_free)     \
    X(pblock_findval) X(pblock_nvinsert) X(pblock_nninsert) X(pblock_pinsert)                    \
    X(pblock_str2pblock) X(pblock_pblock2str) X(pblock_copy) X(pblock_dup) X(pblock_pb2env)      \
    X(pblock_fr) X(pblock_replace) X(pool_create) X(pool_destroy) X(pool_enabled) X(pool_malloc) \
    X(pool_free) X(pool_calloc) X(pool_realloc) X(pool_strdup) X(regexp_valid) X(regexp_match)   \
    X(regexp_cmp) X(regexp_casecmp) X(sem_init) X(sem_terminate) X(sem_grab) X(sem_tgrab)        \
    X(sem_release) X(session_alloc) X(session_fill) X(session_create) X(session_free)            \
    X(session_dns_lookup) X(shexp_valid) X(shexp_match) X(shexp_cmp) X(shexp_casecmp)            \
    X(shmem_alloc) X(shmem_free) X(systhread_start) X(systhread_current) X(systhread_yield)      \
    X(systhread_attach) X(systhread_detach) X(systhread_terminate) X(systhread_sleep)            \
    X(systhread_init) X(systhread_timerset) X(systhread_newkey) X(systhread_getdata)             \
    X(systhread_setdata) X(systhread_set_default_stacksize) X(util_getline) X(util_env_create)   \
    X(util_env_str) X(util_env_replace) X(util_env_free) X(util_env_copy) X(util_env_find)       \
    X(util_hostname) X(util_chdir2path) X(util_is_mozilla) X(util_is_url) X(util_later_than)     \
    X(util_time_equal) X(util_str_time_equal) X(util_uri_is_evil) X(util_uri_parse)              \
    X(util_uri_unescape) X(util_uri_escape) X(util_url_escape) X(util_sh_escape)                 \
    X(util_mime_separator) X(util_itoa) X(util_vsprintf) X(util_sprintf) X(util_vsnprintf)       \
    X(util_snprintf) X(util_strftime) X(util_strtok) X(util_localtime) X(util_ctime)             \
    X(util_strerror) X(util_gmtime) X(util_asctime) X(util_strcasecmp) X(util_strncasecmp)       \
    X(util_can_exec) X(util_getpwnam) X(util_waitpid) X(util_delete_directory) X(conf_init)      \
    X(conf_run_init_functions) X(conf_terminate) X(conf_getglobals) X(func_init) X(func_find)    \
    X(func_exec) X(func_insert) X(object_execute) X(http_find_request) X(http_parse_request)     \
    X(http_scan_headers) X(http_start_response) X(http_hdrs2env) X(http_status)                  \
    X(http_set_finfo) X(http_dump822) X(http_finish_request) X(http_handle_session)              \
    X(http_uri2url) X(http_uri2url_dynamic) X(http_set_keepalive_timeout) X(log_error_v)         \
    X(log_error) X(log_ereport_v) X(log_ereport) X(object_create) X(object_free)                 \
    X(object_add_directive) X(objset_scan_buffer) X(objset_create) X(objset_free)                \
    X(objset_free_setonly) X(objset_new_object) X(objset_add_object) X(objset_add_init)          \
    X(objset_findbyname) X(objset_findbyppath) X(request_create) X(request_free)                 \
    X(request_restart_internal) X(request_header) X(request_stat_path) X(conf_getServerString)   \
    X(func_replace) X(net_socketpair) X(net_dup2) X(net_is_STDOUT) X(net_is_STDIN)               \
    X(func_set_native_thread_flag) X(random_create) X(random_update) X(random_generate)          \
    X(random_destroy) X(md5hash_create) X(md5hash_copy) X(md5hash_begin) X(md5hash_update)       \
    X(md5hash_end) X(md5hash_destroy) X(md5hash_data) X(ACL_SetupEval) X(netbuf_getbytes)        \
    X(servact_translate_uri) X(rsa_set_priv_fn) X(net_native_handle) X(internal_request)         \
    X(util_cookie_find) X(util_cookie_next) X(util_cookie_next_av_pair)                          \
    X(objset_get_number_objects) X(objset_get_object) X(objset_get_initfns) X(object_get_name)   \
    X(object_get_num_directives) X(object_get_directive_table)                                   \
    X(directive_table_get_num_directives) X(directive_table_get_directive)                       \
    X(directive_get_pblock) X(directive_get_funcstruct) X(directive_get_client_pblock)           \
    X(vs_register_cb) X(vs_get_id) X(vs_lookup_config_var) X(vs_alloc_slot) X(vs_set_data)       \
    X(vs_get_data) X(request_get_vs) X(vs_get_httpd_objset) X(vs_get_default_httpd_object)       \
    X(vs_get_doc_root) X(vs_translate_uri) X(vs_get_mime_type) X(vs_is_default_vs)               \
    X(vs_get_acllist) X(vs_set_acllist) X(file_is_path_abs) X(file_canonicalize_path)            \
    X(file_are_files_distinct) X(vs_directive_register_cb) X(vs_substitute_vars)                 \
    X(conf_getfilename) X(conf_getstring) X(conf_getboolean) X(conf_getinteger)                  \
    X(conf_getboundedinteger) X(prepare_nsapi_thread)
// X is a macro that the user defines before expanding the list and undefines afterwards. With
// X(name) defined as table.f_##name = name; the list fills the nine slots from net_flush (index 0)
// to filter_create_stack (8). The list and the struct are separate texts, so a change of order
// goes into both. While the public names are active, an X that uses its argument without # or ##
// receives the expanded slot call, not the plain name; defining NSAPI_NO_PUBLIC_NAMES avoids that.
#define NSAPI302_SLOTS(X)                                                                       \
    X(net_flush) X(net_sendfile) X(filter_create) X(filter_name) X(filter_find) X(filter_layer) \
    X(filter_insert) X(filter_remove) X(filter_create_stack)
// clang-format on

// The server's tables; defined and filled by the server before any plug-in is loaded.
NSAPI_PUBLIC extern nsapi30_dispatch_t *__nsapi30_table;
// Declared here as an ordinary, strong symbol. The loader binds references to data when it loads a
// module, even with lazy binding, so a plug-in that must also load in a 3.0 server redeclares it
// weak. It then tests the address of this variable first and its value second; reading the value
// of an absent weak symbol would dereference address zero.
NSAPI_PUBLIC extern nsapi302_dispatch_t *__nsapi302_table;

#ifdef __cplusplus
}
#endif

// A server's own sources, which call their functions directly, define
// NSAPI_NO_PUBLIC_NAMES: the names below would rename their libraries' identifiers (sem_init
// in the C++ library, http_status in an HTTP parser). A plug-in includes this header after
// its system headers for the same reason.
#ifndef NSAPI_NO_PUBLIC_NAMES

// The public names: each calls its slot. pblock_remove, pblock_find, session_dns and
// session_maxdns are fixed-argument forms of one slot; the protocol_ names share the
// http_ slots.
#define ACL_SetupEval (*__nsapi30_table->f_ACL_SetupEval)
// Takes one byte count, unlike the C library's calloc: room for 10 ints is CALLOC(10 *
// sizeof(int)). The parameter is an int, so sizes above 2147483647 cannot be asked for here;
// pool_calloc takes a count and a size as size_t.
#define CALLOC (*__nsapi30_table->f_system_calloc)
// Same slot as system_free. Memory from the server's allocator goes back through it and never
// through the C library's free, which knows nothing of the server's pools.
#define FREE (*__nsapi30_table->f_system_free)
// Such memory usually comes from the pool of the current request and disappears with it. Data that
// must survive the request needs PERM_MALLOC.
#define MALLOC (*__nsapi30_table->f_system_malloc)
#define PERM_CALLOC (*__nsapi30_table->f_system_calloc_perm)
// The counterpart of the PERM_ allocators only. Memory from MALLOC or STRDUP belongs to the other
// allocator and goes to FREE; mixing the pairs corrupts one of the two.
#define PERM_FREE (*__nsapi30_table->f_system_free_perm)
#define PERM_MALLOC (*__nsapi30_table->f_system_malloc_perm)
#define PERM_REALLOC (*__nsapi30_table->f_system_realloc_perm)
// For strings kept beyond a request, such as settings read by an Init function. A STRDUP copy in a
// global variable could be gone when a later request reads it.
#define PERM_STRDUP (*__nsapi30_table->f_system_strdup_perm)
// The block may move, so keep the returned pointer and drop the old one. It accepts only blocks of
// the non-permanent allocator.
#define REALLOC (*__nsapi30_table->f_system_realloc)
#define STRDUP (*__nsapi30_table->f_system_strdup)
#define cinfo_find (*__nsapi30_table->f_cinfo_find)
#define cinfo_lookup (*__nsapi30_table->f_cinfo_lookup)
#define condvar_init (*__nsapi30_table->f_condvar_init)
#define condvar_notify (*__nsapi30_table->f_condvar_notify)
#define condvar_notifyAll (*__nsapi30_table->f_condvar_notifyAll)
#define condvar_terminate (*__nsapi30_table->f_condvar_terminate)
// The caller holds the CRITICAL that the variable was created with; waiting releases it and takes
// it back before returning. Test the awaited condition in a loop around the call, since another
// thread may have changed the state between the notification and the return.
#define condvar_wait (*__nsapi30_table->f_condvar_wait)
#define conf_getServerString (*__nsapi30_table->f_conf_getServerString)
#define conf_getboolean (*__nsapi30_table->f_conf_getboolean)
// Three ints follow the name, in the order min, max, default. A call for a value from 1 to 100
// with default 10 ends in 1, 100, 10; the compiler does not notice if they are swapped.
#define conf_getboundedinteger (*__nsapi30_table->f_conf_getboundedinteger)
#define conf_getfilename (*__nsapi30_table->f_conf_getfilename)
#define conf_getglobals (*__nsapi30_table->f_conf_getglobals)
#define conf_getinteger (*__nsapi30_table->f_conf_getinteger)
#define conf_getstring (*__nsapi30_table->f_conf_getstring)
#define crit_enter (*__nsapi30_table->f_crit_enter)
#define crit_exit (*__nsapi30_table->f_crit_exit)
#define crit_init (*__nsapi30_table->f_crit_init)
// The mutex must be neither held nor waited for, and condition variables made from it are
// terminated before it.
#define crit_terminate (*__nsapi30_table->f_crit_terminate)
#define cs_init (*__nsapi30_table->f_cs_init)
#define cs_release (*__nsapi30_table->f_cs_release)
#define cs_terminate (*__nsapi30_table->f_cs_terminate)
#define cs_trywait (*__nsapi30_table->f_cs_trywait)
#define cs_wait (*__nsapi30_table->f_cs_wait)
// Registers fn to be called with data when the server restarts. Since the call comes much later,
// data must point to permanent memory and not to memory of a request.
#define daemon_atrestart (*__nsapi30_table->f_daemon_atrestart)
#define dir_close (*__nsapi30_table->f_dir_close)
#define dir_create_all (*__nsapi30_table->f_dir_create_all)
// The slot behind this name is declared without parameters, so a call with arguments does not
// compile. The name and the slot's place exist, but using the function takes a signature from
// elsewhere.
#define dir_open (*__nsapi30_table->f_dir_open)
#define dir_read (*__nsapi30_table->f_dir_read)
#define directive_get_client_pblock (*__nsapi30_table->f_directive_get_client_pblock)
#define directive_get_funcstruct (*__nsapi30_table->f_directive_get_funcstruct)
#define directive_get_pblock (*__nsapi30_table->f_directive_get_pblock)
#define directive_table_get_directive (*__nsapi30_table->f_directive_table_get_directive)
#define directive_table_get_num_directives (*__nsapi30_table->f_directive_table_get_num_directives)
// Logs without a session or request, which suits code that runs outside a request; log_error also
// takes the function name, session and request. The format is checked against the arguments at
// compile time.
#define ereport (*__nsapi30_table->f_ereport)
#define ereport_getfd (*__nsapi30_table->f_ereport_getfd)
#define ereport_init (*__nsapi30_table->f_ereport_init)
#define ereport_terminate (*__nsapi30_table->f_ereport_terminate)
// For a wrapper that has already collected its variadic arguments. The va_list must not be read
// again after the call, and the caller still ends it with va_end. The compiler does not check the
// format here, so the wrapper can carry NSAPI_PRINTF itself.
#define ereport_v (*__nsapi30_table->f_ereport_v)
#define file_are_files_distinct (*__nsapi30_table->f_file_are_files_distinct)
#define file_canonicalize_path (*__nsapi30_table->f_file_canonicalize_path)
#define file_is_path_abs (*__nsapi30_table->f_file_is_path_abs)
#define file_notfound (*__nsapi30_table->f_file_notfound)
#define file_setinherit (*__nsapi30_table->f_file_setinherit)
#define file_unix2local (*__nsapi30_table->f_file_unix2local)
#define filebuf_buf2sd (*__nsapi30_table->f_filebuf_buf2sd)
#define filebuf_close (*__nsapi30_table->f_filebuf_close)
#define filebuf_close_buffer (*__nsapi30_table->f_filebuf_close_buffer)
#define filebuf_create (*__nsapi30_table->f_filebuf_create)
#define filebuf_grab (*__nsapi30_table->f_filebuf_grab)
#define filebuf_open (*__nsapi30_table->f_filebuf_open)
#define filebuf_open_nostat (*__nsapi30_table->f_filebuf_open_nostat)
// The seven filter_ names, net_flush and net_sendfile go through the second table, although they
// are listed among names of the first. In a server of level 3.0 any of the nine would dereference
// a missing table, so the check for __nsapi302_table comes before the first use.
#define filter_create (*__nsapi302_table->f_filter_create)
#define filter_create_stack (*__nsapi302_table->f_filter_create_stack)
#define filter_find (*__nsapi302_table->f_filter_find)
#define filter_insert (*__nsapi302_table->f_filter_insert)
#define filter_layer (*__nsapi302_table->f_filter_layer)
#define filter_name (*__nsapi302_table->f_filter_name)
#define filter_remove (*__nsapi302_table->f_filter_remove)
// Has no parameter for the function's name: the server takes it from the "fn" entry of pb.
// func_find takes the name directly and returns a pointer that the caller invokes with pb, sn and
// rq.
#define func_exec (*__nsapi30_table->f_func_exec)
#define func_find (*__nsapi30_table->f_func_find)
#define func_init (*__nsapi30_table->f_func_init)
#define func_insert (*__nsapi30_table->f_func_insert)
#define func_replace (*__nsapi30_table->f_func_replace)
#define func_set_native_thread_flag (*__nsapi30_table->f_func_set_native_thread_flag)
#define getThreadMallocKey (*__nsapi30_table->f_getThreadMallocKey)
#define http_dump822 (*__nsapi30_table->f_http_dump822)
#define http_finish_request (*__nsapi30_table->f_http_finish_request)
#define http_hdrs2env (*__nsapi30_table->f_http_hdrs2env)
#define http_set_finfo (*__nsapi30_table->f_http_set_finfo)
// Sends the status line and headers, so status and srvhdrs have to be final before the call. A
// result of REQ_NOACTION means that no body is wanted, as for a HEAD request; the function then
// skips the body and returns REQ_PROCEED.
#define http_start_response (*__nsapi30_table->f_http_start_response)
// Sets the status without sending anything, so it comes before http_start_response. The last
// argument is the reason text; with a null pointer the server supplies its own text for the code.
#define http_status (*__nsapi30_table->f_http_status)
#define http_uri2url (*__nsapi30_table->f_http_uri2url)
// Takes session and request after the two URL parts, so the server can take the request into
// account when it forms the host part. http_uri2url has only the parts to work with.
#define http_uri2url_dynamic (*__nsapi30_table->f_http_uri2url_dynamic)
#define log_ereport (*__nsapi30_table->f_log_ereport)
#define log_ereport_v (*__nsapi30_table->f_log_ereport_v)
// The argument order is degree, function name, session, request, format. Text that comes from a
// client belongs behind a "%s", not in the format's place, where a percent sign in it would be
// read as a conversion.
#define log_error (*__nsapi30_table->f_log_error)
#define log_error_v (*__nsapi30_table->f_log_error_v)
#define magnus_atrestart (*__nsapi30_table->f_magnus_atrestart)
#define md5hash_begin (*__nsapi30_table->f_md5hash_begin)
#define md5hash_copy (*__nsapi30_table->f_md5hash_copy)
#define md5hash_create (*__nsapi30_table->f_md5hash_create)
#define md5hash_data (*__nsapi30_table->f_md5hash_data)
#define md5hash_destroy (*__nsapi30_table->f_md5hash_destroy)
#define md5hash_end (*__nsapi30_table->f_md5hash_end)
#define md5hash_update (*__nsapi30_table->f_md5hash_update)
#define net_accept (*__nsapi30_table->f_net_accept)
#define net_bind (*__nsapi30_table->f_net_bind)
#define net_close (*__nsapi30_table->f_net_close)
#define net_connect (*__nsapi30_table->f_net_connect)
#define net_create_listener (*__nsapi30_table->f_net_create_listener)
#define net_dup2 (*__nsapi30_table->f_net_dup2)
// The call goes through slot 0 of the second table. A plug-in that finds no such table leaves the
// call out; the reply is still sent, only without control over when buffered bytes leave the
// server.
#define net_flush (*__nsapi302_table->f_net_flush)
#define net_getpeername (*__nsapi30_table->f_net_getpeername)
// The length is passed by pointer here and by value in net_setsockopt. Before the call it holds
// the size of optval, afterwards the size of the value.
#define net_getsockopt (*__nsapi30_table->f_net_getsockopt)
#define net_ioctl (*__nsapi30_table->f_net_ioctl)
#define net_ip2host (*__nsapi30_table->f_net_ip2host)
#define net_is_STDIN (*__nsapi30_table->f_net_is_STDIN)
#define net_is_STDOUT (*__nsapi30_table->f_net_is_STDOUT)
#define net_isalive (*__nsapi30_table->f_net_isalive)
#define net_listen (*__nsapi30_table->f_net_listen)
#define net_native_handle (*__nsapi30_table->f_net_native_handle)
// The timeout is the fourth argument; net_write has none. On a request's client connection this
// call does not look into Session.inbuf, so it suits sockets that the plug-in opened itself.
#define net_read (*__nsapi30_table->f_net_read)
#define net_select (*__nsapi30_table->f_net_select)
#define net_sendfile (*__nsapi302_table->f_net_sendfile)
#define net_setsockopt (*__nsapi30_table->f_net_setsockopt)
#define net_socket (*__nsapi30_table->f_net_socket)
#define net_socketpair (*__nsapi30_table->f_net_socketpair)
// Counts in int, so a larger body is sent in several calls. IO_ERROR usually means that the client
// has gone; the function then stops sending and returns REQ_EXIT.
#define net_write (*__nsapi30_table->f_net_write)
#define net_writev (*__nsapi30_table->f_net_writev)
#define netbuf_buf2sd (*__nsapi30_table->f_netbuf_buf2sd)
#define netbuf_close (*__nsapi30_table->f_netbuf_close)
// May deliver fewer bytes than asked for, so it is called in a loop that counts down the content
// length. With 10000 bytes to read and a buffer of 4096, full reads give 4096, 4096 and 1808. Stop
// at the content length and not at NETBUF_EOF: on a connection that stays open there is no end of
// input, and one read too many would wait for the timeout.
#define netbuf_getbytes (*__nsapi30_table->f_netbuf_getbytes)
#define netbuf_grab (*__nsapi30_table->f_netbuf_grab)
#define netbuf_next (*__nsapi30_table->f_netbuf_next)
#define netbuf_open (*__nsapi30_table->f_netbuf_open)
#define object_add_directive (*__nsapi30_table->f_object_add_directive)
#define object_create (*__nsapi30_table->f_object_create)
#define object_execute (*__nsapi30_table->f_object_execute)
#define object_free (*__nsapi30_table->f_object_free)
#define object_get_directive_table (*__nsapi30_table->f_object_get_directive_table)
#define object_get_name (*__nsapi30_table->f_object_get_name)
#define object_get_num_directives (*__nsapi30_table->f_object_get_num_directives)
#define objset_add_init (*__nsapi30_table->f_objset_add_init)
#define objset_add_object (*__nsapi30_table->f_objset_add_object)
#define objset_create (*__nsapi30_table->f_objset_create)
#define objset_findbyname (*__nsapi30_table->f_objset_findbyname)
#define objset_findbyppath (*__nsapi30_table->f_objset_findbyppath)
#define objset_free (*__nsapi30_table->f_objset_free)
#define objset_free_setonly (*__nsapi30_table->f_objset_free_setonly)
#define objset_get_initfns (*__nsapi30_table->f_objset_get_initfns)
#define objset_get_number_objects (*__nsapi30_table->f_objset_get_number_objects)
#define objset_get_object (*__nsapi30_table->f_objset_get_object)
#define objset_new_object (*__nsapi30_table->f_objset_new_object)
#define objset_scan_buffer (*__nsapi30_table->f_objset_scan_buffer)
#define param_create (*__nsapi30_table->f_param_create)
// Accepts the null pointer that pblock_remove returns for an absent name, so the two can be nested
// without a test in between.
#define param_free (*__nsapi30_table->f_param_free)
// Source first, destination second, the reverse of memcpy. Entries are added to the destination,
// and those already there remain.
#define pblock_copy (*__nsapi30_table->f_pblock_copy)
// n becomes the number of buckets, not a limit on entries: chains grow as needed. A few buckets
// are enough for a short block.
#define pblock_create (*__nsapi30_table->f_pblock_create)
#define pblock_dup (*__nsapi30_table->f_pblock_dup)
// Expands to pblock_fr((name), (pb), 0), which the preprocessor then expands to the slot call;
// that pblock_fr is defined two lines further down does not matter, since expansion happens at the
// point of use. Being a macro with parameters, the name alone is no function pointer. The entry
// stays in the block, so the caller must not free the result.
#define pblock_find(name, pb) pblock_fr((name), (pb), 0)
// Returns the value stored in the block, not a copy, or null when the name is absent. The pointer
// is good only as long as the entry exists; copy the text before removing or replacing the entry.
// The name comes first and the block second.
#define pblock_findval (*__nsapi30_table->f_pblock_findval)
#define pblock_fr (*__nsapi30_table->f_pblock_fr)
#define pblock_free (*__nsapi30_table->f_pblock_free)
// Takes an int and stores its decimal text, because pb_param.value is a string: 1024 becomes
// "1024", as a content-length header needs it.
#define pblock_nninsert (*__nsapi30_table->f_pblock_nninsert)
#define pblock_nvinsert (*__nsapi30_table->f_pblock_nvinsert)
#define pblock_pb2env (*__nsapi30_table->f_pblock_pb2env)
// A string passed as str is extended and may move, so it must come from MALLOC or STRDUP, and only
// the returned pointer is used afterwards. With null a new string is made.
#define pblock_pblock2str (*__nsapi30_table->f_pblock_pblock2str)
#define pblock_pinsert (*__nsapi30_table->f_pblock_pinsert)
// The same slot call as pblock_find but with the flag 1, which takes the entry out of the block.
// The returned pb_param then belongs to the caller, who frees it with param_free or puts it into
// another block with pblock_pinsert.
#define pblock_remove(name, pb) pblock_fr((name), (pb), 1)
#define pblock_replace (*__nsapi30_table->f_pblock_replace)
#define pblock_str2pblock (*__nsapi30_table->f_pblock_str2pblock)
#define pipebuf_buf2sd (*__nsapi30_table->f_pipebuf_buf2sd)
#define pipebuf_close (*__nsapi30_table->f_pipebuf_close)
#define pipebuf_grab (*__nsapi30_table->f_pipebuf_grab)
#define pipebuf_netbuf2pipe (*__nsapi30_table->f_pipebuf_netbuf2pipe)
#define pipebuf_netbuf2sd (*__nsapi30_table->f_pipebuf_netbuf2sd)
#define pipebuf_next (*__nsapi30_table->f_pipebuf_next)
#define pipebuf_open (*__nsapi30_table->f_pipebuf_open)
#define pool_calloc (*__nsapi30_table->f_pool_calloc)
#define pool_create (*__nsapi30_table->f_pool_create)
#define pool_destroy (*__nsapi30_table->f_pool_destroy)
#define pool_enabled (*__nsapi30_table->f_pool_enabled)
#define pool_free (*__nsapi30_table->f_pool_free)
// The pool comes first and the size is a size_t, unlike the int of system_malloc. The memory lasts
// until pool_free or until the pool is destroyed.
#define pool_malloc (*__nsapi30_table->f_pool_malloc)
#define pool_realloc (*__nsapi30_table->f_pool_realloc)
#define pool_strdup (*__nsapi30_table->f_pool_strdup)
// Takes the request before the session, the reverse of a server application function. It calls
// slot 307, the last of the first table; with eight-byte pointers that lies at offset 2456, and
// the table is 2464 bytes long.
#define prepare_nsapi_thread (*__nsapi30_table->f_prepare_nsapi_thread)
// Goes through the same slot as http_finish_request. A server that fills the slot once serves both
// names, so a plug-in can use either spelling without a difference.
#define protocol_finish_request (*__nsapi30_table->f_http_finish_request)
#define protocol_set_finfo (*__nsapi30_table->f_http_set_finfo)
#define protocol_start_response (*__nsapi30_table->f_http_start_response)
#define protocol_status (*__nsapi30_table->f_http_status)
#define protocol_uri2url (*__nsapi30_table->f_http_uri2url)
#define protocol_uri2url_dynamic (*__nsapi30_table->f_http_uri2url_dynamic)
#define random_create (*__nsapi30_table->f_random_create)
#define random_destroy (*__nsapi30_table->f_random_destroy)
#define random_generate (*__nsapi30_table->f_random_generate)
#define random_update (*__nsapi30_table->f_random_update)
#define request_free (*__nsapi30_table->f_request_free)
#define request_get_vs (*__nsapi30_table->f_request_get_vs)
// Delivers the header through its second argument, while the return value is only the result code.
// Check both: a request without the header leaves no value to read.
#define request_header (*__nsapi30_table->f_request_header)
// Here the public name and the slot differ: the table and NSAPI30_SLOTS say internal_request. A
// search for request_is_internal in the table finds nothing.
#define request_is_internal (*__nsapi30_table->f_internal_request)
#define request_restart_internal (*__nsapi30_table->f_request_restart_internal)
// The result belongs to the server and is not to be freed by the plug-in. Null means that the path
// could not be examined, so test it before reading fields.
#define request_stat_path (*__nsapi30_table->f_request_stat_path)
// An alias of servact_translate_uri; both lead to slot 264.
#define request_translate_uri (*__nsapi30_table->f_servact_translate_uri)
#define rsa_set_priv_fn (*__nsapi30_table->f_rsa_set_priv_fn)
#define sem_grab (*__nsapi30_table->f_sem_grab)
// Also the name of a POSIX function. If semaphore.h were included after this header, its
// declaration of sem_init would be rewritten into a slot expression and would not compile, so
// system headers come first. A plug-in that uses this header cannot call the POSIX function under
// its plain name afterwards.
#define sem_init (*__nsapi30_table->f_sem_init)
#define sem_release (*__nsapi30_table->f_sem_release)
#define sem_terminate (*__nsapi30_table->f_sem_terminate)
#define sem_tgrab (*__nsapi30_table->f_sem_tgrab)
#define servact_translate_uri (*__nsapi30_table->f_servact_translate_uri)
#define servssl_init (*__nsapi30_table->f_servssl_init)
#define session_alloc (*__nsapi30_table->f_session_alloc)
#define session_create (*__nsapi30_table->f_session_create)
// Passes verify as 0, while session_maxdns passes 1, which asks the server to confirm the host
// name found for the address. Use the second form where a decision depends on the name; it can
// cost another DNS lookup.
#define session_dns(sn) session_dns_lookup((sn), 0)
#define session_dns_lookup (*__nsapi30_table->f_session_dns_lookup)
#define session_fill (*__nsapi30_table->f_session_fill)
#define session_free (*__nsapi30_table->f_session_free)
#define session_maxdns(sn) session_dns_lookup((sn), 1)
#define shexp_casecmp (*__nsapi30_table->f_shexp_casecmp)
// Returns 0 for a match, 1 for no match and -1 for an invalid pattern, so a plain truth test on
// the result is true when the string does not match. The string comes first and the pattern
// second. shexp_valid can reject a bad pattern once, when the configuration is read.
#define shexp_cmp (*__nsapi30_table->f_shexp_cmp)
#define shexp_match (*__nsapi30_table->f_shexp_match)
#define shexp_valid (*__nsapi30_table->f_shexp_valid)
#define shmem_alloc (*__nsapi30_table->f_shmem_alloc)
#define shmem_free (*__nsapi30_table->f_shmem_free)
// The same slot as CALLOC, so blocks from either name are freed by FREE or system_free alike.
#define system_calloc (*__nsapi30_table->f_system_calloc)
#define system_calloc_perm (*__nsapi30_table->f_system_calloc_perm)
#define system_errmsg (*__nsapi30_table->f_system_errmsg)
#define system_errmsg_fn (*__nsapi30_table->f_system_errmsg_fn)
#define system_fclose (*__nsapi30_table->f_system_fclose)
#define system_flock (*__nsapi30_table->f_system_flock)
#define system_fopenRO (*__nsapi30_table->f_system_fopenRO)
#define system_fopenRW (*__nsapi30_table->f_system_fopenRW)
// Opens for appending. RO, RW and WT in the neighbouring names stand for read-only, read-write and
// truncating, so choosing WT for a log would erase it.
#define system_fopenWA (*__nsapi30_table->f_system_fopenWA)
#define system_fopenWT (*__nsapi30_table->f_system_fopenWT)
#define system_fread (*__nsapi30_table->f_system_fread)
#define system_free (*__nsapi30_table->f_system_free)
#define system_free_perm (*__nsapi30_table->f_system_free_perm)
#define system_fwrite (*__nsapi30_table->f_system_fwrite)
// Locks the file around the write, so records from several threads or processes do not mix. Build
// the whole record first and write it in one call; two calls could have another writer's record
// between them.
#define system_fwrite_atomic (*__nsapi30_table->f_system_fwrite_atomic)
// The offset is an int, so positions beyond 2147483647 cannot be expressed in one call.
#define system_lseek (*__nsapi30_table->f_system_lseek)
#define system_malloc (*__nsapi30_table->f_system_malloc)
#define system_malloc_perm (*__nsapi30_table->f_system_malloc_perm)
#define system_nocoredumps (*__nsapi30_table->f_system_nocoredumps)
#define system_pread (*__nsapi30_table->f_system_pread)
#define system_pwrite (*__nsapi30_table->f_system_pwrite)
#define system_realloc (*__nsapi30_table->f_system_realloc)
#define system_realloc_perm (*__nsapi30_table->f_system_realloc_perm)
#define system_rename (*__nsapi30_table->f_system_rename)
#define system_stat (*__nsapi30_table->f_system_stat)
#define system_strdup (*__nsapi30_table->f_system_strdup)
#define system_strdup_perm (*__nsapi30_table->f_system_strdup_perm)
// Tries to lock and returns at once if another holder has the file, while system_flock waits. Both
// are released with system_ulock.
#define system_tlock (*__nsapi30_table->f_system_tlock)
#define system_ulock (*__nsapi30_table->f_system_ulock)
#define system_unlink (*__nsapi30_table->f_system_unlink)
#define system_version (*__nsapi30_table->f_system_version)
// For a thread that the plug-in created by other means: it makes the thread known to the server's
// thread functions. Threads from systhread_start need no such step.
#define systhread_attach (*__nsapi30_table->f_systhread_attach)
#define systhread_current (*__nsapi30_table->f_systhread_current)
#define systhread_detach (*__nsapi30_table->f_systhread_detach)
#define systhread_getdata (*__nsapi30_table->f_systhread_getdata)
#define systhread_init (*__nsapi30_table->f_systhread_init)
#define systhread_newkey (*__nsapi30_table->f_systhread_newkey)
#define systhread_set_default_stacksize (*__nsapi30_table->f_systhread_set_default_stacksize)
// The key comes from systhread_newkey and is shared by the threads, while the value is private to
// the calling thread. Allocate the key once, for example in an Init function, and not for each
// request.
#define systhread_setdata (*__nsapi30_table->f_systhread_setdata)
// Counts in milliseconds, whereas systhread_timerset counts in microseconds: 1000 is one second
// here and one millisecond there.
#define systhread_sleep (*__nsapi30_table->f_systhread_sleep)
// fn returns void, so a pthread start routine, which returns void *, does not fit without a
// wrapper. arg is handed over as a bare pointer, and what it points to must last until the thread
// has finished with it; a local variable of the caller or memory of a request may be gone before
// that.
#define systhread_start (*__nsapi30_table->f_systhread_start)
#define systhread_terminate (*__nsapi30_table->f_systhread_terminate)
#define systhread_timerset (*__nsapi30_table->f_systhread_timerset)
#define systhread_yield (*__nsapi30_table->f_systhread_yield)
#define util_asctime (*__nsapi30_table->f_util_asctime)
#define util_can_exec (*__nsapi30_table->f_util_can_exec)
#define util_chdir2path (*__nsapi30_table->f_util_chdir2path)
// The cookie argument is not const because the text is cut up in place with terminators. Pass a
// copy of the header's value; otherwise the string stored in Request.headers is changed for later
// readers.
#define util_cookie_find (*__nsapi30_table->f_util_cookie_find)
#define util_cookie_next (*__nsapi30_table->f_util_cookie_next)
#define util_cookie_next_av_pair (*__nsapi30_table->f_util_cookie_next_av_pair)
// Writes into the caller's buffer, as request threads would overwrite the static buffer of the C
// library's ctime. The usual text takes 26 bytes: 24 characters, a newline and the terminator.
#define util_ctime (*__nsapi30_table->f_util_ctime)
#define util_delete_directory (*__nsapi30_table->f_util_delete_directory)
#define util_env_copy (*__nsapi30_table->f_util_env_copy)
#define util_env_create (*__nsapi30_table->f_util_env_create)
#define util_env_find (*__nsapi30_table->f_util_env_find)
#define util_env_free (*__nsapi30_table->f_util_env_free)
#define util_env_replace (*__nsapi30_table->f_util_env_replace)
#define util_env_str (*__nsapi30_table->f_util_env_str)
#define util_getline (*__nsapi30_table->f_util_getline)
// Works like getpwnam_r: the strings that result points to lie in buffer, so buffer has to live as
// long as result is used.
#define util_getpwnam (*__nsapi30_table->f_util_getpwnam)
#define util_gmtime (*__nsapi30_table->f_util_gmtime)
#define util_hostname (*__nsapi30_table->f_util_hostname)
#define util_is_mozilla (*__nsapi30_table->f_util_is_mozilla)
#define util_is_url (*__nsapi30_table->f_util_is_url)
// The number comes first and the buffer second, without a length. The buffer needs 12 bytes for
// the longest int: "-2147483648" has 11 characters, and the terminator adds one.
#define util_itoa (*__nsapi30_table->f_util_itoa)
// Returns 1 when the date in the string is later than or equal to the time in the structure, so
// for an If-Modified-Since header 1 means that the client's copy is current and a 304 can be sent.
#define util_later_than (*__nsapi30_table->f_util_later_than)
#define util_localtime (*__nsapi30_table->f_util_localtime)
#define util_mime_separator (*__nsapi30_table->f_util_mime_separator)
#define util_sh_escape (*__nsapi30_table->f_util_sh_escape)
// Bounded by n, which counts the terminator. util_sprintf has no bound, so it only suits output
// whose greatest length is known beforehand.
#define util_snprintf (*__nsapi30_table->f_util_snprintf)
#define util_sprintf (*__nsapi30_table->f_util_sprintf)
#define util_str_time_equal (*__nsapi30_table->f_util_str_time_equal)
// Its slot is declared without parameters, so a call with two strings does not compile. The C
// library's strcasecmp remains available under its own name.
#define util_strcasecmp (*__nsapi30_table->f_util_strcasecmp)
#define util_strerror (*__nsapi30_table->f_util_strerror)
#define util_strftime (*__nsapi30_table->f_util_strftime)
#define util_strncasecmp (*__nsapi30_table->f_util_strncasecmp)
// Keeps its position in *lasts and not in a static variable, so two threads, or two nested loops,
// can each split a string of their own. s1 is cut up in place and must be writable.
#define util_strtok (*__nsapi30_table->f_util_strtok)
#define util_time_equal (*__nsapi30_table->f_util_time_equal)
// The destination comes first. A byte can become three characters, such as %20 for a space, so a
// buffer for an input of 10 bytes needs 31: three times 10, plus the terminator.
#define util_uri_escape (*__nsapi30_table->f_util_uri_escape)
#define util_uri_is_evil (*__nsapi30_table->f_util_uri_is_evil)
#define util_uri_parse (*__nsapi30_table->f_util_uri_parse)
// Works in place and returns nothing. The text can only get shorter, since %20 shrinks from three
// bytes to one, so the buffer needs no spare room. Do it once: a second pass would turn %2520,
// already reduced to %20, into a space.
#define util_uri_unescape (*__nsapi30_table->f_util_uri_unescape)
#define util_url_escape (*__nsapi30_table->f_util_url_escape)
#define util_vsnprintf (*__nsapi30_table->f_util_vsnprintf)
#define util_vsprintf (*__nsapi30_table->f_util_vsprintf)
#define util_waitpid (*__nsapi30_table->f_util_waitpid)
// Gives a number that is valid for every virtual server, under which vs_set_data stores a separate
// pointer for each of them. Allocate it once and keep it in a global variable.
#define vs_alloc_slot (*__nsapi30_table->f_vs_alloc_slot)
#define vs_directive_register_cb (*__nsapi30_table->f_vs_directive_register_cb)
#define vs_get_acllist (*__nsapi30_table->f_vs_get_acllist)
#define vs_get_data (*__nsapi30_table->f_vs_get_data)
#define vs_get_default_httpd_object (*__nsapi30_table->f_vs_get_default_httpd_object)
#define vs_get_doc_root (*__nsapi30_table->f_vs_get_doc_root)
#define vs_get_httpd_objset (*__nsapi30_table->f_vs_get_httpd_objset)
#define vs_get_id (*__nsapi30_table->f_vs_get_id)
#define vs_get_mime_type (*__nsapi30_table->f_vs_get_mime_type)
#define vs_is_default_vs (*__nsapi30_table->f_vs_is_default_vs)
#define vs_lookup_config_var (*__nsapi30_table->f_vs_lookup_config_var)
#define vs_register_cb (*__nsapi30_table->f_vs_register_cb)
// Takes the address of the slot number, while vs_get_data takes the number itself. The data
// pointer is only stored, so what it refers to needs permanent memory.
#define vs_set_data (*__nsapi30_table->f_vs_set_data)
#define vs_substitute_vars (*__nsapi30_table->f_vs_substitute_vars)
// The virtual server comes first and the URI second. servact_translate_uri does it the other way
// round, with the URI first and the session second.
#define vs_translate_uri (*__nsapi30_table->f_vs_translate_uri)

#endif  // NSAPI_NO_PUBLIC_NAMES
