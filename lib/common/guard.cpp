/*
 * guard.cpp - what keeps one call of the library whole inside a cash
 * register's process: the process-wide lock that serialises the exported
 * entry points, and the wipe of secrets that the compiler may not drop.
 */
#include <pthread.h>
#include <string.h>

#include "common/ledro_internal.h"

/* Recursive: an exported entry point may call another one inside. */
static pthread_mutex_t gLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static pthread_once_t gLockOnce = PTHREAD_ONCE_INIT;

/* A child forked while another thread held the lock starts with a free
   one: the holder does not exist in the child, and every call reloads its
   settings, so nothing the holder left half done is relied on. */
static void GuardChildAfterFork()
{
    pthread_mutexattr_t stAttr;

    pthread_mutexattr_init(&stAttr);
    pthread_mutexattr_settype(&stAttr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&gLock, &stAttr);
    pthread_mutexattr_destroy(&stAttr);
}

static void GuardRegisterFork()
{
    pthread_atfork(NULL, NULL, GuardChildAfterFork);
}

void Ledro_Lock()
{
    pthread_once(&gLockOnce, GuardRegisterFork);
    pthread_mutex_lock(&gLock);
}

void Ledro_Unlock()
{
    pthread_mutex_unlock(&gLock);
}

void Ledro_Wipe(void* p, size_t nLen)
{
    if (p != NULL && nLen > 0)
        explicit_bzero(p, nLen);
}
