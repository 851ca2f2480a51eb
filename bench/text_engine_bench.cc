// The text engine alone, without the store: indexing throughput, index size, single-query
// latency and the time to commit a small batch into a large index. Prints one JSON object per
// run; a peer measured on the same files gives the ratios.
//
//   text_engine_bench DOCS_FILE QUERIES_FILE COUNT DIR
// DOCS_FILE holds one document per line (lines are reused round-robin, every reuse mixing the
// halves of two lines, when COUNT exceeds them); QUERIES_FILE one query per line; DIR an empty
// scratch directory.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index/text/text_index.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> read_lines(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Document i: line i, or for i past the file the first half of one line and the second half
// of another.
std::string document(const std::vector<std::string>& lines, size_t i) {
  const size_t n = lines.size();
  if (i < n) return lines[i];
  const std::string& a = lines[i % n];
  const std::string& b = lines[(i * 7919 + i / n) % n];
  return a.substr(0, a.size() / 2) + " " + b.substr(b.size() / 2);
}

uint64_t dir_bytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) total += e.file_size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DOCS_FILE QUERIES_FILE COUNT DIR\n", argv[0]);
    return 2;
  }
  const auto lines = read_lines(argv[1]);
  const auto queries = read_lines(argv[2]);
  const size_t count = std::stoul(argv[3]);
  const std::string dir = argv[4];
  if (lines.empty() || queries.empty()) {
    std::fprintf(stderr, "empty input\n");
    return 2;
  }
  std::vector<std::string> docs;
  docs.reserve(count);
  for (size_t i = 0; i < count; ++i) docs.push_back(document(lines, i));

  auto opened = tarndb::TextIndex::open(tarndb::posix_file_system(), dir, 50);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.status().message().c_str());
    return 1;
  }
  auto& idx = *opened;
  double t0 = now();
  for (size_t i = 0; i < count; ++i) idx->index_document("doc" + std::to_string(i), docs[i]);
  if (!idx->commit().ok()) return 1;
  const double index_s = now() - t0;
  idx->wait_for_merges();
  const double settled_s = now() - t0;

  // Latency: every query once to warm up, then three timed rounds.
  size_t hits = 0;
  for (const auto& q : queries) hits += idx->search(q, 10)->size();
  std::vector<double> lat;
  for (int round = 0; round < 3; ++round) {
    for (const auto& q : queries) {
      const double s = now();
      hits += idx->search(q, 10)->size();
      lat.push_back(now() - s);
    }
  }
  std::sort(lat.begin(), lat.end());
  double mean = 0;
  for (double v : lat) mean += v;
  mean /= static_cast<double>(lat.size());

  // A commit of 1,000 new documents into the index.
  for (size_t i = 0; i < 1000; ++i) idx->index_document("new" + std::to_string(i), docs[i]);
  t0 = now();
  if (!idx->commit().ok()) return 1;
  const double commit_s = now() - t0;
  idx->wait_for_merges();

  // A commit of 1,000 replacements of existing documents (deletions in the large segments),
  // and the first query after it (its terms' deleted counts are computed then).
  for (size_t i = 0; i < 1000; ++i) {
    const size_t victim = (i * 7919) % count;
    idx->index_document("doc" + std::to_string(victim), docs[(victim + 1) % count]);
  }
  t0 = now();
  if (!idx->commit().ok()) return 1;
  const double replace_s = now() - t0;
  t0 = now();
  hits += idx->search(queries[0], 10)->size();
  const double first_query_s = now() - t0;

  std::printf(
      "{\"engine\": \"tarndb\", \"docs\": %zu, \"index_s\": %.3f, \"settled_s\": %.3f, "
      "\"docs_per_s\": %.0f, \"index_bytes\": %llu, \"segments\": %zu, \"query_mean_us\": %.1f, "
      "\"query_p50_us\": %.1f, \"query_p99_us\": %.1f, \"commit_1000_s\": %.4f, "
      "\"commit_1000_replacements_s\": %.4f, \"first_query_after_us\": %.1f, \"hits\": %zu}\n",
      count, index_s, settled_s, static_cast<double>(count) / index_s,
      static_cast<unsigned long long>(dir_bytes(dir)), idx->segment_count(), mean * 1e6,
      lat[lat.size() / 2] * 1e6, lat[lat.size() * 99 / 100] * 1e6, commit_s, replace_s,
      first_query_s * 1e6, hits);
  return 0;
}
