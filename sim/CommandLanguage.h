// The simulator's own reader of the modules' command language (kept apart from the drivers' formatting on
// purpose: a driver that writes a malformed line fails against the simulator instead of agreeing with itself).
//
//   line     := group { ";" group } [ "!" ]
//   group    := keyword [ "?" ] [ " " arguments ]
//   keyword  := word { ":" word }            word: letters, digits, "_", "*", "#"
//   arguments:= value { "," value }          a value may be quoted with '"' or with '\''
// Spaces around groups and values are ignored ("USET; DELU!" is two groups). ';', ',' and '!' inside a quoted
// value do not separate; inside a value quoted with one kind of quote the other kind is an ordinary character. A line
// that a driver split in two (the first part closed with "!") is two complete lines in this grammar.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ri1100::sim {

struct Command {
    std::string keyword;              // "ACT:FLOW", upper case as written
    bool query = false;               // "ACT:FLOW?"
    std::string argument;             // the text after the keyword, trimmed: "0.50,2.0"
    std::vector<std::string> values;  // the argument split at ',' (quotes removed from quoted values)
    std::string text;                 // the group as written, trimmed
    std::string error;                // why the group is malformed; empty when it is well formed
};

struct CommandLine {
    std::vector<Command> commands;
    bool terminated = false;  // the line ended with "!"
    std::string error;        // why the line as a whole is malformed (unterminated quoted value, text after "!")
};

CommandLine ParseCommandLine(std::string_view line);

// Helpers for models: a value as a number; false when it is not one (the whole value must be numeric).
bool ParseInt(const std::string& value, long& out);
bool ParseInt(const std::string& value, long long& out);  // 64 bits on every platform
bool ParseDouble(const std::string& value, double& out);

}  // namespace ri1100::sim
