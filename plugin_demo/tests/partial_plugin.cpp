// Test fixture: a would-be plug-in that defines GetPluginVersion and nothing else, while a library
// that it depends on (the demo plug-in) defines all six exports.
#include "brelo_plugin.h"

BRELO_API const char* GetPluginVersion(void) {
    return "partial";
}
