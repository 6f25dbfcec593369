#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vornlib_core::logger {

// Bounded multi-producer, single-consumer queue with timed receive and a close signal.
//
// Shape. Each producer thread gets a ring of its own on its first push: only that thread writes the ring's slots
// and tails, and a push takes no mutex. A push still writes two lines that every producer writes: each push does
// one sequentially consistent fetch_add on stamps_ (the order, O1-O3, and the wake-up, W2, rest on it), and each
// chunk of room costs one compare-and-swap on reserved_ (W3). Both are locked instructions on a shared line: with
// several producers the line moves between their cores, and at the fetch_add a push waits until its own earlier
// stores, the slot it filled among them, have reached its cache.
// A ring is a chain of segments of slots; when its segment is full and the queue still has room, the producer
// links one twice the size (at most kMaxSegment) and carries on there. Drained segments go back to their ring as
// spares, enough of them for a full queue of the default capacity, so a lasting backlog allocates nothing; a ring
// keeps the spares its longest backlog needed, and after a quiet spell the consumer asks for a small segment again.
// Room is counted once for the whole queue (reserved_): a ring takes it in chunks and spends it locally, so a queue
// may report full up to one chunk per ring early; below kChunkedCapacity the chunk is one message (one
// compare-and-swap per push) and the bound is exact. Capacity 0 makes a hand-over point: a push succeeds only while
// the consumer is waiting and nothing is in flight. Taken values are not destroyed: a slot keeps its value until the
// producer comes round to it again, so strings keep their storage.
//
// Order (why nothing is reordered, skipped or handed out twice):
//  O1. A push fills its slot, then takes a stamp with stamps_.fetch_add(1), then publishes the slot with a
//      release store of its segment's tail. A push that got a stamp always publishes it (O4 is the only
//      exception, and those stamps lie beyond the end). So the stamps below stamps_ are dense.
//  O2. All pushes modify the one atomic stamps_, so if push A happens before push B, A's stamp is the smaller.
//  O3. Within one ring stamps rise, since one thread pushes in program order and segments are read in link
//      order. The consumer keeps next_ and hands out a message only when its stamp is next_, then adds one;
//      the message stamped next_ can only be at the head of its ring. A stamp taken but not yet published
//      makes the consumer wait (yielding) rather than pass it.
// Publication: the consumer reads a tail with acquire before the slots below it, and gives slots back with a
// release store of the head, which the producer reads with acquire before filling a slot again. A producer
// stores a segment's next link (release) after its last publication there; the consumer, having seen the link,
// reads the tail once more before it leaves the segment. It resets a drained segment only after the batch that
// pointed into it is done, and hands it back with a release exchange that the producer's acquire exchange reads.
//
// Wake-up (why a waiting consumer is always woken):
//  W1. The consumer sleeps only under wait_mutex_, after storing waiting_ = true and then finding
//      stamps_ == next_ (both seq_cst), and it keeps the mutex until the wait has begun.
//  W2. A producer's fetch_add on stamps_ (seq_cst) comes before its load of waiting_ (seq_cst). If the
//      consumer's load missed that fetch_add, then in the single order of seq_cst operations the consumer's
//      store precedes its load, which precedes the fetch_add, which precedes the producer's load: the
//      producer sees waiting_ set (or a later value stored by an awake consumer or by a producer that notifies)
//      and notifies under wait_mutex_, so the notification cannot fall before the wait.
//  W3. Blocked producers mirror it: a producer counts itself in blocked_ and then reads reserved_; the consumer
//      lowers reserved_ and then reads blocked_, notifying when it is not zero. A closing thread wakes all.
//
// Close (what happens to messages in flight):
//  O4. close() sets kClosed in stamps_ with fetch_or and records the stamp it found there as end_. A push whose
//      fetch_add returns a value with kClosed set publishes nothing and reports Closed; every push with a
//      stamp below end_ reports Ok and is handed out, because the consumer reports Closed (or
//      take_all_or_close returns false) only once next_ reaches end_.
template <class T>
class BoundedQueue {
  struct Slot {
    std::uint64_t stamp = 0;
    T value{};
  };

