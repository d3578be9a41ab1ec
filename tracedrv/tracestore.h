// tracestore.h - the trace driver's record store: the machine's part that loads the trace driver
// (\Driver\ZAZDebugPrint with its device \Device\ZAZDebugPrint) and keeps every record written to
// it, for tests and tools.
//
// The device accepts opens, closes and writes; each write is one record, copied before the write
// completes, kept in arrival order exactly as written: the latest kKeptRecords of them, so that a
// long run's memory stays flat (a tool that wants every record follows them with WriteLinesTo or
// MirrorTo).  A record that is not exactly one record
// of the wire format (tracerecord.h) is a finding of the machine ("trace-record").
//
// A person can follow a run from another terminal: MirrorTo, or the environment variable
// DFU_TRACE_MIRROR=FILE (every store appends to FILE, each run after a separator), writes each
// record to a file as it arrives, and `tracemon FILE -f` prints them.
#pragma once

#include <platform/machine.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tracerecord.h"

namespace tracedrv {
class Sink;
std::shared_ptr<Sink> SinkOfRunningMachine();
}

namespace standin {

class TraceStore : public Subsystem {
public:
    enum class Load { Now, Later };

    // Registers with the running machine; loads the trace driver now or leaves it for LoadDriver.
    explicit TraceStore(Load when = Load::Now);
    ~TraceStore() override;
    TraceStore(const TraceStore&) = delete;
    TraceStore& operator=(const TraceStore&) = delete;

    // Loads the trace driver in this thread; its device exists when this returns.
    void LoadDriver();
    // Unloads it: the device goes.  A handle still open on it keeps the device object pending.
    void UnloadDriver();
    bool DriverLoaded() const { return driver_ != nullptr; }

    // Every open request the device saw: kernel time since boot and the status it answered.
    struct Open {
        uint64_t uptimeMs;
        NTSTATUS status;
    };
    std::vector<Open> Opens() const;
    // From now on the device answers opens with this status (a failure: the device is there but
    // not ready); STATUS_SUCCESS accepts them again.
    void RefuseOpens(NTSTATUS status);
    uint32_t Closes() const;

    static constexpr size_t kKeptRecords = 1u << 16;

    // The records kept, in arrival order.
    size_t                            Count() const;
    std::vector<std::vector<uint8_t>> RawRecords() const;
    std::vector<tracedrv::Record>     Records() const;     // those that decode
    std::vector<std::string>          Texts() const;       // the texts alone
    std::vector<std::string>          Lines() const;       // as tracedrv::Format writes them
    // Forgets the records so far (a long run that does not look at them keeps memory flat).
    void                              Clear();

    // Writes every record so far and each later one, as it arrives, to the file as frames.
    // append: keep what the file holds, and when it holds another run's frames, write the
    // separator between runs (tracerecord.h) before this run's.  False with *error when the
    // file cannot be opened.
    bool MirrorTo(const std::string& path, bool append, std::string* error);
    void StopMirror();

    // Writes each record from now on to the file as it arrives, decoded, one line as
    // tracedrv::Format writes it.  Null stops it; the caller keeps the file.
    void WriteLinesTo(std::FILE* file);

    // The machine is going down: the trace driver stays for the machine's own unload, so that a
    // driver unloaded then still writes its last records; they are kept (and mirrored) until this
    // object goes.
    void Shutdown() override;

    // State shared with the loaded driver, which may outlive this object until the machine
    // unloads it.
    struct Shared;

private:
    friend std::shared_ptr<tracedrv::Sink> tracedrv::SinkOfRunningMachine();

    void AwaitWriter() const;

    std::shared_ptr<Shared> shared_;
    PDRIVER_OBJECT          driver_ = nullptr;
    Machine*                machine_ = nullptr;
};

}  // namespace standin
