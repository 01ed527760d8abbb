/*
 * Asks isatty about standard output, so a redirected file gives false.
 */
#include <unistd.h>

#include "host/Terminal.h"

namespace ri1100 {

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

}  // namespace ri1100
