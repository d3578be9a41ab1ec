// session.h - a loader's session on a stand-in machine for the benchmarks: the machine booted with
// the simulated devices, each DFU device opened the way the loader opens it, and the figures of
// the process (resident memory, pool in use).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dfuload/dfuhost.h"

namespace bench {

// A device that takes no time (no programming, erase or manifestation time), high speed, with
// 4096-byte blocks: what is left is the host's cost.
std::string InstantDevice(unsigned number);
// A device with the time of a real one: 10 ms of programming per block, 20 ms of erase.
std::string TimedDevice(unsigned number);

class Session {
public:
    // Boots the machine with one device per sim, in DFU mode, and opens each.  Exits the process
    // with a message when that fails: a benchmark without its devices measures nothing.
    explicit Session(const std::vector<std::string>& sims);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    dfuload::DfuTarget& Target(size_t i) { return targets_[i]; }
    size_t Targets() const { return targets_.size(); }

private:
    std::vector<dfuload::DfuTarget> targets_;
};

// One DFU block as the loader sends it: DNLOAD, then GETSTATUS until the device has left its
// busy state.  Exits the process with the failure when the device refuses.
void DownloadBlock(dfuload::DfuTarget& target, uint16_t block, const uint8_t* data, unsigned length);
// ABORT back to dfuIDLE (a download ran through the device's memory).
void Abort(dfuload::DfuTarget& target);
void GetStatus(dfuload::DfuTarget& target);

// Host measures.
double HostSeconds();               // a steady clock
double ProcessCpuSeconds();         // CPU time of every thread of the process
size_t ResidentBytes();             // the process's resident set
size_t PoolBytes();                 // bytes of the running machine's pool in use

}  // namespace bench
