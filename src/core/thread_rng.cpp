/*
 * Keeps one xoshiro256** state per thread, drawn from without a lock. A stream seeds itself on its
 * first draw, and again whenever the shared fork counter differs from the value it recorded. The
 * first seeding registers the handler that bumps that counter in a fork child. draw_index bounds
 * raw 64-bit draws by rejection.
 */
#include "core/thread_rng.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace qv {
namespace {

// Bumped in a fork child so that every thread's stream reseeds there.
std::atomic<std::uint64_t> fork_generation{0};

void on_fork_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// xoshiro256** seeded from getrandom (falling back on clock and thread id).
struct Stream {
  std::uint64_t s[4] = {0, 0, 0, 0};
  // Starts at ~0 while the counter starts at 0, so the first draw always seeds.
  std::uint64_t generation = ~0ull;

  void seed() {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             std::hash<std::thread::id>{}(std::this_thread::get_id());
    }
    for (auto& w : s) w = splitmix(seed);
  }
  std::uint64_t next() {
    const std::uint64_t g = fork_generation.load(std::memory_order_relaxed);
    if (g != generation) {
      // A function-local static, so the handler is registered once per process, by whichever
      // thread seeds first.
      static const int registered = pthread_atfork(nullptr, nullptr, on_fork_child);
      (void)registered;
      seed();
      generation = g;
    }
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

thread_local Stream stream;

}  // namespace

std::uint32_t next_u32() { return static_cast<std::uint32_t>(stream.next() >> 32); }

std::uint64_t draw_index(std::uint64_t lo, std::uint64_t hi) {
  const std::uint64_t span = hi - lo;
  // The full 64-bit range, where span + 1 would wrap to zero.
  if (span == ~0ull) return stream.next();
  const std::uint64_t n = span + 1;
  // Example: n = 6 gives limit = 2^64 − 4, a multiple of 6, so accepted draws hit each residue
  // equally often.
  const std::uint64_t limit = ~0ull - (~0ull % n);  // reject the biased tail
  std::uint64_t x;
  do x = stream.next();
  while (x >= limit);
  return lo + x % n;
}

}  // namespace qv
