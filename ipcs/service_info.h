/* liborv_ipcs service-information provider: a ready-made status server for a
 * service process (its information block and a message queue), and the calls
 * other processes make to it. Usable from C and C++. */
#ifndef IPCS_SERVICE_INFO_H
#define IPCS_SERVICE_INFO_H

#include <stddef.h>
#include <stdint.h>

#include "ipcs.h"
#include "ipcs_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IPCS_SERVICE_INFO_SIZE 1120
#define IPCS_SERVICE_MSG_SIZE 2064
/* Most messages a provider queues; a new one beyond drops the oldest. */
#define IPCS_SERVICE_MSG_MAX 10000
/* State a provider reports when it starts. */
#define IPCS_SERVICE_STATE_STARTED 2

/* The service information block; the fields the library fills come first,
 * the rest belongs to the service. */
typedef struct _service_info_t {
    char name[64];
    int32_t state;
    int32_t reserved;
    int64_t pid;
    int64_t start_time;   /* seconds since 1970 */
    int64_t running_time; /* seconds, now minus start_time at every read */
    uint8_t service[IPCS_SERVICE_INFO_SIZE - 96];
} _service_info_t;

/* A message; the sending call sets send_time, the rest is the caller's. It
 * arrives whole: the bytes beyond a call's input block travel at the start of
 * its output block. */
typedef struct _service_msg_t {
    uint8_t head[8];
    int64_t send_time; /* seconds since 1970 */
    uint8_t body[IPCS_SERVICE_MSG_SIZE - 16];
} _service_msg_t;

/* Starts the provider `name` (an IPC server with "get_status", "set_status"
 * and "notify") and resets the information: name (at most 63 characters),
 * state 2, process id, start time now. 0, -1 for a null name, else the result
 * of ipcs_start_server, leaving the information as it was. */
IPCS_API int server_start_service_info_provider(const char* name);
/* Stops the provider `name`; ipcs_stop_server's result, 0 for a null name. */
IPCS_API int server_stop_service_info_provider(const char* name);
/* Replaces the information with the 1120 bytes of `info`; -1 when `info` is
 * null or no provider was ever started, else 0. */
IPCS_API int server_set_service_info(const void* info);
/* Copies the information, running time brought up to date, to `info`; -1 when
 * `info` is null or no provider was ever started, else 0. */
IPCS_API int server_get_service_info(void* info);
/* Takes the oldest queued message (2064 bytes) into `msg`; -2 when the queue
 * is empty, -1 for a null argument, else 0. */
IPCS_API int server_get_service_msg(void* msg);
/* Takes the newest queued message into `msg`; results as above. */
IPCS_API int server_get_service_latest_msg(void* msg);
/* Empties the message queue; 0. */
IPCS_API int server_clear_service_info(void);

/* Reads the information of service `name` (5000 ms limit); -1 for null
 * arguments, else the call's result code. */
IPCS_API int client_get_service_info(const char* name, void* info);
/* Replaces the information of service `name` with the 1120 bytes of `info`. */
IPCS_API int client_set_service_info(const char* name, const void* info);
/* Sets the send time of `msg` and queues it at service `name` (50 ms limit). */
IPCS_API int client_send_service_msg(const char* name, void* msg);
/* Sends `msg` to every registered server in registry order (50 ms limit each,
 * results not collected); -1 for a null message, else 0. */
IPCS_API int client_broadcast_msg(void* msg);
/* ipcs_get_server_list. */
IPCS_API int client_get_service_name_list(char* names, size_t max);

#ifdef __cplusplus
}
#endif

#endif
