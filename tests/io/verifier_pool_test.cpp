// verifier_pool_test.cpp - the verifier's table for the pool: one small broken driver per row,
// each touching its pool as a driver should not and caught with the finding it names, at the
// touch where the special pool allows it; and correct uses beside them where a false report is
// plausible (the last byte of a block, blocks of any size, a slot that changed hands).
#include <wdm.h>

#include "kernel/ki.h"
#include "machine_test.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr ULONG Tag = 0x6C506656;                   // "VfPl"
constexpr size_t kArenaSlots = 4096;                // the special pool's slots
constexpr size_t kFreedKept = 1024;                 // a freed slot waits at least this many frees

PUCHAR Allocate(SIZE_T bytes)
{
    auto* p = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, bytes, Tag);
    EXPECT_NE(p, nullptr);
    return p;
}

UCHAR Read(const UCHAR* at) { return *(const volatile UCHAR*)at; }
void Write(UCHAR* at) { *(volatile UCHAR*)at = 0x5A; }

// ---- the broken drivers

void TagsZero() { ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 8, 0)); }

void WritesOnePastTheEnd()
{
    PUCHAR p = Allocate(16);
    Write(p + 16);
    ExFreePool(p);
}

void ReadsOnePastTheEnd()
{
    PUCHAR p = Allocate(24);
    Read(p + 24);
    ExFreePool(p);
}

// The platform starts every block on 8 bytes: the 3 bytes after a 13-byte block are slack.
void WritesIntoTheSlack()
{
    PUCHAR p = Allocate(13);
    Write(p + 13);
    ExFreePool(p);
}

void WritesAfterFree()
{
    PUCHAR p = Allocate(32);
    ExFreePool(p);
    Write(p + 4);
}

// Freed long before: as many blocks as the special pool keeps freed came and went meanwhile.
void ReadsLongAfterFree()
{
    PUCHAR p = Allocate(32);
    ExFreePool(p);
    for (size_t i = 0; i < kFreedKept; i++)
        ExFreePool(Allocate(32));
    Read(p);
}

// ---- correct uses

// Every byte of blocks of sizes around the special pool's edges (a page less its front guard and
// alignment) and beyond, each block on 8 bytes.
void TouchesEveryByteOfItsBlocks()
{
    for (SIZE_T bytes : { 1, 7, 8, 13, 16, 4071, 4072, 4073, 4096, 10000 }) {
        PUCHAR p = Allocate(bytes);
        EXPECT_EQ((uintptr_t)p % 8, 0u) << bytes;
        for (SIZE_T i = 0; i < bytes; i++)
            Write(p + i);
        ExFreePoolWithTag(p, Tag);
    }
}

// More blocks than the arena has slots, a hundred held at a time: slots change hands, and what a
// new block gets is its own, fresh.
void OutlivesTheArena()
{
    std::vector<PUCHAR> held;
    for (size_t i = 0; i < 3 * kArenaSlots; i++) {
        PUCHAR p = Allocate(1 + i % 200);
        Write(p);
        Write(p + i % 200);
        held.push_back(p);
        if (held.size() == 100) {
            for (PUCHAR q : held)
                ExFreePool(q);
            held.clear();
        }
    }
    for (PUCHAR q : held)
        ExFreePool(q);
}

struct Row {
    const char* label;
    const char* check;              // the finding the driver must provoke; null: a correct use
    const char* containing;
    void (*run)();
};

const Row kRows[] = {
    { "tag 0", "pool-zero-tag", "8 bytes with tag 0 at tests/io/verifier_pool_test.cpp:", TagsZero },
    { "a write one byte past the end", "pool-overrun",
      "of 16 bytes, tag 'VfPl', allocated at tests/io/verifier_pool_test.cpp:", WritesOnePastTheEnd },
    { "a write one byte past the end, named at the touch", "pool-overrun",
      "by driver 'vfpool': a write at offset 16 (1 byte(s) past its end); in driver 'vfpool'", WritesOnePastTheEnd },
    { "a read one byte past the end", "pool-overrun", "a read at offset 24 (1 byte(s) past its end)",
      ReadsOnePastTheEnd },
    { "a write into the slack after a block", "pool-overrun", "1 byte(s) past its end (found when freed)",
      WritesIntoTheSlack },
    { "a write after free", "pool-use-after-free", "a write at offset 4 after driver 'vfpool' freed it",
      WritesAfterFree },
    { "a read long after free", "pool-use-after-free", "a read at offset 0 after driver 'vfpool' freed it",
      ReadsLongAfterFree },
    { "every byte of blocks of any size", nullptr, "", TouchesEveryByteOfItsBlocks },
    { "more blocks than the special pool holds", nullptr, "", OutlivesTheArena },
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }

