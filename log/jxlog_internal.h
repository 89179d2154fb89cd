/*
 * jxlog_internal.h - what the writers of the logging unit share.
 */
#ifndef JXLOG_INTERNAL_H
#define JXLOG_INTERNAL_H

#include "common/ledro_internal.h"

/* Level threshold: a record whose level is greater writes nothing. */
#define JXLOG_MAX_LEVEL 99
/* Room for sLogTime, "%Y-%m-%d %H:%M:%S" (19 characters). */
#define JXLOG_TIME_SIZE 20
/* Directory used when LOG_FILE_PATH is unset or empty (line writer, dumps). */
#define JXLOG_DEFAULT_DIR "$HOME/log"

/*
 * Opens today's log file for one record: reads the directory from
 * LOG_FILE_PATH (sDefaultDir when unset or empty), takes the local time once
 * into sLogTime (JXLOG_TIME_SIZE bytes) and the file date-time, and calls
 * OpenLogFile in daily mode.  On success fp is open with the unit's static
 * stream buffer; the caller writes its record and calls JxLog_Close.
 * Returns 0 or errno + 40000 (40036 when a name would not fit its buffer).
 */
LEDRO_HIDDEN int JxLog_Open(char* sLogName, const char* sDefaultDir, char* sLogTime);

/* Flushes and closes fp; fp keeps the closed handle's value. */
LEDRO_HIDDEN void JxLog_Close();

#endif /* JXLOG_INTERNAL_H */
