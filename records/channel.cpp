/*
 * Builds the update root from the host build setting once, on first call.
 */
#include "records/channel.hpp"

#include "build_settings.hpp"

namespace tarnwick {

const std::string& publisherChannel() {
    static const std::string channel = "https://" + std::string(settings::updateHost) + "/beta/mac/";
    return channel;
}

}  // namespace tarnwick
