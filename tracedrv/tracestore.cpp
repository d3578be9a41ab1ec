// tracestore.cpp - the trace driver's record store.
#include "tracestore.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <platform/machinepart.h>

#include "recordring.h"
#include "tracedrv.h"

namespace standin {

namespace {

// Taken by the writing thread for every record and by a reader now and then: nearly always free.
// What runs under it waits for nothing of the machine (a mirror or lines file is a host file).
using Hold = std::lock_guard<ShortLock>;

}  // namespace

// Guarded by lock: the driver calls in from the writing thread, tests read from theirs.
struct TraceStore::Shared : tracedrv::Sink {
    mutable ShortLock                 lock;
    bool                              keeping = true;   // false once the store is gone
    RecordRing                        records{ kKeptRecords };
    std::FILE*                        lines = nullptr;
    std::vector<Open>                 opens;
    uint32_t                          closes = 0;
    NTSTATUS                          openStatus = STATUS_SUCCESS;
    std::FILE*                        mirror = nullptr;

    NTSTATUS Opened() override
    {
        Hold hold(lock);
        opens.push_back({ NowMs(), openStatus });
        return openStatus;
    }

    void Closed() override
    {
        Hold hold(lock);
        closes++;
    }

    void Written(const void* bytes, size_t size) override
    {
        // The bytes are kept as they came; they are decoded only for someone who reads lines.
        bool whole = tracedrv::IsRecord(bytes, size);
        if (!whole)
            ReportNotRecord(bytes, size);

        Hold hold(lock);
        if (!keeping)
            return;
        records.Push(bytes, size);
        if (mirror != nullptr)
            WriteFrame(bytes, size);
        if (lines != nullptr && whole) {
            tracedrv::Record record;
            std::string error;
            if (tracedrv::Decode(bytes, size, &record, &error))
                std::fprintf(lines, "%s\n", tracedrv::Format(record).c_str());
        }
    }

    [[gnu::cold, gnu::noinline]] static void ReportNotRecord(const void* bytes, size_t size)
    {
        std::string error;
        tracedrv::Check(bytes, size, &error);
        ReportFinding("trace-record", "a write to " + ToUtf8(TRACE_DEVICE_NAME) + " of " +
                          std::to_string(size) + " bytes is not one record: " + error + "; " + DescribeCaller());
    }

    // Under lock.  Flushed at once: someone may be following the file.
    void WriteFrame(const void* bytes, size_t size)
    {
        std::vector<uint8_t> frame;
        tracedrv::AppendFrame(&frame, bytes, size);
        std::fwrite(frame.data(), 1, frame.size(), mirror);
        std::fflush(mirror);
    }

