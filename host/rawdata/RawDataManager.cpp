/*
 * Takes open, scan and close commands from calling threads and carries them out in order on one
 * writer thread, which alone touches the mzML files. A command copies its data and goes into a
 * bounded queue under a sequence number; the writer thread executes it, hands finished spectra to
 * the operating system when the queue runs dry or someone waits, and syncs to disk at an interval.
 * Handles and the writer share a reference-counted state, so a handle may be destroyed while its
 * commands are queued. Destroying the manager first works off the queue and finishes the open
 * files.
 */
#include "host/rawdata/RawDataManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/Log.h"
#include "host/Registry.h"
#include "host/rawdata/MzmlWriter.h"

namespace ri1100::rawdata {

// What the writer and the callers share about one handle. It outlives the handle while commands for it
// are queued: a handle destroyed meanwhile is simply no longer told about its file.
struct HandleState {
    // Guards the fields below, and also keeps owner alive while m_Open is set through it, as the
    // handle's destructor takes the same lock. The code here holds one such lock at a time; taking
    // two at once could deadlock handles that join each other.
    std::mutex mutex;
    CRawHandle* owner = nullptr;                      // null once the handle is destroyed
    // Owning, so the file handle's state stays valid for its scans even after that handle is gone.
    // The joiners list holds weak references and keeps no one alive.
    std::shared_ptr<HandleState> joined;              // the file handle this one writes into
    std::uint64_t joinGeneration = 0;                 // counts JoinFile calls
    std::vector<std::weak_ptr<HandleState>> joiners;  // handles that joined this one
    double intensityPerAu = 1000.0;                   // of the file this handle opened (its open command)
    double intensityOffset = 0.0;

    void SetOpen(int open) {
        std::lock_guard lock(mutex);
        if (owner) owner->m_Open = open;
    }
};

}  // namespace ri1100::rawdata

using ri1100::rawdata::HandleState;
using ri1100::rawdata::MzmlFileWriter;

CRawHandle::CRawHandle() : m_State(std::make_shared<HandleState>()) { m_State->owner = this; }

CRawHandle::~CRawHandle() {
    // Waits for a writer that is just setting m_Open, then makes later updates skip this handle.
    std::lock_guard lock(m_State->mutex);
    m_State->owner = nullptr;
}

// Joining null leaves the current file and clears the open indication. Joining itself sends the
// scans to the handle's own file and keeps the indication. Joining another handle takes over that
// handle's indication.
int CRawHandle::JoinFile(CRawHandle* fileHandle) {
    {
        std::lock_guard lock(m_State->mutex);
        m_State->joined = fileHandle && fileHandle != this ? fileHandle->m_State : nullptr;
        // Leaving counts as well, so a close queued before this call no longer matches and has no
        // effect on the new situation.
        ++m_State->joinGeneration;
    }
    if (!fileHandle || fileHandle == this) {
        m_Open = fileHandle ? m_Open.load() : 0;
        return m_Open;
    }
    {
        std::lock_guard lock(fileHandle->m_State->mutex);
        auto& joiners = fileHandle->m_State->joiners;
        // Drops entries of destroyed handles and an earlier entry of this one, so joining the same
        // file repeatedly does not make the list grow.
        std::erase_if(joiners, [this](const std::weak_ptr<HandleState>& joiner) {
            const auto state = joiner.lock();
            return !state || state == m_State;
        });
        joiners.push_back(m_State);
    }
    m_Open = fileHandle->m_Open.load();
    return m_Open;
}

