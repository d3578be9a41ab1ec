// standarddevice.h - a USB device that answers the standard requests from descriptor tables.
//
// A device is a record, constant descriptor tables and a few callbacks.  This
// base owns the tables of the current personality (device, one configuration, strings), the
// chapter-9 state (address, configuration, alternate settings, halted endpoints) and the fault
// plan.  Standard requests are answered here; class and vendor requests go to
// ClassOrVendorRequest, transfers on endpoints that exist in the current configuration go to
// EndpointTransfer; everything else stalls.
//
// Every entry point takes one lock, and the hooks run under it, so a device may be driven by
// several threads of the machine and read by a test at the same time.
#pragma once

#include "faults.h"
#include "usbdesc.h"
#include <platform/usbdevice.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hw {

// The descriptors of one personality: what the device shows between two arrivals on the bus.
struct DeviceTables {
    Bytes              device;          // 18-byte device descriptor
    Bytes              configuration;   // configuration 1 with everything behind it
    Bytes              qualifier;       // device qualifier; empty: a full-speed-only device, which stalls it
    std::vector<Bytes> strings;         // by index; [0] is the language table
    std::string        serial;          // the serial number as text (also string iSerialNumber)
};

// One transfer as the device saw it, for tests that check what the host sent.
struct TransferRecord {
    uint64_t    nowMs = 0;
    uint8_t     endpoint = 0;           // 0: control transfer, else the endpoint address
    SetupPacket setup{};                // control transfers only
    uint32_t    requested = 0;          // wLength, or the bulk/interrupt transfer length
    TransferResult result;
    bool        faulted = false;        // a fault rule hit this transfer
};

class StandardDevice : public UsbDevice {
public:
    explicit StandardDevice(UsbSpeed speed = UsbSpeed::Full);
    ~StandardDevice() override;
    StandardDevice(const StandardDevice&) = delete;
    StandardDevice& operator=(const StandardDevice&) = delete;

    // ---- UsbDevice
    UsbSpeed       Speed() const override;
    TransferResult Control(const SetupPacket& setup, uint8_t* data, uint64_t nowMs) override;
    TransferResult Transfer(uint8_t endpointAddress, uint8_t* data, uint32_t length, uint64_t nowMs) override;
    bool           BusReset(uint64_t nowMs) override;
    uint16_t       VendorId() const override;
    uint16_t       ProductId() const override;
    uint16_t       BcdDevice() const override;
    std::string    Serial() const override;

    // ---- fault injection (applied to every transfer before the function sees it)
    size_t   AddFault(const FaultRule& rule);       // returns the rule's index
    void     ClearFaults();
    void     SetEndpointStalled(uint8_t endpointAddress, bool stalled);
    uint32_t FaultMatched(size_t rule) const;
    uint32_t FaultFired(size_t rule) const;

    // ---- what tests may look at
    uint8_t  Address() const;                       // 0 until SET_ADDRESS
    uint8_t  Configuration() const;                 // bConfigurationValue, 0: not configured
    uint8_t  AlternateSetting(uint8_t interfaceNumber) const;
    bool     EndpointHalted(uint8_t endpointAddress) const;
    bool     RemoteWakeupEnabled() const;
    uint32_t StandardRequestCount(uint8_t bRequest) const;   // standard requests that reached the device
    uint32_t BusResetCount() const;
    // The latest kLoggedTransfers transfers, in order, while logging is on: a long run's memory
    // stays flat.
    static constexpr size_t kLoggedTransfers = 1u << 16;
    std::vector<TransferRecord> Log() const;
    void     ClearLog();
    void     SetLogEnabled(bool enabled);           // on at construction; off for long benchmarks
    DeviceTables Tables() const;                    // the current personality's tables

protected:
    // Installs a personality and resets the chapter-9 state, as after an arrival on the bus.
    // Call under the lock (from a hook) or from the derived constructor.
    void SetTables(DeviceTables tables);
    const DeviceTables& CurrentTables() const { return tables_; }

