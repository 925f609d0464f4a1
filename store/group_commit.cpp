#include "store/group_commit.h"

#include <exception>
#include <vector>

namespace tablebot::store {

BookingResult GroupCommit::Book(BookingRequest request) {
  Waiting mine{std::move(request)};
  std::unique_lock lock(mutex_);
  waiting_.push_back(&mine);
  while (!mine.done) {
    // Taken by a batch under way (and waiting for its outcome), or no batch may start.
    if (mine.taken || batches_under_way_ >= kBatchesAtOnce) {
      mine.wake.wait(lock);
      continue;
    }
    // This thread books the next batch, which holds its own message unless more than a
    // batch arrived before it; then it goes round again.
    ++batches_under_way_;
    std::vector<Waiting*> batch;
    while (!waiting_.empty() && batch.size() < max_batch_) {
      batch.push_back(waiting_.front());
      batch.back()->taken = true;
      waiting_.pop_front();
    }
    lock.unlock();
    // Their threads wait for `done`, so nothing else reads the requests meanwhile.
    std::vector<BookingRequest> requests;
    requests.reserve(batch.size());
    for (Waiting* w : batch) requests.push_back(std::move(w->request));
    std::vector<BookingResult> results(batch.size());  // kFailed unless booked
    // Out of memory, most likely: the waiting threads must still get an answer, and it
    // says why.
    std::string broke_off;
    try {
      results = catalogue_.BookBatch(requests);
    } catch (const std::exception& e) {
      broke_off = e.what();
    } catch (...) {
      broke_off = "an exception of unknown type";
    }
    if (!broke_off.empty()) {
      for (BookingResult& result : results) {
        result = BookingResult{.reason = std::string(kBatchBrokeOff) + ": " + broke_off};
      }
    }
    lock.lock();
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->result = results[i];
      batch[i]->done = true;
      batch[i]->wake.notify_one();
    }
    --batches_under_way_;
    // The oldest still waiting books the next batch.
    if (!waiting_.empty()) waiting_.front()->wake.notify_one();
  }
  return mine.result;
}

}  // namespace tablebot::store
