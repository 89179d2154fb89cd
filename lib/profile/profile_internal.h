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

/* The text of a number entry read by GetPrivateProfileInt (255 + end). */
#define PROFILE_NUMBER_SIZE 256

/* ProfileWant.nState after a scan. */
#define PROFILE_WANT_IN_SECTION 1
#define PROFILE_WANT_FOUND 2

/* One entry looked for by Profile_ReadEntries: its value goes to
   pszDestination (cbReturnBuf bytes, as GetPrivateProfileString takes
   them); nState is PROFILE_WANT_FOUND when the entry was there. */
typedef struct ProfileWant {
    const char* pszSection;
    const char* pszEntry;
    char* pszDestination;
    int cbReturnBuf;
    int nState;
} ProfileWant;

/*
 * Reads several entries in one scan of the file; each found entry gets the
 * value GetPrivateProfileString would give it, the others are untouched.
 * Returns 0, or -1 when the file cannot be opened: then each of the first
 * nReported entries prints the message GetPrivateProfileString prints for
 * it, in table order, as that many single reads would.
 */
LEDRO_HIDDEN int Profile_ReadEntries(ProfileWant* pWants, int nWants, int nReported,
                                     const char* pszFileName);

/* The number GetPrivateProfileInt makes of an entry's text (saturated to
   the range of int). */
LEDRO_HIDDEN int Profile_IntValue(const char* szValue);

/*
 * WritePrivateProfileString without the lock.  Returns 0, or -1 with
 * *pnErr the system error number that stopped the rewrite (0 when the
 * entry or its section is not in the file).  Prints the same messages.
 */
LEDRO_HIDDEN int Profile_WriteEntry(const char* pszSection, const char* pszEntry,
                                    const char* pszValue, const char* pszFileName,
                                    int* pnErr);

#endif /* PROFILE_INTERNAL_H */
