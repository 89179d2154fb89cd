/*
 * libLedroBridge - the calls of ledro_c.h for a 64-bit program.  The first
 * call starts ledro-bridge, the 32-bit program that loads the device
 * library and libLedroDll.so, as a child in the caller's working directory
 * and environment; every call is forwarded to it over two pipes
 * (doc/bridge-protocol.md) and its answer copied back, so the caller gets
 * the result, dest bytes and texts a 32-bit caller would get.
 *
 * One bridge per process, calls serialised by one mutex.  A call never
 * hangs: its answer is awaited for the library's worst-case time of that
 * operation (from TimeOut in ./Ledro.ini) plus a margin, then the bridge is
 * killed.  A bridge that dies or is killed in a call gives result 2 (the
 * outcome is unknown); one that cannot start or load the libraries gives
 * result 4.  The reason is ledro_bridge_last_error()'s text.
 *
 * SIGPIPE: the pipe writes block it for the writing thread and consume one
 * they raised, so the caller's handlers and mask stay as they were.
 * fork(): a child forgets its parent's bridge (closing its copies of the
 * pipes) and starts its own at its first call.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ledro_c.h"

#ifndef LEDRO_BRIDGE_DEFAULT_PATH
#define LEDRO_BRIDGE_DEFAULT_PATH "/usr/bin/ledro-bridge"
#endif

extern char** environ;

#define LEDRO_PUBLIC __attribute__((visibility("default")))

enum {
    PROTOCOL_VERSION = 1,
    HEAD_SIZE = 5,
    MAX_BODY = 65536,
    FRAME_HELLO = 1,
    FRAME_CALL = 2,
    FRAME_ERROR = 0x7F,
    FRAME_HELLO_ANSWER = 0x81,
    FRAME_CALL_ANSWER = 0x82,
    FN_HANDLE = 1,
    FN_GET_LAST_ERR_STRING = 2,
    FN_ERRORLIST_INIT = 3,
    FN_ERROR_SET_CODE = 4,
    /* Error codes after which the bridge ends. */
    ERR_VERSION = 1,
    ERR_FRAMING = 2,
    ERR_LOAD = 5,
    TEXT_SIZE = 1024,
    PATH_SIZE = 4096,
    SRC_MAX = 4096,
    /* What a host exchange waits when TimeOut sets no bound (0 or missing). */
    UNBOUNDED_TIMEOUT_SECONDS = 60,
    /* Added to every wait: process start, the device's own steps (card
       read, PIN entry).  LEDRO_BRIDGE_MARGIN overrides it. */
    DEFAULT_MARGIN_SECONDS = 60,
    /* What the hello may take beyond the margin: the start of the bridge and
       the loading of both libraries. */
    START_SECONDS = 30,
    /* A bridge told to end (its stdin closed, between calls) exits at once. */
    CLOSE_WAIT_MS = 10000
};

/* The kit's version: the client, its bridge and its library are one build. */
LEDRO_PUBLIC const char ledro_version[] = LEDRO_CLIENT_VERSION;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

/* The running bridge (pid 0: none), and the device library it loaded. */
static pid_t g_pid;
static int g_to = -1;
static int g_from = -1;
static char g_running_device[PATH_SIZE];
/* ledro_bridge_set_device_library's path; unset: LEDRO_DEVICE_LIBRARY. */
static int g_device_set;
static char g_device[PATH_SIZE];

/* The answer frame, read into one buffer under the lock; g_body its body. */
static unsigned char g_frame[HEAD_SIZE + MAX_BODY];
#define g_body (g_frame + HEAD_SIZE)

/* Per thread: the client's own reason for its last result (empty when the
   bridge served the call), and ledro_get_last_err_string's copy. */
static __thread char t_error[TEXT_SIZE];
static __thread char t_last_err[TEXT_SIZE];

/* TimeOut and the journal of ./Ledro.ini, read again when the file changes. */
static struct {
    int valid;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    int timeout;
    int journal;
} g_ini;

static void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void set_error(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(t_error, sizeof t_error, fmt, args);
    va_end(args);
}

/* ---- the bridge process -------------------------------------------- */

static void forget_bridge(void)
{
    if (g_to >= 0)
        close(g_to);
    if (g_from >= 0)
        close(g_from);
    g_to = g_from = -1;
    g_pid = 0;
    g_running_device[0] = '\0';
}

static void after_fork_child(void)
{
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    g_lock = fresh;
    /* The bridge stays the parent's: the child closes its copies of the
       pipes and reaps nothing. */
    forget_bridge();
}

