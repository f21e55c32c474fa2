/*
 * Creates both shared blocks when the object is built. The mapping handles are kept as members so
 * the mapped views last as long as the object. OpenMissing retries by name, opening rather than
 * creating, only for a block that is still null.
 */
#include "control_mappings.h"

namespace palvex {
namespace {

template <typename Block>
Block* MapBlock(plat::SharedMemory& mapping, const char* name, bool create) {
  // Assigning to the member replaces any earlier handle; a failed create, open or map leaves the
  // returned block null.
  mapping = create ? plat::SharedMemory::Create(name, sizeof(Block)) : plat::SharedMemory::Open(name);
  if (!mapping.Valid()) return nullptr;
  return static_cast<Block*>(mapping.Map(sizeof(Block)));
}

}  // namespace

ControlMappings::ControlMappings() {
  data_ = MapBlock<serverlink::ControlDataBlock>(dataMapping_, serverlink::kControlDataName, true);
  image_ = MapBlock<serverlink::ControlImageBlock>(imageMapping_, serverlink::kControlImageName, true);
}

void ControlMappings::OpenMissing() {
  if (!data_) data_ = MapBlock<serverlink::ControlDataBlock>(dataMapping_, serverlink::kControlDataName, false);
  if (!image_) image_ = MapBlock<serverlink::ControlImageBlock>(imageMapping_, serverlink::kControlImageName, false);
}

}  // namespace palvex
