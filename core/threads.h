// Threads of the library: one runner for a job split into parts, and a pool of workers
// that the fast engine keeps for its passes.
#ifndef VELK_THREADS_H
#define VELK_THREADS_H

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Runs job(t) for t = 0 .. threads-1 at once, t = 0 on the calling thread; a thread that
// cannot be started (a process limit, no memory) runs its share on the calling thread,
// after part 0.
void RunOnThreads(int threads, const std::function<void(int)> &job);

// Workers that run one job at a time with the calling thread; the job claims chunks.
class ThreadPool {
 public:
  // Starts threads-1 workers beside the calling thread, or as many as can be started (a
  // process or thread limit, no memory for a stack): Threads() tells how many run.
  explicit ThreadPool(int threads) {
    workers_.reserve((size_t)std::max(threads - 1, 0));
    try {
      for (int t = 1; t < threads; t++) workers_.emplace_back([this, t] { Work(t); });
    } catch (const std::exception &) {
    }
  }
  ~ThreadPool() { Stop(); }
  ThreadPool(const ThreadPool &) = delete;
  ThreadPool &operator=(const ThreadPool &) = delete;
  // The calling thread and the workers: 1 .. threads.
  int Threads() const { return (int)workers_.size() + 1; }
  // Runs job(ctx, thread) on every thread and returns when all are done.
  void Run(void (*job)(void *, int), void *ctx) {
    {
      std::lock_guard<std::mutex> lock(m_);
      job_ = job;
      ctx_ = ctx;
      pending_ = (int)workers_.size();
      generation_++;
    }
    wake_.notify_all();
    job(ctx, 0);
    std::unique_lock<std::mutex> lock(m_);
    done_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &w : workers_) w.join();
    workers_.clear();
  }
  void Work(int t) {
    long seen = 0;
    for (;;) {
      void (*job)(void *, int);
      void *ctx;
      {
        std::unique_lock<std::mutex> lock(m_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        job = job_;
        ctx = ctx_;
      }
      job(ctx, t);
      std::lock_guard<std::mutex> lock(m_);
      if (--pending_ == 0) done_.notify_one();
    }
  }
  std::vector<std::thread> workers_;
  std::mutex m_;
  std::condition_variable wake_, done_;
  void (*job_)(void *, int) = nullptr;
  void *ctx_ = nullptr;
  int pending_ = 0;
  long generation_ = 0;
  bool stop_ = false;
};

#endif
