/*
 * version - which Ledro build this library is.  ledro_version is the one
 * export beside the operations: the bare version ("1.0.0") for programs to
 * read with dlsym or to link against.  The second text, never read, is for
 * people: `strings libLedroDll.so | grep Ledro` shows it.
 */
#include "ledro.h"
#include "ledro/version.h"

const char ledro_version[] = LEDRO_VERSION;

__attribute__((used)) static const char kLedroIdent[] =
    "libLedroDll.so (Ledro) " LEDRO_VERSION;
