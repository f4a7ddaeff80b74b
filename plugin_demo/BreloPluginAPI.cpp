// libBreloPluginDemo: a demonstration plug-in for the Brelo framework.
//
// It answers the two version queries with constants and accepts every event without acting on
// it. The library keeps no state and defines no object with a constructor or destructor, so
// loading and unloading it run only the platform's own start-up and exit code; every function
// may be called from any thread, at any time, in any order. Only these six functions are
// exported (the rest is hidden and the export list in BreloPluginDemo.map holds just them).
#include <cstdint>

#include "brelo_plugin.h"

namespace {

// Read-only data that lives as long as the library is loaded: every call gives the same address.
constexpr char PLUGIN_VERSION[] = "v1.0.1";

}  // namespace

BRELO_API const char* GetPluginVersion(void) {
    return PLUGIN_VERSION;
}

BRELO_API std::int32_t GetApiVersion(void) {
    return BRELO_PLUGIN_API_VERSION;
}

// The hooks return at once and read none of their arguments.
BRELO_API void OnResourceEvent(void* /*source*/, const char* /*message*/,
                               const char* /*details_json*/, void* /*user_data*/) {}

BRELO_API void OnControllerEvent(void* /*source*/, const char* /*message*/,
                                 const char* /*details_json*/, void* /*user_data*/) {}

BRELO_API void OnTaskerEvent(void* /*source*/, const char* /*message*/,
                             const char* /*details_json*/, void* /*user_data*/) {}

BRELO_API void OnContextEvent(void* /*source*/, const char* /*message*/,
                              const char* /*details_json*/, void* /*user_data*/) {}
