// The host's experiment record: plain text, one per sample. The instrument code only appends text.
#pragma once

#include <string>

#include "host/Platform.h"

class RI1100_EXPORT CGenericExpRecord : public CObject {
public:
    // Appends a C string to the record.
    virtual void AddText(const char* text) { text_ += text; }
    const std::string& Text() const { return text_; }
    void Clear() { text_.clear(); }

private:
    std::string text_;
};
