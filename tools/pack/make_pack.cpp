// tarnwick-make-pack OUT MEGABYTES SEED [CHANGED-PERCENT CHANGE-SEED]
// Writes a generated game pack: records of 80-400 kB, each opening with the chunk marker
// "{" "9" <control byte>, their contents pseudo-random (never "{", so no other marker) and
// fixed by SEED. With CHANGED-PERCENT, about that share of records is rewritten or has a new
// record inserted after it (chosen by CHANGE-SEED): the next build of the same pack.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t smallestRecord = 80'000;
constexpr std::size_t largestRecord = 400'000;
constexpr std::uint8_t markerOpen = '{';

std::vector<char> record(std::mt19937_64& random) {
    std::uniform_int_distribution<std::size_t> size(smallestRecord, largestRecord);
    std::vector<char> bytes(size(random));
    bytes[0] = static_cast<char>(markerOpen);
    bytes[1] = '9';
    bytes[2] = static_cast<char>(random() % 0x20);
    for (std::size_t i = 3; i < bytes.size(); i += 8) {
        std::uint64_t word = random();
        for (std::size_t k = 0; k < 8 && i + k < bytes.size(); ++k, word >>= 8) {
            const auto byte = static_cast<std::uint8_t>(word);
            bytes[i + k] = static_cast<char>(byte == markerOpen ? byte - 1 : byte);
        }
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        std::cerr << "usage: tarnwick-make-pack OUT MEGABYTES SEED [CHANGED-PERCENT CHANGE-SEED]\n";
        return 2;
    }
    const std::uint64_t target = std::strtoull(argv[2], nullptr, 10) * 1'000'000;
    std::mt19937_64 content(std::strtoull(argv[3], nullptr, 10));
    const double changed = argc == 6 ? std::strtod(argv[4], nullptr) / 100.0 : 0.0;
    std::mt19937_64 changes(argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0);
    std::mt19937_64 replacements(changes());
    std::bernoulli_distribution isChanged(changed);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    std::uint64_t written = 0;
    while (written < target) {
        std::vector<char> next = record(content);  // drawn in every build, so the rest stays aligned
        if (changed > 0 && isChanged(changes)) {
            if (changes() % 2 == 0) {
                next = record(replacements);  // rewritten
            } else {
                out.write(next.data(), static_cast<std::streamsize>(next.size()));  // kept, and one inserted
                written += next.size();
                next = record(replacements);
            }
        }
        out.write(next.data(), static_cast<std::streamsize>(next.size()));
        written += next.size();
    }
    return out ? 0 : 1;
}
