#include "store/missing_side_indexes.h"

#include <string>

#include "store/side_indexes.h"

namespace tarndb {
namespace {

// The directory a full-text index lives in, beside the container files.
constexpr const char* kTextIndexDirName = "text_index";

Status cannot_restore(const std::string& what) {
  return Status::Error("Cannot open database: it holds " + what +
                       ", which this build cannot restore");
}

}  // namespace

Status refuse_text_search(const std::optional<TextSearchConfig>& config) {
  // Refusing is better than handing out a store that silently lacks the index it was asked for.
  if (config) return Status::Error("Text search is not available in this build");
  return Status::OK();
}

Status refuse_multi_vector_store() {
  return Status::Error("Multi-vector stores are not available in this build yet");
}

Status check_restorable_side_state(FileSystem* fs, const std::filesystem::path& base_path,
                                   const TarnSnapshot& snapshot) {
  TARN_ASSIGN_OR_RETURN(const bool text_index,
                        fs->exists((base_path / kTextIndexDirName).string()));
  if (text_index) return cannot_restore("a full-text index (directory \"text_index\")");
  const bool offsets_unrestored =
      snapshot.multivec_offsets && !side_index_restores(&TarnSnapshot::multivec_offsets);
  if (snapshot.multivec_bytes || offsets_unrestored || snapshot.multivec_config) {
    return cannot_restore("multi-vector data");
  }
  return Status::OK();
}

}  // namespace tarndb
