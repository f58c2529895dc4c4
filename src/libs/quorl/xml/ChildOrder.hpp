#ifndef LIBS_QUORL_XML_CHILDORDER_HPP
#define LIBS_QUORL_XML_CHILDORDER_HPP

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace libs::quorl::xml {

// The order the element sorts produce. They are a selection sort by exchanges:
// the smallest eligible item (the earliest of equals) is rotated to the front,
// then each later position in turn receives the smallest eligible item at or
// after it, exchanged into place. Exchanges make the result unstable, and callers
// rely on that exact order, so it is reproduced here exactly; a tournament tree
// over the positions finds each smallest item in logarithmic time, so sorting n
// children takes O(n log n) comparisons instead of O(n^2).
//
// Items are the numbers 0..n-1; less(a, b) orders eligible items strictly.
class ChildOrder {
 public:
  ChildOrder() = delete;

  // The resulting order: position -> item. Identity when no item is eligible.
  template <typename Eligible, typename Less>
  static std::vector<size_t> sort(size_t n, Eligible eligible, Less less) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    Tree<Eligible, Less> tree(order, eligible, less);
    std::optional<size_t> first = tree.smallestFrom(0);
    if (!first) return order;
    // Rotate: the smallest leads, the ring order is kept.
    std::vector<size_t> rotated(n);
    for (size_t i = 0; i < n; ++i) rotated[i] = order[(*first + i) % n];
    order = std::move(rotated);
    tree.rebuild();
    for (size_t p = 1; p + 1 < n; ++p) {
      std::optional<size_t> m = tree.smallestFrom(p);
      if (!m) break;  // nothing eligible is left after p
      if (*m != p) {
        std::swap(order[p], order[*m]);
        tree.exchanged(p, *m);
      }
    }
    return order;
  }

 private:
  // Tournament tree: each node holds the winning position of its range.
  template <typename Eligible, typename Less>
  class Tree {
   public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    Tree(const std::vector<size_t>& order, Eligible& eligible, Less& less)
        : order_(order), eligible_(eligible), less_(less) {
      while (size_ < order.size()) size_ *= 2;
      nodes_.assign(2 * size_, kNone);
      rebuild();
    }

    void rebuild() {
      for (size_t i = 0; i < size_; ++i) {
        nodes_[size_ + i] = i < order_.size() && eligible_(order_[i]) ? i : kNone;
      }
      for (size_t i = size_ - 1; i >= 1; --i) nodes_[i] = winner(nodes_[2 * i], nodes_[2 * i + 1]);
    }

    // Positions a and b have exchanged their items: both leaves change before
    // any winner above them is decided again.
    void exchanged(size_t a, size_t b) {
      nodes_[size_ + a] = eligible_(order_[a]) ? a : kNone;
      nodes_[size_ + b] = eligible_(order_[b]) ? b : kNone;
      for (size_t leaf : {a, b}) {
        for (size_t i = (size_ + leaf) / 2; i >= 1; i /= 2) nodes_[i] = winner(nodes_[2 * i], nodes_[2 * i + 1]);
      }
    }

    // The winning position among [from, n).
    std::optional<size_t> smallestFrom(size_t from) const {
      size_t best = kNone;
      size_t lo = size_ + from;
      size_t hi = 2 * size_;  // exclusive
      // Collect the right-hand nodes separately so ties keep the leftmost position.
      std::array<size_t, 64> right;
      size_t rights = 0;
      while (lo < hi) {
        if (lo & 1) best = winner(best, nodes_[lo++]);
        if (hi & 1) right[rights++] = nodes_[--hi];
        lo /= 2;
        hi /= 2;
      }
      while (rights > 0) best = winner(best, right[--rights]);
      if (best == kNone) return std::nullopt;
      return best;
    }

   private:
    // The smaller item; of equal items the one at the lower position.
    // A position whose item is no longer eligible (a stale entry met while the
    // path of the other exchanged leaf is still to be redone) loses.
    size_t winner(size_t a, size_t b) const {
      if (a == kNone || !eligible_(order_[a])) return b;
      if (b == kNone || !eligible_(order_[b])) return a;
      const size_t x = order_[a];
      const size_t y = order_[b];
      if (less_(x, y)) return a;
      if (less_(y, x)) return b;
      return a < b ? a : b;
    }

    const std::vector<size_t>& order_;
    Eligible& eligible_;
    Less& less_;
    size_t size_ = 1;
    std::vector<size_t> nodes_;
  };
};

}  // namespace libs::quorl::xml

#endif