namespace {

using Clock = std::chrono::steady_clock;

// One type serves the three kinds, each using its own part of the fields. It holds copies of the
// scan's points, so the caller's arrays are free again once the Add call returns.
struct Command {
    enum class Kind { Open, Write, Close } kind = Kind::Open;
    std::uint64_t sequence = 0;
    std::shared_ptr<HandleState> handle;  // the handle the command names
    std::shared_ptr<HandleState> target;  // write: the file handle whose file takes the scan
    std::string fileName;
    int startNm = 0;
    int endNm = 0;
    float timeMin = 0;
    std::vector<float> wavelengths;
    std::vector<float> intensities;
    // The handle's setting when the command was queued; values below 1 switch off flushing by scan
    // count.
    int bufferSize = 0;
    std::uint64_t joinGeneration = 0;  // close: the handle's joins when it was queued
    bool behind = false;               // write: the queue was backing up when the writer took it
};

// Used by the writer thread alone and therefore without a lock.
struct OpenRawFile {
    std::shared_ptr<HandleState> handle;
    std::unique_ptr<MzmlFileWriter> file;
    int bufferSize = 0;
    Clock::time_point lastSync;
    // Set when a scan is added, cleared by a sync or once the file has failed. It decides whether
    // the file takes part in the timed syncs.
    bool unsynced = false;
    std::size_t counted = 0;  // scans of this file already counted as written
    bool lossCounted = false;
};

// Clears the open indication of a file handle and of every handle joined to it.
void MarkClosed(const std::shared_ptr<HandleState>& fileHandle) {
    fileHandle->SetOpen(0);
    std::vector<std::weak_ptr<HandleState>> joiners;
    {
        std::lock_guard lock(fileHandle->mutex);
        // Copied so that this lock is released before the joiners' locks are taken.
        joiners = fileHandle->joiners;
    }
    for (const auto& weak : joiners) {
        const auto joiner = weak.lock();
        if (!joiner) continue;
        std::lock_guard lock(joiner->mutex);
        // A handle that left or joined another file is still in the old list, so its current join
        // is checked before its indication is cleared.
        if (joiner->joined == fileHandle && joiner->owner) joiner->owner->m_Open = 0;
    }
}

// A missing setting is created with the default value. One out of range is reported and left as it
// is, and the default is used for this run.
int ReadFlushInterval() {
    int interval = CInletRawDataManager::kDefaultFlushIntervalMs;
    if (!ReadRegistryPath(CInletRawDataManager::kFlushIntervalSetting, interval)) {
        WriteRegistryPath(CInletRawDataManager::kFlushIntervalSetting, interval);
        return interval;
    }
    if (interval < 0 || interval > 3600000) {
        ri1100::LogWarning("raw data: flush interval " + std::to_string(interval) + " ms is outside 0 to 3600000; " +
                           std::to_string(CInletRawDataManager::kDefaultFlushIntervalMs) + " ms is used");
        return CInletRawDataManager::kDefaultFlushIntervalMs;
    }
    return interval;
}

}  // namespace

struct CInletRawDataManager::Writer {
    // A capacity of 0 is raised to 1, since Push would otherwise wait for room that cannot come.
    Writer(std::size_t queueCapacity, int interval)
        : capacity(std::max<std::size_t>(queueCapacity, 1)),
          flushInterval(std::chrono::milliseconds(interval)),
          flushIntervalMs(interval) {}

    const std::size_t capacity;
    const Clock::duration flushInterval;
    const int flushIntervalMs;

    // Guards the queue, the sequence numbers, waitingForRoom, stopping and lastError. The files
    // belong to the writer thread, and the two scan counters are atomic.
    mutable std::mutex mutex;
    std::condition_variable work;  // the writer: a command, a flush wanted, or stop
    std::condition_variable room;  // callers: the queue has room
    std::condition_variable done;  // WaitForFlush: `flushed` advanced
    std::deque<Command> queue;
    // Numbers start at 1, so a flushed of 0 means nothing done yet. With queued at 7 and flushed
    // at 5, commands 6 and 7 are still to be completed.
    std::uint64_t queued = 0;   // sequence number of the last command queued
    std::uint64_t flushed = 0;  // every command up to this one carried out and its bytes handed over
    std::uint64_t wanted = 0;   // the highest command a WaitForFlush waits for
    int waitingForRoom = 0;     // callers waiting in Push
    bool stopping = false;
    std::string lastError;
    // Atomic because callers read them without the lock, and refused scans are counted on the
    // calling thread.
    std::atomic<long> scansWritten{0};
    std::atomic<long> scansLost{0};

