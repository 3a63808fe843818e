#pragma once
#include <string>
#include <string_view>

// The records of the canonical tree digests (the code seal's and the launcher tree digest):
// one record per entry, hashed in UTF-8 byte order of the paths. A record is its kind letter,
// each field after a zero byte, and a line feed.
namespace tarnwick::wire {

std::string directoryRecord(std::string_view path);
// A regular file, with whether any execute bit is set and its SHA-256 as digest text.
std::string fileRecord(unsigned mode, std::string_view path, std::string_view digest);
std::string linkRecord(std::string_view path, std::string_view target);

}  // namespace tarnwick::wire
