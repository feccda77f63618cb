#pragma once
// Marks a function or class that leaves a shared library. Everything else is
// hidden (the build sets -fvisibility=hidden).
#define QK_EXPORT __attribute__((visibility("default")))
#define QK_EXTERN_C extern "C" QK_EXPORT
