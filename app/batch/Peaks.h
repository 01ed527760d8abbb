// Peaks of a chromatogram (time, intensity), found the simple, documented way (docs/sample-lists.md):
//   1. smoothing: a quadratic Savitzky-Golay filter (keeps the height and width of a peak that spans
//      several points, unlike a moving average);
//   2. noise: the spread of the raw point-to-point differences (median absolute deviation, scaled to a
//      standard deviation), which peaks hardly move;
//   3. baseline: the lower envelope of the smoothed signal over a window wider than any peak (a rolling
//      minimum, then a rolling maximum, then a moving average), lifted by the median of what lies above
//      it so that it runs through the noise, not under it;
//   4. peaks: the maxima of the smoothed signal above the baseline that stand out by more than
//      minSignalToNoise times the noise, both above the baseline and above the valley to a neighbour
//      (a lesser neighbour is merged); each runs from where the signal meets the baseline on either side,
//      or from the valley to its neighbour (a drop line), and the smoothed signal must fall from the apex by
//      that much towards both bounds (a step in the baseline, such as a balance that sets the zero anew, is
//      no peak);
//   5. per peak: retention time and height from a parabola fitted to the points above 80 % of the apex, area by the
//      trapezoid rule of the raw signal above the baseline, width where the smoothed signal crosses half
//      the height (linear between points).
#pragma once

#include <span>
#include <string>
#include <vector>

namespace ri1100::batch {

struct PeakOptions {
    int smoothingPoints = 7;         // odd, at least 5; 0 or 1: no smoothing
    double baselineWindowMin = 1.0;  // wider than the widest peak
    double minSignalToNoise = 5.0;   // height (and prominence) in multiples of the noise
};

struct Peak {
    double retentionMin = 0;
    double height = 0;  // above the baseline, in the signal's units
    double area = 0;    // above the baseline, signal units × minutes
    double widthHalfHeightMin = 0;
    double startMin = 0, endMin = 0;
    double signalToNoise = 0;
};

struct PeakSearch {
    std::vector<double> baseline;  // one per point
    double noise = 0;              // standard deviation of the raw signal's noise
    std::vector<Peak> peaks;       // in order of retention time
    std::string error;             // the input cannot be searched (lengths differ, times not ascending)
};

// Points whose time does not increase are refused (error), as are differing lengths. Fewer points than
// the smoothing window give no peaks.
PeakSearch FindPeaks(std::span<const double> timeMin, std::span<const double> intensity,
                     const PeakOptions& options = {});

}  // namespace ri1100::batch
