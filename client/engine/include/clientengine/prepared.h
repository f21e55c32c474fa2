// Comparisons of one probe with many stored templates, from many threads at
// once: each template is decoded (and, as the stored side, has its pairs
// built) once, and every thread keeps its own working state. The settings are
// those of the default context (EngineInitialize first); results are exactly
// those of EngineVerifySized(stored, probe).
#pragma once

#include <memory>

#include "clientengine/engine.h"

namespace clientengine {

struct PreparedSide;

class PreparedTemplate {
 public:
  // Decodes `length` bytes under the default context's settings. Returns null
  // with *code set (ENGINE_E_NOTINITIALIZED, ENGINE_E_NULLARGUMENT,
  // ENGINE_E_BADTEMPLATE, ENGINE_E_NOMEMORY) when the engine cannot read them.
  static std::shared_ptr<const PreparedTemplate> Prepare(const unsigned char* data, int length, int* code);
  ~PreparedTemplate();
  PreparedTemplate(const PreparedTemplate&) = delete;
  PreparedTemplate& operator=(const PreparedTemplate&) = delete;

  // EngineVerifySized(stored, probe) with the default context: 0 match,
  // ENGINE_E_NOMATCH, or an error. `result` as there (may be null).
  // Safe to call from many threads at once.
  static int Verify(const PreparedTemplate& stored, const PreparedTemplate& probe, EngineMatchResult* result);

 private:
  PreparedTemplate();
  std::unique_ptr<PreparedSide> side_;
};

}  // namespace clientengine
