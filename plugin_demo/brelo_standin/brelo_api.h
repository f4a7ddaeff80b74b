/* How the Brelo libraries and plug-ins mark what they export: C linkage and default visibility,
 * everything else being built hidden. */
#ifndef BRELO_STANDIN_BRELO_API_H
#define BRELO_STANDIN_BRELO_API_H

#ifdef __cplusplus
#define BRELO_API extern "C" __attribute__((visibility("default")))
#else
#define BRELO_API __attribute__((visibility("default")))
#endif

#endif
