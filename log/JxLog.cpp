/* Placeholder until this unit is built: every function does nothing. */
#include "common/ledro_internal.h"

FILE* fp;
int JxLog(char* sLogName, int nLogMode, const char* sFileName, const int nLine, const char* sFmt, ...) { return 0; }
int OpenLogFile(char* sLogFilePath, char* sLogName, int nLogSwitchMode, int nLogSize, char* sDateTime) { return 0; }
int ReplaceEnvVar(char* str) { return 0; }
int ConvertEnv(char* str) { return 0; }
