// libBreloUtils.so, stand-in.
#include "brelo_framework.h"

// The literal lives in this library and goes with it.
BRELO_API const char* BreloUtilsName(void) {
    return "BreloUtils";
}
