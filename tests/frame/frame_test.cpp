// The driver's frame on a stand-in machine without a Plug and Play manager: DriverEntry and the
// dispatch table, AddDevice on a bare physical device object of the tests' bus, its failure
// paths, the I/O usage lock, and unload.  The test stands in for the manager where one is needed
// (AddDevice through the I/O manager, one remove request).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dfudrv.h"
#include "dfumachine.h"
#include "machine_test.h"
#include "testbus.h"

#include "kernel/io.h"

namespace {

constexpr const char16_t* kInstancePath = u"ROOT\\DFU\\0000";

class DriverFrame : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        bus_ = std::make_unique<testbus::Bus>(M());
    }

    PDRIVER_OBJECT Load(NTSTATUS expected = STATUS_SUCCESS)
    {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PDRIVER_OBJECT driver = M().LoadDriver(standin::kDfuDriverName, standin::DfuDriverEntry(), &status);
        EXPECT_EQ(status, expected);
        return driver;
    }

    // What the manager would send last: the remove, which detaches and deletes the device object.
    void Remove(PDEVICE_OBJECT pdo)
    {
        IO_STATUS_BLOCK result = standin::io::SendSynchronousRequest(pdo, STATUS_NOT_SUPPORTED, [](PIO_STACK_LOCATION s) {
            s->MajorFunction = IRP_MJ_PNP;
            s->MinorFunction = IRP_MN_REMOVE_DEVICE;
        });
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
    }

    size_t LinesWith(const std::string& text)
    {
        std::vector<std::string> lines = M().DebuggerLines();
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    std::unique_ptr<testbus::Bus> bus_;
};

PDFU_DEVICE_EXTENSION Extension(PDEVICE_OBJECT fdo)
{
    return static_cast<PDFU_DEVICE_EXTENSION>(fdo->DeviceExtension);
}

std::vector<standin::io::InterfaceInstance> DfuInterfaces()
{
    return standin::io::Interfaces(&GUID_DEVINTERFACE_DFU);
}

}  // namespace

// The table DriverEntry fills, whether or not the trace channel could start (its name copy is
// the channel's first allocation; without it the channel stays off and drops every message).
TEST_F(DriverFrame, DriverEntryFillsItsTableAndLeavesTheRestToThePlatform)
{
    SKIP_ON_DRIVER_IMAGE("it compares the table with the built-in driver's routines");
    // The platform's default entry, as the bus driver (which handles neither) still has it.
    const PDRIVER_DISPATCH platformDefault = bus_->Driver()->MajorFunction[IRP_MJ_SHUTDOWN];
    ASSERT_EQ(platformDefault, bus_->Driver()->MajorFunction[IRP_MJ_CREATE]);

    struct Row {
        const char* label;
        bool failChannel;
    };
    for (const Row& row : {Row{"trace channel running", false}, Row{"trace channel failed to start", true}}) {
        SCOPED_TRACE(row.label);
        M().ClearDebugger();
        if (row.failChannel) {
            standin::PoolFaultPlan plan;
            plan.tag = DFU_POOL_TAG;
            plan.failNth = 1;
            M().SetPoolFaults(plan);
        }
        PDRIVER_OBJECT driver = Load();
        M().ClearPoolFaults();
        ASSERT_NE(driver, nullptr);

        const struct {
            UCHAR major;
            PDRIVER_DISPATCH routine;
        } handled[] = {
            {IRP_MJ_CREATE, UsbCreate},           {IRP_MJ_CLOSE, UsbClose},
            {IRP_MJ_READ, UsbRead},               {IRP_MJ_WRITE, UsbWrite},
            {IRP_MJ_DEVICE_CONTROL, UsbDeviceControl}, {IRP_MJ_POWER, UsbPower},
            {IRP_MJ_SYSTEM_CONTROL, UsbSystemControl}, {IRP_MJ_PNP, UsbPnp},
        };
        for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
            PDRIVER_DISPATCH expected = platformDefault;
            for (const auto& h : handled)
                if (h.major == major)
                    expected = h.routine;
            EXPECT_EQ(driver->MajorFunction[major], expected) << "major function " << major;
        }
        EXPECT_EQ(driver->DriverExtension->AddDevice, UsbAddDevice);
        EXPECT_EQ(driver->DriverUnload, UsbUnload);
        EXPECT_TRUE(FindDebuggerLine("VARNOKDFU Version 2.1.0.2"));

        M().UnloadDriver(driver);
        EXPECT_TRUE(M().OutstandingPool().empty());
    }
}

