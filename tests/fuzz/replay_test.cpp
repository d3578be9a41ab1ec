// replay_test.cpp - every input of the fuzz targets' kept corpus (fuzz/corpus/<target>), run on
// one machine per target as the fuzzer runs them: no verifier finding, no broken property, and
// the pool empty at the machine's tear-down.  Inputs that once crashed the driver are kept there
// as regression cases.
#include "machine_test.h"

#include "targets.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// The kept inputs of a target, in a fixed order.
std::vector<std::filesystem::path> CorpusOf(const char* target)
{
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(DFU_FUZZ_CORPUS) / target))
        if (entry.is_regular_file())
            inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

std::vector<uint8_t> Contents(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class FuzzReplayTest : public MachineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FuzzReplayTest, KeptCorpusRunsClean)
{
    const dfufuzz::Target* target = dfufuzz::FindTarget(GetParam());
    ASSERT_NE(target, nullptr);
    const std::vector<std::filesystem::path> inputs = CorpusOf(GetParam());
    ASSERT_FALSE(inputs.empty()) << "no corpus for " << GetParam();

    std::string current;
    dfufuzz::Rig rig(M(), [&](const std::string& what) { ADD_FAILURE() << current << ": " << what; });
    for (const auto& path : inputs) {
        current = path.filename().string();
        const std::vector<uint8_t> bytes = Contents(path);
        target->run(rig, bytes.data(), bytes.size());
        rig.ForgetTraces();
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, ::testing::Values("controlcodes", "opens", "hostile"),
                         [](const auto& info) { return std::string(info.param); });

// The played driver's inputs boot a machine each and expect findings: what must hold is that
// the machine takes every one of them to its end.
TEST(FuzzReplayAlone, DriverPlayRunsEveryInputToTheEnd)
{
    const dfufuzz::Target* target = dfufuzz::FindTarget("driverplay");
    ASSERT_NE(target, nullptr);
    const std::vector<std::filesystem::path> inputs = CorpusOf("driverplay");
    ASSERT_FALSE(inputs.empty()) << "no corpus for driverplay";
    for (const auto& path : inputs) {
        SCOPED_TRACE(path.filename().string());
        const std::vector<uint8_t> bytes = Contents(path);
        target->alone(bytes.data(), bytes.size());
    }
}

}  // namespace
