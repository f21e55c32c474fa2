/* Simulated swipe sensors on the platform's simulated bus of the process that
   loads this library (libzynsimbus.so): the simulated kernel driver with the
   simulated sensor behind it. The bus belongs to one process, so a program
   that drives sensors through the USB transport (zynsvc --simulate-bus) loads
   this library by name and plugs its own sensors. Self-contained C. */
#ifndef ZYNSIMBUS_H
#define ZYNSIMBUS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Plugs a sensor at `devicePath` (friendly name "Ostrel Sensor") whose print
   reads deliver a swipe at normal speed over the finger in `printFile` (any
   grey image file; its middle 256 x 300), or over the built-in print when
   `printFile` is NULL or empty. 1 on success; 0 when the path is taken or the
   file unreadable. */
int zynSimBusPlug(const char* devicePath, const char* printFile);
/* Unplugs it: 1 when it was plugged. */
int zynSimBusUnplug(const char* devicePath);

#ifdef __cplusplus
}
#endif

#endif
