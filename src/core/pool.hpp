// The process-wide data-parallel worker pool.
//
// Created on first use with QUORVANE_NUM_THREADS workers when that variable
// holds a positive integer, otherwise one per hardware thread. parallel_for
// splits an index range into chunks that the workers take in turn while the
// calling thread waits; a job too small to be worth the hand-over runs on the
// calling thread. Bodies must write only their own indices, so results never
// depend on how the range was split. The first failure thrown inside a body
// (qv::Error, std::bad_alloc, ...) stops the remaining chunks and is rethrown
// on the calling thread. Workers never see interpreter objects.
//
// A child created by fork() finds no workers (only the forking thread is
// copied); the pool is then rebuilt on its next use in the child.
#pragma once

#include <cstddef>
#include <utility>

namespace qv {

namespace detail {
using ChunkFn = void (*)(void* ctx, std::size_t begin, std::size_t end);
void run_parallel(std::size_t n, std::size_t grain, ChunkFn fn, void* ctx);
}  // namespace detail

// Calls body(begin, end) on disjoint chunks covering [0, n); `grain` is the
// smallest chunk worth handing to a worker. Jobs of a single grain run inline.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
  auto call = [](void* ctx, std::size_t b, std::size_t e) { (*static_cast<Body*>(ctx))(b, e); };
  detail::run_parallel(n, grain, call, static_cast<void*>(&body));
}

// Rows of an n × width batch, in chunks of a few thousand elements each.
template <class Body>
void parallel_rows(std::size_t n, std::size_t width, Body&& body) {
  constexpr std::size_t kChunkElems = 8192;
  const std::size_t grain = width >= kChunkElems ? 1 : kChunkElems / (width ? width : 1);
  parallel_for(n, grain, std::forward<Body>(body));
}

}  // namespace qv
