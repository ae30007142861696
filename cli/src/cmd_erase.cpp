// SPDX-License-Identifier: MIT
#include <iostream>
#include <memory>
#include <string>

#include "kl80x/cli/cli.h"
#include "kl80x/cli/exit_codes.h"
#include "kl80x/cli/json_result.h"
#include "platform.h"

namespace kl80x::cli {
namespace {

// Erases a bridge's stored configuration once the user has agreed, either through --yes or by
// answering a prompt. RunErase settles the consent first and only then builds a request and hands
// it to VerifiedWrite, whose result ReportWriteResult turns into output and exit code.
struct EraseOptions {
  SelectorOptions selector;
  WriteOptions write;
  bool yes = false;
};

int RunErase(const EraseOptions& o) {
  const Selector selector = o.selector.ToSelector();
  if (!o.yes) {
    // Erasing is not undone by accident: a script says --yes, a person answers the question.
    if (!platform::StdinIsTerminal()) {
      return Fail(o.write.json, kExitUsage,
                  "erase: asks for confirmation; give --yes when not at a terminal");
    }
    // The question goes to standard error, which leaves standard output to the result, and is
    // flushed to be visible before the read blocks.
    std::cerr << "Erase the stored configuration of " << selector.Describe()
              << "? It then runs its default configuration. [y/N] " << std::flush;
    std::string answer;
    // End of input counts as a no, and so does "Yes" or "y " with a trailing space.
    if (!std::getline(std::cin, answer) || (answer != "y" && answer != "Y" && answer != "yes")) {
      if (!o.write.json) {
        std::cerr << "nothing was erased\n";
        return kExitSuccess;
      }
      // Declining is no error, but a JSON caller still needs an object, so an unchanged result is
      // reported.
      WriteResult result;
      result.outcome = WriteOutcome::Unchanged;
      result.bridgeState = "unchanged: nothing was erased";
      return ReportWriteResult(result, o.write, "erase");
    }
  }
  WriteRequest request = MakeWriteRequest(selector, o.write);
  return ReportWriteResult(VerifiedWrite(request), o.write, "erase");
}

}  // namespace

void RegisterErase(CLI::App& app, CliContext& context) {
  auto o = std::make_shared<EraseOptions>();
  CLI::App* erase = app.add_subcommand(
      "erase",
      "Erase the stored configuration, after a backup; confirmed by the bridge running DEFAULT");
  AddSelectorOptions(*erase, o->selector);
  erase->add_flag("--yes", o->yes, "Do not ask for confirmation");
  AddWriteOptions(*erase, o->write, false);
  erase->callback([&context, o] {
    // Copied when the callback runs, because the flag is not yet parsed at registration.
    o->write.quiet = context.quiet;
    context.exitCode = RunErase(*o);
  });
}

}  // namespace kl80x::cli
