// The link to the sensor through the swipe-sensor API: initialise, open,
// re-check a held handle, close. Runs inside the call lock.
#pragma once

namespace swipe {

int OpenSensorLink();   // an API status
int CloseSensorLink();  // an API status; 100 without a handle
// Drops the link and the API after a failure; the next open initialises again.
void UninitializeApi();

}  // namespace swipe
