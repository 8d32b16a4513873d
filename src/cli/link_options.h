#pragma once
// The link options of tarnoset-cli (--port, --baud, --debug), shared by the
// commands that run an engine (info, upgrade, read, erase), and the runner
// that carries one run on a worker thread while Ctrl-C asks it to stop.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "core/engine_core.h"

namespace tarnoset {

struct LinkOptions {
  std::string port;        // --port NAME: a device path or COMn
  uint32_t baud = 115200;  // --baud: 115200, 460800 or 921600
  bool debug = false;      // --debug: error boxes and dl_log.txt
};

// Adds the three options to `app` (global: before or after the command).
void RegisterLinkOptions(CLI::App& app, LinkOptions& options);

// The run's baud choice for a speed (0 stay at 115200, 1 460800, 2 921600).
int32_t BaudChoiceOf(uint32_t baud);

// Runs `run` on a worker thread and waits for it. SIGINT and SIGTERM during
// the run ask the engine to stop (RequestStop) and the wait goes on until the
// run has ended. Returns what `run` returned.
int32_t RunWithInterrupt(EngineCore& engine, const std::function<int32_t()>& run);

// The exit status of an ended run: 0 success, 3 stopped, 1 failed.
int ExitStatusOf(const EngineCore& engine, int32_t result);

}  // namespace tarnoset
