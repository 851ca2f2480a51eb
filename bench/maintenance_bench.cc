// Maintenance benchmark: a store's compaction, optimize and merge, each against the way an
// hnswlib user gets the same result, measured in the same run. Ratios are ours / hnswlib's.
//
//   maintenance_bench --data bench/data/cache/kernel-docs-100k [--n 100000] [--queries 200]
//   maintenance_bench --n 10000        # synthetic clustered 128-d vectors
//
// - compaction: n records, 30 % deleted, `VectorStore::compact` (renumber and rebuild the graph
//   from the survivors) against building a fresh hnswlib index from the survivors;
// - optimize: a store filled by many small batches (500 records each), `VectorStore::optimize`
//   time, and the single-thread query rate and recall@10 before and after;
// - merge: two stores of n/2 records, `merge_from_with_prefix` against hnswlib adding the n/2
//   vectors of the second half into an index already holding the first half.
// Builds use every worker thread (2 by default) on both sides.
#include <hnswlib/hnswlib.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "distance/distance.h"
#include "store/vector_store.h"

namespace {

using tarndb::Metric;
using tarndb::VectorStore;
using Clock = std::chrono::steady_clock;

// new_store and Peer both take kM and kEfConstruction, so the two graphs are built with equal
// parameters; change them here, not on one side. kEfSearch goes to the store alone, since hnswlib
// is not queried in this program.
constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 100;
constexpr size_t kEfSearch = 64;
constexpr size_t kK = 10;
constexpr size_t kSmallBatch = 500;

// Vectors lie end to end in one flat array: with dim 128, row 3 covers floats 384 to 511. dim must
// be non-zero before n() or q() is called, as both divide by it. The spans borrow from the vectors
// and dangle once those are resized or destroyed.
struct DataSet {
  std::string name;
  Metric metric = Metric::L2;
  size_t dim = 0;
  std::vector<float> base;
  std::vector<float> queries;
  size_t n() const { return base.size() / dim; }
  size_t q() const { return queries.size() / dim; }
  std::span<const float> row(size_t i) const { return {base.data() + i * dim, dim}; }
  std::span<const float> query(size_t i) const { return {queries.data() + i * dim, dim}; }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A record is a 4-byte count followed by that many floats, appended to out. End of file where a
// count would start just stops the loop, so files shorter than max_rows are accepted; a count of
// zero or less, or a vector cut short, gives false. An empty file returns true with dim untouched,
// which load catches by testing for 0.
bool read_fvecs(const std::string& path, size_t max_rows, std::vector<float>& out, size_t& dim) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  for (size_t r = 0; r < max_rows; ++r) {
    int32_t d = 0;
    if (!in.read(reinterpret_cast<char*>(&d), 4)) break;
    if (d <= 0) return false;
    dim = static_cast<size_t>(d);
    const size_t at = out.size();
    out.resize(at + dim);
    if (!in.read(reinterpret_cast<char*>(out.data() + at), static_cast<std::streamsize>(4 * dim))) {
      return false;
    }
  }
  return true;
}

DataSet load(const std::string& dir, size_t max_n, size_t max_q) {
  DataSet ds;
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string becomes
  // the name.
  ds.name = dir.substr(dir.find_last_of('/') + 1);
  std::ifstream info(dir + "/info.json");
  std::string text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
  // A plain text search, not a JSON parse: the quoted word anywhere in the file selects cosine.
  // With info.json absent the text is empty and the metric stays L2.
  if (text.find("\"cosine\"") != std::string::npos) ds.metric = Metric::Cosine;
  size_t qdim = 0;
  if (!read_fvecs(dir + "/base.fvecs", max_n, ds.base, ds.dim) ||
      !read_fvecs(dir + "/query.fvecs", max_q, ds.queries, qdim) || ds.dim == 0 ||
      qdim != ds.dim) {
    std::fprintf(stderr, "cannot read the data set in %s\n", dir.c_str());
    std::exit(1);
  }
  return ds;
}

DataSet synthetic(size_t n, size_t q) {
  DataSet ds;
  ds.name = "synthetic-clustered-128d";
  ds.dim = 128;
  // One generator with a fixed seed feeds the centres, then the base, then the queries, so equal n
  // and q give equal data in repeated runs. A different n also changes the queries, which are
  // drawn after the base.
  std::mt19937_64 rng(42);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(64 * ds.dim);
  for (float& x : centres) x = normal(rng);
  auto fill = [&](std::vector<float>& out, size_t rows) {
    out.resize(rows * ds.dim);
    for (size_t i = 0; i < rows; ++i) {
      const float* c = &centres[(rng() % 64) * ds.dim];
      for (size_t d = 0; d < ds.dim; ++d) out[i * ds.dim + d] = c[d] + normal(rng);
    }
  };
  fill(ds.base, n);
  fill(ds.queries, q);
  return ds;
}

// Exact top-k row numbers of every query among the rows `keep` allows.
std::vector<std::vector<size_t>> exact_truth(const DataSet& ds, const std::vector<bool>& keep) {
  std::vector<std::vector<size_t>> truth(ds.q());
  // truth is sized beforehand and a task writes just its own truth[qi], so the parallel loop needs
  // no lock.
  tbb::parallel_for(size_t{0}, ds.q(), [&](size_t qi) {
    std::vector<std::pair<float, size_t>> all;
    for (size_t i = 0; i < ds.n(); ++i) {
      if (!keep[i]) continue;
      all.emplace_back(tarndb::distance_for_comparison(ds.metric, ds.query(qi).data(),
                                                       ds.row(i).data(), ds.dim),
                       i);
    }
    // With fewer than kK rows kept, k shrinks to what exists. Pairs compare by distance and then
    // row number, so equal distances resolve to the lower row and the result does not depend on
    // scheduling.
    const size_t k = std::min(kK, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(k), all.end());
    for (size_t j = 0; j < k; ++j) truth[qi].push_back(all[j].second);
  });
  return truth;
}

// single_thread_queries turns ids back into row numbers with strtoull, so this must stay plain
// decimal.
std::string id_of(size_t row) { return std::to_string(row); }

void fail(const tarndb::Status& st, const char* what) {
  if (st.ok()) return;
  std::fprintf(stderr, "%s failed: %s\n", what, st.message().c_str());
  std::exit(1);
}

std::unique_ptr<VectorStore> new_store(const DataSet& ds) {
  tarndb::VectorStoreOptions o;
  o.dimensions = ds.dim;
  o.metric = ds.metric;
  o.m = kM;
  o.ef_construction = kEfConstruction;
  o.ef_search = kEfSearch;
  auto built = o.build();
  fail(built.status(), "store");
  return std::move(built).value();
}

// Writes rows [from, to) with their row number as id and empty metadata; the last batch takes what
// remains, so 1200 rows at batch 500 go in as 500, 500 and 200. batch may be 0 only for an empty
// range, as the loop would not advance.
void fill(VectorStore& store, const DataSet& ds, size_t from, size_t to, size_t batch) {
  for (size_t at = from; at < to; at += batch) {
    std::vector<tarndb::BatchItem> items;
    for (size_t i = at; i < std::min(to, at + batch); ++i) {
      const auto v = ds.row(i);
      items.push_back({id_of(i), std::vector<float>(v.begin(), v.end()), nlohmann::json::object()});
    }
    fail(store.set_batch(std::move(items)).status(), "set_batch");
  }
}

// hnswlib searches cosine as inner product over normalised vectors.
struct Peer {
  // Declared before index so that it is destroyed after it: the index works with a pointer to data
  // inside the space.
  std::unique_ptr<hnswlib::SpaceInterface<float>> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
  const DataSet* ds;
  std::vector<float> scratch;

