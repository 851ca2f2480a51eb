// SlotRemap: the old-slot to new-slot map of a compaction, shared by the record table that
// produces it and the side indexes that follow it. Slots absent from the map are dropped.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace tarndb {

using SlotRemap = std::unordered_map<uint32_t, uint32_t>;

}  // namespace tarndb
