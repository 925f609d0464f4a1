// Running work on the thread of a QObject (a QThread's event loop) from any other thread.
//
// Qt's own event queue orders the hand-off, but Qt is not built for ThreadSanitizer, so
// that ordering is invisible to it. Every hand-off therefore also passes through one
// process-wide mutex: the caller holds it while the call is queued (the work's captures
// are written then), and the callee takes it before it reads them. The mutex is held only
// for those two moments, never while work runs.
#pragma once

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace tablebot::platform {

inline std::mutex& QtHandoffMutex() {
  static std::mutex mutex;
  return mutex;
}

// Queues `work` to run on `context`'s thread and returns at once. Dropped when the context
// is deleted before it runs.
template <typename Work>
void PostToThread(QObject* context, Work work) {
  std::lock_guard lock(QtHandoffMutex());
  QMetaObject::invokeMethod(
      context,
      [work = std::move(work)]() mutable {
        { std::lock_guard seen(QtHandoffMutex()); }
        work();
      },
      Qt::QueuedConnection);
}

// Runs `work` on `context`'s thread and waits for it to finish. The thread must be running
// its event loop and must not be the calling thread.
template <typename Work>
void CallOnThread(QObject* context, Work work) {
  struct Done {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
  } done;
  PostToThread(context, [&done, work = std::move(work)]() mutable {
    work();
    std::lock_guard lock(done.mutex);
    done.done = true;
    done.finished.notify_one();
  });
  std::unique_lock lock(done.mutex);
  done.finished.wait(lock, [&] { return done.done; });
}

// A thread running a Qt event loop, with one QObject living there as the parent and
// context of whatever the owner creates on it. A plain std::thread (adopted by Qt), not a
// QThread: starting and joining it are then ordinary thread operations.
class QtEventThread {
 public:
  QtEventThread() {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return context_ != nullptr; });
  }
  ~QtEventThread() { Stop(); }
  QtEventThread(const QtEventThread&) = delete;
  QtEventThread& operator=(const QtEventThread&) = delete;

  // Lives on the thread until Stop; its children are deleted there when the loop ends.
  QObject* context() const { return context_; }

  // Ends the loop, deletes the context with its children on the thread and joins it.
  // Nothing may be posted to the context afterwards. Idempotent; not from the thread.
  void Stop() {
    if (!thread_.joinable()) return;
    QEventLoop* loop = loop_;
    CallOnThread(context_, [loop] { loop->quit(); });
    thread_.join();
  }

 private:
  void Run() {
    QEventLoop loop;
    auto* context = new QObject;
    {
      std::lock_guard lock(mutex_);
      loop_ = &loop;
      context_ = context;
    }
    started_.notify_all();
    loop.exec();
    delete context;
  }

  std::mutex mutex_;
  std::condition_variable started_;
  QEventLoop* loop_ = nullptr;  // set once by the thread before the constructor returns
  QObject* context_ = nullptr;  // likewise
  std::thread thread_;
};

}  // namespace tablebot::platform
