/*
 * Parses a command's arguments as "--name value" pairs and bare "--flag" switches against the
 * names that command accepts, then answers lookups. require and integer turn a missing or
 * malformed value into a UsageError, while optional and flag simply report absence.
 */
#include "tools/publish/options.hpp"

#include <algorithm>
#include <charconv>

#include "records/printable.hpp"

namespace tarnwick::publish {

Options::Options(const std::vector<std::string>& args, const std::vector<std::string>& known,
                 const std::vector<std::string>& flags) {
    // The loop steps by two, over a name and its value. An argument without "--" gets an empty
    // name and is refused as unknown. A repeated option keeps its last value, and the next
    // argument is taken as the value even when it starts with "--".
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& option = args[i];
        const std::string name = option.starts_with("--") ? option.substr(2) : std::string();
        if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
            flags_.push_back(name);
            // Combined with the step of two this advances by one; at i == 0 the unsigned wrap is
            // well defined and lands on 1.
            --i;  // a flag takes no value
            continue;
        }
        if (name.empty() || std::find(known.begin(), known.end(), name) == known.end())
            throw UsageError("unknown option " + printableName(option));
        if (i + 1 >= args.size()) throw UsageError(printableName(option) + " needs a value");
        values_[name] = args[i + 1];
    }
}

bool Options::flag(const std::string& name) const {
    return std::find(flags_.begin(), flags_.end(), name) != flags_.end();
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

// from_chars parses base 10 and accepts a leading "-" but no "+" or spaces. Out-of-range values
// and any trailing text, as in "12a", are refused.
std::int64_t Options::integer(const std::string& name) const {
    const std::string text = require(name);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) throw UsageError("--" + name + " must be an integer");
    return value;
}

}  // namespace tarnwick::publish
