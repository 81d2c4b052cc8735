// SPDX-License-Identifier: Apache-2.0
// Writes what the packaging takes from the command line's table of options:
//   vandrel-cli-docs --bash-completion          the completion script
//   vandrel-cli-docs --man PAGE                 PAGE with its options block replaced
#include "cli/options.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

const char kBegin[] = ".\\\" Options: written from the table of options by scripts/cli-docs.sh.\n";
const char kEnd[] = ".\\\" End of the options.\n";

} // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "--bash-completion" && argc == 2) {
        std::cout << vandrel::cli::bashCompletion();
        return 0;
    }
    if (what == "--man" && argc == 3) {
        std::ifstream in(argv[2]);
        std::stringstream text;
        text << in.rdbuf();
        std::string page = text.str();
        const std::size_t begin = page.find(kBegin), end = page.find(kEnd);
        if (!in || begin == std::string::npos || end == std::string::npos || end < begin) {
            std::cerr << "vandrel-cli-docs: " << argv[2] << " has no options block\n";
            return 1;
        }
        std::cout << page.substr(0, begin + sizeof kBegin - 1) << vandrel::cli::manOptions() << page.substr(end);
        return 0;
    }
    std::cerr << "usage: vandrel-cli-docs --bash-completion | --man PAGE\n";
    return 2;
}
