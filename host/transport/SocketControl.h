// The instrument communications library: the control connection and the modules' communication units.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/Platform.h"
#include "host/transport/Transport.h"

// The control connection shared by all modules.
class RI1100_EXPORT CSocketControl : public CObject {
public:
    // pauseTime: milliseconds between polls of a blocking read; timeOut: milliseconds a blocking read or
    // any exchange with the gateway may take.
    CSocketControl(unsigned pauseTime, unsigned timeOut);
    ~CSocketControl() override;

    void Disconnect();
    void SetTimings(unsigned pauseTime, unsigned timeOut);
    // Connects to an address (forms: see MakeTransport). Nonzero on success; on failure the reason is in
    // LastError() (and the operator sees it when the caller reports it).
    int OpenControl(const std::string& address);
    // Asks the instrument for its modules; nonzero when at least the question was answered. Sets
    // m_ModuleCount.
    int GetModuleDescriptions();
    // Product number and module info of module `index` (0-based); nonzero when it exists.
    int GetModule(std::string& productNumber, std::string& moduleInfo, int index);

    // Number of modules found by GetModuleDescriptions.
    int m_ModuleCount = 0;

    bool IsConnected() const { return transport_ != nullptr; }
    std::string Describe() const;  // "built-in simulator" / "tcp://..." / "not connected"
    bool IsSimulator() const;
    const std::string& Address() const { return address_; }
    const std::string& LastError() const { return lastError_; }
    unsigned PauseTime() const { return pauseTime_; }
    unsigned TimeOut() const { return timeOut_; }
    // Index of the module with this product number and module info, or -1.
    int ModuleIndex(const std::string& productNumber, const std::string& moduleInfo) const;
    ri1100::Transport* GetTransport() { return transport_.get(); }

private:
    unsigned pauseTime_;
    unsigned timeOut_;
    std::string address_;
    std::string lastError_;
    std::unique_ptr<ri1100::Transport> transport_;
    std::vector<ri1100::ModuleIdentity> modules_;
};

// A module's communication channel. Virtual operations in slot order after the destructor.
class RI1100_EXPORT CCommunicationUnit : public CObject {
public:
    ~CCommunicationUnit() override = default;
    virtual int Write(const std::string& line) = 0;                    // nonzero when written
    virtual std::string ReadReply() = 0;                               // next waiting line, "" when none
    virtual int Read(std::string& line) = 0;                           // blocking, up to the time-out
    virtual int Read(unsigned char* buffer, int size) = 0;             // blocking
    virtual int ReadNoWait(std::string& line) = 0;                     // nonzero when a line was waiting
    virtual unsigned ReadNoWait(unsigned char* buffer, int size) = 0;  // bytes read, 0 for none
    virtual int Open() = 0;                                            // nonzero when usable
    virtual int Close() = 0;

    // The five settings given at construction, 1-based (Setting(5) of "IN" is its longest line).
    virtual int Setting(int n) const = 0;
    virtual const std::string& Name() const = 0;
};

class RI1100_EXPORT CSocketCommunicationUnit : public CCommunicationUnit {
public:
    CSocketCommunicationUnit(const std::string& name, const std::string& second, int setting1, int setting2,
                             int setting3, int setting4, int setting5, int flags, const std::string& productNumber,
                             const std::string& moduleInfo, CSocketControl* control);
    ~CSocketCommunicationUnit() override;

    int Write(const std::string& line) override;
    std::string ReadReply() override;
    int Read(std::string& line) override;
    int Read(unsigned char* buffer, int size) override;
    int ReadNoWait(std::string& line) override;
    unsigned ReadNoWait(unsigned char* buffer, int size) override;
    int Open() override;
    int Close() override;
    int Setting(int n) const override;
    const std::string& Name() const override { return name_; }
    // The second name and the flags given at construction, as given.
    const std::string& Second() const { return second_; }
    int Flags() const { return flags_; }
    const std::string& ProductNumber() const { return productNumber_; }
    bool IsOpen() const { return open_; }

private:
    int ModuleIndex() const;
    // The next line of this unit, waiting at most waitMs; nonzero when one was read.
    int ReadLine(std::string& line, int waitMs);

    std::string name_;
    std::string second_;
    int settings_[5];
    int flags_;
    std::string productNumber_;
    std::string moduleInfo_;
    CSocketControl* control_;
    bool open_ = false;
};
