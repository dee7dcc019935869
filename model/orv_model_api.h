// Export marker of liborv_model. The library is built with hidden visibility, so only
// what carries ORV_MODEL_API is part of its interface; the generated message headers
// include this file themselves.
#pragma once

#ifndef ORV_MODEL_API
#if defined(_WIN32)
#ifdef ORV_MODEL_BUILD
#define ORV_MODEL_API __declspec(dllexport)
#else
#define ORV_MODEL_API __declspec(dllimport)
#endif
#else
#define ORV_MODEL_API __attribute__((visibility("default")))
#endif
#endif
