// The simulated DFU device on the stand-in's USB bus, end to end: it arrives and the manager
// builds and starts the driver's stack; a program opens it and reads its descriptor; the system
// rebalances it, removes it in order, loses it by surprise with a handle open, and sees it come
// back as a new device after a port cycle.  The driver unloads with the last device.
#include "pnptest.h"

#include <platform/usbbus.h>

#include <setupapi.h>

#include <string>

#include "dfudevice.h"
#include "dfuioctl.h"

using standin::PnpDeviceState;
using namespace pnptest;

namespace {

class DfuDeviceOnUsb : public PnpMachineTest {
protected:
    void SetUp() override
    {
        PnpMachineTest::SetUp();
        for (const char16_t* id : {u"USB\\VID_6666&PID_D0F0", u"USB\\VID_6666&PID_D0F1"})
            Pnp().AddDriver(id, standin::kDfuDriverName, standin::DfuDriverEntry());
        bus_ = &standin::UsbBus::Attach(M());
    }

    // Plugs a DFU device in its run-time mode; the manager has started its stack on return.
    unsigned Plug()
    {
        unsigned port = bus_->Plug(std::make_shared<hw::DfuDevice>(hw::DfuDeviceConfig{}));
        Pnp().WaitIdle();
        return port;
    }

    void ExpectDescriptorReadable(PDEVICE_OBJECT pdo)
    {
        HANDLE handle = Open(pdo);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        std::vector<UCHAR> descriptor;
        EXPECT_TRUE(GetDeviceDescriptor(handle, &descriptor));
        ASSERT_EQ(descriptor.size(), 18u);
        EXPECT_EQ(descriptor[8] | descriptor[9] << 8, 0x6666);     // idVendor
        EXPECT_TRUE(CloseHandle(handle));
    }

    standin::UsbBus* bus_ = nullptr;
};

TEST_F(DfuDeviceOnUsb, ArrivesStartsRebalancesAndIsRemovedInOrder)
{
    unsigned port = Plug();
    PDEVICE_OBJECT pdo = bus_->Pdo(port);
    ASSERT_NE(pdo, nullptr);
    auto info = Pnp().Device(pdo);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, PnpDeviceState::Started);
    ASSERT_FALSE(info->hardwareIds.empty());
    EXPECT_EQ(info->hardwareIds.back(), u"USB\\VID_6666&PID_D0F0");
    EXPECT_EQ(info->driver, M().FindDriver(u"dfudrv"));
    // The hub leaves SurpriseRemovalOK clear; the driver sets it.
    EXPECT_EQ(bus_->Capabilities(port).record.SurpriseRemovalOK, 0u);
    ASSERT_TRUE(info->capabilities);
    EXPECT_EQ(info->capabilities->SurpriseRemovalOK, 1u);
    EXPECT_TRUE(InterfaceOf(pdo)->enabled);
    ExpectDescriptorReadable(pdo);

    EXPECT_EQ(Pnp().Rebalance(pdo), STATUS_SUCCESS);
    EXPECT_EQ(Pnp().Device(pdo)->state, PnpDeviceState::Started);
    ExpectDescriptorReadable(pdo);

    EXPECT_EQ(Pnp().Remove(pdo), STATUS_SUCCESS);
    EXPECT_EQ(Pnp().Device(pdo)->state, PnpDeviceState::Removed);
    EXPECT_FALSE(InterfaceOf(pdo)->enabled);
    EXPECT_EQ(M().FindDriver(u"dfudrv"), nullptr);
    EXPECT_EQ(DriverPoolBlocks(), 0u);

    bus_->Unplug(port);
    Pnp().WaitIdle();
    EXPECT_FALSE(Pnp().Device(pdo));
}

