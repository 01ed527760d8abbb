// Whether the program writes to a person at a terminal (progress bars, colours) or to a file or pipe.
#pragma once

namespace ri1100 {

// True when standard output is a terminal: a tty on POSIX systems, a console on Windows (the null device,
// which the C runtime there counts as a terminal too, is not one).
bool StandardOutputIsTerminal();

}  // namespace ri1100
