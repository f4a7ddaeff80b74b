/*
 * Loads a plug-in library, collects its six entry points and keeps the library open for as long as
 * the LoadedPlugin that owns the handle. Loading goes from dlopen through a check that the library
 * itself defines each symbol to a filled PluginExports; a failure on the way closes the handle and
 * throws PluginLoadError. Event delivery then needs only those function pointers, which must not
 * be used once the owner is gone.
 */
#include "plugin_host.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <type_traits>
#include <utility>

namespace brelo_standin {

static_assert(std::is_same_v<decltype(&OnResourceEvent), BreloEventHook> &&
                  std::is_same_v<decltype(&OnControllerEvent), BreloEventHook> &&
                  std::is_same_v<decltype(&OnTaskerEvent), BreloEventHook> &&
                  std::is_same_v<decltype(&OnContextEvent), BreloEventHook>,
              "every event hook has the parameter list of BreloEventHook");

namespace {

// dlerror hands out the latest message and clears it, so this must be called once, right after the
// failing call.
std::string _last_loader_error() {
    const char* error = dlerror();
    return error != nullptr ? error : "unknown error";
}

// The symbol `name` if the object loaded as `handle` defines it itself. dlsym also searches the
// libraries that the object depends on, so the address is traced back to its defining object.
void* _own_symbol(void* handle, const link_map* own_map, const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        return nullptr;
    }
    Dl_info info{};
    link_map* defining_map = nullptr;
    // Each loaded object has one link_map, so comparing pointers is enough. A plug-in that merely
    // depends on another one finds that one's GetApiVersion through dlsym, but with a different
    // map, and the symbol counts as missing.
    if (dladdr1(symbol, &info, reinterpret_cast<void**>(&defining_map), RTLD_DL_LINKMAP) == 0 ||
        defining_map != own_map) {
        return nullptr;
    }
    return symbol;
}

// Copies the bytes because C++ does not guarantee a cast from an object pointer to a function
// pointer; the assertion makes sure that both have the same size.
template <typename Function>
void _assign(Function& target, void* symbol) {
    static_assert(sizeof(Function) == sizeof(void*));
    std::memcpy(&target, &symbol, sizeof target);
}

}  // namespace

LoadedPlugin LoadedPlugin::load(const std::string& path) {
    // RTLD_NOW makes unresolved functions fail here instead of at their first call, and RTLD_LOCAL
    // keeps the plug-in's symbols from serving libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw PluginLoadError("cannot load plug-in '" + path + "': " + _last_loader_error());
    }
    link_map* own_map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &own_map) != 0) {
        // Copied before dlclose, which may replace the loader's message.
        std::string reason = _last_loader_error();
        dlclose(handle);
        throw PluginLoadError("cannot inspect plug-in '" + path + "': " + reason);
    }

    std::array<void*, PLUGIN_EXPORT_NAMES.size()> symbols{};
    std::string missing;
    // Goes on after a missing symbol, so that one error names all of them.
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        symbols[i] = _own_symbol(handle, own_map, PLUGIN_EXPORT_NAMES[i]);
        if (symbols[i] == nullptr) {
            missing += missing.empty() ? "" : ", ";
            missing += PLUGIN_EXPORT_NAMES[i];
        }
    }
    if (!missing.empty()) {
        dlclose(handle);
        throw PluginLoadError("plug-in '" + path + "' does not export " + missing);
    }

    // The indices follow the order of PLUGIN_EXPORT_NAMES; a change to that order must be repeated
    // here, as the untyped pointers would hide a mix-up.
    PluginExports exports;
    _assign(exports.get_plugin_version, symbols[0]);
    _assign(exports.get_api_version, symbols[1]);
    _assign(exports.on_resource_event, symbols[2]);
    _assign(exports.on_controller_event, symbols[3]);
    _assign(exports.on_tasker_event, symbols[4]);
    _assign(exports.on_context_event, symbols[5]);
    return LoadedPlugin(handle, exports);
}

// The source is left with a null handle, so its destructor closes nothing and the library is
// closed once.
LoadedPlugin::LoadedPlugin(LoadedPlugin&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), exports_(std::exchange(other.exports_, {})) {}

LoadedPlugin& LoadedPlugin::operator=(LoadedPlugin&& other) noexcept {
    // Without this check, a self-move would close the library and then keep its stale handle.
    if (this != &other) {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
        exports_ = std::exchange(other.exports_, {});
    }
    return *this;
}

LoadedPlugin::~LoadedPlugin() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

void deliver_one_event_of_each_kind(const PluginExports& plugin, std::ostream& log) {
    // Objects of the host that stand for the sources of the events.
    struct Source {
        const char* kind;
    };
    Source resource{"resource"};
    Source controller{"controller"};
    Source tasker{"tasker"};
    Source context{"context"};
    struct Delivery {
        BreloEventHook hook;
        Source* source;
        const char* message;
        const char* details_json;
    };
    // The sources are locals, so a hook may use the pointer it gets only during the call.
    const Delivery deliveries[] = {
        {plugin.on_resource_event, &resource, "resource.loaded", R"({"path":"resource"})"},
        {plugin.on_controller_event, &controller, "controller.connected", R"({"address":"local"})"},
        {plugin.on_tasker_event, &tasker, "tasker.task_started", R"({"task_id":1})"},
        {plugin.on_context_event, &context, "context.action_done", R"({"action":"noop"})"},
    };
    for (const Delivery& delivery : deliveries) {
        // The hook is called without a null check: the exports must come from a plug-in that
        // loaded successfully and has not been moved from.
        delivery.hook(delivery.source, delivery.message, delivery.details_json, nullptr);
        log << "delivered " << delivery.source->kind << " event\n";
    }
}

}  // namespace brelo_standin
