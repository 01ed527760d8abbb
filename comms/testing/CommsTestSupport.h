// Test support for the communications layer and the drivers built on it: a transport that reports a
// chosen set of modules, a scripted unit that records what is written and answers from a queue, and a
// fixture with a clean library state, an in-memory settings store, a recording operator sink and a
// virtual clock.
//
// Built only with the tests (target ri1100_comms_testing), never into the shared library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comms/Comms.h"
#include "comms/LibraryState.h"
#include "host/Clock.h"
#include "host/testing/HostTestSupport.h"
#include "host/transport/Transport.h"

namespace ri1100::testing {

class ModuleListTransport : public Transport {
public:
    explicit ModuleListTransport(std::vector<ModuleIdentity> modules) : modules_(std::move(modules)) {}
    std::string Describe() const override { return "test stack"; }
    bool IsSimulator() const override { return true; }
    std::vector<ModuleIdentity> ListModules() override { return modules_; }
    bool OpenUnit(int, const std::string&) override { return true; }
    void CloseUnit(int, const std::string&) override {}
    bool WriteLine(int, const std::string&, const std::string&) override { return true; }
    std::optional<std::string> ReadLine(int, const std::string&, int) override { return std::nullopt; }
    std::size_t ReadBlock(int, const std::string&, unsigned char*, std::size_t, int) override { return 0; }
    void SetTimeout(int) override {}

private:
    std::vector<ModuleIdentity> modules_;
};

// Answers ReadReply from `replies` in order (an empty string stands for "nothing waiting").
class ScriptedUnit : public CCommunicationUnit {
public:
    explicit ScriptedUnit(int maxLine = 255) : maxLine_(maxLine) {}
    int Write(const std::string& line) override {
        written.push_back(line);
        if (!answerOnWrite.empty()) {
            for (auto& reply : answerOnWrite.front()) replies.push_back(reply);
            answerOnWrite.pop_front();
        }
        return writeResult;
    }
    std::string ReadReply() override {
        ++replyReads;
        if (replies.empty()) return {};
        std::string line = replies.front();
        replies.pop_front();
        return line;
    }
    int Read(std::string& line) override {
        ++blockingReads;
        line = ReadReply();
        return !line.empty();
    }
    int Read(unsigned char*, int) override { return 0; }
    int ReadNoWait(std::string& line) override {
        line = ReadReply();
        return !line.empty();
    }
    unsigned ReadNoWait(unsigned char* buffer, int size) override {
        if (block.empty()) return 0;
        const auto n = std::min<std::size_t>(block.size(), static_cast<std::size_t>(size));
        std::copy_n(block.begin(), n, buffer);
        return static_cast<unsigned>(n);
    }
    int Open() override { return openResult; }
    int Close() override {
        ++closes;
        return 1;
    }
    int Setting(int n) const override { return n == 5 ? maxLine_ : 0; }
    const std::string& Name() const override { return name_; }

    std::vector<std::string> written;
    std::deque<std::string> replies;
    // Lines that become waiting replies when a line is written, one entry per write, in order.
    std::deque<std::vector<std::string>> answerOnWrite;
    std::vector<unsigned char> block;
    int writeResult = 1;
    int openResult = 1;
    int replyReads = 0;
    int blockingReads = 0;
    int closes = 0;

private:
    int maxLine_;
    std::string name_ = "IN";
};

// A clean library state, an in-memory settings store, a recording operator sink, a virtual clock and a
// stack of chosen modules behind the address "sim".
class CommsTest : public ::testing::Test {
protected:
    void SetUp() override {
        UnloadLibraryState();
        LoadLibraryState();
        UseModules(
            {{"G1311A", "pump"}, {"G1329A", "sampler"}, {"G1316A", "oven"}, {"G1314A", "vwd"}, {"G1315B", "dad"}});
    }
    void TearDown() override {
        UnloadLibraryState();
        RegisterSimulatorTransport(nullptr);
    }
    void UseModules(std::vector<ModuleIdentity> modules) {
        RegisterSimulatorTransport([modules] { return std::make_unique<ModuleListTransport>(modules); });
    }
    void OpenControl() { ASSERT_EQ(OpenControlConnection("sim", 40, 30000), 1); }

    // A link whose units exist, with its "IN" (or other) unit replaced by a scripted one.
    ScriptedUnit* Script(CHP1100Comms& link, const std::string& unitName = "IN", int maxLine = 255) {
        link.CheckInitialised();
        auto* unit = new ScriptedUnit(maxLine);
        link.Units().SetAt(unitName, unit);
        return unit;
    }

    // What the operator was shown.
    RecordingOperatorSink& Operator() { return operatorSink_.sink(); }

    ScopedSettingsStore settings_;
    ScopedOperatorSink operatorSink_;
    ScopedVirtualClock clock_;
};

}  // namespace ri1100::testing
