/*
 * syscall.cpp - the table of system calls (syscall.h): the system's own
 * functions, and the setting of one entry by its name.
 */
#include <string.h>

#include "common/syscall.h"

#define LEDRO_SYSCALL_REAL(sName, Member, Ret, Params, Real) Real,
static const LedroSyscalls kSystem = { LEDRO_SYSCALL_TABLE(LEDRO_SYSCALL_REAL) };
/* Filled when the library is loaded, before any code of it runs. */
LedroSyscalls gstSyscall = { LEDRO_SYSCALL_TABLE(LEDRO_SYSCALL_REAL) };
#undef LEDRO_SYSCALL_REAL

int Ledro_SysSet(const char* pszName, LedroSysFn pfn)
{
    if (pszName == NULL)
        return 0;
#define LEDRO_SYSCALL_SET(sName, Member, Ret, Params, Real)                                  \
    if (strcmp(pszName, sName) == 0) {                                                       \
        gstSyscall.p##Member =                                                               \
            pfn != NULL ? reinterpret_cast<Ret(*) Params>(pfn) : kSystem.p##Member;          \
        return 1;                                                                            \
    }
    LEDRO_SYSCALL_TABLE(LEDRO_SYSCALL_SET)
#undef LEDRO_SYSCALL_SET
    return 0;
}

void Ledro_SysRestore(void)
{
    gstSyscall = kSystem;
}