  Peer(const DataSet& data, size_t capacity) : ds(&data) {
    if (data.metric == Metric::L2) {
      space = std::make_unique<hnswlib::L2Space>(data.dim);
    } else {
      space = std::make_unique<hnswlib::InnerProductSpace>(data.dim);
    }
    // capacity is a hard limit: addPoint throws once it is exceeded, so it must cover the rows of
    // later add calls too. The merge section therefore passes n, although its first add brings
    // half of that.
    index = std::make_unique<hnswlib::HierarchicalNSW<float>>(space.get(), capacity, kM,
                                                              kEfConstruction, 100);
  }
  std::vector<float> prepared(std::span<const float> v) const {
    std::vector<float> out(v.begin(), v.end());
    // Scaling to unit length makes the inner product equal the cosine similarity: (3, 4) has s =
    // 25, inv = 0.2 and becomes (0.6, 0.8). A zero vector gets inv = 0 and stays zero instead of
    // dividing by zero.
    if (ds->metric == Metric::Cosine) {
      double s = 0;
      for (float x : out) s += double(x) * x;
      const float inv = s > 0 ? float(1 / std::sqrt(s)) : 0.0f;
      for (float& x : out) x *= inv;
    }
    return out;
  }
  // Adds the rows from two threads, as hnswlib's own examples do.
  void add(const std::vector<size_t>& rows, size_t threads) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        // fetch_add hands an index to exactly one thread, and a thread leaves when it draws one
        // past the end. The label given to hnswlib is the data set row, not the position in rows.
        for (size_t i; (i = next.fetch_add(1)) < rows.size();) {
          const std::vector<float> v = prepared(ds->row(rows[i]));
          index->addPoint(v.data(), rows[i]);
        }
      });
    }
    for (auto& th : pool) th.join();
  }
};

