/*
 * dfunames.cpp - names of the DFU protocol's values.
 */
#include "dfunames.h"

#include "dfuproto.h"

namespace dfuload {

namespace {

// The value itself is the index, so the lists from dfuproto.h must stay in numeric order. A list
// shorter than its count would still compile and leave null pointers, which NameOr must not turn
// into a string.
const char* const StateNames[DFU_STATE_COUNT] = DFU_STATE_NAMES;
const char* const StatusNames[DFU_STATUS_COUNT] = DFU_STATUS_NAMES;
const char* const RequestNames[DFU_REQUEST_COUNT] = DFU_REQUEST_NAMES;

/* Short readings of the status codes, after the descriptions the DFU standard gives them. */
const char* const StatusMeanings[DFU_STATUS_COUNT] = {
    "no error",
    "file is not targeted for this device",
    "file fails a vendor-specific verification",
    "device cannot write memory",
    "memory erase failed",
    "memory erase check failed",
    "program memory function failed",
    "programmed memory failed verification",
    "address out of range",
    "received the end of the download before it was complete",
    "device firmware is corrupt",
    "vendor-specific error",
    "unexpected USB reset",
    "unexpected power-on reset",
    "unknown failure",
    "device stalled an unexpected request",
};

struct AttributeName {
    unsigned bit;
    const char* name;
};

// The order here is the order of the words in DfuAttributeNames, whatever the bit values are.
const AttributeName AttributeNames[] = {
    { DFU_ATTR_CAN_DNLOAD, "CanDnload" },
    { DFU_ATTR_CAN_UPLOAD, "CanUpload" },
    { DFU_ATTR_MANIFESTATION_TOLERANT, "ManifestationTolerant" },
    { DFU_ATTR_WILL_DETACH, "WillDetach" },
};

// The bound is checked before the table is read, because a device can report any byte. With kind
// "status", 99 falls past the table and comes back as "status 99".
std::string NameOr(const char* const* table, unsigned count, unsigned value, const char* kind)
{
    if (value < count)
        return table[value];
    return std::string(kind) + " " + std::to_string(value);
}

} // namespace

std::string DfuStateName(unsigned state)
{
    return NameOr(StateNames, DFU_STATE_COUNT, state, "state");
}

std::string DfuStatusName(unsigned status)
{
    return NameOr(StatusNames, DFU_STATUS_COUNT, status, "status");
}

std::string DfuRequestName(unsigned request)
{
    return NameOr(RequestNames, DFU_REQUEST_COUNT, request, "request");
}

std::string DfuAttributeNames(unsigned attributes)
{
    std::string names;
    for (const AttributeName& a : AttributeNames) {
        if (attributes & a.bit) {
            if (!names.empty())
                names += ' ';
            names += a.name;
        }
    }
    // Bits without an entry in AttributeNames add nothing, so a value made up only of such bits
    // also reads "none".
    return names.empty() ? "none" : names;
}

// Both branches yield string literals, so the pointer stays valid for the whole run and the caller
// frees nothing.
const char* DfuStatusMeaning(unsigned status)
{
    return status < DFU_STATUS_COUNT ? StatusMeanings[status] : "status not defined by DFU 1.1";
}

} // namespace dfuload
