// libX11 and libXtst, opened when an XTest backend of the input facility is
// asked for, so that programs that never inject input start without them;
// their headers give only the types.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace plat::input {

// The entry points of libX11 and libXtst. The libraries stay loaded once
// opened: Xlib keeps process-wide state.
struct XLibrary {
  void* x11 = nullptr;
  void* xtst = nullptr;
  decltype(&XOpenDisplay) openDisplay = nullptr;
  decltype(&XCloseDisplay) closeDisplay = nullptr;
  decltype(&XKeysymToKeycode) keysymToKeycode = nullptr;
  decltype(&XkbKeycodeToKeysym) keycodeToKeysym = nullptr;
  decltype(&XFlush) flush = nullptr;
  decltype(&XSync) sync = nullptr;
  decltype(&XBell) bell = nullptr;
  decltype(&XInternAtom) internAtom = nullptr;
  decltype(&XGetWindowProperty) getWindowProperty = nullptr;
  decltype(&XFree) free = nullptr;
  decltype(&XQueryTree) queryTree = nullptr;
  decltype(&XSendEvent) sendEvent = nullptr;
  decltype(&XMapRaised) mapRaised = nullptr;
  decltype(&XSetInputFocus) setInputFocus = nullptr;
  decltype(&XSetErrorHandler) setErrorHandler = nullptr;
  decltype(&XTestQueryExtension) testQueryExtension = nullptr;
  decltype(&XTestFakeKeyEvent) testFakeKeyEvent = nullptr;
  decltype(&XTestFakeRelativeMotionEvent) testFakeRelativeMotionEvent = nullptr;
  decltype(&XTestFakeButtonEvent) testFakeButtonEvent = nullptr;

  // All entry points or none.
  bool Open(std::string* why) {
    x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    xtst = x11 ? dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!x11 || !xtst) {
      if (why) *why = std::string("cannot load the X libraries: ") + dlerror();
      return false;
    }
    bool ok = true;
    auto bind = [&](void* library, auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
      if (!slot) ok = false;
    };
    bind(x11, openDisplay, "XOpenDisplay");
    bind(x11, closeDisplay, "XCloseDisplay");
    bind(x11, keysymToKeycode, "XKeysymToKeycode");
    bind(x11, keycodeToKeysym, "XkbKeycodeToKeysym");
    bind(x11, flush, "XFlush");
    bind(x11, sync, "XSync");
    bind(x11, bell, "XBell");
    bind(x11, internAtom, "XInternAtom");
    bind(x11, getWindowProperty, "XGetWindowProperty");
    bind(x11, free, "XFree");
    bind(x11, queryTree, "XQueryTree");
    bind(x11, sendEvent, "XSendEvent");
    bind(x11, mapRaised, "XMapRaised");
    bind(x11, setInputFocus, "XSetInputFocus");
    bind(x11, setErrorHandler, "XSetErrorHandler");
    bind(xtst, testQueryExtension, "XTestQueryExtension");
    bind(xtst, testFakeKeyEvent, "XTestFakeKeyEvent");
    bind(xtst, testFakeRelativeMotionEvent, "XTestFakeRelativeMotionEvent");
    bind(xtst, testFakeButtonEvent, "XTestFakeButtonEvent");
    if (!ok && why) *why = "the X libraries lack an entry point";
    return ok;
  }
};

// Opens the libraries and `display` (null: $DISPLAY) and checks for the XTest
// extension; null with `why` set when any of it fails.
Display* OpenXTestDisplay(XLibrary& x, const char* display, std::string* why);

}  // namespace plat::input