    void CloseMirror()
    {
        if (mirror != nullptr)
            std::fclose(mirror);
        mirror = nullptr;
    }
};

TraceStore::TraceStore(Load when)
    : shared_(std::make_shared<Shared>()), machine_(&Machine::Current())
{
    machine_->AddSubsystem(this);
    if (const char* path = std::getenv("DFU_TRACE_MIRROR"); path != nullptr && *path != '\0') {
        std::string error;
        if (!MirrorTo(path, true, &error))
            DebuggerWrite("trace store: " + error + "\n");
    }
    if (when == Load::Now)
        LoadDriver();
}

TraceStore::~TraceStore()
{
    {
        Hold hold(shared_->lock);
        shared_->keeping = false;
        shared_->CloseMirror();
        shared_->lines = nullptr;
    }
    if (Machine::Running() && &Machine::Current() == machine_)
        machine_->RemoveSubsystem(this);
}

void TraceStore::LoadDriver()
{
    if (driver_ != nullptr)
        return;
    NTSTATUS status = STATUS_SUCCESS;
    PDRIVER_OBJECT driver = machine_->LoadDriver(TRACE_DRIVER_NAME, TraceDriverEntry, &status);
    if (driver == nullptr || !NT_SUCCESS(status)) {
        ReportFinding("trace-driver", "the trace driver did not load: status " + std::to_string(status));
        return;
    }
    io::MarkMachineDriver(driver);
    driver_ = driver;
}

void TraceStore::UnloadDriver()
{
    if (driver_ == nullptr)
        return;
    machine_->UnloadDriver(driver_);
    driver_ = nullptr;
}

// The trace writer runs in the background (the clock does not wait for its drain): a reader waits
// until it has written what it was woken for, so that it sees every record the clock's time gave
// the writer to write.
void TraceStore::AwaitWriter() const
{
    if (Machine::Running() && &Machine::Current() == machine_)
        machine_->AwaitBackground();
}

std::vector<TraceStore::Open> TraceStore::Opens() const
{
    Hold hold(shared_->lock);
    return shared_->opens;
}

void TraceStore::RefuseOpens(NTSTATUS status)
{
    Hold hold(shared_->lock);
    shared_->openStatus = status;
}

uint32_t TraceStore::Closes() const
{
    Hold hold(shared_->lock);
    return shared_->closes;
}

size_t TraceStore::Count() const
{
    AwaitWriter();
    Hold hold(shared_->lock);
    return shared_->records.Count();
}

void TraceStore::Clear()
{
    AwaitWriter();
    Hold hold(shared_->lock);
    shared_->records.Clear();
}

std::vector<std::vector<uint8_t>> TraceStore::RawRecords() const
{
    AwaitWriter();
    Hold hold(shared_->lock);
    return shared_->records.Copy();
}

std::vector<tracedrv::Record> TraceStore::Records() const
{
    std::vector<tracedrv::Record> out;
    for (const std::vector<uint8_t>& raw : RawRecords()) {
        tracedrv::Record record;
        std::string error;
        if (tracedrv::Decode(raw.data(), raw.size(), &record, &error))
            out.push_back(std::move(record));
    }
    return out;
}

std::vector<std::string> TraceStore::Texts() const
{
    std::vector<std::string> out;
    for (const tracedrv::Record& record : Records())
        out.push_back(record.text);
    return out;
}

std::vector<std::string> TraceStore::Lines() const
{
    std::vector<std::string> out;
    for (const tracedrv::Record& record : Records())
        out.push_back(tracedrv::Format(record));
    return out;
}

bool TraceStore::MirrorTo(const std::string& path, bool append, std::string* error)
{
    std::FILE* file = std::fopen(path.c_str(), append ? "ab" : "wb");
    if (file == nullptr) {
        *error = "cannot open " + path + " for the trace mirror";
        return false;
    }
    // A file that already holds another run's frames gets the separator first, so that a
    // reader tells the runs apart.
    bool follows = append && std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) > 0;
    AwaitWriter();
    Hold hold(shared_->lock);
    shared_->CloseMirror();
    shared_->mirror = file;
    if (follows)
        shared_->WriteFrame(nullptr, 0);
    for (const std::vector<uint8_t>& record : shared_->records.Copy())
        shared_->WriteFrame(record.data(), record.size());
    return true;
}

void TraceStore::StopMirror()
{
    AwaitWriter();
    Hold hold(shared_->lock);
    shared_->CloseMirror();
}

void TraceStore::WriteLinesTo(std::FILE* file)
{
    AwaitWriter();
    Hold hold(shared_->lock);
    shared_->lines = file;
}

void TraceStore::Shutdown()
{
    // Nothing to do before the drivers go: the trace driver stays loaded for the machine's own
    // unload, so that a driver unloaded after this still writes its last records, and they are
    // kept and mirrored until this object goes.
}

}  // namespace standin

namespace tracedrv {

std::shared_ptr<Sink> SinkOfRunningMachine()
{
    if (!standin::Machine::Running())
        return nullptr;
    standin::TraceStore* store = standin::Machine::Current().Find<standin::TraceStore>();
    if (store == nullptr)
        return nullptr;
    return store->shared_;
}

}  // namespace tracedrv