TEST_F(DriverFrame, AddDeviceAttachesADisconnectedDeviceWithItsInterfaceRegisteredNotEnabled)
{
    SKIP_ON_DRIVER_IMAGE("it reads the driver's private record, which the file's compiler lays out otherwise (64-bit fields on 8 bytes)");
    PDRIVER_OBJECT driver = Load();
    testbus::Pdo& pdo = bus_->Add(u"ROOT\\DFU", kInstancePath);

    ASSERT_EQ(standin::io::CallAddDevice(driver, pdo.device), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = pdo.device->AttachedDevice;
    ASSERT_NE(fdo, nullptr);
    ASSERT_EQ(fdo->DriverObject, driver);
    PDFU_DEVICE_EXTENSION dx = Extension(fdo);

    EXPECT_EQ(dx->Fdo, fdo);
    EXPECT_EQ(dx->Pdo, pdo.device);
    EXPECT_EQ(dx->LowerDevice, pdo.device);
    EXPECT_EQ(dx->IoUsageCount, 1);
    EXPECT_FALSE(dx->Started);
    EXPECT_FALSE(dx->HoldRequests);
    EXPECT_TRUE(dx->NotConnected);
    EXPECT_FALSE(dx->Stopping);
    EXPECT_EQ(dx->OpenHandles, 0);
    EXPECT_EQ(dx->ReadTimeout, 50u);
    EXPECT_EQ(dx->MaxStagedTransfer, 0x8000u);
    EXPECT_EQ(KeReadStateEvent(&dx->StoppingEvent), 0);
    EXPECT_EQ(KeReadStateEvent(&dx->AbortEvent), 0);
    EXPECT_FALSE(Usb_CanAcceptIoRequests(dx));

    EXPECT_EQ(fdo->DeviceType, ULONG(FILE_DEVICE_UNKNOWN));
    EXPECT_EQ(fdo->Characteristics, ULONG(FILE_DEVICE_SECURE_OPEN));
    EXPECT_EQ(fdo->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE), ULONG(DO_BUFFERED_IO | DO_POWER_PAGABLE));
    EXPECT_EQ(fdo->Flags & (DO_EXCLUSIVE | DO_DEVICE_INITIALIZING), 0u);

    // Registered on the PDO, not enabled: nobody can open the device before it starts.
    auto interfaces = DfuInterfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].pdo, pdo.device);
    EXPECT_FALSE(interfaces[0].enabled);
    const std::u16string link = standin::ToU16(&dx->InterfaceLinkName);
    EXPECT_EQ(link, interfaces[0].linkName);

    std::vector<std::string> lines = M().DebuggerLines();
    auto created = std::find(lines.begin(), lines.end(), "UsbAddDevice() SUCCESS Create");
    ASSERT_NE(created, lines.end());
    ASSERT_GE(lines.end() - created, 3);
    EXPECT_EQ(created[1], "   " + standin::ToUtf8(link));
    EXPECT_EQ(created[2], " Length decimal " + std::to_string(link.size() * 2) + ", MaximumLength decimal " +
                              std::to_string(dx->InterfaceLinkName.MaximumLength));
    EXPECT_NE(std::find(lines.begin(), created, "AddDevice"), created);

    // The I/O lock of a device just created: a reference may be taken and given back.
    EXPECT_TRUE(LockDevice(dx));
    EXPECT_EQ(dx->IoUsageCount, 2);
    UnlockDevice(dx);
    EXPECT_EQ(dx->IoUsageCount, 1);
    EXPECT_EQ(LinesWith("UnlockDevice: setting StoppingEvent flag"), 0u);

    Remove(pdo.device);
    EXPECT_EQ(pdo.device->AttachedDevice, nullptr);
    EXPECT_EQ(driver->DeviceObject, nullptr);
    EXPECT_FALSE(DfuInterfaces()[0].enabled);
    M().UnloadDriver(driver);
    EXPECT_TRUE(M().OutstandingPool().empty());
}

