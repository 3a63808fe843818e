// A child process for the tests of what the environment and freed memory may reveal, and
// of how much memory a fetch asks for:
//   net_probe get URL [CA-FILE]          one fetch; prints "ok" or the failure
//   net_probe largest-block URL CA-FILE LIMIT
//                                        one fetch of at most LIMIT bytes; prints "ok" or the
//                                        failure, then "largest=" and the largest block
//                                        allocated with new while it ran
//   net_probe launch URL CA-FILE GAME MASKED-GRANT
//                                        a launch, then a scan of this process's memory
//   net_probe control MASKED-GRANT       a freed, unwiped copy, then the same scan
// The grant arrives masked (each byte XOR 0x5A), so the probe holds no plain copy of its own.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "launch/launch_grant.hpp"
#include "net/transfer.hpp"

namespace {

constexpr unsigned char mask = 0x5A;
// Freed blocks have their first bytes overwritten by the allocator; the grant's tail is what
// a leftover copy still shows.
constexpr std::size_t searchedTail = 20;

std::string readText(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool matchesMasked(const unsigned char* at, const std::string& masked) {
    for (std::size_t i = 0; i < masked.size(); ++i)
        if ((at[i] ^ mask) != static_cast<unsigned char>(masked[i])) return false;
    return true;
}

// Copies of the grant's tail anywhere in this process's writable memory.
int copiesInMemory(const std::string& maskedGrant) {
    const std::string needle = maskedGrant.substr(maskedGrant.size() - searchedTail);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int copies = 0;
    while (std::getline(maps, line)) {
        unsigned long begin = 0;
        unsigned long end = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, permissions) != 3) continue;
        if (permissions[0] != 'r' || permissions[1] != 'w' || line.find("[vvar]") != std::string::npos) continue;
        const auto* bytes = reinterpret_cast<const unsigned char*>(begin);
        for (unsigned long at = 0; at + needle.size() <= end - begin; ++at)
            if ((bytes[at] ^ mask) == static_cast<unsigned char>(needle[0]) && matchesMasked(bytes + at, needle)) ++copies;
    }
    return copies;
}

std::atomic<bool> measuring{false};
std::atomic<std::size_t> largestBlock{0};

void* allocate(std::size_t size) noexcept {
    if (measuring.load(std::memory_order_relaxed)) {
        std::size_t largest = largestBlock.load(std::memory_order_relaxed);
        while (size > largest && !largestBlock.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
        }
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size) {
    void* block = allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

// Every block the process gets with new passes through here, so the probe sees the largest
// one; the rest is what the library's own forms do (blocks from malloc, given back with free).
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 2 && args[0] == "get") {
            tarnwick::net::TransferOptions options = tarnwick::net::TransferOptions::launcherDefaults();
            if (args.size() == 3) options.extraCaPem = readText(args[2].c_str());
            tarnwick::net::Transfer http(options);
            (void)http.get(args[1], 1 << 20);
            std::cout << "ok\n";
            return 0;
        }
        if (args.size() == 4 && args[0] == "largest-block") {
            tarnwick::net::TransferOptions options = tarnwick::net::TransferOptions::launcherDefaults();
            options.extraCaPem = readText(args[2].c_str());
            tarnwick::net::Transfer http(options);
            std::string outcome = "ok";
            measuring = true;
            try {
                (void)http.get(args[1], std::stoll(args[3]));
            } catch (const std::exception& failure) {
                outcome = failure.what();
            }
            measuring = false;
            std::cout << outcome << "\nlargest=" << largestBlock.load() << "\n";
            return 0;
        }
        if (args.size() == 5 && args[0] == "launch") {
            tarnwick::LaunchOptions options;
            options.endpoint = args[1];
            options.extraCaPem = readText(args[2].c_str());
            tarnwick::launchVerifiedGame(args[3], 42, options);
            std::cout << "copies=" << copiesInMemory(args[4]) << "\n";
            return 0;
        }
        if (args.size() == 2 && args[0] == "control") {
            auto* copy = new char[64];
            for (std::size_t i = 0; i < args[1].size(); ++i) copy[i] = static_cast<char>(args[1][i] ^ mask);
            delete[] copy;
            std::cout << "copies=" << copiesInMemory(args[1]) << "\n";
            return 0;
        }
    } catch (const std::exception& failure) {
        std::cout << failure.what() << "\n";
        return 1;
    }
    std::cerr << "usage: net_probe get URL [CA-FILE] | largest-block URL CA-FILE LIMIT | launch URL CA-FILE GAME "
                 "MASKED-GRANT | control MASKED-GRANT\n";
    return 2;
}
