/* Placeholder until this unit is built: every function does nothing. */
#include "common/ledro_internal.h"

int Sock_SndRecv(const char* addr, int port, const char* src, int srcLen, BYTE* dest, int* destLen, int* rtnError) { *rtnError = 1; return 1; }
int WSAGetLastError() { return 0; }
void Sock_SetDumpMask(int nOffset, int nLen) {}
