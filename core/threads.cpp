// The runner of a job in parts on threads of their own.
#include "threads.h"

#include <algorithm>
#include <exception>

void RunOnThreads(int threads, const std::function<void(int)> &job) {
  std::vector<std::thread> pool;
  int started = 1;
  try {
    pool.reserve((size_t)std::max(threads - 1, 0));
    for (; started < threads; started++) pool.emplace_back(job, started);
  } catch (const std::exception &) {  // a process limit: the calling thread does the rest
  }
  job(0);
  for (int t = started; t < threads; t++) job(t);
  for (std::thread &t : pool) t.join();
}
