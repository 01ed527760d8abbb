// The system status record: the state of the LC stack as the module drivers fill it in, merged across
// modules by the host and compared by it to notice changes.
#pragma once

#include <cstddef>
#include <string>

#include "host/Platform.h"

class RI1100_EXPORT CInletSystemStatus : public CObject {
public:
    // Every text is held in a zero-terminated array of this size, so at most TextSize - 1 bytes are kept.
    static constexpr std::size_t TextSize = 512;

    // All numbers 0 and all texts empty, except PercentA, which is 100.
    CInletSystemStatus();
    CInletSystemStatus(const CInletSystemStatus& other);
    CInletSystemStatus& operator=(const CInletSystemStatus& other);
    ~CInletSystemStatus() override;

    const char* GetRuntimeClassName() const override { return "CInletSystemStatus"; }

    // Merges a module's record into this one: the state flags are or-ed (result 0 or 1), Error follows
    // 0 over 1 over -1 (else this record's value stays), texts, Time, DadScan and the floats stay.
    CInletSystemStatus& operator|=(const CInletSystemStatus& other);
    // 1 when every field is equal (texts byte for byte, floats exactly), else 0.
    int operator==(const CInletSystemStatus& other) const;

    int& GetRunning() { return m_running; }
    int& GetPostRunning() { return m_postRunning; }
    int& GetNotReady() { return m_notReady; }
    int& GetError() { return m_error; }  // 1 error, 0 none, -1 the third value of the merge

    // Setters keep the first TextSize - 1 bytes; getters return the text up to its first zero byte.
    std::string GetNotReadyInfo() const { return m_notReadyInfo; }
    void SetNotReadyInfo(const std::string& text) { StoreText(m_notReadyInfo, text); }
    std::string GetErrorInfo() const { return m_errorInfo; }
    void SetErrorInfo(const std::string& text) { StoreText(m_errorInfo, text); }
    std::string GetStatusInfo() const { return m_statusInfo; }
    void SetStatusInfo(const std::string& text) { StoreText(m_statusInfo, text); }
    std::string GetStopText() const { return m_stopText; }
    void SetStopText(const std::string& text) { StoreText(m_stopText, text); }

    float& GetTime() { return m_time; }  // minutes: stop time while running, post time while post-running
    int& GetWashOn() { return m_washOn; }
    int& GetInjecting() { return m_injecting; }
    float& SampleTemperature() { return m_sampleTemperature; }  // °C, thermostatted autosampler
    float& GetFlow() { return m_flow; }                         // ml/min
    float& GetPercentA() { return m_percentA; }
    float& GetPercentB() { return m_percentB; }
    float& GetPercentC() { return m_percentC; }
    float& GetPercentD() { return m_percentD; }
    float& GetHighPressure() { return m_highPressure; }  // bar, whole bar
    float& GetLowPressure() { return m_lowPressure; }    // bar, set only by the host
    int& GetPumpOn() { return m_pumpOn; }
    int& GetLamp() { return m_lamp; }
    int& GetDadScan() { return m_dadScan; }
    int& DADAcquiring() { return m_dadAcquiring; }
    float& GetTemperatureLeft() { return m_temperatureLeft; }    // °C, column oven left heat exchanger
    float& GetTemperatureRight() { return m_temperatureRight; }  // °C, column oven right heat exchanger

private:
    static void StoreText(char (&target)[TextSize], const std::string& text);
    void CopyFrom(const CInletSystemStatus& other);

    int m_running = 0;
    int m_postRunning = 0;
    int m_notReady = 0;
    int m_error = 0;
    char m_notReadyInfo[TextSize] = {};
    char m_errorInfo[TextSize] = {};
    char m_statusInfo[TextSize] = {};
    char m_stopText[TextSize] = {};
    float m_time = 0.0f;
    int m_washOn = 0;
    int m_injecting = 0;
    float m_sampleTemperature = 0.0f;
    float m_flow = 0.0f;
    float m_percentA = 100.0f;
    float m_percentB = 0.0f;
    float m_percentC = 0.0f;
    float m_percentD = 0.0f;
    float m_highPressure = 0.0f;
    float m_lowPressure = 0.0f;
    int m_pumpOn = 0;
    int m_lamp = 0;
    int m_dadScan = 0;
    int m_dadAcquiring = 0;
    float m_temperatureLeft = 0.0f;
    float m_temperatureRight = 0.0f;
};
