// standarddevice.cpp - the standard requests of USB 2.0 chapter 9, answered from tables.
//
// The rules followed are those of USB 2.0, 9.4: a request the device does not support, or one
// with a field out of range, gets a Request Error (a stall of the control pipe).  Where the
// standard leaves the behaviour in a state unspecified (SET_CONFIGURATION in the Default state),
// the model accepts the request, since a stand-in bus may skip SET_ADDRESS.
#include "standarddevice.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace hw {

namespace {

// USB 2.0, 9.4.6: addresses are 7 bits.
constexpr uint16_t kMaxUsbAddress = 127;
// USB 2.0, 9.4.5: the GET_STATUS answer is two bytes; bit 0 of a device's is self-powered, bit 1
// remote wakeup; bit 0 of an endpoint's is halt.
constexpr size_t   kStatusLength = 2;
constexpr uint16_t kStatusSelfPowered = 0x0001;
constexpr uint16_t kStatusRemoteWakeup = 0x0002;
constexpr uint16_t kStatusHalt = 0x0001;

uint8_t Recipient(const SetupPacket& setup)
{
    return setup.bmRequestType & kRequestRecipientMask;
}

// Only the direction bit is masked out, so 0x81 leaves 0x01 and is not the default pipe.
bool IsDefaultPipe(uint8_t endpointAddress)
{
    return (endpointAddress & ~kEndpointDirectionIn) == 0;   // 0x00 or 0x80
}

}  // namespace

TransferResult Stalled()
{
    TransferResult result;
    result.handshake = Handshake::Stall;
    return result;
}

// Sets only the length; the handshake stays at the default of TransferResult.
TransferResult Acked(uint32_t length)
{
    TransferResult result;
    result.length = length;
    return result;
}

bool IsIn(const SetupPacket& setup)
{
    return (setup.bmRequestType & kRequestDirectionIn) != 0;
}

// Cuts the answer to what the host asked for: an 18-byte descriptor requested with wLength 8
// yields 8 bytes. data must have room for that many. When nothing is to be copied, neither pointer
// is touched.
TransferResult AnswerIn(const SetupPacket& setup, uint8_t* data, const uint8_t* answer, size_t length)
{
    const size_t n = std::min<size_t>(length, setup.wLength);
    if (n != 0)
        std::memcpy(data, answer, n);
    return Acked(static_cast<uint32_t>(n));
}

// The tables are empty until SetTables runs. Up to then the ID getters return 0.
StandardDevice::StandardDevice(UsbSpeed speed) : speed_(speed)
{
}

StandardDevice::~StandardDevice() = default;

// ---- UsbDevice

UsbSpeed StandardDevice::Speed() const
{
    return speed_;
}

// The lock is held for the whole transfer, including the calls to the virtual hooks. The mutex is
// not recursive, so an override must not call the public methods that lock it, such as AddFault or
// Log.
TransferResult StandardDevice::Control(const SetupPacket& setup, uint8_t* data, uint64_t nowMs)
{
    std::lock_guard<std::mutex> guard(lock_);
    // This call advances the rule counters, so it happens once per transfer and before the request
    // can change any state.
    const FaultDecision fault = faults_.OnControl(setup);
    TransferResult result;
    if (fault.blocked) {
        result.handshake = fault.handshake;
        // Only a stall is reported to the derived device; after NoAnswer no hook is called and its
        // state stays as it was.
        if (fault.handshake == Handshake::Stall)
            ControlStalledByFault(setup, nowMs);
    } else {
        result = Dispatch(setup, data, nowMs);
        // The request has already taken effect by now. A Short or Delay fault alters the length
        // and delay that are returned, not what the device did.
        fault.ApplyTo(result, IsIn(setup));
    }
    // Blocked and refused transfers are recorded too, each with the handshake it ended in.
    Record(0, &setup, setup.wLength, result, fault.fired, nowMs);
    // Runs last and only for acknowledged requests, so a derived device can change its state here
    // after the answer has been built from the old one.
    if (!fault.blocked && result.handshake == Handshake::Ack)
        ControlCompleted(setup, result, nowMs);
    return result;
}

