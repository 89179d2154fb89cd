/*
 * syscall.cpp - the table of system calls (syscall.h), pointing at the
 * system's own functions.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "common/syscall.h"

LedroSyscalls gstSyscall = {
    socket, setsockopt, connect, send, recv, poll, open, write, fsync, rename,
};