// Neither failure leaves a device object, an attachment or pool behind.
TEST_F(DriverFrame, AddDeviceFailuresLeaveNothingBehind)
{
    PDRIVER_OBJECT driver = Load();
    struct Row {
        const char* label;
        bool registrationFails;     // a PDO without an instance path cannot carry an interface
        NTSTATUS status;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"registration fails", true, STATUS_INVALID_DEVICE_REQUEST,
         {"UsbAddDevice() SUCCESS Create", "   (null)", " Length decimal 0, MaximumLength decimal 0",
          "IoRegisterDeviceInterface : c0000010"}},
        {"attaching returns NULL", false, STATUS_NO_SUCH_DEVICE,
         {"IoAttachDeviceToDeviceStack return NULL"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        M().ClearDebugger();
        testbus::Pdo& pdo = bus_->Add(u"ROOT\\DFU", row.registrationFails ? u"" : kInstancePath);

        // The platform refuses to attach to a stack whose top object is being deleted: put such an
        // object (deleted, still referenced) on top of the PDO for the time of the call.
        PDEVICE_OBJECT leaving = nullptr;
        if (!row.registrationFails) {
            ASSERT_EQ(IoCreateDevice(bus_->Driver(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &leaving), STATUS_SUCCESS);
            ObfReferenceObject(leaving);
            IoDeleteDevice(leaving);
            pdo.device->AttachedDevice = leaving;
        }
        EXPECT_EQ(standin::io::CallAddDevice(driver, pdo.device), row.status);
        if (leaving != nullptr) {
            pdo.device->AttachedDevice = nullptr;
            ObfDereferenceObject(leaving);
        }

        EXPECT_EQ(driver->DeviceObject, nullptr);
        EXPECT_EQ(pdo.device->AttachedDevice, nullptr);
        std::vector<std::string> lines = M().DebuggerLines();
        auto first = std::find(lines.begin(), lines.end(), row.lines.front());
        ASSERT_NE(first, lines.end());
        EXPECT_EQ(std::vector<std::string>(first, lines.end()), row.lines);
    }
    M().UnloadDriver(driver);
    EXPECT_TRUE(M().OutstandingPool().empty());
}

// The edges of the I/O usage lock, on a device object as AddDevice leaves it; the drain is set up
// by hand as PnpStopDevice sets it up.
TEST_F(DriverFrame, IoUsageLock)
{
    SKIP_ON_DRIVER_IMAGE("it calls the built-in driver's lock routines on the private record");
    PDRIVER_OBJECT driver = Load();
    testbus::Pdo& pdo = bus_->Add(u"ROOT\\DFU", kInstancePath);
    ASSERT_EQ(standin::io::CallAddDevice(driver, pdo.device), STATUS_SUCCESS);
    PDFU_DEVICE_EXTENSION dx = Extension(pdo.device->AttachedDevice);

    // Reads and writes need all three: started, not held, connected.
    for (int flags = 0; flags < 8; ++flags) {
        dx->Started = (flags & 1) != 0;
        dx->HoldRequests = (flags & 2) != 0;
        dx->NotConnected = (flags & 4) != 0;
        EXPECT_EQ(Usb_CanAcceptIoRequests(dx), flags == 1 ? TRUE : FALSE) << "flags " << flags;
    }
    dx->Started = FALSE;
    dx->HoldRequests = FALSE;
    dx->NotConnected = TRUE;

    // A drain with one request at work: the request's own UnlockDevice ends it, once.
    ASSERT_TRUE(LockDevice(dx));
    dx->Stopping = TRUE;
    KeResetEvent(&dx->StoppingEvent);
    UnlockDevice(dx);                       // the device's own reference
    EXPECT_EQ(KeReadStateEvent(&dx->StoppingEvent), 0);
    EXPECT_FALSE(LockDevice(dx));           // refused while draining; the count as it was
    EXPECT_EQ(dx->IoUsageCount, 1);
    EXPECT_EQ(KeReadStateEvent(&dx->StoppingEvent), 0);
    UnlockDevice(dx);                       // the request's
    EXPECT_EQ(dx->IoUsageCount, 0);
    EXPECT_NE(KeReadStateEvent(&dx->StoppingEvent), 0);
    EXPECT_EQ(LinesWith("UnlockDevice: setting StoppingEvent flag"), 1u);

    // A refusal at zero signals the event again (harmless) and writes nothing.
    KeResetEvent(&dx->StoppingEvent);
    EXPECT_FALSE(LockDevice(dx));
    EXPECT_EQ(dx->IoUsageCount, 0);
    EXPECT_NE(KeReadStateEvent(&dx->StoppingEvent), 0);
    EXPECT_EQ(LinesWith("UnlockDevice: setting StoppingEvent flag"), 1u);

    dx->Stopping = FALSE;
    ASSERT_TRUE(LockDevice(dx));
    EXPECT_EQ(dx->IoUsageCount, 1);

    Remove(pdo.device);
    M().UnloadDriver(driver);
}