TransferResult StandardDevice::Transfer(uint8_t endpointAddress, uint8_t* data, uint32_t length, uint64_t nowMs)
{
    std::lock_guard<std::mutex> guard(lock_);
    // The fault plan is asked before the endpoint is looked up, so rules also count transfers on
    // endpoints that are inactive or halted, and a blocking rule decides their handshake.
    const FaultDecision fault = faults_.OnEndpoint(endpointAddress);
    TransferResult result;
    if (fault.blocked) {
        result.handshake = fault.handshake;
    } else if (!ActiveEndpoint(endpointAddress) || halted_.count(endpointAddress) != 0) {
        result = Stalled();
    } else {
        result = EndpointTransfer(endpointAddress, data, length, nowMs);
        fault.ApplyTo(result, (endpointAddress & kEndpointDirectionIn) != 0);
    }
    Record(endpointAddress, nullptr, length, result, fault.fired, nowMs);
    return result;
}

// The chapter 9 state is cleared before the hook, so Reset sees an unconfigured device at address
// 0. Fault rules, the log and the request counters survive a bus reset. The return value is
// whatever the derived Reset reports.
bool StandardDevice::BusReset(uint64_t nowMs)
{
    std::lock_guard<std::mutex> guard(lock_);
    busResets_++;
    ResetChapter9State();
    return Reset(nowMs);
}

// Read from the descriptor bytes at each call, so the value follows a later SetTables. The size
// check covers the time before the first SetTables, when there are no bytes to read; ProductId and
// BcdDevice work the same way.
uint16_t StandardDevice::VendorId() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return tables_.device.size() == sizeof(DeviceDescriptorWire)
        ? GetLe16(tables_.device.data() + offsetof(DeviceDescriptorWire, idVendor)) : 0;
}

uint16_t StandardDevice::ProductId() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return tables_.device.size() == sizeof(DeviceDescriptorWire)
        ? GetLe16(tables_.device.data() + offsetof(DeviceDescriptorWire, idProduct)) : 0;
}

uint16_t StandardDevice::BcdDevice() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return tables_.device.size() == sizeof(DeviceDescriptorWire)
        ? GetLe16(tables_.device.data() + offsetof(DeviceDescriptorWire, bcdDevice)) : 0;
}

std::string StandardDevice::Serial() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return tables_.serial;
}

// ---- fault injection

size_t StandardDevice::AddFault(const FaultRule& rule)
{
    std::lock_guard<std::mutex> guard(lock_);
    return faults_.Add(rule);
}

// Also releases endpoints stalled through SetEndpointStalled and invalidates the rule indexes
// handed out so far. Halts set by SET_FEATURE remain.
void StandardDevice::ClearFaults()
{
    std::lock_guard<std::mutex> guard(lock_);
    faults_.Clear();
}

// The stall lives in the fault plan and not in halted_, so neither SET_CONFIGURATION nor a bus
// reset ends it.
void StandardDevice::SetEndpointStalled(uint8_t endpointAddress, bool stalled)
{
    std::lock_guard<std::mutex> guard(lock_);
    faults_.SetEndpointStalled(endpointAddress, stalled);
}

// Throws std::out_of_range for an index that AddFault did not return, or that ClearFaults has
// dropped.
uint32_t StandardDevice::FaultMatched(size_t rule) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return faults_.Matched(rule);
}

uint32_t StandardDevice::FaultFired(size_t rule) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return faults_.Fired(rule);
}

// ---- what tests may look at

uint8_t StandardDevice::Address() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return address_;
}

uint8_t StandardDevice::Configuration() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return configuration_;
}

uint8_t StandardDevice::AlternateSetting(uint8_t interfaceNumber) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = alternate_.find(interfaceNumber);
    // An interface without an entry is at setting 0, its default. An interface that does not exist
    // also gives 0.
    return it == alternate_.end() ? 0 : it->second;
}

// Reports the halt feature alone. For an endpoint stalled by the fault plan this returns false,
// although GET_STATUS shows it as halted.
bool StandardDevice::EndpointHalted(uint8_t endpointAddress) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return halted_.count(endpointAddress) != 0;
}

bool StandardDevice::RemoteWakeupEnabled() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return remoteWakeup_;
}

// Refused requests are included, because counting comes before handling. Requests blocked by a
// fault never reach the counter, and codes beyond the table give 0.
uint32_t StandardDevice::StandardRequestCount(uint8_t bRequest) const
{
    std::lock_guard<std::mutex> guard(lock_);
    return bRequest < kStandardRequestCount ? standardCounts_[bRequest] : 0;
}

