/* Placeholder until this unit is built: every function does nothing. */
#include "common/ledro_internal.h"

int JxDebugString(char* sLogName, int nLogMode, const char* sFileName, const int nLine, const char* psBuf, int nBufLen) { return 0; }
int JxDebugJsonString(char* sLogName, int nLogMode, char* sFileName, int nLine, char* psBuf, int nBufLen) { return 0; }
int FormatJsonString(char* psBuf, int nBufLen, char* psOutBuf) { return 0; }
