/*
 * Hands run the arguments without the program name, and returns its exit status.
 */
#include <iostream>

#include "cli.hpp"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return commented_json::tool::run(args, std::cin, std::cout, std::cerr);
}