uint32_t StandardDevice::BusResetCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return busResets_;
}

// Returns a copy, oldest transfer first, so the caller can read it while transfers go on.
std::vector<TransferRecord> StandardDevice::Log() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return { log_.begin(), log_.end() };
}

void StandardDevice::ClearLog()
{
    std::lock_guard<std::mutex> guard(lock_);
    log_.clear();
}

// Switching the log off stops new records but keeps those already taken.
void StandardDevice::SetLogEnabled(bool enabled)
{
    std::lock_guard<std::mutex> guard(lock_);
    logEnabled_ = enabled;
}

DeviceTables StandardDevice::Tables() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return tables_;
}

// ---- for derived devices

void StandardDevice::SetTables(DeviceTables tables)
{
    // Both checks come before any assignment, so a throw leaves the previous tables and state in
    // place. The method takes no lock itself, which allows calls from hooks that already run under
    // it; once the device is shared, other callers must hold the lock.
    if (tables.device.size() != sizeof(DeviceDescriptorWire))
        throw std::invalid_argument("device descriptor must be 18 bytes");
    // ParseLayout reads header fields without checking the size and relies on this test.
    if (tables.configuration.size() < sizeof(ConfigurationDescriptorWire))
        throw std::invalid_argument("configuration descriptor shorter than its header");
    tables_ = std::move(tables);
    // Must read from tables_, since the parameter has just been moved from.
    layout_ = ParseLayout(tables_.configuration);
    // The old configuration value, alternate settings and halts may not exist in the new tables,
    // so the host has to configure the device again.
    ResetChapter9State();
}

// The base device knows no class or vendor requests and refuses them; a derived device overrides
// this to add its own.
TransferResult StandardDevice::ClassOrVendorRequest(const SetupPacket& setup, uint8_t* data, uint64_t nowMs)
{
    return Stalled();
}

void StandardDevice::ControlCompleted(const SetupPacket& setup, const TransferResult& result, uint64_t nowMs)
{
}

void StandardDevice::ControlStalledByFault(const SetupPacket& setup, uint64_t nowMs)
{
}

// Reached only for an endpoint that is active and not halted, so an override need not check
// either.
TransferResult StandardDevice::EndpointTransfer(uint8_t endpointAddress, uint8_t* data, uint32_t length, uint64_t nowMs)
{
    return Stalled();
}

bool StandardDevice::Reset(uint64_t nowMs)
{
    return false;
}

// ---- the tables

// Walks the descriptors behind the configuration header by their bLength; endpoints belong to the
// interface descriptor before them.  A descriptor with bLength 0 would loop, so it ends the walk.
StandardDevice::Layout StandardDevice::ParseLayout(const Bytes& configuration)
{
    // The caller must pass at least a complete configuration header.
    Layout layout;
    layout.configurationValue = configuration[offsetof(ConfigurationDescriptorWire, bConfigurationValue)];
    layout.attributes = configuration[offsetof(ConfigurationDescriptorWire, bmAttributes)];
    std::optional<std::pair<uint8_t, uint8_t>> current;     // interface number, alternate setting
    // Starts behind the header by its own bLength. If that is 0, the walk begins at the header and
    // ends on the first turn.
    size_t at = configuration[0];
    // Two bytes must remain, since bLength and the descriptor type are read before the length is
    // checked.
    while (at + 2 <= configuration.size()) {
        const uint8_t length = configuration[at];
        const uint8_t type = configuration[at + 1];
        // A descriptor that claims more bytes than are left also ends the walk; what was collected
        // before it is kept.
        if (length == 0 || at + length > configuration.size())
            break;
        // Other descriptor types, such as the DFU functional descriptor, are stepped over without
        // changing current. Endpoints therefore reach the right interface whether they come before
        // or after it.
        if (type == kDescriptorInterface && length >= sizeof(InterfaceDescriptorWire)) {
            const uint8_t number = configuration[at + offsetof(InterfaceDescriptorWire, bInterfaceNumber)];
            const uint8_t alternate = configuration[at + offsetof(InterfaceDescriptorWire, bAlternateSetting)];
            layout.alternates[number].insert(alternate);
            current = std::make_pair(number, alternate);
        } else if (type == kDescriptorEndpoint && length >= sizeof(EndpointDescriptorWire) && current) {
            layout.endpoints.push_back(EndpointInfo{
                configuration[at + offsetof(EndpointDescriptorWire, bEndpointAddress)],
                current->first, current->second,
                configuration[at + offsetof(EndpointDescriptorWire, bmAttributes)]});
        }
        at += length;
    }
    return layout;
}

