/*
 * Copies, merges and compares status records. The copy constructor and the assignment both go
 * through CopyFrom, while new texts come in through StoreText, which keeps each array
 * zero-terminated; the getters and the strcmp in operator== rely on that terminator. Merging
 * touches the eight on/off states and Error and leaves the other fields alone. The fields are
 * listed by hand, so a new one must be added to CopyFrom and operator==, and to operator|= if it
 * is to merge.
 */
#include "interfaces/InletSystemStatus.h"

#include <algorithm>
#include <cstring>

CInletSystemStatus::CInletSystemStatus() = default;

CInletSystemStatus::CInletSystemStatus(const CInletSystemStatus& other) : CObject(other) { CopyFrom(other); }

CInletSystemStatus& CInletSystemStatus::operator=(const CInletSystemStatus& other) {
    // memcpy must not be given overlapping arrays, so copying a record onto itself has to be
    // skipped.
    if (this != &other) {
        CopyFrom(other);
    }
    return *this;
}

CInletSystemStatus::~CInletSystemStatus() = default;

void CInletSystemStatus::StoreText(char (&target)[TextSize], const std::string& text) {
    // Clearing the whole array first supplies the terminator and wipes an earlier, longer text.
    std::memset(target, 0, TextSize);
    // The last byte is left out of the copy and stays zero: a text of 600 bytes is cut to 511, one
    // of 5 is followed by 507 zeros.
    std::memcpy(target, text.data(), std::min(text.size(), TextSize - 1));
}

void CInletSystemStatus::CopyFrom(const CInletSystemStatus& other) {
    m_running = other.m_running;
    m_postRunning = other.m_postRunning;
    m_notReady = other.m_notReady;
    m_error = other.m_error;
    // The source arrays are always zero-terminated within their size, so copying them whole clears the
    // rest of each target text as well.
    std::memcpy(m_notReadyInfo, other.m_notReadyInfo, TextSize);
    std::memcpy(m_errorInfo, other.m_errorInfo, TextSize);
    std::memcpy(m_statusInfo, other.m_statusInfo, TextSize);
    std::memcpy(m_stopText, other.m_stopText, TextSize);
    m_time = other.m_time;
    m_washOn = other.m_washOn;
    m_injecting = other.m_injecting;
    m_sampleTemperature = other.m_sampleTemperature;
    m_flow = other.m_flow;
    m_percentA = other.m_percentA;
    m_percentB = other.m_percentB;
    m_percentC = other.m_percentC;
    m_percentD = other.m_percentD;
    m_highPressure = other.m_highPressure;
    m_lowPressure = other.m_lowPressure;
    m_pumpOn = other.m_pumpOn;
    m_lamp = other.m_lamp;
    m_dadScan = other.m_dadScan;
    m_dadAcquiring = other.m_dadAcquiring;
    m_temperatureLeft = other.m_temperatureLeft;
    m_temperatureRight = other.m_temperatureRight;
}

namespace {

// Nonzero values of either sign count as set, so -2 with 0 gives 1.
int EitherSet(int mine, int theirs) { return (mine != 0 || theirs != 0) ? 1 : 0; }

// No error anywhere wins; then a reported error; then the undecided -1; else this record's value stays.
int MergedError(int mine, int theirs) {
    // A new record holds 0 here, so merging into it gives 0 whatever the other side reports.
    if (mine == 0 || theirs == 0) {
        return 0;
    }
    if (mine == 1 || theirs == 1) {
        return 1;
    }
    if (mine == -1 || theirs == -1) {
        return -1;
    }
    // Reached only when both values lie outside -1, 0 and 1. The side then matters: 2 merged with
    // 3 stays 2, 3 merged with 2 stays 3.
    return mine;
}

}  // namespace

CInletSystemStatus& CInletSystemStatus::operator|=(const CInletSystemStatus& other) {
    m_running = EitherSet(m_running, other.m_running);
    m_postRunning = EitherSet(m_postRunning, other.m_postRunning);
    m_notReady = EitherSet(m_notReady, other.m_notReady);
    m_washOn = EitherSet(m_washOn, other.m_washOn);
    m_injecting = EitherSet(m_injecting, other.m_injecting);
    m_pumpOn = EitherSet(m_pumpOn, other.m_pumpOn);
    m_lamp = EitherSet(m_lamp, other.m_lamp);
    m_dadAcquiring = EitherSet(m_dadAcquiring, other.m_dadAcquiring);
    m_error = MergedError(m_error, other.m_error);
    return *this;
}

int CInletSystemStatus::operator==(const CInletSystemStatus& other) const {
    // strcmp stops at the first zero byte, so a text stored with a zero inside equals its shorter
    // front part.
    auto sameText = [](const char* a, const char* b) { return std::strcmp(a, b) == 0; };
    if (m_running != other.m_running) return 0;
    if (m_postRunning != other.m_postRunning) return 0;
    if (m_notReady != other.m_notReady) return 0;
    if (m_error != other.m_error) return 0;
    // Floats are compared exactly, so a NaN makes a record unequal even to itself.
    if (m_time != other.m_time) return 0;
    if (!sameText(m_statusInfo, other.m_statusInfo)) return 0;
    if (!sameText(m_notReadyInfo, other.m_notReadyInfo)) return 0;
    if (!sameText(m_errorInfo, other.m_errorInfo)) return 0;
    if (!sameText(m_stopText, other.m_stopText)) return 0;
    if (m_injecting != other.m_injecting) return 0;
    if (m_washOn != other.m_washOn) return 0;
    if (m_lamp != other.m_lamp) return 0;
    if (m_dadScan != other.m_dadScan) return 0;
    if (m_dadAcquiring != other.m_dadAcquiring) return 0;
    if (m_pumpOn != other.m_pumpOn) return 0;
    if (m_percentA != other.m_percentA) return 0;
    if (m_percentB != other.m_percentB) return 0;
    if (m_percentC != other.m_percentC) return 0;
    if (m_percentD != other.m_percentD) return 0;
    if (m_highPressure != other.m_highPressure) return 0;
    if (m_flow != other.m_flow) return 0;
    if (m_lowPressure != other.m_lowPressure) return 0;
    if (m_temperatureLeft != other.m_temperatureLeft) return 0;
    if (m_temperatureRight != other.m_temperatureRight) return 0;
    if (m_sampleTemperature != other.m_sampleTemperature) return 0;
    return 1;
}
