/*
 * log_call.h - what the log records of one Ledro_Handle call share.
 *
 * Every record still opens the day's file, writes and closes it.  What
 * does not change inside one call is worked out at its first record and
 * kept here for the others: the time texts of the current second, the
 * day's file name and the text of a line's tick.  The directory
 * (LOG_FILE_PATH, or the default, and the variables it refers to) is read
 * again for every record; a text that is the plain directory of the record
 * before is taken as it is, any other is expanded again, and the name is
 * made again only when the directory, the base name or the day differs.  A
 * record in a later second converts its own time again, so a record
 * written after local midnight goes to the new day's file, as every
 * record names the file of its own time.  Outside a call (the exported
 * writers called directly, a line logged after the call's end) nothing is
 * kept: each record looks everything up itself.
 *
 * The state is the log's own (not on a caller's stack, so a call left by a
 * longjmp leaves nothing that points into a dead frame); the entry point
 * holds the library's lock from Ledro_LogCallBegin to Ledro_LogCallEnd, and
 * the lock's guard ends it for a call left by a longjmp.
 */
#ifndef LEDRO_LOG_CALL_H
#define LEDRO_LOG_CALL_H

#include <stddef.h>
#include <time.h>

#include "common/ledro_internal.h"

/* Directory text and each expanded reference. */
#define JXLOG_DIR_SIZE 128
/* Full and rotated file names. */
#define JXLOG_NAME_SIZE 160
/* sDateTime "%Y%m%d%H%M", 12 characters. */
#define JXLOG_DATETIME_SIZE 16
/* Room for sLogTime, "%Y-%m-%d %H:%M:%S" (19 characters). */
#define JXLOG_TIME_SIZE 20
/* Characters of sDateTime that name the day's file: YYYYMMDD. */
#define JXLOG_DAY_LEN 8

typedef struct LedroLogCall {
    /* The expanded directory the name below was made for (bDir: taken);
       bPlainDir: it is the directory text itself, which had nothing to
       expand or remove. */
    int bDir;
    int bPlainDir;
    size_t nDirLen;
    char sDir[JXLOG_DIR_SIZE];
    /* The time texts of the second tNow (bTime: taken). */
    int bTime;
    time_t tNow;
    size_t nLogTimeLen;
    char sLogTime[JXLOG_TIME_SIZE];
    char sDateTime[JXLOG_DATETIME_SIZE];
    /* The day of the time texts (nDayLen characters of sDateTime). */
    size_t nDayLen;
    char sDay[JXLOG_DAY_LEN];
    /* The file name for the directory above, the base name sBase and the
       day sDay (bName: made): 0 and sFullName, or the error result. */
    int bName;
    int nNameRet;
    char sBase[JXLOG_NAME_SIZE];
    char sFullName[JXLOG_NAME_SIZE];
    /* The text of the tick lTick of a line (bTick: made). */
    int bTick;
    long lTick;
    size_t nTickLen;
    char sTick[LEDRO_DECIMAL_TEXT_SIZE];
} LedroLogCall;

/* The records from here to Ledro_LogCallEnd share one LedroLogCall,
   emptied here; after Ledro_LogCallEnd each record works alone again. */
LEDRO_HIDDEN void Ledro_LogCallBegin();
LEDRO_HIDDEN void Ledro_LogCallEnd();

/*
 * Ledro_LogLine with a message that is already a text: nLen bytes of
 * pText, escaped as Ledro_LogLine escapes its formatted message (the same
 * bytes as Ledro_LogLine with "%s" and the text).  The caller holds the
 * library's lock.
 */
LEDRO_HIDDEN int Ledro_LogText(char* sLogName, int nLogMode, const char* sFileName, int nLine,
                               const char* pText, size_t nLen);

#endif /* LEDRO_LOG_CALL_H */