// The range test has to precede the cast, or wIndex 0x0100 would be taken for interface 0.
bool StandardDevice::InterfaceExists(uint16_t interfaceNumber) const
{
    return interfaceNumber <= UINT8_MAX && layout_.alternates.count(static_cast<uint8_t>(interfaceNumber)) != 0;
}

// The same address may occur in several alternate settings, so the search goes on until it finds
// the one whose setting is selected. An endpoint that exists only in setting 1 is inactive until
// SET_INTERFACE selects 1. In the unconfigured state no endpoint is active.
std::optional<StandardDevice::EndpointInfo> StandardDevice::ActiveEndpoint(uint8_t endpointAddress) const
{
    if (configuration_ == 0)
        return std::nullopt;
    for (const EndpointInfo& e : layout_.endpoints) {
        if (e.address != endpointAddress)
            continue;
        auto alt = alternate_.find(e.interfaceNumber);
        if ((alt == alternate_.end() ? 0 : alt->second) == e.alternateSetting)
            return e;
    }
    return std::nullopt;
}

// Expects the caller to hold the lock, or the object not to be shared yet.
void StandardDevice::ResetChapter9State()
{
    address_ = 0;
    configuration_ = 0;
    alternate_.clear();
    halted_.clear();
    remoteWakeup_ = false;
}

void StandardDevice::Record(uint8_t endpoint, const SetupPacket* setup, uint32_t requested,
                            const TransferResult& result, bool faulted, uint64_t nowMs)
{
    if (!logEnabled_)
        return;
    TransferRecord record;
    record.nowMs = nowMs;
    record.endpoint = endpoint;
    // Endpoint transfers pass null, and the record's setup field then keeps its default.
    if (setup)
        record.setup = *setup;
    record.requested = requested;
    record.result = result;
    record.faulted = faulted;
    // Dropping the oldest record first keeps the log at kLoggedTransfers entries. Testing for
    // equality is enough because records are added one at a time.
    if (log_.size() == kLoggedTransfers)
        log_.pop_front();
    log_.push_back(record);
}

// ---- control requests

TransferResult StandardDevice::Dispatch(const SetupPacket& setup, uint8_t* data, uint64_t nowMs)
{
    // For example, 0x21 masks to the class type, 0xC0 to vendor and 0x80 to standard.
    switch (setup.bmRequestType & kRequestTypeMask) {
    case kRequestTypeStandard:
        return StandardRequest(setup, data);
    case kRequestTypeClass:
    case kRequestTypeVendor:
        return ClassOrVendorRequest(setup, data, nowMs);
    default:
        return Stalled();       // the reserved request type
    }
}

TransferResult StandardDevice::StandardRequest(const SetupPacket& setup, uint8_t* data)
{
    // The bound protects the array, as bRequest comes from the host and can be up to 255.
    if (setup.bRequest < kStandardRequestCount)
        standardCounts_[setup.bRequest]++;
    switch (setup.bRequest) {
    case kGetStatus:        return GetStatus(setup, data);
    case kClearFeature:     return ChangeFeature(setup, false);
    case kSetFeature:       return ChangeFeature(setup, true);
    case kSetAddress:       return SetAddress(setup);
    case kGetDescriptor:    return GetDescriptor(setup, data);
    case kGetConfiguration: return GetConfiguration(setup, data);
    case kSetConfiguration: return SetConfiguration(setup);
    case kGetInterface:     return GetInterface(setup, data);
    case kSetInterface:     return SetInterface(setup);
    default:                return Stalled();   // SET_DESCRIPTOR, SYNCH_FRAME and unknown codes
    }
}

