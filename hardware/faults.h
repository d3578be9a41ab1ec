// faults.h - fault injection for simulated USB devices.
//
// A fault plan sits between the bus and a device's function: the standard-request base consults
// it for every transfer before the function sees it.  A rule says "the n-th transfer (and the
// `times` - 1 after it) that matches this selector ends so": stalled, never answered, answered
// short, or late.  A Stall is the device refusing the request: the function does not carry it
// out, but is told (StandardDevice::ControlStalledByFault) so that it can enter the state a
// refusal leads to.  A NoAnswer is a device that hangs on the request: the function never sees
// it.  Short and Delay change only what the host receives, after the function has handled the
// request.  A second kind of fault, a stalled endpoint, stalls every
// transfer on that endpoint, and unlike the endpoint's halt feature no CLEAR_FEATURE ends it.
#pragma once

#include <platform/usbdevice.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hw {

// Interface number that matches every interface.
inline constexpr uint8_t kAnyInterface = 0xFF;
// FaultRule::times value: every matching transfer from the n-th on.
inline constexpr uint32_t kForever = UINT32_MAX;

// Which transfers a rule counts.
struct FaultSelector {
    enum class Kind {
        AllControl,         // every control transfer on endpoint 0, standard ones included
        ClassToInterface,   // class requests with an interface recipient (wIndex = the interface)
        EndpointTransfers,  // bulk or interrupt transfers on one endpoint
    };
    Kind    kind = Kind::AllControl;
    uint8_t target = kAnyInterface;      // interface number (ClassToInterface), endpoint address (EndpointTransfers)
    std::optional<uint8_t> request;      // control selectors only: count only this bRequest

    static FaultSelector AllControl();
    static FaultSelector ClassRequests(uint8_t interfaceNumber = kAnyInterface);
    static FaultSelector ClassRequest(uint8_t bRequest, uint8_t interfaceNumber = kAnyInterface);
    static FaultSelector Endpoint(uint8_t endpointAddress);

    bool MatchesControl(const SetupPacket& setup) const;
    bool MatchesEndpoint(uint8_t endpointAddress) const;
};

enum class FaultAction {
    Stall,      // the transfer stalls; the function does not carry it out, only learns of the refusal
    NoAnswer,   // the transfer never completes; the function never sees it
    Short,      // IN transfers: at most `value` bytes reach the host
    Delay,      // the transfer completes `value` ms later than the function said
};

struct FaultRule {
    FaultSelector selector;
    uint32_t      nth = 1;          // 1-based: the first matching transfer is number 1
    uint32_t      times = 1;        // consecutive matching transfers hit from the n-th on, kForever: all
    FaultAction   action = FaultAction::Stall;
    uint32_t      value = 0;        // Short: byte limit; Delay: milliseconds
};

// What the plan decided for one transfer.
struct FaultDecision {
    bool                     blocked = false;       // Stall or NoAnswer: the function does not see it
    Handshake                handshake = Handshake::Ack;
    std::optional<uint32_t>  shortLimit;            // IN byte limit
    uint32_t                 extraDelayMs = 0;
    bool                     fired = false;         // some rule hit this transfer

    // Applies Short and Delay to what the function answered; `in` is the transfer's direction.
    void ApplyTo(TransferResult& result, bool in) const;
};

// The rules of one device and their counters.  Not thread-safe: the owner's lock guards it.
class FaultPlan {
public:
    // Returns the rule's index, for Matched() and Fired().
    size_t Add(const FaultRule& rule);
    void   Clear();                                // rules and stalled endpoints
    void   SetEndpointStalled(uint8_t endpointAddress, bool stalled);
    bool   EndpointStalled(uint8_t endpointAddress) const;

    FaultDecision OnControl(const SetupPacket& setup);
    FaultDecision OnEndpoint(uint8_t endpointAddress);

    uint32_t Matched(size_t rule) const;            // transfers the rule counted so far
    uint32_t Fired(size_t rule) const;              // transfers the rule hit so far
    size_t   RuleCount() const { return rules_.size(); }

private:
    struct Entry {
        FaultRule rule;
        uint32_t  matched = 0;
        uint32_t  fired = 0;
    };
    FaultDecision Decide(bool isControl, const SetupPacket* setup, uint8_t endpointAddress);

    std::vector<Entry> rules_;
    std::set<uint8_t>  stalledEndpoints_;
};

const char* FaultActionName(FaultAction action);

}  // namespace hw
