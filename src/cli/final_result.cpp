#include "cli/final_result.h"

#include "common/printable.h"
#include "run/english_texts.h"

namespace tarnoset {

Json FinalJson(const FinalResult& r) {
  Json j{{"event", "result"},    {"command", r.command}, {"exit", r.exit},   {"result", r.result},
         {"stopped", r.stopped}, {"status", r.status},   {"error", r.error}, {"explanation", r.explanation}};
  if (!r.detail.empty()) j["detail"] = r.detail;
  // Copied last, so a command's field with the name of a common one replaces it.
  for (auto it = r.fields.begin(); it != r.fields.end(); ++it) j[it.key()] = it.value();
  return j;
}

std::string FinalText(const FinalResult& r) {
  if (r.stopped) return "stopped";
  if (r.exit == kExitOk) return "done";
  // The texts may hold what a handset, a server or a file said; the
  // system's own texts carry line breaks.
  std::string text = "failed: ";
  if (!r.error.empty())
    text += PrintableLines(r.error) + " (" + PrintableLines(r.explanation) + ")";
  else
    text += PrintableLines(r.explanation);
  if (!r.detail.empty()) text += "\n  " + PrintableLines(r.detail);
  return text;
}

void PrintFinal(const CliOptions& options, const FinalResult& result, const std::string& handset) {
  if (options.json) {
    PrintJsonLine(stdout, FinalJson(result), handset);
    return;
  }
  // The verdict of a run that went well goes with its other lines; a
  // failure goes to the error stream.
  const std::string verdict = options.english ? InEnglish(FinalText(result)) : FinalText(result);
  const std::string text = (handset.empty() ? "" : "[" + PrintableText(handset) + "] ") + verdict + "\n";
  std::FILE* stream = result.exit == kExitOk || result.stopped ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int PrintUsageError(const CliOptions& options, const std::string& command, const std::string& text,
                    const std::string& hint) {
  if (options.json) {
    FinalResult r;
    r.command = command;
    r.exit = kExitUsage;
    r.error = text;
    r.explanation = "bad usage";
    r.detail = hint;
    PrintJsonLine(stdout, FinalJson(r));
  } else {
    std::fprintf(stderr, "tarnoset-cli: %s\n", PrintableLines(text).c_str());
    if (!hint.empty()) std::fprintf(stderr, "%s\n", PrintableLines(hint).c_str());
  }
  return kExitUsage;
}

}  // namespace tarnoset
