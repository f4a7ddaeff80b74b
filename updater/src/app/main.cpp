#include "app/entry.hpp"
#include "system/clock.hpp"

int main(int argc, char** argv) {
    updater::pin_local_time_zone();  // while this is the only thread
    return updater::run_updater(argc, argv);
}
