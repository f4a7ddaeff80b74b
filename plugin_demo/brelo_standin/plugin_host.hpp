// The stand-in host's side of the Brelo plug-in interface: loading a plug-in by path, checking
// that it exports the six functions, and delivering events to it.
#pragma once

#include <array>
#include <ostream>
#include <stdexcept>
#include <string>

#include "brelo_plugin.h"

namespace brelo_standin {

// A plug-in that cannot be used: the loader's refusal, or exports that are missing.
class PluginLoadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The six exports of a plug-in, resolved from the plug-in itself.
struct PluginExports {
    decltype(&GetPluginVersion) get_plugin_version = nullptr;
    decltype(&GetApiVersion) get_api_version = nullptr;
    BreloEventHook on_resource_event = nullptr;
    BreloEventHook on_controller_event = nullptr;
    BreloEventHook on_tasker_event = nullptr;
    BreloEventHook on_context_event = nullptr;
};

// The exports' names, in the order of the fields of PluginExports.
inline constexpr std::array<const char*, 6> PLUGIN_EXPORT_NAMES = {
    "GetPluginVersion",  "GetApiVersion", "OnResourceEvent",
    "OnControllerEvent", "OnTaskerEvent", "OnContextEvent"};

// A loaded plug-in; unloads it when destroyed.
class LoadedPlugin {
  public:
    // Loads the shared library at `path`; the libraries it needs are found by the platform
    // loader's own rules (its run-time search path, then the library path). Throws
    // PluginLoadError with the path and the reason when the loader refuses it or when it does not
    // itself define all six exports (an export that only a library it depends on defines does
    // not count).
    static LoadedPlugin load(const std::string& path);

    LoadedPlugin(LoadedPlugin&& other) noexcept;
    LoadedPlugin& operator=(LoadedPlugin&& other) noexcept;
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;
    ~LoadedPlugin();

    const PluginExports& exports() const { return exports_; }

  private:
    LoadedPlugin(void* handle, const PluginExports& exports) : handle_(handle), exports_(exports) {}

    void* handle_;
    PluginExports exports_;
};

// Delivers one event of each kind (resource, controller, tasker, context) to the plug-in and
// writes a line "delivered <kind> event" to `log` after each hook has returned.
void deliver_one_event_of_each_kind(const PluginExports& plugin, std::ostream& log);

}  // namespace brelo_standin
