// targets.h - the fuzz targets.  Each runs one input on a rig that lives for many inputs; an
// input ends with every handle it opened closed and the machine settled.
//
//   controlcodes  the device I/O control codes: known and random codes and methods, boundary
//                 lengths, null and overlapping buffers, random and real records
//   opens         opens with odd names mixed with reads, writes and closes, a fresh device each
//   hostile       a device whose descriptors and answers lie, driven as a loader drives it
//   driverplay    a driver whose every call the input makes, on a machine of its own per input
#pragma once

#include "rig.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dfufuzz {

struct Target {
    const char* name;
    void (*run)(Rig& rig, const uint8_t* data, size_t size);
    // A target that boots and shuts down a machine of its own for each input, without a rig
    // (set instead of run).
    void (*alone)(const uint8_t* data, size_t size) = nullptr;
};

void FuzzControlCodes(Rig& rig, const uint8_t* data, size_t size);
void FuzzOpens(Rig& rig, const uint8_t* data, size_t size);
void FuzzHostileDevice(Rig& rig, const uint8_t* data, size_t size);
void FuzzDriverPlay(const uint8_t* data, size_t size);

inline constexpr Target kTargets[] = {
    {"controlcodes", FuzzControlCodes},
    {"opens", FuzzOpens},
    {"hostile", FuzzHostileDevice},
    {"driverplay", nullptr, FuzzDriverPlay},
};

inline const Target* FindTarget(std::string_view name)
{
    for (const Target& t : kTargets)
        if (name == t.name)
            return &t;
    return nullptr;
}

}  // namespace dfufuzz
