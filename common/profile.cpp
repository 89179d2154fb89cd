/* Placeholder until this unit is built: every function does nothing. */
#include "common/ledro_internal.h"

int GetPrivateProfileString(const char* pszSection, const char* pszEntry, char* default_value, char* pszDestination, int cbReturnBuf, char* pszFileName) { return -1; }
int GetPrivateProfileInt(const char* pszSection, const char* pszEntry, int default_value, char* pszFileName) { return default_value; }
int WritePrivateProfileString(const char* pszSection, const char* pszEntry, char* pszDestination, char* pszFileName) { return -1; }
void clearBlank(char* line) {}
int isSection(char* line) { return 0; }
int isThisSection(char* line, const char* pszSection) { return 0; }
int isThisEntry(char* line, const char* pszEntry) { return 0; }
int cutContent(char* line, char* pszDestination, int cbReturnBufSize) { return 0; }
