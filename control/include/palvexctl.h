/* libpalvexctl: the browser control as a C interface.
 *
 * A control is created on a thread that serves its message queue (call
 * palvexctl_pump often, or run the platform's message loop): the capture
 * client's replies arrive there and fire the event callback on that thread.
 * Members are reached by DISPID or by name (without regard to case); a
 * property is read with no argument and written with one text.
 *
 * Results that carry a text or bytes point into storage owned by the control,
 * valid until the next call on the same control or its destruction.
 */
#ifndef PALVEXCTL_H
#define PALVEXCTL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct palvexctl_control palvexctl_control;

/* Argument and result values. */
enum palvexctl_type {
  PALVEXCTL_EMPTY = 0,   /* a missing optional argument, or no result */
  PALVEXCTL_INTEGER = 1, /* long, short and BOOL values */
  PALVEXCTL_TEXT = 2,    /* NUL-terminated 8-bit text */
  PALVEXCTL_BYTES = 3    /* a byte array of `size` bytes */
};

typedef struct palvexctl_value {
  int type;
  long long integer;
  const char* text;
  const unsigned char* bytes;
  unsigned int size;
} palvexctl_value;

/* Return codes. */
enum palvexctl_status {
  PALVEXCTL_OK = 0,
  PALVEXCTL_E_UNKNOWN_MEMBER = -1, /* no member with that DISPID or name */
  PALVEXCTL_E_ARGUMENTS = -2,      /* wrong number or types of arguments */
  PALVEXCTL_E_REFUSED = -3,        /* the member's checks failed (its message shown); nothing sent */
  PALVEXCTL_E_TOO_LONG = -4,       /* a text does not fit its request; nothing sent */
  PALVEXCTL_E_CLIENT = -5,         /* the capture client is not there to take the request */
  PALVEXCTL_E_FAILED = -6,         /* the member could not do its work */
  PALVEXCTL_E_HANDLE = -7,         /* a null control or a bad pointer */
  PALVEXCTL_E_INTERNAL = -8        /* an unexpected failure inside the library */
};

/* Called for each event with its DISPID (1 SendResult ... 11 OnError) and name. */
typedef void (*palvexctl_event_callback)(void* context, int dispid, const char* name);

/* A new control, or null when its window or shared mappings cannot be made. */
palvexctl_control* palvexctl_create(void);
void palvexctl_destroy(palvexctl_control* control);

int palvexctl_invoke(palvexctl_control* control, int dispid, const palvexctl_value* args, int count,
                     palvexctl_value* result);
int palvexctl_invoke_name(palvexctl_control* control, const char* name, const palvexctl_value* args, int count,
                          palvexctl_value* result);
int palvexctl_get_property(palvexctl_control* control, const char* name, palvexctl_value* result);
int palvexctl_set_event_callback(palvexctl_control* control, palvexctl_event_callback callback, void* context);

/* Serves the calling thread's messages for up to `timeout_ms`; the control's
 * replies and events are handled here. */
int palvexctl_pump(palvexctl_control* control, unsigned int timeout_ms);

/* Draws the control's area as OnDraw does: `width` x `height` pixels (each
 * side 1..4096), 3 bytes per pixel (blue, green, red), rows top-down without
 * padding, into `pixels` (at least 3 * width * height bytes, `size`). White,
 * then the control's picture (with `design_mode`, and until the first
 * captured image) or the captured image, stretched over the whole area. */
int palvexctl_draw(palvexctl_control* control, int width, int height, int design_mode, unsigned char* pixels,
                   unsigned int size);

/* The DISPID of a member name, or PALVEXCTL_E_UNKNOWN_MEMBER. */
int palvexctl_find_member(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* PALVEXCTL_H */