    // Writer thread only.
    std::vector<OpenRawFile> files;
    bool reportedNoFile = false;
    std::thread thread;

    // Takes the mutex itself, so it must not be called while the mutex is held.
    void Report(const std::string& error) {
        ri1100::LogError("raw data: " + error);
        std::lock_guard lock(mutex);
        lastError = error;
    }

    // Blocks the caller while the queue is full, so commands are delayed and not dropped. Success
    // means queued, not carried out.
    bool Push(Command command) {
        std::unique_lock lock(mutex);
        if (queue.size() >= capacity) {
            ++waitingForRoom;
            // Run signals once a quarter of the capacity is free: with room for 100 commands,
            // callers sleep until 75 or fewer are left.
            room.wait(lock, [this] { return queue.size() < capacity; });
            --waitingForRoom;
        }
        // Numbered under the same lock as the insertion, so the order in the queue is the order of
        // the numbers. WaitForFlush relies on that.
        command.sequence = ++queued;
        queue.push_back(std::move(command));
        work.notify_one();
        return true;
    }

    // The pointer is good until files changes; opening or closing a file can invalidate it.
    OpenRawFile* FileOf(const std::shared_ptr<HandleState>& handle) {
        for (auto& open : files) {
            if (open.handle == handle) return &open;
        }
        return nullptr;
    }

    // Scans count as written once their bytes reached the file; those of a failed file that never did
    // count as lost.
    void Account(OpenRawFile& open) {
        // Adds just the difference since the last call, so it may be called at any time. With 50
        // scans in the file and 40 counted, 10 are added; if the file then fails with 53 scans
        // accepted, 3 are lost, and lossCounted keeps them from being counted again.
        const std::size_t inFile = open.file->ScansInFile();
        scansWritten += static_cast<long>(inFile - open.counted);
        open.counted = inFile;
        if (open.file->Failed() && !open.lossCounted) {
            scansLost += static_cast<long>(open.file->ScanCount() - inFile);
            open.lossCounted = true;
        }
    }

    void FinishFile(OpenRawFile& open) {
        if (!open.file->Finish()) Report("finishing " + open.file->Path() + ": " + open.file->Error());
        // Comes after Finish, which hands over the last buffered scans. The open indication is
        // cleared last, when the file is already closed.
        Account(open);
        MarkClosed(open.handle);
    }

    void Close(const std::shared_ptr<HandleState>& handle) {
        const auto it =
            std::find_if(files.begin(), files.end(), [&](const OpenRawFile& f) { return f.handle == handle; });
        if (it == files.end()) return;
        FinishFile(*it);
        files.erase(it);
    }

