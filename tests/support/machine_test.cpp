// machine_test.cpp - the machine fixture.
#include "machine_test.h"

#include <cstdlib>

#include "dfumachine.h"

#include <utility>

void MachineTest::SetUp()
{
    machine_ = &standin::Machine::Boot(options);
    machine_->OnFinding([this](const standin::Finding& f) { Handle(f); });
}

void MachineTest::TearDown()
{
    // The pointer is null once ShutdownNow has run, or if SetUp never booted a machine. The
    // findings returned here are dropped, so an allowed finding that was never taken does not fail
    // the test.
    if (machine_)
        ShutdownNow();
}

void MachineTest::Handle(const standin::Finding& f)
{
    {
        std::lock_guard lock(lock_);
        if (allowed_.count(f.check)) {
            seen_.push_back(f);
            return;
        }
    }
    // Reported outside the inner scope, so lock_ is not held while the failure is recorded.
    ADD_FAILURE() << "verifier: " << f.check << ": " << f.text;
}

// Matches the check name exactly and is not retroactive: a finding made earlier has already failed
// the test.
void MachineTest::AllowFinding(const std::string& check)
{
    std::lock_guard lock(lock_);
    allowed_.insert(check);
}

::testing::AssertionResult MachineTest::TookFinding(const std::string& check, const std::string& containing)
{
    std::lock_guard lock(lock_);
    // An empty `containing` matches every text, since find("") yields 0. Returning right after the
    // erase matters, as it invalidates the iterator.
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (it->check == check && it->text.find(containing) != std::string::npos) {
            seen_.erase(it);
            return ::testing::AssertionSuccess();
        }
    }
    auto failure = ::testing::AssertionFailure() << "no finding '" << check << "'";
    if (!containing.empty())
        failure << " containing \"" << containing << "\"";
    failure << "; seen:";
    for (auto& f : seen_)
        failure << "\n  " << f.check << ": " << f.text;
    return failure;
}

size_t MachineTest::CountFindings(const std::string& check)
{
    std::lock_guard lock(lock_);
    size_t n = 0;
    for (auto& f : seen_)
        n += f.check == check;
    return n;
}

std::vector<standin::Finding> MachineTest::ShutdownNow()
{
    standin::Machine* machine = machine_;
    machine_ = nullptr;
    machine->Shutdown();    // its findings reach Handle as they are made
    // Taken only after Shutdown: Handle locks the same non-recursive mutex, so holding it earlier
    // would deadlock on the first finding.
    std::lock_guard lock(lock_);
    return std::exchange(seen_, {});
}

std::optional<std::string> MachineTest::FindDebuggerLine(const std::string& text)
{
    for (auto& line : machine_->DebuggerLines())
        if (line.find(text) != std::string::npos)
            return line;
    return std::nullopt;
}

bool OnDriverImage()
{
    const char* path = getenv(standin::kDfuDriverImageVariable);
    // A variable set to an empty string counts as unset.
    return path && *path;
}