// USB 2.0, 9.4.5.  In the Address state only the device and endpoint 0 may be asked.
TransferResult StandardDevice::GetStatus(const SetupPacket& setup, uint8_t* data)
{
    if (!IsIn(setup) || setup.wValue != 0)
        return Stalled();
    uint16_t status = 0;
    switch (Recipient(setup)) {
    case kRecipientDevice:
        if (setup.wIndex != 0)
            return Stalled();
        // Taken from the configuration descriptor's attributes, whether or not the configuration
        // is selected.
        if (layout_.attributes & kConfigAttrSelfPowered)
            status |= kStatusSelfPowered;
        if (remoteWakeup_)
            status |= kStatusRemoteWakeup;
        break;
    case kRecipientInterface:
        // An existing interface passes with status 0, since no interface status bits are defined.
        if (configuration_ == 0 || !InterfaceExists(setup.wIndex))
            return Stalled();
        break;
    case kRecipientEndpoint: {
        if (setup.wIndex > UINT8_MAX)
            return Stalled();
        const uint8_t address = static_cast<uint8_t>(setup.wIndex);
        // Has to come before the ActiveEndpoint test: endpoint 0 is not listed in the descriptors
        // and must also answer while the device is unconfigured.
        if (IsDefaultPipe(address))
            break;
        if (!ActiveEndpoint(address))
            return Stalled();
        // An endpoint stalled by the fault plan is reported as halted as well, so the host sees a
        // status that fits the stalls it gets.
        if (halted_.count(address) != 0 || faults_.EndpointStalled(address))
            status |= kStatusHalt;
        break;
    }
    default:
        return Stalled();
    }
    uint8_t answer[kStatusLength];
    PutLe16(answer, status);
    return AnswerIn(setup, data, answer, sizeof(answer));
}

// USB 2.0, 9.4.1 and 9.4.9.  The halt feature of the default pipe is not implemented (the
// standard neither requires nor recommends it): setting it stalls, clearing it does nothing.
TransferResult StandardDevice::ChangeFeature(const SetupPacket& setup, bool set)
{
    // Neither feature request has a data stage, so an IN direction or a nonzero length is refused.
    if (IsIn(setup) || setup.wLength != 0)
        return Stalled();
    switch (Recipient(setup)) {
    case kRecipientDevice:
        // Remote wakeup can be switched only if the configuration descriptor declares it; this
        // holds for clearing as well as setting.
        if (setup.wValue != kFeatureDeviceRemoteWakeup || setup.wIndex != 0
            || (layout_.attributes & kConfigAttrRemoteWakeup) == 0)
            return Stalled();           // TEST_MODE and unknown selectors are not supported
        remoteWakeup_ = set;
        return Acked();
    case kRecipientEndpoint: {
        if (setup.wValue != kFeatureEndpointHalt || setup.wIndex > UINT8_MAX)
            return Stalled();
        const uint8_t address = static_cast<uint8_t>(setup.wIndex);
        if (IsDefaultPipe(address))
            return set ? Stalled() : Acked();
        if (!ActiveEndpoint(address))
            return Stalled();
        // Repeating a request is harmless: halting a halted endpoint or clearing one that is not
        // halted changes nothing and is acknowledged.
        if (set)
            halted_.insert(address);
        else
            halted_.erase(address);
        return Acked();
    }
    default:
        return Stalled();               // USB 2.0 defines no interface features
    }
}

// USB 2.0, 9.4.6: not specified in the Configured state; the model refuses it there.
TransferResult StandardDevice::SetAddress(const SetupPacket& setup)
{
    if (IsIn(setup) || Recipient(setup) != kRecipientDevice || setup.wIndex != 0 || setup.wLength != 0
        || setup.wValue > kMaxUsbAddress || configuration_ != 0)
        return Stalled();
    // Real hardware changes its address after the status stage. Here the request is handled as one
    // step, so the new address is visible at once. Address 0 is accepted too.
    address_ = static_cast<uint8_t>(setup.wValue);
    return Acked();
}

