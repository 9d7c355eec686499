/*
 * brennamor_launcher.h: what a game launcher needs to run the Brennamor
 * updater, as a plain C interface that C, C++, C# (P/Invoke), Python (ctypes)
 * and Node (an FFI) can call.
 *
 * A launcher makes a session for its game, starts the updater with an
 * action's arguments (the session makes the pipe and puts its name where the
 * updater expects it), then reads events with a timeout until the exit event:
 * states, progress, messages, questions, seeding reports. It answers a
 * question with brennamor_launcher_answer, and may abort, switch the download
 * type, change the port or the upload limit at any time. The library starts
 * no thread: every call returns within its timeout, and a launcher with a user
 * interface calls brennamor_launcher_next_event from its own loop or thread.
 *
 * Every call returns BRENNAMOR_OK (0) or a negative error code; the text of
 * the last error of a session is brennamor_launcher_error. Texts are UTF-8.
 * The packets and states are described in docs/launcher-protocol.md.
 */
#ifndef BRENNAMOR_LAUNCHER_H
#define BRENNAMOR_LAUNCHER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define BRENNAMOR_LAUNCHER_API __declspec(dllexport)
#else
#define BRENNAMOR_LAUNCHER_API __attribute__((visibility("default")))
#endif

/* Results of the calls. */
enum brennamor_result {
    BRENNAMOR_OK = 0,
    BRENNAMOR_TIMEOUT = 1,          /* nothing came within the timeout; call again */
    BRENNAMOR_ENDED = 2,            /* the updater's exit was reported already: nothing more will come */
    BRENNAMOR_ERROR = -1,           /* a system call failed: see brennamor_launcher_error */
    BRENNAMOR_BAD_ARGUMENT = -2,    /* a null session or event, an empty game name, a call out of order */
    BRENNAMOR_BAD_MESSAGE = -3,     /* the updater sent a packet that does not decode; the next call goes on */
    BRENNAMOR_PROTOCOL_ERROR = -4,  /* the stream cannot be read on (a packet over 4096 bytes): the pipe is closed */
    BRENNAMOR_NOT_CONNECTED = -5    /* a command before the updater connected, or after the pipe closed */
};

enum brennamor_event_kind {
    BRENNAMOR_EVENT_MESSAGE = 1, /* a message of the updater: see id */
    BRENNAMOR_EVENT_EXIT = 2     /* the updater ended: see exit_code */
};

/* One event. Only the fields of its message are filled; the others are 0. */
typedef struct brennamor_event {
    int kind;            /* brennamor_event_kind */
    int id;              /* message id (docs/launcher-protocol.md), for BRENNAMOR_EVENT_MESSAGE */
    int state;           /* the new state, for the state message */
    uint64_t done;       /* progress: bytes (or steps) done */
    uint64_t total;      /* progress: of this many */
    uint64_t rate;       /* progress: bytes a second */
    uint64_t seconds_left;
    char text[4096];     /* UTF-8: an error or info text, the installer's path, a disk record's path */
    uint64_t free_bytes; /* disk records: free space */
    int error_type;      /* disk records: what failed */
    int seeding_valid;   /* seeding report */
    uint32_t seeding_first_status;
    uint32_t seeding_upload_limit;
    uint32_t seeding_second_status;
    int exit_code;       /* BRENNAMOR_EVENT_EXIT: the updater's exit code (a signal as 128 + its number) */
} brennamor_event;

typedef struct brennamor_launcher brennamor_launcher;

/* A session for game (the name the updater derives its log and pipe from):
 * a private listening pipe. Null on failure, with the reason in error
 * (error_size bytes, always terminated) when error is not null. */
BRENNAMOR_LAUNCHER_API brennamor_launcher* brennamor_launcher_create(const char* game, char* error, size_t error_size);

/* Starts updater (a path) with arguments (argument_count strings, the action
 * first; the pipe's name is put after it) and the calling process's
 * environment plus environment_count NAME=VALUE entries. Once per session. */
BRENNAMOR_LAUNCHER_API int brennamor_launcher_start(brennamor_launcher* launcher, const char* updater,
                                                    const char* const* arguments, size_t argument_count,
                                                    const char* const* environment, size_t environment_count);

/* Waits at most timeout_ms for the next event. Before the updater has
 * connected, the wait covers its connecting; after the pipe has closed, its
 * exit. BRENNAMOR_OK fills event. */
BRENNAMOR_LAUNCHER_API int brennamor_launcher_next_event(brennamor_launcher* launcher, int timeout_ms,
                                                         brennamor_event* event);

/* Commands. */
BRENNAMOR_LAUNCHER_API int brennamor_launcher_answer(brennamor_launcher* launcher, int yes);
BRENNAMOR_LAUNCHER_API int brennamor_launcher_abort(brennamor_launcher* launcher);
/* 0: BitTorrent, 1: HTTP. */
BRENNAMOR_LAUNCHER_API int brennamor_launcher_switch_download_type(brennamor_launcher* launcher, int type);
BRENNAMOR_LAUNCHER_API int brennamor_launcher_change_port(brennamor_launcher* launcher, uint16_t port);
/* Bytes a second; 0: no limit. */
BRENNAMOR_LAUNCHER_API int brennamor_launcher_set_upload_limit(brennamor_launcher* launcher, uint64_t limit);
BRENNAMOR_LAUNCHER_API int brennamor_launcher_seeding_reports(brennamor_launcher* launcher, int on);

/* Closes the pipe: for the updater, an abort (before it connected, it finds
 * no pipe and ends). Events go on until its exit. */
BRENNAMOR_LAUNCHER_API int brennamor_launcher_close(brennamor_launcher* launcher);

/* Ends the session. An updater still running is killed: close first and
 * wait for the exit event to let it end in order. */
BRENNAMOR_LAUNCHER_API void brennamor_launcher_destroy(brennamor_launcher* launcher);

/* The text of the session's last error ("" when none). Valid until the next call on it. */
BRENNAMOR_LAUNCHER_API const char* brennamor_launcher_error(const brennamor_launcher* launcher);

/* 1 while the updater is connected (commands can be sent), else 0. */
BRENNAMOR_LAUNCHER_API int brennamor_launcher_connected(const brennamor_launcher* launcher);

/* The updater's process id, or -1 before the start and after the exit. */
BRENNAMOR_LAUNCHER_API int brennamor_launcher_updater_pid(const brennamor_launcher* launcher);

/* Names for display ("downloading", "question"...); "unknown" for others. */
BRENNAMOR_LAUNCHER_API const char* brennamor_state_name(int state);
BRENNAMOR_LAUNCHER_API const char* brennamor_message_name(int id);

#ifdef __cplusplus
}
#endif

#endif
