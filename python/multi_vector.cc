// Multi-vector calls: each converts, releases the interpreter lock, takes the handle's lock
// shared and makes one store call.
#include "multi_vector.h"

#include <shared_mutex>
#include <utility>

#include "convert.h"
#include "interrupt.h"

namespace tarndb::python {

size_t set_multi_vector_items(VectorDatabase& db, std::vector<MultiVectorItem> items,
                              nb::handle progress) {
  ProgressReporter reporter(progress, "set", "doc");
  HandleBorrow borrow(db);
  auto written = call_write_interruptible(db.inner, &reporter, [&](VectorStore& store) {
    // The items are moved into the store, so this lambda can run only once.
    return store.store_items(std::move(items));
  });
  // convert_error has to throw here, because value() holds a count only on success.
  if (!written.ok()) convert_error(written.status());
  return written.value();
}

nb::list search_multi_vector(VectorDatabase& db, std::vector<std::vector<float>> tokens, size_t k,
                             const SearchOptions& options) {
  HandleBorrow borrow(db);
  Status status;
  std::vector<SearchResult> hits;
  // Copied out under the store lock for results_to_py, which runs after that lock is gone.
  Metric metric = Metric::InnerProduct;
  {
    std::shared_ptr<SharedInner> shared = db.inner;
    // Declared before the store lock so that it is destroyed after it: the store lock is dropped
    // first and the interpreter lock retaken second. In the other order this thread could wait for
    // the interpreter while holding the store lock, and deadlock with a thread doing the reverse.
    nb::gil_scoped_release release;
    status = ensure_index_ready_nogil(*shared);
    if (status.ok()) {
      std::shared_lock lock(shared->mu);
      const VectorStore& store = *shared->inner.store;
      metric = store.metric();
      Result<std::vector<SearchResult>> found = store.query_with_options(tokens, k, options);
      if (found.ok()) {
        hits = std::move(found).value();
      } else {
        status = found.status();
      }
    }
  }
  if (!status.ok()) convert_error(status);
  return results_to_py(hits, metric);
}

}  // namespace tarndb::python
