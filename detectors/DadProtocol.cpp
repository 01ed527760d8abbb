#include "detectors/DadProtocol.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "comms/ReplyNumbers.h"
#include "host/StringF.h"

namespace ri1100::detectors::dad {

namespace {

bool Contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// The signed 32-bit big-endian number at p.
std::int32_t BigEndian32(const std::uint8_t* p) {
    const std::uint32_t value =
        (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    return static_cast<std::int32_t>(value);
}

// The first index in [0, count) for which `after` holds, `after` being false up to some index and true
// from there on; count when it never holds.
template <typename Predicate>
int FirstIndexWhere(int count, Predicate after) {
    int low = 0;
    int high = count;
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (after(middle))
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

// Scales `count` raw intensities from p into the arrays, the first point being at firstNm.
//
// countsToValue is kCountsToIntensity x magnify: raw x kCountsToIntensity is exact in double precision
// (raw x 1000 needs at most 41 bits, and the rest is a power of two), and so is kCountsToIntensity x
// magnify, so raw x countsToValue rounds once, exactly as (raw x kCountsToIntensity) x magnify does.
// The wavelengths are whole numbers, summed exactly in 64 bits and rounded once to single precision.
// One loop per clipping choice keeps the body free of a branch.
template <bool kClipNegative>
void ScalePoints(const std::uint8_t* p, int count, std::int64_t firstNm, std::int64_t stepNm, double countsToValue,
                 double offset, float* wavelengths, float* intensities) {
    std::int64_t nm = firstNm;
    for (int k = 0; k < count; ++k) {
        double value = static_cast<double>(BigEndian32(p + 4 * static_cast<std::size_t>(k))) * countsToValue + offset;
        if constexpr (kClipNegative) value = std::max(value, 0.0);  // below 0 becomes 0
        intensities[k] = static_cast<float>(value);
        wavelengths[k] = static_cast<float>(nm);
        nm += stepNm;
    }
}

#if defined(__SSE2__)
// ScalePoints four points at a time, for spectra whose wavelengths all fit in 32 bits; returns the points
// done (a multiple of four), the rest being ScalePoints' to do. Every step rounds as ScalePoints' does
// (the same double-precision operations, int32 to float rounding as int64 to float does), so the points
// are bit for bit the same; only the byte swap, which SSE2 has no instruction for, is made of shifts.
template <bool kClipNegative>
int ScaleFourAtATime(const std::uint8_t* p, int count, std::int32_t firstNm, std::int32_t stepNm, double countsToValue,
                     double offset, float* wavelengths, float* intensities) {
    const __m128d scale = _mm_set1_pd(countsToValue);
    const __m128d add = _mm_set1_pd(offset);
    const __m128i byte1 = _mm_set1_epi32(0x0000ff00);
    const __m128i byte2 = _mm_set1_epi32(0x00ff0000);
    // In unsigned 32-bit arithmetic, which wraps: the step after the last point may leave the int32 range.
    const auto first = static_cast<std::uint32_t>(firstNm);
    const auto step = static_cast<std::uint32_t>(stepNm);
    __m128i nm = _mm_setr_epi32(static_cast<int>(first), static_cast<int>(first + step),
                                static_cast<int>(first + 2 * step), static_cast<int>(first + 3 * step));
    const __m128i nmStep = _mm_set1_epi32(static_cast<int>(4 * step));
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m128i big = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * static_cast<std::size_t>(k)));
        const __m128i raw =
            _mm_or_si128(_mm_or_si128(_mm_slli_epi32(big, 24), _mm_and_si128(_mm_slli_epi32(big, 8), byte2)),
                         _mm_or_si128(_mm_and_si128(_mm_srli_epi32(big, 8), byte1), _mm_srli_epi32(big, 24)));
        __m128d low = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(raw), scale), add);
        __m128d high = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(raw, 0xee)), scale), add);
        if constexpr (kClipNegative) {
            // A value is never -0 (adding the whole-number offset turns a -0 product into +0), so max with
            // 0 is the same test as ScalePoints'.
            low = _mm_max_pd(low, _mm_setzero_pd());
            high = _mm_max_pd(high, _mm_setzero_pd());
        }
        _mm_storeu_ps(intensities + k, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
        _mm_storeu_ps(wavelengths + k, _mm_cvtepi32_ps(nm));
        nm = _mm_add_epi32(nm, nmStep);
    }
    return k;
}
#endif

