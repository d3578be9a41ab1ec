// capture.h - the bus's capture of its traffic: every URB at submit and at completion, and the
// hub's own control transfers, written as the platform's USB capture tools write theirs, so that
// packet analysers open the file and decode the standard and class requests.
//
// The file is pcap (version 2.4, snap length 65535, link type 249), each record one packet
// header (little-endian, 27 bytes; 28 with the stage byte of a control transfer) and its data:
//   - a control transfer is two records with one irpId: the submit (stage 0, setup) carries the
//     8-byte SETUP packet and any OUT data, the completion (stage 3, complete) the USBD status
//     and any IN data;
//   - a bulk or interrupt transfer is one record each way, its payload on the side that carries
//     data (OUT at submit, IN at completion);
//   - any other URB (ABORT_PIPE, the frame requests) is one record each way without data.
// The port requests (status, reset, cycle) are not URBs and are not recorded.  The irpId is the
// bus's request id; the endpoint has 0x80 set for an IN transfer, both records of an IN control
// transfer included.  Time stamps are the machine's system time at the event.
#pragma once

#include <platform/usbbus.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace standin::usb {

class Capture {
public:
    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() { Stop(); }

    // Creates the file and writes its header; a capture running is finished first.  false (errno
    // set by the C library) when the file cannot be created.  bootTime: the machine's system time
    // at boot, 100 ns since 1601, to which the events' interrupt times are added.
    bool Start(const std::string& path, int64_t bootTime);
    // Writes out and closes the file; false (errno: why the first write failed) when any of it
    // could not be written.  true when no
    // capture runs.
    bool Stop();
    // Writes out the records so far, unless a record is being written (it does not wait).
    void Flush();

    // At every event of the bus, from any thread, up to DISPATCH_LEVEL, outside the bus's locks.
    void Record(const UsbRequestEvent& event)
    {
        if (Active()) Write(event);
    }
    bool Active() const { return active_.load(std::memory_order_acquire); }

private:
    void Write(const UsbRequestEvent& event);
    void Fail();

    std::atomic<bool> active_{false};   // a file is open: the one test of an event when none is
    std::mutex lock_;                   // guards everything below; records are written whole
    FILE*   file_ = nullptr;
    std::unique_ptr<char[]> buffer_;    // the file's write buffer
    bool    failed_ = false;            // a write came up short
    int     error_ = 0;                 // the errno of the first that did
    int64_t bootTime_ = 0;
};

}  // namespace standin::usb
