#include "entry.hpp"

int main(int argc, char** argv) {
    return updater::run_updater(argc, argv);
}
