// Engine benchmark: builds our HNSW graph and hnswlib's on the same vectors with M = 16 and
// ef_construction = 100 (one thread each), then compares memory, recall@10 and single-thread
// queries per second at several ef, and filtered search at 1 %, 10 % and 50 % selectivity
// (ours: search_with_filter; hnswlib: asked for k/selectivity hits, then post-filtered).
// Times are the thread's CPU time (see now_seconds).
//
// Usage: engine_bench DATA_DIR [--limit-base N] [--limit-queries Q] [--filter-queries F]
// DATA_DIR holds base.fvecs, query.fvecs, groundtruth.ivecs and info.json. With a limited base
// the ground truth is recomputed by brute force.
#include <hnswlib/hnswlib.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "distance/distance.h"
#include "hnsw/index.h"

using namespace tarndb;

namespace {

constexpr size_t kM = 16;
constexpr size_t kEfConstruction = 100;
constexpr size_t kK = 10;
constexpr size_t kEfs[] = {16, 32, 64, 128, 256};
// Extra ef values for our recall/QPS curve, so our QPS at the peer's recall is interpolated.
constexpr size_t kCurveEfs[] = {10, 12, 14, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 192, 256, 320, 400};
constexpr double kSelectivities[] = {0.01, 0.10, 0.50};

struct Matrix {
  size_t n = 0, dim = 0;
  std::vector<float> data;
  const float* row(size_t i) const { return data.data() + i * dim; }
};

// fvecs / ivecs: each vector is an int32 dimension followed by that many 4-byte values.
template <class T>
bool read_vecs(const std::string& path, size_t limit, size_t* n, size_t* dim, std::vector<T>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  *n = 0;
  int32_t d = 0;
  while (*n < limit && in.read(reinterpret_cast<char*>(&d), 4)) {
    if (d <= 0) return false;
    if (*n == 0) *dim = static_cast<size_t>(d);
    if (static_cast<size_t>(d) != *dim) return false;
    size_t at = out->size();
    out->resize(at + *dim);
    if (!in.read(reinterpret_cast<char*>(out->data() + at), static_cast<std::streamsize>(4 * *dim))) return false;
    ++*n;
  }
  return true;
}

void normalize(const float* in, float* out, size_t dim) {
  double sum = 0;
  for (size_t i = 0; i < dim; ++i) sum += static_cast<double>(in[i]) * in[i];
  const float inv = sum > 0 ? static_cast<float>(1.0 / std::sqrt(sum)) : 0.0f;
  for (size_t i = 0; i < dim; ++i) out[i] = in[i] * inv;
}

// CPU time of the calling thread. Every timed phase runs on one thread, and the machines these
// runs share are busy: thread CPU time leaves out the time the thread waits for a core, which
// wall-clock time would charge to whichever engine happened to run during a burst of load.
double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Resident set size in bytes.
size_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * 4096;
}

uint32_t hashed(uint32_t id) {
  uint32_t h = id * 2654435761u;
  h ^= h >> 15;
  return h >> 8;
}
bool in_subset(uint32_t id, double selectivity) {
  return (hashed(id) % 10000) < static_cast<uint32_t>(selectivity * 10000);
}

// Exact top-k by internal distance, optionally over a subset.
template <class Keep>
std::vector<uint32_t> exact_top(const Matrix& base, const float* q, Metric metric, size_t k, Keep keep,
                                std::vector<std::pair<float, uint32_t>>& scratch) {
  scratch.clear();
  for (size_t i = 0; i < base.n; ++i) {
    if (!keep(static_cast<uint32_t>(i))) continue;
    scratch.emplace_back(distance_for_comparison(metric, q, base.row(i), base.dim), static_cast<uint32_t>(i));
  }
  size_t kk = std::min(k, scratch.size());
  std::partial_sort(scratch.begin(), scratch.begin() + kk, scratch.end());
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < kk; ++i) ids.push_back(scratch[i].second);
  return ids;
}