    void Execute(Command& command) {
        switch (command.kind) {
        case Command::Kind::Open: {
            if (FileOf(command.handle)) Close(command.handle);  // a handle holds one file at a time
            // Name and start time stay empty, so Create fills them in from the file name and the
            // clock.
            ri1100::rawdata::RunDescription run;
            run.windowStartNm = command.startNm;
            run.windowEndNm = command.endNm;
            std::string error;
            auto file = MzmlFileWriter::Create(command.fileName, run, error);
            if (!file) {
                Report("cannot create \"" + command.fileName + "\": " + error);
                command.handle->SetOpen(0);
                return;
            }
            // The sync interval starts with the file's creation; the two accounting fields keep
            // their defaults.
            files.push_back({command.handle, std::move(file), command.bufferSize, Clock::now(), false});
            reportedNoFile = false;
            // The indication turns to 1 here, on the writer thread, and not when AddOpenCommand
            // returns.
            command.handle->SetOpen(1);
            return;
        }
        case Command::Kind::Write: {
            // The target was fixed when the scan was queued, so a JoinFile made since does not
            // redirect it.
            OpenRawFile* open = FileOf(command.target);
            if (!open || open->file->Failed()) {
                // The writer of a failed file did not accept this scan, so Account cannot count it
                // a second time. The message comes once until a file is opened again, while the
                // count goes on.
                ++scansLost;
                if (!reportedNoFile) Report("a scan came for a handle whose file is not open; it was not written");
                reportedNoFile = true;
                return;
            }
            // The view merely refers to the command's vectors, which outlive the AddScan call.
            const ri1100::rawdata::ScanView scan{command.timeMin, command.wavelengths, command.intensities};
            const auto compression =
                command.behind ? ri1100::rawdata::Compression::Fast : ri1100::rawdata::Compression::Compact;
            // Oversized scans were refused before queuing and both arrays were filled to the same
            // length, so a false here means that the file failed. Its entry stays in the list
            // until a close, and further scans for it count as lost.
            if (!open->file->AddScan(scan, compression)) {
                Account(*open);
                Report("writing " + open->file->Path() + ": " + open->file->Error() +
                       "; the file stays unfinished and can be recovered");
                MarkClosed(open->handle);
                return;
            }
            // Needed even without a flush, since AddScan hands over a large buffer by itself.
            Account(*open);
            open->unsynced = true;
            open->bufferSize = command.bufferSize;
            // With a buffer size of 10, the bytes go to the operating system at every tenth
            // unflushed scan.
            if (open->bufferSize >= 1 && open->file->UnflushedScans() >= static_cast<std::size_t>(open->bufferSize))
                Flush(*open, false);
            return;
        }
        case Command::Kind::Close: {
            if (FileOf(command.handle)) {
                Close(command.handle);
                return;
            }
            // A scan handle: it leaves its file, unless it joined again after this close was queued.
            std::lock_guard lock(command.handle->mutex);
            // For example, a close queued at generation 3 is ignored if JoinFile has raised it to
            // 4 in the meantime.
            if (command.handle->joinGeneration != command.joinGeneration) return;
            command.handle->joined = nullptr;
            if (command.handle->owner) command.handle->owner->m_Open = 0;
            return;
        }
        }
    }

    void Flush(OpenRawFile& open, bool sync) {
        if (open.file->Failed()) {
            // Otherwise the file would stay due for a sync and Run would wake for it over and
            // over.
            open.unsynced = false;  // nothing more can reach this file
            return;
        }
        if (!open.file->Flush(sync)) {
            Report(open.file->Error() + "; the file stays unfinished and can be recovered");
            MarkClosed(open.handle);
        }
        Account(open);
        if (sync) {
            // Measured from the end of this sync, so a slow disk does not cause several syncs in a
            // row.
            open.lastSync = Clock::now();
            open.unsynced = false;
        }
    }

    void SyncDue() {
        const auto now = Clock::now();
        for (auto& open : files) {
            // An interval of 0 makes each file with new scans due on every pass.
            if (open.unsynced && now - open.lastSync >= flushInterval) Flush(open, true);
        }
    }

    // The earliest moment at which a file needs a sync, or nothing when no file has new scans; Run
    // then sleeps without a time limit.
    std::optional<Clock::time_point> NextSync() const {
        std::optional<Clock::time_point> next;
        for (const auto& open : files) {
            if (!open.unsynced) continue;
            const auto due = open.lastSync + flushInterval;
            if (!next || due < *next) next = due;
        }
        return next;
    }

    // Works through one command per round. The mutex is free during file work, so callers can keep
    // queuing while the disk is busy.
    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (queue.empty()) {
                // Checked just when the queue is empty, so commands already queued are still
                // carried out after a stop.
                if (stopping) break;
                if (const auto due = NextSync()) {
                    work.wait_until(lock, *due);
                } else {
                    work.wait(lock);
                }
                // The waits have no condition of their own, so a timeout, a spurious wake and a
                // stop arrive here alike. Whatever the cause, due files are synced and the state
                // is examined anew.
                if (queue.empty()) {
                    lock.unlock();
                    SyncDue();
                    lock.lock();
                    continue;
                }
            }
            Command command = std::move(queue.front());
            queue.pop_front();
            // Callers waiting for room are woken once a quarter of the queue is free again, not for every
            // command, so that a full queue does not cost two thread switches a scan.
            if (waitingForRoom > 0 && queue.size() <= capacity - std::max<std::size_t>(1, capacity / 4))
                room.notify_all();
            // A quarter of the queue waiting: compress fast until the writer has caught up.
            command.behind = !queue.empty() && queue.size() * 4 >= capacity;
            lock.unlock();

