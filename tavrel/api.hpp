#pragma once

// The module is built with hidden symbol visibility; the operations that make up the native
// interface of the library stay visible as symbols of its shared object.
#define TAVREL_API __attribute__((visibility("default")))
