/*
 * The DFU host side below the commands: a device found in the middle of something by the loader
 * is brought back to dfuIDLE before a transfer starts.  The state is made with the same control
 * codes a loader of an earlier run would have left it with.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "dfuload/dfuhost.h"
#include "dfuload/enumerate.h"
#include "dfuload/host.h"
#include "dfuload/transfer.h"

using namespace dfuload;

namespace {

/* Leaves the device in a state of an interrupted exchange. */
using Leave = std::function<void(DfuTarget&)>;

void DownloadOneBlock(DfuTarget& t, unsigned length)
{
    std::vector<uint8_t> block(length, 0x5A);
    Failure f;
    ASSERT_TRUE(DownloadBlock(t, 0, block.data(), length, &f)) << f.message;
    DfuStatusReport s;
    ASSERT_TRUE(GetStatus(t, &s, &f)) << f.message;
    ASSERT_TRUE(SettleStatus(t, &s, &f)) << f.message;
}

void UploadOneBlock(DfuTarget& t)
{
    std::vector<uint8_t> buffer(DFU_MAX_BLOCK);
    unsigned received = 0;
    Failure f;
    ASSERT_TRUE(UploadBlock(t, 0, buffer.data(), &received, &f)) << f.message;
}

} // namespace

TEST(DfuloadPrepareIdle, StateLeftOverIsClearedBeforeATransfer)
{
    struct Case {
        const char* label;
        const char* sim;
        Leave leave;
        uint8_t leftState;
        const char* message;
    };
    const Case cases[] = {
        { "error", "mode=dfu,flash=1K,transfer=2048", [](DfuTarget& t) { DownloadOneBlock(t, 2048); },
          DFU_STATE_ERROR, "(status errADDRESS (address out of range), state dfuERROR) with DFU_CLRSTATUS" },
        { "download open", "mode=dfu", [](DfuTarget& t) { DownloadOneBlock(t, 16); },
          DFU_STATE_DNLOAD_IDLE, "Ending a download left over from an earlier run (dfuDNLOAD-IDLE) with DFU_ABORT" },
        { "upload open", "mode=dfu,image=4096,transfer=1024", UploadOneBlock,
          DFU_STATE_UPLOAD_IDLE, "Ending an upload left over from an earlier run (dfuUPLOAD-IDLE) with DFU_ABORT" },
        { "idle", "mode=dfu", [](DfuTarget&) {}, DFU_STATE_DFU_IDLE, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        {
            Report report(out, out, false, false);
            HostSettings settings;
            settings.sims = { c.sim };
            Failure f;
            bool started = HostStart(settings, report, &f);
            EXPECT_TRUE(started) << f.message;
            std::vector<ListedDevice> devices;
            DfuTarget t;
            bool opened = started && SelectDevices(DeviceFilter(), &devices, &f) &&
                          OpenTarget(devices[0].path, &t, &f);
            EXPECT_TRUE(opened) << f.message;
            /* No ASSERT until the machine is down: the next case boots its own. */
            if (opened) {
                c.leave(t);
                DfuStatusReport s;
                bool left = GetStatus(t, &s, &f) && s.state == c.leftState;
                EXPECT_TRUE(left) << "the case did not make the state it is about: " << (int)s.state;
                if (left) {
                    EXPECT_TRUE(PrepareIdle(t, report, &f)) << f.message;
                    EXPECT_TRUE(GetStatus(t, &s, &f)) << f.message;
                    EXPECT_EQ(s.state, DFU_STATE_DFU_IDLE);
                    EXPECT_EQ(s.status, DFU_STATUS_OK);
                }
                CloseTarget(&t);
            }
            EXPECT_EQ(HostStop(report), ExitOk);
        }
        fclose(out);
        std::string messages(text, size);
        free(text);
        if (*c.message) {
            EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
        } else {
            EXPECT_EQ(messages, "");
        }
    }
}

TEST(DfuloadHost, PlatformFaultIsExitCodeFour)
{
    /* A misuse of the platform that its checks catch (here DeviceIoControl without a count and
     * without an OVERLAPPED) is reported at tear-down and becomes exit code 4. */
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    int code = -1;
    {
        Report report(out, out, false, false);
        HostSettings settings;
        settings.sims = { "mode=dfu" };
        Failure f;
        bool started = HostStart(settings, report, &f);
        EXPECT_TRUE(started) << f.message;
        std::vector<ListedDevice> devices;
        DfuTarget t;
        if (started && SelectDevices(DeviceFilter(), &devices, &f) && OpenTarget(devices[0].path, &t, &f)) {
            EXPECT_FALSE(DeviceIoControl(t.handle, IOCTL_ABORT_COM, NULL, 0, NULL, 0, NULL, NULL));
            CloseTarget(&t);
        }
        code = HostStop(report);
    }
    fclose(out);
    std::string messages(text, size);
    free(text);
    EXPECT_EQ(code, ExitPlatformFault) << messages;
    EXPECT_NE(messages.find("the stand-in platform found a fault: win32-misuse: "), std::string::npos) << messages;
}
