/*
 * escape - the one escaping rule of every byte that reaches a log line from
 * outside the library (the host's answers, the profile, the environment):
 * a byte outside the printable range is written as "\xNN", so no such byte
 * can end a line, move the cursor of a terminal showing the log, or pose
 * as another record.
 */
#include "common/ledro_internal.h"
#include "log/jxlog_internal.h"

#define ESCAPE_FIRST_PLAIN 0x21 /* bytes kept as they are: 0x21 .. 0x7E */
#define ESCAPE_BLANK 0x20       /* also kept in a whole line */
#define ESCAPE_LAST_PLAIN 0x7E
#define ESCAPE_TEXT_LEN 4 /* "\xNN" */

/* "\xNN" of c at p. */
static void PutHexEscape(char* p, unsigned int c)
{
    p[0] = '\\';
    p[1] = 'x';
    p[2] = gLedroHexDigits[c >> 4];
    p[3] = gLedroHexDigits[c & 0x0F];
}

/* c at p, as itself when c - nFirst is at most nSpan, else as "\xNN";
   returns the end. */
static char* PutByte(char* p, unsigned int c, unsigned int nFirst, unsigned int nSpan)
{
    if (c - nFirst <= nSpan) {
        *p = (char)c;
        return p + 1;
    }
    PutHexEscape(p, c);
    return p + ESCAPE_TEXT_LEN;
}

int Ledro_EscapeBytes(char* dest, int nDestSize, const char* pText, int nLen, int bKeepBlank)
{
    const unsigned int nFirst = bKeepBlank ? ESCAPE_BLANK : ESCAPE_FIRST_PLAIN;
    /* c is plain when c - nFirst, unsigned, is at most nSpan. */
    const unsigned int nSpan = ESCAPE_LAST_PLAIN - nFirst;
    int nOut = 0;

    if (dest == NULL || nDestSize <= 0)
        return 0;
    if (pText == NULL || nLen < 0)
        nLen = 0;
    const unsigned char* pIn = (const unsigned char*)pText;
    const unsigned char* pEnd = pIn + nLen;
    /* Room for every byte escaped: no byte needs its own check. */
    if ((long long)nLen * ESCAPE_TEXT_LEN < nDestSize) {
        char* p = dest;
        /* Four plain bytes are copied at once; the others one by one. */
        while (pEnd - pIn >= 4) {
            uint32_t w = JxLog_Word(pIn);
            if (JxLog_WordPlain(w, nFirst)) {
                memcpy(p, &w, sizeof(w));
                p += 4;
                pIn += 4;
                continue;
            }
            p = PutByte(p, *pIn++, nFirst, nSpan);
        }
        for (; pIn < pEnd; pIn++)
            p = PutByte(p, *pIn, nFirst, nSpan);
        *p = '\0';
        return (int)(p - dest);
    }
    for (; pIn < pEnd; pIn++) {
        unsigned int c = *pIn;
        int bPlain = c - nFirst <= nSpan;
        int nNeed = bPlain ? 1 : ESCAPE_TEXT_LEN;
        if (nOut + nNeed >= nDestSize)
            break;
        if (bPlain)
            dest[nOut] = (char)c;
        else
            PutHexEscape(dest + nOut, c);
        nOut += nNeed;
    }
    dest[nOut] = '\0';
    return nOut;
}

int Ledro_EscapeText(char* dest, int nDestSize, const char* pText, int nLen)
{
    return Ledro_EscapeBytes(dest, nDestSize, pText, nLen, 0);
}
