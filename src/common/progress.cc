/*
 * Defines the thread-local pointer behind Progress::current(), null until a scope installs one.
 */
#include "common/progress.h"

namespace tarndb {

thread_local Progress* Progress::current_ = nullptr;

}  // namespace tarndb
