/*
 * writer.cpp - whole writes and the buffered writer of writer.h.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "common/syscall.h"
#include "common/writer.h"

int Ledro_WriteAll(int nFd, const char* pData, size_t nLen)
{
    while (nLen > 0) {
        ssize_t n = Sys_Write(nFd, pData, nLen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        pData += n;
        nLen -= (size_t)n;
    }
    return 0;
}

void Ledro_WriterInit(LedroWriter* pOut, int nFd, char* pBuf, size_t nCap)
{
    pOut->nFd = nFd;
    pOut->nErr = 0;
    pOut->nLen = 0;
    pOut->nCap = nCap;
    pOut->pBuf = pBuf;
}

void Ledro_WriterFlush(LedroWriter* pOut)
{
    if (pOut->nErr == 0 && pOut->nLen > 0 &&
        Ledro_WriteAll(pOut->nFd, pOut->pBuf, pOut->nLen) != 0)
        pOut->nErr = errno != 0 ? errno : EIO;
    pOut->nLen = 0;
}

void Ledro_WriterPut(LedroWriter* pOut, const char* pData, size_t nLen)
{
    while (nLen > 0 && pOut->nErr == 0) {
        if (pOut->nLen == pOut->nCap)
            Ledro_WriterFlush(pOut);
        size_t nRoom = pOut->nCap - pOut->nLen;
        size_t nTake = nLen < nRoom ? nLen : nRoom;
        memcpy(pOut->pBuf + pOut->nLen, pData, nTake);
        pOut->nLen += nTake;
        pData += nTake;
        nLen -= nTake;
    }
}

void Ledro_WriterText(LedroWriter* pOut, const char* szText)
{
    Ledro_WriterPut(pOut, szText, strlen(szText));
}

char* Ledro_WriterSpace(LedroWriter* pOut, size_t nLen)
{
    if (pOut->nErr != 0 || pOut->nCap - pOut->nLen < nLen)
        return NULL;
    return pOut->pBuf + pOut->nLen;
}

void Ledro_WriterTake(LedroWriter* pOut, size_t nLen)
{
    pOut->nLen += nLen;
}
