// The current gate and the testing gate: written at start, on a swap and by the testing
// routes; read by every request.
#pragma once

#include <memory>
#include <string>

#include "config/model.h"
#include "pipeline/gate.h"

namespace velquor::pipeline {

// The current gate, referenced for the caller; empty before the first configuration.
std::shared_ptr<Gate> GetGate();
// The testing gate, referenced for the caller, or empty.
std::shared_ptr<Gate> GetTestingGateway();
bool HasTestingGate();

// Builds a gate from a validated document and makes it current. The previous gate drains
// when its last request ends. Swaps run one at a time. Returns an error text, empty on success.
std::string SetNewGate(std::shared_ptr<const config::GlobalSetup> cfg);
// Builds a testing gate and sets it when none is set ("testing gateway config already set").
std::string SetNewTestingGate(std::shared_ptr<const config::GlobalSetup> cfg);
inline constexpr std::string_view kTestingGateAlreadySet = "testing gateway config already set";
// Removes the testing gate; false when there was none.
bool ReleaseTestingGate();

// Drops the current gate without draining it (process exit, after its shutdown).
void ClearCurrentGateForExit();

// Readiness: a configuration was installed and shutdown has not begun.
void MarkConfigLoaded();
void MarkShuttingDown();
bool Ready();

}  // namespace velquor::pipeline