// Scales the kept points, four at a time where the machine can.
template <bool kClipNegative>
void ScaleKeptPoints(const std::uint8_t* p, int count, std::int64_t firstNm, std::int64_t stepNm, double countsToValue,
                     double offset, float* wavelengths, float* intensities) {
    int done = 0;
#if defined(__SSE2__)
    constexpr std::int64_t kLow = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kHigh = std::numeric_limits<std::int32_t>::max();
    const std::int64_t lastNm = firstNm + stepNm * std::max(count - 1, 0);
    if (std::min(firstNm, lastNm) >= kLow && std::max(firstNm, lastNm) <= kHigh)
        done = ScaleFourAtATime<kClipNegative>(p, count, static_cast<std::int32_t>(firstNm),
                                               static_cast<std::int32_t>(stepNm), countsToValue, offset, wavelengths,
                                               intensities);
#endif
    ScalePoints<kClipNegative>(p + 4 * static_cast<std::size_t>(done), count - done, firstNm + stepNm * done, stepNm,
                               countsToValue, offset, wavelengths + done, intensities + done);
}

}  // namespace

const char* LampCommand(int state) { return state == 1 ? "LAMP 1" : "LAMP 0"; }

const char* RunStateText(RunState state) {
    switch (state) {
    case RunState::Prerun:
        return "Prerun";
    case RunState::Postrun:
        return "Postrun";
    case RunState::Errorrun:
        return "Errorrun";
    case RunState::Running:
        return "Running";
    case RunState::Unchanged:
        break;
    }
    return "";
}

std::optional<StatusReply> ParseStatusReply(std::string_view reply) {
    if (reply.empty()) return std::nullopt;
    StatusReply status;
    status.lampOn = !Contains(reply, "ACT:LAMP 0");
    status.rawDataPending =
        Contains(reply, "RAWD:STAT 3") || Contains(reply, "RAWD:STAT 4") || Contains(reply, "RAWD:STAT 5");
    status.notReady = Contains(reply, "NOT_READY");
    status.noError = Contains(reply, "NO_ERROR");
    if (Contains(reply, "PRERUN"))
        status.runState = RunState::Prerun;
    else if (Contains(reply, "POSTRUN"))
        status.runState = RunState::Postrun;
    else if (Contains(reply, "ERRORRUN"))
        status.runState = RunState::Errorrun;
    else if (Contains(reply, "RUN"))
        status.runState = RunState::Running;
    constexpr std::string_view kNotReadyKeyword = "ACT:NRDY ";
    if (const std::size_t at = reply.find(kNotReadyKeyword); at != std::string_view::npos)
        status.notReadyWord = ReadReplyInteger(std::string(reply.substr(at + kNotReadyKeyword.size())));
    return status;
}

int PeakWidthCodeOf(float widthMin) {
    if (widthMin < kNarrowestPeakWidthMin) return kNarrowestPeakWidthCode;
    for (const PeakWidthBand& band : kPeakWidthBands)
        if (widthMin <= band.upToMin) return band.code;
    return kWidestPeakWidthCode;
}

std::vector<std::string> MethodLines(const DadMethod& method) {
    std::vector<std::string> lines{"AT:PREP:DEL"};
    float stopExtensionMin = 0.0f;
    if (method.postRunBalance) {
        lines.push_back(CStringF::Format("AT:PREP %.2f,0", static_cast<double>(method.stopTimeMin)));
        stopExtensionMin = 0.01f;
    }
    lines.push_back(CStringF::Format("WLRG %d,%d,%.1f;RAWF 0,271;RAWS 0;STPT %.2f;POST %.2f;PKWD %i;MEMO %d!",
                                     method.startNm, method.endNm, static_cast<double>(method.intervalNm),
                                     static_cast<double>(stopExtensionMin + method.stopTimeMin), 0.0,
                                     PeakWidthCodeOf(method.peakWidthMin), method.storeSpectra != 0 ? 0 : 7));
    if (method.preRunBalance) lines.emplace_back("PREP");
    return lines;
}

