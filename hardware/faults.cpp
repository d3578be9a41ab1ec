// faults.cpp - matching transfers against fault rules.
#include "faults.h"

#include <algorithm>
#include <stdexcept>

namespace hw {

// Decides how each transfer on a simulated device should end, by running it past a list of counted
// rules. OnControl and OnEndpoint both go through Decide, which advances the counters, so they
// must be called exactly once per transfer. A blocked decision replaces the function's answer;
// otherwise the caller runs the function first and then passes its result to ApplyTo. Stalled
// endpoints are kept apart from the rules and come into play only when no rule has blocked the
// transfer.
FaultSelector FaultSelector::AllControl()
{
    return FaultSelector{};
}

FaultSelector FaultSelector::ClassRequests(uint8_t interfaceNumber)
{
    FaultSelector s;
    s.kind = Kind::ClassToInterface;
    s.target = interfaceNumber;
    return s;
}

FaultSelector FaultSelector::ClassRequest(uint8_t bRequest, uint8_t interfaceNumber)
{
    FaultSelector s = ClassRequests(interfaceNumber);
    s.request = bRequest;
    return s;
}

FaultSelector FaultSelector::Endpoint(uint8_t endpointAddress)
{
    FaultSelector s;
    s.kind = Kind::EndpointTransfers;
    s.target = endpointAddress;
    return s;
}

bool FaultSelector::MatchesControl(const SetupPacket& setup) const
{
    if (request && *request != setup.bRequest)
        return false;
    switch (kind) {
    case Kind::AllControl:
        return true;
    case Kind::ClassToInterface:
        // Direction is ignored, so 0x21 (OUT) and 0xA1 (IN) both match. wIndex is compared with
        // all 16 bits: 0x0102 does not match target 2.
        return (setup.bmRequestType & kRequestTypeMask) == kRequestTypeClass
            && (setup.bmRequestType & kRequestRecipientMask) == kRecipientInterface
            && (target == kAnyInterface || setup.wIndex == target);
    case Kind::EndpointTransfers:
        return false;
    }
    return false;
}

// The direction bit is part of the address, so a rule for 0x81 does not count transfers on 0x01.
// The request filter plays no part here.
bool FaultSelector::MatchesEndpoint(uint8_t endpointAddress) const
{
    return kind == Kind::EndpointTransfers && target == endpointAddress;
}

void FaultDecision::ApplyTo(TransferResult& result, bool in) const
{
    // The limit can only shorten: with a limit of 10, a 64-byte answer becomes 10 and an 8-byte
    // answer stays 8.
    if (in && shortLimit && result.length > *shortLimit)
        result.length = *shortLimit;
    result.delayMs += extraDelayMs;
}

size_t FaultPlan::Add(const FaultRule& rule)
{
    // A rule with nth 0 and times 1 could never fire, since its first match would already fail the
    // test 1 - 0 < 1 in Decide.
    if (rule.nth == 0)
        throw std::invalid_argument("fault rule: nth counts from 1");
    if (rule.times == 0)
        throw std::invalid_argument("fault rule: times must be at least 1");
    rules_.push_back(Entry{rule});
    // Rules are only appended, so an index stays valid until Clear. After that, Matched and Fired
    // throw std::out_of_range for it unless new rules have taken its place.
    return rules_.size() - 1;
}

void FaultPlan::Clear()
{
    rules_.clear();
    stalledEndpoints_.clear();
}

void FaultPlan::SetEndpointStalled(uint8_t endpointAddress, bool stalled)
{
    if (stalled)
        stalledEndpoints_.insert(endpointAddress);
    else
        stalledEndpoints_.erase(endpointAddress);
}

bool FaultPlan::EndpointStalled(uint8_t endpointAddress) const
{
    return stalledEndpoints_.count(endpointAddress) != 0;
}

FaultDecision FaultPlan::OnControl(const SetupPacket& setup)
{
    return Decide(true, &setup, 0);
}

FaultDecision FaultPlan::OnEndpoint(uint8_t endpointAddress)
{
    // The rules run even for a stalled endpoint, so their counters keep advancing, and a NoAnswer
    // rule takes precedence over the stall.
    FaultDecision decision = Decide(false, nullptr, endpointAddress);
    if (!decision.blocked && EndpointStalled(endpointAddress)) {
        decision.blocked = true;
        decision.handshake = Handshake::Stall;
        decision.fired = true;
    }
    return decision;
}

uint32_t FaultPlan::Matched(size_t rule) const
{
    return rules_.at(rule).matched;
}

uint32_t FaultPlan::Fired(size_t rule) const
{
    return rules_.at(rule).fired;
}

// Every rule counts every transfer it matches, whether or not another rule hits it.  Of several
// blocking rules the first added decides the handshake; limits take the smallest, delays add up.
FaultDecision FaultPlan::Decide(bool isControl, const SetupPacket* setup, uint8_t endpointAddress)
{
    FaultDecision decision;
    for (Entry& entry : rules_) {
        const FaultSelector& s = entry.rule.selector;
        // setup is null for endpoint transfers and may be dereferenced only when isControl is
        // true.
        if (isControl ? !s.MatchesControl(*setup) : !s.MatchesEndpoint(endpointAddress))
            continue;
        entry.matched++;
        const uint32_t first = entry.rule.nth;
        // With nth 3 and times 2, matches 3 and 4 hit (differences 0 and 1) and match 5 does not
        // (difference 2). The first comparison must stay in front, because matched - first would
        // wrap around below nth. Subtracting also avoids the overflow that first + times could
        // cause.
        const bool hit = entry.matched >= first
            && (entry.rule.times == kForever || entry.matched - first < entry.rule.times);
        if (!hit)
            continue;
        // Counts the hit even when an earlier rule has already settled the handshake.
        entry.fired++;
        decision.fired = true;
        switch (entry.rule.action) {
        case FaultAction::Stall:
        case FaultAction::NoAnswer:
            if (!decision.blocked) {
                decision.blocked = true;
                decision.handshake = entry.rule.action == FaultAction::Stall ? Handshake::Stall
                                                                             : Handshake::NoAnswer;
            }
            break;
        case FaultAction::Short:
            // Zero is a valid limit, so whether one is set is told by the optional and not by its
            // value.
            decision.shortLimit = decision.shortLimit ? std::min(*decision.shortLimit, entry.rule.value)
                                                      : entry.rule.value;
            break;
        case FaultAction::Delay:
            decision.extraDelayMs += entry.rule.value;
            break;
        }
    }
    return decision;
}

const char* FaultActionName(FaultAction action)
{
    switch (action) {
    case FaultAction::Stall:    return "stall";
    case FaultAction::NoAnswer: return "no answer";
    case FaultAction::Short:    return "short";
    case FaultAction::Delay:    return "delay";
    }
    return "?";
}

}  // namespace hw