struct QueryRun {
  double qps;
  double recall;
};

// One query at a time on this thread, with the worker pool limited to this thread as well.
QueryRun single_thread_queries(const VectorStore& store, const DataSet& ds,
                               const std::vector<std::vector<size_t>>& truth) {
  // TBB applies the smallest limit in force, so this overrides the one in main until the function
  // returns; work timed afterwards has the full pool again.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  size_t hits = 0, wanted = 0;
  const auto start = Clock::now();
  for (size_t qi = 0; qi < ds.q(); ++qi) {
    auto r = store.search_with_options(ds.query(qi), kK, {});
    fail(r.status(), "search");
    for (const auto& h : *r) {
      const size_t row = std::strtoull(h.id.c_str(), nullptr, 10);
      hits += std::find(truth[qi].begin(), truth[qi].end(), row) != truth[qi].end();
    }
    // Sums the true neighbours that exist rather than kK per query, so a data set under ten rows
    // can still reach recall 1. With 200 queries and full lists, 1900 hits of 2000 give 0.95.
    wanted += truth[qi].size();
  }
  const double secs = seconds_since(start);
  return {double(ds.q()) / secs, wanted ? double(hits) / double(wanted) : 1.0};
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  size_t max_n = 100000, max_q = 200, threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--data") data_dir = v;
    else if (flag == "--n") max_n = std::strtoull(v, nullptr, 10);
    else if (flag == "--queries") max_q = std::strtoull(v, nullptr, 10);
    else if (flag == "--threads") threads = std::strtoull(v, nullptr, 10);
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  // The limit holds while this object lives, so it must stay in main's scope. It governs TBB work
  // only; the hnswlib side uses its own std::thread pool and gets the same number through
  // Peer::add.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  const DataSet ds = data_dir.empty() ? synthetic(max_n, max_q) : load(data_dir, max_n, max_q);
  const size_t n = ds.n();
  std::printf("data set %s: %zu vectors, %zu queries, dim %zu, metric %s; M=%zu "
              "ef_construction=%zu ef_search=%zu, %zu threads\n",
              ds.name.c_str(), n, ds.q(), ds.dim,
              std::string(tarndb::metric_name(ds.metric)).c_str(), kM, kEfConstruction, kEfSearch,
              threads);
  std::printf("%-44s %12s %12s %8s\n", "operation", "tarndb (s)", "hnswlib (s)", "ratio");

  // ---- compaction: 30 % deleted ----
  {
    auto store = new_store(ds);
    fill(*store, ds, 0, n, n);
    std::vector<std::string> doomed;
    std::vector<size_t> survivors;
    for (size_t i = 0; i < n; ++i) {
      // Rows whose number ends in 0, 1 or 2 go: of 100000 records 30000 are deleted and 70000
      // survive, spread evenly over the insertion order.
      if (i % 10 < 3) doomed.push_back(id_of(i));
      else survivors.push_back(i);
    }
    fail(store->delete_batch(doomed).status(), "delete");
    auto start = Clock::now();
    auto removed = store->compact();
    const double ours = seconds_since(start);
    fail(removed.status(), "compact");

    Peer peer(ds, survivors.size());
    start = Clock::now();
    peer.add(survivors, threads);
    const double theirs = seconds_since(start);
    std::printf("%-44s %12.2f %12.2f %8.2f\n",
                ("compact " + std::to_string(*removed) + " of " + std::to_string(n)).c_str(), ours,
                theirs, ours / theirs);
    std::printf("  (hnswlib: a fresh index of the %zu survivors)\n", survivors.size());
  }

  // ---- optimize: a store filled by many small batches ----
  {
    auto store = new_store(ds);
    fill(*store, ds, 0, n, kSmallBatch);
    const std::vector<std::vector<size_t>> truth = exact_truth(ds, std::vector<bool>(n, true));
    const size_t segments = store->published_view()->frozen_count();
    const QueryRun before = single_thread_queries(*store, ds, truth);
    const auto start = Clock::now();
    auto stats = store->optimize();
    const double secs = seconds_since(start);
    fail(stats.status(), "optimize");
    const QueryRun after = single_thread_queries(*store, ds, truth);
    std::printf("%-44s %12.2f %12s %8s\n",
                ("optimize (" + std::to_string(segments) + " segments after " +
                 std::to_string(n / kSmallBatch) + " batches)")
                    .c_str(),
                secs, "-", "-");
    std::printf("  merged %zu segments, reordered %zu vectors\n", stats->segments_merged,
                stats->vectors_reordered);
    std::printf("  single-thread QPS at ef %zu: before %.0f (recall@10 %.3f), after %.0f "
                "(recall@10 %.3f): speed-up %.2fx\n",
                kEfSearch, before.qps, before.recall, after.qps, after.recall,
                after.qps / before.qps);
  }

  // ---- merge: two stores of n/2 ----
  {
    // half rounds down and the second store takes the rest: n = 5 gives 2 and 3.
    const size_t half = n / 2;
    auto first = new_store(ds);
    auto second = new_store(ds);
    fill(*first, ds, 0, half, half);
    fill(*second, ds, half, n, n - half);
    auto start = Clock::now();
    auto merged = first->merge_from_with_prefix(*second, "b/");
    const double ours = seconds_since(start);
    fail(merged.status(), "merge");

    Peer peer(ds, n);
    std::vector<size_t> lower, upper;
    for (size_t i = 0; i < half; ++i) lower.push_back(i);
    for (size_t i = half; i < n; ++i) upper.push_back(i);
    // Filling the lower half happens before the clock restarts, so that theirs covers the addition
    // of the upper half alone, as ours covers the merge alone.
    peer.add(lower, threads);
    start = Clock::now();
    peer.add(upper, threads);
    const double theirs = seconds_since(start);
    std::printf("%-44s %12.2f %12.2f %8.2f\n",
                ("merge " + std::to_string(*merged) + " into " + std::to_string(half)).c_str(),
                ours, theirs, ours / theirs);
    std::printf("  (hnswlib: addPoint of the %zu vectors into the existing index)\n", n - half);
  }
  return 0;
}
