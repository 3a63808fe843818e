#include "platform/loaded_module.hpp"

#include <dlfcn.h>

#include <utility>

namespace tarnwick::platform {

std::optional<LoadedModule> LoadedModule::load(const std::filesystem::path& file) {
    // An absolute path only: a bare name would be looked up along the library search path,
    // which the environment can change.
    if (!file.is_absolute()) return std::nullopt;
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::nullopt;
    return LoadedModule(handle);
}

LoadedModule::LoadedModule(LoadedModule&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

LoadedModule& LoadedModule::operator=(LoadedModule&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

LoadedModule::~LoadedModule() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

void* LoadedModule::symbol(const char* name) const noexcept { return ::dlsym(handle_, name); }

}  // namespace tarnwick::platform
