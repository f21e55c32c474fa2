/* The sensor image and the sensor-family flag word shared by sensor control and
   the extraction library. */
#ifndef FP_SENSORIMAGE_H
#define FP_SENSORIMAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENSOR_IMAGE_WIDTH 256
#define SENSOR_IMAGE_HEIGHT 300

/* 256 columns x 300 rows of 8-bit grey, row-major, 76,800 bytes; 255 is white
   (background), ridges are dark. */
typedef struct SensorImage {
  uint8_t pixels[SENSOR_IMAGE_HEIGHT * SENSOR_IMAGE_WIDTH];
} SensorImage;

/* A 32-bit word of bits: one sensor family and its options. */
typedef int32_t SensorFlags;

enum {
  SENSOR_FLAG_FPS110 = 0x01,       /* not a family of sensor control */
  SENSOR_FLAG_CARD = 0x02,         /* card sensor family */
  SENSOR_FLAG_USB = 0x04,          /* USB sensor family */
  SENSOR_FLAG_FPSPRL = 0x08,       /* not a family of sensor control */
  SENSOR_FLAG_AUTO_EXPOSURE = 0x10,
  SENSOR_FLAG_FINGER_BY_MINUTIAE = 0x20,
  SENSOR_FLAG_LED = 0x40,
  SENSOR_FLAG_ROTATE_180 = 0x80,
  SENSOR_FLAG_NO_CONNECT_CHECK = 0x100,
  SENSOR_FLAG_SWIPE_S1 = 0x200,
  SENSOR_FLAG_SWIPE_S2 = 0x400,
  SENSOR_FLAG_SWIPE_OPEN_MODE1 = 0x10000,
  SENSOR_FLAG_SWIPE_FORCE_FIRMWARE = 0x20000
};

#ifdef __cplusplus
}
#endif

#endif
