#include "tools/publish/options.hpp"

#include <algorithm>
#include <charconv>

namespace tarnwick::publish {

Options::Options(const std::vector<std::string>& args, const std::vector<std::string>& known) {
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& flag = args[i];
        if (!flag.starts_with("--") || std::find(known.begin(), known.end(), flag.substr(2)) == known.end())
            throw UsageError("unknown option " + flag);
        if (i + 1 >= args.size()) throw UsageError(flag + " needs a value");
        values_[flag.substr(2)] = args[i + 1];
    }
}

std::string Options::require(const std::string& name) const {
    auto value = optional(name);
    if (!value) throw UsageError("--" + name + " is required");
    return *value;
}

std::optional<std::string> Options::optional(const std::string& name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::int64_t Options::integer(const std::string& name) const {
    const std::string text = require(name);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) throw UsageError("--" + name + " must be an integer");
    return value;
}

}  // namespace tarnwick::publish
