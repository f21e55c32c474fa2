// CFeatureEngine: the capture client's one way into its engine. It checks that
// the engine was initialised before each call and tells the user by a message
// box when it was misused; engine results pass through unchanged.
#pragma once

#include "clientengine/engine.h"

class CFeatureEngine {
 public:
  CFeatureEngine() = default;
  CFeatureEngine(const CFeatureEngine&) = delete;
  CFeatureEngine& operator=(const CFeatureEngine&) = delete;
  // Finalises the engine when still initialised.
  virtual ~CFeatureEngine();

  // EngineInitialize; -1 with the box "Already initialized" when called twice.
  int Initialize();
  // EngineFinalize; -1 with the box "Finalize called without Initialize".
  int Finalize();
  // EngineExtract with the default context; `templateOut` holds ENGINE_TEMPLATE_CAPACITY bytes.
  int Extract(int width, int height, unsigned char* pixels, int dpi, unsigned char* templateOut, int* sizeOut);
  // EngineGeneralize of three templates with the default context.
  int Generalize(unsigned char** templates, unsigned char* templateOut, int* sizeOut);
  // EngineVerify with the default context.
  int Verify(const unsigned char* templateA, const unsigned char* templateB, EngineMatchResult* result);

  bool IsInitialized() const { return initialized_ != 0; }
  int LastResult() const { return lastResult_; }

 private:
  // Shows the misuse box for `operation` when not initialised.
  bool Ready(const char* operation);

  int initialized_ = 0;
  int lastResult_ = 0;
};