    // ---- hooks, all called with lock_ held
    // Class or vendor request on endpoint 0.  Default: stall.
    virtual TransferResult ClassOrVendorRequest(const SetupPacket& setup, uint8_t* data, uint64_t nowMs);
    // A control transfer that ended with Ack (after faults shaped it): the place to commit what
    // the standard says happens once a request completes.  Default: nothing.
    virtual void ControlCompleted(const SetupPacket& setup, const TransferResult& result, uint64_t nowMs);
    // A fault rule stalled this control request instead of the function: the function did not
    // carry it out, but may enter the state that refusing it leads to.  Default: nothing.
    virtual void ControlStalledByFault(const SetupPacket& setup, uint64_t nowMs);
    // A transfer on an endpoint of the current configuration that is neither halted nor stalled
    // by a fault.  Default: stall.
    virtual TransferResult EndpointTransfer(uint8_t endpointAddress, uint8_t* data, uint32_t length, uint64_t nowMs);
    // The port was reset; the chapter-9 state is already back to Default.  Return true when the
    // device now shows another personality (after SetTables).  Default: false.
    virtual bool Reset(uint64_t nowMs);

    mutable std::mutex lock_;       // guards everything in this object and in derived devices

private:
    struct EndpointInfo {
        uint8_t address;
        uint8_t interfaceNumber;
        uint8_t alternateSetting;
        uint8_t attributes;
    };
    // Interfaces and endpoints of the configuration, parsed once from its bytes.
    struct Layout {
        uint8_t configurationValue = 0;
        uint8_t attributes = 0;
        std::map<uint8_t, std::set<uint8_t>> alternates;    // interface number -> its alternate settings
        std::vector<EndpointInfo> endpoints;                // in descriptor order
    };
    static Layout ParseLayout(const Bytes& configuration);

    TransferResult Dispatch(const SetupPacket& setup, uint8_t* data, uint64_t nowMs);
    TransferResult StandardRequest(const SetupPacket& setup, uint8_t* data);
    TransferResult GetStatus(const SetupPacket& setup, uint8_t* data);
    TransferResult ChangeFeature(const SetupPacket& setup, bool set);
    TransferResult SetAddress(const SetupPacket& setup);
    TransferResult GetDescriptor(const SetupPacket& setup, uint8_t* data);
    TransferResult GetConfiguration(const SetupPacket& setup, uint8_t* data);
    TransferResult SetConfiguration(const SetupPacket& setup);
    TransferResult GetInterface(const SetupPacket& setup, uint8_t* data);
    TransferResult SetInterface(const SetupPacket& setup);

    bool InterfaceExists(uint16_t interfaceNumber) const;
    // The endpoint, when it exists in the current alternate setting of the configuration.
    std::optional<EndpointInfo> ActiveEndpoint(uint8_t endpointAddress) const;
    void ResetChapter9State();
    void Record(uint8_t endpoint, const SetupPacket* setup, uint32_t requested,
                const TransferResult& result, bool faulted, uint64_t nowMs);

    const UsbSpeed speed_;
    DeviceTables tables_;
    Layout       layout_;
    FaultPlan    faults_;

    // Chapter-9 state (USB 2.0, 9.1): Default (address 0), Address, Configured.
    uint8_t address_ = 0;
    uint8_t configuration_ = 0;
    std::map<uint8_t, uint8_t> alternate_;  // interface number -> selected alternate setting
    std::set<uint8_t> halted_;              // endpoint addresses with the halt feature set
    bool remoteWakeup_ = false;

    std::array<uint32_t, kStandardRequestCount> standardCounts_{};
    uint32_t busResets_ = 0;
    std::deque<TransferRecord> log_;        // the latest kLoggedTransfers
    bool logEnabled_ = true;
};

// Helpers for building answers.
TransferResult Stalled();
TransferResult Acked(uint32_t length = 0);
// Copies an answer into an IN data stage, cut to wLength as USB 2.0, 9.3.5 allows.
TransferResult AnswerIn(const SetupPacket& setup, uint8_t* data, const uint8_t* answer, size_t length);
bool IsIn(const SetupPacket& setup);

}  // namespace hw
