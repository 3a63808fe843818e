#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace tarnwick::test {

// Waits until `holds()` is true, checking again whenever something in the directory
// `watched` is created, written or renamed, or the process `process` (when given) ends; no
// polling in between. False when the process ended, or `limit` passed, with it still false.
bool waitUntil(const std::function<bool()>& holds, const std::filesystem::path& watched, pid_t process = -1,
               std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace tarnwick::test
