// The lock flag of a hash table or tree while callbacks run: set for the
// guard's life, then put back as it was, so that a lookup from inside a
// callback leaves the outer lock in place. The container refuses changes
// while its flag is set.
#pragma once

template <typename Container>
class LockGuard {
 public:
  explicit LockGuard(Container* c) : c_(c), was_(c->locked) { c->locked = true; }
  ~LockGuard() { c_->locked = was_; }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Container* c_;
  bool was_;
};
