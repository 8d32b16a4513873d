/*
 * Explains a command line that did not parse and adds the global options to the help of
 * subcommands. UnknownWordHint walks the arguments from the root App down through the subcommands,
 * and at the first word that fits nowhere it asks Nearest for a likely spelling among the names
 * valid there. Nearest ranks candidates by EditDistance and gives "" when the best is too far off,
 * in which case Suggestion leaves out its question.
 */
#include "cli/usage.h"

#include <algorithm>

namespace tarnoset {
namespace {

// Levenshtein distance with a single table row: before letter i of `a` is handled, row[j] is the
// cost of turning its first i - 1 letters into the first j of `b`. Swapped neighbours cost 2, as
// in "upgarde" and "upgrade".
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The filter accepts everything; without one, CLI11 would return just the subcommands that were
// parsed.
std::vector<const CLI::App*> Subcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App*) { return true; });
}

// The long option names a word may be at `app` (its own, and its parents'
// through fallthrough).
std::vector<std::string> OptionNames(const CLI::App* app) {
  std::vector<std::string> names;
  for (; app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* o : app->get_options()) {
      for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
    }
  }
  return names;
}

const CLI::Option* FindOption(const CLI::App* app, const std::string& name) {
  for (; app != nullptr; app = app->get_parent()) {
    if (const CLI::Option* o = app->get_option_no_throw(name)) return o;
  }
  return nullptr;
}

std::string Suggestion(const std::string& kind, const std::string& word, const std::string& nearest) {
  std::string text = "unknown " + kind + " '" + word + "'";
  if (!nearest.empty()) text += ": did you mean '" + nearest + "'?";
  return text;
}

}  // namespace

std::string Nearest(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const std::string& c : candidates) {
    const size_t d = EditDistance(word, c);
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  // A word of 7 letters may be off by 2, one of 12 letters by 4. With no candidates the distance
  // is still SIZE_MAX, so the result is "".
  const size_t allowed = std::max<size_t>(2, word.size() / 3);
  return bestDistance <= allowed ? best : std::string();
}

std::string UnknownWordHint(const CLI::App& root, const std::vector<std::string>& args) {
  const CLI::App* app = &root;
  size_t positionalsTaken = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (word.size() > 1 && word[0] == '-') {
      // "--port=x" is looked up as "--port"; without '=' the whole word is the name.
      const std::string name = word.substr(0, word.find('='));
      const CLI::Option* option = FindOption(app, name);
      if (option == nullptr) return Suggestion("option", name, Nearest(name, OptionNames(app)));
      // A value in a word of its own is stepped over, or it would be judged as a command. With '='
      // the value is already inside this word.
      if (option->get_items_expected_min() > 0 && name.size() == word.size()) ++i;  // its value
      continue;
    }
    std::vector<std::string> names;
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : Subcommands(*app)) {
      names.push_back(sub->get_name());
      if (sub->get_name() == word) next = sub;
    }
    // A subcommand name wins over a positional, and the count restarts because each level has
    // positionals of its own.
    if (next != nullptr) {
      app = next;
      positionalsTaken = 0;
      continue;
    }
    const auto positionals = app->get_options([](const CLI::Option* o) { return o->get_positional(); });
    if (positionalsTaken < positionals.size()) {
      ++positionalsTaken;
      continue;
    }
    if (!names.empty()) {
      return Suggestion(app == &root ? "command" : "command of " + app->get_name(), word, Nearest(word, names));
    }
    return "unexpected argument '" + word + "'";
  }
  return "";
}

void ShowGlobalOptionsInSubcommandHelp(CLI::App& app) {
  std::string text = "Global options (before or after the command):\n";
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_lnames().empty() || o->get_lnames()[0] == "help") continue;
    std::string name = o->get_name();
    if (o->get_items_expected_min() > 0) name += " " + o->get_type_name();
    // Pads the name to 22 columns so that descriptions line up: 12 characters get 10 spaces, and
    // 22 or more still get one.
    text += "  " + name + std::string(name.size() < 22 ? 22 - name.size() : 1, ' ') + o->get_description() + "\n";
  }
  // A std::function, since the lambda calls itself to reach nested subcommands. It sees only those
  // that exist now, so options and commands must be registered first.
  std::function<void(CLI::App&)> add = [&](CLI::App& sub) {
    for (CLI::App* s : sub.get_subcommands([](CLI::App*) { return true; })) {
      s->footer(text);
      add(*s);
    }
  };
  add(app);
}

}  // namespace tarnoset
