// Enumeration options by name: the words of the table and nothing else, shown in the help with
// the default's word.
#include "util/cli_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

enum class Pace { slow, quick };
constexpr util::Names<Pace, 2> PACES{{{"slow", Pace::slow}, {"quick", Pace::quick}}};

struct Parsed {
  std::optional<Pace> pace;
  std::string error;  // empty when the line was taken
};

Parsed parse(std::vector<std::string> args) {
  CLI::App app;
  Parsed p;
  util::by_name(app.add_option("--pace", p.pace), PACES);
  args.insert(args.begin(), "prog");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(int(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    p.error = e.what();
  }
  return p;
}

TEST(ByName, StoresTheValueNamed) {
  EXPECT_EQ(parse({"--pace", "slow"}).pace, Pace::slow);
  EXPECT_EQ(parse({"--pace", "quick"}).pace, Pace::quick);
  EXPECT_EQ(parse({}).pace, std::nullopt);
}

TEST(ByName, RefusesAnyOtherWordAndTheValuesNumbersWithTheWords) {
  for (const char* word : {"fast", "1", "0", "Slow", ""}) {
    Parsed p = parse({"--pace", word});
    EXPECT_EQ(p.pace, std::nullopt) << word;
    EXPECT_EQ(p.error, "--pace: " + std::string(word) + " not in {slow,quick}") << word;
  }
}

TEST(ByName, HelpShowsTheWordsAndTheDefaultsWord) {
  CLI::App app;
  Pace pace = Pace::quick;
  util::by_name(app.add_option("--pace", pace, "how fast"), PACES)
      ->default_str(util::name_of(PACES, pace));
  EXPECT_NE(app.help().find("--pace TEXT:{slow,quick}=quick"), std::string::npos) << app.help();
}

}  // namespace
