// The current gate: written at start and on a swap, read by every request.
#pragma once

#include <memory>

#include "pipeline/gate.h"

namespace velquor::pipeline {

// The current gate, referenced for the caller; empty before the first configuration.
std::shared_ptr<Gate> GetGate();
// Makes `gate` current; the previous gate goes when its last request lets go of it.
void SetCurrentGate(std::shared_ptr<Gate> gate);

}  // namespace velquor::pipeline
