/* Export marker of liborv_ipcs: the library is built with hidden visibility,
 * so only what carries IPCS_API is part of its interface. */
#ifndef IPCS_API_H
#define IPCS_API_H

#ifndef IPCS_API
#define IPCS_API __attribute__((visibility("default")))
#endif

#endif
