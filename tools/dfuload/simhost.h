/*
 * simhost.h - what the stand-in back end offers beyond host.h: a look at the simulated devices
 * from the bus side, for tests, after the command has run and before they are unplugged.
 */
#ifndef DFULOAD_SIMHOST_H
#define DFULOAD_SIMHOST_H

#include <functional>
#include <vector>

namespace hw {
class DfuDevice;
}

namespace dfuload {

/* Called with the plugged devices, in the order of the --sim options, once the command is done. */
using SimObserver = std::function<void(const std::vector<const hw::DfuDevice*>& devices)>;

/* Installs the observer for the runs that follow (an empty function removes it). */
void SetSimObserver(SimObserver observer);

} // namespace dfuload

#endif
