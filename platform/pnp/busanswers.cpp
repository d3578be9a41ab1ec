// busanswers.cpp - what every bus driver answers for its children (platform/pnp.h).
#include "pnpint.h"

namespace standin {

// The listed requests need no work from a bus, so it can simply succeed them. Anything else
// returns false and is left to the caller.
bool BusSucceedsForChild(UCHAR minorFunction)
{
    switch (minorFunction) {
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        return true;
    default:
        return false;
    }
}

// The answers are the bus's own blocks, which no fault plan for the drivers under test fails;
// the pool may still have no room for them.
PWCHAR BusPoolString(const std::u16string& text, ULONG tag)
{
    size_t chars = text.size() + 1;
    auto* buffer = static_cast<PWCHAR>(PoolAllocate(PagedPool, chars * sizeof(WCHAR), tag, __FILE__, __LINE__, nullptr));
    if (!buffer)
        return nullptr;
    for (size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<WCHAR>(text[i]);
    buffer[text.size()] = 0;
    return buffer;
}

PDEVICE_RELATIONS RelationsBlock(const std::vector<PDEVICE_OBJECT>& devices, ULONG tag)
{
    size_t bytes = sizeof(DEVICE_RELATIONS) + (devices.empty() ? 0 : (devices.size() - 1) * sizeof(PDEVICE_OBJECT));
    auto* relations = static_cast<PDEVICE_RELATIONS>(PoolAllocate(PagedPool, bytes, tag, __FILE__, __LINE__, nullptr));
    if (!relations) {
        for (PDEVICE_OBJECT device : devices)
            ObDereferenceObject(device);
        return nullptr;
    }
    relations->Count = static_cast<ULONG>(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) relations->Objects[i] = devices[i];
    return relations;
}

}  // namespace standin
