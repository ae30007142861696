// SPDX-License-Identifier: MIT
// The bash completion script, made from the program's own option table, so that a new option is
// completed without a second list to keep.
#include "completion.h"

#include <algorithm>

namespace kl80x::cli {
namespace {

// Turns the parser's options into a bash script. OptionsOf condenses the options of the app and of
// each listed subcommand into two strings, and BashCompletion pastes them into a fixed template.
// When run, the script finds the subcommand among the words typed, picks its strings, and offers
// option words or files.
struct Words {
  std::string all;     // every option, space-separated
  std::string valued;  // the options that take a value, as a case pattern ("--a|--b")
};

Words OptionsOf(CLI::App& app) {
  Words w;
  for (const CLI::Option* opt :
       app.get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
    // A valued option named base adds "--base" to both strings; a flag expects no items and goes
    // into `all` alone.
    for (const std::string& name : opt->get_lnames()) {
      w.all += (w.all.empty() ? "--" : " --") + name;
      if (opt->get_items_expected_max() > 0) w.valued += (w.valued.empty() ? "--" : "|--") + name;
    }
    for (const std::string& name : opt->get_snames()) {
      w.all += (w.all.empty() ? "-" : " -") + name;
      if (opt->get_items_expected_max() > 0) w.valued += (w.valued.empty() ? "-" : "|-") + name;
    }
  }
  return w;
}

}  // namespace

std::string BashCompletion(CLI::App& app) {
  // An empty group name is how CLI11 hides a subcommand.
  std::vector<CLI::App*> subs =
      app.get_subcommands([](CLI::App* s) { return !s->get_group().empty(); });
  std::string names;
  for (const CLI::App* s : subs) names += (names.empty() ? "" : " ") + s->get_name();
  const Words top = OptionsOf(app);
  // The script's loop skips the word after a valued option, so that in "--log x write" the x is
  // not taken for the subcommand. The fallback pattern keeps the case statement valid when no
  // top-level option takes a value, since bash rejects an empty pattern.
  std::string script =
      "# SPDX-License-Identifier: MIT\n"
      "# bash completion for kl80x-cli, made by \"kl80x-cli completion bash\" from its option\n"
      "# table; regenerate it rather than edit it.\n"
      "_kl80x_cli() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "  local sub=\"\" i opts valued\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case \"${COMP_WORDS[i]}\" in\n"
      "      " +
      (top.valued.empty() ? std::string("--log") : top.valued) +
      ") ((i++)) ;;\n"
      "      -*) ;;\n"
      "      *) sub=\"${COMP_WORDS[i]}\"; break ;;\n"
      "    esac\n"
      "  done\n"
      "  case \"$sub\" in\n"
      "    \"\") opts=\"" +
      names + " " + top.all + "\"; valued=\"" + top.valued + "\" ;;\n";
  // These branches must precede the catch-all added below, which matches any word.
  for (CLI::App* s : subs) {
    const Words w = OptionsOf(*s);
    script += "    " + s->get_name() + ") opts=\"" + w.all + "\"; valued=\"" + w.valued + "\" ;;\n";
  }
  script +=
      "    *) return 0 ;;\n"
      "  esac\n"
      "  # After an option that takes a value, offer files; else the options, or files for an\n"
      "  # argument.\n"
      "  if [[ -n \"$valued\" && \"|$valued|\" == *\"|$prev|\"* ]]; then\n"
      "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "  elif [[ \"$cur\" == -* || -z \"$sub\" ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
      "  else\n"
      "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "  fi\n"
      "}\n"
      "complete -o filenames -F _kl80x_cli kl80x-cli\n";
  return script;
}

}  // namespace kl80x::cli
