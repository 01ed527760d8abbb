// The shared status library: integer status items that the acquisition host publishes (run number ...).
#pragma once

#include "host/Platform.h"

// Nonzero when the item exists; value is left unchanged otherwise.
RI1100_EXPORT int QvStatusGetInt(int item, int& value);
RI1100_EXPORT void QvStatusSetInt(int item, int value);
RI1100_EXPORT void QvStatusClear();

// Items used by the instrument code.
constexpr int QV_STATUS_RUN_NUMBER = 1;
constexpr int QV_STATUS_SAMPLE_NUMBER = 2;
