// Runs every kept input of one fuzz target (its seeds and each input that once made it fail)
// through the target function, one test case per input, so that the ordinary test builds
// replay them with their own compiler and sanitizers. A target reports a fault by aborting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// KZ_FUZZ_INPUT_DIRS: the target's input folders, separated by ':'; a missing one holds nothing.
std::vector<std::filesystem::path> KeptInputs() {
    std::vector<std::filesystem::path> inputs;
    std::stringstream dirs(KZ_FUZZ_INPUT_DIRS);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::error_code missing;
        for (const auto& entry : std::filesystem::directory_iterator(dir, missing)) {
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

// ".../corpus/format/wide-strings" becomes "format_corpus_wide_strings".
std::string CaseName(const testing::TestParamInfo<std::filesystem::path>& info) {
    const std::filesystem::path& path = info.param;
    std::string name = path.parent_path().filename().string() + "_" +
                       path.parent_path().parent_path().filename().string() + "_" +
                       path.filename().string();
    std::replace_if(
        name.begin(), name.end(),
        [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

class KeptInput : public testing::TestWithParam<std::filesystem::path> {};

TEST_P(KeptInput, RunsClean) {
    std::ifstream file(GetParam(), std::ios::binary);
    ASSERT_TRUE(file) << GetParam();
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        0);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, KeptInput, testing::ValuesIn(KeptInputs()), CaseName);

}  // namespace
