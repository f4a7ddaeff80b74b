// libBreloFramework.so, stand-in.
#include "brelo_framework.h"

// Returns a string literal, valid while this library stays loaded.
BRELO_API const char* BreloFrameworkName(void) {
    return "BreloFramework";
}
