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

    // A Plug and Play request as the manager sends it, to the top of the PDO's stack.
    NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor)
    {
        return standin::io::SendSynchronousRequest(pdo, STATUS_NOT_SUPPORTED, [&](PIO_STACK_LOCATION s) {
                   s->MajorFunction = IRP_MJ_PNP;
                   s->MinorFunction = minor;
               }).Status;
    }

    // Whether the device takes reads, as the I/O manager's read request finds out: one longer than
    // any transfer is refused for its length alone (nothing reaches the bus) when it is taken, and
    // as delete-pending when it is not.
    bool AcceptsReads(PDEVICE_OBJECT pdo)
    {
        NTSTATUS status = standin::io::SendSynchronousRequest(pdo, STATUS_NOT_SUPPORTED, [](PIO_STACK_LOCATION s) {
                              s->MajorFunction = IRP_MJ_READ;
                              s->Parameters.Read.Length = DFU_MAX_STAGED_TRANSFER + 1;
                          }).Status;
        EXPECT_TRUE(status == STATUS_INVALID_PARAMETER || status == STATUS_DELETE_PENDING) << std::hex << status;
        return status == STATUS_INVALID_PARAMETER;
    }

    // A control code as a program's DeviceIoControl sends it, without buffers.
    NTSTATUS SendControl(PDEVICE_OBJECT pdo, ULONG code)
    {
        return standin::io::SendSynchronousRequest(pdo, STATUS_NOT_SUPPORTED, [&](PIO_STACK_LOCATION s) {
                   s->MajorFunction = IRP_MJ_DEVICE_CONTROL;
                   s->Parameters.DeviceIoControl.IoControlCode = code;
               }).Status;
    }

    size_t LinesWith(const std::string& text)
    {
        std::vector<std::string> lines = M().DebuggerLines();
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    std::unique_ptr<testbus::Bus> bus_;
};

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
    PDRIVER_OBJECT driver = Load();
    testbus::Pdo& pdo = bus_->Add(u"ROOT\\DFU", kInstancePath);

    ASSERT_EQ(standin::io::CallAddDevice(driver, pdo.device), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = pdo.device->AttachedDevice;
    ASSERT_NE(fdo, nullptr);
    ASSERT_EQ(fdo->DriverObject, driver);
    EXPECT_EQ(fdo->DeviceType, ULONG(FILE_DEVICE_UNKNOWN));
    EXPECT_EQ(fdo->Characteristics, ULONG(FILE_DEVICE_SECURE_OPEN));
    EXPECT_EQ(fdo->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE), ULONG(DO_BUFFERED_IO | DO_POWER_PAGABLE));
    EXPECT_EQ(fdo->Flags & (DO_EXCLUSIVE | DO_DEVICE_INITIALIZING), 0u);

    // Registered on the PDO, not enabled: nobody can open the device before it starts.
    auto interfaces = DfuInterfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].pdo, pdo.device);
    EXPECT_FALSE(interfaces[0].enabled);
    const std::u16string& link = interfaces[0].linkName;

    std::vector<std::string> lines = M().DebuggerLines();
    auto created = std::find(lines.begin(), lines.end(), "UsbAddDevice() SUCCESS Create");
    ASSERT_NE(created, lines.end());
    ASSERT_GE(lines.end() - created, 3);
    EXPECT_EQ(created[1], "   " + standin::ToUtf8(link));
    EXPECT_EQ(created[2].rfind(" Length decimal " + std::to_string(link.size() * 2) + ", MaximumLength decimal ", 0), 0u)
        << created[2];
    EXPECT_NE(std::find(lines.begin(), created, "AddDevice"), created);

    // Not started, so not connected: a control code is refused before it is named, and so is a
    // read, without the drain's event ever being set.
    M().ClearDebugger();
    EXPECT_EQ(SendControl(pdo.device, IOCTL_SET_READ_TIMEOUT), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(LinesWith("!!! STATUS_DEVICE_NOT_CONNECTED !!!"), 1u);
    EXPECT_FALSE(AcceptsReads(pdo.device));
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

// The I/O usage lock and the states that decide whether reads are taken, each reached by the
// request the manager would send: reads need a started device that holds no requests and is
// connected.  Each stop drains once, its own and the request's references given back, so that a
// second stop after a restart drains again.
TEST_F(DriverFrame, IoUsageLock)
{
    PDRIVER_OBJECT driver = Load();
    testbus::Pdo& pdo = bus_->Add(u"ROOT\\DFU", kInstancePath);
    ASSERT_EQ(standin::io::CallAddDevice(driver, pdo.device), STATUS_SUCCESS);
    EXPECT_FALSE(AcceptsReads(pdo.device)) << "not started";

    struct Step {
        const char* label;
        UCHAR minor;
        bool accepts;
        size_t drains;      // "All pending I/O completed" written
    };
    const Step steps[] = {
        {"start", IRP_MN_START_DEVICE, true, 0},
        {"query-stop", IRP_MN_QUERY_STOP_DEVICE, false, 0},
        {"cancel-stop", IRP_MN_CANCEL_STOP_DEVICE, true, 0},
        {"query-remove", IRP_MN_QUERY_REMOVE_DEVICE, false, 0},
        {"cancel-remove", IRP_MN_CANCEL_REMOVE_DEVICE, true, 0},
        {"query-stop again", IRP_MN_QUERY_STOP_DEVICE, false, 0},
        {"stop", IRP_MN_STOP_DEVICE, false, 1},
        {"start after the stop", IRP_MN_START_DEVICE, true, 0},
        {"query-stop before the second stop", IRP_MN_QUERY_STOP_DEVICE, false, 0},
        {"second stop", IRP_MN_STOP_DEVICE, false, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        M().ClearDebugger();
        EXPECT_EQ(SendPnp(pdo.device, step.minor), STATUS_SUCCESS);
        EXPECT_EQ(LinesWith("PnpStopDevice: All pending I/O completed"), step.drains);
        EXPECT_EQ(LinesWith("UnlockDevice: setting StoppingEvent flag"), step.drains);
        EXPECT_EQ(AcceptsReads(pdo.device), step.accepts);
    }

    Remove(pdo.device);
    M().UnloadDriver(driver);
    EXPECT_TRUE(M().OutstandingPool().empty());
}
