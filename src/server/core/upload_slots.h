// Bounds the upload work in progress: at most `overall` uploads at once, at
// most `perClient` of them (reserved or streaming) for one client, so that
// one client key cannot hold every slot by negotiating under made-up dataset
// names, and one at a time per client and dataset. Negotiation reserves a slot for a
// short while (the client streams right after); the stream takes that
// reservation, or a free slot when it has none, and holds it until it ends.
// Only a stream in progress makes the same client and dataset busy: a second
// negotiation while merely reserved renews the reservation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace floe {

class UploadSlots {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { kGranted, kBusy, kSameDataset };

  struct Limits {
    int overall = 16;               // 0 or less: no overall limit
    int perClient = 2;              // 0 or less: no limit per client
    std::chrono::seconds hold{60};  // how long a negotiation's reservation waits for its stream
    // How long a negotiation or a stream waits for a stream of the same
    // client and dataset to end before answering that one is in progress: a
    // client that renegotiates right after its stream's reply (a full after a
    // refused incremental, the next run) must not meet the slot that stream is
    // still giving back, and two runs that negotiated at once are served in turn.
    std::chrono::milliseconds busyWait{5000};
  };

  UploadSlots() = default;
  explicit UploadSlots(Limits limits) : limits_(limits) {}
  virtual ~UploadSlots() = default;

  // The slots of this server alone; SharedUploadSlots (shared_state.h) keeps
  // them in a shared catalogue for every server on it.
  virtual Outcome reserve(const std::string& client, const std::string& dataset, Clock::time_point now = Clock::now());
  virtual Outcome claim(const std::string& client, const std::string& dataset, Clock::time_point now = Clock::now());
  virtual void release(const std::string& client, const std::string& dataset);
  virtual int inUse(Clock::time_point now = Clock::now());

  // Releases a claimed slot when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(UploadSlots* slots, std::string client, std::string dataset)
        : slots_(slots), client_(std::move(client)), dataset_(std::move(dataset)) {}
    Lease(Lease&& o) noexcept
        : slots_(std::exchange(o.slots_, nullptr)), client_(std::move(o.client_)), dataset_(std::move(o.dataset_)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        reset();
        slots_ = std::exchange(o.slots_, nullptr);
        client_ = std::move(o.client_);
        dataset_ = std::move(o.dataset_);
      }
      return *this;
    }
    ~Lease() { reset(); }
    void reset() {
      if (slots_) slots_->release(client_, dataset_);
      slots_ = nullptr;
    }

   private:
    UploadSlots* slots_ = nullptr;
    std::string client_, dataset_;
  };

 protected:
  Limits limits_;

 private:
  struct Entry {
    bool streaming = false;
    Clock::time_point reservedUntil{};
  };
  using Key = std::pair<std::string, std::string>;

  void forgetExpired(Clock::time_point now);
  // Whether a new slot for the client would go beyond a limit.
  bool full(const std::string& client) const;

  std::mutex mu_;
  std::condition_variable released_;
  std::map<Key, Entry> entries_;  // guarded by mu_; one client's entries lie next to each other
};

}  // namespace floe
