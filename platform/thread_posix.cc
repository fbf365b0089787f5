/*
 * Runs a function object on a pthread with a given stack size, joined at once or detached, passing
 * it over on the heap so that it outlives the starting call.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <memory>

#include "platform/os_error.h"

namespace vm {
namespace {

void* run_body(void* arg) {
  // Taking ownership first means the body is destroyed on this thread once it has run.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

Result<void> start_thread(std::size_t stack_bytes, std::function<void()> body, bool detached, pthread_t* thread) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Answers the error number itself, not through errno. On failure `owned` still holds the body
  // and frees it.
  int rc = pthread_create(thread, &attr, run_body, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  owned.release();  // the thread owns it now
  return {};
}

}  // namespace

Result<void> run_on_own_thread(std::size_t stack_bytes, std::function<void()> body) {
  pthread_t thread;
  if (auto started = start_thread(stack_bytes, std::move(body), false, &thread); !started) return started;
  pthread_join(thread, nullptr);
  return {};
}

Result<void> start_detached_thread(std::size_t stack_bytes, std::function<void()> body) {
  // The id is dropped, as a detached thread can't be joined.
  pthread_t thread;
  return start_thread(stack_bytes, std::move(body), true, &thread);
}

}  // namespace vm
