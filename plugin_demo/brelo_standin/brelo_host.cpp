// brelo_host: the stand-in framework's plug-in host.
//
//   brelo_host PLUGIN
//
// Loads the plug-in at the path PLUGIN, checks that it exports the six functions of the plug-in
// interface, prints its version and the interface version it was built for, and delivers one
// event of each kind. Exit status 0 when all went well, 1 when the plug-in cannot be used (the
// reason on standard error), 2 for a wrong command line.
#include <cstdint>
#include <exception>
#include <iostream>

#include "plugin_host.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: brelo_host PLUGIN\n";
        return 2;
    }
    try {
        const auto plugin = brelo_standin::LoadedPlugin::load(argv[1]);
        const brelo_standin::PluginExports& exports = plugin.exports();
        const char* version = exports.get_plugin_version();
        const std::int32_t api_version = exports.get_api_version();
        std::cout << "plug-in: " << argv[1] << '\n'
                  << "plug-in version: " << (version != nullptr ? version : "(none)") << '\n'
                  << "API version: " << api_version << '\n';
        if (api_version != BRELO_PLUGIN_API_VERSION) {
            std::cerr << "brelo_host: the plug-in was built for interface version " << api_version
                      << ", this host speaks version " << BRELO_PLUGIN_API_VERSION << '\n';
            return 1;
        }
        brelo_standin::deliver_one_event_of_each_kind(exports, std::cout);
        std::cout.flush();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "brelo_host: " << e.what() << '\n';
        return 1;
    }
}
