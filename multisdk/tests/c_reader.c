/* A C program that reads one image through the public header alone: a window
   made by the SDK tells it when the read is done, and a first ReadImage with
   an empty record tells it how large a buffer the image needs. Exit code 0
   when all of it worked. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "hollissdk.h"

struct Reads {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  int done;
};

/* Runs on the SDK's thread of the window. */
static void OnMessage(void* context, HoBioWindow window, uint32_t message, int64_t lParam) {
  struct Reads* reads = (struct Reads*)context;
  (void)window;
  (void)lParam;
  if (message != HOBIO_WM_READDONE) return;
  pthread_mutex_lock(&reads->lock);
  reads->done = 1;
  pthread_cond_signal(&reads->changed);
  pthread_mutex_unlock(&reads->lock);
}

/* Waits at most `seconds` for the read-done message. */
static int WaitForRead(struct Reads* reads, int seconds) {
  struct timespec until;
  int done;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += seconds;
  pthread_mutex_lock(&reads->lock);
  while (!reads->done && pthread_cond_timedwait(&reads->changed, &reads->lock, &until) == 0) {
  }
  done = reads->done;
  pthread_mutex_unlock(&reads->lock);
  return done;
}

int main(void) {
  struct Reads reads = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};
  HoBioWindow window = HoBioSDK_CreateWindow(OnMessage, &reads);
  int32_t error = 0, result = -13, tries = 0;
  HoBioSession session = HoBioSDK_Init(HOBIO_SENSOR_UPEK_TCS3, 0, 2, &error);
  uint8_t none = 0;
  HoBioImage image = {0, 0, 0, &none};
  uint8_t* pixels = NULL;
  int failed = 1;

  if (!window || !session) {
    fprintf(stderr, "no window (%u) or no session (error %d)\n", (unsigned)window, (int)error);
    goto end;
  }
  if (HoBioSDK_StartRead(session, window, 10000) != 0) {
    fprintf(stderr, "the read did not start\n");
    goto end;
  }
  if (!WaitForRead(&reads, 60)) {
    fprintf(stderr, "no read-done message\n");
    goto end;
  }
  /* The read thread may still be ending when its message comes: -13 once more. */
  while ((result = HoBioSDK_ReadImage(session, &image)) == -13 && ++tries < 600) {
  }
  if (result != HOBIO_E_BUFFER_SMALL || image.width <= 0 || image.height <= 0) {
    fprintf(stderr, "an empty record gives %d (%d x %d)\n", (int)result, (int)image.width, (int)image.height);
    goto end;
  }
  pixels = (uint8_t*)malloc((size_t)image.width * (size_t)image.height);
  if (!pixels) goto end;
  image.pixels = pixels;
  result = HoBioSDK_ReadImage(session, &image);
  if (result != 0) {
    fprintf(stderr, "the image gives %d\n", (int)result);
    goto end;
  }
  printf("read %d x %d at %d dpi\n", (int)image.width, (int)image.height, (int)image.resolution);
  failed = 0;
end:
  HoBioSDK_StopRead(session);
  HoBioSDK_Terminate(session);
  if (window && HoBioSDK_DestroyWindow(window) != 0) failed = 1;
  free(pixels);
  return failed;
}
