/* The call blocks and the function table of liborv_ipcs, shared by the plain
 * interface (ipcs.h) and the server and client classes. Usable from C and C++. */
#ifndef IPCS_TYPES_H
#define IPCS_TYPES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Size of a call's input and of its output block, in bytes. */
#define IPCS_BLOCK_SIZE 2048
/* Room for a function name, its NUL included. */
#define IPCS_FUNC_NAME_SIZE 64

/* A served function: reads the input block, fills the output block (both
 * IPCS_BLOCK_SIZE bytes) and returns the call's result. */
typedef int (*ipcs_func)(void* in, void* out);

/* One entry of a server's function table. */
typedef struct _func_t {
    char name[IPCS_FUNC_NAME_SIZE];
    ipcs_func func;
} _func_t;

#ifdef __cplusplus
}
#endif

#endif
