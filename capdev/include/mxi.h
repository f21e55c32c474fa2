/* mxi: the device interface of one capacitive fingerprint sensor chip behind
 * a USB bridge. Flat C exports over process-wide state; one user per machine.
 *
 * Every export returns a 32-bit signed result: 0 for success, a negative
 * ZX_* code for failure, or the value it is asked for (index, count, state).
 * An export passes its own documented codes unchanged and returns any other
 * inner failure minus 100 (ZX_E_NO_CHIP_TYPE reaches the caller as -122).
 * The caller must not call two exports at the same time. */
#ifndef MXI_H
#define MXI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define ZX_OK 0
#define ZX_E_NOT_READY (-3)        /* not initialised or not open; chip unreachable */
#define ZX_E_IN_USE (-4)           /* already initialised or open; in use by another process */
#define ZX_E_BAD_ARGUMENT (-5)
#define ZX_E_BAD_SELECTOR (-6)     /* OEM field selector */
#define ZX_E_NOT_ALLOWED (-11)     /* not in this state (chip standby, self-test while open...) */
#define ZX_E_NO_TEMPLATE (-12)     /* latent check: nothing stored yet (the new one was stored) */
#define ZX_E_BUFFER_TOO_SMALL (-20)
#define ZX_E_BAD_CHIP (-21)        /* chip revision below 23, or on-chip directory not valid */
#define ZX_E_NO_CHIP_TYPE (-22)    /* unknown chip identifier */
#define ZX_E_STATE (-23)           /* internal state out of range */
#define ZX_E_NO_FINGER (-25)       /* no finger: the image (uniform grey 80) was delivered */
#define ZX_E_LATENT (-28)          /* the new print matches the previous one */
#define ZX_E_DEVICE_LOST (-29)     /* latched until ZxTerminate */
#define ZX_E_DARK_SEARCH (-50)
#define ZX_E_BRIGHT_SEARCH (-51)
#define ZX_E_TOO_MANY_LINES (-52)
#define ZX_E_COLUMN_GROUPS (-54)
#define ZX_E_NO_RECORD (-55)       /* record not in the on-chip directory */
#define ZX_E_BAD_RECORD (-56)      /* on-chip record not valid */
#define ZX_E_CALIBRATION (-57)
#define ZX_E_VERIFY (-72)          /* on-chip record write could not be verified */
#define ZX_E_NO_MEMORY (-73)
#define ZX_E_ANALYSIS (-75)        /* the analysis library failed */
#define ZX_E_NO_READER (-101)
#define ZX_E_READ (-102)           /* bulk read failed or timed out */
#define ZX_E_WRITE (-103)          /* bulk write failed or timed out, or a bad packet */
#define ZX_E_REPLY (-107)          /* reply does not match the command */
#define ZX_E_REFUSED (-111)        /* device gone, access denied, descriptor not accepted */

/* Chip power states. */
#define ZX_CHIP_STANDBY 1
#define ZX_CHIP_ACTIVE 2

/* Records that cross the interface; packed, little-endian. */
#pragma pack(push, 1)

/* Filled by ZxOpen. Width and height are exchanged for orientations 1 and 3. */
typedef struct ZxDeviceInfo {
  uint8_t chipType; /* 4..9 */
  uint8_t reserved; /* not written */
  uint16_t width;
  uint16_t height;
} ZxDeviceInfo;

typedef struct ZxReaderEntry {
  uint32_t identifier; /* the reader's identifier register */
  char string1[50];    /* USB string descriptor 1, NUL-terminated */
  char string2[50];    /* USB string descriptor 2 */
  char string3[50];    /* always empty */
  uint8_t unused[2];
} ZxReaderEntry;

/* Filled by ZxListReaders; entries beyond the count are zero. */
typedef struct ZxReaderList {
  uint32_t count; /* 0..5 */
  ZxReaderEntry readers[5];
} ZxReaderList;

/* Filled by ZxSensorTest, in the caller's orientation. */
typedef struct ZxSensorTestResult {
  uint32_t badRowCount;
  uint32_t badRows[359];
  uint32_t badColumnCount;
  uint32_t badColumns[255];
  uint16_t pixelCount; /* listed defective pixels, 0..49 */
  struct { uint16_t x, y; } pixels[49];
  uint8_t unused1[2];
  uint16_t pixelTotal; /* defective pixels found */
  uint8_t unused2[6];
  double settingsDrift[4];  /* stored minus measured calibration c0..c3 */
  int32_t rowOffsetDrift[360]; /* stored minus measured, per sensor row */
} ZxSensorTestResult;

#pragma pack(pop)

typedef uint32_t ZxChipState;

/* Lifecycle. `event`: 0, or the handle value of an event (plat::ToHandleValue)
 * that the library owns from this call on and closes at ZxTerminate; while the
 * reader is open, it is set on each device event of the reader and on each
 * arrival or removal of a reader. `value` is kept and never used. */
int32_t ZxInitialize(uint32_t event, uint32_t value);
int32_t ZxOpen(ZxDeviceInfo* info);
int32_t ZxClose(void);
int32_t ZxTerminate(void);

/* Capture window in the caller's orientation; cols/xstep x rows/ystep must be a multiple of 64. */
int32_t ZxSetWindow(uint32_t x, uint32_t y, uint32_t cols, uint32_t rows, uint32_t xstep, uint32_t ystep);
/* Grabs: `size` is the buffer's size in bytes (a multiple of 64, at least the window);
 * the window's rows x cols bytes are written. */
int32_t ZxGrab(uint8_t* buffer, uint32_t size);
int32_t ZxGrabBestSett(uint8_t* buffer, uint32_t size);
int32_t ZxGrabSelSett(uint8_t* buffer, uint32_t size, int32_t setting);
int32_t ZxGetBestSett(void);
/* One 32 x 32 tile per setting, 1024 bytes each, in sensor orientation. */
int32_t ZxGrabMosaic(uint8_t* buffer, uint32_t size);

/* Row-offset correction in place of an image of exactly the window's size. */
int32_t ZxImageQuality(uint8_t* image, uint32_t size);
/* A full-sensor image or an "APR9" template: ZX_E_LATENT when it repeats the last print. */
int32_t ZxCheckLatent(uint8_t* data, uint32_t size);

/* Settings. */
int32_t ZxInitSensorPar(int32_t setting);
int32_t ZxGetCurrentSetting(void);
int32_t ZxGetTotalSettings(void);

/* Chip state and entropy. */
int32_t ZxGetChipState(void);
int32_t ZxSetChipState(ZxChipState state);
/* `length`: in, the bytes wanted; out, the bytes delivered. */
int32_t ZxGetEntropy(uint8_t* buffer, uint32_t* length);

/* Self-test (initialised, not open), device check with a grade 1..5, reset. */
int32_t ZxSensorTest(ZxSensorTestResult* result);
int32_t ZxQueryDevice(uint32_t* grade);
int32_t ZxResetDevice(void);

/* Version 8.4.0 and "Morrel MXI.DLL " into a buffer of `size` bytes (at least 17). */
int32_t ZxGetMXIRevision(uint8_t* version, char* name, uint32_t size);

/* Readers (before ZxInitialize), the application register and the 64-byte OEM fields. */
int32_t ZxListReaders(ZxReaderList* list);
int32_t ZxSelectReader(int32_t index);
int32_t ZxReadAppReg(uint32_t* value);
int32_t ZxWriteAppReg(uint32_t value);
int32_t ZxReadOEMField(uint8_t* field, int32_t selector);
int32_t ZxWriteOEMField(uint8_t* field, int32_t selector);

#ifdef __cplusplus
}
#endif

#endif
