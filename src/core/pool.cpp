#include "core/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {
namespace {

constexpr std::size_t kMaxWorkers = 1024;

// One parallel_for call, shared by the workers that take its chunks.
struct Job {
  detail::ChunkFn fn;
  void* ctx;
  std::size_t n;
  std::size_t chunk;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_lock;
  std::exception_ptr error;  // the first failure
};

void drain(Job& job) noexcept {
  while (!job.failed.load(std::memory_order_relaxed)) {
    const std::size_t b = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
    if (b >= job.n) return;
    const std::size_t e = job.n - b > job.chunk ? b + job.chunk : job.n;
    try {
      job.fn(job.ctx, b, e);
    } catch (...) {
      std::lock_guard<std::mutex> lk(job.error_lock);
      if (!job.error) job.error = std::current_exception();
      job.failed.store(true, std::memory_order_relaxed);
    }
  }
}

class Pool {
 public:
  explicit Pool(std::size_t want) {
    threads_.reserve(want);
    for (std::size_t k = 0; k < want; ++k) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // the system refuses more threads: run with those we have
      }
    }
  }
  // Workers run for the life of the process; the pool is never destroyed.
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Every worker checks in once per job, so the job may live on the caller's stack.
  void run(Job& job) {
    std::unique_lock<std::mutex> lk(m_);
    job_ = &job;
    pending_ = threads_.size();
    ++generation_;
    wake_.notify_all();
    done_.wait(lk, [this] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  void work() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      wake_.wait(lk, [&] { return generation_ != seen; });
      seen = generation_;
      Job* job = job_;
      lk.unlock();
      drain(*job);
      lk.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable wake_, done_;
  Job* job_ = nullptr;
  std::size_t pending_ = 0;
  std::uint64_t generation_ = 0;
};

// Held while a job runs and while the pool is created; a caller that finds it
// taken (a nested call from a worker, another thread's job, a fork in
// progress) runs its job inline instead of waiting.
std::mutex g_lock;
Pool* g_pool = nullptr;

void before_fork() { g_lock.lock(); }
void after_fork_parent() { g_lock.unlock(); }
// Only the forking thread exists in the child: the old pool's workers are gone,
// so it is abandoned (not destroyed: its thread handles are still joinable) and
// the next job builds a new one.
void after_fork_child() {
  g_pool = nullptr;
  g_lock.unlock();
}

std::size_t configured_workers() {
  if (const char* s = std::getenv("QUORVANE_NUM_THREADS")) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (end != s && *end == '\0' && v > 0) return std::min<unsigned long long>(v, kMaxWorkers);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw, 1, kMaxWorkers);
}

// Called with g_lock held.
Pool& the_pool() {
  static const bool registered = pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;
  (void)registered;
  if (!g_pool) g_pool = new Pool(configured_workers());
  return *g_pool;
}

}  // namespace

namespace detail {

void run_parallel(std::size_t n, std::size_t grain, ChunkFn fn, void* ctx) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  if (n <= grain) return fn(ctx, 0, n);
  std::unique_lock<std::mutex> lk(g_lock, std::try_to_lock);
  if (!lk.owns_lock()) return fn(ctx, 0, n);
  Pool& pool = the_pool();
  const std::size_t workers = pool.size();
  if (workers == 0) {
    lk.unlock();
    return fn(ctx, 0, n);
  }
  // A few chunks per worker keeps them busy when rows cost unevenly.
  const std::size_t per = (n + workers * 4 - 1) / (workers * 4);
  Job job;
  job.fn = fn;
  job.ctx = ctx;
  job.n = n;
  job.chunk = std::max(grain, per);
  pool.run(job);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace detail
}  // namespace qv
