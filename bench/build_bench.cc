// Graph build benchmark: tarndb's parallel builder against hnswlib's addPoint, both on the same
// number of threads with M = 16 and ef_construction = 100, then recall@10 of both graphs against
// exact ground truth at ef 16 … 256. Ratios are ours / hnswlib's, measured in the same run.
//
//   build_bench --data bench/data/cache/fashion-mnist [--n 60000] [--queries 1000] [--threads 2]
//   build_bench                       # synthetic: 50,000 clustered 128-d vectors
//
// A prepared data set directory holds base.fvecs, query.fvecs, info.json (its "metric": "l2" or
// "cosine") and groundtruth.ivecs; the ground truth is recomputed when --n cuts the base.
#include <hnswlib/hnswlib.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "distance/distance.h"
#include "hnsw/index.h"

namespace {

using tarndb::Metric;
using Clock = std::chrono::steady_clock;

// Both engines are built with this M and ef_construction. kK is also the row width of
// DataSet::truth, so the code that fills truth and recall_of must agree on it.
constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 100;
constexpr size_t kK = 10;
constexpr size_t kEfs[] = {16, 32, 64, 128, 256};

// Rows are stored flat and ids are row numbers. n() and q() divide by dim, so dim must be set
// before either is called.
struct DataSet {
  std::string name;
  Metric metric = Metric::L2;
  size_t dim = 0;
  std::vector<float> base;     // n × dim
  std::vector<float> queries;  // q × dim
  std::vector<uint32_t> truth;  // q × kK
  size_t n() const { return base.size() / dim; }
  size_t q() const { return queries.size() / dim; }
  const float* row(size_t i) const { return base.data() + i * dim; }
  const float* query(size_t i) const { return queries.data() + i * dim; }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds of the whole process: on a shared machine this is steadier than wall time.
double cpu_seconds() {
  timespec ts;
  // This clock sums the time of all the process's threads, so two threads busy for 3 s count as 6
  // s.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// fvecs / ivecs: each row is an int32 dimension followed by that many 4-byte values.
template <class T>
bool read_vecs(const std::string& path, size_t max_rows, std::vector<T>& out, size_t& dim) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.clear();
  for (size_t r = 0; r < max_rows; ++r) {
    int32_t d = 0;
    // Running out of data at a row boundary is a normal end and returns true. An empty file
    // therefore succeeds with dim untouched, which load catches through its dim == 0 test. A row
    // cut short in its values returns false.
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

// Brute force: each query is compared with the whole base, using the engine's own comparison
// distance for the metric. The base needs at least kK rows, since partial_sort is asked for that
// many.
void exact_truth(DataSet& ds) {
  ds.truth.assign(ds.q() * kK, 0);
  tbb::parallel_for(size_t{0}, ds.q(), [&](size_t qi) {
    // Each query has its own candidate list and writes its own kK slots of truth, so the parallel
    // iterations need no lock.
    std::vector<std::pair<float, uint32_t>> all(ds.n());
    for (size_t i = 0; i < ds.n(); ++i) {
      all[i] = {tarndb::distance_for_comparison(ds.metric, ds.query(qi), ds.row(i), ds.dim),
                static_cast<uint32_t>(i)};
    }
    // Pairs compare by distance and then by id, so equal distances go to the lower row number and
    // the result doesn't depend on thread timing.
    std::partial_sort(all.begin(), all.begin() + kK, all.end());
    for (size_t j = 0; j < kK; ++j) ds.truth[qi * kK + j] = all[j].second;
  });
}

DataSet load(const std::string& dir, size_t max_n, size_t max_q) {
  DataSet ds;
  // Without a slash, find_last_of returns npos, and npos + 1 wraps to 0, so the whole string
  // becomes the name.
  ds.name = dir.substr(dir.find_last_of('/') + 1);
  std::ifstream info(dir + "/info.json");
  // This is a plain text search, not a JSON parse: a quoted "cosine" anywhere in the text selects
  // that metric. A missing info.json gives an empty text and leaves the default, L2.
  std::string text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
  if (text.find("\"cosine\"") != std::string::npos) ds.metric = Metric::Cosine;
  size_t qdim = 0;
  if (!read_vecs(dir + "/base.fvecs", max_n, ds.base, ds.dim) ||
      !read_vecs(dir + "/query.fvecs", max_q, ds.queries, qdim) || ds.dim == 0 || qdim != ds.dim) {
    std::fprintf(stderr, "cannot read the data set in %s\n", dir.c_str());
    std::exit(1);
  }
  std::vector<int32_t> gt;
  size_t gdim = 0;
  // Each row takes 4 bytes for its dimension plus 4 per value, so 1,000 rows of 128 values take
  // 516,000 bytes. A file larger than the rows just read means max_n left some out, and the stored
  // neighbours could then name absent rows.
  const bool cut = [&] {
    std::ifstream in(dir + "/base.fvecs", std::ios::binary | std::ios::ate);
    return static_cast<size_t>(in.tellg()) > ds.base.size() * 4 + ds.n() * 4;
  }();
  if (!cut && read_vecs(dir + "/groundtruth.ivecs", ds.q(), gt, gdim) && gdim >= kK &&
      gt.size() / gdim == ds.q()) {
    for (size_t qi = 0; qi < ds.q(); ++qi) {
      // The file's rows may be wider than kK, and just the first kK ids are kept. With gdim 100,
      // query 2 is read from gt[200] on and lands at truth[20].
      for (size_t j = 0; j < kK; ++j) ds.truth.push_back(static_cast<uint32_t>(gt[qi * gdim + j]));
    }
  } else {
    exact_truth(ds);
  }
  return ds;
}

// The centres, base and queries are drawn in that order from one fixed-seed generator, so equal n
// and q give the same data again. Changing n also changes the queries.
DataSet synthetic(size_t n, size_t q) {
  DataSet ds;
  ds.name = "synthetic-clustered-128d";
  ds.dim = 128;
  std::mt19937_64 rng(42);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  constexpr size_t kCentres = 64;
  std::vector<float> centres(kCentres * ds.dim);
  for (float& x : centres) x = normal(rng);  // overlapping clusters
  auto fill = [&](std::vector<float>& out, size_t rows) {
    out.resize(rows * ds.dim);
    for (size_t i = 0; i < rows; ++i) {
      const float* c = &centres[(rng() % kCentres) * ds.dim];
      for (size_t d = 0; d < ds.dim; ++d) out[i * ds.dim + d] = c[d] + normal(rng);
    }
  };
  fill(ds.base, n);
  fill(ds.queries, q);
  exact_truth(ds);
  return ds;
}

// The divisor is kK per query however many ids came back, so a short or empty result lowers
// recall. With two queries, 9 and 8 correct ids give 17 / 20 = 0.85.
double recall_of(const std::vector<std::vector<uint32_t>>& found, const DataSet& ds) {
  size_t hits = 0;
  for (size_t qi = 0; qi < ds.q(); ++qi) {
    const uint32_t* t = &ds.truth[qi * kK];
    for (uint32_t id : found[qi]) hits += std::find(t, t + kK, id) != t + kK;
  }
  return static_cast<double>(hits) / static_cast<double>(ds.q() * kK);
}

struct SearchRow {
  double recall;
  double qps;
};

// Queries run one after another on the calling thread. Results are stored first and scored after
// the clock has been read, so the recall computation doesn't count towards QPS.
template <class SearchFn>
SearchRow run_queries(const DataSet& ds, SearchFn&& search) {
  std::vector<std::vector<uint32_t>> found(ds.q());
  const auto start = Clock::now();
  for (size_t qi = 0; qi < ds.q(); ++qi) found[qi] = search(ds.query(qi));
  const double secs = seconds_since(start);
  return {recall_of(found, ds), static_cast<double>(ds.q()) / secs};
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  size_t max_n = SIZE_MAX, max_q = 1000, threads = 2;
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
  // The cap holds while this object lives, here until main returns. It covers TBB work,
  // exact_truth included, but not the std::thread workers that fill hnswlib, which are counted out
  // separately below.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  DataSet ds = data_dir.empty() ? synthetic(std::min<size_t>(max_n, 50000), max_q)
                                : load(data_dir, max_n, max_q);
  std::printf("data set %s: %zu base vectors, %zu queries, dim %zu, metric %s; M=%zu "
              "ef_construction=%zu, %zu build threads\n",
              ds.name.c_str(), ds.n(), ds.q(), ds.dim, std::string(tarndb::metric_name(ds.metric)).c_str(),
              kM, kEfConstruction, threads);

  // ---- tarndb: parallel builder ----
  std::vector<std::span<const float>> refs;
  // The spans point into ds.base, so that vector must not be resized or freed while refs is in
  // use.
  for (size_t i = 0; i < ds.n(); ++i) refs.emplace_back(ds.row(i), ds.dim);
  tarndb::HNSWParams params;
  params.m = kM;
  params.ef_construction = kEfConstruction;
  auto start = Clock::now();
  double cpu_start = cpu_seconds();
  auto built = tarndb::HNSWIndex::build_parallel_from_refs(ds.dim, params, ds.metric, false, refs);
  const double ours_build = seconds_since(start);
  const double ours_cpu = cpu_seconds() - cpu_start;
  if (!built.ok()) {
    std::fprintf(stderr, "build failed: %s\n", built.status().message().c_str());
    return 1;
  }
  tarndb::HNSWIndex& index = *built;

  // ---- hnswlib: addPoint from the same number of threads ----
  // hnswlib has no cosine space: cosine sets are normalised and searched by inner product.
  std::vector<float> peer_base = ds.base, peer_queries = ds.queries;
  // For unit vectors, ordering by inner product equals ordering by cosine, so the same ground
  // truth serves both engines. An all-zero row is left as it is, to avoid dividing by zero.
  if (ds.metric == Metric::Cosine) {
    for (auto* v : {&peer_base, &peer_queries}) {
      for (size_t i = 0; i < v->size(); i += ds.dim) {
        float norm = std::sqrt(tarndb::norm_squared(v->data() + i, ds.dim));
        if (norm > 0) for (size_t d = 0; d < ds.dim; ++d) (*v)[i + d] /= norm;
      }
    }
  }
  std::unique_ptr<hnswlib::SpaceInterface<float>> space;
  if (ds.metric == Metric::L2) space = std::make_unique<hnswlib::L2Space>(ds.dim);
  else space = std::make_unique<hnswlib::InnerProductSpace>(ds.dim);
  hnswlib::HierarchicalNSW<float> peer(space.get(), ds.n(), kM, kEfConstruction, 42);
  start = Clock::now();
  cpu_start = cpu_seconds();
  {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        // The atomic counter hands each row to exactly one worker, and a faster worker simply
        // takes more rows. The row number is passed as the label, so hnswlib's results can be
        // compared directly with truth.
        for (size_t i = next++; i < ds.n(); i = next++) peer.addPoint(peer_base.data() + i * ds.dim, i);
      });
    }
    for (auto& w : workers) w.join();
  }
  const double peer_build = seconds_since(start);
  const double peer_cpu = cpu_seconds() - cpu_start;

