/*
 * A cash register in C over ledro_c.h, built twice from this one source:
 * gcc -m32 against the C shim (direct) and plain gcc against libLedroBridge
 * (bridged).  It reads commands from stdin, one a line, and answers each with
 * one line on stdout:
 *   call OP AMT [SRC]   ledro_handle -> "result=N dest=HEX bridge=HEX"
 *                       (dest: all LEDRO_DEST_SIZE bytes, filled with a
 *                       pattern before the call; bridge: the client's own
 *                       text, empty when direct or served)
 *   lasterr             ledro_get_last_err_string -> "text=HEX" or "text=null"
 *   init                ledro_error_init -> "ok"
 *   code CC             ledro_error_set_response_code -> "ok"
 *   pid                 the bridge's process id (0 direct) -> "pid=N"
 *   close               ledro_bridge_close (nothing direct) -> "ok"
 * LEDRO_DEVICE_LIBRARY names the device library of the bridged build.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ledro_c.h"

static void print_hex(const char* name, const char* data, size_t n)
{
    printf("%s=", name);
    for (size_t i = 0; i < n; ++i) printf("%02X", (unsigned char)data[i]);
}

static const char* bridge_text(void)
{
#ifdef LEDRO_BRIDGED
    return ledro_bridge_last_error();
#else
    return "";
#endif
}

int main(void)
{
    char line[8192];
    setvbuf(stdout, NULL, _IOLBF, 0);
    while (fgets(line, sizeof line, stdin) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        char* save = NULL;
        const char* word = strtok_r(line, " ", &save);
        if (word == NULL) continue;
        if (strcmp(word, "call") == 0) {
            const char* op = strtok_r(NULL, " ", &save);
            const char* amt = strtok_r(NULL, " ", &save);
            char* src = strtok_r(NULL, " ", &save);
            if (op == NULL || amt == NULL) {
                printf("usage: call OP AMT [SRC]\n");
                continue;
            }
            char dest[LEDRO_DEST_SIZE];
            for (size_t i = 0; i < sizeof dest; ++i)
                dest[i] = (char)(i < LEDRO_BILL_SIZE ? '#' : i * 7);
            int result = ledro_handle(strtol(op, NULL, 10), dest, strtol(amt, NULL, 10), src);
            printf("result=%d ", result);
            print_hex("dest", dest, sizeof dest);
            printf(" ");
            const char* text = bridge_text();
            print_hex("bridge", text, strlen(text));
            printf("\n");
        } else if (strcmp(word, "lasterr") == 0) {
            const char* text = ledro_get_last_err_string();
            if (text == NULL)
                printf("text=null\n");
            else {
                print_hex("text", text, strlen(text));
                printf("\n");
            }
        } else if (strcmp(word, "init") == 0) {
            ledro_error_init();
            printf("ok\n");
        } else if (strcmp(word, "code") == 0) {
            const char* code = strtok_r(NULL, " ", &save);
            ledro_error_set_response_code(code != NULL ? code : "");
            printf("ok\n");
        } else if (strcmp(word, "pid") == 0) {
#ifdef LEDRO_BRIDGED
            printf("pid=%ld\n", ledro_bridge_pid());
#else
            printf("pid=0\n");
#endif
        } else if (strcmp(word, "close") == 0) {
#ifdef LEDRO_BRIDGED
            ledro_bridge_close();
#endif
            printf("ok\n");
        } else {
            printf("unknown command %s\n", word);
        }
    }
    return 0;
}
