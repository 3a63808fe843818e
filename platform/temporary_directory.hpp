#pragma once
#include <filesystem>
#include <string_view>

namespace tarnwick::platform {

// A fresh private directory (mode 0700) that is removed with everything in it when the
// owner goes out of scope, on every way out.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(std::string_view prefix = "tarnwick",
                                const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    TemporaryDirectory(TemporaryDirectory&& other) noexcept;
    TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return path_ / relative;
    }

private:
    std::filesystem::path path_;
};

}  // namespace tarnwick::platform
