#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "QuorlenAccount/AccountTool.h"

int main(int argc, char** argv) {
    // A reader that goes away must not end the process: replies to a closed pipe are dropped.
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    std::cin.tie(nullptr);

    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return quorlen::accountToolMain(arguments, std::cin, std::cout, std::cerr);
}
