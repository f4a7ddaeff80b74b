#include "clock.hpp"
#include "entry.hpp"

int main(int argc, char** argv) {
    updater::pin_local_time_zone();  // while this is the only thread
    return updater::run_updater(argc, argv);
}
