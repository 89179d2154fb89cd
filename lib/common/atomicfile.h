/*
 * atomicfile.h - the library's file machinery, shared by the profile
 * writer and the journal: a file's folder, a folder sync, a regular file
 * opened without blocking, a whole new copy written beside a file and
 * renamed over it, the writer lock on a file that a rename may replace,
 * and the temporary copies that writers killed before their rename left.
 * Nothing here is exported; nothing here logs.
 */
#ifndef LEDRO_ATOMICFILE_H
#define LEDRO_ATOMICFILE_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/ledro_internal.h"

/* The errno of a name that is not a regular file (open(2) never gives it
   for the flags used here). */
#define FILE_NOT_REGULAR EINVAL

/* The length of pszPath's folder part with its last "/" (0: a bare name). */
LEDRO_HIDDEN size_t File_DirLen(const char* pszPath);

/* Makes a created or renamed name durable: syncs the folder holding it. */
LEDRO_HIDDEN void File_SyncFolder(const char* pszPath);

/*
 * Opens pszPath with nFlags (nMode with O_CREAT) without blocking and
 * without becoming a terminal's, and keeps its status in *pSt.  Anything
 * but a regular file is closed again.  Returns the descriptor, or -1 with
 * errno (FILE_NOT_REGULAR for another kind of file).
 */
LEDRO_HIDDEN int File_OpenRegular(const char* pszPath, int nFlags, mode_t nMode,
                                  struct stat* pSt);

/*
 * The writer lock: an exclusive flock on *pFd, pszPath opened with nFlags
 * (status *pSt), held until its new copy has replaced it.  A lock got on a
 * file that another writer's rename replaced meanwhile is let go and taken
 * on the new file (*pFd, *pSt follow).  Returns 1 held on the current file,
 * 0 not had (the caller goes on unlocked), -1 with errno (*pFd closed, -1)
 * when the successor cannot be opened.
 */
LEDRO_HIDDEN int File_LockCurrent(int* pFd, struct stat* pSt, const char* pszPath,
                                  int nFlags);

/*
 * A fresh temporary copy "<dir>/.<name>.XXXXXX" beside pszPath (same
 * folder, same file system), its name in szTmp (nSize bytes), with *pSt's
 * owner and group where the process may set them and its permission bits.
 * Returns the descriptor, or -1 with errno (nothing left behind).
 */
LEDRO_HIDDEN int File_OpenTempCopy(const char* pszPath, const struct stat* pSt, char* szTmp,
                                   size_t nSize);

/*
 * Ends a temporary copy: with bReplace it is synced, closed and renamed
 * over pszPath; else, or when a step fails, closed and removed.  The folder
 * is not synced (File_SyncFolder, once the caller's lock is let go).
 * Returns 0, or the errno of the step that failed.
 */
LEDRO_HIDDEN int File_Replace(int fd, const char* szTmp, const char* pszPath, int bReplace);

/*
 * Removes the temporary copies ".<name>.XXXXXX" beside pszPath that writers
 * killed before their rename left.  The caller holds pszPath's writer lock:
 * every live writer holds it while its copy exists.
 */
LEDRO_HIDDEN void File_RemoveStaleCopies(const char* pszPath);

#endif /* LEDRO_ATOMICFILE_H */