  struct Segment {
    explicit Segment(std::size_t size) : slots(new Slot[size]), mask(size - 1) {}
    std::unique_ptr<Slot[]> slots;
    const std::size_t mask;
    std::atomic<Segment*> next{nullptr};             // producer, once: where it went on
    alignas(64) std::atomic<std::uint64_t> tail{0};  // producer: published slots
    alignas(64) std::atomic<std::uint64_t> head{0};  // consumer: slots given back
  };

  struct Ring {
    explicit Ring(std::size_t size) : seg(new Segment(size)), cseg(seg) {}
    ~Ring() {
      for (Segment* s = cseg; s != nullptr;) delete std::exchange(s, s->next.load(std::memory_order_relaxed));
      for (auto& s : spares) delete s.load();
    }
    // Producer only (read by the consumer once `abandoned` is seen).
    Segment* seg;
    std::uint64_t tail = 0;
    std::uint64_t head_seen = 0;
    std::uint64_t budget = 0;  // room taken from reserved_ and not spent yet
    std::atomic<bool> abandoned{false};
    std::atomic<bool> shrink{false};  // set by the consumer after a quiet spell
    // Drained segments handed back, strings and all: 16 of the largest hold twice the default capacity, which a
    // full queue keeps live (queued, and the batch the consumer holds).
    std::array<std::atomic<Segment*>, 16> spares{};
    // Consumer only.
    alignas(64) Segment* cseg;
    std::uint64_t cpos = 0;   // next slot to hand out in cseg
    std::uint64_t cend = 0;   // tail of cseg as last read
    std::uint64_t chead = 0;  // head of cseg as last stored
    bool drop = false;        // abandoned and drained: to be let go
  };

  // The rings of one thread, one per queue it has pushed to; flags them abandoned when the thread ends.
  struct ThreadRings {
    struct Entry {
      std::uint64_t queue;
      std::shared_ptr<Ring> ring;
      std::shared_ptr<std::atomic<bool>> queue_gone;
    };
    std::vector<Entry> entries;
    ~ThreadRings() {
      for (auto& e : entries) e.ring->abandoned.store(true, std::memory_order_release);
    }
  };

 public:
  enum class PushResult { Ok, Full, Closed };
  enum class PopResult { Ok, Timeout, Closed };

  // What the consumer took, in queue order; valid until the consumer's next call.
  class Batch {
   public:
    auto begin() const { return order_.begin(); }
    auto end() const { return order_.end(); }
    std::size_t size() const { return order_.size(); }
    T& operator[](std::size_t i) const { return order_[i].get(); }

   private:
    friend class BoundedQueue;
    std::vector<std::reference_wrapper<T>> order_;
  };