  // For both build ratios, a value below 1 means tarndb took less time. The QPS ratio in the table
  // below reads the other way: above 1 means tarndb is faster.
  std::printf("\nbuild time (s)      tarndb %.3f   hnswlib %.3f   ratio %.2fx  (target <= 1.00x)\n",
              ours_build, peer_build, ours_build / peer_build);
  std::printf("build CPU time (s)  tarndb %.3f   hnswlib %.3f   ratio %.2fx\n", ours_cpu, peer_cpu,
              ours_cpu / peer_cpu);
  std::printf("\nrecall@%zu and single-thread QPS by ef_search\n", kK);
  std::printf("%6s  %14s %10s  %14s %10s  %12s\n", "ef", "tarndb recall", "QPS", "hnswlib recall",
              "QPS", "QPS ratio");
  for (size_t ef : kEfs) {
    SearchRow ours = run_queries(ds, [&](const float* q) {
      std::vector<uint32_t> ids;
      // The max keeps ef no smaller than the number of hits requested, should a value below kK be
      // added to kEfs. A failed search returns no ids and scores as kK misses.
      auto hits = index.search(std::span<const float>(q, ds.dim), kK, std::max(ef, kK));
      if (hits.ok()) {
        for (const auto& h : *hits) ids.push_back(h.id);
      }
      return ids;
    });
    // ef is state held by the hnswlib index, not an argument of searchKnn, so it must be set
    // before this round's queries.
    peer.setEf(ef);
    SearchRow theirs = run_queries(ds, [&](const float* q) {
      // q points into ds.queries, and peer_queries has the same layout, so the same offset finds
      // the prepared copy. Query 3 at dim 128 is at offset 384 in both.
      const float* pq = peer_queries.data() + (q - ds.queries.data());
      auto heap = peer.searchKnn(pq, kK);
      std::vector<uint32_t> ids;
      // The heap yields the farthest hit first. The order doesn't matter here, because recall_of
      // tests membership alone.
      while (!heap.empty()) {
        ids.push_back(static_cast<uint32_t>(heap.top().second));
        heap.pop();
      }
      return ids;
    });
    std::printf("%6zu  %14.4f %10.0f  %14.4f %10.0f  %11.2fx\n", ef, ours.recall, ours.qps,
                theirs.recall, theirs.qps, ours.qps / theirs.qps);
  }
  return 0;
}
