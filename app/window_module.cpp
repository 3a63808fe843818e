#include "app/window_module.hpp"

#include <ostream>

#include "build_settings.hpp"
#include "platform/bundle.hpp"
#include "platform/loaded_module.hpp"

namespace tarnwick::app {

namespace {

constexpr int statusFailure = 1;

}  // namespace

int runWindowModule(Launcher launcher, std::ostream& err) {
    // Only the module of the bundle this executable belongs to: never one found along a
    // search path, which the environment could point elsewhere.
    const auto bundle = platform::runningBundle();
    const std::filesystem::path module = bundle.value_or("") / settings::windowModule;
    const auto loaded = bundle ? platform::LoadedModule::load(module) : std::nullopt;
    if (loaded) {
        if (const auto entry = reinterpret_cast<WindowModeEntry>(loaded->symbol(windowModeEntry))) entry(&launcher);
    }
    err << "Tarnwick could not load its window (" << module.string()
        << "). Reinstall Tarnwick, or run it with --check-only.\n";
    return statusFailure;
}

}  // namespace tarnwick::app
