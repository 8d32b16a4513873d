#pragma once
// Makes the engine of a request: UartLoader for the serial link, UsbLoader
// for USB, each with the engine policy of its link. The request's settings
// are written into the new engine.

#include <memory>
#include <string>

#include "run/engine.h"
#include "run/run_request.h"

namespace tarnoset {

// The engine, or nullptr with `error` set when this build cannot run the
// request's link.
std::unique_ptr<Engine> MakeEngine(const RunRequest& request, std::string* error);

// What can be told of a request without reaching any device: false, with
// `error` set, when it names no link this build can make an engine for.
bool CanMakeEngine(const RunRequest& request, std::string* error);

// Writes the request's settings into an engine (the factory's last step;
// also for engines a test makes itself).
void ApplyRequest(Engine& engine, const RunRequest& request);

}  // namespace tarnoset
