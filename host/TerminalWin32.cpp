// A console answers for its mode; a file, a pipe or the null device does not.
#include <windows.h>

#include "host/Terminal.h"

namespace ri1100 {

bool StandardOutputIsTerminal() {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return output != nullptr && output != INVALID_HANDLE_VALUE && ::GetFileType(output) == FILE_TYPE_CHAR &&
           ::GetConsoleMode(output, &mode) != 0;
}

}  // namespace ri1100
