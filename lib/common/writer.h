/*
 * writer.h - whole writes to a file descriptor, and a buffered writer over
 * a caller's buffer, shared by the profile writer and the log's records.
 * Nothing here is exported.
 */
#ifndef LEDRO_WRITER_H
#define LEDRO_WRITER_H

#include <stddef.h>

#include "common/ledro_internal.h"

/*
 * Writes all nLen bytes of pData to nFd, going on after short and
 * interrupted writes.  Returns 0, or -1 with errno as the failing write left
 * it (EIO when a write wrote nothing).
 */
LEDRO_HIDDEN int Ledro_WriteAll(int nFd, const char* pData, size_t nLen);

/* Bytes gathered for one file in the caller's buffer.  After the first
   failed write (nErr its errno) nothing more is written: a record or copy
   cut by a full disk gets no later pieces. */
typedef struct LedroWriter {
    int nFd;
    int nErr;
    size_t nLen;
    size_t nCap;
    char* pBuf;
} LedroWriter;

/* Starts a writer for nFd over pBuf (nCap bytes, at least 1). */
LEDRO_HIDDEN void Ledro_WriterInit(LedroWriter* pOut, int nFd, char* pBuf, size_t nCap);

/* Adds nLen bytes, writing the buffer out whenever it is full. */
LEDRO_HIDDEN void Ledro_WriterPut(LedroWriter* pOut, const char* pData, size_t nLen);

/* Adds a zero-terminated text. */
LEDRO_HIDDEN void Ledro_WriterText(LedroWriter* pOut, const char* szText);

/* Room for nLen bytes at the end of what is gathered, to be filled in
   place and taken with Ledro_WriterTake; NULL when the buffer has less
   room or a write failed (Ledro_WriterPut then, which writes the same
   bytes). */
LEDRO_HIDDEN char* Ledro_WriterSpace(LedroWriter* pOut, size_t nLen);

/* Takes nLen bytes filled in at Ledro_WriterSpace's pointer (at most the
   room asked for). */
LEDRO_HIDDEN void Ledro_WriterTake(LedroWriter* pOut, size_t nLen);

/* Writes out what is gathered (nothing after a failed write). */
LEDRO_HIDDEN void Ledro_WriterFlush(LedroWriter* pOut);

#endif /* LEDRO_WRITER_H */