            Execute(command);

            lock.lock();
            // Hands over when there is nothing left to do, or when the command that a waiter needs
            // is done. With commands 1 to 10 queued and 6 wanted, the bytes go out after 6,
            // although 7 to 10 remain. If the queue is not empty, a later round decides again, so
            // a wait that begins now is not missed.
            const bool handOver = queue.empty() || (wanted > flushed && command.sequence >= wanted);
            lock.unlock();
            if (handOver) {
                for (auto& open : files) Flush(open, false);
            }
            // Also done between commands, so a queue that never runs empty does not put off the
            // syncs.
            SyncDue();
            lock.lock();
            if (handOver) {
                // Advanced after the files were flushed, because a waiter takes it to mean that
                // the bytes were handed over.
                flushed = command.sequence;
                done.notify_all();
            }
        }
        // Finishing a file may call Report, which needs the mutex.
        lock.unlock();
        for (auto& open : files) FinishFile(open);
        files.clear();
        lock.lock();
        // Releases those still waiting, since the queue has been worked off.
        flushed = queued;
        done.notify_all();
    }
};

CInletRawDataManager::CInletRawDataManager(std::size_t queueCapacity)
    : m_Writer(std::make_unique<Writer>(queueCapacity, ReadFlushInterval())) {
    // Started after the Writer is fully built. The plain pointer stays valid because the
    // destructor joins the thread before the Writer goes.
    m_Writer->thread = std::thread([writer = m_Writer.get()] { writer->Run(); });
}

CInletRawDataManager::~CInletRawDataManager() {
    {
        std::lock_guard lock(m_Writer->mutex);
        // Set under the mutex so that the writer cannot miss it between checking the flag and
        // going to sleep. The join then lasts until the queued commands are done and the open
        // files are finished.
        m_Writer->stopping = true;
    }
    m_Writer->work.notify_one();
    m_Writer->thread.join();
}

int CInletRawDataManager::AddOpenCommand(const RawCommandOpenData& command) {
    if (!command.m_pHandle) {
        m_Writer->Report("open command without a handle refused");
        return 0;
    }
    // The scale is a divisor when scans are converted, so zero is refused along with infinities
    // and NaN.
    if (!std::isfinite(command.m_IntensityPerAu) || command.m_IntensityPerAu == 0.0 ||
        !std::isfinite(command.m_IntensityOffset)) {
        m_Writer->Report("open command refused: the intensity scale is not a usable number");
        return 0;
    }
    {
        // Stored at once and not when the file is created: AddWriteScanCommand converts on the
        // calling thread, and scans added right after this call need the new scale.
        std::lock_guard lock(command.m_pHandle->m_State->mutex);
        command.m_pHandle->m_State->intensityPerAu = command.m_IntensityPerAu;
        command.m_pHandle->m_State->intensityOffset = command.m_IntensityOffset;
    }
    Command queued;
    queued.kind = Command::Kind::Open;
    queued.handle = command.m_pHandle->m_State;
    queued.fileName = command.m_FileName;
    queued.startNm = command.m_StartWavelength;
    queued.endNm = command.m_EndWavelength;
    queued.bufferSize = command.m_pHandle->m_BufferSize;
    return m_Writer->Push(std::move(queued)) ? 1 : 0;
}