RawRecord ClassifyRawRecord(std::span<const std::uint8_t> block) {
    struct Kind {
        const char* word;
        RawRecordKind kind;
    };
    static constexpr Kind kKinds[] = {
        {"SL BIN", RawRecordKind::Spectrum},
        {"RD OFF", RawRecordKind::RunEnd},
        {"RD RUN", RawRecordKind::RunStart},
    };
    constexpr std::size_t kKindLength = 6;
    for (std::size_t at = 0; at < block.size(); ++at) {
        if (block[at] == 0) break;  // the text ended without a ";"
        if (block[at] != ';') continue;
        RawRecord record;
        record.body = block.subspan(at + 1);
        if (at < kKindLength) return record;
        for (const Kind& kind : kKinds)
            if (std::memcmp(block.data(), kind.word, kKindLength) == 0) record.kind = kind.kind;
        return record;
    }
    return {};
}

std::optional<SpectrumPoints> DecodeSpectrum(std::span<const std::uint8_t> body, const SpectrumScale& scale,
                                             const WavelengthWindow& window, std::span<float> wavelengths,
                                             std::span<float> intensities) {
    if (body.size() < kFirstPointOffset) return std::nullopt;
    const std::int32_t claimed = BigEndian32(body.data() + kPointCountOffset);
    const std::size_t carried = (body.size() - kFirstPointOffset) / 4;
    if (claimed < 0 || static_cast<std::size_t>(claimed) > carried) return std::nullopt;
    const int count = claimed;

    // Whole nanometres, truncated toward zero; 0.001 as a double is a little above a thousandth, so a
    // field holding an exact multiple of 1000 never truncates to the nanometre below.
    const int firstNm = static_cast<int>(0.001 * BigEndian32(body.data() + kFirstWavelengthOffset));
    const int stepNm = static_cast<int>(0.001 * BigEndian32(body.data() + kWavelengthStepOffset));
    const auto wavelengthOf = [&](int i) { return static_cast<float>(firstNm + static_cast<double>(i) * stepNm); };

    // The wavelengths run one way through the spectrum, so the points inside the window are one run of
    // consecutive points: find its ends instead of testing every point.
    int first = 0;
    int end = 0;
    if (stepNm >= 0) {
        first = FirstIndexWhere(count, [&](int i) { return wavelengthOf(i) >= static_cast<float>(window.startNm); });
        end = FirstIndexWhere(count, [&](int i) { return wavelengthOf(i) > static_cast<float>(window.endNm); });
    } else {
        first = FirstIndexWhere(count, [&](int i) { return wavelengthOf(i) <= static_cast<float>(window.endNm); });
        end = FirstIndexWhere(count, [&](int i) { return wavelengthOf(i) < static_cast<float>(window.startNm); });
    }
    const std::size_t room =
        std::min({wavelengths.size(), intensities.size(), static_cast<std::size_t>(kMaxSpectrumPoints)});
    const int kept = end > first ? static_cast<int>(std::min(static_cast<std::size_t>(end - first), room)) : 0;

    const std::uint8_t* points = body.data() + kFirstPointOffset + 4 * static_cast<std::size_t>(first);
    const std::int64_t keptFirstNm = firstNm + static_cast<std::int64_t>(first) * stepNm;
    const double countsToValue = kCountsToIntensity * scale.magnify;
    const double offset = scale.offset;
    if (scale.negativeIntensities == 0)
        ScaleKeptPoints<true>(points, kept, keptFirstNm, stepNm, countsToValue, offset, wavelengths.data(),
                              intensities.data());
    else
        ScaleKeptPoints<false>(points, kept, keptFirstNm, stepNm, countsToValue, offset, wavelengths.data(),
                               intensities.data());

    // 1.6666667e-5 is the single-precision value nearest to 1 / 60000.
    const double minutesPerMs = static_cast<double>(1.6666667e-5f);
    const double timeMin = BigEndian32(body.data() + kRetentionTimeOffset) * minutesPerMs;
    return SpectrumPoints{static_cast<float>(timeMin), kept};
}

}  // namespace ri1100::detectors::dad
