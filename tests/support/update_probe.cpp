// One headless update pass in a process of its own, as "--check-only" runs it, against a
// server, keys and launcher revision given on the command line (the launcher itself takes
// them from its build and bundle):
//   update_probe ROOT UPDATE-ROOT CA-FILE UPDATE-KEY SEAL-KEY REVISION
// Tests run it to check the report and statuses and to kill a pass at any point.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/headless.hpp"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: update_probe ROOT UPDATE-ROOT CA-FILE UPDATE-KEY SEAL-KEY REVISION\n";
        return 2;
    }
    std::ifstream ca(argv[3]);
    std::stringstream pem;
    pem << ca.rdbuf();
    tarnwick::UpdateSettings settings{argv[2], {{}, pem.str()}, std::filesystem::path(argv[4]),
                                      std::filesystem::path(argv[5]), std::string(argv[6])};
    const tarnwick::app::Launcher launcher{argv[1], {}, true, settings};
    return tarnwick::app::runHeadless(launcher, std::cout, std::cerr, nullptr);
}
