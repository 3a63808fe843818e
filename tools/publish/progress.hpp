#pragma once
#include <string>

#include "tools/publish/bundle_publisher.hpp"

namespace tarnwick::publish {

// Where long work may show how far it got: only on a terminal, so a script or a log that
// reads the tool's output sees exactly the lines the command prints and nothing more.
enum class ProgressDisplay { terminal, none };

// The display for the tool's standard error: a terminal or not.
ProgressDisplay progressOnStandardError();

// Reports "LABEL: 512 MB of 1.02 GB" over one line of standard error, redrawn at each whole
// percent and ended with a line feed when the work is done; nothing at all without a terminal.
ReadProgress progressLine(ProgressDisplay display, const std::string& label);

}  // namespace tarnwick::publish
