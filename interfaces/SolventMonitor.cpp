// The solvent monitor report: the pump's flow and the share of each solvent channel as one line of XML
// for the host's solvent consumption model.
#include "host/StringF.h"
#include "interfaces/DeviceInterfaces.h"

namespace {

// An input channel's composition is its share with the sign reversed (a channel delivering nothing is
// -0.000000), so that the inputs and the output of 100 sum to zero.
std::string InputConnectionPoint(const char* channel, float percent) {
    std::string point = "<connectionPoint>";
    point += CStringF::Format("<name>%s</name>", channel);
    point += "<type>Input</type>";
    point += CStringF::Format("<composition>%f</composition>", -static_cast<double>(percent));
    point += "</connectionPoint>";
    return point;
}

}  // namespace

bool CPump::FormatSolventMonitorUpdate(CInletSystemStatus& status, std::string& output, std::string pumpName) {
    output.clear();
    output += "<solventMonitorModel>";
    output += "<pump>";
    output += "<name>" + ri1100::EscapeXml(pumpName) + "</name>";
    output += CStringF::Format("<flowRate>%f</flowRate>", static_cast<double>(status.GetFlow()));
    output += InputConnectionPoint("A", status.GetPercentA());
    output += InputConnectionPoint("B", status.GetPercentB());
    output += InputConnectionPoint("C", status.GetPercentC());
    output += InputConnectionPoint("D", status.GetPercentD());
    output += "<connectionPoint>";
    output += "<name>Output</name>";
    output += "<type>Output</type>";
    output += "<composition>100</composition>";
    output += "</connectionPoint>";
    output += "</pump>";
    output += "</solventMonitorModel>";
    return true;
}
