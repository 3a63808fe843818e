#pragma once
#include <string>

namespace tarnwick {

// The update root: https://<update host>/beta/mac/ (the host is a build setting). Resource
// names such as "manifest-v2.json" are appended to it.
const std::string& publisherChannel();

}  // namespace tarnwick
