/*
 * port_reuse_shim.c - LD_PRELOAD shim that makes the kernel's worst case
 * happen on purpose: the port of every loopback TCP socket that was bound
 * (a listener, or a socket held without listening) is handed, as soon as it
 * is closed, to the next bind() to port 0 in any process that shares the
 * shim's folder.  A test that borrows a port ("bind, close and connect
 * later") then meets another test at once instead of once in a while.
 *
 *   LEDRO_PORT_SHIM_DIR   folder shared by the processes (required); the
 *                         freed ports are kept in its file "ports", one
 *                         binary int each, guarded by flock.
 *
 * Built for both i386 (the tests, the simulators) and amd64 (python);
 * LD_PRELOAD names it with $PLATFORM so each process loads its own.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*close_fn)(int);
typedef int (*bind_fn)(int, const struct sockaddr*, socklen_t);

static int open_ports(void)
{
    const char* dir = getenv("LEDRO_PORT_SHIM_DIR");
    char path[4096];
    if (!dir || snprintf(path, sizeof path, "%s/ports", dir) >= (int)sizeof path) return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        ((close_fn)dlsym(RTLD_NEXT, "close"))(fd);
        return -1;
    }
    return fd;
}

/* The port of a bound, unconnected IPv4 TCP socket, or 0. */
static int bound_port(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return 0;
    struct sockaddr_in addr;
    len = sizeof addr;
    if (getsockname(fd, (struct sockaddr*)&addr, &len) != 0 || addr.sin_family != AF_INET)
        return 0;
    struct sockaddr_in peer;
    len = sizeof peer;
    if (getpeername(fd, (struct sockaddr*)&peer, &len) == 0) return 0; /* a connection */
    return ntohs(addr.sin_port);
}

int close(int fd)
{
    static close_fn real;
    if (!real) real = (close_fn)dlsym(RTLD_NEXT, "close");
    int saved = errno;
    int port = bound_port(fd);
    /* The probes of a file or pipe set errno; a close that succeeds leaves
       the caller's errno as it was (lintian's gunzip reads it after one). */
    errno = saved;
    int ret = real(fd);
    if (port != 0 && ret == 0) {
        saved = errno;
        int pf = open_ports();
        if (pf >= 0) {
            lseek(pf, 0, SEEK_END);
            if (write(pf, &port, sizeof port) != (ssize_t)sizeof port) {
                /* a lost hint only makes the worst case less likely */
            }
            real(pf);
        }
        errno = saved;
    }
    return ret;
}

/* Takes the newest freed port off the list, or 0. */
static int take_port(void)
{
    int pf = open_ports();
    if (pf < 0) return 0;
    int port = 0;
    struct stat st;
    if (fstat(pf, &st) == 0 && st.st_size >= (off_t)sizeof port) {
        off_t at = st.st_size - (off_t)(st.st_size % (off_t)sizeof port) - (off_t)sizeof port;
        if (pread(pf, &port, sizeof port, at) != (ssize_t)sizeof port || ftruncate(pf, at) != 0)
            port = 0;
    }
    ((close_fn)dlsym(RTLD_NEXT, "close"))(pf);
    return port;
}

int bind(int fd, const struct sockaddr* addr, socklen_t len)
{
    static bind_fn real;
    if (!real) real = (bind_fn)dlsym(RTLD_NEXT, "bind");
    if (addr && addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in) &&
        ((const struct sockaddr_in*)addr)->sin_port == 0) {
        int saved = errno;
        for (int tries = 0; tries < 4; ++tries) {
            int port = take_port();
            if (port == 0) break;
            struct sockaddr_in want;
            memcpy(&want, addr, sizeof want);
            want.sin_port = htons((unsigned short)port);
            if (real(fd, (const struct sockaddr*)&want, sizeof want) == 0) return 0;
        }
        errno = saved;
    }
    return real(fd, addr, len);
}