  explicit BoundedQueue(std::uint64_t capacity)
      : capacity_(capacity),
        chunk_(capacity >= kChunkedCapacity ? kChunk : 1),
        // Room comes back when the consumer takes a batch, slots when it is done with it: a segment of twice the
        // capacity holds both.
        max_segment_(std::bit_ceil(std::clamp<std::uint64_t>(std::min(capacity, kMaxSegment) * 2, 1, kMaxSegment))),
        first_segment_(std::min(max_segment_, kFirstSegment)) {}
  ~BoundedQueue() {
    queue_gone_->store(true, std::memory_order_release);
    for (auto [ring, s] : retired_) delete s;
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // `fill(T& slot)` must make `slot` the new message; the slot may hold a spent value whose storage it can
  // reuse. Called once room is secured; a push it throws from takes nothing. Never waits.
  template <class F>
  PushResult try_push_with(F&& fill) {
    if (closed_.load(std::memory_order_relaxed)) return PushResult::Closed;
    Ring& r = my_ring();
    if (r.budget == 0 && !reserve(r)) return PushResult::Full;
    Segment* s = r.seg;
    if (r.shrink.load(std::memory_order_relaxed)) s = shrink(r);
    if (r.tail - r.head_seen > s->mask) {
      r.head_seen = s->head.load(std::memory_order_acquire);
      // Room is bounded by reserved_; a segment only bounds what fits before the next link.
      if (r.tail - r.head_seen > s->mask) s = link(r, std::min<std::uint64_t>((s->mask + 1) * 2, max_segment_));
    }
    Slot& slot = s->slots[r.tail & s->mask];
    fill(slot.value);
    // O1, O2: filled, then stamped from the one counter, then published.
    const std::uint64_t stamp = stamps_.fetch_add(1, std::memory_order_seq_cst);
    if (stamp & kClosed) return PushResult::Closed;  // O4: beyond end_, never handed out
    --r.budget;
    slot.stamp = stamp;
    s->tail.store(++r.tail, std::memory_order_release);
    // W2: this load follows the fetch_add above in the single seq_cst order.
    if (waiting_.load(std::memory_order_seq_cst) && waiting_.exchange(false)) {
      std::lock_guard wait_lock(wait_mutex_);
      not_empty_.notify_one();
    }
    return PushResult::Ok;
  }

  // As try_push_with, but waits as long as needed for room.
  template <class F>
  PushResult push_with(F&& fill) {
    for (;;) {
      const PushResult result = try_push_with(fill);
      if (result != PushResult::Full) return result;
      std::unique_lock wait_lock(wait_mutex_);
      blocked_.fetch_add(1, std::memory_order_seq_cst);  // W3: counted before has_room() reads reserved_
      not_full_.wait(wait_lock, [&] { return closed_.load() || has_room(); });
      blocked_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  PushResult try_push(T&& value) {
    return try_push_with([&](T& slot) { slot = std::move(value); });
  }
  PushResult push(T&& value) {
    return push_with([&](T& slot) { slot = std::move(value); });
  }

  // Consumer only. Fills `batch` with messages in queue order, waiting at most `timeout` for the first one.
  // Ok means batch.size() > 0.
  PopResult pop_all(Batch& batch, std::chrono::milliseconds timeout) {
    const bool small_batch = batch.size() < kSmallBatch;
    release(batch);
    if (capacity_ >= kChunkedCapacity) {
      // A consumer faster than its producers would take one message per round; letting a few microseconds of
      // traffic gather first keeps the rings' cache lines quiet.
      if (small_batch && has_work()) spin(kGather, false);
      spin(kSpin, true);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!has_work() && !wait_for_work(deadline)) {
        if (closed_.load()) return PopResult::Closed;
        // Quiet for a whole timeout: rings that grew for a burst may go back to a small segment.
        for (Ring* r : mine_) {
          if (r->cseg->mask + 1 > first_segment_) r->shrink.store(true, std::memory_order_relaxed);
        }
        return PopResult::Timeout;
      }
      collect(batch);
      if (batch.size() != 0) return PopResult::Ok;
      std::this_thread::yield();  // a stamped message is on its way (O1)
    }
  }

  // Consumer only, never waits. Takes what is queued and returns true; when nothing is queued, closes the queue
  // and returns false once everything stamped before the close has been handed out (O4).
  bool take_all_or_close(Batch& batch) {
    release(batch);
    for (;;) {
      if (!has_work()) {
        close();
        if (!has_work()) return false;
      }
      collect(batch);
      if (batch.size() != 0) return true;
      std::this_thread::yield();
    }
  }

  void close() {
    // O4: the stamp found here is the end; later pushes see kClosed in theirs.
    if (!(stamps_.load() & kClosed)) {
      const std::uint64_t at = stamps_.fetch_or(kClosed);
      if (!(at & kClosed)) end_.store(at, std::memory_order_release);
    }
    closed_.store(true);
    std::lock_guard wait_lock(wait_mutex_);
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // Consumer side, after close: destroys whatever is still queued, so that nothing waits on it.
  void clear() {
    Batch batch;
    release(batch);
    for (;;) {
      collect(batch);
      const bool none = batch.size() == 0;
      if (none && !has_work()) return;
      for (T& value : batch) value = T{};
      release(batch);
      if (none) std::this_thread::yield();
    }
  }

  // For a dying process, once the consumer has stopped (or is the caller): calls f(value) for every message
  // published and not yet taken, in stamp order, up to the stamps given out when it was called. Allocates
  // nothing and waits on no lock, so a signal handler may call it; the consumer must not run afterwards.
  template <class F>
  void visit_unconsumed(F&& f) {
    const std::uint64_t s = stamps_.load(std::memory_order_seq_cst);
    const std::uint64_t end = s & kClosed ? end_.load(std::memory_order_acquire) : s;
    // The full list when no producer is registering right now, else the consumer's copy of it. try_lock never
    // waits, and fails when the caller itself holds the mutex.
    const bool locked = rings_mutex_.try_lock();
    auto visit = [&](auto& rings, auto ring_of) {
      for (;;) {
        Ring* best = nullptr;
        for (auto& entry : rings) {
          Ring& r = ring_of(entry);
          if (peek(r) && at_cursor(r).stamp < end && (best == nullptr || at_cursor(r).stamp < at_cursor(*best).stamp))
            best = &r;
        }
        if (best == nullptr) return;
        f(at_cursor(*best).value);
        ++best->cpos;
      }
    };
    if (locked) {
      visit(rings_, [](const std::shared_ptr<Ring>& r) -> Ring& { return *r; });
      rings_mutex_.unlock();
    } else {
      visit(mine_, [](Ring* r) -> Ring& { return *r; });
    }
  }

  bool closed() const { return closed_.load(); }
  // Producers waiting in push_with for room right now.
  std::uint64_t blocked_producers() const { return blocked_.load(); }

 private:
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kNoEnd = ~std::uint64_t{0};
  static constexpr std::uint64_t kChunkedCapacity = 4096;
  static constexpr std::uint64_t kChunk = 64;
  static constexpr std::uint64_t kFirstSegment = 256;
  static constexpr std::uint64_t kMaxSegment = 16384;
  // How long the consumer polls before it sleeps: under steady traffic it never needs waking, which would cost
  // a system call per message.
  static constexpr auto kSpin = std::chrono::microseconds(50);
  static constexpr auto kGather = std::chrono::microseconds(20);
  static constexpr std::size_t kSmallBatch = 64;

  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // The calling thread's ring, registered on its first push.
  Ring& my_ring() {
    thread_local std::uint64_t last_queue = 0;
    thread_local Ring* last_ring = nullptr;
    if (last_queue == id_) return *last_ring;
    thread_local ThreadRings mine;
    std::erase_if(mine.entries, [](const auto& e) { return e.queue_gone->load(std::memory_order_acquire); });
    auto it = std::find_if(mine.entries.begin(), mine.entries.end(), [&](const auto& e) { return e.queue == id_; });
    if (it == mine.entries.end()) {
      auto ring = std::make_shared<Ring>(first_segment_);
      {
        std::lock_guard lock(rings_mutex_);
        rings_.push_back(ring);
        rings_gen_.fetch_add(1, std::memory_order_release);
      }
      it = mine.entries.insert(mine.entries.end(), {id_, std::move(ring), queue_gone_});
    }
    last_queue = id_;
    last_ring = it->ring.get();
    return *last_ring;
  }

  // Producer: goes on in a fresh segment of `size` slots, the spare one if it has that size.
  Segment* link(Ring& r, std::size_t size) {
    Segment* s = nullptr;
    for (auto& spare : r.spares) {
      if ((s = spare.exchange(nullptr, std::memory_order_acquire)) != nullptr) break;
    }
    if (s == nullptr || s->mask + 1 != size) {
      delete s;
      s = new Segment(size);
    }
    r.seg->next.store(s, std::memory_order_release);
    r.seg = s;
    r.tail = r.head_seen = 0;
    return s;
  }

  Segment* shrink(Ring& r) {
    r.shrink.store(false, std::memory_order_relaxed);
    if (r.seg->head.load(std::memory_order_acquire) != r.tail || r.seg->mask + 1 <= first_segment_) return r.seg;
    return link(r, first_segment_);
  }

  // How much the whole queue may hold right now; a hand-over queue holds one message while the consumer waits.
  std::uint64_t current_capacity() const { return capacity_ != 0 ? capacity_ : waiting_.load() ? 1 : 0; }

  // Producer: moves up to one chunk of room from the whole capacity to its ring.
  bool reserve(Ring& r) {
    const std::uint64_t cap = current_capacity();
    std::uint64_t taken = reserved_.load(std::memory_order_seq_cst);
    for (;;) {
      if (taken >= cap) return false;
      const std::uint64_t want = std::min(chunk_, cap - taken);
      if (reserved_.compare_exchange_weak(taken, taken + want, std::memory_order_seq_cst)) {
        r.budget += want;
        return true;
      }
    }
  }

  bool has_room() const { return reserved_.load(std::memory_order_seq_cst) < current_capacity(); }

  // One past the last stamp that will be handed out as things stand: stamps_ (dense below it, O1), or end_ once
  // closed (O4).
  std::uint64_t limit() const {
    const std::uint64_t s = stamps_.load(std::memory_order_seq_cst);
    if (!(s & kClosed)) return s;
    std::uint64_t end;
    while ((end = end_.load(std::memory_order_acquire)) == kNoEnd) std::this_thread::yield();
    return end;
  }

  bool has_work() const { return limit() != next_; }

  // Sleeps until a message is stamped or the deadline passes; false on timeout or close with nothing queued.
  bool wait_for_work(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock wait_lock(wait_mutex_);
    for (;;) {
      if (has_work()) return true;
      if (closed_.load()) return false;
      // W1: waiting_ is stored before has_work() reads stamps_ below, and wait_mutex_ is held until the wait.
      waiting_.store(true, std::memory_order_seq_cst);
      // A hand-over queue has room exactly while we wait: let blocked producers in.
      if (capacity_ == 0 && blocked_.load(std::memory_order_seq_cst) != 0) not_full_.notify_all();
      if (has_work()) {
        waiting_.store(false);
        return true;
      }
      const bool timed_out = not_empty_.wait_until(wait_lock, deadline) == std::cv_status::timeout;
      waiting_.store(false);
      if (timed_out) return has_work();
    }
  }

  void refresh_rings() {
    if (rings_gen_.load(std::memory_order_acquire) == mine_gen_) return;
    std::lock_guard lock(rings_mutex_);
    mine_.clear();
    for (const auto& r : rings_) mine_.push_back(r.get());
    mine_gen_ = rings_gen_.load(std::memory_order_relaxed);
  }

  // Consumer: true when `r` has a published message at its cursor, stepping into its next segment if needed.
  bool ready(Ring& r) {
    if (r.cpos != r.cend) return true;
    r.cend = r.cseg->tail.load(std::memory_order_acquire);
    if (r.cpos != r.cend) return true;
    Segment* next = r.cseg->next.load(std::memory_order_acquire);
    if (next == nullptr) return false;
    r.cend = r.cseg->tail.load(std::memory_order_acquire);
    if (r.cpos != r.cend) return true;
    retired_.push_back({&r, r.cseg});  // the batch may still point into it
    r.cseg = next;
    r.cpos = r.chead = 0;
    r.cend = next->tail.load(std::memory_order_acquire);
    return r.cpos != r.cend;
  }

  Slot& at_cursor(Ring& r) { return r.cseg->slots[r.cpos & r.cseg->mask]; }

  // As ready(), for visit_unconsumed: steps into the next segment without retiring the old one (no allocation),
  // and leaves the heads alone, so that no producer reuses a slot being read.
  bool peek(Ring& r) {
    for (;;) {
      if (r.cpos != r.cend) return true;
      r.cend = r.cseg->tail.load(std::memory_order_acquire);
      if (r.cpos != r.cend) return true;
      Segment* next = r.cseg->next.load(std::memory_order_acquire);
      if (next == nullptr) return false;
      r.cend = r.cseg->tail.load(std::memory_order_acquire);
      if (r.cpos != r.cend) return true;
      r.cseg = next;
      r.cpos = r.chead = 0;
      r.cend = 0;
    }
  }

  // Hands out, in stamp order, everything stamped below the limit up to the first stamp not yet published.
  // Every tail is read once per round: the lines producers write stay with them meanwhile.
  void collect(Batch& batch) {
    refresh_rings();
    const std::uint64_t limit = this->limit();
    const std::size_t n = mine_.size();
    // Made as large as one largest segment at once; a longer backlog grows it once, and it keeps that size.
    if (batch.order_.capacity() == 0) batch.order_.reserve(std::min<std::uint64_t>(capacity_ + 1, kMaxSegment));
    for (Ring* r : mine_) ready(*r);
    // O3: the message stamped next_ can only be at the head of its ring.
    auto holds_next = [&](Ring& r) {
      if (r.cpos == r.cend && (r.cseg->next.load(std::memory_order_relaxed) == nullptr || !ready(r))) return false;
      return at_cursor(r).stamp == next_;
    };
    if (last_ >= n) last_ = 0;
    while (next_ != limit) {
      std::size_t i = 0;
      for (std::size_t at = last_; i < n && !holds_next(*mine_[at]); ++i) at = at + 1 == n ? 0 : at + 1;
      if (i == n) break;
      last_ = last_ + i >= n ? last_ + i - n : last_ + i;
      Ring& r = *mine_[last_];
      // One ring holds runs of consecutive stamps; take the run without looking at the others.
      do {
        batch.order_.push_back(at_cursor(r).value);
        ++r.cpos;
        ++next_;
      } while (next_ != limit && holds_next(r));
    }
    give_room(batch.order_.size());
  }

  void give_room(std::uint64_t n) {
    if (n == 0) return;
    reserved_.fetch_sub(n, std::memory_order_seq_cst);  // W3: lowered before blocked_ is read
    if (blocked_.load(std::memory_order_seq_cst) != 0) {
      std::lock_guard wait_lock(wait_mutex_);
      not_full_.notify_all();
    }
  }

  // Gives the last batch's slots back, and lets go of the rings of threads that have ended.
  void release(Batch& batch) {
    batch.order_.clear();
    std::uint64_t freed = 0;
    bool dropped = false;
    for (Ring* r : mine_) {
      if (r->chead != r->cpos) r->cseg->head.store(r->chead = r->cpos, std::memory_order_release);
      // Abandoned before drained: the producer's last stores precede the flag, so the tail read after it is final.
      r->drop = r->abandoned.load(std::memory_order_acquire) && !ready(*r) && r->cseg->next.load() == nullptr;
      if (r->drop) freed += r->budget;
      dropped = dropped || r->drop;
    }
    for (auto [ring, s] : retired_) {
      if (ring->drop) {
        delete s;
        continue;
      }
      // Under a lasting backlog a ring goes through segments of the largest size: it gets them back.
      s->tail.store(0, std::memory_order_relaxed);
      s->head.store(0, std::memory_order_relaxed);
      s->next.store(nullptr, std::memory_order_relaxed);
      for (auto& spare : ring->spares) {
        Segment* none = nullptr;
        if (spare.compare_exchange_strong(none, s, std::memory_order_release)) s = nullptr;
        if (s == nullptr) break;
      }
      delete s;
    }
    retired_.clear();
    if (dropped) {
      std::unique_lock lock(rings_mutex_);
      std::erase_if(rings_, [](const auto& r) { return r->drop; });
      rings_gen_.fetch_add(1, std::memory_order_release);
      lock.unlock();
      refresh_rings();  // mine_ pointed at the rings just freed
    }
    give_room(freed);
  }

  // Polls for `span`, or with `until_work` until something is stamped, whichever comes first.
  void spin(std::chrono::microseconds span, bool until_work) {
    const auto until = std::chrono::steady_clock::now() + span;
    for (int i = 1; !(until_work && has_work()); ++i) {
      cpu_relax();
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
    }
  }

  const std::uint64_t capacity_;
  const std::uint64_t chunk_;
  const std::uint64_t max_segment_;
  const std::uint64_t first_segment_;
  const std::uint64_t id_ = [] {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }();
  const std::shared_ptr<std::atomic<bool>> queue_gone_ = std::make_shared<std::atomic<bool>>(false);

  // Producers and consumer.
  alignas(64) std::atomic<std::uint64_t> stamps_{0};    // next stamp, | kClosed once closed
  alignas(64) std::atomic<std::uint64_t> reserved_{0};  // queued messages plus unspent budgets
  alignas(64) std::atomic<bool> waiting_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> end_{kNoEnd};  // stamps_ when it was closed
  std::atomic<std::uint64_t> blocked_{0};
  std::mutex wait_mutex_;  // for the two condition variables only
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::mutex rings_mutex_;  // guards rings_
  std::vector<std::shared_ptr<Ring>> rings_;
  std::atomic<std::uint64_t> rings_gen_{0};

  // Consumer only.
  alignas(64) std::vector<Ring*> mine_;
  std::uint64_t mine_gen_ = 0;
  std::uint64_t next_ = 0;  // the stamp handed out next
  std::size_t last_ = 0;    // index in mine_ of the ring that held the latest stamp
  std::vector<std::pair<Ring*, Segment*>> retired_;
};

}  // namespace vornlib_core::logger