// USB 2.0, 9.4.3.  The language ID of a string request is not checked: the strings exist in one
// language only, and real devices answer whatever ID they are asked with.
TransferResult StandardDevice::GetDescriptor(const SetupPacket& setup, uint8_t* data)
{
    if (!IsIn(setup) || Recipient(setup) != kRecipientDevice)
        return Stalled();
    // wValue holds the type in its high byte and the index in the low one: 0x0302 asks for string
    // 2.
    const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.wValue & 0xFF);
    switch (type) {
    case kDescriptorDevice:
        if (index != 0)
            return Stalled();
        return AnswerIn(setup, data, tables_.device.data(), tables_.device.size());
    case kDescriptorConfiguration:
        if (index != 0)
            return Stalled();           // one configuration, index 0
        return AnswerIn(setup, data, tables_.configuration.data(), tables_.configuration.size());
    case kDescriptorString:
        // An index past the end and an empty slot are refused alike, so gaps in the string table
        // need no special marking.
        if (index >= tables_.strings.size() || tables_.strings[index].empty())
            return Stalled();
        return AnswerIn(setup, data, tables_.strings[index].data(), tables_.strings[index].size());
    case kDescriptorDeviceQualifier:
        // USB 2.0, 9.6.2: a full-speed-only device answers with a Request Error.
        if (index != 0 || tables_.qualifier.empty())
            return Stalled();
        return AnswerIn(setup, data, tables_.qualifier.data(), tables_.qualifier.size());
    case kDescriptorOtherSpeedConfig: {
        if (index != 0 || tables_.qualifier.empty())
            return Stalled();
        // The same interfaces at the other speed; only the descriptor type differs.
        Bytes other = tables_.configuration;
        // Patched in a copy, because tables_ must keep the ordinary type for later requests. The
        // copy may go out of scope after AnswerIn, which has by then moved the bytes into data.
        other[offsetof(ConfigurationDescriptorWire, bDescriptorType)] = kDescriptorOtherSpeedConfig;
        return AnswerIn(setup, data, other.data(), other.size());
    }
    default:
        return Stalled();
    }
}

// Answers 0 while no configuration is selected, which is how the host tells the Address state from
// the Configured state.
TransferResult StandardDevice::GetConfiguration(const SetupPacket& setup, uint8_t* data)
{
    if (!IsIn(setup) || Recipient(setup) != kRecipientDevice || setup.wValue != 0 || setup.wIndex != 0)
        return Stalled();
    return AnswerIn(setup, data, &configuration_, sizeof(configuration_));
}

// USB 2.0, 9.4.7: configuration 0 returns to the Address state; selecting one resets every
// interface to alternate setting 0 and clears every halt.
TransferResult StandardDevice::SetConfiguration(const SetupPacket& setup)
{
    if (IsIn(setup) || Recipient(setup) != kRecipientDevice || setup.wIndex != 0 || setup.wLength != 0)
        return Stalled();
    // The high byte of wValue is ignored, so 0x0101 selects configuration 1.
    const uint8_t value = static_cast<uint8_t>(setup.wValue & 0xFF);
    // A refused value leaves the current configuration, alternate settings and halts untouched.
    if (value != 0 && value != layout_.configurationValue)
        return Stalled();
    configuration_ = value;
    // This also happens when the current configuration is selected again, so the host can use that
    // as a light reset of the interfaces.
    alternate_.clear();
    halted_.clear();
    return Acked();
}

TransferResult StandardDevice::GetInterface(const SetupPacket& setup, uint8_t* data)
{
    if (!IsIn(setup) || Recipient(setup) != kRecipientInterface || setup.wValue != 0
        || configuration_ == 0 || !InterfaceExists(setup.wIndex))
        return Stalled();
    // InterfaceExists has already limited wIndex to 8 bits, so the cast loses nothing.
    auto it = alternate_.find(static_cast<uint8_t>(setup.wIndex));
    const uint8_t alternate = it == alternate_.end() ? 0 : it->second;
    return AnswerIn(setup, data, &alternate, sizeof(alternate));
}

// USB 2.0, 9.4.10: selecting an alternate setting clears the halts of the interface's endpoints.
TransferResult StandardDevice::SetInterface(const SetupPacket& setup)
{
    if (IsIn(setup) || Recipient(setup) != kRecipientInterface || setup.wLength != 0
        || configuration_ == 0 || !InterfaceExists(setup.wIndex) || setup.wValue > UINT8_MAX)
        return Stalled();
    const uint8_t number = static_cast<uint8_t>(setup.wIndex);
    const uint8_t alternate = static_cast<uint8_t>(setup.wValue);
    // The lookup by index cannot add an empty entry, since InterfaceExists has confirmed that the
    // interface is in the map.
    if (layout_.alternates[number].count(alternate) == 0)
        return Stalled();
    alternate_[number] = alternate;
    // Clears the halts of endpoints in every setting of this interface, not just the new one, and
    // also when the setting does not change. Other interfaces keep theirs.
    for (const EndpointInfo& e : layout_.endpoints)
        if (e.interfaceNumber == number)
            halted_.erase(e.address);
    return Acked();
}

}  // namespace hw
