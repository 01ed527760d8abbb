// Registration functions of the module models under sim/models/. Each is defined by the model files of its
// kind and called once from RegisterBuiltInModels() when such files are present in the build:
//   sim/models/Pump*.cpp  -> RegisterPumpModels()   (pumps: G1311, G1312, G1310, G1376 ...)
//   sim/models/Oven*.cpp  -> RegisterOvenModels()   (column compartment: G1316)
// A registration function calls ri1100::sim::RegisterModel(prefix, factory) for each kind it serves.
#pragma once

namespace ri1100::sim {

void RegisterPumpModels();
void RegisterOvenModels();

}  // namespace ri1100::sim
