// The exported autosampler injecting the runs of a batch with overlapped injection: the next sample it is
// sent is the next run the host published, and none follows the last run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "autosampler/HP1100AutoSampler.h"
#include "autosampler/RI1100VidevuvAutoSampler.h"
#include "comms/Configuration.h"
#include "comms/testing/CommsTestSupport.h"
#include "host/InletContext.h"
#include "tray/RackControl.h"

namespace ri1100::testing {
namespace {

// A well-plate sampler method with overlapped injection; on the built-in 100-vial bed vessel n of the
// first column is at "1,1,n,1".
std::string Method(const std::string& nextVial) {
    return R"([autosampler]
vial = 0
draw_speed = 100.0
injection_volume = 5.0
next_injection_volume = 1.0
eject_speed = 150
injection_position = 0.0
stop_time = 10.0
sample_temperature = 4.0
thermostat = false
vial_reference = "1,1:5"
next_vial_reference = ")" +
           nextVial + R"("
[autosampler.injector]
injection_mode = 0
bypass = false
overlap = true
overlap_time_given = false
overlap_time = 0.0
wtad = 0.0
sfof = 0.0
mprm = [0.0, 0.0, 0.0]
[autosampler.wash]
wash_1 = 0
wash_vial_reference = ""
wash_2 = 0
wash_3 = 0
program_wash = false
pre_draw_wash_1 = 0
pre_draw_wash_vial_reference = ""
pre_draw_wash_2 = 0
pre_draw_wash_3 = 0
)";
}

InletRun MakeRun(const std::string& name, const std::string& vial, float volume, int injection, int injections) {
    InletRun run;
    run.name = name;
    run.vial = vial;
    run.injectionVolume = volume;
    run.rawFile = name + ".mzML";
    run.injection = injection;
    run.injections = injections;
    return run;
}

class OverlappedInjectionTest : public CommsTest {
protected:
    void SetUp() override {
        CommsTest::SetUp();
        CHP1100RackControl defaults;
        defaults.SetDefaults();
        CHP1100RackControl rack;
        ASSERT_EQ(rack.SetCurrentBed("100100100100"), 1);
        ClearAcquisitionContext();
        UseModules({{"G1311A", "DE10000001 A.06.10 quaternary pump"}, {"G1367A", "DE10000002 A.06.10 sampler"}});
        OpenControl();
        sampler_ = std::make_unique<CRI1100VidevuvAutoSampler>();
        ASSERT_EQ(sampler_->InitialiseComms(), 1);
        SetHasTempControlledAutoSampler(0);
        SetAutosamplerType(2);
        in_ = Script(sampler_->Driver()->Link(), "IN");
        Script(sampler_->Driver()->Link(), "EV");
    }
    void TearDown() override {
        ClearAcquisitionContext();
        sampler_.reset();
        CommsTest::TearDown();
    }
    std::string WriteMethod(const std::string& name, const std::string& text) {
        std::ofstream(data_.File(name + ".HP1100.toml")) << text;
        return data_.File(name);
    }
    // The overlap part of the injector line that starting `run` sends.
    std::string OverlapSentFor(const std::string& method, const InletRun& run) {
        in_->written.clear();
        for (int i = 0; i < 4; ++i) in_->answerOnWrite.push_back({"RA 0000"});
        EXPECT_EQ(sampler_->StartMethod(method, run.vial, run.injectionVolume), 1);
        sampler_->Driver()->Stop();
        if (in_->written.empty()) return "<nothing sent>";
        const std::string& line = in_->written.front();
        const std::size_t from = line.find("OVLP "), to = line.find(";VBYP");
        if (from == std::string::npos || to == std::string::npos) return line;
        return line.substr(from, to - from);
    }

    ScopedDataDirectory data_{"batch-overlap"};
    std::unique_ptr<CRI1100VidevuvAutoSampler> sampler_;
    ScriptedUnit* in_ = nullptr;
};

TEST_F(OverlappedInjectionTest, EachRunPreparesTheNextRunOfTheBatchAndTheLastNone) {
    const std::vector<InletRun> runs = {MakeRun("Std-1", "1,1:7", 2.5f, 1, 2), MakeRun("Std-2", "1,1:7", 2.5f, 2, 2),
                                        MakeRun("Blank", "1,1:8", 10.0f, 1, 1)};
    SetAcquisitionRuns(runs);
    const std::string noNext = WriteMethod("overlap", Method(""));
    const std::string methodNext = WriteMethod("overlap-next", Method("1,1:9"));
    struct Case {
        int run;
        std::string method;
        std::string overlap;
    };
    const Case cases[] = {
        // The second injection of a sample comes from the same vial.
        {1, noNext, "OVLP 1,1,0.0;NAPS 1,1,7,1;NVOL 2.5"},
        {2, noNext, "OVLP 1,1,0.0;NAPS 1,1,8,1;NVOL 10.0"},
        // The last run has no next run: nothing more to prepare, unless the method names a vial itself.
        {3, noNext, "OVLP 1,1,0.0"},
        {3, methodNext, "OVLP 1,1,0.0;NAPS 1,1,9,1;NVOL 1.0"},
        // A batch's run overrides the method's own next vial.
        {1, methodNext, "OVLP 1,1,0.0;NAPS 1,1,7,1;NVOL 2.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.run) + " " + c.method);
        SetAcquisitionSampleNumber(c.run);
        EXPECT_EQ(OverlapSentFor(c.method, runs[static_cast<std::size_t>(c.run - 1)]), c.overlap);
    }

    // Outside a batch the method's next vial is the next sample.
    ClearAcquisitionContext();
    EXPECT_EQ(OverlapSentFor(methodNext, runs[0]), "OVLP 1,1,0.0;NAPS 1,1,9,1;NVOL 1.0");
    EXPECT_EQ(OverlapSentFor(noNext, runs[0]), "OVLP 1,1,0.0");
}

}  // namespace
}  // namespace ri1100::testing
