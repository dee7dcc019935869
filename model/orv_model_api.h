// Export marker of liborv_model: the library is built with hidden visibility,
// so only what carries ORV_MODEL_API is part of its interface.
#pragma once

#ifndef ORV_MODEL_API
#define ORV_MODEL_API __attribute__((visibility("default")))
#endif
