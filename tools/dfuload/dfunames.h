/*
 * dfunames.h - readable names of the DFU protocol's states, statuses, requests and attributes,
 * for messages, logs and the JSON output.  The names are the DFU standard's own, from dfuproto.h.
 */
#ifndef DFULOAD_DFUNAMES_H
#define DFULOAD_DFUNAMES_H

#include <string>

namespace dfuload {

/* "dfuDNBUSY" for 4; "state 17" for a value the standard does not define. */
std::string DfuStateName(unsigned state);
/* "errSTALLEDPKT" for 15; "status 99" for a value the standard does not define. */
std::string DfuStatusName(unsigned status);
/* "DFU_DNLOAD" for 1. */
std::string DfuRequestName(unsigned request);
/* One word per bmAttributes bit set, e.g. "CanDnload CanUpload WillDetach"; "none" for 0. */
std::string DfuAttributeNames(unsigned attributes);

/* A short phrase for what a status means, for a person ("device is write protected"). */
const char* DfuStatusMeaning(unsigned status);

} // namespace dfuload

#endif
