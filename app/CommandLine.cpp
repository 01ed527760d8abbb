/*
 * Explains a command line that CLI11 refused by walking argv a second time, from the top command
 * down through the subcommands it names. The walk passes over options and their values and stops
 * at the first word that is no subcommand where one is required; that word is then compared with
 * the names allowed there. If no such word turns up, the answer is a list of commands to choose
 * from or CLI11's own message, depending on where the walk ended. A second, independent part gives
 * exit codes their words.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "app/ExitCodes.h"
#include "host/Text.h"

namespace ri1100::app {

namespace {

std::vector<std::string> CommandNames(CLI::App& app) {
    // With a filter, get_subcommands searches all the subcommands defined; without one it would
    // return only those already parsed. The filter drops nameless entries, which is how CLI11
    // keeps option groups.
    std::vector<std::string> names;
    for (CLI::App* sub : app.get_subcommands([](CLI::App* candidate) { return !candidate->get_name().empty(); }))
        names.push_back(sub->get_name());
    return names;
}

CLI::App* Subcommand(CLI::App& app, const std::string& name) {
    // check_name also accepts aliases and follows the command's case setting, so the caller takes
    // the name from the result and not from the typed word.
    const auto found = app.get_subcommands(
        [&](CLI::App* candidate) { return !candidate->get_name().empty() && candidate->check_name(name); });
    return found.empty() ? nullptr : found.front();
}

// True when the option, looked up from `app` up to the top, takes a value in the next argument.
bool TakesValue(CLI::App& app, const std::string& token) {
    for (CLI::App* level = &app; level != nullptr; level = level->get_parent()) {
        if (const CLI::Option* option = level->get_option_no_throw(token)) return option->get_type_size_max() > 0;
    }
    // An option no level knows counts as taking no value, so the argument after it is still looked
    // at as a possible command.
    return false;
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// "lc1100 pump run" -> "pump run".
std::string WithoutProgram(const std::string& command) { return command.substr(command.find(' ') + 1); }

}  // namespace

std::vector<std::string> ClosestNames(const std::string& typed, const std::vector<std::string>& names) {
    std::vector<std::pair<std::size_t, std::string>> scored;
    // One error is allowed for each three letters typed, but at least 1 and at most 3: "stat"
    // allows 1, a word of six letters 2, one of nine or more 3.
    const std::size_t allowed = std::max<std::size_t>(1, std::min<std::size_t>(3, typed.size() / 3));
    for (const std::string& name : names) {
        std::size_t distance = EditDistance(typed, name);
        // A beginning typed whole counts as close ("stat" for "status").
        if (typed.size() >= 3 && name.size() > typed.size() && EditDistance(typed, name.substr(0, typed.size())) == 0)
            distance = std::min<std::size_t>(distance, 1);
        if (distance <= allowed) scored.emplace_back(distance, name);
    }
    // A stable sort keeps names at the same distance in the order they were given.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> closest;
    for (std::size_t i = 0; i < scored.size() && i < 3; ++i) closest.push_back(scored[i].second);
    return closest;
}

std::string UsageProblem(CLI::App& app, int argc, char** argv, const CLI::ParseError& error) {
    CLI::App* current = &app;
    std::string command = "lc1100";
    for (int i = 1; i < argc; ++i) {
        const std::string token = argv[i];
        if (token == "--") break;
        if (token.size() > 1 && token[0] == '-') {
            // "--speed=10" carries its value in the same argument, while "--speed 10" needs the
            // next one skipped, or "10" would be taken for an unknown command.
            if (token.find('=') == std::string::npos && TakesValue(*current, token)) ++i;
            continue;
        }
        if (CLI::App* sub = Subcommand(*current, token)) {
            current = sub;
            command += " " + sub->get_name();
            continue;
        }
        const std::vector<std::string> names = CommandNames(*current);
        // Where no subcommand is required, an unmatched word may be a plain argument such as a
        // file name, so the walk goes on.
        if (current->get_require_subcommand_min() > 0 && !names.empty()) {
            std::string message = "unknown command \"" + token + "\" for " + command;
            const std::vector<std::string> closest = ClosestNames(token, names);
            for (std::size_t i = 0; i < closest.size(); ++i)
                message +=
                    (i == 0 ? "; did you mean \"" : " or \"") + WithoutProgram(command + " " + closest[i]) + "\"";
            if (!closest.empty()) message += "?";
            return message + "\n  commands: " + Joined(names) + "\n  (" + command + " --help describes them)";
        }
    }
    const std::vector<std::string> names = CommandNames(*current);
    if (current->get_require_subcommand_min() > 0 && !names.empty())
        return command + " needs a command: " + Joined(names) + "\n  (" + command + " --help describes them)";
    return std::string(error.what()) + "\n  (" + command + " --help describes the command line)";
}

const char* ExitCodeName(int code) {
    switch (code) {
    case kExitOk:
        return "ok";
    case kExitFailure:
        return "failed";
    case kExitInstrumentError:
        return "instrument error";
    case kExitCommunication:
        return "communication failure";
    case kExitUsage:
        return "wrong command line";
    case kExitInterrupted:
        return "interrupted";
    case kExitOutputClosed:
        return "standard output closed";
    case kExitTerminated:
        return "terminated";
    default:
        return "failed";
    }
}

}  // namespace ri1100::app
