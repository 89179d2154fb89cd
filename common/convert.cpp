/* Placeholder until this unit is built: every function does nothing. */
#include "common/ledro_internal.h"

char __path[256];
void get_today_str(char* today) {}
void get_time_str(char* today) {}
long get_today_long() { return 0; }
long get_today_time() { return 0; }
long add_date(long origidate, int add) { return 0; }
void HexStrToBytes(BYTE* SouStr, int Len, BYTE* DesByte) {}
void BytesToHexStr(BYTE* SouByte, int Len, BYTE* DesStr) {}
int isDigitl(char* sca, int len) { return 0; }
void Asc2Bcd(unsigned char* vspBcdStr, unsigned char* vspAscStr, int vnConLen, unsigned char* vspType) {}
void Bcd2Asc(unsigned char* vspAscStr, unsigned char* vspBcdStr, int vnConLen, unsigned char* vspType) {}
int GetModuleFileName(void* hModule, char* name, int size) { return 0; }
char* GetExeRunPath() { return __path; }
bool LogStr(TCHAR* szLogFileName, TCHAR* szLog) { return false; }
