/* Stand-ins for the Brelo framework's two libraries, libBreloUtils.so and libBreloFramework.so.
 *
 * The real framework is not at hand. A plug-in links against both so that they are loaded with
 * it; these stand-ins only tell their names, which lets a program see that they are there. */
#ifndef BRELO_STANDIN_BRELO_FRAMEWORK_H
#define BRELO_STANDIN_BRELO_FRAMEWORK_H

#include "brelo_api.h"

/* In libBreloUtils.so: "BreloUtils". */
BRELO_API const char* BreloUtilsName(void);

/* In libBreloFramework.so: "BreloFramework". */
BRELO_API const char* BreloFrameworkName(void);

#endif
