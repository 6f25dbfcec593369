// The fuzzers' crash inputs (regressions/) and seed corpora (corpus/), replayed through the checks
// the fuzzers make, in the ordinary g++ builds: a fixed crash stays fixed without a clang build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "logger_check.hpp"
#include "session_check.hpp"

// Beast hands some header values over from its own stack frame; under ASan a view kept past that
// frame is only caught with the fake stack on. Unused in builds without ASan.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }

namespace vorn::fuzz {
namespace {

struct Input {
  std::string name;
  std::string bytes;
};

std::vector<Input> inputs(const std::string& target) {
  std::vector<Input> out;
  for (const char* kind : {"regressions", "corpus"}) {
    std::filesystem::path dir = std::filesystem::path(VORN_FUZZ_DIR) / kind / target;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream f(entry.path(), std::ios::binary);
      out.push_back({std::string(kind) + "/" + target + "/" + entry.path().filename().string(),
                     std::string(std::istreambuf_iterator<char>(f), {})});
    }
  }
  std::sort(out.begin(), out.end(), [](const Input& a, const Input& b) { return a.name < b.name; });
  return out;
}

TEST(FuzzReplayTest, HttpSessionInputsKeepTheInvariants) {
  auto all = inputs("http_session");
  ASSERT_FALSE(all.empty()) << "no inputs under " << VORN_FUZZ_DIR;
  for (const auto& in : all) {
    SCOPED_TRACE(in.name);
    // Every first-read length as well: a saved input need not hit its cut by the fuzzer's dice.
    EXPECT_EQ(check_http_session(in.bytes, 4096), std::nullopt);
  }
}

TEST(FuzzReplayTest, LoggerInputsKeepTheInvariants) {
  auto all = inputs("logger");
  ASSERT_FALSE(all.empty()) << "no inputs under " << VORN_FUZZ_DIR;
  for (const auto& in : all) {
    SCOPED_TRACE(in.name);
    EXPECT_EQ(check_logger(in.bytes), std::nullopt);
  }
}

}  // namespace
}  // namespace vorn::fuzz
