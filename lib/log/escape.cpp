/*
 * escape - the one escaping rule of every byte that reaches a log line from
 * outside the library (the host's answers, the profile, the environment):
 * a byte outside the printable range is written as "\xNN", so no such byte
 * can end a line, move the cursor of a terminal showing the log, or pose
 * as another record.
 */
#include "common/ledro_internal.h"

#define ESCAPE_FIRST_PLAIN 0x21 /* bytes kept as they are: 0x21 .. 0x7E */
#define ESCAPE_BLANK 0x20       /* also kept in a whole line */
#define ESCAPE_LAST_PLAIN 0x7E
#define ESCAPE_TEXT_LEN 4 /* "\xNN" */

int Ledro_EscapeBytes(char* dest, int nDestSize, const char* pText, int nLen, int bKeepBlank)
{
    int nFirst = bKeepBlank ? ESCAPE_BLANK : ESCAPE_FIRST_PLAIN;
    int nOut = 0;

    if (dest == NULL || nDestSize <= 0)
        return 0;
    for (int i = 0; pText != NULL && i < nLen; i++) {
        unsigned char c = (unsigned char)pText[i];
        int bPlain = c >= nFirst && c <= ESCAPE_LAST_PLAIN;
        int nNeed = bPlain ? 1 : ESCAPE_TEXT_LEN;
        if (nOut + nNeed >= nDestSize)
            break;
        if (bPlain) {
            dest[nOut] = (char)c;
        } else {
            dest[nOut] = '\\';
            dest[nOut + 1] = 'x';
            dest[nOut + 2] = gLedroHexDigits[c >> 4];
            dest[nOut + 3] = gLedroHexDigits[c & 0x0F];
        }
        nOut += nNeed;
    }
    dest[nOut] = '\0';
    return nOut;
}

int Ledro_EscapeText(char* dest, int nDestSize, const char* pText, int nLen)
{
    return Ledro_EscapeBytes(dest, nDestSize, pText, nLen, 0);
}
