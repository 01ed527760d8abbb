// A rack file of any content is loaded into the bed record set, converted to a bed layout and back,
// queried, and saved with its derived plate and spacing keys. The rack files are in memory, behind the
// storage interface the profile reader and writer use on the disk; the plate files stay on the disk, where
// the plate control checks that a plate's file exists before it reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/DataDirectory.h"
#include "host/Profile.h"
#include "host/Registry.h"
#include "host/testing/FuzzSupport.h"
#include "tray/IniText.h"
#include "tray/RackControl.h"

namespace {

void SetUpOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    ri1100::SetDataDirectory(ri1100::fuzzing::ScratchDirectory("ri1100-tray-fuzz"));
    ri1100::SetSettingsStore(ri1100::SettingsStore::InMemory());
    ri1100::fuzzing::UseMemoryProfileFiles({GetPlateDirectory()});
    CHP1100PlateControl plate;
    plate.Agilent96WellPlate();
}

}  // namespace

// A bed layout that does not load is reported as a warning, for many inputs.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    ri1100::fuzzing::QuietStderr(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SetUpOnce();
    const std::string path = ri1100::tray::RackFilePath("Fuzz");
    ri1100::fuzzing::WriteProfileFile(path, std::string(reinterpret_cast<const char*>(data), size));
    ri1100::ForgetIniFile(path);

    CHP1100RackControl rack;
    CBedRecordSet& bed = rack.GetBedRecordSet();
    bed.LayoutName() = "Fuzz";
    bed.DoIniFileExchange(0);
    bed.LoadToBedLayout();
    for (int column = -1; column <= 4; ++column) {
        for (int row = -1; row <= 4; ++row) {
            bed.GetXPosForColumnRow(column, row);
            bed.GetYPosForColumnRow(column, row);
            bed.IsRotated(column, row);
            bed.GetRackName(column, row);
        }
        // The plate name reads the column's list from the file, once per column: rows 1 to 6 take its first
        // name, later ones and, in a short list, the last again.
        rack.GetPlateNameAt(column, column + 2);
        bed.NumberOfRowsInCol(column);
        bed.GetSpacingForColumn(column);
    }
    char letter = '?';
    bed.ConvertAbsoluteToRelativePlateRef("1,1", letter);
    bed.IsPlateInBedLayout("Agilent 96 Well Plate");
    bed.LoadFromBedLayout();
    bed.LayoutName() = "Fuzz";
    bed.DoIniFileExchange(1);
    // Nothing of this input stays allocated: libFuzzer runs an input again, to look for a leak, whenever it
    // leaves more blocks allocated than it found. The plate file and the lists, the same for every input,
    // stay parsed.
    ri1100::ForgetIniFile(path);
    return 0;
}
