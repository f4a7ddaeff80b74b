/* The Brelo plug-in interface as our stand-in host uses it.
 *
 * A plug-in is a shared library that exports the six functions below with C linkage and default
 * visibility. The host loads it, asks for the plug-in's own version and for the version of this
 * interface that the plug-in was built for, and hands it event notifications through the four
 * hooks, one for each kind of object that raises events: resources, controllers, taskers and
 * contexts. Plain C, so that plug-ins may be written in C or C++. */
#ifndef BRELO_STANDIN_BRELO_PLUGIN_H
#define BRELO_STANDIN_BRELO_PLUGIN_H

#include <stdint.h>

#include "brelo_api.h"

/* The version of this interface; GetApiVersion answers with the one a plug-in was built for. */
#define BRELO_PLUGIN_API_VERSION 1

/* The parameter list of every event hook. The real framework is not at hand, so it is ours: a
 * framework passes the object that raised the event (the resource, controller, tasker or context
 * handle), the name of the notification, its details as JSON text, and the opaque pointer that
 * the host registered together with the callback. Every pointer is valid only during the call;
 * any of them may be null. */
typedef void (*BreloEventHook)(void* source, const char* message, const char* details_json,
                               void* user_data);

/* The plug-in's own version: NUL-terminated text that the plug-in owns and keeps while loaded. */
BRELO_API const char* GetPluginVersion(void);
/* The version of this interface that the plug-in was built for. */
BRELO_API int32_t GetApiVersion(void);

BRELO_API void OnResourceEvent(void* source, const char* message, const char* details_json,
                               void* user_data);
BRELO_API void OnControllerEvent(void* source, const char* message, const char* details_json,
                                 void* user_data);
BRELO_API void OnTaskerEvent(void* source, const char* message, const char* details_json,
                             void* user_data);
BRELO_API void OnContextEvent(void* source, const char* message, const char* details_json,
                              void* user_data);

#endif