int CInletRawDataManager::AddWriteScanCommand(const RawCommandWriteScanData& command) {
    // Refused scans count as lost too, so ScansLost covers them along with those that failed in
    // the writer.
    const auto refuse = [this](const std::string& why) {
        ++m_Writer->scansLost;
        m_Writer->Report("scan refused: " + why);
        return 0;
    };
    if (!command.m_pHandle) return refuse("no handle");
    // Tested before the conversion to an unsigned type below, which would turn -1 into a huge
    // count.
    if (command.m_PointCount < 0) return refuse("negative point count " + std::to_string(command.m_PointCount));
    if (static_cast<std::size_t>(command.m_PointCount) > ri1100::rawdata::kMaxScanPoints)
        return refuse(std::to_string(command.m_PointCount) + " points, more than the " +
                      std::to_string(ri1100::rawdata::kMaxScanPoints) + " a scan may have");
    // Null arrays are accepted for a scan without points, which is stored with empty arrays.
    if (command.m_PointCount > 0 && (!command.m_pWavelengths || !command.m_pIntensities))
        return refuse("no point arrays");
    if (!std::isfinite(command.m_RetentionTime)) return refuse("the retention time is not a number");
    Command queued;
    queued.kind = Command::Kind::Write;
    queued.handle = command.m_pHandle->m_State;
    {
        std::lock_guard lock(queued.handle->mutex);
        // Decided now, so the scan goes to the file its handle was joined to at the time of the
        // call. A handle without a join writes to its own file.
        queued.target = queued.handle->joined ? queued.handle->joined : queued.handle;
    }
    queued.timeMin = command.m_RetentionTime;
    const std::size_t count = static_cast<std::size_t>(command.m_PointCount);
    if (count > 0) {
        queued.wavelengths.assign(command.m_pWavelengths, command.m_pWavelengths + count);
        queued.intensities.assign(command.m_pIntensities, command.m_pIntensities + count);
        // Unit 0 is stored unchanged. Other values are converted to absorbance units: with 1000
        // per unit and an offset of 50, an intensity of 250 becomes 0.2.
        if (command.m_IntensityUnit != 0) {
            double perAu = 1000.0;
            double offset = 0.0;
            {
                // Both numbers are read under one lock, so they come from the same open command.
                std::lock_guard lock(queued.target->mutex);
                perAu = queued.target->intensityPerAu;
                offset = queued.target->intensityOffset;
            }
            for (float& value : queued.intensities) value = static_cast<float>((value - offset) / perAu);
        }
    }
    queued.bufferSize = command.m_pHandle->m_BufferSize;
    return m_Writer->Push(std::move(queued)) ? 1 : 0;
}

int CInletRawDataManager::AddCloseCommand(const RawCommandCloseData& command) {
    if (!command.m_pHandle) {
        m_Writer->Report("close command without a handle refused");
        return 0;
    }
    Command queued;
    queued.kind = Command::Kind::Close;
    queued.handle = command.m_pHandle->m_State;
    {
        std::lock_guard lock(queued.handle->mutex);
        // Remembers the handle's join count, by which the writer can tell whether the handle
        // joined again before the close was reached.
        queued.joinGeneration = queued.handle->joinGeneration;
    }
    return m_Writer->Push(std::move(queued)) ? 1 : 0;
}

// Waits until the commands queued before the call are carried out and their bytes handed to the
// operating system, which does not mean synced to disk. A negative time waits without limit and 0
// just asks. Returns 1 when the point was reached and 0 on timeout.
int CInletRawDataManager::WaitForFlush(int milliseconds) {
    Writer& writer = *m_Writer;
    std::unique_lock lock(writer.mutex);
    const std::uint64_t target = writer.queued;
    if (writer.flushed >= target) return 1;
    // Several callers may wait at once, so the highest number is kept. A timeout leaves it in
    // place, which costs at most one extra hand-over.
    writer.wanted = std::max(writer.wanted, target);
    writer.work.notify_one();
    const auto reached = [&] { return writer.flushed >= target; };
    if (milliseconds < 0) {
        writer.done.wait(lock, reached);
        return 1;
    }
    return writer.done.wait_for(lock, std::chrono::milliseconds(milliseconds), reached) ? 1 : 0;
}

std::string CInletRawDataManager::LastError() const {
    std::lock_guard lock(m_Writer->mutex);
    return m_Writer->lastError;
}

long CInletRawDataManager::ScansWritten() const { return m_Writer->scansWritten; }
long CInletRawDataManager::ScansLost() const { return m_Writer->scansLost; }
int CInletRawDataManager::FlushIntervalMs() const { return m_Writer->flushIntervalMs; }
