#include "client/gtk/main_loop_receiver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/support/log.h"

namespace lumivar::client::gtk::detail {

namespace {
constexpr std::string_view kLog = "lumivar_client::gtk";
}

// The eventfd; shared with the queue's notify hook so that a producer that
// read the hook just before the receiver went still writes to an open fd.
struct Wakeup::Bell {
  Bell() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd < 0) log::fatal(kLog, "eventfd for a main-loop receiver failed");
  }
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;
  ~Bell() { ::close(fd); }

  void ring() const {
    const std::uint64_t one = 1;
    // EAGAIN means the counter is saturated: the fd is readable anyway.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  void drain() const {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }

  const int fd;
};

struct Wakeup::Source {
  GSource base;
  Wakeup* owner;
};

GSourceFuncs Wakeup::funcs_ = {nullptr, nullptr, &Wakeup::dispatch, nullptr, nullptr, nullptr};

Wakeup::Wakeup() : bell_(std::make_shared<Bell>()) {}

Wakeup::~Wakeup() {
  drop_source(idle_);
  drop_source(source_);
}

std::function<void()> Wakeup::notify_hook() const {
  return [bell = bell_] { bell->ring(); };
}

void Wakeup::wait(std::shared_ptr<TaskState> task, void* waiter, TryTake try_take, bool yield) {
  if (source_ == nullptr) {
    source_ = g_source_new(&funcs_, sizeof(Source));
    reinterpret_cast<Source*>(source_)->owner = this;
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    fd_tag_ = g_source_add_unix_fd(source_, bell_->fd, GIOCondition{});
    g_source_attach(source_, task->context);
  }
  if (yield) {
    yielding_ = true;
    idle_ = g_idle_source_new();
    g_source_set_priority(idle_, G_PRIORITY_DEFAULT_IDLE);
    g_source_set_callback(idle_, &Wakeup::idle, this, nullptr);
    g_source_attach(idle_, task->context);
  } else {
    listen(true);
  }
  task_ = std::move(task);
  waiter_ = waiter;
  try_take_ = try_take;
}

void Wakeup::cancel_wait(void* waiter) {
  if (waiter_ != waiter) return;
  waiter_ = nullptr;
  try_take_ = nullptr;
  task_.reset();
  yielding_ = false;
  drop_source(idle_);
  listen(false);
}

void Wakeup::listen(bool on) {
  if (source_ != nullptr) g_source_modify_unix_fd(source_, fd_tag_, on ? G_IO_IN : GIOCondition{});
}

gboolean Wakeup::dispatch(GSource* source, GSourceFunc, gpointer) {
  Wakeup* self = reinterpret_cast<Source*>(source)->owner;
  self->bell_->drain();
  // Readiness seen in the same iteration as a yield began must not cut it short.
  if (!self->yielding_) self->offer();
  return G_SOURCE_CONTINUE;
}

gboolean Wakeup::idle(gpointer data) {
  auto* self = static_cast<Wakeup*>(data);
  self->yielding_ = false;
  g_source_unref(std::exchange(self->idle_, nullptr));
  self->listen(true);
  self->offer();
  return G_SOURCE_REMOVE;
}

void Wakeup::offer() {
  if (waiter_ == nullptr || !try_take_(waiter_)) return;
  listen(false);
  std::shared_ptr<TaskState> task = std::move(task_);
  waiter_ = nullptr;
  try_take_ = nullptr;
  // The task may destroy this receiver before it waits again.
  resume_task(task);
}

}  // namespace lumivar::client::gtk::detail
