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
 *   threads N OP AMT    N threads make the call at once -> "results=R,R,..."
 *   fork OP AMT         a forked child makes the call -> "child result=N
 *                       pid=P" (P its own bridge's process id)
 * LEDRO_DEVICE_LIBRARY names the device library of the bridged build.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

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

static long bridge_pid(void)
{
#ifdef LEDRO_BRIDGED
    return ledro_bridge_pid();
#else
    return 0;
#endif
}

struct thread_call {
    pthread_t thread;
    long op, amt;
    int result;
};

static void* thread_main(void* arg)
{
    struct thread_call* c = arg;
    char dest[LEDRO_DEST_SIZE];
    memset(dest, 0, sizeof dest);
    c->result = ledro_handle(c->op, dest, c->amt, NULL);
    return NULL;
}

static void run_threads(int n, long op, long amt)
{
    struct thread_call calls[16];
    if (n < 1 || n > 16) {
        printf("threads: 1 to 16\n");
        return;
    }
    for (int i = 0; i < n; ++i) {
        calls[i].op = op;
        calls[i].amt = amt;
        calls[i].result = -1;
        pthread_create(&calls[i].thread, NULL, thread_main, &calls[i]);
    }
    printf("results=");
    for (int i = 0; i < n; ++i) {
        pthread_join(calls[i].thread, NULL);
        printf("%s%d", i ? "," : "", calls[i].result);
    }
    printf("\n");
}

static void run_forked(long op, long amt)
{
    int fds[2];
    if (pipe(fds) != 0) return;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        char dest[LEDRO_DEST_SIZE];
        memset(dest, 0, sizeof dest);
        int result = ledro_handle(op, dest, amt, NULL);
        dprintf(fds[1], "child result=%d pid=%ld\n", result, bridge_pid());
        _exit(0);
    }
    close(fds[1]);
    char text[128];
    ssize_t n = read(fds[0], text, sizeof text - 1);
    close(fds[0]);
    waitpid(pid, NULL, 0);
    text[n > 0 ? n : 0] = '\0';
    printf("%s", n > 0 ? text : "child said nothing\n");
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
            printf("pid=%ld\n", bridge_pid());
        } else if (strcmp(word, "threads") == 0 || strcmp(word, "fork") == 0) {
            const int threads = strcmp(word, "threads") == 0;
            const char* n = threads ? strtok_r(NULL, " ", &save) : "1";
            const char* op = strtok_r(NULL, " ", &save);
            const char* amt = strtok_r(NULL, " ", &save);
            if (n == NULL || op == NULL || amt == NULL) {
                printf("usage: threads N OP AMT | fork OP AMT\n");
                continue;
            }
            if (threads)
                run_threads(atoi(n), strtol(op, NULL, 10), strtol(amt, NULL, 10));
            else
                run_forked(strtol(op, NULL, 10), strtol(amt, NULL, 10));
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