double recall_of(const std::vector<uint32_t>& found, const std::vector<uint32_t>& truth) {
  if (truth.empty()) return 1.0;
  size_t hits = 0;
  for (uint32_t id : found) hits += std::find(truth.begin(), truth.end(), id) != truth.end();
  return static_cast<double>(hits) / static_cast<double>(truth.size());
}

struct Point {
  double recall, qps;
};

// Our QPS at a given recall, linearly interpolated along our (recall, qps) curve; NaN when the
// recall is outside the curve.
double qps_at_recall(const std::vector<Point>& curve, double recall) {
  for (size_t i = 0; i + 1 < curve.size(); ++i) {
    const Point& a = curve[i];
    const Point& b = curve[i + 1];
    if ((recall >= a.recall && recall <= b.recall) || (recall <= a.recall && recall >= b.recall)) {
      if (b.recall == a.recall) return std::max(a.qps, b.qps);
      double t = (recall - a.recall) / (b.recall - a.recall);
      return a.qps + t * (b.qps - a.qps);
    }
  }
  if (!curve.empty() && recall <= curve.front().recall) return curve.front().qps;  // already above it
  // Above our whole curve: the best QPS among the points that reach the top recall.
  double best = std::nan("");
  double top = 0;
  for (const Point& p : curve) top = std::max(top, p.recall);
  if (recall <= top) {
    for (const Point& p : curve)
      if (p.recall >= top && !(p.qps <= best)) best = p.qps;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR [--limit-base N] [--limit-queries Q] [--filter-queries F]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows up when piped
  std::string dir = argv[1];
  size_t limit_base = SIZE_MAX, limit_queries = SIZE_MAX, filter_queries = 500;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    size_t v = std::stoull(argv[i + 1]);
    if (a == "--limit-base") limit_base = v;
    else if (a == "--limit-queries") limit_queries = v;
    else if (a == "--filter-queries") filter_queries = v;
  }

  nlohmann::json info;
  {
    std::ifstream in(dir + "/info.json");
    if (!in) {
      std::fprintf(stderr, "cannot read %s/info.json\n", dir.c_str());
      return 1;
    }
    in >> info;
  }
  const std::string name = info.value("name", dir);
  const std::string metric_name = info.value("metric", "l2");
  const Metric metric = metric_name == "cosine" ? Metric::Cosine : Metric::L2;

  Matrix base, queries;
  if (!read_vecs(dir + "/base.fvecs", limit_base, &base.n, &base.dim, &base.data) ||
      !read_vecs(dir + "/query.fvecs", limit_queries, &queries.n, &queries.dim, &queries.data) ||
      base.n == 0 || queries.n == 0 || base.dim != queries.dim) {
    std::fprintf(stderr, "cannot read the vectors in %s\n", dir.c_str());
    return 1;
  }
  const size_t dim = base.dim;

  // Ground truth: the file's first 10 ids, unless the base is limited.
  std::vector<std::vector<uint32_t>> truth(queries.n);
  std::vector<std::pair<float, uint32_t>> scratch;
  const bool full_base = limit_base == SIZE_MAX || base.n >= static_cast<size_t>(info.value("n_base", 0));
  size_t gt_n = 0, gt_dim = 0;
  std::vector<int32_t> gt;
  if (full_base && read_vecs(dir + "/groundtruth.ivecs", queries.n, &gt_n, &gt_dim, &gt) && gt_n == queries.n && gt_dim >= kK) {
    for (size_t q = 0; q < queries.n; ++q) truth[q].assign(gt.begin() + q * gt_dim, gt.begin() + q * gt_dim + kK);
  } else {
    for (size_t q = 0; q < queries.n; ++q)
      truth[q] = exact_top(base, queries.row(q), metric, kK, [](uint32_t) { return true; }, scratch);
  }

  std::printf("# engine benchmark: %s (%zu x %zu, %s), %zu queries, M=%zu ef_construction=%zu, 1 thread, "
              "thread CPU time\n",
              name.c_str(), base.n, dim, metric_name.c_str(), queries.n, kM, kEfConstruction);

  // ---- build ours ----
  HNSWParams params;
  params.m = kM;
  params.ef_construction = kEfConstruction;
  size_t rss0 = rss_bytes();
  double t0 = now_seconds();
  auto ours_r = HNSWIndex::create(dim, params, metric, false);
  if (!ours_r.ok()) return 1;
  HNSWIndex ours = std::move(ours_r).value();
  for (size_t i = 0; i < base.n; ++i) {
    auto r = ours.insert(std::span<const float>(base.row(i), dim));
    if (!r.ok()) {
      std::fprintf(stderr, "insert failed: %s\n", r.status().message().c_str());
      return 1;
    }
  }
  const double ours_build = now_seconds() - t0;
  const size_t ours_rss = rss_bytes() - rss0;
  const size_t ours_accounted = ours.memory_usage();

  // ---- build hnswlib (cosine = inner product over normalised copies, as its Python API does) ----
  std::vector<float> normalised;
  const float* hbase = base.data.data();
  if (metric == Metric::Cosine) {
    normalised = base.data;
    for (size_t i = 0; i < base.n; ++i) normalize(normalised.data() + i * dim, normalised.data() + i * dim, dim);
    hbase = normalised.data();
  }
  hnswlib::L2Space l2space(dim);
  hnswlib::InnerProductSpace ipspace(dim);
  hnswlib::SpaceInterface<float>* space = metric == Metric::Cosine ? static_cast<hnswlib::SpaceInterface<float>*>(&ipspace) : &l2space;
  rss0 = rss_bytes();
  t0 = now_seconds();
  auto* peer = new hnswlib::HierarchicalNSW<float>(space, base.n, kM, kEfConstruction);
  for (size_t i = 0; i < base.n; ++i) peer->addPoint(hbase + i * dim, i);
  const double peer_build = now_seconds() - t0;
  const size_t peer_rss = rss_bytes() - rss0;

  auto peer_query = [&](const float* q, std::vector<float>& qbuf) -> const float* {
    if (metric != Metric::Cosine) return q;
    normalize(q, qbuf.data(), dim);
    return qbuf.data();
  };
  std::vector<float> qbuf(dim);

  std::printf("\n%-28s %12s %12s %8s\n", "", "tarndb", "hnswlib", "ratio");
  std::printf("%-28s %12.2f %12.2f %8.2f\n", "build seconds", ours_build, peer_build, ours_build / peer_build);
  std::printf("%-28s %12.1f %12.1f %8.2f\n", "memory MiB (RSS growth)", ours_rss / 1048576.0, peer_rss / 1048576.0,
              static_cast<double>(ours_rss) / static_cast<double>(peer_rss));
  std::printf("%-28s %12.1f\n", "memory MiB (memory_usage)", ours_accounted / 1048576.0);

  // ---- unfiltered ----
  std::vector<uint32_t> found;
  auto run_ours = [&](size_t ef) {
    double rs = 0;
    double t = now_seconds();
    for (size_t q = 0; q < queries.n; ++q) {
      auto r = ours.search(std::span<const float>(queries.row(q), dim), kK, ef);
      found.clear();
      for (const auto& h : *r) found.push_back(h.id);
      rs += recall_of(found, truth[q]);
    }
    double el = now_seconds() - t;
    return Point{rs / queries.n, queries.n / el};
  };
  auto run_peer = [&](size_t ef) {
    peer->setEf(ef);
    double rs = 0;
    double t = now_seconds();
    for (size_t q = 0; q < queries.n; ++q) {
      auto r = peer->searchKnn(peer_query(queries.row(q), qbuf), kK);
      found.clear();
      while (!r.empty()) {
        found.push_back(static_cast<uint32_t>(r.top().second));
        r.pop();
      }
      rs += recall_of(found, truth[q]);
    }
    double el = now_seconds() - t;
    return Point{rs / queries.n, queries.n / el};
  };
  // The machine is shared: each point is the best of kRepeats runs, ours and the peer's
  // interleaved so that both see the same background load.
  constexpr int kRepeats = 3;
  auto best = [](Point a, Point b) { return Point{a.recall, std::max(a.qps, b.qps)}; };
  std::vector<Point> ours_at, peer_at, ours_curve;
  for (size_t ef : kEfs) {
    Point o = run_ours(ef), p = run_peer(ef);
    for (int r = 1; r < kRepeats; ++r) {
      o = best(o, run_ours(ef));
      p = best(p, run_peer(ef));
    }
    ours_at.push_back(o);
    peer_at.push_back(p);
  }
  // Our curve: the table points plus the extra ef values, in ef order.
  for (size_t ef : kCurveEfs) {
    auto it = std::find(std::begin(kEfs), std::end(kEfs), ef);
    if (it != std::end(kEfs)) {
      ours_curve.push_back(ours_at[it - std::begin(kEfs)]);
      continue;
    }
    Point o = run_ours(ef);
    for (int r = 1; r < kRepeats; ++r) o = best(o, run_ours(ef));
    ours_curve.push_back(o);
  }
  std::printf("\n%-6s %10s %10s %9s %10s %10s %9s %16s\n", "ef", "recall", "peer rec", "Δrecall", "qps", "peer qps",
              "qps ×", "qps × @ recall");
  for (size_t i = 0; i < std::size(kEfs); ++i) {
    const double at = qps_at_recall(ours_curve, peer_at[i].recall);
    std::printf("%-6zu %10.4f %10.4f %+9.4f %10.0f %10.0f %9.2f %16.2f\n", kEfs[i], ours_at[i].recall, peer_at[i].recall,
                ours_at[i].recall - peer_at[i].recall, ours_at[i].qps, peer_at[i].qps,
                ours_at[i].qps / peer_at[i].qps, at / peer_at[i].qps);
  }
  std::printf("(qps × @ recall: our QPS interpolated at hnswlib's recall for that ef, over ef %zu..%zu)\n",
              kCurveEfs[0], kCurveEfs[std::size(kCurveEfs) - 1]);

  // The same graph after breadth-first renumbering, as frozen segments are searched.
  t0 = now_seconds();
  if (!ours.optimize_cache_locality().ok()) return 1;
  const double reorder_seconds = now_seconds() - t0;
  // hnswlib is measured again, interleaved, so both columns share the same background load.
  std::vector<Point> re_at, re_curve;
  for (size_t ef : kCurveEfs) {
    const bool in_table = std::find(std::begin(kEfs), std::end(kEfs), ef) != std::end(kEfs);
    Point o = run_ours(ef);
    Point p{0, 0};
    if (in_table) p = run_peer(ef);
    for (int r = 1; r < kRepeats; ++r) {
      o = best(o, run_ours(ef));
      if (in_table) p = best(p, run_peer(ef));
    }
    re_curve.push_back(o);
    if (in_table) {
      re_at.push_back(o);
      peer_at[re_at.size() - 1] = p;
    }
  }
  std::printf("\nafter optimize_cache_locality (%.2f s), hnswlib measured again beside it\n", reorder_seconds);
  std::printf("%-6s %10s %10s %9s %10s %10s %9s %16s\n", "ef", "recall", "peer rec", "Δrecall", "qps", "peer qps",
              "qps ×", "qps × @ recall");
  for (size_t i = 0; i < std::size(kEfs); ++i) {
    const double at = qps_at_recall(re_curve, peer_at[i].recall);
    std::printf("%-6zu %10.4f %10.4f %+9.4f %10.0f %10.0f %9.2f %16.2f\n", kEfs[i], re_at[i].recall, peer_at[i].recall,
                re_at[i].recall - peer_at[i].recall, re_at[i].qps, peer_at[i].qps, re_at[i].qps / peer_at[i].qps,
                at / peer_at[i].qps);
  }
  std::printf("lowest-ef point of our curve: ef %zu recall %.4f qps %.0f (reordered: recall %.4f qps %.0f)\n",
              kCurveEfs[0], ours_curve[0].recall, ours_curve[0].qps, re_curve[0].recall, re_curve[0].qps);

  // ---- filtered ----
  const size_t fq = std::min(filter_queries, queries.n);
  const size_t filter_ef = 64;
  std::printf("\nfiltered (%zu queries, k=%zu, ef=%zu; hnswlib asked for k/selectivity hits then post-filtered;\n"
              "peer rec' / qps × @ rec': hnswlib oversampled further, by doubling, until it reaches our recall)\n",
              fq, kK, filter_ef);
  std::printf("%-12s %10s %10s %10s %10s %9s %10s %7s %12s\n", "selectivity", "recall", "peer rec", "qps", "peer qps",
              "qps ×", "peer rec'", "oversmp", "qps × @ rec'");
  for (double sel : kSelectivities) {
    Roaring allowed;
    for (uint32_t i = 0; i < base.n; ++i) {
      if (in_subset(i, sel)) allowed.add(i);
    }
    std::vector<std::vector<uint32_t>> ftruth(fq);
    for (size_t q = 0; q < fq; ++q)
      ftruth[q] = exact_top(base, queries.row(q), metric, kK, [&](uint32_t id) { return in_subset(id, sel); }, scratch);

    double rs = 0;
    t0 = now_seconds();
    for (size_t q = 0; q < fq; ++q) {
      auto r = ours.search_with_filter(std::span<const float>(queries.row(q), dim), kK, filter_ef, allowed);
      found.clear();
      for (const auto& h : *r) found.push_back(h.id);
      rs += recall_of(found, ftruth[q]);
    }
    double el = now_seconds() - t0;
    const double ours_rec = rs / fq, ours_qps = fq / el;

    // hnswlib asked for `mult`·k/selectivity hits, then post-filtered to k.
    auto run_peer_filtered = [&](double mult) {
      const size_t want = std::min(base.n, static_cast<size_t>(std::ceil(mult * kK / sel)));
      peer->setEf(std::max(filter_ef, want));
      double rsum = 0;
      double t = now_seconds();
      for (size_t q = 0; q < fq; ++q) {
        auto r = peer->searchKnn(peer_query(queries.row(q), qbuf), want);
        std::vector<std::pair<float, uint32_t>> hits;
        while (!r.empty()) {
          uint32_t id = static_cast<uint32_t>(r.top().second);
          if (allowed.contains(id)) hits.emplace_back(r.top().first, id);
          r.pop();
        }
        std::sort(hits.begin(), hits.end());
        found.clear();
        for (size_t i = 0; i < hits.size() && i < kK; ++i) found.push_back(hits[i].second);
        rsum += recall_of(found, ftruth[q]);
      }
      return Point{rsum / fq, fq / (now_seconds() - t)};
    };
    const Point peer1 = run_peer_filtered(1.0);
    // The smallest oversampling (doubling) at which hnswlib reaches our recall, up to 64×.
    Point peer_eq{0, 0};
    double mult = 1.0;
    for (; mult <= 64.0; mult *= 2) {
      peer_eq = mult == 1.0 ? peer1 : run_peer_filtered(mult);
      if (peer_eq.recall >= ours_rec - 0.0005 || static_cast<size_t>(mult * kK / sel) >= base.n) break;
    }
    std::printf("%-12s %10.4f %10.4f %10.0f %10.0f %9.2f %10.4f %6.0fx %12.2f\n",
                (std::to_string(static_cast<int>(sel * 100)) + " %").c_str(), ours_rec, peer1.recall, ours_qps,
                peer1.qps, ours_qps / peer1.qps, peer_eq.recall, std::min(mult, 64.0), ours_qps / peer_eq.qps);
  }
  delete peer;
  return 0;
}
