// A code upgrade driven from the window beside the same upgrade from
// tarnoset-cli: the demo table (samples/demo) against a paced handset-sim,
// over the serial link at 921600 or over USB at full speed (handset-sim
// usbip), timed from the emulator's event log, from the first loader
// command to the last. The window's run also counts how often its worker
// waited for the window's thread and how many batches it drew.
//
//   build/dev/bin/app_window_cli_bench [window|cli|both] [ROUNDS] [serial|usb]
//
// Over USB the window's link is pointed at the emulator's USB/IP server
// (the window's own USB is this machine's, which has no handset); the CLI
// takes --usbip to the same kind of server.
//
// Each round starts a new emulated handset for each front end; with both,
// the window and the CLI take turns, so that a drift of the machine's speed
// falls on both. Offscreen unless QT_QPA_PLATFORM is set.

#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app_look.h"
#include "app/drop_list.h"
#include "app/main_dialog.h"
#include "common/program_folder.h"
#include "support/handset_sim_process.h"

namespace {

using tarnoset::test::HandsetSimProcess;

const std::string kSource = TARNOSET_SOURCE_DIR;
const std::string kBin = TARNOSET_BIN_DIR;

struct Span {
  bool ok = false;
  double seconds = 0;
  int waits = -1;    // the window's worker waits (the window only)
  int batches = -1;  // the window's drawn batches
};

bool g_usb = false;

// First loader command to last, in seconds, from handset-sim's event log.
// Over USB from the first command the host sends: the loader's start is
// followed by the second stage leaving and coming back on the bus, which
// the host finds by listing the USB/IP server's devices every so often,
// at a moment that is chance, not the front end's doing.
bool LoaderSpan(const std::string& events, double& seconds) {
  std::ifstream in(events);
  std::string line;
  double first = -1;
  double last = -1;
  while (std::getline(in, line)) {
    const auto e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_object() || e.value("stage", "") != "loader" || !e.contains("t_ms")) continue;
    if (g_usb && e.value("command", "").rfind("CMD_", 0) != 0) continue;
    const double t = e["t_ms"].get<double>();
    if (first < 0) first = t;
    last = t;
  }
  if (first < 0) return false;
  seconds = (last - first) / 1000.0;
  return true;
}

// A paced handset: its first line is the pty (serial) or HOST:PORT (usbip).
// Each starts from a new flash: on the image of the run before, the tables
// would already be there, and the second run would write fewer blocks.
std::vector<std::string> SimArgs(const std::string& dir, const std::string& events) {
  std::filesystem::remove(dir + "/flash.img");
  return {g_usb ? "usbip" : "serial", "--chip", "EC,A1",    "--bad", "2,9,1015", "--image",
          dir + "/flash.img",         "--pace", "--events", events};
}

bool WaitUntil(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

Span WindowUpgrade(const std::string& dir) {
  Span span;
  const std::string events = dir + "/window.jsonl";
  std::filesystem::remove(events);
  HandsetSimProcess sim(SimArgs(dir, events));
  if (!sim.Started()) {
    std::fprintf(stderr, "handset-sim: %s\n", sim.Error().c_str());
    return span;
  }
  tarnoset::MainDialogOptions options;
  options.showPortSearch = false;
  const std::string pty = g_usb ? std::string() : sim.PtyPath();
  options.listPorts = [pty] { return pty.empty() ? std::vector<std::string>{} : std::vector<std::string>{pty}; };
  if (g_usb) options.usbBackend = "usbip:" + sim.PtyPath();
  tarnoset::MainDialog window(options);
  if (!window.Initialise()) return span;
  window.show();
  window.findChild<QCheckBox*>(QStringLiteral("serial_1074"))->setChecked(!g_usb);
  const auto choose = [&window](const char* name, int index) {
    auto* list = window.findChild<tarnoset::DropList*>(QString::fromLatin1(name));
    list->setCurrentIndex(index);
    emit list->activated(index);
  };
  choose("modeList_1022", 0);              // code upgrade
  choose("rangeList_1023", 0);             // code and file system, as the CLI's default
  if (!g_usb) choose("baudList_1021", 2);  // 921600
  window.findChild<QAbstractButton*>(QStringLiteral("start_1001"))->click();
  const bool ended = WaitUntil([&] { return !window.RunActive(); }, 600000);
  span.waits = window.View().WorkerWaits();
  span.batches = window.View().Batches();
  const bool success = ended && window.Controller().Outcome().result == 0;
  if (!success) std::fprintf(stderr, "window run: %s\n", window.Controller().Outcome().message.c_str());
  sim.Stop();
  span.ok = success && LoaderSpan(events, span.seconds);
  return span;
}

Span CliUpgrade(const std::string& dir) {
  Span span;
  const std::string events = dir + "/cli.jsonl";
  std::filesystem::remove(events);
  HandsetSimProcess sim(SimArgs(dir, events));
  if (!sim.Started()) return span;
  const std::string link = g_usb ? "--usbip '" + sim.PtyPath() + "'" : "--port '" + sim.PtyPath() + "' --baud 921600";
  const std::string command = "'" + kBin + "/tarnoset-cli' --home '" + dir + "/home' " + link + " upgrade --ptt '" +
                              kSource + "/samples/demo/demo.ptt' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  sim.Stop();
  span.ok = status == 0 && LoaderSpan(events, span.seconds);
  return span;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "both";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  g_usb = argc > 3 && std::strcmp(argv[3], "usb") == 0;
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  tarnoset::ApplyApplicationLook(app);

  char pattern[] = "/tmp/window-cli-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string home = dir + "/home/";
  std::filesystem::create_directories(home);
  std::filesystem::copy_file(kSource + "/resources/FlashChip.ini", home + "FlashChip.ini");
  std::ofstream(home + tarnoset::ProgramBaseName() + ".ini")
      << "[PATH]\r\nPTT=" << kSource << "/samples/demo/demo.ptt\r\n";
  tarnoset::SetProgramFolder(home);

  std::vector<double> window;
  std::vector<double> cli;
  bool failed = false;
  for (int r = 0; r < rounds && !failed; ++r) {
    if (which != "cli") {
      const Span s = WindowUpgrade(dir);
      failed |= !s.ok;
      if (s.ok) window.push_back(s.seconds);
      std::printf("round %d window: %s %.3f s, %d worker waits, %d batches\n", r + 1, s.ok ? "ok" : "FAILED", s.seconds,
                  s.waits, s.batches);
    }
    if (which != "window" && !failed) {
      const Span s = CliUpgrade(dir);
      failed |= !s.ok;
      if (s.ok) cli.push_back(s.seconds);
      std::printf("round %d cli:    %s %.3f s\n", r + 1, s.ok ? "ok" : "FAILED", s.seconds);
    }
    std::fflush(stdout);
  }
  if (!window.empty()) std::printf("window median %.3f s\n", Median(window));
  if (!cli.empty()) std::printf("cli median    %.3f s\n", Median(cli));
  if (!window.empty() && !cli.empty()) std::printf("window / cli  %.4f\n", Median(window) / Median(cli));
  std::filesystem::remove_all(dir);
  return failed ? 1 : 0;
}
