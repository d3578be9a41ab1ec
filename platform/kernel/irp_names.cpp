// irp_names.cpp - the one table of request function names.
#include "kernel/irp_names.h"

#include <iterator>

namespace standin {
namespace {

// Indexed by the major function code.
constexpr const char* kMajorNames[] = {
    "IRP_MJ_CREATE", "IRP_MJ_CREATE_NAMED_PIPE", "IRP_MJ_CLOSE", "IRP_MJ_READ", "IRP_MJ_WRITE",
    "IRP_MJ_QUERY_INFORMATION", "IRP_MJ_SET_INFORMATION", "IRP_MJ_QUERY_EA", "IRP_MJ_SET_EA",
    "IRP_MJ_FLUSH_BUFFERS", "IRP_MJ_QUERY_VOLUME_INFORMATION", "IRP_MJ_SET_VOLUME_INFORMATION",
    "IRP_MJ_DIRECTORY_CONTROL", "IRP_MJ_FILE_SYSTEM_CONTROL", "IRP_MJ_DEVICE_CONTROL",
    "IRP_MJ_INTERNAL_DEVICE_CONTROL", "IRP_MJ_SHUTDOWN", "IRP_MJ_LOCK_CONTROL", "IRP_MJ_CLEANUP",
    "IRP_MJ_CREATE_MAILSLOT", "IRP_MJ_QUERY_SECURITY", "IRP_MJ_SET_SECURITY", "IRP_MJ_POWER",
    "IRP_MJ_SYSTEM_CONTROL", "IRP_MJ_DEVICE_CHANGE", "IRP_MJ_QUERY_QUOTA", "IRP_MJ_SET_QUOTA",
    "IRP_MJ_PNP",
};
// Ties the table's length to the header: codes 0 to 27 need 28 names, so a missing or extra entry
// stops the build. Two names in swapped places would still pass, so keep them in code order.
static_assert(std::size(kMajorNames) == IRP_MJ_MAXIMUM_FUNCTION + 1);

// Indexed by the minor function code; the platform leaves 0x0E unassigned.
constexpr const char* kPnpMinorNames[] = {
    "IRP_MN_START_DEVICE", "IRP_MN_QUERY_REMOVE_DEVICE", "IRP_MN_REMOVE_DEVICE",
    "IRP_MN_CANCEL_REMOVE_DEVICE", "IRP_MN_STOP_DEVICE", "IRP_MN_QUERY_STOP_DEVICE",
    "IRP_MN_CANCEL_STOP_DEVICE", "IRP_MN_QUERY_DEVICE_RELATIONS", "IRP_MN_QUERY_INTERFACE",
    "IRP_MN_QUERY_CAPABILITIES", "IRP_MN_QUERY_RESOURCES", "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
    "IRP_MN_QUERY_DEVICE_TEXT", "IRP_MN_FILTER_RESOURCE_REQUIREMENTS", nullptr,
    "IRP_MN_READ_CONFIG", "IRP_MN_WRITE_CONFIG", "IRP_MN_EJECT", "IRP_MN_SET_LOCK",
    "IRP_MN_QUERY_ID", "IRP_MN_QUERY_PNP_DEVICE_STATE", "IRP_MN_QUERY_BUS_INFORMATION",
    "IRP_MN_DEVICE_USAGE_NOTIFICATION", "IRP_MN_SURPRISE_REMOVAL",
    "IRP_MN_QUERY_LEGACY_BUS_INFORMATION",
};
// The null entry counts too: without it IRP_MN_READ_CONFIG would slide from 0x0F to 0x0E, and so
// would the names after it.
static_assert(std::size(kPnpMinorNames) == IRP_MN_QUERY_LEGACY_BUS_INFORMATION + 1);

constexpr const char* kPowerMinorNames[] = {
    "IRP_MN_WAIT_WAKE", "IRP_MN_POWER_SEQUENCE", "IRP_MN_SET_POWER", "IRP_MN_QUERY_POWER",
};
static_assert(std::size(kPowerMinorNames) == IRP_MN_QUERY_POWER + 1);

constexpr const char* kWmiMinorNames[] = {
    "IRP_MN_QUERY_ALL_DATA", "IRP_MN_QUERY_SINGLE_INSTANCE", "IRP_MN_CHANGE_SINGLE_INSTANCE",
    "IRP_MN_CHANGE_SINGLE_ITEM", "IRP_MN_ENABLE_EVENTS", "IRP_MN_DISABLE_EVENTS",
    "IRP_MN_ENABLE_COLLECTION", "IRP_MN_DISABLE_COLLECTION", "IRP_MN_REGINFO",
    "IRP_MN_EXECUTE_METHOD",
};
static_assert(std::size(kWmiMinorNames) == IRP_MN_EXECUTE_METHOD + 1);

// N is deduced from the array passed in, so the bound belongs to the table being read and callers
// pass no length.
template <size_t N>
const char* Lookup(const char* const (&names)[N], UCHAR code, const char* unknown)
{
    // The range test must come first, since it keeps a large code from indexing past the table.
    // PnP code 0x0E passes it but finds null, and code 0x19 fails it; both give `unknown`.
    return code < N && names[code] != nullptr ? names[code] : unknown;
}

}  // namespace

const char* IrpMajorName(UCHAR major)
{
    return Lookup(kMajorNames, major, "IRP_MJ_(invalid)");
}

// A minor code means nothing without its major: 2 is IRP_MN_REMOVE_DEVICE for PnP,
// IRP_MN_SET_POWER for power and IRP_MN_CHANGE_SINGLE_INSTANCE for WMI. The result is a string
// literal, so callers may keep the pointer and must not free it.
const char* IrpMinorName(UCHAR major, UCHAR minor)
{
    constexpr const char* kUnknown = "IRP_MN_?";
    switch (major) {
    case IRP_MJ_PNP:            return Lookup(kPnpMinorNames, minor, kUnknown);
    case IRP_MJ_POWER:          return Lookup(kPowerMinorNames, minor, kUnknown);
    case IRP_MJ_SYSTEM_CONTROL: return Lookup(kWmiMinorNames, minor, kUnknown);
    // Even minor 0 of a read ends here, rather than borrowing a name from another major's table.
    default:                    return kUnknown;
    }
}

}  // namespace standin
