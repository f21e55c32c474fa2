// Family selection, the sensor's life cycle and the small calls of sensor control.
#pragma once

#include "senctl.h"

namespace senctl {

enum class Family { None, Card, Usb, Swipe };
Family CurrentFamily();

int Init(SensorFlags flags);
int OpenSensor();
int CloseSensor();
int CheckSensorConnect();
// Unless flag 0x100: the connection check's code when it is not 0.
int ConnectionCheck();
int GetSensorInformation(::SensorInformation* info);
int ZynSensorInformation(void* info, void* config);
void SetParameter(const SensorParameters* p);
int SetLed(int value);
int SetEventFunction(SensorEventCallback callback, int user, int timeoutMs);
int SetUsbDeviceId(int id);
int CardDb(int which, int32_t a, int32_t b);  // 0 read, 1 write, 2 clear
// Applies a SensorParameters record to the card or USB chip; -99 without the library.
int ApplyParameters(const SensorParameters& p);
// The adapter the swipe capture reports through.
int SwipeEventAdapter(int code, const void* data);

}  // namespace senctl
