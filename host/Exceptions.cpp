/*
 * Allocates the exception on the heap, so handlers must catch a pointer.
 */
#include "host/Exceptions.h"

void ThrowCCommunicationsException(int code, const std::string& text) {
    throw new CCommunicationsException(code, text);
}