// A machine that keeps a special pool, as the reliability suites' do.
class SpecialPoolTest : public MachineTest {
protected:
    SpecialPoolTest() { options.specialPool = true; }
};

class VerifierPoolTest : public SpecialPoolTest, public ::testing::WithParamInterface<Row> {};

TEST_P(VerifierPoolTest, BrokenDriverIsCaughtAndCorrectUseIsNot)
{
    const Row& row = GetParam();
    if (row.check)
        AllowFinding(row.check);
    standin::DriverIdentity* driver = standin::CreateDriverIdentity(nullptr, "vfpool");
    {
        standin::DriverScope scope(driver);
        row.run();
    }
    if (row.check) {
        EXPECT_TRUE(TookFinding(row.check, row.containing));
        EXPECT_EQ(CountFindings(row.check), 0u) << "one report for one misuse";
    }
    EXPECT_TRUE(M().OutstandingPool().empty());
}

std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    std::string name = std::to_string(info.index) + "_";
    for (const char* c = info.param.label; *c; c++)
        name += isalnum((unsigned char)*c) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, VerifierPoolTest, ::testing::ValuesIn(kRows), RowName);

// A page that a report opened (so that the touch could go on) is closed again when its slot
// takes a new block: the next block's overrun is caught as the first one was.
TEST_F(SpecialPoolTest, ASlotOpenedByAReportGuardsItsNextBlock)
{
    AllowFinding("pool-use-after-free");
    AllowFinding("pool-overrun");
    standin::DriverScope scope(standin::CreateDriverIdentity(nullptr, "vfpool"));
    PUCHAR first = Allocate(64);
    ExFreePool(first);
    Read(first + 64);                   // past the end of a freed block: its guard page opened
    EXPECT_TRUE(TookFinding("pool-use-after-free", "a read at offset 64"));
    PUCHAR again = nullptr;
    for (size_t i = 0; i <= kArenaSlots && again != first; i++) {
        again = Allocate(64);
        if (again != first)
            ExFreePool(again);
    }
    ASSERT_EQ(again, first) << "the slot came back";
    Write(again + 64);
    EXPECT_TRUE(TookFinding("pool-overrun", "a write at offset 64 (1 byte(s) past its end)"));
    ExFreePool(again);
}

// ---- the pool the platform takes for a driver's requests

constexpr ULONG IrpTag = 0x20707249;                // "Irp ", the platform's tag of a request
constexpr ULONG IoctlAny = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct RequestsMade {
    bool allocated = false, built = false;
};
RequestsMade g_made;

NTSTATUS NTAPI CompletesAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// A driver that makes a request of each kind to a device of its own, and frees what it got.
NTSTATUS NTAPI MakesRequests(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = CompletesAtOnce;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    PIRP irp = IoAllocateIrp(1, FALSE);
    g_made.allocated = irp != nullptr;
    if (irp)
        IoFreeIrp(irp);
    KEVENT event;
    IO_STATUS_BLOCK io;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    UCHAR buffer[8] = {};
    irp = IoBuildDeviceIoControlRequest(IoctlAny, device, buffer, sizeof buffer, nullptr, 0, FALSE, &event, &io);
    g_made.built = irp != nullptr;
    if (irp && IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    IoDeleteDevice(device);
    return STATUS_SUCCESS;
}

class PoolPlan : public MachineTest {};

// The platform takes a driver's requests from pool: a pool fault plan fails them as it fails the
// driver's own allocations, and a plan that names another tag leaves them alone.
TEST_F(PoolPlan, FailsTheRequestsADriverMakes)
{
    const struct {
        const char* label;
        ULONG tag;
        bool fails;
    } cases[] = {
        { "any tag", 0, true },
        { "the requests' tag", IrpTag, true },
        { "another tag", Tag, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        standin::PoolFaultPlan plan;
        plan.tag = c.tag;
        plan.failEveryNth = 1;
        g_made = {};
        M().SetPoolFaults(plan);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PDRIVER_OBJECT driver = M().LoadDriver(u"vfrequests", MakesRequests, &status);
        M().ClearPoolFaults();
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(g_made.allocated, !c.fails) << "IoAllocateIrp";
        EXPECT_EQ(g_made.built, !c.fails) << "IoBuildDeviceIoControlRequest";
        M().UnloadDriver(driver);
    }
}

}  // namespace
