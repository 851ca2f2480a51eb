// CheckpointRecords: the record table as a checkpoint reads it. The store's record table
// implements it; the storage layer sees nothing else of the store, so it depends on no code
// above it.
//
// Thread safety: each method may be called from any thread and takes whatever locks the table
// needs for that one call. Successive calls are not one consistent view: a caller that needs
// one keeps the table's writers out meanwhile.
#pragma once

#include <roaring/roaring.hh>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarndb {

class CheckpointRecords {
 public:
  //! Number of live records.
  virtual size_t len() const = 0;
  //! Table length, tombstones and empty slots included.
  virtual size_t slot_count() const = 0;
  //! The tombstoned slots.
  virtual Roaring deleted_bitmap() const = 0;
  //! Every live id and its slot.
  virtual std::unordered_map<std::string, uint32_t> id_to_slot_ref() const = 0;
  //! (slot, metadata) of every non-empty slot that has metadata, deleted ones included.
  virtual std::vector<std::pair<uint32_t, nlohmann::json>> iter_metadata() const = 0;
  //! Copies the vector in `slot` into `dst` when it holds exactly `dst.size()` floats; false,
  //! leaving `dst` as it was, when the slot is out of range, empty or of another length.
  //! Tombstones are not consulted.
  virtual bool copy_vector(uint32_t slot, std::span<float> dst) const = 0;

 protected:
  ~CheckpointRecords() = default;
};

}  // namespace tarndb
