// Memory checker of the internal allocator: 0 off, 1 track usage, 2 guard overruns.
#pragma once

#include <cstddef>

void usap_set_mode(int mode);
int usap_get_mode();
// Writes the usage report of mode 1 (and checks the guards of mode 2) to the core logger.
void usap_check();
void* usap_malloc_internal(size_t size);
void usap_free_internal(void* p);
