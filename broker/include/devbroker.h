/* The device broker (libdevbroker.so): its COM-style server exports and a C
   interface over one DevBrokerObj for callers without the COM facility (a
   script host, Python through ctypes). Every call answers an HRESULT (0 S_OK,
   1 S_FALSE refused, negative a failure: 0x80004003 E_POINTER for a null
   broker or output, 0x80070057 E_INVALIDARG for a buffer that is too small).
   Texts are 8-bit and NUL-terminated. Self-contained C.

   devbrokerRegisterCOM gives the broker its scanner dialog (a second call
   replaces it, refused with S_FALSE while the dialog runs). With a desktop
   the dialog's window belongs to the registering thread: a capturing call on
   another thread shows it through that thread's message queue, which must be
   served meanwhile, by a Qt host's loop or by the thread's own message loop
   (GetMessage, or PeekMessage and WaitMessage), which then serves the window
   too, as a dialog's modal loop does. While that thread waits for the answer
   to a SendMessage of its own it serves only messages sent to it, not Qt:
   the window neither draws nor sees its Cancel until the answer comes (never
   send from it to a window whose answer waits for the capturing call). Once
   that thread has ended, the dialog runs without a window. Once a call has returned its window no longer holds
   a close: a Qt host may quit at once. The last capture is kept as 1.jpg
   (enrolment) or 1L.jpg in <settings root>/drive_c/ProgramData/DevBroker. */
#ifndef FP_DEVBROKER_H
#define FP_DEVBROKER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEVBROKER_API __attribute__((visibility("default")))

#define DEVBROKER_TEMPLATE_BYTES 500 /* the template block */
#define DEVBROKER_IMAGE_BYTES 76800  /* 256 x 300 grey pixels */

/* COM-style server exports (the class factory, unload check, registration). */
DEVBROKER_API int32_t DllGetClassObject(const void* clsid, const void* iid, void** out);
DEVBROKER_API int32_t DllCanUnloadNow(void);
DEVBROKER_API int32_t DllRegisterServer(void);
DEVBROKER_API int32_t DllUnregisterServer(void);
/* The type library DEVBROKERLib 2.1 (a plat::ITypeLib, one reference for the
   caller): the class, the interface and each method's name, dispatch id,
   parameters and help string. Registration names this library under
   TypeLib\{libid}\2.1\409\linux64; plat::LoadRegTypeLib finds it there. */
DEVBROKER_API int32_t DllGetTypeLib(void** out);

typedef struct DevBroker DevBroker;

/* One new broker object; release it with devbrokerRelease. */
DEVBROKER_API int32_t devbrokerCreate(DevBroker** out);
DEVBROKER_API void devbrokerRelease(DevBroker* broker); /* NULL: nothing */

DEVBROKER_API int32_t devbrokerRegisterCOM(DevBroker* broker, const char* ip, int32_t port, const char* reqHandler,
                                           int32_t locationId, int32_t* handle);
DEVBROKER_API int32_t devbrokerScanSinglePrint(DevBroker* broker, int32_t scanMode);
/* Enrolment (one swipe, or the best of three): up to 500 template bytes into
   `data` (`capacity` bytes, at least 500), the byte count and the minutia count.
   The Byte forms do not keep the image copy and are not stopped by the
   registration guard, as on the COM interface. */
DEVBROKER_API int32_t devbrokerGetSimpleFingerData(DevBroker* broker, uint8_t* data, int32_t capacity,
                                                   int32_t* dataSize, int32_t* dataValue);
DEVBROKER_API int32_t devbrokerGetOptimizedFingerData(DevBroker* broker, uint8_t* data, int32_t capacity,
                                                      int32_t* dataSize, int32_t* dataValue);
DEVBROKER_API int32_t devbrokerGetSimpleFingerDataByte(DevBroker* broker, uint8_t* data, int32_t capacity,
                                                       int32_t* dataSize, int32_t* dataValue);
DEVBROKER_API int32_t devbrokerGetOptimizedFingerDataByte(DevBroker* broker, uint8_t* data, int32_t capacity,
                                                          int32_t* dataSize, int32_t* dataValue);
/* The image copy of the last enrolment: geometry, and its pixels into `image`
   when not NULL (`capacity` at least width x height). */
DEVBROKER_API int32_t devbrokerGetFingerImage(DevBroker* broker, uint8_t* image, int32_t capacity, int32_t* width,
                                              int32_t* height, int32_t* resolution, int32_t* size);
/* The last capture of the dialog (`capacity` at least width x height). */
DEVBROKER_API int32_t devbrokerGetFingerImageByte(DevBroker* broker, uint8_t* image, int32_t capacity, int32_t* width,
                                                  int32_t* height, int32_t* resolution, int32_t* size);
DEVBROKER_API int32_t devbrokerGetFingerImageInfo(DevBroker* broker, int32_t* width, int32_t* height,
                                                  int32_t* resolution, int32_t* size);
/* Results for a C caller. Identification and verification results, and the
   scan note before each server request, go to the requestor window as window
   messages; a caller without a window receives them through a callback too.
   `kind` is the reply message: DEVBROKER_RESULT_IDENTIFY (the matched ID, the
   no-match text "000000000" or "BADSCAN"), DEVBROKER_RESULT_VERIFY (the
   verified ID, "-1" or "BADSCAN") or DEVBROKER_RESULT_SCAN ("0" before the
   server request, "BADSCAN" for a poor capture); `id` is the verification ID
   (empty for identification). It is called on the thread of the running
   devbrokerIdentifyQuick, devbrokerVerifyQuick or
   devbrokerStartActiveIdentification call, before that call returns; the
   texts are valid only during the callback. */
#define DEVBROKER_RESULT_IDENTIFY 0x83FD
#define DEVBROKER_RESULT_VERIFY 0x83FE
#define DEVBROKER_RESULT_SCAN 0x8403
typedef void (*DevBrokerResultCallback)(void* user, int32_t kind, const char* id, const char* text);
/* Sets (or, with NULL, clears) the callback of `broker`'s later calls; `user`
   is handed back unchanged. The window messages are sent as before. */
DEVBROKER_API int32_t devbrokerSetResultCallback(DevBroker* broker, DevBrokerResultCallback callback, void* user);

DEVBROKER_API int32_t devbrokerIdentifyQuick(DevBroker* broker, int32_t locationId, int32_t requestorId);
DEVBROKER_API int32_t devbrokerVerifyQuick(DevBroker* broker, const char* id, int32_t requestorId);
DEVBROKER_API int32_t devbrokerStartActiveIdentification(DevBroker* broker, int32_t locationId, int32_t requestorId);
DEVBROKER_API int32_t devbrokerStopActiveIdentification(DevBroker* broker);
DEVBROKER_API int32_t devbrokerGetScanners(DevBroker* broker, int32_t* numberOfScanners);
DEVBROKER_API int32_t devbrokerGetActiveRequestorID(DevBroker* broker);
DEVBROKER_API int32_t devbrokerGetWindowAlignment(DevBroker* broker);

#ifdef __cplusplus
}
#endif

#endif
