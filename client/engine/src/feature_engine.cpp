/*
 * Wraps the C entry points for one caller object. Each instance takes at most one reference on the
 * shared default context and refuses work until Initialize has run. Every engine return is
 * recorded in lastResult_. Misuse shows an OK prompt and returns -1 without calling the engine.
 */
#include "clientengine/feature_engine.h"

#include <string>

#include "plat/prompt.h"

namespace {

void FailureBox(const std::string& text, const char* caption) {
  plat::Prompt::Show(text, caption, plat::PromptButtons::Ok, plat::PromptIcon::None);
}

}  // namespace

CFeatureEngine::~CFeatureEngine() {
  // An instance destroyed while initialised releases its reference, keeping the global count
  // balanced.
  if (initialized_) Finalize();
}

int CFeatureEngine::Initialize() {
  if (initialized_) {
    FailureBox("Already initialized", "Initialize Failed");
    return -1;
  }
  initialized_ = 1;
  return lastResult_ = EngineInitialize();
}

int CFeatureEngine::Finalize() {
  if (!initialized_) {
    FailureBox("Finalize called without Initialize", "Finalize Failed");
    return -1;
  }
  initialized_ = 0;
  return lastResult_ = EngineFinalize();
}

bool CFeatureEngine::Ready(const char* operation) {
  if (initialized_) return true;
  FailureBox(std::string(operation) + " called without Initialize", "Wrong Function Call");
  return false;
}

int CFeatureEngine::Extract(int width, int height, unsigned char* pixels, int dpi, unsigned char* templateOut,
                            int* sizeOut) {
  if (!Ready("Extract")) return -1;
  return lastResult_ = EngineExtract(width, height, pixels, dpi, templateOut, sizeOut, nullptr);
}

int CFeatureEngine::Generalize(unsigned char** templates, unsigned char* templateOut, int* sizeOut) {
  if (!Ready("Generalize")) return -1;
  // The count is always three, the only value EngineGeneralizeSized accepts.
  return lastResult_ = EngineGeneralize(3, templates, templateOut, sizeOut, nullptr);
}

int CFeatureEngine::Verify(const unsigned char* templateA, const unsigned char* templateB,
                           EngineMatchResult* result) {
  if (!Ready("Verify")) return -1;
  return lastResult_ = EngineVerify(templateA, templateB, result, nullptr);
}
