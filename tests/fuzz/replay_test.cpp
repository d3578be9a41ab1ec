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

class FuzzReplayTest : public MachineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FuzzReplayTest, KeptCorpusRunsClean)
{
    const dfufuzz::Target* target = dfufuzz::FindTarget(GetParam());
    ASSERT_NE(target, nullptr);
    const std::filesystem::path dir = std::filesystem::path(DFU_FUZZ_CORPUS) / GetParam();
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file())
            inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    ASSERT_FALSE(inputs.empty()) << "no corpus in " << dir;

    std::string current;
    dfufuzz::Rig rig(M(), [&](const std::string& what) { ADD_FAILURE() << current << ": " << what; });
    for (const auto& path : inputs) {
        current = path.filename().string();
        std::ifstream file(path, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        target->run(rig, bytes.data(), bytes.size());
        rig.ForgetTraces();
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, ::testing::Values("controlcodes", "opens", "hostile"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