static void init_once(void)
{
    pthread_atfork(NULL, NULL, after_fork_child);
}

/* How a process ended, for a text. */
static void describe_status(int status, char* out, size_t size)
{
    if (WIFSIGNALED(status))
        snprintf(out, size, "killed by signal %d", WTERMSIG(status));
    else if (WIFEXITED(status))
        snprintf(out, size, "exit status %d", WEXITSTATUS(status));
    else
        snprintf(out, size, "status %d", status);
}

/* Kills and reaps the bridge; its end as a text. */
static void end_bridge(char* how, size_t size)
{
    int status = 0;
    pid_t pid = g_pid;
    if (how != NULL && size > 0)
        how[0] = '\0';
    if (pid > 0) {
        /* A bridge that has already exited is a zombie until reaped: the
           signal cannot reach another process. */
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (how != NULL)
            describe_status(status, how, size);
    }
    forget_bridge();
}

/* A bridge that ended between calls is reaped before the next one. */
static void reap_if_ended(void)
{
    int status = 0;
    if (g_pid > 0 && waitpid(g_pid, &status, WNOHANG) == g_pid) {
        g_pid = 0;
        forget_bridge();
    }
}

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Waits for fd to be ready until the deadline: 1 ready, 0 time is up. */
static int wait_fd(int fd, short events, long long deadline)
{
    for (;;) {
        long long left = deadline - now_ms();
        if (left < 0)
            left = 0;
        struct pollfd p = { fd, events, 0 };
        int n = poll(&p, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (n > 0)
            return 1;
        if (n == 0 && left == 0)
            return 0;
        if (n < 0 && errno != EINTR)
            return 1; /* the read or write reports it */
    }
}

enum io_result { IO_OK, IO_NOT_SENT, IO_ENDED, IO_TIMEOUT };

/* Writes a whole frame.  IO_NOT_SENT: the bridge had gone before any byte
   left.  SIGPIPE is blocked for this thread meanwhile; one this write
   raised is consumed. */
static enum io_result write_frame(const unsigned char* data, size_t size, long long deadline)
{
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    const int was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    enum io_result r = IO_OK;
    size_t done = 0;
    int broke = 0;
    while (done < size) {
        ssize_t n = write(g_to, data + done, size - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            if (!wait_fd(g_to, POLLOUT, deadline)) {
                r = IO_TIMEOUT;
                break;
            }
            continue;
        }
        broke = n < 0 && errno == EPIPE;
        r = done == 0 ? IO_NOT_SENT : IO_ENDED;
        break;
    }
    if (broke && !was_pending) {
        const struct timespec zero = { 0, 0 };
        while (sigtimedwait(&pipe_set, NULL, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    return r;
}

static uint32_t get_u32(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put_u32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
}

static void put_i64(unsigned char* p, int64_t v)
{
    uint64_t bits = (uint64_t)v;
    for (int i = 0; i < 8; ++i)
        p[i] = (unsigned char)(bits >> (8 * i));
}

/* One answer frame: its type and body (in g_body).  The frame is read in
   as few reads as the bridge's writes allow (one, mostly); nothing may
   follow it, as one request has one answer. */
static enum io_result read_frame(int* type, uint32_t* length, long long deadline)
{
    size_t have = 0;
    for (;;) {
        if (!wait_fd(g_from, POLLIN, deadline))
            return IO_TIMEOUT;
        ssize_t n = read(g_from, g_frame + have, sizeof g_frame - have);
        if (n == 0)
            return IO_ENDED;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return IO_ENDED;
        }
        have += (size_t)n;
        if (have < HEAD_SIZE)
            continue;
        *length = get_u32(g_frame);
        *type = g_frame[4];
        if (*length > MAX_BODY)
            return IO_ENDED;
        const size_t total = HEAD_SIZE + (size_t)*length;
        if (have == total)
            return IO_OK;
        if (have > total)
            return IO_ENDED;
    }
}

/* An error frame's text, for the caller; whether the bridge ends with it. */
static int take_error_frame(uint32_t length)
{
    uint32_t code = 0, n = 0;
    if (length >= 8) {
        code = get_u32(g_body);
        n = get_u32(g_body + 4);
    }
    if (length < 8 || n != length - 8) {
        set_error("ledro-bridge answered with an unreadable error frame");
        return 1;
    }
    set_error("ledro-bridge: %.*s (error %u)", (int)(n > 900 ? 900 : n), g_body + 8, code);
    return code == ERR_VERSION || code == ERR_FRAMING || code == ERR_LOAD;
}

static int margin_seconds(void)
{
    const char* m = getenv("LEDRO_BRIDGE_MARGIN");
    if (m != NULL && *m != '\0') {
        char* end = NULL;
        long v = strtol(m, &end, 10);
        if (*end == '\0' && v >= 0 && v <= 86400)
            return (int)v;
    }
    return DEFAULT_MARGIN_SECONDS;
}

/* The bridge program: LEDRO_BRIDGE, else ledro-bridge beside this library
   (or the program it is linked into), else the installed one. */
static void bridge_path(char* out, size_t size)
{
    const char* env = getenv("LEDRO_BRIDGE");
    if (env != NULL && *env != '\0') {
        snprintf(out, size, "%s", env);
        return;
    }
    Dl_info info;
    if (dladdr((void*)bridge_path, &info) != 0 && info.dli_fname != NULL) {
        const char* slash = strrchr(info.dli_fname, '/');
        if (slash != NULL) {
            snprintf(out, size, "%.*s/ledro-bridge", (int)(slash - info.dli_fname),
                     info.dli_fname);
            if (access(out, X_OK) == 0)
                return;
        }
    }
    snprintf(out, size, "%s", LEDRO_BRIDGE_DEFAULT_PATH);
}

static const char* device_library(void)
{
    if (g_device_set)
        return g_device;
    const char* env = getenv("LEDRO_DEVICE_LIBRARY");
    return env != NULL && *env != '\0' ? env : NULL;
}

/* Starts the bridge and says hello.  0, or the result to give (4) with
   t_error set. */
static int start_bridge(void)
{
    const char* device = device_library();
    if (device == NULL) {
        set_error("no device library named: set LEDRO_DEVICE_LIBRARY or call "
                  "ledro_bridge_set_device_library()");
        return LEDRO_RESULT_NOT_SENT;
    }
    const size_t device_len = strlen(device);
    if (device_len >= PATH_SIZE) {
        set_error("the device library path is longer than %d bytes", PATH_SIZE - 1);
        return LEDRO_RESULT_NOT_SENT;
    }
    char program[PATH_SIZE];
    bridge_path(program, sizeof program);
    const char* library = getenv("LEDRO_LIBRARY");
    char* argv[4] = { program, NULL, NULL, NULL };
    if (library != NULL && *library != '\0') {
        argv[1] = (char*)"--library";
        argv[2] = (char*)library;
    }

    int req[2], ans[2];
    if (pipe2(req, O_CLOEXEC) != 0) {
        set_error("cannot start ledro-bridge: pipe: %s", strerror(errno));
        return LEDRO_RESULT_NOT_SENT;
    }
    if (pipe2(ans, O_CLOEXEC) != 0) {
        set_error("cannot start ledro-bridge: pipe: %s", strerror(errno));
        close(req[0]);
        close(req[1]);
        return LEDRO_RESULT_NOT_SENT;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, req[0], 0);
    posix_spawn_file_actions_adddup2(&actions, ans[1], 1);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    /* Its own process group: a terminal's ^C reaches the register, which
       decides; the bridge ends when the register closes the pipe. */
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int err = posix_spawn(&pid, program, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(req[0]);
    close(ans[1]);
    if (err != 0) {
        close(req[1]);
        close(ans[0]);
        set_error("cannot start ledro-bridge %s: %s", program, strerror(err));
        return LEDRO_RESULT_NOT_SENT;
    }
    g_pid = pid;
    g_to = req[1];
    g_from = ans[0];
    fcntl(g_to, F_SETFL, fcntl(g_to, F_GETFL) | O_NONBLOCK);
    fcntl(g_from, F_SETFL, fcntl(g_from, F_GETFL) | O_NONBLOCK);

    static unsigned char hello[HEAD_SIZE + 8 + PATH_SIZE];
    put_u32(hello, (uint32_t)(8 + device_len));
    hello[4] = FRAME_HELLO;
    put_u32(hello + 5, PROTOCOL_VERSION);
    put_u32(hello + 9, (uint32_t)device_len);
    memcpy(hello + 13, device, device_len);
    /* Starting and loading take a moment, more on a loaded machine. */
    const long long deadline =
        now_ms() + ((long long)margin_seconds() + START_SECONDS) * 1000;
    enum io_result r = write_frame(hello, 13 + device_len, deadline);
    int type = 0;
    uint32_t length = 0;
    if (r == IO_OK)
        r = read_frame(&type, &length, deadline);
    char how[64];
    if (r != IO_OK) {
        end_bridge(how, sizeof how);
        if (r == IO_TIMEOUT)
            set_error("ledro-bridge %s did not answer its hello in time; it was ended",
                      program);
        else
            set_error("ledro-bridge %s ended before its hello answer (%s)", program, how);
        return LEDRO_RESULT_NOT_SENT;
    }
    if (type == FRAME_ERROR) {
        take_error_frame(length);
        end_bridge(NULL, 0);
        return LEDRO_RESULT_NOT_SENT;
    }
    if (type != FRAME_HELLO_ANSWER || length < 4 || get_u32(g_body) != PROTOCOL_VERSION) {
        end_bridge(NULL, 0);
        set_error("ledro-bridge %s gave no hello answer of protocol version %d", program,
                  PROTOCOL_VERSION);
        return LEDRO_RESULT_NOT_SENT;
    }
    memcpy(g_running_device, device, device_len + 1);
    return 0;
}

/* ---- how long a call may take ---------------------------------------- */

/* Reads TimeOut of [NETWORK] and Journal of [RECOVERY] from ./Ledro.ini,
   as the library does at each call; cached while the file is unchanged. */
static void read_ini(void)
{
    struct stat st;
    if (stat("Ledro.ini", &st) != 0) {
        g_ini.valid = 0;
        g_ini.timeout = 0;
        g_ini.journal = 0;
        return;
    }
    if (g_ini.valid && g_ini.dev == st.st_dev && g_ini.ino == st.st_ino &&
        g_ini.size == st.st_size && g_ini.mtime.tv_sec == st.st_mtim.tv_sec &&
        g_ini.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return;
    g_ini.valid = 1;
    g_ini.dev = st.st_dev;
    g_ini.ino = st.st_ino;
    g_ini.size = st.st_size;
    g_ini.mtime = st.st_mtim;
    g_ini.timeout = 0;
    g_ini.journal = 0;
    int fd = open("Ledro.ini", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    char section[32] = "";
    char line[512];
    size_t used = 0;
    char buf[4096];
    ssize_t n;
    int eof = 0;
    while (!eof) {
        n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            eof = 1;
            n = 0;
        }
        for (ssize_t i = 0; i <= n; ++i) {
            const int end = i == n ? eof : buf[i] == '\n';
            if (i == n && !end)
                break;
            if (!end) {
                if (used < sizeof line - 1)
                    line[used++] = buf[i];
                continue;
            }
            line[used] = '\0';
            used = 0;
            char* p = line;
            while (*p == ' ' || *p == '\t')
                ++p;
            char* cut = strpbrk(p, ";\r");
            if (cut != NULL)
                *cut = '\0';
            if (*p == '[') {
                snprintf(section, sizeof section, "%s", p + 1);
                char* close_bracket = strchr(section, ']');
                if (close_bracket != NULL)
                    *close_bracket = '\0';
                continue;
            }
            char* eq = strchr(p, '=');
            if (eq == NULL)
                continue;
            char* key_end = eq;
            while (key_end > p && (key_end[-1] == ' ' || key_end[-1] == '\t'))
                --key_end;
            *key_end = '\0';
            char* value = eq + 1;
            while (*value == ' ' || *value == '\t')
                ++value;
            if (strcmp(section, "NETWORK") == 0 && strcmp(p, "TimeOut") == 0)
                g_ini.timeout = atoi(value);
            if (strcmp(section, "RECOVERY") == 0 && strcmp(p, "Journal") == 0)
                g_ini.journal = *value != '\0' && *value != ' ' && *value != '\t';
        }
    }
    close(fd);
}

/* The library's worst-case time of an operation (host exchanges of at most
   3 x TimeOut each; a replay of the journal adds at most two), plus the
   margin, in seconds. */
static long long call_seconds(int function, long op)
{
    long long exchanges = 0;
    if (function == FN_HANDLE) {
        switch (op) {
        case LEDRO_BALANCE:
        case LEDRO_BALANCE_NOPIN:
        case LEDRO_SIGN_IN:
        case LEDRO_SIGN_OFF:
        case LEDRO_SETTLE:
            exchanges = 1;
            break;
        case LEDRO_PURCHASE:
        case LEDRO_PURCHASE_NOPIN:
        case LEDRO_VOID_REFUND:
        case LEDRO_VOID_REFUND_NOPIN:
            exchanges = 2;
            break;
        default:
            break;
        }
    }
    long long seconds = margin_seconds();
    if (exchanges > 0) {
        read_ini();
        if (g_ini.journal)
            exchanges += 2;
        const long long timeout =
            g_ini.timeout > 0 ? g_ini.timeout : UNBOUNDED_TIMEOUT_SECONDS;
        seconds += exchanges * 3 * timeout;
    }
    return seconds;
}

/* ---- one call -------------------------------------------------------- */

/* The request frame being built (under the lock). */
static unsigned char g_request[HEAD_SIZE + 1 + 8 + 8 + 1 + 4 + SRC_MAX + 4 + LEDRO_DEST_SIZE];

/* Sends the request of `size` bytes and reads its answer.  Returns the
   result to give: the bridge's (0 for the functions without one), or 2 / 4
   with t_error set.  dest (function 1) receives the answer's dest bytes. */
static int exchange(size_t size, int function, long op, char* dest)
{
    t_error[0] = '\0';
    pthread_once(&g_once, init_once);
    reap_if_ended();
    if (g_pid == 0) {
        int r = start_bridge();
        if (r != 0)
            return r;
    }
    const long long seconds = call_seconds(function, op);
    long long deadline = now_ms() + seconds * 1000;
    enum io_result io = write_frame(g_request, size, deadline);
    if (io == IO_NOT_SENT) {
        /* It ended between calls, before reading a byte of this one. */
        end_bridge(NULL, 0);
        int r = start_bridge();
        if (r != 0)
            return r;
        deadline = now_ms() + seconds * 1000;
        io = write_frame(g_request, size, deadline);
    }
    int type = 0;
    uint32_t length = 0;
    if (io == IO_OK)
        io = read_frame(&type, &length, deadline);
    char how[64];
    if (io == IO_NOT_SENT) {
        end_bridge(how, sizeof how);
        set_error("ledro-bridge ended before it read the call (%s); nothing was done", how);
        return LEDRO_RESULT_NOT_SENT;
    }
    if (io == IO_TIMEOUT) {
        end_bridge(how, sizeof how);
        set_error("ledro-bridge gave no answer within %lld s and was ended (%s): the outcome "
                  "of the call is unknown",
                  seconds, how);
        return LEDRO_RESULT_DOUBTFUL;
    }
    if (io == IO_ENDED) {
        end_bridge(how, sizeof how);
        set_error("ledro-bridge ended during the call (%s): the outcome of the call is "
                  "unknown",
                  how);
        return LEDRO_RESULT_DOUBTFUL;
    }
    if (type == FRAME_ERROR) {
        /* The call was refused before it reached the library. */
        if (take_error_frame(length))
            end_bridge(NULL, 0);
        return LEDRO_RESULT_NOT_SENT;
    }
    /* result, dest, last error text: every length must add up. */
    const size_t dest_size = function == FN_HANDLE ? LEDRO_DEST_SIZE : 0;
    int ok = type == FRAME_CALL_ANSWER && length >= 9 && get_u32(g_body + 4) == dest_size &&
             length >= 9 + dest_size;
    size_t at = 8 + dest_size;
    uint32_t err_len = 0;
    const int has_err = ok ? g_body[at] : 0;
    if (ok && has_err == 1)
        ok = length >= at + 5 && (err_len = get_u32(g_body + at + 1)) == length - at - 5;
    else if (ok)
        ok = has_err == 0 && length == at + 1;
    if (!ok) {
        end_bridge(how, sizeof how);
        set_error(
            "ledro-bridge answered the call with an unreadable frame and was ended: the "
            "outcome of the call is unknown");
        return LEDRO_RESULT_DOUBTFUL;
    }
    if (dest != NULL)
        memcpy(dest, g_body + 8, dest_size);
    if (has_err) {
        size_t n = err_len < TEXT_SIZE - 1 ? err_len : TEXT_SIZE - 1;
        memcpy(t_last_err, g_body + at + 5, n);
        t_last_err[n] = '\0';
    }
    if (function == FN_GET_LAST_ERR_STRING)
        return has_err ? 1 : 0;
    return (int)get_u32(g_body);
}

static size_t begin_call(int function)
{
    g_request[4] = FRAME_CALL;
    g_request[5] = (unsigned char)function;
    return 6;
}

static void end_call(size_t size)
{
    put_u32(g_request, (uint32_t)(size - HEAD_SIZE));
}

LEDRO_PUBLIC int ledro_handle(long opr_type, char* dest, long amt, char* src)
{
    pthread_mutex_lock(&g_lock);
    size_t at = begin_call(FN_HANDLE);
    put_i64(g_request + at, opr_type);
    put_i64(g_request + at + 8, amt);
    at += 16;
    if (src == NULL) {
        g_request[at++] = 0;
    } else {
        /* The library reads src as a text: its bytes up to the end. */
        size_t n = strnlen(src, SRC_MAX);
        g_request[at++] = 1;
        put_u32(g_request + at, (uint32_t)n);
        memcpy(g_request + at + 4, src, n);
        at += 4 + n;
    }
    put_u32(g_request + at, LEDRO_DEST_SIZE);
    at += 4;
    static const char zeros[LEDRO_DEST_SIZE];
    memcpy(g_request + at, dest != NULL ? dest : zeros, LEDRO_DEST_SIZE);
    at += LEDRO_DEST_SIZE;
    end_call(at);
    char answer[LEDRO_DEST_SIZE];
    int result = exchange(at, FN_HANDLE, opr_type, answer);
    if (t_error[0] == '\0' && dest != NULL)
        memcpy(dest, answer, LEDRO_DEST_SIZE);
    pthread_mutex_unlock(&g_lock);
    return result;
}

LEDRO_PUBLIC const char* ledro_get_last_err_string(void)
{
    pthread_mutex_lock(&g_lock);
    end_call(begin_call(FN_GET_LAST_ERR_STRING));
    int has = exchange(6, FN_GET_LAST_ERR_STRING, 0, NULL);
    const int served = t_error[0] == '\0';
    pthread_mutex_unlock(&g_lock);
    return served && has == 1 ? t_last_err : NULL;
}

LEDRO_PUBLIC void ledro_error_init(void)
{
    pthread_mutex_lock(&g_lock);
    end_call(begin_call(FN_ERRORLIST_INIT));
    exchange(6, FN_ERRORLIST_INIT, 0, NULL);
    pthread_mutex_unlock(&g_lock);
}

LEDRO_PUBLIC void ledro_error_set_response_code(const char* code)
{
    pthread_mutex_lock(&g_lock);
    size_t at = begin_call(FN_ERROR_SET_CODE);
    /* Two characters are compared, as the C shim passes them. */
    size_t n = code != NULL ? strnlen(code, 2) : 0;
    put_u32(g_request + at, (uint32_t)n);
    if (n > 0)
        memcpy(g_request + at + 4, code, n);
    at += 4 + n;
    end_call(at);
    exchange(at, FN_ERROR_SET_CODE, 0, NULL);
    pthread_mutex_unlock(&g_lock);
}

/* ---- the bridge's own calls ------------------------------------------ */

LEDRO_PUBLIC const char* ledro_bridge_last_error(void)
{
    return t_error;
}

/* Ends a running bridge the way its client's exit does: stdin closed, then
   its exit awaited (a bounded wait; killed after it). */
static void close_bridge(void)
{
    if (g_pid == 0)
        return;
    close(g_to);
    g_to = -1;
    const long long deadline = now_ms() + CLOSE_WAIT_MS;
    unsigned char sink[256];
    for (;;) {
        ssize_t n = read(g_from, sink, sizeof sink);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
        if (n < 0 && errno == EAGAIN && !wait_fd(g_from, POLLIN, deadline))
            break;
    }
    end_bridge(NULL, 0);
}

LEDRO_PUBLIC int ledro_bridge_set_device_library(const char* path)
{
    if (path != NULL && strlen(path) >= PATH_SIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    pthread_mutex_lock(&g_lock);
    pthread_once(&g_once, init_once);
    g_device_set = path != NULL;
    snprintf(g_device, sizeof g_device, "%s", path != NULL ? path : "");
    const char* wanted = device_library();
    if (g_pid != 0 && (wanted == NULL || strcmp(wanted, g_running_device) != 0))
        close_bridge();
    pthread_mutex_unlock(&g_lock);
    return 0;
}

LEDRO_PUBLIC void ledro_bridge_close(void)
{
    pthread_mutex_lock(&g_lock);
    pthread_once(&g_once, init_once);
    close_bridge();
    pthread_mutex_unlock(&g_lock);
}

LEDRO_PUBLIC long ledro_bridge_pid(void)
{
    pthread_mutex_lock(&g_lock);
    reap_if_ended();
    long pid = g_pid;
    pthread_mutex_unlock(&g_lock);
    return pid;
}
