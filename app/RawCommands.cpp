#include "app/RawCommands.h"

#include <filesystem>
#include <iostream>
#include <sstream>

#include "app/AppContext.h"
#include "host/DataDirectory.h"
#include "host/StringF.h"

namespace ri1100::app {

namespace {

[[noreturn]] void Fail(const std::string& message) { throw CLI::RuntimeError(message, 1); }

// A raw file named on the command line: as given, else from the data directory's data/ folder.
std::string ResolveRawFile(const std::string& file) {
    if (std::filesystem::exists(file) || std::filesystem::path(file).has_parent_path()) return file;
    const std::string stored = DataSubdirectory("data") + "/" + file;
    return std::filesystem::exists(stored) ? stored : file;
}

void InfoCommand(const std::string& file) {
    StartHost();  // the data directory only: no instrument is contacted
    const std::string path = ResolveRawFile(file);
    const RawFileSummary summary = ReadRawFile(path);
    if (!summary.readable) Fail(summary.error);
    std::cout << RawFileInfoText(path, summary);
}

void RecoverCommand(const std::string& file) {
    StartHost();
    const std::string path = ResolveRawFile(file);
    const RawFileRecovery recovery = RecoverRawFile(path);
    switch (recovery.outcome) {
    case RawFileRecovery::Outcome::Failed:
        Fail(recovery.error);
    case RawFileRecovery::Outcome::AlreadyComplete:
        std::cout << path << ": complete already, " << recovery.scansKept << " scans; nothing changed\n";
        return;
    case RawFileRecovery::Outcome::Recovered:
        std::cout << path << ": recovered, " << recovery.scansKept << " scans kept";
        if (recovery.scansDropped > 0) std::cout << ", " << recovery.scansDropped << " damaged or cut short dropped";
        std::cout << "\n";
        return;
    }
}

}  // namespace

std::string RawFileInfoText(const std::string& path, const RawFileSummary& summary) {
    std::ostringstream text;
    text << "File:         " << path << "\n";
    text << "Scans:        " << summary.scans;
    if (summary.checksum != RawChecksumState::Unfinished && summary.declaredScans != summary.scans)
        text << " (the file says " << summary.declaredScans << ")";
    text << "\n";
    if (summary.scans > 0) {
        text << "Time:         " << CStringF::Format("%.4f", summary.firstTimeMin) << " to "
             << CStringF::Format("%.4f", summary.lastTimeMin) << " min\n";
    }
    if (summary.hasWavelengths) {
        text << "Wavelengths:  " << CStringF::Format("%.1f", summary.lowestWavelengthNm) << " to "
             << CStringF::Format("%.1f", summary.highestWavelengthNm) << " nm\n";
    }
    if (summary.run.windowStartNm != 0 || summary.run.windowEndNm != 0)
        text << "Window:       " << summary.run.windowStartNm << " to " << summary.run.windowEndNm << " nm\n";
    if (!summary.run.startTimeStamp.empty()) text << "Started:      " << summary.run.startTimeStamp << "\n";
    if (summary.damagedScans > 0) text << "Damaged:      " << summary.damagedScans << " spectra do not decode\n";
    if (summary.truncatedScan) text << "Cut short:    the last spectrum is incomplete\n";
    text << "Checksum:     " << RawChecksumStateName(summary.checksum);
    if (summary.checksum == RawChecksumState::Unfinished) text << " (lc1100 raw recover makes it whole)";
    text << "\n";
    if (summary.checksum != RawChecksumState::Unfinished)
        text << "Index:        " << (summary.indexMatches ? "matches the spectra" : "does not match the spectra")
             << "\n";
    return text.str();
}

void AddRawCommands(CLI::App& app) {
    auto* raw = app.add_subcommand("raw", "Raw data files of diode-array acquisition (indexed mzML)");
    raw->require_subcommand(1);

    static std::string infoFile;
    auto* info = raw->add_subcommand("info", "Scans, time and wavelength range, index and checksum of a raw file");
    info->add_option("FILE", infoFile, "Raw data file (as given, else in the data directory's data/ folder)")
        ->required();
    info->callback([] { InfoCommand(infoFile); });

    static std::string recoverFile;
    auto* recover =
        raw->add_subcommand("recover", "Make a raw file left unfinished whole, keeping every spectrum it holds");
    recover->add_option("FILE", recoverFile, "Raw data file (as given, else in the data directory's data/ folder)")
        ->required();
    recover->callback([] { RecoverCommand(recoverFile); });
}

}  // namespace ri1100::app