TEST_F(DfuDeviceOnUsb, UnpluggedWithAHandleOpen)
{
    unsigned port = Plug();
    PDEVICE_OBJECT pdo = bus_->Pdo(port);
    HANDLE handle = Open(pdo);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);

    bus_->Unplug(port);
    Pnp().WaitIdle();
    EXPECT_EQ(Pnp().Device(pdo)->state, PnpDeviceState::SurpriseRemoved);
    EXPECT_FALSE(InterfaceOf(pdo)->enabled);
    EXPECT_FALSE(GetDeviceDescriptor(handle));

    EXPECT_TRUE(CloseHandle(handle));
    Pnp().WaitIdle();
    EXPECT_FALSE(Pnp().Device(pdo));
    EXPECT_EQ(M().FindDriver(u"dfudrv"), nullptr);
    EXPECT_EQ(DriverPoolBlocks(), 0u);
}

// A port cycle: the device leaves and arrives again with a new PDO.  Its instance is still the
// old node's while a handle of the old one is open; once it is closed the old node goes and the
// new one gets a new device object of the driver, its interface enabled anew.
TEST_F(DfuDeviceOnUsb, PortCycleComesBackAsANewDevice)
{
    unsigned port = Plug();
    PDEVICE_OBJECT old = bus_->Pdo(port);
    PDEVICE_OBJECT oldFdo = Pnp().Device(old)->fdo;
    const uint32_t arrivals = bus_->Arrivals(port);
    const uint32_t interfaceArrivals = standin::io::InterfaceArrivals(GUID_DEVINTERFACE_DFU);
    HANDLE handle = Open(old);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);

    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(handle, IOCTL_RESET_PORT, nullptr, 0, nullptr, 0, &returned, nullptr));
    ASSERT_TRUE(bus_->WaitForArrival(port, arrivals, 5000));
    PDEVICE_OBJECT pdo = bus_->Pdo(port);
    ASSERT_NE(pdo, old);
    Pnp().WaitIdle();
    EXPECT_EQ(Pnp().Device(old)->state, PnpDeviceState::SurpriseRemoved);
    EXPECT_EQ(Pnp().Device(pdo)->state, PnpDeviceState::Pending);
    EXPECT_TRUE(standin::io::IsDeletePending(oldFdo)) << "deleted at the surprise removal";

    EXPECT_TRUE(CloseHandle(handle));
    ASSERT_TRUE(Pnp().WaitForState(pdo, PnpDeviceState::Started, 1000));
    EXPECT_FALSE(Pnp().Device(old));
    EXPECT_NE(Pnp().Device(pdo)->fdo, nullptr);
    EXPECT_EQ(standin::io::InterfaceArrivals(GUID_DEVINTERFACE_DFU), interfaceArrivals + 1);
    ExpectDescriptorReadable(pdo);
    EXPECT_NE(M().FindDriver(u"dfudrv"), nullptr);

    bus_->Unplug(port);
    Pnp().WaitIdle();
    EXPECT_EQ(M().FindDriver(u"dfudrv"), nullptr);
}

}  // namespace

// A program finds the device's instance path and hardware IDs through the setup API, with the
// platform's size protocol: the required size always, the text only when it fits.
TEST_F(DfuDeviceOnUsb, SetupApiNamesTheInterfacesDeviceByInstancePathAndHardwareIds)
{
    Plug();
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DFU, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, NULL, &GUID_DEVINTERFACE_DFU, 0, &data));
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info - 1;
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, NULL, 0, &required, &info));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_USER_BUFFER) << "cbSize is checked";
    info.cbSize = sizeof info;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, NULL, 0, &required, &info));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);

    const std::string instance = "USB\\VID_6666&PID_D0F0\\SIM0001";
    char text[64];
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set, &info, text, (DWORD)instance.size(), &required));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER) << "no room for the NUL";
    EXPECT_EQ(required, instance.size() + 1);
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdA(set, &info, text, sizeof text, &required));
    EXPECT_EQ(std::string(text), instance);

    const std::string ids("USB\\VID_6666&PID_D0F0&REV_0100\0USB\\VID_6666&PID_D0F0\0\0", 54);
    BYTE buffer[128];
    DWORD type = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, &type, NULL, 0, &required));
    EXPECT_EQ(required, ids.size());
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, &type, buffer, sizeof buffer, &required));
    EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
    EXPECT_EQ(std::string((const char*)buffer, required), ids);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}
