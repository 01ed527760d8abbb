// Exceptions of the host platform. Both are thrown as pointers (throw new ...); whoever catches one
// last deletes it.
#pragma once

#include <string>

#include "host/Platform.h"

// A failure of the instrument connection. Code -1: the control connection is not open;
// code 0: a module was not recognised; other codes belong to the transport.
class RI1100_EXPORT CCommunicationsException : public CObject {
public:
    CCommunicationsException(int code, std::string text) : code_(code), text_(std::move(text)) {}
    int GetCode() const { return code_; }
    const std::string& GetErrorMessage() const { return text_; }
    void SetText(const std::string& text) { text_ = text; }

private:
    int code_;
    std::string text_;
};

// The platform's user exception: an operation the operator cancelled. Passed through unchanged.
class RI1100_EXPORT CUserException : public CObject {};

// Throws a new CCommunicationsException(code, text) as a pointer.
[[noreturn]] RI1100_EXPORT void ThrowCCommunicationsException(int code, const std::string& text);
