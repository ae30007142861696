// SPDX-License-Identifier: MIT
// kl80x-cli builds only the subcommand that a command line names: each entry of the table adds
// the subcommand of its name, and a command line parses, fails and prints alike with only that
// one built and with every subcommand built.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kl80x/cli/cli.h"
#include "run_cli.h"

namespace kl80x::cli {
namespace {

TEST(SubcommandsTest, EachEntryAddsTheSubcommandOfItsName) {
  ASSERT_FALSE(Subcommands().empty());
  for (const Subcommand& s : Subcommands()) {
    CLI::App app;
    CliContext context;
    s.add(app, context);
    const std::vector<CLI::App*> added = app.get_subcommands([](CLI::App*) { return true; });
    ASSERT_EQ(added.size(), 1u) << s.name;
    EXPECT_EQ(added.front()->get_name(), s.name);
  }
}

struct Printed {
  int code = 0;
  std::string out, err;
  bool operator==(const Printed&) const = default;
};

Printed RunIn(const std::vector<std::string>& args, SubcommandSet set) {
  std::vector<const char*> argv{"kl80x-cli"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  std::streambuf* const oldOut = std::cout.rdbuf(out.rdbuf());
  std::streambuf* const oldErr = std::cerr.rdbuf(err.rdbuf());
  const int code = RunCli(static_cast<int>(argv.size()), argv.data(), set);
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  return {code, out.str(), err.str()};
}

// Command lines that end before any bridge or file is touched: the version, and usage errors of
// every kind, at the top and inside subcommands, other subcommands' names among the words.
TEST(SubcommandsTest, OnlyTheNamedOneChangesNothingACommandLineCanReach) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--version"},
      {"--version", "read"},
      {"read", "--version"},
      {"--json", "--version"},
      {"--bogus"},
      {"-v"},
      {"--log"},
      {"nosuch"},
      {"-q", "nosuch", "read"},
      {"list", "extra"},
      {"list", "read"},
      {"read", "list"},
      {"read", "help"},
      {"read", "completion", "bash"},
      {"read", "--format", "nosuch"},
      {"read", "--index"},
      {"read", "--index", "x"},
      {"read", "--index", "0", "--instance", "1001"},
      {"read", "--instance", "0"},
      {"read", "--json", "--format", "hex"},
      {"read", "--bogus"},
      {"read", "-x"},
      {"show"},
      {"show", "--bogus"},
      {"diff"},
      {"diff", "a", "b", "c"},
      {"write"},
      {"write", "--restart-timeout", "0", "f.json"},
      {"erase", "--index", "9", "--instance", "1"},
      {"restore"},
      {"program"},
      {"program", "--bogus"},
      {"audit", "--bogus"},
      {"audit", "--db"},
      {"label", "--bogus"},
  };
  for (const std::vector<std::string>& line : lines) {
    std::string text;
    for (const std::string& a : line) text += " " + a;
    const Printed every = RunIn(line, SubcommandSet::Every);
    const Printed named = RunIn(line, SubcommandSet::Named);
    EXPECT_FALSE(every.out.empty() && every.err.empty()) << text << ": printed nothing";
    EXPECT_EQ(named.code, every.code) << text;
    EXPECT_EQ(named.out, every.out) << text;
    EXPECT_EQ(named.err, every.err) << text;
  }
}

}  // namespace
}  // namespace kl80x::cli
