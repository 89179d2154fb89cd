/*
 * profile_internal.h - the profile functions as the library's own units
 * call them: without taking the lock again (the exported forms hold it),
 * and the writer with the system's error of a failed rewrite.
 */
#ifndef PROFILE_INTERNAL_H
#define PROFILE_INTERNAL_H

#include "common/ledro_internal.h"

/* GetPrivateProfileString and GetPrivateProfileInt without the lock. */
LEDRO_HIDDEN int Profile_ReadString(const char* pszSection, const char* pszEntry,
                                    const char* default_value, char* pszDestination,
                                    int cbReturnBuf, const char* pszFileName);
LEDRO_HIDDEN int Profile_ReadInt(const char* pszSection, const char* pszEntry,
                                 int default_value, const char* pszFileName);

/*
 * WritePrivateProfileString without the lock.  Returns 0, or -1 with
 * *pnErr the system error number that stopped the rewrite (0 when the
 * entry or its section is not in the file).  Prints the same messages.
 */
LEDRO_HIDDEN int Profile_WriteEntry(const char* pszSection, const char* pszEntry,
                                    const char* pszValue, const char* pszFileName,
                                    int* pnErr);

#endif /* PROFILE_INTERNAL_H */
