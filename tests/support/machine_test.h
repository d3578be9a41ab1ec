// machine_test.h - the fixture of every test that boots a machine.
//
// SetUp boots a machine with `options` (adjust them in the test's constructor or an overriding
// SetUp before calling MachineTest::SetUp).  A finding fails the test at the moment it is made,
// unless the test allowed its check; TearDown shuts the machine down, which reports, among the
// rest, every pool block left (so every test checks that the pool is empty).
#pragma once

#include <gtest/gtest.h>

#include <platform/machine.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The machine runs the DFU driver from its file (the environment's DFU_DRIVER_IMAGE; see
// standin::DfuDriverEntry), not the one built in.
bool OnDriverImage();
// Skips a test whose result legitimately differs on the driver file, saying why.
#define SKIP_ON_DRIVER_IMAGE(why) \
    do { if (OnDriverImage()) GTEST_SKIP() << "not on the driver file: " << (why); } while (0)

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    standin::Machine& M() { return *machine_; }

    // Findings of this check no longer fail the test; the test looks at them with TakeFinding.
    void AllowFinding(const std::string& check);
    // Removes the first allowed finding of check (whose text contains `containing`) seen so far;
    // fails when there is none.
    ::testing::AssertionResult TookFinding(const std::string& check, const std::string& containing = "");
    size_t CountFindings(const std::string& check);

    // Shuts the machine down now (for tests that look at what tear-down reports); TearDown then
    // does nothing more.  Returns the findings of allowed checks not taken yet, in order.
    std::vector<standin::Finding> ShutdownNow();

    // The first kernel-debugger line containing text.
    std::optional<std::string> FindDebuggerLine(const std::string& text);

    standin::MachineOptions options;

private:
    void Handle(const standin::Finding& f);

    standin::Machine* machine_ = nullptr;
    std::mutex lock_;
    std::set<std::string> allowed_;
    std::vector<standin::Finding> seen_;        // allowed findings not yet taken
};
