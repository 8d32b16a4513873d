#pragma once
// Help and usage errors of tarnoset-cli: the nearest command or option to a
// word that is none, and the global options in every subcommand's help.

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace tarnoset {

// The candidate nearest to `word` by edit distance, when it is near enough
// to be a typing slip (at most a third of its letters, at least 2); else "".
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates);

// For a command line that did not parse: names the first word that is no
// command or option where it stands, and the nearest that is
// ("unknown command 'upgarde': did you mean 'upgrade'?"). "" when every
// word is known.
std::string UnknownWordHint(const CLI::App& app, const std::vector<std::string>& args);

// Appends the global options of `app` to the help of each of its
// subcommands (and theirs): they are accepted after the command too.
void ShowGlobalOptionsInSubcommandHelp(CLI::App& app);

}  // namespace tarnoset
