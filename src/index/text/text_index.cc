// TEMPORARY stand-in for the full-text engine.
#include "index/text/text_index.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace tarndb {
namespace {
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}
}  // namespace

Result<std::unique_ptr<TextIndex>> TextIndex::open_in_memory(size_t) {
  return std::make_unique<TextIndex>();
}
Result<std::unique_ptr<TextIndex>> TextIndex::open(FileSystem* fs, const std::string& dir, size_t) {
  TARN_RETURN_IF_ERROR(fs->create_dir_all(dir));
  return std::make_unique<TextIndex>();
}
void TextIndex::index_document(std::string_view id, std::string_view text) {
  pending_[std::string(id)] = std::string(text);
  changed_ = true;
}
void TextIndex::delete_document(std::string_view id) {
  auto it = pending_.find(id);
  if (it != pending_.end()) pending_.erase(it);
  changed_ = true;
}
Status TextIndex::commit() {
  committed_ = pending_;
  changed_ = false;
  return Status::OK();
}
Result<std::vector<TextHit>> TextIndex::search(
    std::string_view query, size_t limit,
    const std::function<bool(std::string_view)>* accept) const {
  if (query.find('(') != std::string_view::npos && query.find(')') == std::string_view::npos) {
    return Status::Error("Invalid query: unbalanced parenthesis");
  }
  const std::vector<std::string> q = words(query);
  std::vector<TextHit> hits;
  for (const auto& [id, text] : committed_) {
    const std::vector<std::string> w = words(text);
    float score = 0;
    for (const auto& t : q) score += static_cast<float>(std::count(w.begin(), w.end(), t));
    if (score > 0 && (accept == nullptr || (*accept)(id))) hits.push_back({id, score});
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const TextHit& a, const TextHit& b) { return a.score > b.score; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}
void TextIndex::for_each_id(const std::function<void(std::string_view)>& fn) const {
  for (const auto& [id, text] : pending_) fn(id);
}
}  // namespace tarndb
