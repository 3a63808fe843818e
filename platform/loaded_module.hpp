#pragma once
#include <filesystem>
#include <optional>

namespace tarnwick::platform {

// A shared object loaded into the running process, unloaded when its owner ends. Its
// symbols are bound at load time and kept to itself, so a missing symbol shows when it is
// loaded rather than when it is first called.
class LoadedModule {
public:
    // Absent when `file` is missing or cannot be loaded (a damaged file, a library it needs
    // that is not installed).
    static std::optional<LoadedModule> load(const std::filesystem::path& file);

    LoadedModule(LoadedModule&& other) noexcept;
    LoadedModule& operator=(LoadedModule&& other) noexcept;
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    ~LoadedModule();

    // The address of the function exported as `name`, or null.
    [[nodiscard]] void* symbol(const char* name) const noexcept;

private:
    explicit LoadedModule(void* handle) noexcept : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace tarnwick::platform
