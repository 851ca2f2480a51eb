// TEMPORARY stand-in for the full-text engine, replaced by the real one (same interface).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "io/file_system.h"

namespace tarndb {

struct TextHit {
  std::string id;
  float score;
};

class TextIndex {
 public:
  static Result<std::unique_ptr<TextIndex>> open_in_memory(size_t writer_buffer_mb);
  static Result<std::unique_ptr<TextIndex>> open(FileSystem* fs, const std::string& dir,
                                                 size_t writer_buffer_mb);
  void index_document(std::string_view id, std::string_view text);
  void delete_document(std::string_view id);
  bool has_uncommitted_changes() const { return changed_; }
  Status commit();
  Result<std::vector<TextHit>> search(std::string_view query, size_t limit,
                                      const std::function<bool(std::string_view id)>* accept =
                                          nullptr) const;
  void for_each_id(const std::function<void(std::string_view id)>& fn) const;
  size_t document_count() const { return pending_.size(); }
  size_t memory_bytes() const { return 0; }

 private:
  std::map<std::string, std::string, std::less<>> pending_;
  std::map<std::string, std::string, std::less<>> committed_;
  bool changed_ = false;
};

}  // namespace tarndb
