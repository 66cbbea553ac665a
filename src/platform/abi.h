// How the client's modules call each other across a module boundary: KZ_EXPORT makes a function
// an export of its module, KZ_STDCALL is the calling convention of COM-style methods and of the
// exports that the client calls as standard calls (the callee removes the arguments). It is
// __stdcall on 32-bit Windows and nothing on every other target, where there is one convention.
// Exports in the C calling convention (the caller removes the arguments) carry no convention.
#pragma once

// KZ_EXPORTS_LISTED: the sources go into modules whose module-definition files alone list their
// exports (builds that each lack an export); a dllexport mark would export it from every build.
#if defined(_WIN32) && defined(KZ_EXPORTS_LISTED)
#define KZ_EXPORT
#elif defined(_WIN32)
#define KZ_EXPORT __declspec(dllexport)
#else
#define KZ_EXPORT __attribute__((visibility("default")))
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define KZ_STDCALL __stdcall
#else
#define KZ_STDCALL
#endif
