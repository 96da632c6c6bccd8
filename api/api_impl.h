// What the API's sources share: the session that owns the exact engine's globals.
#ifndef VELK_API_IMPL_H
#define VELK_API_IMPL_H

#include <velk/velk.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace velk {
namespace detail {

// Holds the process's one session for its lifetime (SessionBusy when another holds it),
// points the library's message stream at `messages` (null: nowhere) and puts every
// setting and mode selector of the library back as it found them when it ends.
class Session {
 public:
  explicit Session(const char *what, FILE *messages = nullptr);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

 private:
  struct Saved;
  std::unique_lock<std::mutex> lock_;
  Saved *saved_;
};

// "what: reason" for an error of one call.
[[noreturn]] void Fail(const std::string &text);

}  // namespace detail
}  // namespace velk

#endif
