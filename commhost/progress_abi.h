#pragma once
/* The interface between a host program and its progress-dialog library.
 *
 * The host programs carry their own C++ runtime (linked in) while the
 * library uses the shared one, so only plain C crosses between them:
 * - a string crosses as a pointer and a length to UTF-8 bytes the sender
 *   keeps alive for the call; the receiver copies what it keeps;
 * - each side frees only what it made: a view is made and destroyed by the
 *   library, the host's context stays the host's;
 * - no exception leaves a function of either table: a failure is a nonzero
 *   result;
 * - every call is made on the host's main thread.
 * The library's entry refuses a host built against another version or
 * layout of this file, and the host refuses a library table it does not
 * know. Change QK_PROGRESS_ABI_VERSION with any change to what is here. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QK_PROGRESS_ABI_VERSION 1u

/* Results. */
#define QK_PROGRESS_OK 0
#define QK_PROGRESS_MISMATCH 1 /* another interface version or table size */
#define QK_PROGRESS_FAILED 2   /* the call could not be done */

/* UTF-8 bytes, not terminated; `data` may be null when `size` is 0. */
typedef struct QkProgressText {
  const char* data;
  uint32_t size;
} QkProgressText;

/* What the dialog's window shows. */
typedef struct QkProgressViewState {
  int32_t visible; /* flags: 0 or 1 */
  int32_t minimised;
  int32_t topmost; /* "always on top" ticked and applied */
  int32_t port_name_visible;
  int32_t percent;      /* the bar; outside 0..100 leaves it */
  QkProgressText title; /* empty: the window keeps its title */
  QkProgressText state_text;
  QkProgressText file_name;
  QkProgressText counter;
  QkProgressText port_name;
} QkProgressViewState;

/* The host's side: what the user did with the window. The library calls
 * these only from inside its own calls (process_events, apply), with the
 * context the host gave create_view. */
typedef struct QkProgressHostCalls {
  void* context;
  int32_t (*close_box)(void* context);
  int32_t (*restore)(void* context); /* restored from minimised */
  int32_t (*minimise)(void* context);
  int32_t (*topmost_clicked)(void* context, int32_t checked);
} QkProgressHostCalls;

/* The library's window; opaque to the host. */
typedef struct QkProgressView QkProgressView;

/* The library's side, filled by the entry. */
typedef struct QkProgressModuleCalls {
  uint32_t version; /* the library's QK_PROGRESS_ABI_VERSION */
  uint32_t size;    /* the library's sizeof(QkProgressModuleCalls) */
  /* Makes the dialog's window, hidden and titled `title`, reporting to
   * `*host` (copied). The first view starts the window system, offscreen
   * when there is no display. Give *view back to destroy_view. */
  int32_t (*create_view)(const QkProgressHostCalls* host, QkProgressText title,
                         QkProgressView** view);
  /* Shows `state` without reporting the changes back as user actions. */
  int32_t (*apply)(QkProgressView* view, const QkProgressViewState* state);
  int32_t (*bring_to_front)(QkProgressView* view);
  void (*destroy_view)(QkProgressView* view);
  /* Runs the window system's pending events. */
  int32_t (*process_events)(void);
  /* Ends one successful entry call, after its views are destroyed; the
   * last one ends the window system the library started. */
  void (*close)(void);
} QkProgressModuleCalls;

/* The library's one export. Checks `version` and the host's sizes of the
 * three structs against its own, then fills `*module`; on a mismatch it
 * gives QK_PROGRESS_MISMATCH and leaves `*module` as it was. */
#define QK_PROGRESS_ENTRY "QkProgressOpen"
typedef int32_t (*QkProgressOpenFn)(uint32_t version, uint32_t host_calls_size, uint32_t state_size,
                                    uint32_t module_calls_size, QkProgressModuleCalls* module);

#ifdef __cplusplus
}
#endif
